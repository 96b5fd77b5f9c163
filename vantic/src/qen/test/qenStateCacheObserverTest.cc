// The encryption module's VIF observer: which local state changes make the
// module realise an empty update, and that it hears them from the state
// cache's configuration table.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ccp_lcp_config.pb.h"
#include "config_entity_properties.pb.h"
#include "cpDomain/pigeon/pigeonApp.h"
#include "framework/logger.h"
#include "framework/msgDispatcher.h"
#include "orvChannel/ioWorker.h"
#include "qen/qenKeyClient.h"
#include "qen/qenMain.h"
#include "stateCache/stateCache.h"

namespace Vantic {
namespace {

namespace cfg = com::dravon::orv::config;

// Records the sink number and length of each call; the content is not needed, since the
// realisations expected here are empty updates of length 0.
class Sink : public MsgSink {
 public:
  void Process(uint32_t id, const void *, uint32_t length) override { calls.push_back({id, length}); }
  std::vector<std::pair<uint32_t, uint32_t>> calls;
};

const uint32_t kDelete = cfg::OrvStateDeltaMsg::DELETE_OP;
const uint32_t kUpdate = cfg::OrvStateDeltaMsg::UPDATE_OP;

// The type is stored twice, in the note and in the state message it points to. With withState
// false the value stays null while the note still names the type, which shows that the type alone
// does not count as a change.
LocalStateDelta Note(const std::string &vif, uint32_t op, cfg::EntityStateMsg::StateType type, bool withState = true) {
  LocalStateDelta note;
  note.entityType = cfg::VIF;
  note.entityId = vif;
  note.operation = op;
  note.stateType = type;
  if (withState) {
    auto state = std::make_shared<cfg::EntityStateMsg>();
    state->set_state_type(type);
    note.value = state;
  }
  return note;
}

// The module is a singleton made once for the suite, so app_ is static as well; the sink is
// registered afresh for each test and sees only that test's calls.
class QenObserverTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // These tests judge by the calls at the sink and not by log text, so the console copy is off.
    Logger::outputToConsole = false;
    StateCache::createInstance();
    QenKeyClient::createInstance();
    app_ = new PigeonApp();
    QenMain::createInstance(app_);
  }

  void SetUp() override { MsgDispatcher::getInstance()->RegisterSink(MsgDispatcher::kDataPlane, 4, &sink_); }
  void TearDown() override { MsgDispatcher::getInstance()->UnregisterSink(MsgDispatcher::kDataPlane, 4); }

  static boost::intrusive_ptr<PigeonApp> app_;
  Sink sink_;
};

boost::intrusive_ptr<PigeonApp> QenObserverTest::app_;

TEST_F(QenObserverTest, OnlyUpdatedVifMacsStartARealisation) {
  struct Case {
    const char *name;
    std::list<LocalStateDelta> notes;
    size_t realisations;
    size_t updated, deleted;
  };
  // A realisation belongs to the call and not to the note: three MAC updates in one list still
  // give 1. A MAC delete is collected but starts nothing by itself, while IP changes and notes
  // without a state message land in neither list.
  const std::vector<Case> cases = {
      {"one MAC update", {Note("vif-1", kUpdate, cfg::EntityStateMsg::VIF_MAC)}, 1, 1, 0},
      {"three MAC updates",
       {Note("vif-1", kUpdate, cfg::EntityStateMsg::VIF_MAC), Note("vif-2", kUpdate, cfg::EntityStateMsg::VIF_MAC),
        Note("vif-3", kUpdate, cfg::EntityStateMsg::VIF_MAC)},
       1,
       3,
       0},
      {"MAC delete only", {Note("vif-1", kDelete, cfg::EntityStateMsg::VIF_MAC)}, 0, 0, 1},
      {"MAC update and delete",
       {Note("vif-1", kUpdate, cfg::EntityStateMsg::VIF_MAC), Note("vif-2", kDelete, cfg::EntityStateMsg::VIF_MAC)},
       1,
       1,
       1},
      {"IP update", {Note("vif-1", kUpdate, cfg::EntityStateMsg::VIF_IP)}, 0, 0, 0},
      {"no state message", {Note("vif-1", kUpdate, cfg::EntityStateMsg::VIF_MAC, false)}, 0, 0, 0},
      {"nothing", {}, 0, 0, 0},
  };
  QenStateCacheObserver observer;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sink_.calls.clear();
    observer.LocalConfigDeltaUpdate(c.notes);
    ASSERT_EQ(sink_.calls.size(), c.realisations);
    for (const auto &call : sink_.calls) {
      EXPECT_EQ(call.first, 4u);
      EXPECT_EQ(call.second, 0u);
    }
    std::vector<std::string> updated, deleted;
    // The result is true as soon as either list gets an entry, so it is not the same as a
    // realisation: for the delete alone it is true (0 + 1 > 0) while the sink stays silent.
    EXPECT_EQ(QenStateCacheObserver::processVifUpdate(c.notes, updated, deleted), c.updated + c.deleted > 0);
    EXPECT_EQ(updated.size(), c.updated);
    EXPECT_EQ(deleted.size(), c.deleted);
  }
  // Remote changes are no concern of it.
  observer.RemoteConfigDeltaUpdate({RemoteConfigDelta()});
  // calls was last cleared for the final case, which expects no realisation; a case that causes
  // one, put at the end of the table, would make this check fail.
  EXPECT_EQ(sink_.calls.size(), 0u);
}

TEST_F(QenObserverTest, TheModuleHearsLocalVifChangesFromTheConfigTable) {
  // Held across the table updates below. The mutex is recursive, so code reached from them on this
  // thread can lock it again.
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  auto delta = [](const char *vif, cfg::EntityStateMsg::StateType type) {
    cfg::OrvStateDeltaMsg d;
    d.set_operation(cfg::OrvStateDeltaMsg::UPDATE_OP);
    d.set_entity_id(vif);
    d.set_entity_type(cfg::VIF);
    d.add_state()->set_state_type(type);
    return d;
  };
  auto table = StateCache::getInstance()->GetConfigTable();
  table->AtomicUpdateLocalConfigCache({delta("vif-1", cfg::EntityStateMsg::VIF_IP)}, false);
  EXPECT_EQ(sink_.calls.size(), 0u);
  // Both changes go in as one batch and reach the observer together, hence one realisation for two
  // VIFs.
  table->AtomicUpdateLocalConfigCache(
      {delta("vif-1", cfg::EntityStateMsg::VIF_MAC), delta("vif-2", cfg::EntityStateMsg::VIF_MAC)}, false);
  ASSERT_EQ(sink_.calls.size(), 1u);
  EXPECT_EQ(sink_.calls[0].second, 0u);
}

}  // namespace
}  // namespace Vantic
