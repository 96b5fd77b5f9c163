// The vertical contract: the plug-in object through which a program answers
// the management plane's pulls for one application, and the types its
// callbacks take.
//
// A vertical is built by the program, handed to a CrestolClient (or to
// CrestolMgr), registered once before the client starts, and then called on
// its client's receive thread, one request at a time (statistics requests,
// and status pulls, on threads of their own when the vertical asks for it).
#ifndef CRESTOL_PLUGIN_VERTICAL_H
#define CRESTOL_PLUGIN_VERTICAL_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "statsStore.h"

namespace Crestol {

class CrestolClient;
class Vertical;

// Any int is a value of the type, so that a vertical can refuse a kind it
// does not know.
enum PollStatType : int { OVERWRITE = 0, SUMMATION = 1 };

using spVertical = std::shared_ptr<Vertical>;
using spCrestolClient = std::shared_ptr<CrestolClient>;
using PullTargetList = std::vector<std::shared_ptr<PullTarget>>;
using TargetContextList = std::vector<std::shared_ptr<TargetContext>>;
using spIStatsStoreFactory = std::shared_ptr<IStatsStoreFactory>;
using SerializedDataList = std::vector<std::string>;
using PollStatsCbFn = std::function<void(PollStatType, spIStatsStoreFactory)>;
using OnDemandStatsCbFn = std::function<void(const TargetContextList &, spIStatsStoreFactory)>;

// The request whose callback runs on the calling thread: when it arrived
// (milliseconds of the monotonic clock, CLOCK_MONOTONIC), so that a vertical
// waits for its peers no longer than one budget from there however long the
// request was queued; and whether it is refused: a refused request is
// answered at once, so its callback asks no peer and answers as a query
// that failed would.
struct RequestTiming {
  uint64_t arrivalMs;
  bool refused;
};
// The timing of the request being answered on the calling thread, or
// nullptr outside a callback. Any thread.
const RequestTiming *CurrentRequest();

class Vertical {
 public:
  Vertical(std::string appName, bool skipSummationFirstValue)
      : _appName(std::move(appName)), _skipSummationFirstValue(skipSummationFirstValue) {}
  virtual ~Vertical() = default;
  // A fixed name for the kind of data the vertical reports.
  virtual const char *poll_type() = 0;
  // Binds the vertical's callbacks into 'client'; the vertical does not
  // keep the client.
  virtual void Register(spCrestolClient client) = 0;

  const std::string &GetAppName() const { return _appName; }
  bool isSkipSummationFirstValue() const { return _skipSummationFirstValue; }
  // True when the client runs this vertical's statistics requests on a
  // thread of their own instead of the receive thread.
  bool StatisticsOnOwnThread() const { return _statisticsOnOwnThread; }
  // How long a statistics request may wait for that thread before it is
  // answered with an error instead of run (0: no limit).
  uint64_t StatisticsMaxWaitMs() const { return _statisticsMaxWaitMs; }
  // The same for status pulls.
  bool PullsOnOwnThread() const { return _pullsOnOwnThread; }
  uint64_t PullMaxWaitMs() const { return _pullMaxWaitMs; }

 protected:
  // For a vertical whose counters come from a peer that may stall: its
  // statistics requests then hold no status pull. Its status callbacks and
  // its statistics callbacks run on two threads at once. Call it before
  // the client is set up (in the constructor). 'maxWaitMs' as above.
  void SetStatisticsOnOwnThread(uint64_t maxWaitMs = 0) {
    _statisticsOnOwnThread = true;
    _statisticsMaxWaitMs = maxWaitMs;
  }
  // For a vertical whose status comes from a peer that may stall: its
  // receive thread only hands the pulls on, so that a pull past the bound
  // of waiting ones is refused at once (its callback then runs on the
  // receive thread while the pull thread may run another: the status
  // callbacks must not share state that changes). 'maxWaitMs' as above.
  void SetPullsOnOwnThread(uint64_t maxWaitMs) {
    _pullsOnOwnThread = true;
    _pullMaxWaitMs = maxWaitMs;
  }

 private:
  const std::string _appName;
  const bool _skipSummationFirstValue;
  bool _statisticsOnOwnThread = false;
  uint64_t _statisticsMaxWaitMs = 0;
  bool _pullsOnOwnThread = false;
  uint64_t _pullMaxWaitMs = 0;
};

// The base of the logical-entity verticals: statistics callbacks of its
// own, status types bound by the subclass.
class BaseLogicalVertical : public Vertical {
 public:
  explicit BaseLogicalVertical(std::string appName) : Vertical(std::move(appName), true) {}
  const char *poll_type() override { return GetAppName().c_str(); }
  void Register(spCrestolClient client) override;

 protected:
  virtual void RegisterAdditionalCallbacks(spCrestolClient client) { (void)client; }
  virtual void UpdateOnDemandStatistics(const TargetContextList &targets, spIStatsStoreFactory store) = 0;
  virtual void UpdatePollStatistics(PollStatType type, spIStatsStoreFactory store) = 0;
};

}  // namespace Crestol

#endif
