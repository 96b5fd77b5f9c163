// The sequence checks of the summation protocol, as a table: each case is a
// history of requests already answered and the request under test.
#include "deltaWorker.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using namespace Crestol;

// Replays a history of summation requests through a DeltaWorker and checks how the next request is
// classified and which sequence numbers the worker then holds. Each row gets a new worker, so no
// state passes between rows. Negative statuses are refusals and must leave the last sent and last
// ack numbers alone; the others must record both. The final test calls CheckRequest and
// CommitRequest separately: the first only classifies, the second records.
struct Case {
  const char *name;
  std::vector<std::pair<UINT64, UINT64>> answered;  // (seq, ack) accepted before
  UINT64 seq, ack;
  DeltaStatus want;
};

// After {10, 8} an ack of 10 confirms the last answer, 8 means that answer was lost, 6 is too old
// and 9 matches neither.
const Case kCases[] = {
    {"seq equal to ack", {}, 5, 5, DELTA_ERR_REQUEST_BAD},
    {"seq zero", {}, 0, 0, DELTA_ERR_REQUEST_BAD},
    {"seq below ack", {}, 3, 7, DELTA_ERR_REQUEST_BAD},
    {"first request with an ack", {}, 9, 7, DELTA_FIRST_RECEIVED_REQUEST},
    {"first request ack 0", {}, 1, 0, DELTA_MP_FIRST_OR_RESET_REQUEST},
    {"ack older than the last ack", {{10, 8}}, 11, 6, DELTA_ERR_REQUEST_OLD_ACK_NUM},
    {"ack matching nothing", {{10, 8}}, 11, 9, DELTA_ERR_UNKNOWN},
    {"ack of the last ack: answer lost", {{10, 8}}, 11, 8, DELTA_RESEND_RESPONSE},
    {"ack of the last answer", {{10, 8}}, 11, 10, DELTA_ACKNOWLEDGED_RESPONSE},
    {"old seq with an ack", {{10, 0}}, 10, 7, DELTA_ERR_REQUEST_OLD_SEQ_NUM},
    {"old seq with ack 0 is a fresh start", {{10, 0}}, 3, 0, DELTA_MP_FIRST_OR_RESET_REQUEST},
    {"first flag cleared by a fresh start", {{1, 0}}, 2, 1, DELTA_ACKNOWLEDGED_RESPONSE},
};

TEST(DeltaWorker, ClassifiesRequests) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    DeltaWorker w;
    for (const auto &r : c.answered) {
      DeltaInfo info;
      // The history must be accepted, or the request under test would meet another state than the
      // row describes.
      ASSERT_GE(w.HandleRequest(r.first, r.second, info), 0);
    }
    // Read before the call under test, because a refusal is compared with these values.
    const UINT64 sent = w.GetLastSent(), ack = w.GetLastAck();
    DeltaInfo info;
    DeltaStatus got = w.HandleRequest(c.seq, c.ack, info);
    EXPECT_EQ(c.want, got);
    if (got < 0) {
      EXPECT_EQ(sent, w.GetLastSent()) << "a refused request changes no state";
      EXPECT_EQ(ack, w.GetLastAck());
    } else {
      EXPECT_EQ(c.seq, info.seqNum);
      EXPECT_EQ(c.seq, w.GetLastSent());
      EXPECT_EQ(c.ack, w.GetLastAck());
    }
  }
}

TEST(DeltaWorker, CheckAloneRecordsNothing) {
  DeltaWorker w;
  DeltaInfo info;
  EXPECT_EQ(DELTA_FIRST_RECEIVED_REQUEST, w.CheckRequest(9, 7, info));
  EXPECT_TRUE(w.IsFirstPull());
  EXPECT_EQ(0u, w.GetLastSent());
  w.CommitRequest(9, 7, DELTA_FIRST_RECEIVED_REQUEST);
  EXPECT_FALSE(w.IsFirstPull());
  EXPECT_EQ(9u, w.GetLastSent());
  EXPECT_EQ(7u, w.GetLastAck());
}

}  // namespace
