/*
 * Runs TlvWalker over hand-written regions, whole and broken, and over a container whose value is
 * walked as a second region with its own walker.
 */
#include "tlvCommon/tlvCommon.h"

#include <gtest/gtest.h>

#include <vector>

namespace TlvCommon {
namespace {

struct WalkCase {
  const char *name;
  std::vector<uint8_t> region;
  std::vector<uint16_t> types;  // the TLVs found, in order
  TlvWalkResult last;
};

TEST(TlvWalker, WalksRegionsAndStopsOnMalformedLengths) {
  const WalkCase cases[] = {
      {"empty", {}, {}, TLV_END},
      {"shorter than a head holds none", {0, 1, 0}, {}, TLV_END},
      {"one bare head", {0, 7, 0, 4}, {7}, TLV_END},
      {"two back to back", {0, 2, 0, 6, 0x10, 0x00, 0, 3, 0, 5, 9}, {2, 3}, TLV_END},
      {"length 0 would walk in place", {0, 2, 0, 0, 1, 2}, {}, TLV_MALFORMED},
      {"length 3 is shorter than the head", {0, 2, 0, 3, 1, 2}, {}, TLV_MALFORMED},
      {"runs past the region", {0, 2, 0, 9, 1, 2}, {}, TLV_MALFORMED},
      {"second runs past", {0, 2, 0, 4, 0, 3, 0, 8, 1}, {2}, TLV_MALFORMED},
      {"remainder too short for a head", {0, 2, 0, 4, 0, 3}, {2}, TLV_MALFORMED},
  };
  for (const WalkCase &c : cases) {
    SCOPED_TRACE(c.name);
    TlvWalker walker(c.region.data(), c.region.size());
    std::vector<uint16_t> found;
    const uint8_t *tlv = nullptr;
    TlvWalkResult r;
    // Next sets tlv only when it returns TLV_FOUND, so the body alone may read it; r keeps the
    // result that ended the walk.
    while ((r = walker.Next(&tlv)) == TLV_FOUND) {
      found.push_back(TlvGetType(tlv));
      ASSERT_GE(tlv, c.region.data());
      ASSERT_LE(tlv + TlvGetLength(tlv), c.region.data() + c.region.size());
    }
    EXPECT_EQ(found, c.types);
    EXPECT_EQ(r, c.last);
  }
}

TEST(TlvWalker, ContainerChildrenAreARegionOfTheirOwn) {
  // The container's 4 head bytes, a child of 10 (head and 6 value bytes) and a child of 5 (head
  // and 1) make 19, so the container's value length is 19 - 4 = 15.
  uint8_t buf[4 + 10 + 5] = {};
  uint8_t *child = TlvPutHead(buf, 1, sizeof buf);
  TlvPutHead(child, 64, 10)[0] = 1;
  TlvPutHead(child + 10, 256, 5);
  const uint8_t *tlv = nullptr;
  TlvWalker top(buf, sizeof buf);
  ASSERT_EQ(top.Next(&tlv), TLV_FOUND);
  EXPECT_EQ(TlvGetValueLength(tlv), 15);
  // The walker steps by the container's whole length, 19, and so never descends into the children
  // by itself.
  EXPECT_EQ(top.Next(&tlv), TLV_END);

  TlvWalker inner(TlvGetValue(buf), TlvGetValueLength(buf));
  const uint8_t *f = nullptr;
  ASSERT_EQ(inner.Next(&f), TLV_FOUND);
  EXPECT_EQ(TlvGetType(f), 64);
  EXPECT_EQ(TlvGetValue(f)[0], 1);
  ASSERT_EQ(inner.Next(&f), TLV_FOUND);
  EXPECT_EQ(TlvGetType(f), 256);
  EXPECT_EQ(inner.Next(&f), TLV_END);
}

}  // namespace
}  // namespace TlvCommon
