// node-status-plugin: answers the management plane's node status pulls and
// interface statistics requests for this node. Takes no arguments.
#include <memory>

#include "crestolClient.h"
#include "hostNodeStatusVerticalImpl.h"

int main(int argc, char **argv) {
  (void)argc;
  (void)argv;
  auto vertical = std::make_shared<Crestol::HostNodeStatusVerticalImpl>("HostNodeStatusVertical");
  if (!vertical->Init()) {
    return -1;
  }
  Crestol::spVertical base = vertical;
  auto client = std::make_shared<Crestol::CrestolClient>(base);
  vertical->Register(client);
  return client->Start(Crestol::CrestolStartParams());
}
