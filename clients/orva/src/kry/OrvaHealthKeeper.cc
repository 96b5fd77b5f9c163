/*
 * Combines three readiness flags into one health state and publishes it by running a command for
 * each named switch. An event method changes its flag under _mutex and then publishes only if the
 * combined state moved; setQswNames publishes whatever the state is, since the names are new. Init
 * must run before getOrvaHealthKeeper gives a usable pointer. A command that cannot be run within
 * the allowed attempts ends the process.
 */
#include "OrvaHealthKeeper.h"

#include <unistd.h>

#include <cstdlib>

#include "KryCommand.h"
#include "Logger.h"
#include "Util.h"

OrvaHealthKeeper *OrvaHealthKeeper::_instance = nullptr;

namespace {
// Guards only the creation and reading of _instance; the keeper's own state has _mutex.
std::mutex instanceLock;
const char *const kHealthProperty = "com.dravon.common.opaqueQsw.status.component.orva";
}  // namespace

void OrvaHealthKeeper::Init(int retryCount) {
  std::lock_guard<std::mutex> lock(instanceLock);
  if (!_instance) {
    _instance = new OrvaHealthKeeper(retryCount);
  }
}

OrvaHealthKeeper *OrvaHealthKeeper::getOrvaHealthKeeper() {
  std::lock_guard<std::mutex> lock(instanceLock);
  return _instance;
}

void OrvaHealthKeeper::PublishUpIfAll() {
  // _isOrvaHealthy records what was published, not what the flags say. It is set only on full
  // success, so after a partial failure the next up event tries again.
  if (_isOrvaQurReady && _isOpaqueSocketConnected && _isZubConncted && !_isOrvaHealthy) {
    if (updateOrvaHealth(true)) {
      _isOrvaHealthy = true;
    }
  }
}

void OrvaHealthKeeper::PublishDownIfHealthy() {
  // If the publication fails the flag stays true, and the next loss event publishes "down" again.
  if (_isOrvaHealthy && updateOrvaHealth(false)) {
    _isOrvaHealthy = false;
  }
}

void OrvaHealthKeeper::setOrvaQurReady() {
  std::lock_guard<std::mutex> lock(_mutex);
  _isOrvaQurReady = true;
  PublishUpIfAll();
}

void OrvaHealthKeeper::setOrvaQurNotReady() {
  std::lock_guard<std::mutex> lock(_mutex);
  _isOrvaQurReady = false;
  PublishDownIfHealthy();
}

void OrvaHealthKeeper::opaqueSocketConnected() {
  std::lock_guard<std::mutex> lock(_mutex);
  ORVA_TRIVIA("[%s] is called", "opaqueSocketConnected");
  _isOpaqueSocketConnected = true;
  PublishUpIfAll();
}

void OrvaHealthKeeper::opaqueSocketDisconnected() {
  std::lock_guard<std::mutex> lock(_mutex);
  ORVA_TRIVIA("[%s] is called", "opaqueSocketDisconnected");
  _isOpaqueSocketConnected = false;
  PublishDownIfHealthy();
}

void OrvaHealthKeeper::zubConnected() {
  std::lock_guard<std::mutex> lock(_mutex);
  ORVA_TRIVIA("[%s] is called", "zubConnected");
  _isZubConncted = true;
  PublishUpIfAll();
}

void OrvaHealthKeeper::zubDisconnected() {
  std::lock_guard<std::mutex> lock(_mutex);
  ORVA_TRIVIA("[%s] is called", "zubDisconnected");
  _isZubConncted = false;
  PublishDownIfHealthy();
}

void OrvaHealthKeeper::setQswNames(const std::vector<std::string> &names) {
  std::lock_guard<std::mutex> lock(_mutex);
  _qswNames = names;
  ORVA_INFO("[%s] _qswNames = %s ", "setQswNames", Util::ToString(_qswNames).c_str());
  // Goes past the _isOrvaHealthy test, because "up" may have been published while other names, or
  // none, were set; the new switches would otherwise get no value until the next change.
  updateOrvaHealth(_isOpaqueSocketConnected && _isZubConncted && _isOrvaQurReady);
}

bool OrvaHealthKeeper::isOrvaQurReady() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _isOrvaQurReady;
}

bool OrvaHealthKeeper::isOrvaHealthy() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _isOrvaHealthy;
}

bool OrvaHealthKeeper::updateOrvaHealth(bool healthy) {
  const char *status = healthy ? "up" : "down";
  ORVA_INFO("[%s] isOrvaHealthy = %s ", "updateOrvaHealth", status);
  // Every switch is tried; the publication holds only when each command
  // reported success.
  bool ok = true;
  // With no names the loop is empty and the result true, so the keeper can turn healthy before a
  // switch is known.
  for (const std::string &name : _qswNames) {
    std::vector<std::string> argv = {"net-qsw", "-s",           std::string(kHealthProperty) + "=" + status,
                                     "-p",      "hostPropList", name};
    std::string reply;
    if (ExecuteCmdWithRetry(argv, reply) != 0) {
      ok = false;
    }
  }
  return ok;
}

int OrvaHealthKeeper::ExecuteCmdWithRetry(const std::vector<std::string> &argv, std::string &reply) {
  const char *fn = "ExecuteCmdWithRetry";
  std::string cmd = KryCommand::Text(argv);
  for (int attempt = 1; attempt <= _healthUpdateRetryCount; attempt++) {
    int ret = KryCommand::Run(argv, reply);
    // Only -1 is tried again. Another non-zero result returns at once and makes updateOrvaHealth
    // report false.
    if (ret == -1) {
      ORVA_LOG(orv::LVL_ERROR, nullptr, "[%s] cmd = %s , ret = %d, reply = %s retryCount = %d", fn, cmd.c_str(), ret,
               reply.c_str(), attempt);
      // With a count of 3, a command that keeps giving -1 runs three times with 10 ms after each,
      // then the process aborts. The count must be at least 1, or the abort comes without an
      // attempt.
      usleep(10 * 1000);
      continue;
    }
    ORVA_INFO("[%s] cmd = %s , ret = %d, reply = %s retryCount = %d", fn, cmd.c_str(), ret, reply.c_str(), attempt);
    return ret;
  }
  ORVA_LOG(orv::LVL_PANIC, nullptr, "[%s] Failed to update health status after [%d] retries. Abort the orva Process",
           fn, _healthUpdateRetryCount);
  std::abort();
}
