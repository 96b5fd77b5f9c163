// The session app (app type 257, "Session"): chooses which configured
// controller is the host's master and keeps one session to it, the
// physical master session. It picks a candidate at random, gives its
// connection 15 seconds, runs Open and Open ACK once the data plane is
// synchronised, follows the controller's MASTER_CONTROLLER naming, applies
// the sharding it receives, and records the session state in the
// remote-session table.
#ifndef VANTIC_CPDOMAIN_SESSIONAPP_SESSIONAPP_H
#define VANTIC_CPDOMAIN_SESSIONAPP_SESSIONAPP_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include "orvChannel/app.h"
#include "orvChannel/configuration.h"
#include "orvChannel/ctrlSession.h"
#include "orvChannel/ioWorker.h"

namespace com {
namespace dravon {
namespace orv {
class ProductVersionMsg;
namespace config {
class CcpLcpOrvConfigMsg;
}
}  // namespace orv
}  // namespace dravon
}  // namespace com

namespace Vantic {

class StateCacheRemoteSessionTable;

enum SessionAppState : uint32_t { INIT = 0, OPEN = 1, OPEN_ACK = 2, READY = 3 };

// Created once at start-up when "session" is enabled; lives until the
// process ends. Everything runs under the channel lock; Start,
// ProcessDPInitialSyncDone and the timer callbacks take it themselves.
class SessionApp : public ORVChannel::ExtendedApp {
 public:
  static const int32_t kConnectTimeoutUs = 15000000;
  static const int32_t kRetryUs = 5000000;

  // Creates the app, keeps a copy of 'version' for its session messages
  // and registers the app with the app manager; a second call stops the
  // process.
  static void createInstance(const boost::property_tree::ptree &config,
                             const com::dravon::orv::ProductVersionMsg &version);
  // The app; before createInstance the process stops.
  static boost::intrusive_ptr<SessionApp> getInstance();
  // True when the frame 'msg' came from the master session's controller on
  // the master session's current id. False without a session app.
  static bool IsMasterSessionMsg(const uint8_t *msg, const ORVChannel::ControllerKey &key);

  // "INIT", "OPEN", "OPEN_ACK", "READY" for 0 to 3; "" for any other value.
  static std::string CPSessionStateName(uint32_t state);

  const std::string &GetName() const override { return name_; }
  void Start() override;
  void Stop() override;
  void HandleEvent(const boost::intrusive_ptr<ORVChannel::Event> &event) override;
  void ReceiveMsg(const uint8_t *msg, uint32_t length, const ORVChannel::ControllerKey &key) override;

  // Follows a new controller list (already handed to the channel
  // configuration). The result is not used.
  bool UpdateControllerList(const std::vector<ORVChannel::ConnConfig> &list);
  // The data plane has finished its initial synchronisation.
  void ProcessDPInitialSyncDone();

  bool SendMsg(uint8_t *msg);
  bool SendSessionCtrlMsg(uint8_t controlType);

  // The timers' callbacks; each takes the channel lock.
  void OnConnectTimeout();
  void OnRetryTimer();

  std::string GetLocalAddress() const { return localAddress_; }
  SessionAppState GetState() const { return state_; }
  boost::intrusive_ptr<ORVChannel::CtrlSession> GetMasterSession() const { return master_; }
  const std::vector<ORVChannel::ControllerKey> &GetCandidates() const { return candidates_; }

 protected:
  SessionApp();

 private:
  void SelectSessionConnection();
  void OpenMasterSession(size_t candidate);
  void CloseMasterSession();
  // Announces a READY session down, stops its timer, closes and drops it.
  void DropMasterSession();
  void StartTimer(void (SessionApp::*callback)(), int32_t intervalUs);
  void CancelTimer();
  void FillCandidates();
  // A random index below the number of candidates.
  int32_t RandomIndex() const;
  void ProcessConnectionReady(const ORVChannel::ControllerKey &key);
  void ProcessConnectionDown(const ORVChannel::ControllerKey &key);
  void StartSessionOpen();
  void ProcessSessionCtrlMsg(const uint8_t *msg, uint32_t length, const ORVChannel::ControllerKey &key);
  void ProcessUpdateMsg(const uint8_t *msg, uint32_t length, const ORVChannel::ControllerKey &key);
  void ProcessMasterController(const com::dravon::orv::config::CcpLcpOrvConfigMsg &config,
                               const ORVChannel::ControllerKey &key);
  void ProcessShardingAssignment(const com::dravon::orv::config::CcpLcpOrvConfigMsg &config,
                                 const ORVChannel::ControllerKey &key);
  void ProcessShardingRevocation(const com::dravon::orv::config::CcpLcpOrvConfigMsg &config,
                                 const ORVChannel::ControllerKey &key);
  bool IsMasterKey(const ORVChannel::ControllerKey &key) const;
  void WriteSessionRow(uint32_t state);
  std::string SessionText() const;
  void SetState(SessionAppState state);

  std::string name_ = "Session";
  std::vector<ORVChannel::ControllerKey> candidates_;
  int32_t candidateIndex_ = -1;
  boost::intrusive_ptr<ORVChannel::CtrlSession> master_;
  std::shared_ptr<ORVChannel::AsyncTimer<SessionApp>> timer_;
  // The session the connect timer was started for.
  boost::intrusive_ptr<ORVChannel::CtrlSession> timerSession_;
  SessionAppState state_ = INIT;
  bool dpSynced_ = false;
  boost::intrusive_ptr<StateCacheRemoteSessionTable> sessionTable_;
  std::string localAddress_;
  // The master controller's configuration as the session was opened with:
  // the pool takes a new list before this app hears of it, so the pool
  // cannot tell what changed.
  ORVChannel::ConnConfig masterConfig_;
  bool haveMasterConfig_ = false;
};

}  // namespace Vantic

#endif
