// The base of the controller apps whose elements are spread over several
// controllers by the slice table: it attaches each element to the session
// of the controller that owns the element's slice, sends about an element
// through that session, tells the app when an element's session comes up
// or goes down, and moves elements when the sharding changes (at once on
// the controllers' sharding messages, and every 5 seconds by the periodic
// pass).
#ifndef VANTIC_ORVCHANNEL_MULTICONTROLLERAPP_H
#define VANTIC_ORVCHANNEL_MULTICONTROLLERAPP_H

#include <cstdint>
#include <map>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "orvChannel/app.h"
#include "orvChannel/appKey.h"
#include "orvChannel/shardingMgr.h"

namespace ORVChannel {

class CtrlSession;

// Modes of UpdateSharding.
const uint32_t kShardingUpdateMode = 0;      // after an assignment changed the table
const uint32_t kShardingRevocationMode = 1;  // a controller gave slices up

// Every operation runs under the channel lock (asserted): on the I/O
// threads for connection events, controller messages and the sharding
// timer, and on the threads that call into the apps from the state cache
// and the domain managers. The element hooks below run with the lock held
// and may call back into the app.
class MultiControllerApp : public ExtendedApp {
 public:
  MultiControllerApp(uint16_t appType, uint32_t instance);
  // Releases every session and element; closes nothing (DeleteAllElemIDs
  // does).
  ~MultiControllerApp() override;

  // Connection events: marks the controller's session up or down.
  void HandleEvent(const boost::intrusive_ptr<Event> &event) override;
  // From a session: the element hook OnElemSessionStatus for each of its
  // elements, in attach order.
  void OnSessionStatus(const ControllerKey &key, uint32_t status) override;

  // A new element of the app's kind with its sharding id set; an app that
  // adds elements overrides it (the base returns null).
  virtual boost::intrusive_ptr<ShardingElemID> NewShardingElem(uint32_t rawId);
  // The element's session came up (kSessionUp) or went down (kSessionDown).
  virtual void OnElemSessionStatus(const boost::intrusive_ptr<ShardingElemID> &elem, uint8_t status);
  // The element was moved to the controller of 'key' (its address empty
  // when no controller owns the element now).
  virtual void OnElemControllerChanged(const boost::intrusive_ptr<ShardingElemID> &elem, const ControllerKey &key);
  // The periodic pass is about to move the element off its ready session.
  virtual void OnElemControllerRecheck(const boost::intrusive_ptr<ShardingElemID> &elem);

  // The element of 'rawId', or null.
  boost::intrusive_ptr<ShardingElemID> FindElemID(uint32_t rawId) const;
  // The element of 'rawId', created and attached to the session of its
  // controller when new (left unattached when no controller owns it yet).
  // Calls no element hook: the caller checks readiness itself.
  boost::intrusive_ptr<ShardingElemID> AddElemID(uint32_t rawId);
  // Detaches 'elem' from its session (announcing the down status first
  // when the session is ready); the element stays known.
  void DetachElemID(const boost::intrusive_ptr<ShardingElemID> &elem);
  // Detaches and forgets the element of 'rawId', without a hook call.
  void DeleteElemID(uint32_t rawId);
  // Takes 'msg' (one whole frame) over and sends it through the session of
  // the element of 'rawId', which must have been added. False, with the
  // buffer freed, when the element has no session or is not ready, or the
  // send failed; a failed send resets the connection when 'resetOnFail'.
  bool SendMsgByElemID(uint8_t *msg, uint32_t rawId, bool resetOnFail, bool stampSessionId);
  // Sends a copy of 'msg' through every session, stamped with its id, and
  // frees 'msg'. A failed send resets that session's connection. True when
  // every send succeeded (also without sessions).
  bool BroadcastMsg(uint8_t *msg);
  // Detaches every element without a hook call and forgets all.
  void DeleteAllElemIDs();

  // Re-places the elements after a sharding message from 'sender':
  // kShardingUpdateMode after an assignment (the table already changed),
  // kShardingRevocationMode for the revoked 'segments'.
  void UpdateSharding(const ShardingSegmentList &segments, const ControllerKey &sender, uint32_t mode);
  // The periodic pass, every 5 seconds: moves attached elements whose
  // controller changed and retries the unattached ones.
  void TimerUpdateSessions();

 private:
  typedef std::map<ControllerKey, boost::intrusive_ptr<CtrlSession>> SessionMap;
  typedef std::map<uint32_t, boost::intrusive_ptr<ShardingElemID>> ElemMap;

  // The session of controller 'name', created when there is none.
  boost::intrusive_ptr<CtrlSession> TakeSession(const std::string &name);
  void RemoveElemFromSession(boost::intrusive_ptr<CtrlSession> session,
                             const boost::intrusive_ptr<ShardingElemID> &elem);
  void ReassignElem(const boost::intrusive_ptr<ShardingElemID> &elem);
  void RecheckElem(const boost::intrusive_ptr<ShardingElemID> &elem);
  // Calls 'step' for every element in raw-id order; the hooks may add or
  // delete elements meanwhile.
  template <typename Step>
  void ForEachElem(Step step);

  // A session exactly while it has at least one element.
  SessionMap sessions_;
  ElemMap elements_;
  // Counts changes of elements_, so that a walk notices a hook's change.
  uint64_t elemChanges_ = 0;
};

}  // namespace ORVChannel

#endif
