/*
 * Keeps one master session to a controller and takes configuration updates over it. A candidate is
 * picked from the configured controllers and opened under a timer; once it is connected and the
 * data path has synced, an Open message goes out. The controller's ACK and then a
 * master-controller update naming itself take the state from INIT through OPEN and OPEN_ACK to
 * READY. Losing the connection returns it to INIT and tries another candidate or waits for the
 * retry timer. Session state is guarded by the IOWorker mutex, which entry points take themselves
 * or assert.
 */
#include "cpDomain/sessionApp/sessionApp.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <cstring>
#include <mutex>
#include <random>

#include <boost/property_tree/ptree.hpp>

#include "ccp_lcp_config.pb.h"
#include "core_types.pb.h"
#include "cpDomain/cpDomainManager.h"
#include "cpDomain/masterSessionMsg.h"
#include "framework/logger.h"
#include "orvChannel/appManager.h"
#include "orvChannel/ctrlConnPool.h"
#include "orvChannel/ctrlMsg.h"
#include "orvChannel/event.h"
#include "orvChannel/multiControllerApp.h"
#include "orvChannel/shardingMgr.h"
#include "stateCache/stateCache.h"
#include "stateCache/stateCacheRemoteSessionTable.h"

namespace Vantic {

using com::dravon::orv::config::CcpLcpOrvConfigMsg;
using ORVChannel::ConnConfig;
using ORVChannel::ControllerKey;
using ORVChannel::LogArg;

namespace {

const uint16_t kProtoSessionCtrl = 4;
// The control type byte sits right after this header, at msg[kHdr], and the serialized message
// starts one byte later.
const uint16_t kHdr = ORVChannel::kCtrlMsgHdrLen;
const uint8_t kCtrlOpen = 1;
const uint8_t kCtrlOpenAck = 2;
const uint8_t kCtrlClose = 3;
// The configuration session's row in the remote-session table.
const uint32_t kConfigSessionType = 1;

// A function-local static, built on first use; it stays null until createInstance runs, which
// IsMasterSessionMsg relies on.
boost::intrusive_ptr<SessionApp> &Instance() {
  static boost::intrusive_ptr<SessionApp> instance;
  return instance;
}

// Sent in every session control message.
com::dravon::orv::ProductVersionMsg &ProductVersion() {
  // Allocated once and never deleted, so it stays usable while other statics are being destroyed
  // at exit.
  static com::dravon::orv::ProductVersionMsg *version = new com::dravon::orv::ProductVersionMsg;
  return *version;
}

// Gives words for log lines only. A type above 4 gives an empty string instead of reading past the
// table.
const char *CtrlTypeWord(uint8_t type) {
  static const char *const kWords[] = {"", "Open", "Open ACK", "Close", "FullSync End"};
  return type <= 4 ? kWords[type] : "";
}

// The dotted text of a controller's IPv4 address; "0.0.0.0" without one.
std::string AddressOf(const com::dravon::orv::config::ControllerMsg &controller) {
  struct in_addr addr;
  // The message holds the address as a host-order number and inet_ntop wants network order, so
  // 0x7f000001 comes out as the loopback address.
  addr.s_addr = htonl(controller.ip().ipv4());
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &addr, text, sizeof text) != nullptr ? text : "0.0.0.0";
}

}  // namespace

SessionApp::SessionApp() : ExtendedApp(ORVChannel::kAppTypeSession, 0) {}

void SessionApp::createInstance(const boost::property_tree::ptree &,
                                const com::dravon::orv::ProductVersionMsg &version) {
  // May run once per process; a second call would replace an app that is already registered.
  VANTIC_ASSERT(!Instance());
  Instance() = new SessionApp;
  // Copied before the app is registered, so an Open message sent after that carries the version.
  ProductVersion().CopyFrom(version);
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  ORVChannel::AppManager::GetInstance()->RegisterApp(Instance());
}

boost::intrusive_ptr<SessionApp> SessionApp::getInstance() {
  VANTIC_ASSERT(Instance());
  return Instance();
}

// Static and callable before createInstance: without an app or a master session it answers false.
// Both the sender's key and the session id in the header must match.
bool SessionApp::IsMasterSessionMsg(const uint8_t *msg, const ControllerKey &key) {
  const boost::intrusive_ptr<SessionApp> &app = Instance();
  return app && app->master_ && app->IsMasterKey(key) &&
         ORVChannel::CtrlMsgGetSessionId(msg) == app->master_->GetSessionId();
}

