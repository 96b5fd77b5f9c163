// The L2 apps' frames and decoders, byte for byte: UPDATEs of type 64 one
// frame up to the maximum packet length and fragments above it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpDomain/cfgapp/configApp.h"
#include "cpDomain/vxlan/l2Frames.h"
#include "orvChannel/ctrlMsg.h"

namespace Vantic {
namespace {

// Checks the exact bytes of the L2 frame builders and the limits of the matching decoders. The
// builders hand back raw frames, which are copied into byte vectors and freed at once, so the
// checks work on plain values. Update frames are joined again from offset 15 to show that
// fragmenting loses nothing. Hello features are wrapped in a hand-made TLV, decoded, then applied
// to a parameter set. The last test feeds notification, update and session control frames to their
// decoders, both whole and cut or extended by a byte.
typedef std::vector<uint8_t> Bytes;

// Consumes the frame: its length comes from its own header, and the copy must be made before the
// free. The caller must not use the pointer afterwards.
Bytes Take(uint8_t *frame) {
  Bytes b(frame, frame + ORVChannel::CtrlMsgGetLength(frame));
  ORVChannel::CtrlMsgFree(frame);
  return b;
}

std::vector<Bytes> TakeAll(const std::vector<uint8_t *> &frames) {
  std::vector<Bytes> out;
  for (uint8_t *f : frames) out.push_back(Take(f));
  return out;
}

TEST(L2UpdateFrames, OneFrameUpToTheMaximumThenFragments) {
  struct Case {
    size_t serialized;
    uint16_t maxPktLen;
    std::vector<size_t> lengths;
  };
  // The stream to send is one zero byte plus the message, and each frame spends 15 bytes on its
  // head. With a maximum of 4096 a frame carries 4081 bytes, so 4080 still fits in one. For 5000
  // the stream is 5001 bytes: 4081 go first, and the other 920 plus 15 make 935.
  const Case cases[] = {
      {0, 4096, {16}},
      {4080, 4096, {4096}},
      {4081, 4096, {4096, 16}},
      {5000, 4096, {4096, 935}},
      // Larger than one 16-bit frame: cut all the same.
      {70000,
       4096,
       {4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 639}},
      {3, 16, {16, 16, 16, 16}},
  };
  for (const Case &c : cases) {
    std::string msg(c.serialized, '\0');
    // The pattern repeats only every 256 bytes, and 4081 is no multiple of that, so full fragments
    // put back in the wrong order would not match.
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i * 7 + 1);
    std::vector<Bytes> frames = TakeAll(BuildUpdateFrames(64, msg, c.maxPktLen));
    ASSERT_EQ(frames.size(), c.lengths.size()) << c.serialized;
    std::string stream;
    for (size_t i = 0; i < frames.size(); ++i) {
      const Bytes &f = frames[i];
      EXPECT_EQ(f.size(), c.lengths[i]) << c.serialized << " frame " << i;
      EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), (Bytes{1, 0xBA, 0xDB, 0xEE}));
      // 0x80 marks a frame that has more fragments after it; the last or only frame carries 0.
      EXPECT_EQ(f[4], i + 1 < frames.size() ? 0x80 : 0x00);
      EXPECT_EQ(Bytes(f.begin() + 5, f.begin() + 15),
                (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 7, static_cast<uint8_t>(f.size() >> 8),
                       static_cast<uint8_t>(f.size()), 0x00, 0x40}));
      stream.append(f.begin() + 15, f.end());
    }
    ASSERT_EQ(stream.size(), c.serialized + 1);
    EXPECT_EQ(stream[0], '\0');
    EXPECT_EQ(stream.substr(1), msg);
  }
  // The 4081-byte case: the second fragment holds just the last byte.
  std::string msg(4081, 'x');
  msg.back() = 'z';
  std::vector<Bytes> two = TakeAll(BuildUpdateFrames(64, msg, 4096));
  ASSERT_EQ(two.size(), 2u);
  // Only the first fragment has the leading zero at byte 15. In later ones message data starts
  // there.
  EXPECT_EQ(two[0][15], 0);
  EXPECT_EQ(two[1][15], 'z');
}

