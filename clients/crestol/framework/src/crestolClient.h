// The aggregation client of one vertical, and the manager of several.
//
// A CrestolClient owns its vertical, the application's channel, the table
// of request handlers the vertical fills in Register, the summation state
// and a dispatcher thread that sends every reply in order.
//
// Threads: Register and set-up run on the thread that builds the client;
// requests, handlers and every vertical callback run on the channel's
// receive thread, one at a time, so the handler map, the summation cache and
// the difference store are not locked; replies leave on the dispatcher
// thread. _dispatcherMutex guards the dispatcher pointer, because the
// receive thread may queue a reply while clean-up stops the dispatcher.
// A vertical that asks for it (Vertical::StatisticsOnOwnThread) has its
// statistics requests run, in order, on the client's statistics thread
// instead: the summation state is then used on that thread alone, and a
// slow collection holds no status pull. Likewise its status pulls on the
// pull thread (Vertical::PullsOnOwnThread), the receive thread then only
// handing requests on. Each such thread is a Lane, whose mutex guards its
// thread pointer and count; at most kMaxWaiting requests wait for it, each
// no longer than the vertical's maximum wait (RequestWaitPolicy): a
// request refused at either bound is answered at once, a statistics request
// with an error, a pull by its callback with its budget spent.
// Every callback runs with the timing of its request (CurrentRequest).
#ifndef CRESTOL_SRC_CRESTOL_CLIENT_H
#define CRESTOL_SRC_CRESTOL_CLIENT_H

#include <sys/types.h>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "crestolLog.h"
#include "deltaWorker.h"
#include "statsEncoder.h"
#include "statsWait.h"
#include "threads.h"
#include "vertical.h"

namespace com::dravon::orv::management::agg::messaging {
class SummationStatsResponseMsg;
}

namespace Crestol {

using ::com::dravon::orv::management::agg::messaging::SummationStatsResponseMsg;

class ZubClient;

struct CrestolStartParams {};

// Sleeps 'seconds' in short slices, each a thread interruption point, and
// gives up early once a termination signal reached the handlers that
// CrestolClient::Start installs, so that a program stops at once whatever
// its peers do. False when it gave up. Any thread.
bool PauseUnlessShutdown(unsigned seconds);

class CrestolException : public std::exception {
 public:
  explicit CrestolException(const std::string &what) : _what(what) {}
  const char *what() const noexcept override { return _what.c_str(); }

 private:
  std::string _what;
};

class VerticalInitException : public CrestolException {
 public:
  using CrestolException::CrestolException;
};

class CrestolClient : public std::enable_shared_from_this<CrestolClient> {
 public:
  class Adapter {
   public:
    virtual ~Adapter() = default;
    virtual void RunVerticalCb(const PullTargetList &targets, SerializedDataList &output) = 0;
    virtual void RunPollStatsCb(PollStatType type, spIStatsStoreFactory store) = 0;
    virtual void RunOnDemandStatsCb(const TargetContextList &targets, spIStatsStoreFactory store) = 0;
  };

  template <typename T>
  class VerticalAdapter : public Adapter {
   public:
    using T_PbMsgList = std::vector<std::shared_ptr<T>>;
    using VerticalCbFn = std::function<void(const PullTargetList &, T_PbMsgList &)>;

    void SetVerticalCb(const VerticalCbFn &fn) { _verticalCbFn = fn; }
    void SetPollStatsCb(const PollStatsCbFn &fn) { _pollStatsCbFn = fn; }
    void SetOnDemandStatsCb(const OnDemandStatsCbFn &fn) { _onDemandStatsCbFn = fn; }

