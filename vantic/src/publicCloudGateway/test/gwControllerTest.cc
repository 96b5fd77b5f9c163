// The gateway controller's descriptor graph and routing, driven with the
// gateway's descriptor table and an adapter that records the jobs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>

#include "framework/logger.h"
#include "lcp_dp.pb.h"
#include "linkTestSupport.h"
#include "publicCloudGateway/adapters/gwCodec.h"
#include "publicCloudGateway/adapters/gwDescriptors.h"
#include "publicCloudGateway/controller/gwController.h"

namespace Vantic {
namespace PublicCloud {
namespace {

using com::dravon::orv::lcp::LcpDpMsg;
using linktest::LogCapture;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

// These tests register a recording adapter with a controller, feed it messages written as protobuf
// text and compare the jobs it queues as strings. Feed parses a message, splits it into items with
// the codec, notifies the controller of each and drains the recorded jobs, so a test sees what one
// message caused. Connections have to be announced first, since jobs go to known connections and 0
// is the control plane. Dests prints the destinations sorted, so an expectation does not depend on
// their order: 5 and 3 give "3,5".
std::string Dests(std::list<uint64_t> dests) {
  dests.sort();
  std::string text;
  for (uint64_t d : dests) {
    text += (text.empty() ? "" : ",") + std::to_string(d);
  }
  return text;
}

// Records each job as "TYPE ID -> DESTS" (by id) or "TYPE msg -> DESTS",
// with " del" for a withdrawal.
class RecordingAdapter : public GWAdapter {
 public:
  // The table is a public member, so a test can alter it, but only before RegisterAdapter reads
  // it.
  std::vector<ConfigurationDesc> GetConfigurationDescs() override { return descs; }
  // A job by id carries no message. The unnamed argument is left out of the record, so these tests
  // do not check it.
  void GWAdapterSend(const ConfigurationType &type, const std::string &id, const uint64_t &,
                     const std::list<uint64_t> &dests, bool remove) override {
    jobs.push_back(ConfigurationTypeName(type) + " " + id + " -> " + Dests(dests) + (remove ? " del" : ""));
  }
  // The record says msg in place of an id. That shows the change was passed on as it came and not
  // looked up again.
  void SendConfiguration(const ConfigurationType &type, const google::protobuf::Message &,
                         const std::list<uint64_t> &dests, bool remove) override {
    jobs.push_back(ConfigurationTypeName(type) + " msg -> " + Dests(dests) + (remove ? " del" : ""));
  }
  // Swapping empties the record, so each call returns just the jobs queued since the one before.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    out.swap(jobs);
    return out;
  }

  std::vector<ConfigurationDesc> descs = GatewayConfigurationDescs();
  std::vector<std::string> jobs;
};

// Hands every item of 'text' (an LcpDpMsg) from 'source' to 'controller', as
// the adapter does, keeping the message in 'kept'; returns the jobs.
std::vector<std::string> Feed(GWController &controller, RecordingAdapter &adapter,
                              std::vector<std::shared_ptr<LcpDpMsg>> &kept, uint64_t source, const std::string &text) {
  // The items hold pointers into this message, so it is shared and kept by the caller for as long
  // as the controller is in use.
  auto msg = std::make_shared<LcpDpMsg>();
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, msg.get())) << text;
  kept.push_back(msg);
  std::list<ConfigurationInfo> infos;
  bool end = false;
  GetConfigurationInfo_(*msg, infos, end);
  // The items go in one after another in the codec's order, and the jobs of all of them are
  // returned together.
  for (const ConfigurationInfo &info : infos) {
    controller.NotifyConfigurationChange(info.msg, info.type, info.id, source, info.is_delete, info.is_complete);
  }
  return adapter.Take();
}