TEST(L2BodyFrame, CodeAtFifteenBodyFromSixteen) {
  Bytes f = Take(BuildBodyFrame(1024, 4, 1, std::string("\x0a\x02\x10\x05", 4)));
  EXPECT_EQ(
      f, (Bytes{1, 0xBA, 0xDB, 0xEE, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 4, 0, 20, 0x04, 0x00, 1, 0x0a, 0x02, 0x10, 0x05}));
  // 16 bytes before the body plus 65520 make 65536, one more than the 16-bit length field can
  // hold, so no frame is built.
  EXPECT_EQ(BuildBodyFrame(64, 7, 0, std::string(65535 - 15, 'a')), nullptr);
}

TEST(L2HelloFeature, AdvertisedData) {
  uint8_t buf[5] = {};
  WriteL2FeatureData(buf);
  EXPECT_EQ(Bytes(buf, buf + 5), (Bytes{0x00, 0x04, 0x00, 0x05, 0x02}));
}

// A feature TLV for type 64 around 'data'.
Bytes Feature(const Bytes &data) {
  // The length field counts the 5-byte head as well as the data.
  const size_t length = 5 + data.size();
  Bytes f(length, 0);
  f[1] = 0x40;
  f[2] = static_cast<uint8_t>(length >> 8);
  f[3] = static_cast<uint8_t>(length);
  f[4] = 1;
  for (size_t i = 0; i < data.size(); ++i) f[5 + i] = data[i];
  return f;
}

TEST(L2HelloFeature, DecodesSubTlvsAndRefusesShortOrBrokenOnes) {
  struct Case {
    const char *name;
    Bytes data;
    L2HelloFeature::Error error;
  };
  // A sub-TLV is a 16-bit type and a 16-bit length that includes these four bytes, so type 1 with
  // three 16-bit values needs 10. Fewer than four bytes of data on their own are accepted, but a
  // partial head left after a sub-TLV is malformed.
  const Case cases[] = {
      {"no data", {}, L2HelloFeature::OK},
      {"three bytes", {0, 1, 0}, L2HelloFeature::OK},
      {"all three", {0, 1, 0, 10, 0, 1, 0, 2, 0, 3, 0, 2, 0, 6, 0, 44, 0, 3, 0, 6, 0, 55}, L2HelloFeature::OK},
      {"unknown type skipped", {0, 9, 0, 5, 7, 0, 2, 0, 6, 1, 44}, L2HelloFeature::OK},
      {"type 1 of length 9", {0, 1, 0, 9, 0, 1, 0, 2, 0}, L2HelloFeature::SHORT_FREQ_CTRL},
      {"type 2 of length 5", {0, 2, 0, 5, 1}, L2HelloFeature::SHORT_MAC_AGEING},
      {"type 3 of length 4", {0, 3, 0, 4}, L2HelloFeature::SHORT_ARP_AGEING},
      {"length below head", {0, 9, 0, 2, 0, 0}, L2HelloFeature::MALFORMED},
      {"past the end", {0, 2, 0, 9, 0, 1}, L2HelloFeature::MALFORMED},
      {"trailing partial head", {0, 2, 0, 6, 0, 1, 0, 3}, L2HelloFeature::MALFORMED},
  };
  for (const Case &c : cases) {
    Bytes f = Feature(c.data);
    EXPECT_EQ(DecodeL2HelloFeature(f.data(), f.size()).error, c.error) << c.name;
  }
  // Picks the "all three" row by index, so it must stay third in the table.
  Bytes all = Feature(cases[2].data);
  L2HelloFeature d = DecodeL2HelloFeature(all.data(), all.size());
  EXPECT_TRUE(d.hasFreqCtrl && d.hasBteAgeing && d.hasArpAgeing);
  EXPECT_EQ(d.freqCtrlPeriod, 1);
  EXPECT_EQ(d.freqCtrlQuery, 2);
  EXPECT_EQ(d.freqCtrlUpdate, 3);
  EXPECT_EQ(d.bteAgeingTime, 44);
  EXPECT_EQ(d.arpAgeingTime, 55);
  // A length field beyond the bytes present.
  Bytes cut = Feature({0, 2, 0, 6, 0, 1});
  EXPECT_EQ(DecodeL2HelloFeature(cut.data(), cut.size() - 1).error, L2HelloFeature::MALFORMED);
}