std::string SessionApp::CPSessionStateName(uint32_t state) {
  // Indexed by the numeric state, so the order here must follow the values of SessionAppState.
  static const char *const kNames[] = {"INIT", "OPEN", "OPEN_ACK", "READY"};
  return state < 4 ? kNames[state] : "";
}

// Compares address and instance only, and is false without a master, so callers that pass this
// test may dereference master_.
bool SessionApp::IsMasterKey(const ControllerKey &key) const {
  return master_ && master_->GetKey().address == key.address && master_->GetKey().instance == key.instance;
}

std::string SessionApp::SessionText() const {
  if (!master_) {
    return "NULL";
  }
  return "session(" + std::to_string(master_->GetSessionId()) + " " + master_->GetKey().ToString() + ")";
}

void SessionApp::Start() {
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  // Fetched before the first selection, because WriteSessionRow silently does nothing while the
  // table is unset.
  sessionTable_ = StateCache::getInstance()->GetRemoteSessionTable();
  SelectSessionConnection();
}

// Drops the timer only; the master session and its state stay as they are.
void SessionApp::Stop() {
  if (timer_) {
    timer_->Stop();
    timer_.reset();
  }
}

void SessionApp::WriteSessionRow(uint32_t state) {
  if (sessionTable_) {
    sessionTable_->AddRemoteSession(kConfigSessionType, 0, state);
  }
}

// The connect time-out and the retry share the one timer_, so arming either ends the other. The
// timer gets a counted pointer to the app.
void SessionApp::StartTimer(void (SessionApp::*callback)(), int32_t intervalUs) {
  if (timer_) {
    timer_->Stop();
  }
  timer_ = std::make_shared<ORVChannel::AsyncTimer<SessionApp>>(ORVChannel::IOWorker::GetIoService(), callback,
                                                                boost::intrusive_ptr<SessionApp>(this));
  timer_->Start(intervalUs);
}

void SessionApp::CancelTimer() {
  if (timer_) {
    timer_->Cancel();
  }
}

// Appends without clearing, so each caller empties the list first; otherwise controllers would
// appear twice.
void SessionApp::FillCandidates() {
  std::vector<ControllerKey> keys;
  ORVChannel::Configuration::GetControllerKeys(&keys);
  candidates_.insert(candidates_.end(), keys.begin(), keys.end());
}

// Two random bytes form a number from 0 to 65535, reduced modulo the list size: bytes 0x01 and
// 0x02 give 258, which with 4 candidates picks index 2. The list must not be empty, as the modulo
// would divide by zero.
int32_t SessionApp::RandomIndex() const {
  unsigned char bytes[2];
  uint16_t value;
  if (RAND_bytes(bytes, sizeof bytes) == 1) {
    value = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
  } else {
    // The choice only spreads hosts over controllers; any random source will
    // do when OpenSSL's has failed.
    std::random_device device;
    value = static_cast<uint16_t>(device());
  }
  return static_cast<int32_t>(value % candidates_.size());
}

// Does nothing while a master exists, so a late call cannot replace a live session. Otherwise it
// refills an exhausted list from the configuration, picks at random unless an index is already
// chosen, and opens that candidate.
void SessionApp::SelectSessionConnection() {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  if (master_) {
    return;
  }
  if (candidates_.empty()) {
    candidateIndex_ = -1;
    FillCandidates();
    if (candidates_.empty()) {
      // With no controller configured it returns without arming a timer; a later
      // UpdateControllerList call selects again.
      return;
    }
  }
  if (candidateIndex_ < 0) {
    candidateIndex_ = RandomIndex();
  }
  OpenMasterSession(static_cast<size_t>(candidateIndex_));
}

