// The suite's programs at their start, one table: "--help" prints the usage
// on standard output, ends with 0 and starts nothing; a program that cannot
// start (a bad option, no configuration, a refused setting) says why on
// standard error, also in its log where it has one, and ends non-zero.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "syslogCollector.h"
#include "toolTestKit.h"

namespace {

struct Case {
  const char *what;
  std::vector<std::string> argv;
  int status;       // the exact status; -2: any non-zero one
  const char *out;  // standard output contains this ("" : anything)
  const char *err;  // standard error contains this ("" : anything)
  const char *log;  // a record of the shared logger contains this (nullptr: none looked for)
};

TEST(ProgramStart, HelpAndFailuresToStart) {
  Testbed::SyslogCollector syslog(5514);
  syslog.WriteRsyslogConf();
  // Nothing configured: no node description, no properties, no directory
  // for the LLDP daemon's control socket.
  std::remove("/etc/orv_issue");
  std::remove("/etc/dravon/orv-da/daConfig.ini");
  std::system("rm -rf /var/run/dravon/orv-lldp");

  const std::vector<Case> cases = {
      {"help", {PROGRAM_LOGICAL_EXPORTER, "--help"}, 0, "usage: logical-exporter", "", nullptr},
      {"help", {PROGRAM_NODE_STATUS_PLUGIN, "--help"}, 0, "usage: node-status-plugin", "", nullptr},
      {"help", {PROGRAM_TN_STATUS_REPORTER, "--help"}, 0, "usage: tn-status-reporter", "", nullptr},
      {"help", {PROGRAM_ORV_DA, "--help"}, 0, "usage: orv-da", "", nullptr},
      {"help", {PROGRAM_ORV_LLDPD, "--help"}, 0, "usage: ", "", nullptr},
      {"help", {PROGRAM_ORV_SUPPORT_BUNDLE_CLIENT, "--help"}, 0, "usage: orv-support-bundle-client", "", nullptr},
      {"help", {PROGRAM_FLOWFORGE, "--help"}, 0, "usage: flowforge", "", nullptr},
      {"help", {PROGRAM_BLOBTEXT, "--help"}, 0, "usage: blobtext", "", nullptr},
      {"help", {PROGRAM_PAIRDUMP, "--help"}, 0, "Usage: pairdump", "", nullptr},

      {"bad option", {PROGRAM_LOGICAL_EXPORTER, "-x"}, 1, "", "unknown option -x", "Unknown option -x"},
      {"bad option", {PROGRAM_NODE_STATUS_PLUGIN, "-x"}, 1, "", "unknown option -x", "Unknown option -x"},
      {"bad option", {PROGRAM_TN_STATUS_REPORTER, "-x"}, 1, "", "unknown option -x", "Unknown option -x"},
      {"bad option", {PROGRAM_ORV_DA, "-x"}, 1, "", "unexpected argument -x", "Unexpected argument -x"},
      {"bad option", {PROGRAM_ORV_LLDPD, "--bogus"}, -2, "", "bogus", nullptr},
      {"bad option",
       {PROGRAM_ORV_SUPPORT_BUNDLE_CLIENT, "-x"},
       255,
       "",
       "invalid argument (see --help): -x",
       "Invalid input from command line: [-x]"},
      {"bad option", {PROGRAM_BLOBTEXT, "-x", "a", "b"}, 1, "", "usage: blobtext", nullptr},
      {"bad option", {PROGRAM_PAIRDUMP, "-x", "log"}, 1, "", "Usage: pairdump", nullptr},

      {"no node description",
       {PROGRAM_NODE_STATUS_PLUGIN},
       255,
       "",
       "could not detect the node type from /etc/orv_issue",
       "orv_issue file not found, shutting down"},
      {"ssl without its key",
       {PROGRAM_TN_STATUS_REPORTER, "ssl:127.0.0.1:6640"},
       255,
       "",
       "refusing OVSDB remote ssl:127.0.0.1:6640",
       "Refusing OVSDB remote ssl:127.0.0.1:6640"},
      {"no properties file",
       {PROGRAM_ORV_DA},
       1,
       "",
       "cannot load the properties file /etc/dravon/orv-da/daConfig.ini",
       "Error occurred while loading properties file /etc/dravon/orv-da/daConfig.ini"},
      {"no control socket directory", {PROGRAM_ORV_LLDPD, "--test"}, 1, "", "orv-lldpd.ctl", nullptr},
      {"unreadable input",
       {PROGRAM_FLOWFORGE, "/nonexistent", "/tmp/ff.out"},
       2,
       "",
       "Unable to open for read",
       nullptr},
      {"unreadable input", {PROGRAM_BLOBTEXT, "/nonexistent", "/tmp/bt.out"}, 1, "", "Failed to open", nullptr},
      {"unreadable input", {PROGRAM_PAIRDUMP, "/nonexistent"}, 1, "", "Failed to open /nonexistent", nullptr},
  };
  for (const Case &c : cases) {
    std::string name = c.argv[0].substr(c.argv[0].rfind('/') + 1);
    SCOPED_TRACE(name + ": " + c.what);
    size_t from = syslog.Count();
    tooltest::RunOptions o;
    o.timeoutMs = 30000;
    tooltest::RunResult r = tooltest::RunProgram(c.argv, o);
    ASSERT_FALSE(r.timedOut) << "still running: it started instead";
    if (c.status == -2) {
      EXPECT_NE(0, r.status);
    } else {
      EXPECT_EQ(c.status, r.status);
    }
    EXPECT_NE(std::string::npos, r.out.find(c.out)) << r.out;
    EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
    if (c.status == 0) {
      EXPECT_EQ("", r.err);
    }
    if (c.log) {
      EXPECT_GE(syslog.WaitFor(c.log, from, 20000), 0);
    }
  }
}

}  // namespace
