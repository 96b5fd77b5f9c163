/*
 * Decides whether a summation request fits the sequence numbers already seen, and records it when
 * it does. A check compares the request's sequence and acknowledgement with the last recorded pair
 * and changes no state; an update then stores the new pair. GetNextResponseInfo does both under
 * one lock, while CheckRequest and CommitRequest let a caller do its own work in between.
 */
#include "deltaWorker.h"

#include "crestolLog.h"

namespace Crestol {

namespace {

unsigned long long U(UINT64 v) { return static_cast<unsigned long long>(v); }

}  // namespace

DeltaStatus DeltaWorker::HandleRequest(UINT64 reqSeqNum, UINT64 reqAckNum, DeltaInfo &responseInfo) {
  return GetNextResponseInfo(reqSeqNum, reqAckNum, responseInfo);
}

// The mutex must be recursive, because CheckRequest locks it again while it is held here. A
// negative status leaves both the state and responseInfo untouched.
DeltaStatus DeltaWorker::GetNextResponseInfo(UINT64 s, UINT64 a, DeltaInfo &responseInfo) {
  std::lock_guard<std::recursive_mutex> lock(_mutex);
  DeltaStatus status = CheckRequest(s, a, responseInfo);
  if (status >= 0) {
    responseInfo = UpdateDeltaState(s, a, status);
  }
  return status;
}

DeltaStatus DeltaWorker::CheckRequest(UINT64 s, UINT64 a, DeltaInfo &responseInfo) {
  std::lock_guard<std::recursive_mutex> lock(_mutex);
  const char *op = "GetNextResponseInfo";
  CLOG_I("[%s] Incoming pull stat request with seq:%llu, ack:%llu \n", op, U(s), U(a));
  CLOG_I("[%s] Current internal _lastSent: %llu, _lastAck: %llu \n", op, U(_lastSent), U(_lastAck));
  if (s <= a || s == 0) {
    CLOG_E(10034, "[%s] Got bad request seq: %llu or request ack: %llu\n", op, U(s), U(a));
    return DELTA_ERR_REQUEST_BAD;
  }
  // Zero acknowledgement skips both age checks, so a reset may restart at a low number: after 8,
  // the request (1, 0) is accepted.
  if (a != 0 && _lastSent >= s) {
    CLOG_E(10034, "[%s] Got request old seq: %llu <= %llu _lastSentreqAckNum: %llu \n", op, U(s), U(_lastSent), U(a));
    return DELTA_ERR_REQUEST_OLD_SEQ_NUM;
  }
  if (a != 0 && a < _lastAck) {
    CLOG_E(10034, "[%s] Got request with old ack: %llu < %llu _lastAck\n", op, U(a), U(_lastAck));
    return DELTA_ERR_REQUEST_OLD_ACK_NUM;
  }
  DeltaStatus status;
  if (a == 0) {
    CLOG_V("[%s] Pull stat request valid as ack is 0\n", op);
    status = DELTA_MP_FIRST_OR_RESET_REQUEST;
  } else if (_isFirstPull) {
    CLOG_V("[%s] First pull stat request after start/restart is always valid \n", op);
    // With 8 sent and 7 acknowledged, (9, 7) asks for a resend and (9, 8) acknowledges.
    status = DELTA_FIRST_RECEIVED_REQUEST;
  } else if (a == _lastAck) {
    CLOG_V("[%s] Got request ack: %llu == %llu _lastAck indicating last response was missed\n", op, U(a), U(_lastAck));
    status = DELTA_RESEND_RESPONSE;
  } else if (a == _lastSent) {
    CLOG_V("[%s] Got request ack: %llu == %llu _lastSent acknowledgingthe last response\n", op, U(a), U(_lastSent));
    status = DELTA_ACKNOWLEDGED_RESPONSE;
  } else {
    // Reached when the acknowledgement matches neither stored number, such as (10, 9) after 8 and
    // 7.
    CLOG_E(10014, "[%s] Incoming pull stat request is invalid \n", op);
    return DELTA_ERR_UNKNOWN;
  }
  responseInfo.seqNum = s;
  return status;
}

DeltaInfo DeltaWorker::CommitRequest(UINT64 s, UINT64 a, DeltaStatus status) {
  std::lock_guard<std::recursive_mutex> lock(_mutex);
  return UpdateDeltaState(s, a, status);
}

// Takes no lock itself; both callers here hold it. A negative status returns sequence number 0 and
// records nothing.
DeltaInfo DeltaWorker::UpdateDeltaState(UINT64 s, UINT64 a, DeltaStatus status) {
  const char *op = "UpdateDeltaState";
  DeltaInfo info;
  if (status < 0) {
    CLOG_E(10014, "[%s] Invalid request status: %d", op, static_cast<int>(status));
    return info;
  }
  _lastSent = s;
  _lastAck = a;
  if (status == DELTA_MP_FIRST_OR_RESET_REQUEST || status == DELTA_FIRST_RECEIVED_REQUEST) {
    CLOG_I("[%s] First pull request received", op);
    _isFirstPull = false;
  }
  CLOG_I("[%s] Updated internal _lastSent: %llu, _lastAck: %llu \n", op, U(_lastSent), U(_lastAck));
  info.seqNum = s;
  return info;
}

}  // namespace Crestol
