// The HELLO decode alone: what it returns for each kind of fault, and the
// TLVs it hands the core app up to the one that stopped it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctrlStandin.h"
#include "orvChannel/helloMsg.h"

namespace {

using ORVChannel::DecodeHello;
using ORVChannel::HelloDecoded;
using ORVChannel::HelloDecodeResult;
using Testbed::Bytes;
using Testbed::Cat;
using Testbed::HelloFrame;
using Testbed::Tlv;
using Testbed::U16;

// Keeps message order and duplicates, so comparing the result shows exactly how far the decode
// got.
std::vector<uint16_t> Types(const HelloDecoded &d) {
  std::vector<uint16_t> t;
  for (const auto &item : d.items) {
    t.push_back(item.type);
  }
  return t;
}

// The kind of fault decides what is handed over. A version fault yields no TLVs; a TLV too short
// for its type is still listed as the last one; a TLV with a broken length is left out; a
// container with a broken feature stays listed.
TEST(HelloDecode, ResultsAndTheTlvsUpToTheStop) {
  const Bytes feature = Tlv(64, Bytes{1, 9});  // a head and a version byte, one data byte
  const Bytes bare = HelloFrame(1, Bytes());
  struct Case {
    const char *name;
    Bytes msg;
    HelloDecodeResult want;
    // Expected even when the decode fails. With TLVs 3, 2, 4 where type 2 has one byte instead of
    // two, the result is {3, 2}: 4 is never reached. A TLV's length counts its own 4-byte head, so
    // an empty value has length 4 and a length of 0 is malformed.
    std::vector<uint16_t> types;
  } cases[] = {
      {"no TLVs", bare, HelloDecodeResult::kOk, {}},
      {"header only", Bytes(bare.begin(), bare.begin() + 15), HelloDecodeResult::kOk, {}},
      {"version 0", HelloFrame(0, Tlv(2, U16(9000))), HelloDecodeResult::kVersionBelow, {}},
      {"version 2", HelloFrame(2, Tlv(2, U16(9000))), HelloDecodeResult::kVersionAbove, {}},
      {"every type and an unknown one",
       HelloFrame(1, Cat({Tlv(1, feature), Tlv(2, U16(9000)), Tlv(3, U16(5)), Tlv(4, U16(50)),
                          Tlv(5, Bytes{0, 0, 1, 0}), Tlv(6, Bytes(16, 7)), Tlv(9, Bytes{})})),
       HelloDecodeResult::kOk,
       {1, 2, 3, 4, 5, 6, 9}},
      {"short max packet length after a good TLV",
       HelloFrame(1, Cat({Tlv(3, U16(5)), Tlv(2, Bytes{1}), Tlv(4, U16(1))})),
       HelloDecodeResult::kShortValue,
       {3, 2}},
      {"short keepalive", HelloFrame(1, Tlv(3, Bytes{1})), HelloDecodeResult::kShortValue, {3}},
      {"short frequency", HelloFrame(1, Tlv(4, Bytes{})), HelloDecodeResult::kShortValue, {4}},
      {"short slice length", HelloFrame(1, Tlv(5, Bytes{0, 0, 1})), HelloDecodeResult::kShortValue, {5}},
      {"short node UUID", HelloFrame(1, Tlv(6, Bytes(15, 1))), HelloDecodeResult::kShortValue, {6}},
      {"TLV of length 0",
       HelloFrame(1, Cat({Tlv(2, U16(9000)), Bytes{0, 9, 0, 0}})),
       HelloDecodeResult::kMalformedTlv,
       {2}},
      {"TLV past the end",
       HelloFrame(1, Cat({Tlv(2, U16(9000)), Bytes{0, 9, 0, 40, 1}})),
       HelloDecodeResult::kMalformedTlv,
       {2}},
      {"three bytes left over",
       HelloFrame(1, Cat({Tlv(2, U16(9000)), Bytes{0, 9, 0}})),
       HelloDecodeResult::kMalformedTlv,
       {2}},
      {"feature shorter than its head",
       HelloFrame(1, Tlv(1, Cat({feature, Tlv(65, Bytes{})}))),
       HelloDecodeResult::kMalformedTlv,
       {1}},
      {"feature past its container",
       HelloFrame(1, Tlv(1, Cat({feature, Bytes{0, 65, 0, 9, 1}}))),
       HelloDecodeResult::kMalformedTlv,
       {1}},
      {"shorter than a header", Bytes{1, 0xBA, 0xDB}, HelloDecodeResult::kMalformedTlv, {}},
  };
  for (const Case &c : cases) {
    // Fresh for each case, so no items carry over from the previous one.
    HelloDecoded d;
    EXPECT_EQ(c.want, DecodeHello(c.msg.data(), c.msg.size(), &d)) << c.name;
    EXPECT_EQ(c.types, Types(d)) << c.name;
  }
}

TEST(HelloDecode, FeatureChildrenAndTheVersionCheckFlag) {
  // The smallest feature accepted: a 4-byte TLV head and the version byte. The table above refuses
  // one without the version byte.
  const Bytes a = Tlv(64, Bytes{1});
  const Bytes b = Tlv(1025, Bytes{2, 3, 4});
  // The last argument is the flags byte; 0x80 is what turns checkVersions on.
  const Bytes msg = HelloFrame(1, Cat({Tlv(1, Cat({a, b})), Tlv(1, Bytes{})}), 0x80);
  HelloDecoded d;
  ASSERT_EQ(HelloDecodeResult::kOk, DecodeHello(msg.data(), msg.size(), &d));
  EXPECT_TRUE(d.checkVersions);
  ASSERT_EQ(2u, d.items.size());
  ASSERT_EQ(2u, d.items[0].features.size());
  // A feature entry points at its TLV head inside msg, not at its value, so byte 1 is the low byte
  // of the type and msg must outlive d.
  EXPECT_EQ(64, d.items[0].features[0][1]);
  EXPECT_EQ(Bytes(b.begin(), b.end()), Bytes(d.items[0].features[1], d.items[0].features[1] + b.size()));
  EXPECT_TRUE(d.items[1].features.empty()) << "an empty container holds no feature";

  // A feature before a malformed one is still handed over, for validation.
  const Bytes broken = HelloFrame(1, Tlv(1, Cat({a, Bytes{0, 1, 0, 3}})), 0);
  // Decodes into the d already filled above, so the checks that follow also show that old items
  // and the flag are replaced. The second feature claims length 3, less than its own head.
  ASSERT_EQ(HelloDecodeResult::kMalformedTlv, DecodeHello(broken.data(), broken.size(), &d));
  EXPECT_FALSE(d.checkVersions);
  ASSERT_EQ(1u, d.items.size());
  // Only the feature before the broken one is kept.
  EXPECT_EQ(1u, d.items[0].features.size());
}

}  // namespace