// Each test gets a fresh controller with the gateway's own descriptor table. Receive and Connect
// drain the jobs, so whatever a call queued must be checked from its return value.
class GwControllerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Some tests look for lines the controller logs, so logging is at its most detailed here.
    Logger::logLevel = LVL_VERBOSE;
    controller_.RegisterAdapter(adapter_);
  }

  // Hands every item of 'text' (an LcpDpMsg) from 'source' to the
  // controller, as the adapter does; returns the jobs.
  std::vector<std::string> Receive(uint64_t source, const std::string &text) {
    return Feed(controller_, *adapter_, kept_, source, text);
  }
  std::vector<std::string> Connect(uint64_t id, bool up = true) {
    controller_.NotifyConnectionChange(id, up);
    return adapter_->Take();
  }

  // The counts add up over the life of the controller, so tests compare the difference between two
  // calls.
  uint64_t Evaluations() {
    uint64_t n = 0;
    ForEachDesc([&](const GWControllerConfigurationDesc &desc) { n += desc.Evaluations(); });
    return n;
  }
  // The types whose stored items' destinations are not what their
  // dependencies give now.
  std::vector<std::string> NotCurrent() {
    std::vector<std::string> types;
    ForEachDesc([&](const GWControllerConfigurationDesc &desc) {
      if (!desc.AllCurrent()) {
        types.push_back(ConfigurationTypeName(desc.config_desc().type));
      }
    });
    return types;
  }
  // Each type in the adapter's table must be registered with the controller, because the
  // descriptor is dereferenced without a check.
  template <typename F>
  void ForEachDesc(F f) {
    for (const ConfigurationDesc &d : adapter_->descs) {
      f(*controller_.Desc(d.type));
    }
  }

  GWController controller_;
  std::shared_ptr<RecordingAdapter> adapter_ = std::make_shared<RecordingAdapter>();
  std::vector<std::shared_ptr<LcpDpMsg>> kept_;
};

// These messages fit together: the port (187, or bb in its UUID) names switch 170 (aa) and is
// attached to vif-5. The agent that reports vif-5 should therefore get the port and, through the
// port, the switch.
const char kVif5[] = "local_config_update { entity_id: \"vif-5\" operation: UPDATE_OP }";
const char kLs[] = "00000000-0000-0000-0000-0000000000aa";
const char kLsMsg[] =
    "remote_config_update { entity_id { right: 170 } entity_type: LOG_SWITCH operation: UPDATE_OP property { "
    "property_type: LS_VNI } }";
const char kLspMsg[] =
    "remote_config_update { entity_id { right: 187 } entity_type: LOG_SWITCH_PORT operation: UPDATE_OP "
    "property { property_type: LSP_ADMIN_STATE_UP } "
    "property { property_type: LSP_SWITCH_ID lsp_switch_id { right: 170 } } "
    "property { property_type: LSP_ATTACHMENT lsp_attachment { vif_attachment { vif_id: \"vif-5\" } } } }";
const char kTnMsg[] =
    "remote_config_update { entity_id { right: 1 } entity_type: TRANSPORT_NODE operation: UPDATE_OP "
    "property { property_type: TN_BFD } }";

TEST_F(GwControllerTest, DescriptorDump) {
  std::istringstream dump(controller_.DescriptorDump());
  std::string heading;
  std::getline(dump, heading);
  EXPECT_EQ(heading, "Known Configuration Descriptors");
  // The lines go into a set because their order does not matter. A line printed twice would also
  // bring the count below 17.
  std::set<std::string> lines;
  for (std::string line; std::getline(dump, line);) {
    lines.insert(line);
  }
  EXPECT_EQ(lines.size(), 17u);
  for (const char *expected : {
           "type=l2_vni is_local=1 dest=0, parent= children=l2_vtep,l2_vm_mac,l2_vm_ip,",
           "type=config_app_tn is_local=0 dest=2, parent= children=",
           "type=config_app_vif is_local=1 dest=0, parent= children=config_app_lsp,dfw_container,dfw_rule,",
           "type=l2_vm_mac is_local=1 dest=0,2, parent=l2_vni, children=",
           "type=config_app_lsp is_local=0 dest=2, parent=config_app_vif, children=config_app_ls,pathwisp_out,",
           "type=config_app_ls is_local=0 dest=2, parent=config_app_lsp, children=",
           "type=dfw_rule is_local=0 dest=2, parent=config_app_vif,dfw_container, children=",
           "type=l3_gomb is_local=0 dest=2, parent=l3_gomb_join, children=",
       }) {
    EXPECT_EQ(lines.count(expected), 1u) << expected;
  }
  // The control plane counts as connected from the start, without a connection change.
  EXPECT_EQ(controller_.connections(), ConnectionSet({0}));
  size_t mark = LogCapture::Mark();
  controller_.DumpDescriptors();
  EXPECT_EQ(LogCapture::Lines(mark, "GWController: Known Configuration Descriptors").size(), 1u);
}

