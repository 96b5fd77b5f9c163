// Whether a statistics request may wait for a vertical's statistics thread,
// and whether one that waited is still worth running. Pure: handed the
// number waiting and the times, so that a table tests it without a clock;
// the client carries out the verdict. A request refused either way is
// answered at once with an error, never left without a reply.
#ifndef CRESTOL_SRC_STATS_WAIT_H
#define CRESTOL_SRC_STATS_WAIT_H

#include <cstdint>

namespace Crestol {

// The codes of a refused statistics request, in the reply's own error field
// (StatsResponseMsg.error_code), with nothing collected.
constexpr int kStatsRefusedBusy = -1011;  // as many requests as may wait were waiting
constexpr int kStatsRefusedLate = -1012;  // it waited past its deadline

enum class StatsWaitVerdict { kQueue, kRun, kRefuseBusy, kRefuseLate };

struct StatsWaitPolicy {
  int maxWaiting;      // requests that may wait at once
  uint64_t maxWaitMs;  // how long one may wait before it runs; 0: no limit

  // A request arriving while 'waiting' others wait: kQueue or kRefuseBusy.
  StatsWaitVerdict OnArrival(int waiting) const {
    return waiting >= maxWaiting ? StatsWaitVerdict::kRefuseBusy : StatsWaitVerdict::kQueue;
  }
  // A request queued at 'queuedMs' whose turn came at 'nowMs': kRun or
  // kRefuseLate. Times are of one monotonic clock.
  StatsWaitVerdict OnTurn(uint64_t queuedMs, uint64_t nowMs) const {
    bool late = maxWaitMs != 0 && nowMs >= queuedMs && nowMs - queuedMs >= maxWaitMs;
    return late ? StatsWaitVerdict::kRefuseLate : StatsWaitVerdict::kRun;
  }
};

}  // namespace Crestol

#endif