void SessionApp::OpenMasterSession(size_t candidate) {
  // The address comes from the candidate, but the instance is this app's own.
  ControllerKey key(candidates_[candidate].address, GetInstance());
  master_ = new ORVChannel::CtrlSession(key, boost::intrusive_ptr<ORVChannel::App>(this));
  // A copy of the configuration the session was opened with; UpdateControllerList compares new
  // lists against it to see whether this controller changed.
  haveMasterConfig_ = ORVChannel::Configuration::GetControllerConfig(key.address, &masterConfig_);
  VANTIC_LOG(LVL_VERBOSE, "%1: Select a session connection %2", LogArg::FromString(name_),
             LogArg::FromString(key.ToString()));
  master_->Open();
  // Remembers which session the timer guards, so OnConnectTimeout can tell it from one opened
  // afterwards.
  timerSession_ = master_;
  StartTimer(&SessionApp::OnConnectTimeout, kConnectTimeoutUs);
}

void SessionApp::SetState(SessionAppState state) { state_ = state; }

// Connection events for every controller may arrive here; the two handlers drop those that are not
// the master's. A support event with a non-zero status falls through to the log line.
void SessionApp::HandleEvent(const boost::intrusive_ptr<ORVChannel::Event> &event) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  if (event->Category == ORVChannel::kEventCtrlConn) {
    const auto &conn = static_cast<const ORVChannel::CtrlConnEvent &>(*event);
    if (conn.status == ORVChannel::kCtrlConnReady) {
      ProcessConnectionReady(conn.ctrlKey);
    } else if (conn.status == ORVChannel::kCtrlConnDown) {
      ProcessConnectionDown(conn.ctrlKey);
    }
  } else if (event->Category == ORVChannel::kEventSupport && event->status == 0) {
    // The support dump shows which controller owns each slice.
    ORVChannel::ShardingMgr::GetInstance()->DumpSlices();
  } else {
    VANTIC_LOG(LVL_VERBOSE, "%1: session app doesn't care about event %2", LogArg::FromString(name_),
               LogArg::FromUInt(event->Category));
  }
}

void SessionApp::ProcessConnectionReady(const ControllerKey &key) {
  if (!IsMasterKey(key)) {
    return;
  }
  VANTIC_LOG(LVL_VERBOSE, "%1: connection %2 is ready", LogArg::FromString(name_), LogArg::FromString(key.ToString()));
  // Stops the connect time-out first, as it would otherwise still be pending on a session that has
  // succeeded.
  CancelTimer();
  master_->OnConnected();
  // Emptied so that the next selection, after this connection is lost, starts from the
  // configuration of that time and again considers controllers that failed earlier.
  candidates_.clear();
  candidateIndex_ = -1;
  // Open needs both the connection and the data-path sync. Whichever comes second sends it: here,
  // or in ProcessDPInitialSyncDone.
  if (dpSynced_) {
    StartSessionOpen();
  }
  localAddress_ = ORVChannel::CtrlConnPool::GetInstance()->GetLocalAddress(master_->GetKey());
}

void SessionApp::StartSessionOpen() {
  // Reached when the sync finishes before the connection; ProcessConnectionReady calls again once
  // dpSynced_ is set.
  if (!master_ || !master_->IsReady()) {
    VANTIC_LOG(LVL_VERBOSE, "%1: control session is not ready, delay full sync with controller",
               LogArg::FromString(name_));
    return;
  }
  if (!SendSessionCtrlMsg(kCtrlOpen)) {
    VANTIC_LOG(LVL_ERROR, "%1: fail to send session control open message to %2", LogArg::FromString(name_),
               LogArg::FromString(master_->GetKey().ToString()))
        .AddTag("errorCode:LCP00604");
    // The state stays as it was, so a later Open ACK would be refused.
    return;
  }
  SetState(OPEN);
  // The rows written by this class are 0 when Open is sent, 1 when the connection is lost or times
  // out, and 2 on reaching READY.
  WriteSessionRow(0);
  VANTIC_LOG(LVL_VERBOSE, "%1: session state transmits from INIT to OPEN", LogArg::FromString(name_));
}

void SessionApp::ProcessDPInitialSyncDone() {
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  // Set even when the session is not ready yet; it is never cleared here, so later reconnects send
  // Open straight away.
  dpSynced_ = true;
  VANTIC_LOG(LVL_VERBOSE, "%1: ProcessDPInitialSyncDone, sessionState is %2", LogArg::FromString(name_),
             LogArg::FromUInt(state_));
  StartSessionOpen();
}

