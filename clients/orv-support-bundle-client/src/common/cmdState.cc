/*
 * Moves one command run forward through its phases, from running through kill and reap to draining
 * the pipes, on events and clock readings that the caller hands in. Next() both answers what to do
 * and advances the phase when a time limit has passed, so it is not a plain query. A repeated
 * Killed() or AllReaped() does not restart the time limit of its phase.
 */
#include "cmdState.h"

#include <sys/wait.h>

#include <algorithm>

namespace OrvSb {

void CmdState::Cut(CmdEnd why) {
  if (_phase != Phase::kRunning) {
    return;  // already ending: the first reason stands
  }
  _end = why;
  _phase = Phase::kMustKill;
}

void CmdState::LeaderExited(int waitStatus) {
  if (_exited) {
    return;
  }
  _exited = true;
  _status = waitStatus;
  // _end stays kExited here, so Result() can still give the command's own code although its
  // leftovers are killed next.
  if (_phase == Phase::kRunning) {
    _phase = Phase::kMustKill;
  }
}

void CmdState::Killed(int64_t now) {
  if (_phase == Phase::kMustKill) {
    _phase = Phase::kKilling;
    _killUntil = now + kKillWaitMs;
  }
}

void CmdState::AllReaped(int64_t now) {
  if (_phase == Phase::kKilling) {
    _phase = Phase::kDraining;
    _drainUntil = now + kDrainMs;
  }
}

CmdState::Verdict CmdState::Next(int64_t now) {
  auto until = [now](int64_t t) { return Verdict{Verdict::kWait, std::max<int64_t>(0, t - now)}; };
  switch (_phase) {
    case Phase::kRunning:
      if (now >= _deadline) {
        Cut(CmdEnd::kDeadline);
        return Next(now);
      }
      // After an ask at 1000, _nextAsk is 1200, so at 1050 the wait is 150 ms unless the deadline
      // comes sooner.
      return until(_cancellable ? std::min(_deadline, std::max(_nextAsk, now)) : _deadline);
    case Phase::kMustKill:
      return Verdict{Verdict::kKill, 0};
    case Phase::kKilling:
      if (now >= _killUntil) {
        _unreaped = true;
        _phase = Phase::kDone;
        return Next(now);
      }
      return until(std::min(_killUntil, now + kReapPollMs));
    case Phase::kDraining:
      if (_pipesOpen == 0 || now >= _drainUntil) {
        _phase = Phase::kDone;
        return Next(now);
      }
      return until(_drainUntil);
    case Phase::kDone:
      break;
  }
  return Verdict{Verdict::kFinish, 0};
}

bool CmdState::AskCancel(int64_t now) {
  if (!_cancellable || _phase != Phase::kRunning || now < _nextAsk) {
    return false;
  }
  _nextAsk = now + kCancelPollMs;
  return true;
}

int CmdState::Result() const {
  if (_end != CmdEnd::kExited || _unreaped || !_exited || !WIFEXITED(_status)) {
    return -1;
  }
  return WEXITSTATUS(_status);
}

}  // namespace OrvSb