TEST_F(GwControllerTest, RegisteringATypeTwiceOrAChildFirstStops) {
  auto twice = std::make_shared<RecordingAdapter>();
  // A copy of the first descriptor is added at the end, so its type comes up a second time.
  twice->descs.push_back(twice->descs.front());
  // The death test runs in a child process, so the stop it expects does not end this test.
  EXPECT_DEATH(GWController().RegisterAdapter(twice), "registered twice");
  auto childFirst = std::make_shared<RecordingAdapter>();
  // Swapping these two puts a descriptor ahead of the parent it names, and registration requires
  // parents first.
  std::swap(childFirst->descs[1], childFirst->descs[2]);
  EXPECT_DEATH(GWController().RegisterAdapter(childFirst), "is not registered");
}

TEST_F(GwControllerTest, LocalItemsGoToTheControlPlaneOnlyAndAreSuppressedWhenRestated) {
  Connect(5);
  EXPECT_THAT(Receive(5, kVif5), ElementsAre("config_app_vif msg -> 0"));
  size_t mark = LogCapture::Mark();
  // The same complete item from the same source changes nothing, so no job is queued, and the log
  // line tells which item was held back.
  EXPECT_THAT(Receive(5, kVif5), ElementsAre());
  EXPECT_EQ(LogCapture::Lines(mark, "GWController suppress config type=config_app_vif, id=vif-5, from=5").size(), 1u);
  EXPECT_THAT(Receive(0, "local_config_update { entity_id: \"vif-0\" operation: UPDATE_OP }"), ElementsAre())
      << "never back to 0";
}

// ElementsAre also checks the order of the jobs: the switch comes before the port that needs it,
// and on withdrawal the port goes before its switch. Agent 6 is connected but holds no VIF, so it
// must not appear in any job.
TEST_F(GwControllerTest, PortFollowsItsVifAndTakesItsSwitchAlong) {
  Connect(5);
  Connect(6);
  Receive(5, kVif5);
  EXPECT_THAT(Receive(0, kLsMsg), ElementsAre()) << "no port lists the switch yet";
  // The switch is queued by id ahead of the port's own job.
  EXPECT_THAT(Receive(0, kLspMsg),
              ElementsAre(std::string("config_app_ls ") + kLs + " -> 5", "config_app_lsp msg -> 5"));
  EXPECT_THAT(Receive(0, kLspMsg), ElementsAre("config_app_lsp msg -> 5"))
      << "the destination that holds the port gets its change, the switch nothing";
  // The VIF goes away: port and switch are withdrawn from 5 before the VIF
  // itself leaves 0.
  EXPECT_THAT(Receive(5, "local_config_update { entity_id: \"vif-5\" operation: DELETE_OP }"),
              ElementsAre("config_app_lsp 00000000-0000-0000-0000-0000000000bb -> 5 del",
                          "config_app_ls " + std::string(kLs) + " -> 5 del", "config_app_vif msg -> 0 del"));
}

