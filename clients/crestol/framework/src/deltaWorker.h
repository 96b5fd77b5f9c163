// The sequence state of the summation (delta) protocol. The management plane
// sends each summation request with a new sequence number and, as its
// acknowledgement, the sequence number of the last answer it received (0 to
// start afresh).
#ifndef CRESTOL_SRC_DELTA_WORKER_H
#define CRESTOL_SRC_DELTA_WORKER_H

#include <cstdint>
#include <mutex>

namespace Crestol {

using UINT64 = uint64_t;

enum deltaStatus {
  DELTA_ERR_REQUEST_BAD = -4,
  DELTA_ERR_REQUEST_OLD_SEQ_NUM = -3,
  DELTA_ERR_REQUEST_OLD_ACK_NUM = -2,
  DELTA_ERR_UNKNOWN = -1,
  DELTA_ACKNOWLEDGED_RESPONSE = 0,
  DELTA_MP_FIRST_OR_RESET_REQUEST = 1,
  DELTA_FIRST_RECEIVED_REQUEST = 2,
  DELTA_RESEND_RESPONSE = 3
};
using DeltaStatus = deltaStatus;

struct deltaInfo {
  UINT64 seqNum = 0;
};
using DeltaInfo = deltaInfo;

class DeltaWorker {
 public:
  virtual ~DeltaWorker() = default;
  // Classifies the request and records it as answered.
  virtual DeltaStatus HandleRequest(UINT64 reqSeqNum, UINT64 reqAckNum, DeltaInfo &responseInfo);
  virtual DeltaStatus GetNextResponseInfo(UINT64 reqSeqNum, UINT64 reqAckNum, DeltaInfo &responseInfo);

  // The two halves of GetNextResponseInfo, for a caller that records the
  // request only once its answer is built and queued: an answer that
  // failed then never counts as sent.
  DeltaStatus CheckRequest(UINT64 reqSeqNum, UINT64 reqAckNum, DeltaInfo &responseInfo);
  DeltaInfo CommitRequest(UINT64 reqSeqNum, UINT64 reqAckNum, DeltaStatus status);

  UINT64 GetLastSent() const { return _lastSent; }
  UINT64 GetLastAck() const { return _lastAck; }
  bool IsFirstPull() const { return _isFirstPull; }

 protected:
  virtual DeltaInfo UpdateDeltaState(UINT64 reqSeqNum, UINT64 reqAckNum, DeltaStatus status);

 private:
  UINT64 _lastSent = 0;
  UINT64 _lastAck = 0;
  bool _isFirstPull = true;
  std::recursive_mutex _mutex;
};

}  // namespace Crestol

#endif