void SessionApp::ProcessConnectionDown(const ControllerKey &key) {
  if (!IsMasterKey(key)) {
    return;
  }
  VANTIC_LOG(LVL_VERBOSE, "%1: session connection %2 is down", LogArg::FromString(name_),
             LogArg::FromString(key.ToString()));
  // Must come before SetState(INIT): DropMasterSession looks at state_ to decide whether the
  // domain manager has to be told, and the log line below prints the old state.
  DropMasterSession();
  VANTIC_LOG(LVL_VERBOSE, "%1: session state transmits from %2 to INIT", LogArg::FromString(name_),
             LogArg::FromString(CPSessionStateName(state_)));
  SetState(INIT);
  WriteSessionRow(1);
  localAddress_.clear();
  // Candidates remain only if this session never became ready. With A, B, C and index 1, B is
  // erased and the next pick is between A and C.
  if (!candidates_.empty()) {
    if (candidateIndex_ >= 0 && static_cast<size_t>(candidateIndex_) < candidates_.size()) {
      candidates_.erase(candidates_.begin() + candidateIndex_);
    }
    candidateIndex_ = -1;
    if (!candidates_.empty()) {
      SelectSessionConnection();
      return;
    }
  }
  // Reached when a ready session was lost or the last candidate failed; the wait keeps the app
  // from reconnecting in a tight loop.
  StartTimer(&SessionApp::OnRetryTimer, kRetryUs);
}

void SessionApp::OnRetryTimer() {
  // Timer callbacks take the mutex themselves, since SelectSessionConnection asserts that it is
  // held.
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  SelectSessionConnection();
}

void SessionApp::OnConnectTimeout() {
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  // The callback may have been waiting for the mutex while the session became ready, was dropped
  // or was replaced; in each case there is nothing left to time out.
  if (!master_ || master_ != timerSession_ || master_->IsReady()) {
    return;
  }
  VANTIC_LOG(LVL_WARNING, "%1: session connection %2 is timeout", LogArg::FromString(name_),
             LogArg::FromString(master_->GetKey().ToString()));
  WriteSessionRow(1);
  // The reason is recorded before Close, while the session still supplies the key.
  ORVChannel::CtrlConnPool::GetInstance()->SetDisconnectReason(master_->GetKey(), "connection_refused");
  master_->Close();
  if (candidateIndex_ >= 0 && static_cast<size_t>(candidateIndex_) < candidates_.size()) {
    // The failed candidate is removed so the next pick differs. If it was the last one,
    // SelectSessionConnection refills the list from the configuration at once.
    candidates_.erase(candidates_.begin() + candidateIndex_);
  }
  candidateIndex_ = -1;
  master_.reset();
  timerSession_.reset();
  SelectSessionConnection();
}

// Needs a non-null master_. It leaves state_ alone, so callers must set INIT afterwards, not
// before.
void SessionApp::DropMasterSession() {
  // This reference keeps the session alive until the method returns, even after master_ is reset.
  boost::intrusive_ptr<ORVChannel::CtrlSession> session = master_;
  // The manager was told 0 on entering READY, so 1 is sent only from that state and the two
  // notices stay paired.
  if (state_ == READY) {
    CPDomainManager::getInstance()->PhysicalMasterSessionStatusChange(session, 1);
  }
  CancelTimer();
  session->Close();
  master_.reset();
}

void SessionApp::CloseMasterSession() {
  DropMasterSession();
  SetState(INIT);
  candidateIndex_ = -1;
}

// Compares the new list with the master's configuration. Without a master it selects afresh, an
// unchanged master is kept, and a changed or removed one is taken down through a connection-down
// event.
bool SessionApp::UpdateControllerList(const std::vector<ConnConfig> &list) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  VANTIC_LOG(LVL_INFO, "%1: Receive new controller cfg list (#num %2)", LogArg::FromString(name_),
             LogArg::FromUInt(static_cast<uint32_t>(list.size())));
  if (!master_) {
    candidates_.clear();
    candidateIndex_ = -1;
    SelectSessionConnection();
    return true;
  }
  int32_t match = -1;
  // Without a stored configuration the loop is skipped, match stays -1 and the master counts as
  // changed.
  for (size_t i = 0; haveMasterConfig_ && i < list.size(); ++i) {
    if (list[i] == masterConfig_) {
      match = static_cast<int32_t>(i);
      break;
    }
  }
  ControllerKey key = master_->GetKey();
  if (match >= 0) {
    VANTIC_LOG(LVL_INFO, "%1: Controller %2 is not changed", LogArg::FromString(name_),
               LogArg::FromString(key.ToString()));
    // A session still connecting needs its candidate list brought up to date. The index is the
    // position in 'list', so it relies on FillCandidates giving the same order; a time-out then
    // erases the controller being tried.
    if (!master_->IsReady()) {
      candidates_.clear();
      FillCandidates();
      candidateIndex_ = match;
    }
    return true;
  }
  VANTIC_LOG(LVL_INFO, "%1: Controller %2 is changed or removed", LogArg::FromString(name_),
             LogArg::FromString(key.ToString()));
  candidates_.clear();
  candidateIndex_ = -1;
  // Posted as an event instead of closing here, so teardown takes the same path as a real loss.
  // With the candidates cleared, ProcessConnectionDown arms the retry timer, and the next
  // selection reads the new configuration.
  ORVChannel::AppManager::GetInstance()->PostEvent(new ORVChannel::CtrlConnEvent(key, ORVChannel::kCtrlConnDown));
  return true;
}

