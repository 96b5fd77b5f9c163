#include "agentPeer.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace OrvZub {

namespace {

const char *const kListenState = "0A";

// The address forms, as the kernel prints them, of listeners that accept
// connections to 127.0.0.1.
bool ServesLoopback4(const std::string &hex) {
  char loopback[9];
  std::snprintf(loopback, sizeof loopback, "%08X", static_cast<unsigned>(inet_addr("127.0.0.1")));
  return strcasecmp(hex.c_str(), loopback) == 0 || hex == "00000000";
}

bool ServesLoopback6(const std::string &hex) {
  char mapped[33];
  std::snprintf(mapped, sizeof mapped, "0000000000000000FFFF0000%08X", static_cast<unsigned>(inet_addr("127.0.0.1")));
  return strcasecmp(hex.c_str(), mapped) == 0 || hex == "00000000000000000000000000000000";
}

// Columns: sl local_address rem_address st tx:rx tr:tm retrnsmt uid ...
void Scan(const char *path, uint16_t port, bool (*serves)(const std::string &), bool &found, bool &foreign,
          unsigned &uid) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream cols(line);
    std::string sl, local, remote, state, queues, timer, retransmits;
    unsigned owner;
    if (!(cols >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> owner)) {
      continue;
    }
    size_t colon = local.find(':');
    if (state != kListenState || colon == std::string::npos) {
      continue;
    }
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port || !serves(local.substr(0, colon))) {
      continue;
    }
    found = true;
    if (owner != 0) {
      foreign = true;
      uid = owner;
    }
  }
}

}  // namespace

ListenerOwner FindLoopbackListenerOwner(uint16_t port, unsigned &uid, const char *tcpPath, const char *tcp6Path) {
  bool found = false;
  bool foreign = false;
  Scan(tcpPath, port, ServesLoopback4, found, foreign, uid);
  Scan(tcp6Path, port, ServesLoopback6, found, foreign, uid);
  if (foreign) {
    return ListenerOwner::NotRoot;
  }
  return found ? ListenerOwner::Root : ListenerOwner::NotFound;
}

}  // namespace OrvZub
