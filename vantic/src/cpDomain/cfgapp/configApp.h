// The configuration app (app type 256, "Config"): the host's configuration
// session over the physical master session. It writes the master's entity
// properties into the remote configuration table (held back until the
// master's FullSync End), sends the host's local VIF states to the master,
// and lends its send operation to the packet-trace app.
#ifndef VANTIC_CPDOMAIN_CFGAPP_CONFIGAPP_H
#define VANTIC_CPDOMAIN_CFGAPP_CONFIGAPP_H

#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include "ccp_lcp_config.pb.h"
#include "orvChannel/app.h"
#include "stateCache/stateCacheObserver.h"

namespace ORVChannel {
class CtrlSession;
}

namespace Vantic {

class StateCacheConfigTable;

// Controller deltas that wait for the master's FullSync End. Its mutex is
// only taken inside the channel lock, for one push or one drain.
class ConfigDeltaQueue {
 public:
  void Push(const com::dravon::orv::config::OrvConfigDeltaMsg &delta);
  // Every queued delta, oldest first; the queue is left empty.
  std::list<com::dravon::orv::config::OrvConfigDeltaMsg> PopAll();

 private:
  std::mutex mu_;
  std::deque<com::dravon::orv::config::OrvConfigDeltaMsg> deltas_;
};

// Frames a serialized message of 'appType' for the controller: one frame
// when it fits 'maxPktLen', else a run of fragments of at most 'maxPktLen'
// bytes (bit 7 of the flags on all but the last). Each frame is a malloc'ed
// buffer the caller owns. 'maxPktLen' is at least 16.
std::vector<uint8_t *> BuildUpdateFrames(uint16_t appType, const std::string &payload, uint16_t maxPktLen);

// Created once by start-up; lives until the process ends. Everything runs
// under the channel lock; Start takes it itself.
class ConfigApp : public ORVChannel::ExtendedApp {
 public:
  // Creates the app from its "config" subtree and registers it with the app
  // manager; a second call stops the process.
  static void createInstance(const boost::property_tree::ptree &config);
  // The app; before createInstance the process stops.
  static boost::intrusive_ptr<ConfigApp> getInstance();

  const std::string &GetName() const override { return name_; }
  void Start() override;
  void HandleEvent(const boost::intrusive_ptr<ORVChannel::Event> &) override {}
  void ReceiveMsg(const uint8_t *msg, uint32_t length, const ORVChannel::ControllerKey &key) override;

  // The physical master session came up (0) or went down (1).
  void OnPhysicalMasterSessionChange(const boost::intrusive_ptr<ORVChannel::CtrlSession> &session, uint32_t state);
  // Local state changes of the configuration table, for the master.
  void SendLocalStateUpdate(const std::list<LocalStateDelta> &deltas);
  // Sends one frame over the master session; takes 'msg' in every case.
  virtual bool SendMsg(uint8_t *msg);
  bool SendSessionCtrlMsg(uint8_t controlType);

  virtual void ProcessSessionFullSyncEnd(const ORVChannel::ControllerKey &key);
  virtual void SendVifFullSync();

  bool Synchronised() const { return synchronised_; }

 protected:
  ConfigApp();

 private:
  void ProcessSessionCtrlMsg(const uint8_t *msg, uint32_t length, const ORVChannel::ControllerKey &key);
  void ProcessUpdateMsg(const uint8_t *msg, uint32_t length, const ORVChannel::ControllerKey &key);
  void ProcessConfigDelta(const com::dravon::orv::config::OrvConfigDeltaMsg &delta);
  // True when 'key' is the master session's controller; otherwise logs the
  // skip line with 'what' ("session ctrl" or "update").
  bool FromMaster(const ORVChannel::ControllerKey &key, const char *what);
  // Frames 'config' and sends every frame; false when any failed.
  bool SendConfigMsg(const com::dravon::orv::config::CcpLcpOrvConfigMsg &config, const char *failure);
  std::string MasterText() const;

  std::string name_ = "Config";
  bool synchronised_ = false;
  ConfigDeltaQueue queue_;
  boost::intrusive_ptr<StateCacheConfigTable> table_;
  bool firstFullSyncDone_ = false;
  boost::intrusive_ptr<ORVChannel::CtrlSession> master_;
};

}  // namespace Vantic

#endif
