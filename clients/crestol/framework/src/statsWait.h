// Whether a request may wait for the thread of its kind (a vertical's
// statistics thread or its pull thread), and whether one that waited is
// still worth running. Pure: handed the number waiting and the times, so
// that a table tests it without a clock; the client carries out the
// verdict. A request refused either way is answered at once with an error,
// never left without a reply.
#ifndef CRESTOL_SRC_STATS_WAIT_H
#define CRESTOL_SRC_STATS_WAIT_H

#include <cstdint>

namespace Crestol {

// The codes of a refused statistics request, in the reply's own error field
// (StatsResponseMsg.error_code), with nothing collected.
constexpr int kStatsRefusedBusy = -1011;  // as many requests as may wait were waiting
constexpr int kStatsRefusedLate = -1012;  // it waited past its deadline

enum class RequestWaitVerdict { kQueue, kRun, kRefuseBusy, kRefuseLate };

struct RequestWaitPolicy {
  int maxWaiting;      // requests that may wait at once
  uint64_t maxWaitMs;  // how long one may wait before it runs; 0: no limit

  // A request arriving while 'waiting' others wait: kQueue or kRefuseBusy.
  RequestWaitVerdict OnArrival(int waiting) const {
    return waiting >= maxWaiting ? RequestWaitVerdict::kRefuseBusy : RequestWaitVerdict::kQueue;
  }
  // A request that arrived at 'queuedMs' and whose turn came at 'nowMs':
  // kRun or kRefuseLate. Times are of one monotonic clock.
  RequestWaitVerdict OnTurn(uint64_t queuedMs, uint64_t nowMs) const {
    bool late = maxWaitMs != 0 && nowMs >= queuedMs && nowMs - queuedMs >= maxWaitMs;
    return late ? RequestWaitVerdict::kRefuseLate : RequestWaitVerdict::kRun;
  }
};

}  // namespace Crestol

#endif