TEST_F(GwControllerTest, NewConnectionsGetItemsForAllConnectionsById) {
  Connect(5);
  // The connected agent gets the message itself. An agent that connects later gets the stored item
  // by id, as there is no message at hand then.
  EXPECT_THAT(Receive(0, kTnMsg), ElementsAre("config_app_tn msg -> 5"));
  EXPECT_THAT(Connect(7), ElementsAre("config_app_tn 00000000-0000-0000-0000-000000000001 -> 7"));
  EXPECT_THAT(Connect(7, false), ElementsAre()) << "the withdrawal to a lost connection is dropped";
  // Reporting the same loss a second time must not queue anything either.
  EXPECT_THAT(Connect(7, false), ElementsAre());
}

// A change evaluates what it concerns, not every stored item: agents' VNIs
// and MACs go to the control plane and to agents of the same VNI, whoever
// else connects, and a VNI and its MACs concern no other VNI's.
TEST_F(GwControllerTest, AChangeEvaluatesOnlyWhatItConcerns) {
  auto declare = [this](uint64_t c) {
    std::string vni = std::to_string(5000 + c);
    // The count is taken before both messages, so the 2 expected below covers one evaluation for
    // the VNI and one for its MAC.
    uint64_t before = Evaluations();
    EXPECT_THAT(Receive(c, "l2_update { mapping_update { vn_instance { vni: " + vni + " } items { op: ADD } } }"),
                ElementsAre("l2_vni msg -> 0"));
    EXPECT_THAT(Receive(c, "l2_update { mapping_update { type: VM_MAC vn_instance { vni: " + vni +
                               " } items { op: ADD vm_mac { vm_mac { mac: " + std::to_string(c) + " } } } } }"),
                ElementsAre("l2_vm_mac msg -> 0"));
    EXPECT_EQ(Evaluations() - before, 2u) << "the VNI and its MAC only, agent " << c;
  };
  // Thirty-two agents connect one by one, each with its own VNI from 5002 to 5033. The cost must
  // stay at 2 for the last one as for the first; evaluating every stored item would make it grow
  // with the agents.
  for (uint64_t c = 2; c < 34; ++c) {
    Connect(c);
    declare(c);
  }
  Receive(0, kTnMsg);
  // Connection 100 stands for a remote agent and 1 for one that is not: it gets no transport node,
  // and its coming and going evaluates nothing.
  const struct {
    uint64_t id;
    bool up;
    std::vector<std::string> jobs;
  } steps[] = {
      {100, true, {"config_app_tn 00000000-0000-0000-0000-000000000001 -> 100"}},
      {100, false, {}},
      {1, true, {}},
      {1, false, {}},
  };
  for (const auto &step : steps) {
    uint64_t before = Evaluations();
    EXPECT_EQ(Connect(step.id, step.up), step.jobs) << step.id << " " << step.up;
    // With 32 VNIs and 32 MACs stored, a connection change still costs one evaluation at most.
    EXPECT_EQ(Evaluations() - before, step.id > 1 ? 1u : 0u) << "the transport node only, for a remote agent";
  }
}

// Items whose inputs changed without their destinations being worked out
// again (a port restated with another switch and the same destinations
// leaves the switches as they were) are caught up by the next connection
// change, whichever connection it is.
TEST_F(GwControllerTest, AConnectionChangeCatchesUpItemsWhoseDependenciesChanged) {
  Connect(5);
  Receive(5, kVif5);
  Receive(0, kLsMsg);
  Receive(0,
          "remote_config_update { entity_id { right: 171 } entity_type: LOG_SWITCH operation: UPDATE_OP property { "
          "property_type: LS_VNI } }");
  Receive(0, kLspMsg);
  // The first match of this text is the port's switch, since the port's own id is 187. The port
  // now names switch 171, which is ab in its UUID.
  std::string other = kLspMsg;
  other.replace(other.find("right: 170"), 10, "right: 171");
  EXPECT_THAT(Receive(0, other), ElementsAre("config_app_lsp msg -> 5"))
      << "the port's destinations are unchanged: only its change goes";
  // Connection 9 has nothing to do with the port or the switches. Its arrival still withdraws the
  // old switch from 5 and sends the new one there.
  EXPECT_THAT(Connect(9), UnorderedElementsAre("config_app_ls 00000000-0000-0000-0000-0000000000aa -> 5 del",
                                               "config_app_ls 00000000-0000-0000-0000-0000000000ab -> 5"));
  EXPECT_THAT(NotCurrent(), ElementsAre());
}

