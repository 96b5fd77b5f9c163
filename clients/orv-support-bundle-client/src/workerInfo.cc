/*
 * Steps the one bundle request through its statuses: Schedule accepts it, StartNew hands it to the
 * worker, and StatusCheck renews the time that the timeout is counted from. None of these takes
 * the lock, so callers hold a LockWorkerInfo scope.
 */
#include "workerInfo.h"

#include <chrono>

namespace OrvSb {

namespace sb = com::dravon::orv::support_bundle;

int64_t MonotonicSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

WorkerInfo::WorkerInfo(SecondsClock clock) : status(sb::NOT_FOUND), _clock(std::move(clock)) { statusTime = _clock(); }

bool WorkerInfo::Processing() const {
  return status == sb::SCHEDULING || status == sb::RUNNING || status == sb::UPLOADING || status == sb::CANCELLING;
}

// An upload can be cancelled too: its script is ended, so that a stalled
// upload does not hold the client.
bool WorkerInfo::Cancelable() const {
  return status == sb::SCHEDULING || status == sb::RUNNING || status == sb::UPLOADING;
}

bool WorkerInfo::Schedule() {
  if (Processing()) {
    return false;
  }
  status = sb::SCHEDULING;
  statusTime = _clock();
  return true;
}

bool WorkerInfo::StartNew() {
  // A request cancelled while it waited is no longer SCHEDULING and so is not started here.
  if (status != sb::SCHEDULING) {
    return false;
  }
  status = sb::RUNNING;
  return true;
}

BundleStatus WorkerInfo::StatusCheck() {
  statusTime = _clock();
  return status;
}

WorkerInfo &GlobalWorkerInfo() {
  static WorkerInfo *info = new WorkerInfo;
  return *info;
}

}  // namespace OrvSb
