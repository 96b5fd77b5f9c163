#include "cpDomain/sessionApp/sessionApp.h"

#include <mutex>
#include <set>

#include <boost/property_tree/ptree.hpp>

#include "core_types.pb.h"
#include "framework/logger.h"
#include "orvChannel/appManager.h"
#include "orvChannel/event.h"
#include "orvChannel/ioWorker.h"
#include "orvChannel/shardingMgr.h"

namespace Vantic {

using ORVChannel::ConnConfig;
using ORVChannel::ControllerKey;
using ORVChannel::LogArg;

namespace {

boost::intrusive_ptr<SessionApp> &Instance() {
  static boost::intrusive_ptr<SessionApp> instance;
  return instance;
}

// Sent in every session control message.
com::dravon::orv::ProductVersionMsg &ProductVersion() {
  static com::dravon::orv::ProductVersionMsg *version = new com::dravon::orv::ProductVersionMsg;
  return *version;
}

// The session app's comparison: the SSL flag is the pool's business.
bool SameController(const ConnConfig &a, const ConnConfig &b) {
  ConnConfig c = b;
  c.sslEnabled = a.sslEnabled;
  return a == c;
}

}  // namespace

SessionApp::SessionApp() : StandInApp(ORVChannel::kAppTypeSession, "Session") {}

void SessionApp::createInstance(const boost::property_tree::ptree &,
                                const com::dravon::orv::ProductVersionMsg &version) {
  VANTIC_ASSERT(!Instance());
  Instance() = new SessionApp;
  ProductVersion().CopyFrom(version);
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  ORVChannel::AppManager::GetInstance()->RegisterApp(Instance());
}

boost::intrusive_ptr<SessionApp> SessionApp::getInstance() {
  VANTIC_ASSERT(Instance());
  return Instance();
}

std::string SessionApp::CPSessionStateName(uint32_t state) {
  static const char *const kNames[] = {"INIT", "OPEN", "OPEN_ACK", "READY"};
  return state < 4 ? kNames[state] : "";
}

void SessionApp::Start() {
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  OpenSessions();
}

void SessionApp::HandleEvent(const boost::intrusive_ptr<ORVChannel::Event> &event) {
  StandInApp::HandleEvent(event);
  if (event->Category == ORVChannel::kEventSupport && event->status == 0) {
    // The support dump shows which controller owns each slice.
    ORVChannel::ShardingMgr::GetInstance()->DumpSlices();
    return;
  }
  if (event->Category != ORVChannel::kEventCtrlConn) {
    return;
  }
  const ORVChannel::CtrlConnEvent &conn = static_cast<const ORVChannel::CtrlConnEvent &>(*event);
  auto it = sessions_.find(conn.ctrlKey);
  if (it == sessions_.end()) {
    return;
  }
  if (conn.status == ORVChannel::kCtrlConnReady) {
    it->second->OnConnected();
  } else if (it->second->IsReady()) {
    it->second->OnDisconnected();
  }
}

bool SessionApp::UpdateControllerList(const std::vector<ConnConfig> &list) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  VANTIC_LOG(LVL_INFO, "%1: Receive new controller cfg list (#num %2)",
             LogArg::FromString(GetName()), LogArg::FromUInt(static_cast<uint32_t>(list.size())));
  boost::intrusive_ptr<ORVChannel::AppManager> apps = ORVChannel::AppManager::GetInstance();
  for (const ConnConfig &old : controllers_) {
    ControllerKey key(old.server, GetInstance());
    bool kept = false;
    for (const ConnConfig &now : list) {
      if (now.server == old.server && SameController(old, now)) {
        kept = true;
        break;
      }
    }
    if (kept) {
      VANTIC_LOG(LVL_INFO, "%1: Controller %2 is not changed", LogArg::FromString(GetName()),
                 LogArg::FromString(key.ToString()));
      continue;
    }
    VANTIC_LOG(LVL_INFO, "%1: Controller %2 is changed or removed", LogArg::FromString(GetName()),
               LogArg::FromString(key.ToString()));
    apps->PostEvent(new ORVChannel::CtrlConnEvent(key, ORVChannel::kCtrlConnDown));
  }
  controllers_ = list;

  // Close the sessions of controllers no longer listed, then open the new.
  std::set<ControllerKey> listed;
  for (const ConnConfig &c : list) {
    listed.insert(ControllerKey(c.server, GetInstance()));
  }
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (listed.count(it->first) == 0) {
      it->second->Close();
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  OpenSessions();
  return true;
}

void SessionApp::OpenSessions() {
  std::vector<ControllerKey> keys;
  ORVChannel::Configuration::GetControllerKeys(&keys);
  for (const ControllerKey &key : keys) {
    if (sessions_.count(key) == 0) {
      boost::intrusive_ptr<ORVChannel::CtrlSession> session(
          new ORVChannel::CtrlSession(key, boost::intrusive_ptr<ORVChannel::App>(this)));
      sessions_[key] = session;
      session->Open();
    }
  }
}

}  // namespace Vantic
