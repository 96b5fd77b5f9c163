/*
 * Serves the requests that a QuardHandler gives to one worker thread, and repairs port attachments
 * left by earlier operations. Run takes each request through RunServeHook, then a reply if the
 * daemon is waiting for one, then HandlerDone, and holds the thread's mutex throughout except in
 * Wait. HandlePriorAttachedPort records a VIF's prior port with the handler and clears the VIF
 * from it. CleanUpPriorAttachedPort later looks up that record, restores the prior port after a
 * rollback and deletes the record. Both repairs send text commands through QurHandler and take a
 * result of -1 as failure.
 */
#include "HandlerThread.h"

#include <pthread.h>

#include <chrono>
#include <exception>

#include "KryNames.h"
#include "Logger.h"
#include "OrvManager.h"
#include "QuardHandler.h"
#include "QurHandler.h"

void HandlerThread::Run() {
  const char *fn = "Run";
  setLoggerContext("VifHandlerThread");
  // The thread's own number: GetId may not be set yet this early.
  const int self = CurrentThreadNumber();
  ORVA_VERBOSE("[%s] Handler thread [%X] started ...\n", fn, self);
  // Taken before HandlerReady announces the worker: a request set under this mutex can then arrive
  // only once the worker is in Wait, so its notification is not lost.
  mutex_lock();
  bool died = false;
  try {
    _handler->HandlerReady(this);
    for (;;) {
      // Both conditions are tested again after every wake-up, so one that brings neither a request
      // nor a stop sends the worker back to wait.
      while (!_request && !_stopRequested) {
        Wait(0);
        if (!_request && !_stopRequested) {
          ORVA_VERBOSE("[%s] no request to be process, go back to wait....\n", fn);
        }
      }
      // A pending request wins over a stop: if both are set, the request is served first, and the
      // next pass finds no request and leaves here.
      if (!_request) {
        break;
      }
      ORVA_VERBOSE("[%s] Handler [%X] processing request [%s] ...\n", fn, self, _request->_opId.c_str());
      try {
        _handler->RunServeHook(*_request);
        if (_request->_quardRequest) {
          PopulateResultAndReplyToQuard(_request->_quardRequest, _request->_error, _request->_result);
        }
      } catch (const Exception &e) {
        // An Exception ends this request only: control goes on to the reset and HandlerDone below,
        // and the worker stays in the pool.
        ORVA_ERROR("42002", "[%s] failed in process request [%s]: %s", fn, _request->_opId.c_str(), e.GetMsg().c_str());
      } catch (const std::exception &) {
        ORVA_ERROR("42002", "[%s] failed in process request [%s]: unknown exception", fn, _request->_opId.c_str());
        // Passed to the outer handler, which marks the worker as died; it then leaves the pool
        // through HandlerExited instead of HandlerDone.
        throw;
      }
      ORVA_VERBOSE("[%s] Handler [%X] done with request [%s]\n", fn, self, _request->_opId.c_str());
      // Must come before HandlerDone: a request still set would be served again, and a reset
      // afterwards could drop a newly assigned one.
      _request.reset();
      _handler->HandlerDone(this);
    }
  } catch (const Exception &e) {
    died = true;
    ORVA_ERROR("42000", "[%s] caught exception: %s\n", fn, e.GetMsg().c_str());
  } catch (const std::exception &e) {
    died = true;
    ORVA_ERROR("42000", "[%s] caught Unknown Exception: %s\n", fn, e.what());
  }
  ORVA_VERBOSE("[%s] Handler [%X] stop\n", fn, self);
  // Needed for the path through an exception, where the request is still set; done while the mutex
  // is held, as for every write to _request.
  _request.reset();
  mutex_unlock();
  // A stopped worker was already taken out by its owner; one that died
  // leaves the pool itself, so that it is neither handed work nor counted.
  if (died) {
    _handler->HandlerExited(this);
  }
  // Comes after the last use of _handler, so once WaitForEnd returns true, Run makes no more calls
  // into the handler.
  std::lock_guard<std::mutex> lock(_endLock);
  _ended = true;
  _endCond.notify_all();
}

// The predicate is tested before waiting, so a worker that ended earlier gives true at once; false
// means the time ran out with Run still going.
bool HandlerThread::WaitForEnd(int seconds) {
  std::unique_lock<std::mutex> lock(_endLock);
  return _endCond.wait_for(lock, std::chrono::seconds(seconds), [this] { return _ended; });
}

// The flag is set before the mutex is asked for, so a busy worker sees it right after its request
// even while this call is still blocked. The call can therefore last as long as that request.
void HandlerThread::RequestStop() {
  MarkStop();
  // Without the mutex the notification could fall between the worker's test of the flag and its
  // Wait, and the worker would sleep on.
  mutex_lock();
  Notify();
  mutex_unlock();
}