// Whatever is received, each change queues the jobs that evaluating every
// item it may reach queues, and once a connection change has been handled
// every stored item's destinations are what its dependencies give.
TEST_F(GwControllerTest, RoutingIsThatOfEvaluatingEveryItem) {
  // Verbose logging for thousands of steps would bury the result, so only errors are logged here.
  Logger::logLevel = LVL_ERROR;
  GWController reference;
  auto referenceJobs = std::make_shared<RecordingAdapter>();
  reference.RegisterAdapter(referenceJobs);
  // This has to be switched on before the first change, so that both controllers start from the
  // same empty state.
  reference.EvaluateEverything(true);
  // The two may queue the jobs of one change in different orders, so they are compared as sorted
  // lists.
  auto sorted = [](std::vector<std::string> jobs) {
    std::sort(jobs.begin(), jobs.end());
    return jobs;
  };
  // The slots take numbers from 1 to 4. So few ids make the messages hit the same items again and
  // again, and ports, switches, containers and rules often name one another, sometimes before the
  // named item has arrived.
  const std::vector<std::string> messages = {
      "local_config_update { entity_id: \"vif-%a\" operation: UPDATE_OP }",
      "local_config_update { entity_id: \"vif-%a\" operation: DELETE_OP }",
      "remote_config_update { entity_id { right: %b } entity_type: LOG_SWITCH operation: UPDATE_OP property { "
      "property_type: LS_VNI } }",
      "remote_config_update { entity_id { right: %c } entity_type: LOG_SWITCH_PORT operation: UPDATE_OP "
      "property { property_type: LSP_SWITCH_ID lsp_switch_id { right: %b } } "
      "property { property_type: LSP_ATTACHMENT lsp_attachment { vif_attachment { vif_id: \"vif-%a\" } } } }",
      "remote_config_update { entity_id { right: %c } entity_type: LOG_SWITCH_PORT operation: DELETE_OP }",
      "remote_config_update { entity_id { right: %a } entity_type: TRANSPORT_NODE operation: UPDATE_OP "
      "property { property_type: TN_BFD } }",
      "l2_update { mapping_update { vn_instance { vni: %a } items { op: ADD } } }",
      "l2_update { mapping_update { vn_instance { vni: %a } items { op: DEL } } }",
      "l2_update { mapping_update { type: VM_MAC vn_instance { vni: %a } items { op: ADD vm_mac { vm_mac { mac: %b "
      "} } } } }",
      "dfw_update { added { container { id { right: %a } vif: \"vif-%b\" vif: \"vif-%c\" } } }",
      "dfw_update { added { container { id { right: %a } mac_address { } } } }",
      "dfw_update { deleted { container { id { right: %a } } } }",
      "dfw_update { added { rule { id: %a applied_to { container { right: %b } } } } }",
      "dfw_update { added { rule { id: %a applied_to { vif: \"vif-%b\" } } } }",
      "dfw_update { added { rule { id: %a } } }",
      "pathwisp_update { packet_out { src_port { right: %c } } }",
  };
  std::mt19937 random(57);
  auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  std::set<uint64_t> up;
  int changes = 0;
  for (int step = 0; step < 3000; ++step) {
    // About one step in four is a connection change. It flips one of six connections, so the same
    // ids come and go many times.
    if (pick(4) == 0) {
      uint64_t id = static_cast<uint64_t>(1 + pick(6));
      bool nowUp = up.count(id) == 0;
      reference.NotifyConnectionChange(id, nowUp);
      ASSERT_EQ(sorted(Connect(id, nowUp)), sorted(referenceJobs->Take())) << "step " << step;
      if (nowUp) {
        up.insert(id);
      } else {
        up.erase(id);
        // A lost connection is handled in two parts: the change itself, whose jobs were compared
        // above, and then the withdrawal of what the agent had reported.
        controller_.WithdrawSource(id);
        reference.WithdrawSource(id);
        ASSERT_EQ(sorted(adapter_->Take()), sorted(referenceJobs->Take())) << "step " << step;
      }
      ++changes;
      // This can be asked after a connection change but not after each message, because a changed
      // dependency may leave an item behind until the next connection change.
      ASSERT_THAT(NotCurrent(), ElementsAre()) << "step " << step;
      continue;
    }
    std::string text = messages[static_cast<size_t>(pick(static_cast<int>(messages.size())))];
    for (const char *slot : {"%a", "%b", "%c"}) {
      for (size_t at; (at = text.find(slot)) != std::string::npos;) {
        text.replace(at, 2, std::to_string(1 + pick(4)));
      }
    }
    // Messages come from the control plane or from an agent that is up at this step, so a lost
    // agent does not report anything until it is back.
    std::vector<uint64_t> sources = {0};
    sources.insert(sources.end(), up.begin(), up.end());
    uint64_t source = sources[static_cast<size_t>(pick(static_cast<int>(sources.size())))];
    std::vector<std::string> jobs = Receive(source, text);
    // Receive has just appended its message, so the last kept one is the message the reference
    // must be given as well.
    std::list<ConfigurationInfo> infos;
    bool end = false;
    GetConfigurationInfo_(*kept_.back(), infos, end);
    for (const ConfigurationInfo &info : infos) {
      reference.NotifyConfigurationChange(info.msg, info.type, info.id, source, info.is_delete, info.is_complete);
    }
    ASSERT_EQ(sorted(jobs), sorted(referenceJobs->Take())) << "step " << step << ": " << text;
  }
  // Around 750 of the 3000 steps should be connection changes. The check guards against a run that
  // hardly tests them.
  EXPECT_GT(changes, 500);
}

