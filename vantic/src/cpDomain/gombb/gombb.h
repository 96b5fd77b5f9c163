// The router bridge app (app type 1025, "Gombb"): one controller session per
// logical router that runs on this host, with the controller that owns the
// router by sharding. A router's configuration is held back during its full
// synchronisation and then handed to the data-plane domain (sink 2); the
// routers that run here are reported by the data plane (control-plane sink
// 2).
//
// The app also owns the kernel link to the router module and speaks the
// kernel router messages on it, but nothing opens that link: every message
// addressed to the kernel goes to SendToKernel, which drops it.
//
// Threads: the controller-side entry points run under the channel lock
// (asserted); the kernel link's handlers run without it and take it around
// what touches routers or sessions.
#ifndef VANTIC_CPDOMAIN_GOMBB_GOMBB_H
#define VANTIC_CPDOMAIN_GOMBB_GOMBB_H

#include <atomic>
#include <boost/intrusive_ptr.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "ccp_lcp_l3.pb.h"
#include "cpDomain/gombb/gombbMsg.h"
#include "framework/dataplanePehklink.h"
#include "orvChannel/multiControllerApp.h"
#include "stateCache/stateCacheObserver.h"

namespace Vantic {

class StateCacheConfigTable;
class StateCacheRemoteSessionTable;

// Router entry states.
const uint32_t ROUTER_JOINED = 0;    // Open sent
const uint32_t ROUTER_FULLSYNC = 2;  // Open ACK received, configuration queued
const uint32_t ROUTER_SYNCED = 3;    // FullSync End received, updates pass at once

// Session control types (byte 15 of a session control frame).
enum SessionCtrlType : uint8_t {
  SESSION_OPEN = 1,
  SESSION_OPEN_ACK = 2,
  SESSION_CLOSE = 3,
  SESSION_CTRL_FULLSYNC_END = 4,
};

// The session type of the router rows in the remote session table.
const uint32_t kGombbSessionType = 3;
// Remote session row states written by the app.
const uint32_t kGombbRowOpening = 0;
const uint32_t kGombbRowDown = 1;
const uint32_t kGombbRowSynced = 2;

struct GombbRouterEntry {
  uint32_t gombId = 0;
  uint32_t state = ROUTER_JOINED;
  std::list<com::dravon::orv::l3::L3ConfigMsg> queuedConfig;
};

// The sharding element of one router; its id is the golden-ratio hash of
// the router id.
class GombbShardMap : public ORVChannel::ShardingElemID {
 public:
  explicit GombbShardMap(uint32_t gombId);

  uint32_t HashId(uint32_t rawId) const override { return ORVChannel::ShardingGoldenHash(rawId); }
  uint32_t MapToElemID(uint32_t gombId) const { return HashId(gombId); }

  // The router must map to this element (else the agent stops).
  void AddRouter(uint32_t gombId);
  void RemoveRouter(uint32_t gombId);
  // Fills 'entry' (named by its gombId) with the router's state and a copy
  // of its queue; false when the router is not here.
  bool FindRouter(GombbRouterEntry &entry) const;
  // The router's entry itself, or null.
  GombbRouterEntry *Router(uint32_t gombId);
  bool IsEmpty() const { return routers_.empty(); }
  const std::list<GombbRouterEntry> &GetRouters() const { return routers_; }

 private:
  void CheckMaps(uint32_t gombId) const;

  std::list<GombbRouterEntry> routers_;
};

class Gombb : public ORVChannel::MultiControllerApp, public SCConfigTableObserver {
 public:
  // 'config' is the app's "config" subtree. When it has children,
  // "pehklink.path" and "msgHexDump" are both required (a missing one
  // raises boost::property_tree::ptree_error). Needs the state cache.
  explicit Gombb(const boost::property_tree::ptree &config);
  ~Gombb() override;

  const std::string &GetName() const override { return name_; }
  void HandleEvent(const boost::intrusive_ptr<ORVChannel::Event> &event) override;
  void ReceiveMsg(const uint8_t *msg, uint32_t length, const ORVChannel::ControllerKey &key) override;
  boost::intrusive_ptr<ORVChannel::ShardingElemID> NewShardingElem(uint32_t gombId) override;
  void OnElemSessionStatus(const boost::intrusive_ptr<ORVChannel::ShardingElemID> &elem, uint8_t status) override;

