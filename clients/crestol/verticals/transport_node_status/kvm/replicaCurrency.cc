/*
 * Decides whether a replica is current by tracking one outstanding ping at a time: a ticket is met
 * once a ping covering it is answered and the replica is synced.
 */
#include "replicaCurrency.h"

namespace Crestol {

constexpr std::chrono::milliseconds ReplicaCurrency::kBudget;

bool ReplicaCurrency::AfterRun(const Replica &r) {
  last_ = r;
  if (sent_ > answered_) {
    if (r.losses != sent_losses_) {
      // The answer may come over a new connection ahead of its contents.
      sent_ = answered_;
    } else if (r.answered) {
      answered_ = sent_;
    }
  }
  // One ping serves all waiting tickets: with sent_ and answered_ at 3 and requested_ at 5, it
  // covers 4 and 5.
  if (sent_ == answered_ && requested_ > sent_ && r.synced) {
    sent_ = requested_;
    sent_losses_ = r.losses;
    return true;
  }
  return false;
}

ReplicaCurrency::Verdict ReplicaCurrency::Judge(unsigned ticket, Clock::time_point start,
                                                Clock::time_point now) const {
  if (answered_ >= ticket && last_.synced) {
    return Verdict::kCurrent;
  }
  if (now - start >= budget_) {
    return last_.connected ? Verdict::kBusy : Verdict::kUnreachable;
  }
  return Verdict::kWait;
}

}  // namespace Crestol
