// The vertical contract: the plug-in object through which a program answers
// the management plane's pulls for one application, and the types its
// callbacks take.
//
// A vertical is built by the program, handed to a CrestolClient (or to
// CrestolMgr), registered once before the client starts, and then called on
// its client's receive thread, one request at a time (statistics requests on
// a thread of their own when the vertical asks for it).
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

 protected:
  // For a vertical whose counters come from a peer that may stall: its
  // statistics requests then hold no status pull. Its status callbacks and
  // its statistics callbacks run on two threads at once. Call it before
  // the client is set up (in the constructor). 'maxWaitMs' as above.
  void SetStatisticsOnOwnThread(uint64_t maxWaitMs = 0) {
    _statisticsOnOwnThread = true;
    _statisticsMaxWaitMs = maxWaitMs;
  }

 private:
  const std::string _appName;
  const bool _skipSummationFirstValue;
  bool _statisticsOnOwnThread = false;
  uint64_t _statisticsMaxWaitMs = 0;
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
