// Fuzz entry of the decoders of what the host prints and holds: the
// interface table and routing table of Open vSwitch and route, the
// gateway the Red Hat files name, the addresses and routes ip prints for
// one interface, a process's /proc stat line, the host as a put-back reads
// it, and the rewrites of the Ubuntu and Red Hat network files. Any text is
// taken without a crash, and what must hold of each result holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "HostCommands.h"
#include "HostConfigTaskKvm.h"
#include "HostStateJudge.h"
#include "PutBackPlan.h"
#include "RhelNetworkConfigParser.h"
#include "UbuntuNetworkConfigParser.h"
#include "Util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);

  for (const auto &entry : ParseInterfaceTable(text)) {
    if (entry.second.find('"') != std::string::npos || entry.second.find('\n') != std::string::npos) {
      abort();
    }
  }
  for (const auto &route : ParseDefaultRoutes(text)) {
    if (route.first.empty() || route.second.empty()) {
      abort();
    }
  }

  for (const auto &route : HostStateJudge::ParseRouteTable(text)) {
    if (route.dev.empty() || route.metric < 0 || route.standby) {
      abort();
    }
  }
  // The text as both Red Hat files: a gateway named is one the files assign.
  std::string gateway = HostStateJudge::RedHatGateway(text, text, "eth1", "10.0.0.5", "24");
  std::string assigned;
  if (!gateway.empty() && !(RhelNetworkConfigParser::AssignedValue(text, "GATEWAY", assigned) && assigned == gateway)) {
    abort();
  }

  for (const auto &address : ParseAddresses(text)) {
    if (address.empty() || address[0] == ' ' || address.find_first_of("\t\n") != std::string::npos) {
      abort();
    }
  }
  for (const auto &route : ParseRoutes(text)) {
    for (const auto &word : route) {
      if (word.empty() || word == "linkdown" || word.find_first_of(" \t\n") != std::string::npos) {
        abort();
      }
    }
  }

  for (bool redHat : {false, true}) {
    std::string gateway = HostStateJudge::StanzaGateway(text, "eth1", redHat);
    if (gateway.find_first_of(" \t\n") != std::string::npos) {
      abort();
    }
  }
  PutBackPlan::Host host;
  std::string error;
  if (PutBackPlan::Decode(text, host, error)) {
    for (const auto &r : host.routes) {
      if (r.dev.empty() || std::find(r.words.begin(), r.words.end(), "dev") != r.words.end()) {
        abort();
      }
    }
    // Whatever was read, a plan from it names only interfaces it read.
    std::vector<PutBackPlan::Held> held = {{"eth1", {{"10.0.0.5/24"}, {{"default", "via", "10.0.0.1"}}, 0}}};
    for (const auto &step : PutBackPlan::Plan(held, host)) {
      std::string intf = step.size() < 4 ? "" : step[0] == "link" ? step[3] : step.back();
      bool read = host.links.count(intf) != 0;
      for (const auto &r : host.routes) {
        read = read || r.dev == intf;
      }
      if (!read) {
        abort();
      }
    }
  } else if (error.empty()) {
    abort();
  }
  if (DatapathListsPort(text, "eth1") && text.find("eth1") == std::string::npos) {
    abort();
  }

  // A parent's pid is a number of at most ten digits, set only when read.
  long ppid = -7;
  if (Util::ParentOfProcStat(text, &ppid) ? ppid < 0 || ppid > 9999999999L : ppid != -7) {
    abort();
  }

  using U = UbuntuNetworkConfigParser;
  bool found = false, isStatic = false;
  std::string mtu, ip, mask;
  std::string written =
      U::ApplyInterfaceConfigText(text, "vtep0", false, "1600", true, "10.1.1.5", "", "255.0.0.0", found);
  if (written.empty() || written.back() != '\n' ||
      U::ReadInterfaceConfig(written, "vtep0", isStatic, mtu, ip, mask) == 0) {
    abort();
  }
  std::string removed = U::ApplyInterfaceConfigText(text, "vtep0", true, "", false, "", "", "", found);
  if (U::ReadInterfaceConfig(removed, "vtep0", isStatic, mtu, ip, mask) != 0) {
    abort();
  }
  std::string migrated = U::MigrateText(text, "eth0", "orv-mgmt.eth0");
  U::MigrateBackText(migrated, "eth0", "orv-mgmt.eth0");
  U::ApplyMtuText(U::CommentOutMtuText(text, "eth0"), "eth0", "9000", found);
  U::ReplaceMtuText(text, "eth0");

  using R = RhelNetworkConfigParser;
  std::string nic, mgmt;
  R::MigrateText(text, "orv-mgmt.eth1", nic, mgmt);
  R::MigrateBackText(mgmt, "eth1");
  mtu.clear();
  R::ReadConfigText(R::ApplyMtuText(R::CommentOutMtuText(text), "9000"), isStatic, mtu, ip, mask);
  if (mtu != "9000") {
    abort();
  }
  R::ReplaceMtuText(text);
  return 0;
}
