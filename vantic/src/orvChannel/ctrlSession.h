// A controller session: one app's use of one controller. Opening it
// registers the app with the controller's connection in the pool (which
// creates the connection for its first user); the app marks it up and down
// as the channel's ready and down events reach it; while it is up the app
// sends through it, stamping the session's id into the header when asked;
// the last close unregisters the app again.
#ifndef VANTIC_ORVCHANNEL_CTRLSESSION_H
#define VANTIC_ORVCHANNEL_CTRLSESSION_H

#include <cstdint>
#include <list>

#include <boost/intrusive_ptr.hpp>

#include "orvChannel/app.h"
#include "orvChannel/appKey.h"
#include "orvChannel/refCounter.h"
#include "orvChannel/shardingMgr.h"

namespace ORVChannel {

// Shared through intrusive pointers. No lock of its own: every operation
// runs under the channel lock (the apps' event and message handlers, the
// channel's timers), and the pool operations it calls assert that. A
// session neither closes nor unregisters itself when destroyed: its owner
// closes it (or removes every user) first.
class CtrlSession : public RefCounter<CtrlSession> {
 public:
  // The session app's protocol states; the session itself does not use
  // them.
  enum CPSessionState { INIT = 0, OPEN = 1, OPEN_ACK = 2, READY = 3 };

  typedef std::list<boost::intrusive_ptr<ShardingElemID>> UserList;

  // Copies 'key' and holds 'app' and the core app of the app's instance
  // (none when no core app is registered for it). Closed, not ready.
  CtrlSession(const ControllerKey &key, const boost::intrusive_ptr<App> &app);
  ~CtrlSession() override = default;

  // One more use. The first registers the app with the controller's
  // connection; when that connection is ready already, the pool posts a
  // ready event to this app alone.
  void Open();
  // One use less. The last clears ready and unregisters the app, without
  // telling it through OnSessionStatus. Must match an earlier Open.
  void Close();
  // Opens once more for 'elem', appends it to the users and points it at
  // this session (releasing the session it pointed at before).
  void AddUser(const boost::intrusive_ptr<ShardingElemID> &elem);
  // Closes once for 'elem', which must be a user, drops it from the users
  // and clears its session.
  void RemoveUser(const boost::intrusive_ptr<ShardingElemID> &elem);
  // Closes once for every user, in attach order, and clears their
  // sessions; the users list ends empty.
  void RemoveAllUsers();

  // The controller is ready for this app: a new session id, then the app's
  // OnSessionStatus with kSessionUp. The session must be open.
  void OnConnected();
  // The connection went down: not ready, then OnSessionStatus with
  // kSessionDown. The session must be open.
  void OnDisconnected();

  bool IsReady() const { return ready_; }
  bool HasUsers() const { return userCount_ != 0; }
  const ControllerKey &GetKey() const { return key_; }
  // The id the session took when it last came up; 0 before that.
  uint32_t GetSessionId() const { return sessionId_; }
  const UserList &GetUsers() const { return users_; }

  // Takes 'msg' (one whole frame) over. Not ready: frees it and returns
  // false. Ready: writes the session id into the header when 'stampSessionId'
  // is set and hands the frame to the pool, which frees it on refusal.
  bool SendMsg(uint8_t *msg, bool stampSessionId);
  // Asks the pool to reset the controller's connection.
  void ResetConnection();

 private:
  CtrlSession(const CtrlSession &) = delete;
  CtrlSession &operator=(const CtrlSession &) = delete;

  const ControllerKey key_;
  // Attached elements in attach order; each element keeps its own position,
  // so a removal in any order is one unlink.
  UserList users_;
  uint32_t userCount_ = 0;
  boost::intrusive_ptr<App> app_;
  // The CoreApp of the app's instance.
  boost::intrusive_ptr<App> coreApp_;
  bool ready_ = false;
  uint32_t sessionId_ = 0;
};

}  // namespace ORVChannel

#endif