// Agent 3's VNI queues no job, yet it is recorded: that is why the MAC goes to 3 as well. Agent 4
// declared no VNI and gets nothing, and agent 2 does not get its own MAC back.
TEST_F(GwControllerTest, MacOfOneAgentReachesTheControlPlaneAndAgentsOfTheSameVni) {
  Connect(2);
  Connect(3);
  Connect(4);
  const std::string vni = "l2_update { mapping_update { vn_instance { vni: 5001 } items { op: ADD } } }";
  EXPECT_THAT(Receive(2, vni), ElementsAre("l2_vni msg -> 0"));
  EXPECT_THAT(Receive(3, vni), ElementsAre()) << "known VNI, restated completely";
  EXPECT_THAT(Receive(2,
                      "l2_update { mapping_update { type: VM_MAC vn_instance { vni: 5001 } "
                      "items { op: ADD vm_mac { vm_mac { mac: 10 } } } } }"),
              ElementsAre("l2_vm_mac msg -> 0,3"));
}

TEST_F(GwControllerTest, WithdrawalWhileAnotherSourceHoldsTheIdSparesTheControlPlane) {
  Connect(2);
  Connect(3);
  const std::string vni = "l2_update { mapping_update { vn_instance { vni: 9 } items { op: ADD } } }";
  const std::string gone = "l2_update { mapping_update { vn_instance { vni: 9 } items { op: DEL } } }";
  Receive(2, vni);
  Receive(3, vni);
  // Agent 3 still holds VNI 9, so the control plane must keep it. Only the withdrawal by the last
  // holder is passed on.
  EXPECT_THAT(Receive(2, gone), ElementsAre());
  EXPECT_THAT(Receive(3, gone), ElementsAre("l2_vni msg -> 0 del"));
  EXPECT_THAT(Receive(3, gone), ElementsAre()) << "not stored: not found";
}