void SessionApp::ReceiveMsg(const uint8_t *msg, uint32_t length, const ControllerKey &key) {
  // The two lambdas capture by reference, so they are valid only until this call returns.
  RouteMasterSessionMsg(
      name_, msg, key, [&] { ProcessSessionCtrlMsg(msg, length, key); }, [&] { ProcessUpdateMsg(msg, length, key); });
}

void SessionApp::ProcessSessionCtrlMsg(const uint8_t *msg, uint32_t length, const ControllerKey &key) {
  // At least one byte must follow the header, since the type is read from msg[kHdr] below.
  if (length <= kHdr) {
    VANTIC_LOG(LVL_ERROR, "%1: Invalid Session Control message received from %2", LogArg::FromString(name_),
               LogArg::FromString(key.ToString()))
        .AddTag("errorCode:LCP00602");
    return;
  }
  if (!master_) {
    return;
  }
  uint32_t id = ORVChannel::CtrlMsgGetSessionId(msg);
  // Only the master's controller steers the master session: another
  // controller that learnt the id must not open or close it.
  if (!IsMasterKey(key) || id != master_->GetSessionId()) {
    VANTIC_LOG(LVL_WARNING,
               "%1: Session Control message is not from the curent session, current: %2, "
               "received: %3",
               LogArg::FromString(name_), LogArg::FromUInt(master_->GetSessionId()), LogArg::FromUInt(id));
    return;
  }
  uint8_t type = msg[kHdr];
  if (type == kCtrlOpen) {
    VANTIC_LOG(LVL_INFO, "%1: Recvd Session Open message from %2, ignore", LogArg::FromString(name_),
               LogArg::FromString(key.ToString()));
  } else if (type == kCtrlOpenAck) {
    VANTIC_LOG(LVL_INFO, "%1: Recvd Session Open ACK message from %2", LogArg::FromString(name_),
               LogArg::FromString(key.ToString()));
    // An ACK counts only as the answer to our Open. A repeated one finds OPEN_ACK or READY, is
    // logged as an error and changes nothing.
    if (state_ == OPEN) {
      SetState(OPEN_ACK);
      VANTIC_LOG(LVL_VERBOSE, "%1, Session state transmits from OPEN to OPEN_ACK", LogArg::FromString(name_));
    } else {
      VANTIC_LOG(LVL_ERROR, "%1: Invalid Session Open ACK message from %2, session is not opened now",
                 LogArg::FromString(name_), LogArg::FromString(key.ToString()))
          .AddTag("errorCode:LCP00602");
    }
  } else if (type == kCtrlClose) {
    VANTIC_LOG(LVL_INFO, "%1: Recvd Session Close message from %2, ignore", LogArg::FromString(name_),
               LogArg::FromString(key.ToString()));
  } else {
    VANTIC_LOG(LVL_ERROR, "%1: Invalid Session Control message type %2 from %3", LogArg::FromString(name_),
               LogArg::FromUInt(type), LogArg::FromString(key.ToString()))
        .AddTag("errorCode:LCP00602");
  }
}

