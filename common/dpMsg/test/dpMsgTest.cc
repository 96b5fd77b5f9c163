/*
 * Checks that the frame header is written and read back byte for byte, which total lengths a
 * receiver takes, and that a new frame comes zeroed or, when too long, not at all.
 */
#include "dpMsg/dpMsg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

TEST(DpMsgHdr, WritesFlagsKindAndBigEndianLength) {
  uint8_t frame[6];
  // Filled with ones first, so that a header byte DpMsgHdrSet left alone would show up as 0xFF.
  std::memset(frame, 0xFF, sizeof frame);
  DpMsgHdrSet(frame, DP_MSG_FIREWALL, 0x01020304);
  EXPECT_EQ(std::vector<uint8_t>(frame, frame + 6), (std::vector<uint8_t>{0x00, 0x02, 0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(DpMsgTotalLenGet(frame), 0x01020304u);
  EXPECT_EQ(DpMsgPayloadLenGet(frame), 0x01020304u - 6);
}

TEST(DpMsgHdr, LengthsFromPeers) {
  struct Case {
    uint32_t total;
    bool valid;
    uint32_t payload;
  } cases[] = {
      {0, false, 0},
      {5, false, 0},
      {6, true, 0},
      {70000, true, 69994},
      {kDpMsgMaxLen, true, kDpMsgMaxLen - 6},
      {kDpMsgMaxLen + 1, false, kDpMsgMaxLen - 5},
      {0x80000000u, false, 0x80000000u - 6},
      {0xFFFFFFFFu, false, 0xFFFFFFFFu - 6},
  };
  for (const Case &c : cases) {
    uint8_t frame[6];
    // Bytes 0 and 1 carry anything; only the length counts.
    DpMsgHdrSet(frame, 0xAB, c.total);
    frame[0] = 0x80;
    EXPECT_EQ(DpMsgTotalLenValid(DpMsgTotalLenGet(frame)), c.valid) << c.total;
    EXPECT_EQ(DpMsgPayloadLenGet(frame), c.payload) << c.total;
  }
}

TEST(DpMsgNew, ZeroFilledFrameWithHeader) {
  uint8_t *frame = DpMsgNew(DP_MSG_GENERAL, 3);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(frame, frame + 9), (std::vector<uint8_t>{0, 1, 0, 0, 0, 9, 0, 0, 0}));
  std::free(frame);

  uint8_t *empty = DpMsgNew(DP_MSG_EDGE_SERVICES, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(DpMsgTotalLenGet(empty), 6u);
  EXPECT_EQ(empty[1], 4);
  std::free(empty);

  // UINT32_MAX - 5 plus the 6 header bytes is 2^32, one more than the length field holds. The
  // refusal comes before the allocation, so there is nothing to free.
  EXPECT_EQ(DpMsgNew(DP_MSG_GENERAL, UINT32_MAX - 5), nullptr);
}

}  // namespace
