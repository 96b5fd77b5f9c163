/*
 * Runs a script at intervals that reports VIF attachments and detachments out of step with the MP,
 * and replays them as VifRequests. Run first waits for a host id, then holds the thread's mutex
 * through each pass, while Resync runs the script, parses its output and works through the two
 * lists on this same thread. _inPass and _scriptPid record the state of a pass, so that Cleanup
 * can wind it up when the thread is cancelled.
 */
#include "ResyncThread.h"

#include <unistd.h>

#include <ctime>
#include <exception>
#include <memory>

#include "HandlerThread.h"
#include "KryCommand.h"
#include "Logger.h"
#include "Util.h"

const char *const resyncPy = "/usr/lib/dravon/orva/resync.py";

void ResyncThread::Run() {
  const char *fn = "Run";
  setLoggerContext("ResyncThread");
  ORVA_VERBOSE("[%s] Resync thread [%X] started, waiting for host-id to be set...\n", fn, CurrentThreadNumber());
  std::string hostId;
  // The host id is asked every 5 s; the stop request is watched meanwhile.
  while (!Util::GetHostId(hostId)) {
    // 50 naps of 100 ms make up the 5 s, so a stop request is noticed after about one nap. The
    // return below needs no unlock, as the mutex is taken only after this loop.
    for (int i = 0; i < 50 && !_terminating; i++) usleep(100 * 1000);
    if (_terminating) return;
  }
  ORVA_VERBOSE("[%s] Resync thread running...\n", fn);
  mutex_lock();
  int interval = Util::GetCoreOptions()._resyncInterval;
  while (!_terminating) {
    ORVA_VERBOSE("[%s] synchronizing local vif attachment/detachment to MP ...\n", fn);
    time_t start = time(nullptr);
    bool threw = false;
    _inPass = true;
    try {
      Resync();
    } catch (const Exception &e) {
      threw = true;
      ORVA_ERROR("42039", "[%s] caught exception: %s\n", fn, e.GetMsg().c_str());
    } catch (const std::exception &) {
      threw = true;
      ORVA_ERROR("42039", "[%s] caught Unknown Exception\n", fn);
    }
    _inPass = false;
    ORVA_VERBOSE("[%s] synchronizied local vif attachment/detachment to MP, took [%d] sec\n", fn,
                 static_cast<int>(time(nullptr) - start));
    // The wait is counted from the end of the pass: a 20 s pass and a 300 s wait put 320 s between
    // two starts.
    int wait = NextWait(interval, threw);
    ORVA_VERBOSE("[%s] next synchronization in [%d] sec...\n", fn, wait);
    Wait(wait);
  }
  ORVA_ERROR("42044", "[%s] MP synchronizing thread [%X] stopped \n", fn, CurrentThreadNumber());
  mutex_unlock();
}

void ResyncThread::RequestStop() {
  // The flag is set before the mutex is asked for, because a running pass holds that mutex.
  // Notifying under the mutex keeps the wake-up from being lost between Run's loop test and its
  // Wait.
  _terminating = true;
  mutex_lock();
  Notify();
  mutex_unlock();
}

void ResyncThread::Cleanup() {
  // Cancelled in the middle of a pass: the script dies with the thread and
  // the lock held for the pass is given back.
  if (_scriptPid > 0) {
    KryCommand::Kill(_scriptPid);
    _scriptPid = -1;
  }
  if (_inPass) {
    _inPass = false;
    mutex_unlock();
    return;
  }
  Thread::Cleanup();
}

