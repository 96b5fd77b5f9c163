// Whether the OVSDB replica may answer a pull. The replica is current for a
// pull once a round trip sent after the pull began has come back: the server
// answers a request only after everything it sent before it, so by then the
// replica holds every commit made before the pull. A quiet moment proves
// nothing while the database keeps changing, so no timer decides it.
//
// Pure state: no I/O and no clock of its own. The wrapper's loop reports
// each run of the IDL (AfterRun) and sends the round trip it asks for; a
// pull takes a ticket (Begin) and asks Judge with the time until it gets an
// answer. Both run under the wrapper's mutex.
#ifndef TN_REPLICA_CURRENCY_H
#define TN_REPLICA_CURRENCY_H

#include <chrono>

namespace Crestol {

class ReplicaCurrency {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Verdict {
    kWait,         // not yet: ask again after the next run or at the deadline
    kCurrent,      // answer from the replica now
    kBusy,         // connected, but the round trip did not come back in time
    kUnreachable,  // no connection to the server
  };

  // What one run of the IDL left.
  struct Replica {
    bool connected = false;  // a connection to the server is open
    bool synced = false;     // ... and the server's contents have arrived over it
    unsigned losses = 0;     // connections lost so far
    bool answered = false;   // the last round trip sent has come back
  };

  // How long a pull waits for its round trip: a pull is answered, or
  // refused, within a second.
  static constexpr std::chrono::milliseconds kBudget{800};

  explicit ReplicaCurrency(Clock::duration budget = kBudget) : budget_(budget) {}

  // After each run of the IDL: true when a round trip must be sent now.
  // One is in flight at a time; it is sent only over a connection whose
  // contents have arrived (a new connection answers it before sending
  // them), and sent again when the connection was lost under it.
  bool AfterRun(const Replica &r);

  // A pull beginning: its ticket, to hand to Judge.
  unsigned Begin() { return ++requested_; }

  // The verdict on the pull of 'ticket' that began at 'start'.
  Verdict Judge(unsigned ticket, Clock::time_point start, Clock::time_point now) const;

  Clock::time_point Deadline(Clock::time_point start) const { return start + budget_; }

 private:
  Clock::duration budget_;
  Replica last_;
  unsigned requested_ = 0;  // tickets handed out
  unsigned sent_ = 0;       // the highest ticket a round trip was sent for
  unsigned answered_ = 0;   // the highest ticket a round trip came back for
  unsigned sent_losses_ = 0;
};

}  // namespace Crestol

#endif
