// The configuration app's framing of one message for the controller: whole
// when it fits the maximum packet length, else a run of fragments that the
// controller joins back into the zero byte and the message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ccp_lcp_config.pb.h"
#include "cpDomain/cfgapp/configApp.h"
#include "framework/logger.h"
#include "orvChannel/configuration.h"
#include "orvChannel/ctrlMsg.h"
#include "orvChannel/ctrlSession.h"
#include "orvChannel/ioWorker.h"
#include "stateCache/stateCache.h"
#include "stateCache/stateCacheConfigTable.h"

namespace Vantic {
namespace {

TEST(ConfigFrames, WholeOrCutIntoFragmentsThatJoinBack) {
  struct Case {
    size_t size;
    uint16_t maxPktLen;
    std::vector<uint16_t> lengths;
  } cases[] = {
      {10000, 4096, {4096, 4096, 1854}},
      {4080, 4096, {4096}},      // S + 16 = M: one message
      {4081, 4096, {4096, 16}},  // S + 16 = M + 1: the second carries one byte
      {0, 16, {16}},
      {3, 16, {16, 16, 16, 16}},  // one byte of the stream per fragment
  };
  for (const Case &c : cases) {
    std::string payload(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) {
      payload[i] = static_cast<char>(i * 7 + 1);
    }
    std::vector<uint8_t *> frames = BuildUpdateFrames(256, payload, c.maxPktLen);
    ASSERT_EQ(frames.size(), c.lengths.size()) << c.size;
    std::string stream;
    for (size_t i = 0; i < frames.size(); ++i) {
      const uint8_t *f = frames[i];
      uint16_t length = ORVChannel::CtrlMsgGetLength(f);
      EXPECT_EQ(length, c.lengths[i]) << c.size << "/" << i;
      EXPECT_EQ(ORVChannel::CtrlMsgGetProtocolId(f), 7) << c.size;
      EXPECT_EQ(ORVChannel::CtrlMsgGetMsgType(f), 256) << c.size;
      EXPECT_EQ(ORVChannel::CtrlMsgGetSessionId(f), 0xFFFFFFFFu) << c.size;
      EXPECT_EQ(f[4], i + 1 < frames.size() ? 0x80 : 0x00) << c.size << "/" << i;
      stream.append(reinterpret_cast<const char *>(f) + 15, length - 15);
      ORVChannel::CtrlMsgFree(frames[i]);
    }
    EXPECT_EQ(stream, std::string(1, '\0') + payload) << c.size;
  }
}

// A configuration app whose session refuses the second frame.
class RefusingConfigApp : public ConfigApp {
 public:
  bool SendMsg(uint8_t *msg) override {
    sent.push_back(ORVChannel::CtrlMsgGetLength(msg));
    ORVChannel::CtrlMsgFree(msg);
    return sent.size() != 2;
  }
  std::vector<uint16_t> sent;
};

TEST(ConfigFrames, AFailedFragmentLeavesTheRestUnsent) {
  // The channel's pool gives the maximum packet length.
  ORVChannel::Configuration::SetWorkGroupConfig(1, 2);
  ORVChannel::IOWorker::StartAll();
  StateCache::createInstance();
  std::unique_lock<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  std::list<com::dravon::orv::config::OrvStateDeltaMsg> vifs;
  for (int i = 0; i < 400; ++i) {
    com::dravon::orv::config::OrvStateDeltaMsg d;
    d.set_operation(com::dravon::orv::config::OrvStateDeltaMsg::UPDATE_OP);
    d.set_entity_id("vif-" + std::string(20, 'x') + std::to_string(i));
    d.set_entity_type(com::dravon::orv::config::VIF);
    d.add_state()->set_state_type(com::dravon::orv::config::EntityStateMsg::VIF_IP);
    vifs.push_back(d);
  }
  StateCache::getInstance()->GetConfigTable()->AtomicUpdateLocalConfigCache(vifs, true);
  boost::intrusive_ptr<RefusingConfigApp> app(new RefusingConfigApp);
  app->SendVifFullSync();
  // First fragment, the refused second, then only the 16-byte end mark:
  // the fragments after the lost one are freed (the leak checker would see
  // them otherwise), not sent.
  ASSERT_EQ(app->sent.size(), 3u);
  EXPECT_EQ(app->sent[0], 4096);
  EXPECT_EQ(app->sent[1], 4096);
  EXPECT_EQ(app->sent[2], 16);
  lock.unlock();
  ORVChannel::IOWorker::StopAll();
}

}  // namespace
}  // namespace Vantic