TEST(L2HelloFeature, ApplyingAnEmptyFeatureChangesOnlyMaxPktLen) {
  L2HelloParams held;
  EXPECT_EQ(held.maxPktLen, 4085);
  Bytes empty = Feature({});
  L2HelloParams next = ApplyL2HelloFeature(held, DecodeL2HelloFeature(empty.data(), empty.size()), 4096);
  L2HelloParams expected = held;
  // 4096 less 16.
  expected.maxPktLen = 4080;
  EXPECT_EQ(next, expected);
  // Ageing times of 300 (0x012c) and 600 (0x0258) leave the result equal to the defaults.
  Bytes bte = Feature({0, 2, 0, 6, 0x01, 0x2c, 0, 3, 0, 6, 0x02, 0x58});
  EXPECT_EQ(ApplyL2HelloFeature(expected, DecodeL2HelloFeature(bte.data(), bte.size()), 4096), expected);
  // A packet length below 16 gives 0 instead of wrapping around.
  EXPECT_EQ(ApplyL2HelloFeature(held, DecodeL2HelloFeature(empty.data(), empty.size()), 10).maxPktLen, 0);
}

TEST(L2Decoders, NotificationUpdateAndSessionControl) {
  // Error, sub-code and VNI follow the 15-byte head; 0x1388 is 5000.
  Bytes n{1, 0xBA, 0xDB, 0xEE, 0, 0, 0, 0, 1, 0, 8, 0, 23, 0, 64, 0, 1, 0, 2, 0, 0, 0x13, 0x88};
  L2Notification note;
  ASSERT_TRUE(DecodeL2Notification(n.data(), n.size(), &note));
  EXPECT_EQ(note.error, 1);
  EXPECT_EQ(note.sub, 2);
  EXPECT_EQ(note.vni, 5000u);
  EXPECT_FALSE(DecodeL2Notification(n.data(), 22, &note));

  com::dravon::orv::l2::L2UpdateMsg update;
  update.add_mapping_update()->mutable_vn_instance()->set_vni(9);
  std::string body = update.SerializeAsString();
  Bytes u = Take(BuildBodyFrame(64, 7, 0, body));
  com::dravon::orv::l2::L2UpdateMsg got;
  ASSERT_TRUE(DecodeL2Update(u.data(), u.size(), &got));
  EXPECT_EQ(got.mapping_update(0).vn_instance().vni(), 9u);
  // Sixteen bytes leave an empty body, which is a valid empty message and replaces what 'got'
  // held.
  ASSERT_TRUE(DecodeL2Update(u.data(), 16, &got));
  EXPECT_EQ(got.mapping_update_size(), 0);
  // A lone 0xFF starts a varint that never ends, so the body no longer parses.
  u.push_back(0xFF);
  EXPECT_FALSE(DecodeL2Update(u.data(), u.size(), &got));

  com::dravon::orv::l2::L2SessionParamMsg param;
  param.mutable_vn_instance()->set_vni(5000);
  Bytes s = Take(BuildBodyFrame(1024, 4, 2, param.SerializeAsString()));
  uint8_t code = 0;
  com::dravon::orv::l2::L2SessionParamMsg p;
  ASSERT_TRUE(DecodeL2SessionControl(s.data(), s.size(), &code, &p));
  EXPECT_EQ(code, 2);
  EXPECT_EQ(p.vn_instance().vni(), 5000u);
  EXPECT_TRUE(DecodeL2SessionControl(s.data(), 16, &code, &p));
  EXPECT_FALSE(p.has_vn_instance());
  // At 15 bytes the code itself is missing.
  EXPECT_FALSE(DecodeL2SessionControl(s.data(), 15, &code, &p));
  s.push_back(0xFF);
  EXPECT_FALSE(DecodeL2SessionControl(s.data(), s.size(), &code, &p));
}

}  // namespace
}  // namespace Vantic
