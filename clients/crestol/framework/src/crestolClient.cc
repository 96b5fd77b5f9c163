/*
 * Receives statistics and pull requests from a bus, runs the application's registered callbacks
 * and sends back their answers. A request enters at ProcessReceivedMessage and runs either on the
 * calling thread or on a lane, a task thread with a bounded count of waiting requests; its reply
 * then becomes a task for a separate dispatcher thread. Summation statistics also keep a delta
 * sequence, whose state moves on only after a reply is queued. Set-up starts the dispatcher, then
 * the lanes, then opens the bus stub, and teardown stops the lanes before the dispatcher. A
 * manager runs several clients in one process, and they share the shutdown flag and the pipe.
 */
#include "crestolClient.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <boost/chrono.hpp>
#include <chrono>
#include <boost/thread/thread.hpp>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <thread>

#include "crestol.pb.h"
#include "zubClient.h"

namespace Crestol {

namespace agg = ::com::dravon::orv::management::agg::messaging;

namespace {

// Process-wide, shared by every client: set and written from signal
// handlers, so both are lock-free atomics.
volatile sig_atomic_t g_shutdown = 0;
// -1 means that no pipe exists yet. Once made, the pipe is kept and reused by later starts, so a
// handler that is still installed does not write to a closed descriptor.
std::atomic<int> g_pipeRead{-1};
std::atomic<int> g_pipeWrite{-1};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the pipe descriptor");

// Does just what is allowed in a signal handler: an atomic load, a flag and write(). The flag is
// set before the byte is written, so a waiter woken by the byte finds it set. errno is restored
// because the handler may interrupt code that is about to read it.
void OnTerminate(int) {
  int saved = errno;
  g_shutdown = 1;
  int fd = g_pipeWrite.load();
  if (fd >= 0) {
    const char b = 1;
    // Non-blocking: a full pipe already holds a wake-up.
    ssize_t n = write(fd, &b, 1);
    (void)n;
  }
  errno = saved;
}

// An empty handler differs from SIG_IGN: an ignored signal does not disturb a blocking call, while
// a handled one makes select() or read() return with EINTR.
void OnUsr1(int) {}

void Install(int sig, void (*handler)(int)) {
  struct sigaction sa;
  // Zeroed flags leave out SA_RESTART, so blocking calls that can be interrupted return instead of
  // resuming, and the handler stays installed after its first use.
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

// Calling it again is harmless, as an existing pipe is kept. Both ends are non-blocking: the write
// end so that the signal handler cannot hang on a full pipe, the read end so that DrainPipe can
// find it empty.
bool MakePipe(std::string &error) {
  if (g_pipeRead.load() >= 0) {
    return true;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::strerror(errno);
    return false;
  }
  g_pipeRead = fds[0];
  g_pipeWrite = fds[1];
  return true;
}

void DrainPipe() {
  char buf[64];
  // On an empty pipe the non-blocking read returns -1, which ends the loop. With a blocking read
  // end this would hang after the last byte.
  while (read(g_pipeRead.load(), buf, sizeof buf) > 0) {
  }
}

// Waits on the pipe's read end: a signal that comes before the wait has
// already written its byte, so it cannot be missed.
void WaitForShutdown() {
  int fd = g_pipeRead.load();
  while (!g_shutdown) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // An interrupted select returns -1 and leads straight back to the flag test. A byte without
    // the flag, such as one left by an earlier run, is drained and the wait goes on.
    if (select(fd + 1, &set, nullptr, nullptr, nullptr) > 0) {
      DrainPipe();
    }
  }
}

// The name is computed on first use and then kept. A function-local static is initialised once
// even when threads race for it, and it avoids depending on the order in which global objects of
// different files are constructed.
const std::string &SummationName() {
  static const std::string n = agg::PullSummationStatsRequestMsg::default_instance().GetTypeName();
  return n;
}
const std::string &OverwriteName() {
  static const std::string n = agg::PullOverwriteStatsRequestMsg::default_instance().GetTypeName();
  return n;
}
const std::string &OnDemandName() {
  static const std::string n = agg::OnDemandStatsRequestMsg::default_instance().GetTypeName();
  return n;
}

// A started task thread, or null with the reason in 'error'.
TaskThread *StartTaskThread(std::string &error) {
  // Declared outside the try block so that the handler can delete a thread object that was built
  // but did not start. A non-zero result of Start() is turned into an Exception, so both kinds of
  // failure share one clean-up path.
  TaskThread *t = nullptr;
  try {
    t = new TaskThread();
    int rc = t->Start();
    if (rc != 0) {
      throw Exception(std::strerror(rc), rc);
    }
    return t;
  } catch (Exception &e) {
    delete t;
    error = e.GetMsg();
    return nullptr;
  }
}

const char *const kClientDataRequest = "com.dravon.orv.management.agg.messaging.ClientDataRequestMsg";
const char *const kSummationResponse = "com.dravon.orv.management.agg.messaging.SummationStatsResponseMsg";
const char *const kOverwriteResponse = "com.dravon.orv.management.agg.messaging.OverwriteStatsResponseMsg";
const char *const kOnDemandResponse = "com.dravon.orv.management.agg.messaging.OnDemandStatsResponseMsg";

// The request whose callbacks run on this thread, or nullptr.
thread_local const RequestTiming *tRequest = nullptr;

// Makes 'timing' the calling thread's request while it lives.
class RequestScope {
 public:
  // Scopes nest: the previous pointer is kept and put back, so a request handled inside another's
  // callback does not erase the outer one's timing. Only the address is stored, so 'timing' has to
  // outlive the scope.
  explicit RequestScope(const RequestTiming &timing) : _outer(tRequest) { tRequest = &timing; }
  ~RequestScope() { tRequest = _outer; }
  RequestScope(const RequestScope &) = delete;
  RequestScope &operator=(const RequestScope &) = delete;

