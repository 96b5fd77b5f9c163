// Keys of the channel: AppKey names an app, ControllerKey names a controller.
// Plain values; any thread.
#ifndef VANTIC_ORVCHANNEL_APPKEY_H
#define VANTIC_ORVCHANNEL_APPKEY_H

#include <cstdint>
#include <string>

namespace ORVChannel {

// An app's app type (also the message type of its messages) and instance.
// Ordered by app type, then instance.
struct AppKey {
  uint16_t appType = 0;
  uint32_t instance = 0;

  AppKey() = default;
  AppKey(uint16_t type, uint32_t inst) : appType(type), instance(inst) {}

  // "<app type> : <instance>", both decimal (the L2 app: "64 : 0").
  std::string ToString() const;
};

bool operator<(const AppKey &a, const AppKey &b);
bool operator==(const AppKey &a, const AppKey &b);
inline bool operator!=(const AppKey &a, const AppKey &b) { return !(a == b); }

// One controller as the channel knows it. The port, SSL flag and certificate
// are not part of the key; they live in the controller's ConnConfig. The
// peer name takes no part in the order or in equality.
struct ControllerKey {
  std::string address;  // as configured: dotted IPv4 text
  uint32_t instance = 0;
  std::string peerName;

  ControllerKey() = default;
  ControllerKey(const std::string &addr, uint32_t inst, const std::string &peer = std::string())
      : address(addr), instance(inst), peerName(peer) {}

  // "<address>:<instance>"; the peer name is not shown.
  std::string ToString() const;
};

// By address (byte-wise, a prefix first), then by instance.
bool operator<(const ControllerKey &a, const ControllerKey &b);
bool operator==(const ControllerKey &a, const ControllerKey &b);
inline bool operator!=(const ControllerKey &a, const ControllerKey &b) { return !(a == b); }

}  // namespace ORVChannel

#endif