// Turns the message into its own reply: the result code, text and length are written over the old
// values, and the handler sends it. A non-empty error decides for failure, and the result is then
// not sent.
void HandlerThread::PopulateResultAndReplyToQuard(const std::shared_ptr<QuardRequest> &message,
                                                  const std::string &error, const std::string &result) {
  int old = PTHREAD_CANCEL_ENABLE;
  // Keeps a thread cancellation from cutting in while the reply is built and sent; Restore puts
  // the old state back on every way out, exceptions included.
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
  struct Restore {
    int state;
    ~Restore() { pthread_setcancelstate(state, nullptr); }
  } restore{old};
  OpaqueNetworkMsg &msg = message->_msg;
  // A success without a result text is announced with length 0, whatever length the message
  // carried before.
  msg.dataLen = 0;
  if (!error.empty()) {
    msg.opResult = NETWORK_OP_FAILURE;
    message->_payload.assign(error.begin(), error.end());
    // The terminating NUL belongs to the payload and is counted: the error "busy" gives a dataLen
    // of 5.
    message->_payload.push_back('\0');
    msg.dataLen = static_cast<uint32_t>(message->_payload.size());
  } else {
    msg.opResult = NETWORK_OP_SUCCESS;
    if (!result.empty()) {
      message->_payload.assign(result.begin(), result.end());
      message->_payload.push_back('\0');
      msg.dataLen = static_cast<uint32_t>(message->_payload.size());
    }
  }
  _handler->ReplyToQuard(message);
}

void HandlerThread::DoVifPortOperation(const std::shared_ptr<VifRequest> &) {}

void HandlerThread::DoMpVifAttachRpc(const std::shared_ptr<VifRequest> &, bool) {}

// Cuts from the last '-' only: "op-7-2" becomes "op-7", and an id without '-' comes back whole.
std::string HandlerThread::StripOpId(const std::string &opId) {
  size_t at = opId.rfind('-');
  return at == std::string::npos ? opId : opId.substr(0, at);
}

// The command carries no externalId, unlike the updatePort in CleanUpPriorAttachedPort, which sets
// one. On failure 'error' takes the reply text; on success it is left as it was.
bool HandlerThread::ClearExternalIdFromPort(const std::string &portUuid, const std::string &switchUuid,
                                            const std::string &zoneUuid, std::string &error) {
  const char *fn = "ClearExternalIdFromPort";
  std::string reply;
  int rc = -1;
  // The ids are pasted into the command text, where '|' and ')' separate parameters; a UUID can
  // hold neither. A refused id leaves rc at -1 and shares the failure path below.
  if (!AreUuids({portUuid, switchUuid, zoneUuid})) {
    reply = "invalid uuid in updatePort";
  } else {
    rc = QurHandler::GetInstance()
             ? QurHandler::GetInstance()->InvokeCommand(
                   "updatePort(uuid=" + portUuid + "|zone=" + zoneUuid + "|networkId=" + switchUuid + ")", "ok", reply)
             : -1;
  }
  if (rc == -1) {
    ORVA_ERROR("42007", "[%s] updatePort(uuid=%s, zone=%s) failed: %s\n", fn, portUuid.c_str(), zoneUuid.c_str(),
               reply.c_str());
    error = reply;
    return false;
  }
  ORVA_INFO("[%s] updated port (uuid:%s ls:%s tz:%s) to remove externalId\n", fn, portUuid.c_str(), switchUuid.c_str(),
            zoneUuid.c_str());
  return true;
}