    // An adapter runs only the callback its registration set: a pull
    // that names a statistics request type as its target type reaches
    // an adapter without a status callback and gets no payload.
    void RunVerticalCb(const PullTargetList &targets, SerializedDataList &output) override {
      const char *op = "RunVerticalCb";
      if (!_verticalCbFn) {
        CLOG_E(10012, "[%s] No status callback bound for %s", op, TypeName().c_str());
        return;
      }
      T_PbMsgList list;
      _verticalCbFn(targets, list);
      CLOG_V("[%s] Number of protobufs msgs from vertical %zd\n", op, static_cast<ssize_t>(list.size()));
      CLOG_V("[%s] Serialize protos from vertical\n", op);
      for (const auto &m : list) {
        if (!m) {
          CLOG_E(10033, "[%s] Null/Empty msg from vertical", op);
          continue;
        }
        std::string bytes;
        if (!m->SerializeToString(&bytes)) {
          CLOG_E(10017, "[%s] Cannot serialize protobuf msg to string", op);
          continue;
        }
        output.push_back(std::move(bytes));
      }
      CLOG_T("[%s] End of RunVerticalCb\n", op);
    }
    void RunPollStatsCb(PollStatType type, spIStatsStoreFactory store) override {
      if (!_pollStatsCbFn) {
        CLOG_E(10012, "[%s] No poll statistics callback bound for %s", "RunPollStatsCb", TypeName().c_str());
        return;
      }
      _pollStatsCbFn(type, store);
    }
    void RunOnDemandStatsCb(const TargetContextList &targets, spIStatsStoreFactory store) override {
      if (!_onDemandStatsCbFn) {
        CLOG_E(10012, "[%s] No on-demand statistics callback bound for %s", "RunOnDemandStatsCb", TypeName().c_str());
        return;
      }
      _onDemandStatsCbFn(targets, store);
    }

   private:
    static std::string TypeName() { return T::default_instance().GetTypeName(); }

    VerticalCbFn _verticalCbFn;
    PollStatsCbFn _pollStatsCbFn;
    OnDemandStatsCbFn _onDemandStatsCbFn;
  };

  // 'v' must not be null and must have a name.
  explicit CrestolClient(spVertical v);
  CrestolClient(const CrestolClient &) = delete;
  CrestolClient &operator=(const CrestolClient &) = delete;
  virtual ~CrestolClient();

  spCrestolClient GetSelf() { return shared_from_this(); }
  const std::string &GetAppName() const { return _vertical->GetAppName(); }

  // 0, or -1005 when a handler for the type is already bound (the first
  // binding stays).
  template <typename T>
  int RegisterStatusMsgHandler(const typename VerticalAdapter<T>::VerticalCbFn &cb) {
    const std::string name = T::default_instance().GetTypeName();
    if (_vertical_cb_map.count(name)) {
      CLOG_E(10024, "Vertical already has pullHandler registered: %s", name.c_str());
      return -1005;
    }
    auto *adapter = new VerticalAdapter<T>();
    adapter->SetVerticalCb(cb);
    _vertical_cb_map[name] = adapter;
    CLOG_I("App (%s) registered status handler for msgType: %s", GetAppName().c_str(), name.c_str());
    return 0;
  }
  int RegisterPollStatisticsMsgHandler(PollStatsCbFn cb);
  int RegisterOnDemandStatisticsMsgHandler(OnDemandStatsCbFn cb);

  // Runs the client on the calling thread until SIGINT, SIGTERM or
  // SIGABRT; 0 after an orderly stop, else the failure status.
  int Start(const CrestolStartParams &params);
  int Start();

  virtual int SetupCrestolClient();
  virtual void CleanupCrestolClient();
  // Dispatches one received request by its protobuf type name (receive
  // thread). The bytes are only read during the call.
  virtual int ProcessReceivedMessage(const char *msg, int msgLen, const MsgMetadata &meta);

  // For tests and diagnostics: the summation state.
  const DeltaWorker &GetDeltaWorker() const { return _deltaWorker; }
  bool HasCachedSummation() const { return static_cast<bool>(_spPrevSummationMsg); }

