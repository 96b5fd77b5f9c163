// The road between the state cache and orv-agent through the two domain
// managers and the adapter, on a real link to the orv-agent stand-in: the
// full-sync gate and the full-sync frame, the data-plane sink table, and
// the agent's frames applied as the local full sync and then as deltas.
// The cases run in order on one adapter: the link must never go down.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <boost/property_tree/ptree.hpp>
#include <google/protobuf/text_format.h>

#include "core_types.pb.h"
#include "cpDomain/cfgapp/configApp.h"
#include "cpDomain/cpDomainManager.h"
#include "cpDomain/sessionApp/sessionApp.h"
#include "dpDomain/dpDomainManager.h"
#include "dpDomain/orvaDPAdapter.h"
#include "dpMsg/dpMsg.h"
#include "framework/msgDispatcher.h"
#include "lcp_dp.pb.h"
#include "linkTestSupport.h"
#include "orvAgentStandIn.h"
#include "orvChannel/appManager.h"
#include "orvChannel/ioWorker.h"
#include "pathwisp.pb.h"
#include "stateCache/stateCache.h"
#include "stateCache/stateCacheConfigTable.h"
#include "stateCache/stateCacheRemoteSessionTable.h"

namespace Vantic {
namespace {

using com::dravon::orv::lcp::CcpSessionStateMsg;
using com::dravon::orv::lcp::LcpDpMsg;
using linktest::LogCapture;
using orvtest::OrvAgentStandIn;
namespace cfg = com::dravon::orv::config;

template <typename M>
M Parse(const std::string &text) {
  M msg;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &msg)) << text;
  return msg;
}

cfg::OrvConfigDeltaMsg Remote(int left, const std::string &props = "") {
  return Parse<cfg::OrvConfigDeltaMsg>("operation: UPDATE_OP entity_id { left: " + std::to_string(left) +
                                       " right: 0 } entity_type: LOG_SWITCH " + props);
}
cfg::OrvStateDeltaMsg Local(const std::string &id) {
  return Parse<cfg::OrvStateDeltaMsg>("operation: UPDATE_OP entity_id: \"" + id +
                                      "\" entity_type: VIF state { state_type: VIF_IP }");
}

std::unique_lock<std::recursive_mutex> Lock() {
  return std::unique_lock<std::recursive_mutex>(ORVChannel::IOWorker::GetMutex());
}

// The names of the fields set in 'msg'.
std::set<std::string> FieldsOf(const LcpDpMsg &msg) {
  std::vector<const google::protobuf::FieldDescriptor *> fields;
  msg.GetReflection()->ListFields(msg, &fields);
  std::set<std::string> names;
  for (const auto *f : fields) {
    names.insert(f->name());
  }
  return names;
}

class DpDomainTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    StateCache::createInstance();
    ORVChannel::AppManager::CreateInstance();
    {
      auto lock = Lock();
      CPDomainManager::getInstance()->Startup();
    }
    // The session and configuration apps hear of the data plane's initial
    // sync and of local changes; neither has a master session here.
    SessionApp::createInstance(boost::property_tree::ptree(), com::dravon::orv::ProductVersionMsg());
    ConfigApp::createInstance(boost::property_tree::ptree());
    std::string path = linktest::TempDir() + "/orva_link";
    agent_ = new OrvAgentStandIn(path);
    adapter_ = new OrvaDPAdapter(path, false);
    DPDomainManager::createInstance(adapter_);
    ASSERT_TRUE(adapter_->Start(DPDomainManager::getInstance()));
    ASSERT_TRUE(agent_->WaitConns(1));
  }

  // Frame 'index' as received, checked as a general frame, parsed.
  static LcpDpMsg FrameAt(int index, int kind = DP_MSG_GENERAL) {
    OrvAgentStandIn::Frame f = agent_->Get(index);
    EXPECT_EQ(f.kind, kind) << index;
    EXPECT_EQ(f.length, kDpMsgHdrLen + f.payload.size()) << index;
    LcpDpMsg msg;
    EXPECT_TRUE(msg.ParseFromString(f.payload)) << index;
    EXPECT_TRUE(msg.atomic_update_end()) << index;
    return msg;
  }

  static OrvAgentStandIn *agent_;
  static OrvaDPAdapter *adapter_;
};

