// The key policer of network encryption: caches key policies and their
// tokens and fetches their keys from the key managers.
//
// Only its entry is built yet: it takes each encryption update and logs
// its size.
#ifndef VANTIC_QEN_QENKEYPOLICER_H
#define VANTIC_QEN_QENKEYPOLICER_H

namespace com {
namespace dravon {
namespace orv {
namespace qen {
class LcpQenUpdateMsg;
}
}  // namespace orv
}  // namespace dravon
}  // namespace com

namespace Vantic {

// Owned by the encryption module's realizer. HandleMsg runs under the
// channel lock.
class QenKeyPolicer {
 public:
  // Takes one update, already sent to the data plane; 0 on success.
  int HandleMsg(const com::dravon::orv::qen::LcpQenUpdateMsg &update);
};

}  // namespace Vantic

#endif