void ResyncThread::Resync() {
  const char *fn = "Resync";
  ORVA_VERBOSE("[%s] checking for out-of-sync host local attachment/detachment...\n", fn);
  time_t start = time(nullptr);
  std::string killed = "no process found";
  // A pid can be left over when RunCommand threw in an earlier pass and the reset after it was
  // skipped.
  if (_scriptPid > 0 && KryCommand::Kill(_scriptPid)) {
    killed = "process [ " + std::to_string(_scriptPid) + " ] killed";
  }
  _scriptPid = -1;
  ORVA_VERBOSE("terminating prior resync.py process: [%s]", killed.c_str());
  ORVA_INFO("[%s] executing [%s]....\n", fn, resyncPy);

  std::vector<std::string> argv = {"python", resyncPy, Util::GetKryVersion()};
  if (Util::IsSimulator()) {
    argv.push_back("sim");
  }
  std::string cmd = KryCommand::Text(argv);
  std::string output, failure;
  int ret = -1;
  CommandJob job;
  // If the job cannot be built, ret stays -1 and the branch below reports it like a failed run.
  if (KryCommand::MakeJob(argv, job, failure)) {
    // Recorded so that a cancelled pass kills the script (Cleanup).
    job.started = [this](pid_t pid) { _scriptPid = pid; };
    CommandRun run;
    ret = RunCommand(job, run);
    // Cleared as soon as the script has ended, so that Cleanup cannot kill an unrelated process
    // that got the same pid.
    _scriptPid = -1;
    failure = run.failure;
    output = run.out;
  }
  if (ret != 0) {
    ORVA_VERBOSE("ExecuteCmd(%s) failed: ret:[%d], errno:[%s], reply:[%s]", cmd.c_str(), ret, failure.c_str(),
                 output.c_str());
    return;
  }
  ORVA_VERBOSE("[%s] sync command took [%d] sec, reply: [%s]\n", fn, static_cast<int>(time(nullptr) - start),
               output.c_str());
  if (output.empty()) {
    ORVA_ERROR("42045", "[%s] sync command returned unexpected empty string\n", fn);
    return;
  }
  ResyncOutput parsed = ParseResyncOutput(output);
  if (parsed.ok) {
    ORVA_VERBOSE("[%s] sync command returned ok, nothing need to be synchronized.\n", fn);
    return;
  }
  std::string hostId;
  if (!Util::GetHostId(hostId)) {
    ORVA_ERROR("42038", "[%s] Cannot do sync attach/detach with unset host ID", fn);
    return;
  }
  const char *parseFn = "ResyncCommand";
  // An entry of 'order' pairs a kind with an index into that kind's list: {ATTACH, 1} stands for
  // parsed.attachments[1]. This loop only writes the log; the two calls below do the work.
  for (const auto &item : parsed.order) {
    if (item.first == ResyncOutput::REJECTED) {
      const ResyncRejected &r = parsed.rejected[item.second];
      if (std::string(r.code) == "42040") {
        ORVA_ERROR("42040", "[%s] error reply: [%s]", parseFn, r.record.c_str());
      } else if (std::string(r.code) == "42042") {
        ORVA_ERROR("42042", "[%s] invaild attach cmd, token number %d", parseFn, r.tokens);
      } else {
        ORVA_ERROR("42043", "[%s] invaild detach cmd, token number %d", parseFn, r.tokens);
      }
    } else if (item.first == ResyncOutput::ATTACH) {
      const SyncAttachment &a = parsed.attachments[item.second];
      ORVA_VERBOSE("[%s] op:[%s] %s\n", parseFn, "attach",
                   ("vif:[" + a.vifUuid + "] ls:[" + a.logicalSwitchUuid + "] jex:[" + a.jexPath + "] lp:[" +
                    a.logicalPortUuid + "]")
                       .c_str());
    } else {
      const SyncDetachment &d = parsed.detachments[item.second];
      ORVA_VERBOSE("[%s] op:[%s] %s\n", parseFn, "detach",
                   ("vif:[" + d.vifUuid + "] lp:[" + d.logicalPortUuid + "] ls:[" + d.logicalSwitchUuid + "]").c_str());
    }
  }
  // Detachments go first, so when one pass reports both for the same VIF, the attachment is the
  // operation that stands last.
  if (!parsed.detachments.empty()) {
    ORVA_VERBOSE("[%s] synchronizing [%d] host local detachment to MP...\n", fn,
                 static_cast<int>(parsed.detachments.size()));
    SyncVnicDetachment(parsed.detachments);
  }
  if (!parsed.attachments.empty()) {
    ORVA_VERBOSE("[%s] synchronizing [%d] host local attachment to MP...\n", fn,
                 static_cast<int>(parsed.attachments.size()));
    SyncVnicAttachment(parsed.attachments);
  }
}

// The worker is a local object that is not started as a thread here; the method borrows its
// DoVifPortOperation and calls it for one request at a time, with the worker's mutex held. A
// failure shows up in request->_error and is logged, and the loop goes on.
void ResyncThread::SyncVnicAttachment(const std::vector<SyncAttachment> &list) {
  const char *fn = "SyncVnicAttachment";
  HandlerThread worker(_handler);
  worker.mutex_lock();
  for (size_t i = 0; i < list.size(); i++) {
    const SyncAttachment &a = list[i];
    ORVA_VERBOSE("[%s] sync-attach: %s\n", fn,
                 ("vif:[" + a.vifUuid + "] ls:[" + a.logicalSwitchUuid + "] jex:[" + a.jexPath + "] lp:[" +
                  a.logicalPortUuid + "]")
                     .c_str());
    if (a.vifUuid.empty()) {
      ORVA_ERROR("42041", "[%s] expecting VIF UUID\n", fn);
      continue;
    }
    // The number is the position in the list: if entry 1 of three has no VIF, the ids are
    // sync-attach-0 and sync-attach-2. Numbering starts at 0 again in each pass.
    auto request = std::make_shared<VifRequest>("sync-attach-" + std::to_string(i), true, a.vifUuid,
                                                a.logicalSwitchUuid, a.jexPath, a.logicalPortUuid);
    worker.DoVifPortOperation(request);
    if (!request->_error.empty()) {
      ORVA_ERROR("42046", "[%s] unable to sync attachment [%s]: %s\n", fn, request->ToString().c_str(),
                 request->_error.c_str());
    } else {
      ORVA_VERBOSE("[%s] synchronized host local attachment [%s] with MP\n", fn, request->ToString().c_str());
    }
  }
  worker.mutex_unlock();
}

void ResyncThread::SyncVnicDetachment(const std::vector<SyncDetachment> &list) {
  const char *fn = "SyncVnicDetachment";
  HandlerThread worker(_handler);
  worker.mutex_lock();
  for (size_t i = 0; i < list.size(); i++) {
    const SyncDetachment &d = list[i];
    ORVA_VERBOSE("[%s] sync-detach: %s\n", fn,
                 ("vif:[" + d.vifUuid + "] lp:[" + d.logicalPortUuid + "] ls:[" + d.logicalSwitchUuid + "]").c_str());
    if (d.vifUuid.empty()) {
      ORVA_ERROR("42041", "[%s] expecting VIF UUID\n", fn);
      continue;
    }
    // The second argument, false, is what makes this request a detachment; the attachment loop
    // passes true.
    auto request = std::make_shared<VifRequest>("sync-detach-" + std::to_string(i), false, d.vifUuid,
                                                d.logicalSwitchUuid, "", d.logicalPortUuid);
    worker.DoVifPortOperation(request);
    if (!request->_error.empty()) {
      // This loop does not retry; a failed entry comes back only if a later run of the script
      // reports it again.
      ORVA_ERROR("42047", "[%s] unable to sync detachment [%s]: %s\n", fn, request->ToString().c_str(),
                 request->_error.c_str());
    } else {
      ORVA_VERBOSE("[%s] synchronized host local detachment [%s] with MP\n", fn, request->ToString().c_str());
    }
  }
  worker.mutex_unlock();
}
