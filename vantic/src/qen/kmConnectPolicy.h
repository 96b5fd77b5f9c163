// The decisions of one key-manager session that a key manager can drive:
// how long each step of a connect attempt may take, how long the session
// waits before the next attempt, and which of its repeated failure lines
// are written. Pure: handed the time, it holds no timer and no socket. One
// thread at a time (the key-manager client's).
#ifndef VANTIC_QEN_KMCONNECTPOLICY_H
#define VANTIC_QEN_KMCONNECTPOLICY_H

#include <chrono>
#include <cstdint>

namespace Vantic {

class KmConnectPolicy {
 public:
  typedef std::chrono::steady_clock Clock;
  typedef Clock::time_point Time;
  typedef std::chrono::microseconds Duration;

  enum Step { kIdle, kConnect, kHandshake, kEstablished };

  // 'retry': the pause after a failed attempt, and the pacing interval of
  // failure lines; 'stepDeadline': what the TCP connect, and then the TLS
  // handshake, may each take.
  KmConnectPolicy(Duration retry, Duration stepDeadline);

  // An attempt starts its TCP connect at 'now'; returns how long it may
  // take.
  Duration Connecting(Time now);
  // The TCP connect completed at 'now': returns how long the handshake may
  // take.
  Duration Handshaking(Time now);
  // The handshake completed: no step deadline holds any more.
  void Established();
  // An answer was read on the established connection.
  void Answered();
  // The step under way, and whether it is past its deadline at 'now'.
  Step Current() const { return step_; }
  bool Overdue(Time now) const;
  // The attempt failed, or the established connection ended: the pause
  // before the next attempt. Only a connection that carried an answer is
  // followed at once; anything else counts as a failed attempt.
  Duration Ended();
  // Whether a failure line may be written at 'now': the first of each
  // retry interval is. '*held' gets the lines held back since the last one
  // written.
  bool Admit(Time now, uint32_t *held);

 private:
  const Duration retry_;
  const Duration stepDeadline_;
  Step step_ = kIdle;
  Time deadline_{};
  bool answered_ = false;
  bool wrote_ = false;
  Time lastWritten_{};
  uint32_t held_ = 0;
};

}  // namespace Vantic

#endif