OrvAgentStandIn *DpDomainTest::agent_ = nullptr;
OrvaDPAdapter *DpDomainTest::adapter_ = nullptr;

TEST_F(DpDomainTest, NothingReachesTheAgentBeforeTheFirstFullSyncThenOneFramePerChange) {
  boost::intrusive_ptr<StateCache> cache = StateCache::getInstance();
  {
    auto lock = Lock();
    cache->GetConfigTable()->AtomicUpdateRemoteConfigCache(
        {Remote(1), Remote(1, "property { property_type: LS_VNI ls_vni { vni: 5 } }"), Remote(2)}, true);
    cache->GetRemoteSessionTable()->AddRemoteSession(2, 5, 1);
    cache->GetRemoteSessionTable()->AddRemoteSession(1, 0, 2);
    cache->GetRemoteSessionTable()->UpdateRemoteSession(1, 0, "10.1.2.3");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(agent_->Count(), 0) << "the gate is shut until the controllers' first full sync";

  {
    auto lock = Lock();
    CPDomainManager::getInstance()->CPDomainInitFullSyncDone();
  }
  ASSERT_TRUE(agent_->WaitCount(1));
  LcpDpMsg full = FrameAt(0);
  // Entity rows and property rows, each one UPDATE_OP delta.
  ASSERT_EQ(full.remote_config_update_size(), 3);
  int withProperty = 0;
  for (const auto &d : full.remote_config_update()) {
    EXPECT_EQ(d.operation(), cfg::OrvConfigDeltaMsg::UPDATE_OP);
    EXPECT_EQ(d.entity_type(), cfg::LOG_SWITCH);
    withProperty += d.property_size();
  }
  EXPECT_EQ(withProperty, 1);
  EXPECT_TRUE(full.has_l2_update()) << "present even when empty";
  EXPECT_EQ(full.l2_update().ByteSizeLong(), 0u);
  // Table order: (1, 0) before (2, 5).
  ASSERT_EQ(full.session_state_size(), 2);
  EXPECT_EQ(full.session_state(0).session_type(), CcpSessionStateMsg::CONFIG_SESSION);
  EXPECT_EQ(full.session_state(0).session_state(), CcpSessionStateMsg::SESSION_LINKUP);
  EXPECT_EQ(full.session_state(0).controller_ip().ip().ipv4(), 0x0A010203u);
  EXPECT_FALSE(full.session_state(0).has_vni());
  EXPECT_EQ(full.session_state(1).session_type(), CcpSessionStateMsg::L2_SESSION);
  EXPECT_EQ(full.session_state(1).vni(), 5u);
  EXPECT_EQ(full.session_state(1).session_state(), CcpSessionStateMsg::SESSION_LINKDOWN);
  EXPECT_EQ(full.session_state(1).controller_ip().ip().ipv4(), 0u) << "no address yet";

  // Once open, each change is a frame of its own.
  {
    auto lock = Lock();
    cache->GetConfigTable()->AtomicUpdateRemoteConfigCache({Remote(3)}, false);
    cache->GetRemoteSessionTable()->AddRemoteSession(1, 0, 1);
  }
  ASSERT_TRUE(agent_->WaitCount(3));
  LcpDpMsg delta = FrameAt(1);
  ASSERT_EQ(delta.remote_config_update_size(), 1);
  EXPECT_EQ(delta.remote_config_update(0).entity_id().left(), 3u);
  EXPECT_EQ(FieldsOf(delta), (std::set<std::string>{"atomic_update_end", "remote_config_update"}));
  LcpDpMsg session = FrameAt(2);
  ASSERT_EQ(session.session_state_size(), 1);
  EXPECT_EQ(session.session_state(0).session_state(), CcpSessionStateMsg::SESSION_LINKDOWN);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(agent_->Count(), 3);
}

TEST_F(DpDomainTest, SinkMessagesGoOutWithTheirKindAndField) {
  struct Case {
    uint32_t id;
    int kind;
    const char *field;  // null: only atomic_update_end
  } cases[] = {{1, DP_MSG_GENERAL, "pathwisp_update"},      {2, DP_MSG_GENERAL, "l3_update"},
               {3, DP_MSG_FIREWALL, "dfw_update"},          {4, DP_MSG_QEN, "qen_update"},
               {5, DP_MSG_EDGE_SERVICES, "service_update"}, {6, DP_MSG_GENERAL, nullptr}};
  int first = agent_->Count();
  for (const Case &c : cases) {
    if (c.id <= 5) {
      // Empty messages of every type parse from no bytes.
      MsgDispatcher::getInstance()->DispatchMsg(MsgDispatcher::kDataPlane, c.id, "", 0);
    } else {
      // No sink takes id 6; the adapter itself sends it bare.
      MsgDispatcher::getInstance()->DispatchMsg(MsgDispatcher::kDataPlane, c.id, "", 0);
      adapter_->CPMsgProcessorImpl(c.id, com::dravon::orv::pathwisp::PathwispMsg());
    }
  }
  ASSERT_TRUE(agent_->WaitCount(first + 6));
  for (int i = 0; i < 6; ++i) {
    const Case &c = cases[i];
    LcpDpMsg msg = FrameAt(first + i, c.kind);
    std::set<std::string> want = {"atomic_update_end"};
    if (c.field != nullptr) {
      want.insert(c.field);
    }
    EXPECT_EQ(FieldsOf(msg), want) << c.id;
  }

  // A sink message that does not parse is refused, not sent half read.
  size_t mark = LogCapture::Mark();
  MsgDispatcher::getInstance()->DispatchMsg(MsgDispatcher::kDataPlane, 3, "\xff\xff", 2);
  EXPECT_EQ(LogCapture::Lines(mark, "DPDomainManager dispatched msg of type 3 (2 bytes) does not parse").size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(agent_->Count(), first + 6);
}

TEST_F(DpDomainTest, TheAgentsFirstWholeFrameIsItsFullSyncAndLaterOnesAreDeltas) {
  boost::intrusive_ptr<StateCacheConfigTable> table = StateCache::getInstance()->GetConfigTable();
  const char kInitDone[] = "CPDomainManager receive DPDomainInitFullSync done event";
  size_t mark = LogCapture::Mark();
  // A frame that does not parse is dropped and is not the full sync.
  agent_->Raw(std::string("\x00\x01\x00\x00\x00\x09\xff\xff\xff", 9));
  ASSERT_TRUE(LogCapture::WaitLine(mark, {"message of 3 bytes from orv-agent does not parse"}));
  EXPECT_TRUE(LogCapture::Lines(mark, kInitDone).empty());

  LcpDpMsg first;
  *first.add_local_config_update() = Local("vif-1");
  *first.add_local_config_update() = Local("vif-2");
  agent_->Send(DP_MSG_GENERAL, first.SerializeAsString());
  ASSERT_TRUE(LogCapture::WaitLine(mark, {kInitDone}));
  {
    auto lock = Lock();
    std::list<ConfigCacheEntry> rows;
    table->GetAllLocalEntries(rows);
    ASSERT_EQ(rows.size(), 2u);  // one state row per VIF
    for (const ConfigCacheEntry &row : rows) {
      EXPECT_EQ(row.fullsyncVersion, 1u) << row.entityId;
    }
  }
  // Its notes came before the data plane's initial sync was done.
  EXPECT_FALSE(LogCapture::Lines(mark, "CPDomainManager receive local update before fullSync").empty());
  EXPECT_TRUE(LogCapture::Lines(mark, "Cannot send local state update to CCP").empty());

  LcpDpMsg second;
  *second.add_local_config_update() = Local("vif-3");
  agent_->Send(DP_MSG_GENERAL, second.SerializeAsString());
  ASSERT_TRUE(LogCapture::WaitLine(mark, {"Config: Cannot send local state update to CCP"}));
  {
    auto lock = Lock();
    std::list<ConfigCacheEntry> rows;
    table->GetAllLocalEntries(rows);
    EXPECT_EQ(rows.size(), 3u) << "a delta keeps the rows of the full sync";
  }
  EXPECT_EQ(LogCapture::Lines(mark, "Session: ProcessDPInitialSyncDone, sessionState is 0").size(), 1u);
  EXPECT_EQ(LogCapture::Lines(mark, kInitDone).size(), 1u);
}

}  // namespace
}  // namespace Vantic