  void RemoteConfigDeltaUpdate(const std::list<RemoteConfigDelta> &deltas) override;
  void LocalConfigDeltaUpdate(const std::list<LocalStateDelta> &) override {}

  // The kernel link's handlers.
  virtual void HandleKernelMsg(const unsigned char *msg, int length);
  void HandleLinkStatus(DataplaneLink *link, DataplaneLink::LinkStatus status);
  // A LINK CHANGE for the router's controller 'key' to the kernel.
  virtual void SendLinkChange(uint32_t gombId, const ORVChannel::ControllerKey &key, uint8_t operation);
  // Drops the message: the kernel link is never written.
  virtual void SendToKernel(GombbMsg msg);
  // One UPDATE of 'items', in order, to the kernel.
  void SendUpdateToDataplane(const std::vector<GombbMsg> &items);

  // The control-plane sink's target: a serialized L3UpdateMsg from the data
  // plane, each configuration message joining or leaving its router.
  void ProcessL3UpdateFromDispatcher(const void *data, uint32_t length);
  void ProcessJoin(uint32_t gombId);
  void ProcessLeave(uint32_t gombId);
  // Takes 'frame' over; true when the router's session sent it.
  bool SendMsgToController(uint8_t *frame, uint32_t gombId);
  // A session control frame for the router (protocol 4).
  uint8_t *BuildSessionCtrlMsg(uint32_t gombId, uint8_t type);

  // The support dump of the routers the configuration table names.
  void DumpGombInstances();

  // Copies the router's entry; false when the router has no element or is
  // not in it. Channel lock held.
  bool GetRouter(uint32_t gombId, GombbRouterEntry &entry) const;
  uint32_t GetRecvUpdateMsg() const { return recvUpdateMsg_; }
  const std::string &GetPehklinkPath() const { return pehklinkPath_; }
  // The kernel link, made but never opened.
  DataplaneLink *GetKernelLink() const { return pehklink_.get(); }
  bool GetMsgHexDump() const { return msgHexDump_; }

 private:
  GombbShardMap *ShardMapOf(uint32_t gombId) const;
  void ProcessSessionCtrlMsg(const uint8_t *msg, uint32_t length, const ORVChannel::ControllerKey &key);
  void ProcessUpdateMsg(const uint8_t *msg, uint32_t length, const ORVChannel::ControllerKey &key);
  void ProcessNotificationMsg(const uint8_t *msg, uint32_t length, const ORVChannel::ControllerKey &key);
  void ProcessFlushMsg(const uint8_t *msg, uint32_t length, const ORVChannel::ControllerKey &key);
  // True when 'msg' came from 'key' over the router's own session
  // 'session'; otherwise logged, and the caller drops it.
  bool FromRouterSession(const boost::intrusive_ptr<ORVChannel::CtrlSession> &session, uint32_t gombId,
                         const uint8_t *msg, const ORVChannel::ControllerKey &key) const;
  // The entry of router 'gombId' when 'msg' came from 'key' over the
  // router's own session; else null, logged.
  GombbRouterEntry *RouterOfSender(uint32_t gombId, const uint8_t *msg, const ORVChannel::ControllerKey &key);
  // Opens the router's session: row state 0, then the Open frame.
  void SendOpen(uint32_t gombId, const char *failure);
  void WriteRow(uint32_t gombId, uint32_t state);
  void HandleGombbInternalMsg(const uint8_t *msg, const GombbParsed &parsed);
  void HandleGombbExternalMsg(const uint8_t *msg, const GombbParsed &parsed);
  void DumpGombbMsg(const uint8_t *msg, const GombbParsed &parsed) const;

  const std::string name_ = "Gombb";
  std::string pehklinkPath_;
  boost::intrusive_ptr<DataplanePehklink> pehklink_;
  // Counted on the kernel link's thread, read by the support dump.
  std::atomic<uint32_t> recvUpdateMsg_{0};
  bool msgHexDump_ = false;
  boost::intrusive_ptr<StateCacheRemoteSessionTable> remoteSessionTable_;
  boost::intrusive_ptr<StateCacheConfigTable> configTable_;
};

}  // namespace Vantic

#endif