 private:
  const RequestTiming *_outer;
};

}  // namespace

// Null outside a request, and also on threads that a callback starts itself, because the pointer
// is thread-local. The result is valid only until the handler returns, so a callback that needs
// the timing later must copy it.
const RequestTiming *CurrentRequest() { return tRequest; }

// Returns true when the full time has passed and false when shutdown cuts it short. Sleeping in
// slices of at most 100 ms bounds how late the flag is noticed; with 30 ms left the last slice is
// 30 ms. The steady clock keeps a change of the wall clock from altering the pause.
bool PauseUnlessShutdown(unsigned seconds) {
  using Clock = boost::chrono::steady_clock;
  Clock::time_point until = Clock::now() + boost::chrono::seconds(seconds);
  while (!g_shutdown) {
    Clock::time_point now = Clock::now();
    if (now >= until) {
      return true;
    }
    boost::this_thread::sleep_for(std::min<Clock::duration>(until - now, boost::chrono::milliseconds(100)));
  }
  return false;
}

CrestolClient::CrestolClient(spVertical v) : _vertical(std::move(v)) {
  assert(_vertical && !_vertical->GetAppName().empty() && "a client needs a named vertical");
  // Repeats the assert's test because the assert disappears when NDEBUG is defined. GetAppName()
  // and the callbacks go through _vertical without checking it again.
  if (!_vertical || _vertical->GetAppName().empty()) {
    std::abort();
  }
}

CrestolClient::~CrestolClient() {
  // Their requests use the adapters.
  StopLane(_statsLane);
  StopLane(_pullLane);
  for (auto &e : _vertical_cb_map) {
    delete e.second;
  }
  _vertical_cb_map.clear();
  // Comes after the lanes, which may queue replies until they are joined, and while _zubStub still
  // exists, because queued tasks carry its raw pointer. After an earlier CleanupCrestolClient the
  // thread is already gone and this just logs a warning.
  StopZubDispatcherThread();
}

CrestolClient::Adapter *CrestolClient::FindAdapter(const std::string &name) const {
  auto it = _vertical_cb_map.find(name);
  return it == _vertical_cb_map.end() ? nullptr : it->second;
}

// Registers one callback under both the summation and the overwrite request names. Both are
// checked before anything is created, so -1005 leaves the map as it was and never half registered.
// The map owns the adapters, and the destructor deletes them.
int CrestolClient::RegisterPollStatisticsMsgHandler(PollStatsCbFn cb) {
  const std::string &sum = SummationName();
  const std::string &ovr = OverwriteName();
  if (_vertical_cb_map.count(sum) || _vertical_cb_map.count(ovr)) {
    CLOG_E(10024, "App (%s) already has poll statistics handler registered for %s or %s\n", GetAppName().c_str(),
           sum.c_str(), ovr.c_str());
    return -1005;
  }
  auto *s = new VerticalAdapter<agg::PullSummationStatsRequestMsg>();
  s->SetPollStatsCb(cb);
  _vertical_cb_map[sum] = s;
  CLOG_I("App (%s) registered summation stats handler for msgType: %s", GetAppName().c_str(), sum.c_str());
  auto *o = new VerticalAdapter<agg::PullOverwriteStatsRequestMsg>();
  o->SetPollStatsCb(cb);
  _vertical_cb_map[ovr] = o;
  CLOG_I("App (%s) registered overwrite stats handler for msgType: %s", GetAppName().c_str(), ovr.c_str());
  return 0;
}

int CrestolClient::RegisterOnDemandStatisticsMsgHandler(OnDemandStatsCbFn cb) {
  const std::string &name = OnDemandName();
  if (_vertical_cb_map.count(name)) {
    CLOG_E(10024, "App (%s) already has on-demand statistics handler registered for %s\n", GetAppName().c_str(),
           name.c_str());
    return -1005;
  }
  auto *a = new VerticalAdapter<agg::OnDemandStatsRequestMsg>();
  a->SetOnDemandStatsCb(cb);
  _vertical_cb_map[name] = a;
  CLOG_I("App (%s) registered on-demand stats handler for msgType: %s\n", GetAppName().c_str(), name.c_str());
  return 0;
}

int CrestolClient::Start() { return Start(CrestolStartParams()); }

// Blocks until a termination signal arrives, then tears the client down. It returns 0 after a
// normal shutdown and a negative code when set-up or the last pipe write fails. The pipe has to
// exist before the handlers are installed, because OnTerminate writes to it.
int CrestolClient::Start(const CrestolStartParams &params) {
  (void)params;
  const char *op = "Start";
  const char *app = GetAppName().c_str();
  std::string error;
  if (!MakePipe(error)) {
    CLOG_E(10002, "[%s][%s]: failed to create pipe: %s\n", op, app, error.c_str());
    return -1;
  }
  // A flag left from an earlier run in the same process would end this one at once, and a leftover
  // byte would cause a needless wake-up.
  g_shutdown = 0;
  DrainPipe();
  Install(SIGPIPE, SIG_IGN);
  Install(SIGHUP, SIG_IGN);
  Install(SIGTSTP, SIG_IGN);
  Install(SIGCONT, SIG_IGN);
  Install(SIGUSR2, SIG_IGN);
  Install(SIGUSR1, &OnUsr1);
  Install(SIGINT, &OnTerminate);
  Install(SIGTERM, &OnTerminate);
  Install(SIGABRT, &OnTerminate);

  int rc = SetupCrestolClient();
  if (rc < 0) {
    CLOG_E(10004, "[%s][%s]: Failed to setup CrestolClient\n", op, app);
    return rc;
  }
  // The result can be ignored: if shutdown is already requested, WaitForShutdown sees the flag and
  // returns immediately.
  PauseUnlessShutdown(1);
  WaitForShutdown();
  CleanupCrestolClient();
  CLOG_I("[%s][%s]: shutting down ...\n", op, app);
  // The wait may have drained the pipe, so this byte makes its read end readable again for
  // anything else that selects on it. The next Start drains it.
  const char zero = 0;
  if (write(g_pipeWrite.load(), &zero, 1) != 1) {
    CLOG_E_TAG("errorCode:ZUBFDSHUTDOWN_PIPE_WRITE_FAILED", "[%s][%s]: fdShutdown write failed: %s", op, app,
               std::strerror(errno));
    return -1;
  }
  return 0;
}

std::shared_ptr<ZubClient> CrestolClient::ZubClientInitWrapper() { return ZubClient::Init(GetAppName()); }

// The order matters. A request needs its lane, and a reply needs the dispatcher; without them both
// fail with -1007. So the threads run before the client is registered and the stub opened. When a
// later step fails, threads already started stay until CleanupCrestolClient or the destructor
// stops them.
int CrestolClient::SetupCrestolClient() {
  const char *op = "SetupCrestolClient";
  const char *app = GetAppName().c_str();
  CLOG_I("[%s] Setting up CrestolClient for app: %s", op, app);
  _zubStub = ZubClientInitWrapper();
  if (!_zubStub) {
    CLOG_E(10008, "[%s][%s]: Failed to create ZubClient stub\n", op, app);
    return -1;
  }
  _diffStoreFactory = std::make_shared<DiffStoreFactoryImpl>(isSkipFirstSummationValue());
  int rc = StartZubDispatcherThread();
  if (rc < 0) {
    CLOG_E(10001, "[%s][%s]: Failed to start dispatcher thread\n", op, app);
    return rc;
  }
  if (_vertical->StatisticsOnOwnThread() && (rc = StartLane(_statsLane)) < 0) {
    return rc;
  }
  if (_vertical->PullsOnOwnThread() && (rc = StartLane(_pullLane)) < 0) {
    return rc;
  }
  _zubStub->RegisterAggClient(std::weak_ptr<CrestolClient>(GetSelf()));
  _zubStub->Open();
  return 0;
}

void CrestolClient::CleanupCrestolClient() {
  // Their requests still queue their replies on the dispatcher.
  StopLane(_statsLane);
  StopLane(_pullLane);
  // Goes before the stub's Cleanup(), because each queued task sends through the raw stub pointer
  // it was given. Joining first ensures that no task is still using the stub while it is cleaned
  // up.
  StopZubDispatcherThread();
  if (_zubStub) {
    _zubStub->Cleanup();
  }
  // A fresh start after a new set-up must collect a new full set: the
  // cached answer may be a delta, which must never go out as the full set.
  _spPrevSummationMsg.reset();
  _prevStatus = DELTA_MP_FIRST_OR_RESET_REQUEST;
}

// Picks the thread a request runs on. With a lane, 0 means only that the request was accepted: a
// later failure is logged by the task and does not reach this caller. Without one, the handler
// runs here and its own result is returned. 'msg' may go away after the return, since a queued
// request has its own copy.
int CrestolClient::ProcessReceivedMessage(const char *msg, int msgLen, const MsgMetadata &meta) {
  const char *op = "ProcessReceivedMessage";
  const char *app = GetAppName().c_str();
  if (!msg || msgLen < 0) {
    CLOG_E(10005, "[%s][%s]: Invalid Args, Null msg  or Negative msg len\n", op, app);
    return -1006;
  }
  const std::string &type = meta.GetProtoName();
  CLOG_V("[%s][%s]: Got msg of type: %s\n", op, app, type.c_str());
  const bool pull = type == kClientDataRequest;
  if (!pull && type != SummationName() && type != OverwriteName() && type != OnDemandName()) {
    CLOG_E(10006, "[%s][%s]: Got unrecognized pull request msg type: %s\n", op, app, type.c_str());
    return -1001;
  }
  // Zero means that the message carries no arrival time; its wait is then counted from this point.
  const uint64_t arrivalMs = meta.GetArrivalMs() ? meta.GetArrivalMs() : MonotonicMs();
  int rc;
  if (pull ? _vertical->PullsOnOwnThread() : _vertical->StatisticsOnOwnThread()) {
    rc = QueueRequest(pull ? _pullLane : _statsLane, pull, msg, msgLen, meta, arrivalMs);
  } else {
    rc = HandleRequest(pull, msg, msgLen, meta, RequestTiming{arrivalMs, false});
  }
  if (rc < 0) {
    CLOG_E(10007, "[%s][%s]: Failed to process request: %d\n", op, app, rc);
  }
  CLOG_V("[%s][%s]: ProcessReceivedMessage function done\n", op, app);
  return rc;
}

int CrestolClient::HandleStatsRequest(const char *msg, int msgLen, const MsgMetadata &meta) {
  const std::string &type = meta.GetProtoName();
  if (type == SummationName()) {
    return SummationStatsRequestHandler(msg, msgLen, meta);
  }
  if (type == OverwriteName()) {
    return OverwriteStatsRequestHandler(msg, msgLen, meta);
  }
  if (type == OnDemandName()) {
    return OnDemandStatsRequestHandler(msg, msgLen, meta);
  }
  return -1001;
}

// Inline requests, queued ones and pulls that find the lane full all pass through here, so a
// callback can ask CurrentRequest() for its timing whichever way its request came.
int CrestolClient::HandleRequest(bool pull, const char *msg, int msgLen, const MsgMetadata &meta,
                                 const RequestTiming &timing) {
  RequestScope scope(timing);
  return pull ? VerticalPullRequestHandler(msg, msgLen, meta) : HandleStatsRequest(msg, msgLen, meta);
}

RequestWaitPolicy CrestolClient::PolicyOf(bool pull) const {
  return RequestWaitPolicy{kMaxWaiting, pull ? _vertical->PullMaxWaitMs() : _vertical->StatisticsMaxWaitMs()};
}

// One request waiting for its lane's thread, with its own copy of the
// bytes (the channel's are gone once the receive thread moves on). The
// client outlives the task: the lane's thread is joined before the client
// goes.
class CrestolClient::RequestTask : public Runnable {
 public:
  RequestTask(CrestolClient *client, Lane &lane, bool pull, const char *msg, int msgLen, const MsgMetadata &meta,
              uint64_t arrivalMs)
      : _client(client),
        _lane(lane),
        _pull(pull),
        _msg(msg, static_cast<size_t>(msgLen)),
        _meta(meta),
        _arrivalMs(arrivalMs) {}
  // Runs on the lane's thread. The local Done lowers 'waiting' on every way out, an exception
  // included, and only after the work has ended. So the count covers the running request too: one
  // running and two queued make 3.
  void Run() override {
    struct Done {
      Lane &lane;
      ~Done() {
        std::lock_guard<std::mutex> lock(lane.mutex);
        --lane.waiting;
      }
    } done{_lane};
    const char *op = "ProcessReceivedMessage";
    const char *app = _client->GetAppName().c_str();
    // Lateness is judged when the turn comes, not when the request was queued. A late statistics
    // request gets just an error code, without running the callback; a late pull is still
    // answered, with the late mark in its timing.
    bool late =
        _client->PolicyOf(_pull).OnTurn(_arrivalMs, _client->MonotonicMs()) == RequestWaitVerdict::kRefuseLate;
    int rc;
    if (late && !_pull) {
      CLOG_W("[%s][%s]: statistics request waited past its deadline, refusing msg of type: %s\n", op, app,
             _meta.GetProtoName().c_str());
      rc = _client->ReplyRefused(_meta, kStatsRefusedLate);
    } else {
      if (late) {
        CLOG_W("[%s][%s]: pull waited past its deadline, answering it without its peers\n", op, app);
      }
      rc = _client->HandleRequest(_pull, _msg.data(), static_cast<int>(_msg.size()), _meta,
                                  RequestTiming{_arrivalMs, late});
    }
    if (rc < 0) {
      CLOG_E(10007, "[%s][%s]: Failed to process request: %d\n", op, app, rc);
    }
  }