// Checks in order the state, the length, the parse and the type, then passes the message to the
// handler for its type. Only a revocation is handled before the sender is compared with the
// master.
void SessionApp::ProcessUpdateMsg(const uint8_t *msg, uint32_t length, const ControllerKey &key) {
  if (state_ != OPEN_ACK && state_ != READY) {
    VANTIC_LOG(LVL_WARNING, "%1: Session is not ready, not allow to receive update messages from %2",
               LogArg::FromString(name_), LogArg::FromString(key.ToString()));
    return;
  }
  if (length <= kHdr) {
    VANTIC_LOG(LVL_ERROR, "%1: Invalid Sharding Update message payload from %2", LogArg::FromString(name_),
               LogArg::FromString(key.ToString()))
        .AddTag("errorCode:LCP00605");
    return;
  }
  CcpLcpOrvConfigMsg config;
  const uint32_t offset = kHdr + 1;
  // The length check above makes length at least equal to offset, so the subtraction cannot wrap;
  // a message of exactly kHdr + 1 bytes parses an empty body.
  if (!config.ParseFromArray(msg + offset, static_cast<int>(length > offset ? length - offset : 0))) {
    VANTIC_LOG(LVL_ERROR, "%1: update from controller %2 does not parse, dropped", LogArg::FromString(name_),
               LogArg::FromString(key.ToString()))
        .AddTag("errorCode:LCP00605");
    return;
  }
  if (config.type() == CcpLcpOrvConfigMsg::SHARDING_REVOCATION) {
    VANTIC_LOG(LVL_INFO, "%1: receive sharding invalid slices update from controller %2", LogArg::FromString(name_),
               LogArg::FromString(key.ToString()));
    // Accepted here from a controller that is not the master, because the slices withdrawn are
    // recorded against the sender's own address.
    ProcessShardingRevocation(config, key);
    return;
  }
  if (!IsMasterKey(key)) {
    VANTIC_LOG(LVL_ERROR, "%1: update msg from controller %2 is skipped, current connection is %3",
               LogArg::FromString(name_), LogArg::FromString(key.ToString()),
               LogArg::FromString(master_ ? master_->GetKey().ToString() : std::string("NULL")))
        .AddTag("errorCode:LCP00605");
    return;
  }
  if (config.type() == CcpLcpOrvConfigMsg::SHARDING_ASSIGNMENT) {
    VANTIC_LOG(LVL_INFO, "%1: receive sharding segment update from controller %2", LogArg::FromString(name_),
               LogArg::FromString(key.ToString()));
    ProcessShardingAssignment(config, key);
  } else if (config.type() == CcpLcpOrvConfigMsg::MASTER_CONTROLLER) {
    VANTIC_LOG(LVL_INFO, "%1: receive master controller update from controller %2", LogArg::FromString(name_),
               LogArg::FromString(key.ToString()));
    ProcessMasterController(config, key);
  } else {
    VANTIC_LOG(LVL_VERBOSE, "%1: invalid config update message type %2 received from controller %3",
               LogArg::FromString(name_), LogArg::FromInt(config.type()), LogArg::FromString(key.ToString()));
  }
}

// The sender is the current master, as ProcessUpdateMsg has checked. If the update names the
// sender, the session is confirmed; if it names another controller, the session moves there.
void SessionApp::ProcessMasterController(const CcpLcpOrvConfigMsg &config, const ControllerKey &key) {
  std::string master = AddressOf(config.master_controller());
  if (master == key.address) {
    VANTIC_LOG(LVL_INFO, "%1: master controller %2 is not changed", LogArg::FromString(name_),
               LogArg::FromString(master));
    // Only the first confirmation after the ACK does this work; the same update in READY leaves
    // the state, the manager and the table untouched.
    if (state_ == OPEN_ACK) {
      SetState(READY);
      CPDomainManager::getInstance()->PhysicalMasterSessionStatusChange(master_, 0);
      WriteSessionRow(2);
      if (sessionTable_) {
        sessionTable_->UpdateRemoteSession(kConfigSessionType, 0, key.address);
      }
    }
    return;
  }
  VANTIC_LOG(LVL_INFO, "%1: Changing master controller from %2 to %3", LogArg::FromString(name_),
             LogArg::FromString(key.address), LogArg::FromString(master));
  CloseMasterSession();
  // The list is rebuilt in full because it was emptied when the old master connected, and the new
  // master must be looked up in it.
  candidates_.clear();
  FillCandidates();
  if (candidates_.empty()) {
    VANTIC_LOG(LVL_WARNING, "%1: Get empty controller list", LogArg::FromString(name_));
    return;
  }
  for (size_t i = 0; i < candidates_.size(); ++i) {
    if (candidates_[i].address == master) {
      // Set by hand because this skips the random pick; a failed connection then erases this entry
      // and not another.
      candidateIndex_ = static_cast<int32_t>(i);
      OpenMasterSession(i);
      return;
    }
  }
  VANTIC_LOG(LVL_ERROR, "%1: Did not find master %2 in config list", LogArg::FromString(name_),
             LogArg::FromString(master))
      .AddTag("errorCode:LCP00601");
  // The named master is not configured, so any configured controller is tried, possibly the one
  // just closed.
  SelectSessionConnection();
}

