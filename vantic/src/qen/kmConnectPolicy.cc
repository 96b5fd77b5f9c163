/*
 * Keeps one attempt's step and deadline, and separately paces failure lines. A caller moves
 * through Connecting, Handshaking and Established, then Ended sets the next pause. Only retry_
 * serves both parts.
 */
#include "qen/kmConnectPolicy.h"

namespace Vantic {

KmConnectPolicy::KmConnectPolicy(Duration retry, Duration stepDeadline) : retry_(retry), stepDeadline_(stepDeadline) {}

KmConnectPolicy::Duration KmConnectPolicy::Connecting(Time now) {
  step_ = kConnect;
  deadline_ = now + stepDeadline_;
  answered_ = false;
  return stepDeadline_;
}

KmConnectPolicy::Duration KmConnectPolicy::Handshaking(Time now) {
  step_ = kHandshake;
  deadline_ = now + stepDeadline_;
  return stepDeadline_;
}

void KmConnectPolicy::Established() { step_ = kEstablished; }

void KmConnectPolicy::Answered() {
  if (step_ == kEstablished) {
    answered_ = true;
  }
}

bool KmConnectPolicy::Overdue(Time now) const { return (step_ == kConnect || step_ == kHandshake) && now >= deadline_; }

KmConnectPolicy::Duration KmConnectPolicy::Ended() {
  // Must be read before the resets below erase it.
  const bool carried = step_ == kEstablished && answered_;
  step_ = kIdle;
  answered_ = false;
  return carried ? Duration(0) : retry_;
}

bool KmConnectPolicy::Admit(Time now, uint32_t *held) {
  // With a 5 s retry_ and a line written at 10 s, calls at 12 s and 14 s are held, and 15 s passes
  // with '*held' 2.
  if (wrote_ && now < lastWritten_ + retry_) {
    ++held_;
    return false;
  }
  *held = held_;
  held_ = 0;
  wrote_ = true;
  lastWritten_ = now;
  return true;
}

}  // namespace Vantic