TEST_F(GwControllerTest, ContainerReachesTheAgentOfEveryVifItNames) {
  Connect(5);
  Connect(6);
  Receive(5, "local_config_update { entity_id: \"vif-a\" operation: UPDATE_OP }");
  Receive(6, "local_config_update { entity_id: \"vif-b\" operation: UPDATE_OP }");
  EXPECT_THAT(Receive(0, "dfw_update { added { container { id { right: 1 } vif: \"vif-a\" vif: \"vif-b\" } } }"),
              ElementsAre("dfw_container msg -> 5,6"));
  // The rule names no VIF of its own. Its destinations come from the container, which reaches 5
  // and 6 through the two VIFs.
  EXPECT_THAT(Receive(0, "dfw_update { added { rule { id: 4 applied_to { container { right: 1 } } } } }"),
              ElementsAre("dfw_rule msg -> 5,6"));
}

TEST_F(GwControllerTest, WithdrawSourceRemovesWhatALostAgentReported) {
  Connect(2);
  Connect(3);
  const std::string vni = "l2_update { mapping_update { vn_instance { vni: 9 } items { op: ADD } } }";
  Receive(2, vni);
  Receive(3, vni);
  Receive(2, "l2_update { mapping_update { type: VM_MAC vn_instance { vni: 9 } items { op: ADD } } }");
  Receive(2, "local_config_update { entity_id: \"vif-2\" operation: UPDATE_OP }");
  // The connection is reported lost first and its items are withdrawn after that, the same order
  // as in the random test. The jobs below name ids, since there is no message behind them.
  Connect(2, false);
  controller_.WithdrawSource(2);
  EXPECT_THAT(adapter_->Take(), UnorderedElementsAre("l2_vm_mac 9 -> 0,3 del", "config_app_vif vif-2 -> 0 del"))
      << "the VNI stays at 0: agent 3 still holds it";
  // The first call took the agent's items out of the tables, so a second one finds nothing to
  // withdraw.
  controller_.WithdrawSource(2);
  EXPECT_THAT(adapter_->Take(), ElementsAre());
}

// Ports of a remote agent name switches that never arrive; once the agent
// is gone nothing of what it reported or named is left in any table.
TEST_F(GwControllerTest, ALostAgentLeavesNothingBehind) {
  Connect(5);
  Receive(5, kVif5);
  // Ports 1001 to 1020 name switches 1 to 20, one each, and none of these switches is ever sent.
  for (int ls = 1; ls <= 20; ++ls) {
    Receive(5, "remote_config_update { entity_id { right: " + std::to_string(1000 + ls) +
                   " } entity_type: LOG_SWITCH_PORT operation: UPDATE_OP property { property_type: LSP_SWITCH_ID "
                   "lsp_switch_id { right: " + std::to_string(ls) + " } } }");
  }
  Receive(5, "dfw_update { added { rule { id: 4 } } }");
  // Naming a switch is enough to create an entry for it, so the table has 20 entries without a
  // single switch message. These are the entries that could be left behind.
  EXPECT_EQ(controller_.Desc(CONFIG_TYPE_CONFIG_APP_LS)->configurations().size(), 20u);
  Connect(5, false);
  controller_.WithdrawSource(5);
  for (int type = CONFIG_TYPE_L2_VNI; type <= CONFIG_TYPE_L3_GOMB; ++type) {
    auto desc = controller_.Desc(static_cast<ConfigurationType>(type));
    // A type in this range that has no descriptor gives null and is skipped.
    if (desc) {
      EXPECT_TRUE(desc->configurations().empty()) << ConfigurationTypeName(type);
    }
  }
}

