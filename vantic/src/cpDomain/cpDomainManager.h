// The control-plane domain manager: the control-plane side of the message
// dispatcher and the registry of apps that follow the physical master
// session.
//
// The state-cache observers are not built yet; the dispatcher sink and the
// registry are.
#ifndef VANTIC_CPDOMAIN_CPDOMAINMANAGER_H
#define VANTIC_CPDOMAIN_CPDOMAINMANAGER_H

#include <cstdint>
#include <functional>
#include <map>

#include <boost/intrusive_ptr.hpp>

#include "framework/msgDispatcher.h"
#include "orvChannel/appKey.h"

namespace ORVChannel {
class CtrlSession;
}

namespace Vantic {

// One instance, created on first use and never freed. Startup runs on the
// main thread during start-up; Process on the sender's thread, under the
// channel lock it takes itself.
class CPDomainManager : public MsgSink {
 public:
  typedef std::function<void(const boost::intrusive_ptr<ORVChannel::CtrlSession> &session,
                             uint32_t state)>
      SessionStateHandler;

  // The manager, created on the first call.
  static CPDomainManager *getInstance();

  // Registers the manager's sink in the control-plane domain for ids 1
  // (packet trace) and 2 (L3 update). Called once by start-up.
  void Startup();
  // Records that 'handler' is to be called when the physical master
  // session changes.
  void RegisterPhysicalMasterSessionApp(const ORVChannel::AppKey &app,
                                        const SessionStateHandler &handler);

  // Id 1 goes to the packet-trace app, id 2 to the router bridge app.
  void Process(uint32_t id, const void *data, uint32_t length) override;

 private:
  CPDomainManager() = default;
  ~CPDomainManager() = default;

  std::map<ORVChannel::AppKey, SessionStateHandler> sessionApps_;
};

}  // namespace Vantic

#endif