// Flattens the assignments into one list in which each segment carries its controller's address:
// two controllers with 2 and 3 segments give 5 entries. Unlike a revocation, an update without
// segments is still passed on, as an empty list.
void SessionApp::ProcessShardingAssignment(const CcpLcpOrvConfigMsg &config, const ControllerKey &key) {
  ORVChannel::ShardingSegmentList segments;
  for (const auto &assignment : config.sharding_assignment().assignments()) {
    std::string server = AddressOf(assignment.controller());
    for (const auto &segment : assignment.segments()) {
      VANTIC_LOG(LVL_INFO, "%1: Sharding Segment Update message: server %2 startSliceId %3 numSlices %4",
                 LogArg::FromString(name_), LogArg::FromString(server), LogArg::FromUInt(segment.start_slice_id()),
                 LogArg::FromUInt(segment.num_slices()));
      segments.push_back(new ORVChannel::ShardingSegment(server, segment.start_slice_id(), segment.num_slices()));
    }
  }
  // The sharding manager takes the new segments before the apps are told, so an app that looks up
  // an owner on being notified sees the new table.
  ORVChannel::ShardingMgr::GetInstance()->UpdateSegments(segments);
  ORVChannel::AppManager::GetInstance()->UpdateSharding(segments, key, ORVChannel::kShardingUpdateMode);
}

void SessionApp::ProcessShardingRevocation(const CcpLcpOrvConfigMsg &config, const ControllerKey &key) {
  // An empty revocation withdraws nothing, so the apps are not disturbed.
  if (config.sharding_revocation().segments_size() == 0) {
    return;
  }
  ORVChannel::ShardingSegmentList segments;
  for (const auto &segment : config.sharding_revocation().segments()) {
    VANTIC_LOG(LVL_INFO, "%1: Sharding Invalid Slices Update message: server %2 startSliceId %3 numSlices %4",
               LogArg::FromString(name_), LogArg::FromString(key.address), LogArg::FromUInt(segment.start_slice_id()),
               LogArg::FromUInt(segment.num_slices()));
    // Revoked segments name no controller; the sender's address stands for the owner.
    segments.push_back(new ORVChannel::ShardingSegment(key.address, segment.start_slice_id(), segment.num_slices()));
  }
  // Only the apps are told; ShardingMgr's table is not updated from here.
  ORVChannel::AppManager::GetInstance()->UpdateSharding(segments, key, ORVChannel::kShardingRevocationMode);
}

bool SessionApp::SendSessionCtrlMsg(uint8_t controlType) {
  com::dravon::orv::config::ConfigSessionMsg session;
  session.mutable_product_version()->CopyFrom(ProductVersion());
  std::string body = session.SerializeAsString();
  // Room for the header, one type byte and the serialized body: a 20-byte body asks for kHdr + 21
  // bytes.
  uint8_t *msg =
      ORVChannel::CtrlMsgAlloc(GetAppType(), kProtoSessionCtrl, static_cast<uint16_t>(kHdr + 1 + body.size()));
  msg[kHdr] = controlType;
  std::memcpy(msg + kHdr + 1, body.data(), body.size());
  VANTIC_LOG(LVL_INFO, "%1: send session control(%2) message via %3", LogArg::FromString(name_),
             LogArg::FromCStr(CtrlTypeWord(controlType)), LogArg::FromString(SessionText()));
  // The result tells StartSessionOpen whether it may move to OPEN.
  return SendMsg(msg);
}

bool SessionApp::SendMsg(uint8_t *msg) { return SendOverMasterSession(master_, msg, name_, "errorCode:LCP00604"); }

}  // namespace Vantic
