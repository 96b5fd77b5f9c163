// The suite's programs at their start, one table: "--help" prints the usage
// on standard output, ends with 0 and starts nothing; a program that cannot
// start (a bad option, no configuration, a refused setting) says why on
// standard error, also in its log where it has one, and ends non-zero.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "syslogCollector.h"

namespace {

struct Outcome {
  int status = -1;  // exit status; -1 when still running after the wait (then killed)
  std::string out, err;
};

std::string Slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs 'argv' with no input and waits up to 30 s for its end.
Outcome RunFor(const std::vector<std::string> &argv) {
  const std::string out = "/tmp/program-start.out", err = "/tmp/program-start.err";
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char *> args;
    for (const std::string &a : argv) {
      args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  Outcome r;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (status != -1) {
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  r.out = Slurp(out);
  r.err = Slurp(err);
  return r;
}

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
    Outcome r = RunFor(c.argv);
    ASSERT_NE(-1, r.status) << "still running: it started instead";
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
