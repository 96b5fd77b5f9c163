// logical-exporter: the host's logical switching, routing, firewall and
// fabric status vertical program.
//   logical-exporter [OVS_RUN_DIR]
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crestolClient.h"
#include "crestolLog.h"
#include "dfwStats.h"
#include "fabricVerticalImpl.h"
#include "l2Exporter.h"
#include "l3Exporter.h"
#include "logicalExporterMain.h"
#include "orv_app_ctl.h"

int LogicalExporterMain(int argc, char **argv, int (*collectorInit)()) {
  // Every unixctl, JSON-RPC and OpenFlow exchange may write to a peer that
  // has gone; that must fail the one exchange, not end the process.
  signal(SIGPIPE, SIG_IGN);
  keep_signal_actions();

  std::string ovsRunDir = "/var/run/openvswitch";
  if (argc > 1) {
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
      std::printf(
          "usage: logical-exporter [OVS_RUN_DIR]\n"
          "Answers the management plane's logical switching, routing, firewall and fabric status\n"
          "pulls through the bus agent.\n"
          "  OVS_RUN_DIR  the Open vSwitch run directory (default: /var/run/openvswitch)\n");
      return 0;
    }
    if (argv[1][0] == '-') {
      CLOG_E(11001, "[%s] Unknown option %s\n", "main", argv[1]);
      std::fprintf(stderr, "logical-exporter: unknown option %s (see --help)\n", argv[1]);
      return 1;
    }
    ovsRunDir = argv[1];
    CLOG_I("[%s] OVS run dir is %s\n", "main", ovsRunDir.c_str());
  }

  auto l2 = std::make_shared<L2Exporter>(ovsRunDir);
  auto l3 = std::make_shared<L3Exporter>(ovsRunDir);
  auto dfw = std::make_shared<DFWVerticalImpl>("DFWRuleStats");
  auto fabric = std::make_shared<FabricVerticalImpl>("FabricStats");
  Crestol::VerticalList verticals{l2, l3, dfw, fabric};

  int rc = collectorInit();
  if (rc != 0) {
    CLOG_E(13508, "dfwStatsInit() failed");
    std::fprintf(stderr, "logical-exporter: dfwStatsInit() failed: %d\n", rc);
    return rc;
  }
  rc = dfwStatsStart(false);
  if (rc != 0) {
    CLOG_E(13507, "dfwStatsStart() failed");
    std::fprintf(stderr, "logical-exporter: dfwStatsStart() failed: %d\n", rc);
    return rc;
  }
  auto mgr = std::make_unique<Crestol::CrestolMgr>(verticals);
  rc = mgr->Start();
  if (rc < 0) {
    std::fprintf(stderr, "logical-exporter: the verticals could not be set up: %d\n", rc);
  }
  // The poll thread must not outlive main: it would log while the
  // process's static objects are destroyed.
  dfwStatsStop();
  dfwStatsDeinit();
  return rc;
}
