#include "orvChannel/ctrlSession.h"

#include <algorithm>
#include <iterator>

#include "framework/logger.h"
#include "orvChannel/appManager.h"
#include "orvChannel/ctrlConnPool.h"
#include "orvChannel/ctrlMsg.h"

namespace ORVChannel {

CtrlSession::CtrlSession(const ControllerKey &key, const boost::intrusive_ptr<App> &app)
    : key_(key),
      app_(app),
      coreApp_(AppManager::GetInstance()->FindAppExact(AppKey(kAppTypeCore, app->GetInstance()))) {}

void CtrlSession::Open() {
  if (userCount_++ == 0) {
    VANTIC_ASSERT(!ready_);
    // May post the ready event to the app at once, which brings it back
    // here through OnConnected: the count is already up.
    CtrlConnPool::GetInstance()->RegisterAppConn(key_, app_->GetKey());
  }
}

void CtrlSession::Close() {
  VANTIC_ASSERT(userCount_ != 0);
  if (--userCount_ == 0) {
    ready_ = false;
    CtrlConnPool::GetInstance()->UnregisterAppConn(key_, app_->GetKey());
  }
}

void CtrlSession::AddUser(const boost::intrusive_ptr<ShardingElemID> &elem) {
  Open();
  users_.push_back(elem);
  elem->userOf_ = this;
  elem->userPos_ = std::prev(users_.end());
  elem->session_ = this;
}

void CtrlSession::RemoveUser(const boost::intrusive_ptr<ShardingElemID> &elem) {
  // An element another session added later no longer knows its place here.
  UserList::iterator it = elem->userOf_ == this ? elem->userPos_ : std::find(users_.begin(), users_.end(), elem);
  VANTIC_ASSERT(it != users_.end());
  // 'elem' may be the list entry itself, and the element's link the last
  // reference to this session.
  boost::intrusive_ptr<ShardingElemID> user(elem);
  boost::intrusive_ptr<CtrlSession> self(this);
  Close();
  users_.erase(it);
  if (user->userOf_ == this) {
    user->userOf_ = nullptr;
  }
  user->session_.reset();
}

void CtrlSession::RemoveAllUsers() {
  boost::intrusive_ptr<CtrlSession> self(this);
  for (const boost::intrusive_ptr<ShardingElemID> &elem : users_) {
    Close();
    if (elem->userOf_ == this) {
      elem->userOf_ = nullptr;
    }
    elem->session_.reset();
  }
  users_.clear();
}

void CtrlSession::OnConnected() {
  VANTIC_ASSERT(userCount_ != 0);
  ready_ = true;
  sessionId_ = CtrlConnPool::GetInstance()->TakeSessionId();
  app_->OnSessionStatus(key_, kSessionUp);
}

void CtrlSession::OnDisconnected() {
  VANTIC_ASSERT(userCount_ != 0);
  ready_ = false;
  app_->OnSessionStatus(key_, kSessionDown);
}

bool CtrlSession::SendMsg(uint8_t *msg, bool stampSessionId) {
  if (!ready_) {
    CtrlMsgFree(msg);
    return false;
  }
  if (stampSessionId) {
    CtrlMsgSetSessionId(msg, sessionId_);
  }
  return CtrlConnPool::GetInstance()->SendMsg(key_, msg);
}

void CtrlSession::ResetConnection() { CtrlConnPool::GetInstance()->ResetConnection(key_); }

}  // namespace ORVChannel
