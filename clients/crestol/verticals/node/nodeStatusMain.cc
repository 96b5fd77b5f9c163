// node-status-plugin: answers the management plane's node status pulls and
// interface statistics requests for this node. Takes no arguments.
#include <cstdio>
#include <cstring>
#include <memory>

#include "crestolClient.h"
#include "crestolLog.h"
#include "hostNodeStatusVerticalImpl.h"

// Starts the plugin: it looks at the first argument, detects the node type, connects the vertical
// and a client to each other and runs the client. Init comes before Register and Start, so a node
// of unknown type stops before it can receive a request. What Start returns becomes the exit
// status.
int main(int argc, char **argv) {
  if (argc > 1) {
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
      std::printf(
          "usage: node-status-plugin\n"
          "Answers the management plane's node status and interface statistics pulls through the bus\n"
          "agent. Takes no arguments; the node type is read from /etc/orv_issue (\"node-type: ...\").\n");
      return 0;
    }
    // Only options are refused; a first argument without a leading dash is ignored and the plugin
    // starts normally.
    if (argv[1][0] == '-') {
      CLOG_E(14009, "Unknown option %s, exiting\n", argv[1]);
      std::fprintf(stderr, "node-status-plugin: unknown option %s (see --help)\n", argv[1]);
      return 1;
    }
  }
  auto vertical = std::make_shared<Crestol::HostNodeStatusVerticalImpl>("HostNodeStatusVertical");
  if (!vertical->Init()) {
    std::fprintf(stderr, "node-status-plugin: could not detect the node type from /etc/orv_issue, exiting\n");
    return -1;
  }
  Crestol::spVertical base = vertical;
  auto client = std::make_shared<Crestol::CrestolClient>(base);
  // The client is built with the vertical and the vertical is then given the client, so both
  // directions are in place before Start.
  vertical->Register(client);
  int rc = client->Start(Crestol::CrestolStartParams());
  if (rc < 0) {
    std::fprintf(stderr, "node-status-plugin: the client could not be set up: %d\n", rc);
  }
  return rc;
}