void HandlerThread::HandlePriorAttachedPort(const std::string &opId, const std::string &vifUuid,
                                            const PortAttached &result, const std::string &newSwitchUuid,
                                            const std::string &jexPath, std::string &error) {
  const char *fn = "HandlePriorAttachedPort";
  if (result.priorLogicalPortUuid.empty()) {
    return;
  }
  ORVA_VERBOSE("[%s] handling prior attachment for vif: ls:[%s] lp:[%s] tz:[%s]\n", fn,
               result.priorLogicalSwitchUuid.c_str(), result.priorLogicalPortUuid.c_str(),
               result.priorTransportZoneUuid.c_str());
  // CleanUpPriorAttachedPort builds the same key from its own vifUuid argument, so it finds the
  // record only when given this UUID and path.
  std::string key = result.vifUuid + ":" + jexPath;
  // The order inside the pairs matters: (prior switch, new switch) and (prior zone, prior port)
  // are unpacked by position in CleanUpPriorAttachedPort. The record is made before clearVif is
  // tried, so it exists even if that fails.
  _handler->SetPriorAttachedPort(key, {result.priorLogicalSwitchUuid, newSwitchUuid},
                                 {result.priorTransportZoneUuid, result.priorLogicalPortUuid});
  _handler->AddPriorPortToCache(jexPath, {result.vifUuid + ":" + result.priorLogicalSwitchUuid + ":" + StripOpId(opId),
                                          result.priorLogicalPortUuid});
  std::string reply;
  int rc = -1;
  // vifUuid need not be a UUID, only free of the characters that would end or split a parameter.
  if (!AreUuids({result.priorLogicalPortUuid, result.priorTransportZoneUuid}) || !IsSafeOpaqueName(vifUuid)) {
    reply = "invalid uuid in clearVif";
  } else if (QurHandler::GetInstance()) {
    rc = QurHandler::GetInstance()->InvokeCommand("clearVif(uuid=" + result.priorLogicalPortUuid +
                                                      "|zone=" + result.priorTransportZoneUuid + "|vifUuid=" + vifUuid +
                                                      "|forceFind=true" + ")",
                                                  "ok", reply);
  }
  if (rc == -1) {
    ORVA_ERROR("42068", "[%s] clearVif(uuid=%s, zoneUuid= %s, vifUuid=%s) failed: %s\n", fn,
               result.priorLogicalPortUuid.c_str(), result.priorTransportZoneUuid.c_str(), vifUuid.c_str(),
               reply.c_str());
    // The VIF could not be cleared from its prior port, so the caller gets the error and the
    // management plane is told of the prior attachment again.
    error = reply;
    if (OrvManager *manager = OrvManager::GetInstance()) {
      manager->MP_AddVnicAttachment(opId, vifUuid, result.priorLogicalSwitchUuid, result.priorLogicalPortUuid, jexPath,
                                    this);
    }
    ORVA_VERBOSE("[%s] rollback vif [%s] to prior attached hubport [%s]\n", fn, result.vifUuid.c_str(),
                 result.priorLogicalPortUuid.c_str());
    return;
  }
  ORVA_VERBOSE("[%s] cleared vif [%s] on prior attached hubport [%s] on zone [%s]\n", fn, vifUuid.c_str(),
               result.priorLogicalPortUuid.c_str(), result.priorTransportZoneUuid.c_str());
}

void HandlerThread::CleanUpPriorAttachedPort(const std::string &opId, const std::string &vifUuid,
                                             const std::string &switchUuid, const std::string &jexPath) {
  const char *fn = "CleanUpPriorAttachedPort";
  std::string key = vifUuid + ":" + jexPath;
  std::pair<std::string, std::string> ls, lp;
  if (!_handler->GetPriorAttachedPort(key, ls, lp)) {
    return;
  }
  const std::string &priorSwitch = ls.first, &newSwitch = ls.second;
  const std::string &priorZone = lp.first, &priorPort = lp.second;
  ORVA_VERBOSE("[%s] found prior detached port for vif [%s]: tz:[%s] lp:[%s]\n", fn, key.c_str(), priorZone.c_str(),
               priorPort.c_str());
  // The switch of the undone operation identifies a rollback. After a move from switch A to B the
  // record holds (A, B): a call with B restores the port on A, and a call with another switch only
  // drops the record.
  if (switchUuid == newSwitch) {
    ORVA_VERBOSE("[%s] prior vm operation rollack, reset attach the prior port to the vnic...\n", fn);
    if (OrvManager *manager = OrvManager::GetInstance()) {
      manager->MP_AddVnicAttachment(opId, vifUuid, priorSwitch, priorPort, jexPath, this);
    }
    std::string reply;
    int rc = -1;
    if (!AreUuids({priorPort, priorZone, priorSwitch}) || !IsSafeOpaqueName(vifUuid)) {
      reply = "invalid uuid in updatePort";
    } else if (QurHandler::GetInstance()) {
      rc = QurHandler::GetInstance()->InvokeCommand("updatePort(uuid=" + priorPort + "|zone=" + priorZone +
                                                        "|networkId=" + priorSwitch + "|externalId=" + vifUuid + ")",
                                                    "ok", reply);
    }
    // A failure here is only logged; the method returns nothing to its caller.
    if (rc == -1) {
      ORVA_ERROR("42006", "[%s] resetting prior attached port failed in updatePort(uuid=%s, zone=%s): %s\n", fn,
                 priorPort.c_str(), priorZone.c_str(), reply.c_str());
    } else {
      ORVA_VERBOSE("[%s] resetted prior attached port (uuid=%s, zone=%s)\n", fn, priorPort.c_str(), priorZone.c_str());
    }
  }
  // Reached whether or not the restore worked, so one record leads to at most one attempt.
  _handler->DeletePriorAttachedPortFromMap(key);
}