 private:
  CrestolClient *_client;
  Lane &_lane;
  const bool _pull;
  const std::string _msg;
  const MsgMetadata _meta;
  const uint64_t _arrivalMs;
};

uint64_t CrestolClient::MonotonicMs() const { return MonotonicNowMs(); }

// Answers with an error code in the response type that matches the request, so the peer is not
// left waiting for a timeout. The result is negative even when the refusal was queued, because the
// request itself was not served: -1 then, or the queue's own error.
int CrestolClient::ReplyRefused(const MsgMetadata &meta, int code) {
  const std::string &type = meta.GetProtoName();
  std::string bytes;
  const char *replyType;
  if (type == SummationName()) {
    // No sequence number: the refusal is outside the delta sequence, whose
    // state it leaves as it was.
    agg::SummationStatsResponseMsg resp;
    resp.mutable_stats()->add_error_code(code);
    bytes = resp.SerializeAsString();
    replyType = kSummationResponse;
  } else if (type == OverwriteName()) {
    agg::OverwriteStatsResponseMsg resp;
    resp.mutable_stats()->add_error_code(code);
    bytes = resp.SerializeAsString();
    replyType = kOverwriteResponse;
  } else if (type == OnDemandName()) {
    agg::OnDemandStatsResponseMsg resp;
    resp.mutable_stats()->add_error_code(code);
    bytes = resp.SerializeAsString();
    replyType = kOnDemandResponse;
  } else {
    return -1001;
  }
  int rc = QueueReply("ReplyRefused", bytes, MsgMetadata(replyType, meta.GetCorrId(), meta.GetReplyTo()));
  return rc < 0 ? rc : -1;
}

int CrestolClient::QueueRequest(Lane &lane, bool pull, const char *msg, int msgLen, const MsgMetadata &meta,
                                uint64_t arrivalMs) {
  const char *op = "ProcessReceivedMessage";
  const char *app = GetAppName().c_str();
  // Held from the thread check until the count is raised. StopLane therefore cannot take the
  // thread away in between, and a task that finishes very fast cannot lower 'waiting' before it
  // was raised, since Done needs the same mutex.
  std::unique_lock<std::mutex> lock(lane.mutex);
  if (!lane.thread) {
    CLOG_E(10020, "[%s][%s]: %s was not initialized \n", op, app, lane.name);
    return -1007;
  }
  // A peer that keeps asking while its answers stall holds a bounded queue.
  if (PolicyOf(pull).OnArrival(lane.waiting) == RequestWaitVerdict::kRefuseBusy) {
    int waiting = lane.waiting;
    // Released before any callback runs, because the lane's thread needs this mutex to finish its
    // task. The pull below then runs on the calling thread, possibly at the same time as another
    // pull on the lane, so pull callbacks have to allow for that.
    lock.unlock();
    if (pull) {
      CLOG_W("[%s][%s]: %d pulls waiting, answering msg of type: %s without its peers\n", op, app, waiting,
             meta.GetProtoName().c_str());
      return HandleRequest(true, msg, msgLen, meta, RequestTiming{arrivalMs, true});
    }
    CLOG_W("[%s][%s]: %d statistics requests waiting, dropping msg of type: %s\n", op, app, waiting,
           meta.GetProtoName().c_str());
    return ReplyRefused(meta, kStatsRefusedBusy);
  }
  try {
    lane.thread->Accept(new RequestTask(this, lane, pull, msg, msgLen, meta, arrivalMs));
  } catch (Exception &) {
    CLOG_E(10020, "[%s][%s]: %s was not initialized \n", op, app, lane.name);
    return -1007;
  }
  ++lane.waiting;
  return 0;
}

int CrestolClient::StartLane(Lane &lane) {
  std::lock_guard<std::mutex> lock(lane.mutex);
  std::string error;
  lane.thread = StartTaskThread(error);
  if (!lane.thread) {
    CLOG_E(10001, "[%s][%s]: Failed to start %s: %s\n", "StartLane", GetAppName().c_str(), lane.name, error.c_str());
    return -1009;
  }
  return 0;
}

// The pointer is taken out under the lock, but the join happens without it: a running task locks
// the same mutex in Done, and joining while holding it would deadlock. From the swap on, new
// requests for this lane get -1007. A second call finds null and does nothing.
void CrestolClient::StopLane(Lane &lane) {
  TaskThread *t;
  {
    std::lock_guard<std::mutex> lock(lane.mutex);
    t = lane.thread;
    lane.thread = nullptr;
  }
  if (t) {
    t->Stop();
    t->Join();
    delete t;
  }
}

int CrestolClient::CreateAndEnqueueZubMessageTask(const std::string &data, const MsgMetadata &meta) {
  const char *op = "CreateAndEnqueueZubMessageTask";
  const char *app = GetAppName().c_str();
  if (data.empty()) {
    CLOG_W("[%s][%s]: Empty payload from vertical, still sending message - messageType: %s & correlationId: %s", op,
           app, meta.GetProtoName().c_str(), meta.GetCorrId().c_str());
  }
  CLOG_V("[%s][%s]: Filled payload of length %zd\n", op, app, static_cast<ssize_t>(data.size()));
  // The task belongs to DispatchZubMessageTask from here on, whatever that returns, so it must not
  // be touched or deleted afterwards.
  auto *task = new ZubMessageTask(_zubStub.get(), data, meta.GetProtoName(), meta.GetCorrId(), meta.GetReplyTo());
  CLOG_V("[%s][%s]: Enqueue task to zubDispatcherThread\n", op, app);
  return DispatchZubMessageTask(task);
}

// Takes ownership of 'task' in every case: the dispatcher gets it on success, and both failure
// paths delete it here. The mutex keeps StopZubDispatcherThread from removing and deleting the
// thread between the null check and Accept.
int CrestolClient::DispatchZubMessageTask(ZubMessageTask *task) {
  const char *op = "DispatchZubMessageTask";
  const char *app = GetAppName().c_str();
  std::lock_guard<std::mutex> lock(_dispatcherMutex);
  if (!_zubDispatcherThread) {
    CLOG_E(10020, "[%s][%s]: zubDispatcherThread was not initialized \n", op, app);
    delete task;
    return -1007;
  }
  try {
    _zubDispatcherThread->Accept(task);
  } catch (Exception &e) {
    // Stopping: the reply is dropped, as if there were no dispatcher.
    CLOG_E(10020, "[%s][%s]: zubDispatcherThread was not initialized \n", op, app);
    delete task;
    return -1007;
  }
  CLOG_V("[%s][%s]: Task queued on zubDispatcherThread\n", op, app);
  return 0;
}

int CrestolClient::StartZubDispatcherThread() {
  const char *op = "StartZubDispatcherThread";
  const char *app = GetAppName().c_str();
  std::lock_guard<std::mutex> lock(_dispatcherMutex);
  if (_zubDispatcherThread) {
    CLOG_E(10021, "[%s][%s]: zubDispatcherThread already created\n", op, app);
    return -1010;
  }
  std::string error;
  _zubDispatcherThread = StartTaskThread(error);
  if (!_zubDispatcherThread) {
    CLOG_E(10001, "[%s][%s]: Failed to start zubDispatcherThread: %s\n", op, app, error.c_str());
    return -1009;
  }
  CLOG_V("[%s][%s]: Started zubDispatcherThread\n", op, app);
  return 0;
}

// Clears the pointer under the lock and joins outside it, so a thread that tries to queue a reply
// meanwhile gets -1007 at once instead of blocking until the dispatcher has ended.
void CrestolClient::StopZubDispatcherThread() {
  const char *op = "StopZubDispatcherThread";
  const char *app = GetAppName().c_str();
  TaskThread *t;
  {
    std::lock_guard<std::mutex> lock(_dispatcherMutex);
    t = _zubDispatcherThread;
    _zubDispatcherThread = nullptr;
  }
  if (!t) {
    CLOG_W("[%s][%s]: ZubDispatcherThread already deleted\n", op, app);
    return;
  }
  t->Stop();
  CLOG_I("[%s][%s]: Waiting for zubDispatcherThread [%p] to stop\n", op, app, static_cast<void *>(t));
  t->Join();
  delete t;
  CLOG_I("[%s][%s]: deleted zubDispatcherThread\n", op, app);
}

int CrestolClient::QueueReply(const char *op, const std::string &data, const MsgMetadata &meta) {
  const char *app = GetAppName().c_str();
  CLOG_T("[%s][%s]: Create & enqueue msg for send, msgtype: %s\n", op, app, meta.GetProtoName().c_str());
  int rc = CreateAndEnqueueZubMessageTask(data, meta);
  if (rc < 0) {
    CLOG_E(10011, "[%s][%s]: Dispatch message to zub failed\n", op, app);
  }
  return rc;
}

// Answers each data request in turn, sending every payload as its own message with the request's
// correlation id and the target type as message type. An entry without a type or adapter ends the
// loop, but replies for the entries before it are already queued.
int CrestolClient::VerticalPullRequestHandler(const char *msg, int msgLen, const MsgMetadata &meta) {
  const char *op = "VerticalPullRequestHandler";
  const char *app = GetAppName().c_str();
  agg::ClientDataRequestMsg req;
  if (!req.ParseFromArray(msg, msgLen)) {
    CLOG_E(10009, "[%s][%s]: Unable to parse ClientDataRequestMsg from msg type: %s\n", op, app,
           meta.GetProtoName().c_str());
    return -1002;
  }
  // Stays -1 until a reply is queued, so a request with no entries, or whose callbacks all return
  // nothing, counts as failed. If the first of two entries yields two payloads and the second
  // none, the result is that of the second payload.
  int result = -1;
  for (const auto &dr : req.data_request()) {
    if (!dr.has_target_type()) {
      CLOG_E(10013, "[%s][%s]: TargetDataRequestMsg does not have required target type\n", op, app);
      return -1004;
    }
    const std::string &type = dr.target_type();
    CLOG_V("[%s][%s]: Got pull request for targetType: %s\n", op, app, type.c_str());
    Adapter *adapter = FindAdapter(type);
    if (!adapter) {
      CLOG_E(10012, "[%s][%s]: No vertical adapter registered for message type: %s\n", op, app, type.c_str());
      return -1003;
    }
    PullTargetList targets;
    for (const std::string &id : dr.target_id()) {
      CLOG_V("[%s][%s]: Adding targetId:%s to targetIdList\n", op, app, id.c_str());
      targets.push_back(std::make_shared<PullTarget>(id));
    }
    CLOG_V("[%s][%s]: Invoke callback with targetIdList of size %zd\n", op, app, static_cast<ssize_t>(targets.size()));
    SerializedDataList payloads;
    adapter->RunVerticalCb(targets, payloads);
    if (payloads.empty()) {
      CLOG_E(10010, "[%s][%s]: Callback did not return any payload, pull request may timeout", op, app);
      continue;
    }
    CLOG_V("[%s][%s]: Callback returned payload list of size %zd\n", op, app, static_cast<ssize_t>(payloads.size()));
    MsgMetadata reply(type, meta.GetCorrId(), meta.GetReplyTo());
    for (const std::string &p : payloads) {
      result = QueueReply(op, p, reply);
      if (result < 0) {
        return result;
      }
    }
  }
  return result;
}

// Handles one step of the delta sequence in three stages: check the request, build the answer,
// queue it. The cached response, the baseline and the previous status change for good only after
// the third, so a request that fails can be repeated from the same state.
int CrestolClient::SummationStatsRequestHandler(const char *msg, int msgLen, const MsgMetadata &meta) {
  const char *op = "SummationStatsRequestHandler";
  const char *app = GetAppName().c_str();
  agg::PullSummationStatsRequestMsg req;
  if (!req.ParseFromArray(msg, msgLen)) {
    CLOG_E(10009, "[%s][%s]: Unable to parse PullSummationStatsRequestMsg from msg type: %s\n", op, app,
           meta.GetProtoName().c_str());
    return -1002;
  }
  Adapter *adapter = FindAdapter(SummationName());
  if (!adapter) {
    CLOG_E(10012, "[%s][%s]: No vertical adapter registered for statistics message type: %s\n", op, app,
           SummationName().c_str());
    return -1003;
  }
  if (!req.has_seq_num() || !req.has_last_ack()) {
    CLOG_E(10034, "[%s][%s]: Summation stats request is missing seq_num/last_ack\n", op, app);
    return -1008;
  }
  // The request is recorded as answered only once its answer is queued:
  // otherwise a failed answer would count as sent, and the next request
  // would repeat the one before it under a newer sequence number.
  DeltaInfo info;
  DeltaStatus status = _deltaWorker.CheckRequest(req.seq_num(), req.last_ack(), info);
  if (status < 0) {
    CLOG_E(10014, "[%s][%s]: Bad summation stats request: %d \n", op, app, static_cast<int>(status));
    return -1;
  }
  CLOG_V("[%s][%s]: Valid summation stats request: %d \n", op, app, static_cast<int>(status));

  std::shared_ptr<agg::SummationStatsResponseMsg> resp;
  std::shared_ptr<DiffStoreFactoryImpl> newDiff;
  // True once Update() has moved the current values into the previous ones. The shared failure
  // path below then knows that it has to undo that move, which the resend and full-sync branches
  // never made.
  bool flipped = false;
  switch (status) {
    case DELTA_RESEND_RESPONSE:
      if (!_spPrevSummationMsg) {
        CLOG_P(10022, "[%s][%s]: Status: 'DELTA_RESEND_RESPONSE', no previous response, should not happen", op, app);
        return -1;
      }
      CLOG_I("[%s][%s]: Status: 'DELTA_RESEND_RESPONSE', resending previous response", op, app);
      // A copy, because the sequence number is set on it further down and the cached message must
      // not change if queuing then fails.
      resp = std::make_shared<agg::SummationStatsResponseMsg>(*_spPrevSummationMsg);
      break;
    case DELTA_MP_FIRST_OR_RESET_REQUEST:
      // Two full requests in a row run the callback once, and the second gets the cached values
      // under its own sequence number. After full, resend, full the previous status is the resend,
      // so the third request collects anew.
      if (_spPrevSummationMsg && _prevStatus == DELTA_MP_FIRST_OR_RESET_REQUEST) {
        CLOG_I(
            "[%s][%s]: Status: 'DELTA_MP_FIRST_OR_RESET_REQUEST', previous response was a full sync got full "
            "sync again. Assuming previous full sync response was lost, resending previous cached response",
            op, app);
        resp = std::make_shared<agg::SummationStatsResponseMsg>(*_spPrevSummationMsg);
      } else {
        CLOG_I(
            "[%s][%s]: Status: 'DELTA_MP_FIRST_OR_RESET_REQUEST', A new full sync request, do callback and "
            "send absolute values.\n",
            op, app);
        auto full = std::make_shared<ProtoStoreFactoryImpl>();
        adapter->RunPollStatsCb(SUMMATION, full);
        resp = std::make_shared<agg::SummationStatsResponseMsg>();
        if (!full->GetResponse(resp->mutable_stats())) {
          CLOG_E(10015, "[%s][%s]: Summation stats GetResponse for full stats failed.\n", op, app);
          return -3004;
        }
        CLOG_V("[%s][%s]: Summation stats GetResponse for full stats succeeded.\n", op, app);
        // The absolute values just collected become the baseline for later deltas. They are held
        // in newDiff until the reply is queued; installing them earlier would measure the next
        // delta against values the peer was never sent.
        newDiff = std::make_shared<DiffStoreFactoryImpl>(full->GetTargetTypeStatsMap(), isSkipFirstSummationValue());
      }
      break;
    case DELTA_FIRST_RECEIVED_REQUEST:
    case DELTA_ACKNOWLEDGED_RESPONSE:
      if (!_diffStoreFactory) {
        CLOG_E(10016, "[%s][%s]: Diff Callback interface for delta stats is Null", op, app);
        return -3006;
      }
      CLOG_V(
          "[%s][%s]: Status: 'DELTA_FIRST_RECEIVED_REQUEST or DELTA_ACKNOWLEDGED_RESPONSE', update previous with "
          "current before doing callback.\n",
          op, app);
      // Has to come before the callback, which fills in the new current values; the difference is
      // then taken against the values of the previous round. Without it the callback would write
      // over the old values before they became the baseline.
      _diffStoreFactory->Update();
      flipped = true;
      CLOG_V("[%s][%s]: Summation callback to send delta values.\n", op, app);
      adapter->RunPollStatsCb(SUMMATION, _diffStoreFactory);
      resp = std::make_shared<agg::SummationStatsResponseMsg>();
      if (!_diffStoreFactory->GetResponse(resp->mutable_stats())) {
        CLOG_E(10015, "[%s][%s]: Summation stats GetResponse for delta stats failed.\n", op, app);
        // This path returns before the shared rollback below, so it undoes the update itself. Each
        // failure after Update() undoes it exactly once.
        _diffStoreFactory->UndoUpdate();
        return -3004;
      }
      CLOG_V("[%s][%s]: Summation stats GetResponse for delta stats succeeded.\n", op, app);
      break;
    default:
      CLOG_P(10023, "[%s][%s]: Status: %d, should not have happened\n", op, app, static_cast<int>(status));
      return -1000;
  }

  resp->set_seq_num(info.seqNum);
  std::string bytes;
  int rc;
  if (!resp->SerializeToString(&bytes)) {
    CLOG_E(10017, "[%s][%s]: SummationStatsResponseMsg serialize to string failed for delta stats.", op, app);
    rc = -3005;
  } else {
    rc = QueueReply(op, bytes, MsgMetadata(kSummationResponse, meta.GetCorrId(), meta.GetReplyTo()));
  }
  if (rc < 0) {
    if (flipped) {
      _diffStoreFactory->UndoUpdate();
    }
    return rc;
  }
  _deltaWorker.CommitRequest(req.seq_num(), req.last_ack(), status);
  // After a resend the cache already holds the right answer. In the other cases the new message
  // replaces it, ready for the next resend.
  if (status != DELTA_RESEND_RESPONSE) {
    CLOG_I("[%s][%s]: Caching current summation response message\n", op, app);
    _spPrevSummationMsg = resp;
  }
  if (newDiff) {
    _diffStoreFactory = newDiff;
  }
  _prevStatus = status;
  return rc;
}

// Overwrite statistics have no sequence and no baseline: each request fills a fresh store with a
// new callback run, and nothing is kept afterwards. A repeated request therefore simply collects
// again.
int CrestolClient::OverwriteStatsRequestHandler(const char *msg, int msgLen, const MsgMetadata &meta) {
  const char *op = "OverwriteStatsRequestHandler";
  const char *app = GetAppName().c_str();
  agg::PullOverwriteStatsRequestMsg req;
  if (!req.ParseFromArray(msg, msgLen)) {
    CLOG_E(10009, "[%s][%s]: Unable to parse PullOverwriteStatsRequestMsg from msg type: %s\n", op, app,
           meta.GetProtoName().c_str());
    return -1002;
  }
  Adapter *adapter = FindAdapter(OverwriteName());
  if (!adapter) {
    CLOG_E(10012, "[%s][%s]: No vertical adapter registered for overwrite statistics msg type: %s\n", op, app,
           OverwriteName().c_str());
    return -1003;
  }
  CLOG_I("[%s][%s]: Invoke callback to collect overwrite stats\n", op, app);
  auto store = std::make_shared<ProtoStoreFactoryImpl>();
  adapter->RunPollStatsCb(OVERWRITE, store);
  agg::OverwriteStatsResponseMsg resp;
  if (!store->GetResponse(resp.mutable_stats())) {
    CLOG_E(10015, "[%s][%s]: Response encoding failed for overwrite stats\n", op, app);
    return -3004;
  }
  std::string bytes;
  if (!resp.SerializeToString(&bytes)) {
    CLOG_E(10017, "[%s][%s]: OverwriteStatsResponseMsg serialize to string failed.", op, app);
    return -3005;
  }
  return QueueReply(op, bytes, MsgMetadata(kOverwriteResponse, meta.GetCorrId(), meta.GetReplyTo()));
}

int CrestolClient::OnDemandStatsRequestHandler(const char *msg, int msgLen, const MsgMetadata &meta) {
  const char *op = "OnDemandStatsRequestHandler";
  const char *app = GetAppName().c_str();
  agg::OnDemandStatsRequestMsg req;
  if (!req.ParseFromArray(msg, msgLen)) {
    CLOG_E(10009, "[%s][%s]: Unable to parse OnDemandStatsRequestMsg from msg type: %s\n", op, app,
           meta.GetProtoName().c_str());
    return -1002;
  }
  Adapter *adapter = FindAdapter(OnDemandName());
  if (!adapter) {
    CLOG_E(10012, "[%s][%s]: No vertical adapter registered for on-demand statistics msg type: %s\n", op, app,
           OnDemandName().c_str());
    return -1003;
  }
  TargetContextList targets;
  for (const auto &t : req.target_request()) {
    std::string pt = t.parent_type();
    // An id that is absent is passed on as an empty string, so TargetContext decides whether a
    // target without it is acceptable.
    std::string pid = t.has_parent_id() ? Util::UuidOrStringIdToString(t.parent_id()) : "";
    std::string tt = t.target_type();
    std::string tid = t.has_target_id() ? Util::UuidOrStringIdToString(t.target_id()) : "";
    CLOG_T("[%s][%s]: Adding target:[%s:%s:%s:%s] to TargetContext List\n", op, app, pt.c_str(), pid.c_str(),
           tt.c_str(), tid.c_str());
    // A target that cannot be built is logged and left out, and the rest are still served: with
    // three targets and one bad, the callback gets two. Only when none remain does the request
    // fail with -3003.
    try {
      targets.push_back(std::make_shared<TargetContext>(tid, tt, pid, pt));
    } catch (Exception &) {
      CLOG_E(10018, "[%s][%s]: Creating TargetContext instance failed for target: [%s:%s:%s:%s]\n", op, app, pt.c_str(),
             pid.c_str(), tt.c_str(), tid.c_str());
    }
  }
  if (targets.empty()) {
    CLOG_E(10019, "[%s][%s]: OnDemand TargetContextList empty, skipping callback\n", op, app);
    return -3003;
  }
  CLOG_I("[%s] Invoke callback to collect on-demand stats\n", op);
  auto store = std::make_shared<ProtoStoreFactoryImpl>();
  adapter->RunOnDemandStatsCb(targets, store);
  agg::OnDemandStatsResponseMsg resp;
  if (!store->GetResponse(resp.mutable_stats())) {
    CLOG_E(10015, "[%s][%s]: Response encoding failed for on-demand stats\n", op, app);
    return -3004;
  }
  std::string bytes;
  if (!resp.SerializeToString(&bytes)) {
    CLOG_E(10017, "[%s][%s]: OnDemandStatsResponseMsg serialize to string failed.", op, app);
    return -3005;
  }
  return QueueReply(op, bytes, MsgMetadata(kOnDemandResponse, meta.GetCorrId(), meta.GetReplyTo()));
}

// Builds one client per vertical, keyed by application name, and starts nothing yet. An empty
// list, a null or unnamed vertical or a repeated name throws VerticalInitException, and the
// manager's references to clients made so far are released with its map.
CrestolMgr::CrestolMgr(const VerticalList &verticals) {
  const char *op = "CrestolMgr";
  if (verticals.empty()) {
    CLOG_E(10045, "[%s] Vertical list is empty", op);
    throw VerticalInitException("Empty vertical list");
  }
  for (const spVertical &v : verticals) {
    if (!v || v->GetAppName().empty()) {
      CLOG_E(10046, "[%s] Null vertical object or empty vertical name", op);
      throw VerticalInitException("Vertical object or vertical name is empty");
    }
    if (_aggClientMap.count(v->GetAppName())) {
      CLOG_E(10047, "[%s] Vertical with name %s is already registered", op, v->GetAppName().c_str());
      throw VerticalInitException("Duplicate entries in vertical list");
    }
    auto client = std::make_shared<CrestolClient>(v);
    // Gives the vertical its client before any thread or bus connection exists, so handlers
    // registered during this call are in place before the first request can arrive.
    v->Register(client);
    _aggClientMap[v->GetAppName()] = client;
  }
  _shutDownCrestolMgr = false;
  g_shutdown = 0;
}

int CrestolMgr::Start() { return Start(CrestolStartParams()); }

int CrestolMgr::Start(const CrestolStartParams &params) {
  (void)params;
  int rc = StartAllAggClients();
  if (rc < 0) {
    CLOG_E(10048, "[%s] Failed to start CrestolMgr", "Start");
    return rc;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  while (!_shutDownCrestolMgr) {
    // With no descriptors and no timeout this sleeps until a handled signal interrupts it on this
    // thread. The loop then reads the flag again, so setting the flag does not by itself end the
    // sleep.
    select(0, nullptr, nullptr, nullptr, nullptr);
  }
  StopAllAggClients();
  CLOG_I("[%s] Shutting down CrestolMgr", "Start");
  return 0;
}

// Stops at the first client that cannot be set up and returns its code. Clients set up before it
// keep running, and those after it are not touched.
int CrestolMgr::StartAllAggClients() {
  for (auto &e : _aggClientMap) {
    int rc = e.second->SetupCrestolClient();
    if (rc < 0) {
      CLOG_E(10049, "[%s] SetupCrestolClient failed for app %s", "StartAllAggClients", e.first.c_str());
      return rc;
    }
  }
  return 0;
}

// Also copes with a client whose set-up did not finish: its missing threads are skipped, and its
// stub is cleaned up only if there is one.
void CrestolMgr::StopAllAggClients() {
  for (auto &e : _aggClientMap) {
    CLOG_V("[%s] Stopping Crestol client: %s", "StopAllAggClients", e.first.c_str());
    e.second->CleanupCrestolClient();
  }
}

}  // namespace Crestol