TEST_F(GwControllerTest, TraceRequestsAreRoutedAsNewAndNotKept) {
  Connect(5);
  Receive(5, kVif5);
  Receive(0, kLspMsg);
  // The trace request follows its source port: port 187 is at agent 5 through vif-5, so the
  // request goes there.
  EXPECT_THAT(Receive(0, "pathwisp_update { packet_out { src_port { right: 187 } } }"),
              ElementsAre("pathwisp_out msg -> 5"));
  // The same request once more must go out again. A stored item restated like this would have been
  // held back.
  EXPECT_THAT(Receive(0, "pathwisp_update { packet_out { src_port { right: 187 } } }"),
              ElementsAre("pathwisp_out msg -> 5"));
  // The table is still empty after two requests, which is why the second one could not be taken
  // for a repetition.
  EXPECT_TRUE(controller_.Desc(CONFIG_TYPE_PATHWISP_OUT)->configurations().empty());
  EXPECT_THAT(Receive(5, "pathwisp_update { packet_in { } }"), ElementsAre("pathwisp_in msg -> 0"));
}

// What changes an item that destinations already hold reaches them: the
// change as it came, while a destination the change newly reaches gets the
// item whole.
TEST_F(GwControllerTest, AnUpdateOfAStoredItemReachesEveryConnectionThatHoldsIt) {
  const std::string vni9 = "l2_update { mapping_update { vn_instance { vni: 9 } items { op: ADD } } }";
  const std::string mac = "l2_update { mapping_update { type: VM_MAC vn_instance { vni: 9 } items { op: ADD vm_mac { "
                          "vm_mac { mac: 1 } } } } }";
  // This update is partial: it removes MAC 1 and adds MAC 2, so the agents that hold MAC 1 need
  // exactly this change to end up with MAC 2.
  const std::string otherMac = "l2_update { mapping_update { type: VM_MAC vn_instance { vni: 9 } items { op: DEL "
                               "vm_mac { vm_mac { mac: 1 } } } items { op: ADD vm_mac { vm_mac { mac: 2 } } } } }";
  const std::string join = "l3_update { cfg_msg { router_id: 7 entity_update { operation: UPDATE_OP } } }";
  const std::string port =
      "l3_update { cfg_msg { router_id: 7 entity_uuid { right: 3 } entity_type: LOG_ROUTER_PORT entity_update { "
      "operation: UPDATE_OP } } }";
  // The tunable belongs to the same router port, entity 3 of router 7, but carries no entity
  // update.
  const std::string tunable =
      "l3_update { cfg_msg { router_id: 7 entity_uuid { right: 3 } entity_type: LOG_ROUTER_PORT tunable_update { "
      "name: \"mtu\" value: 1500 } } }";
  struct Case {
    const char *what;
    std::vector<std::pair<uint64_t, std::string>> before;
    uint64_t source;
    std::string update;
    std::vector<std::string> jobs;
  } cases[] = {
      {"a MAC update of a VNI others declared", {{3, vni9}, {4, vni9}, {2, mac}}, 2, otherMac,
       {"l2_vm_mac msg -> 0,3,4"}},
      {"a tunable of a joined router", {{3, join}, {0, port}}, 0, tunable, {"l3_gomb msg -> 3"}},
  };
  // Each row gets its own controller, so that nothing stored by one row affects the next.
  for (const Case &c : cases) {
    GWController controller;
    auto adapter = std::make_shared<RecordingAdapter>();
    controller.RegisterAdapter(adapter);
    for (uint64_t id : {2, 3, 4}) {
      controller.NotifyConnectionChange(id, true);
    }
    std::vector<std::shared_ptr<LcpDpMsg>> kept;
    for (const auto &step : c.before) {
      // Feed drains the jobs of these preparing steps and they are dropped here, so the check
      // below sees those of the update alone.
      Feed(controller, *adapter, kept, step.first, step.second);
    }
    // The msg in the expected jobs is the point of the test: the holders get the change as it came
    // and not the stored item by id. In the second row only agent 3 has joined router 7, so 2 and
    // 4 get nothing.
    EXPECT_THAT(Feed(controller, *adapter, kept, c.source, c.update), testing::UnorderedElementsAreArray(c.jobs)) << c.what;
  }
}

}  // namespace
}  // namespace PublicCloud
}  // namespace Vantic