 protected:
  virtual std::shared_ptr<ZubClient> ZubClientInitWrapper();
  virtual int CreateAndEnqueueZubMessageTask(const std::string &data, const MsgMetadata &meta);
  bool isSkipFirstSummationValue() const { return _vertical->isSkipSummationFirstValue(); }

  int DispatchZubMessageTask(ZubMessageTask *task);
  int StartZubDispatcherThread();
  void StopZubDispatcherThread();

  int VerticalPullRequestHandler(const char *msg, int msgLen, const MsgMetadata &pullMsgMeta);
  int SummationStatsRequestHandler(const char *msg, int msgLen, const MsgMetadata &pullMsgMeta);
  int OverwriteStatsRequestHandler(const char *msg, int msgLen, const MsgMetadata &pullMsgMeta);
  int OnDemandStatsRequestHandler(const char *msg, int msgLen, const MsgMetadata &pullMsgMeta);

  // Milliseconds of the monotonic clock that times the waiting requests; a
  // test may hand its own. Any thread.
  virtual uint64_t MonotonicMs() const;

 private:
  class RequestTask;
  static constexpr int kMaxWaiting = 16;

  // A thread on which one kind of request runs, in arrival order.
  struct Lane {
    explicit Lane(const char *n) : name(n) {}
    const char *const name;        // for the log
    TaskThread *thread = nullptr;  // owned; guarded by mutex
    int waiting = 0;               // queued, not yet done; guarded by mutex
    std::mutex mutex;
  };

  Adapter *FindAdapter(const std::string &name) const;
  // The handler of a statistics type; -1001 for any other type.
  int HandleStatsRequest(const char *msg, int msgLen, const MsgMetadata &meta);
  // Runs the request 'meta' (a pull when 'pull') with its timing.
  int HandleRequest(bool pull, const char *msg, int msgLen, const MsgMetadata &meta, const RequestTiming &timing);
  int QueueRequest(Lane &lane, bool pull, const char *msg, int msgLen, const MsgMetadata &meta, uint64_t arrivalMs);
  // Answers the statistics request 'meta' with 'code' and nothing collected.
  int ReplyRefused(const MsgMetadata &meta, int code);
  RequestWaitPolicy PolicyOf(bool pull) const;
  int StartLane(Lane &lane);
  // Runs every request already queued, then ends the thread.
  void StopLane(Lane &lane);
  int QueueReply(const char *op, const std::string &data, const MsgMetadata &meta);

  spVertical _vertical;
  std::shared_ptr<ZubClient> _zubStub;
  std::unordered_map<std::string, Adapter *> _vertical_cb_map;  // owns the adapters
  DeltaWorker _deltaWorker;
  std::shared_ptr<DiffStoreFactoryImpl> _diffStoreFactory;
  std::shared_ptr<SummationStatsResponseMsg> _spPrevSummationMsg;
  DeltaStatus _prevStatus = DELTA_MP_FIRST_OR_RESET_REQUEST;
  TaskThread *_zubDispatcherThread = nullptr;  // owned; guarded by _dispatcherMutex
  std::mutex _dispatcherMutex;
  Lane _statsLane{"statsThread"};
  Lane _pullLane{"pullThread"};
};

using VerticalList = std::vector<spVertical>;

// Several verticals in one process, one client each.
class CrestolMgr {
 public:
  // Throws VerticalInitException for an empty list, a null or unnamed
  // vertical, or two verticals of one name.
  explicit CrestolMgr(const VerticalList &verticals);
  virtual ~CrestolMgr() = default;
  int Start();
  int Start(const CrestolStartParams &params);
  const std::map<std::string, spCrestolClient> &GetAggClientMap() const { return _aggClientMap; }

 protected:
  int StartAllAggClients();
  void StopAllAggClients();

 private:
  std::map<std::string, spCrestolClient> _aggClientMap;
  bool _shutDownCrestolMgr = false;
};

}  // namespace Crestol

#endif
