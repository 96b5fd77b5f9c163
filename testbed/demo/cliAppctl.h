// The real ovs-appctl as the client of vantic's command line in tests and
// the demo, and JSON comparison that ignores member order.
#ifndef TESTBED_DEMO_CLIAPPCTL_H
#define TESTBED_DEMO_CLIAPPCTL_H

#include <string>
#include <vector>

namespace clitest {

struct AppctlResult {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;
  std::string err;  // the server's error text, without ovs-appctl's own line
};

// Runs "ovs-appctl -t SOCKET ARGS..." without a shell and waits for it.
AppctlResult Appctl(const std::string &socket, const std::vector<std::string> &args);

// Whether the two texts parse to equal JSON values (objects compared as
// sets of members, arrays in order).
bool SameJson(const std::string &a, const std::string &b);
// Whether 'text' parses as a JSON object or array.
bool IsJson(const std::string &text);

}  // namespace clitest

#endif
