// The data-plane side as the data-plane domain manager sees it: what it
// hands on towards orv-agent. One implementation, OrvaDPAdapter; tests put
// a recorder in its place.
#ifndef VANTIC_DPDOMAIN_DPADAPTER_H
#define VANTIC_DPDOMAIN_DPADAPTER_H

#include <cstdint>
#include <list>

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google

namespace com {
namespace dravon {
namespace orv {
namespace config {
class CcpLcpOrvConfigMsg;
}
namespace l2 {
class L2UpdateMsg;
}
namespace lcp {
class CcpSessionStateMsg;
}
}  // namespace orv
}  // namespace dravon
}  // namespace com

namespace Vantic {

class DPDomainManager;

// Never deleted through this interface, hence no virtual destructor.
class DPAdapter {
 public:
  // Starts the adapter for 'manager'; true when it runs.
  virtual bool Start(DPDomainManager *manager) = 0;
  // The controllers' first full configuration is applied: sends the whole
  // remote state; true when it was handed to the link.
  virtual bool CPDomainInitFullSyncDone() = 0;
  virtual void RemoteConfigPropObserverImpl(const com::dravon::orv::config::CcpLcpOrvConfigMsg &msg) = 0;
  virtual void RemoteL2ObserverImpl(const com::dravon::orv::l2::L2UpdateMsg &msg) = 0;
  virtual void RemoteSessionObserverImpl(
      const std::list<const com::dravon::orv::lcp::CcpSessionStateMsg *> &states) = 0;
  // A message of the data-plane sink 'id' (1 trace, 2 L3, 3 firewall,
  // 4 encryption, 5 edge services), sent as it is.
  virtual void CPMsgProcessorImpl(uint32_t id, const google::protobuf::Message &msg) = 0;

 protected:
  ~DPAdapter() = default;
};

}  // namespace Vantic

#endif
