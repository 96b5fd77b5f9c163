// The configuration table: remote and local updates and full syncs with
// the notes its observers get, updates refused whole, registration, the
// queries and the VIF table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stateCache/stateCacheConfigTable.h"
#include "stateCacheTestSupport.h"

namespace {

using sctest::LogCapture;
using sctest::LogLine;
using sctest::Parse;
using testing::ElementsAre;
using Vantic::ConfigCacheEntry;
using Vantic::LocalVifInfo;
using Vantic::StateCacheConfigTable;
namespace cfg = com::dravon::orv::config;

typedef std::list<cfg::OrvConfigDeltaMsg> Deltas;
typedef std::list<cfg::OrvStateDeltaMsg> States;

// A remote delta: "UPDATE_OP" or "DELETE_OP", the entity (left half of its
// id), its type and the properties in text form.
cfg::OrvConfigDeltaMsg D(const char *op, int left, const char *type, const std::string &props = "") {
  // The id is always given with right half 0, so the left half alone tells entities apart in these
  // tests. Without 'props' the delta concerns the entity row itself.
  return Parse<cfg::OrvConfigDeltaMsg>(std::string("operation: ") + op + " entity_id { left: " + std::to_string(left) +
                                       " right: 0 } entity_type: " + type + " " + props);
}
cfg::OrvStateDeltaMsg S(const char *op, const char *id, const std::string &states = "") {
  return Parse<cfg::OrvStateDeltaMsg>(std::string("operation: ") + op + " entity_id: \"" + id + "\" entity_type: VIF " +
                                      states);
}
// In the notes these three property types show as 10, 13 and 100.
const char kVni5[] = "property { property_type: LS_VNI ls_vni { vni: 5 } }";
const char kVlan7[] = "property { property_type: LS_VLAN ls_vlan { vlan_id: 7 } }";
const char kRouterId[] = "property { property_type: LR_ROUTER_ID lr_router_id: 3 }";

// A note as "type/entity/op/property type/has value".
std::string Note(const Vantic::RemoteConfigDelta &n) {
  // Operation 1 is a delete and 2 an update. Setting VNI 5 on switch 1 thus reads "1/1/2/10/v",
  // and deleting the switch's entity row "1/1/1/0/-": an entity row has property type 0 and no
  // value.
  return std::to_string(n.entityType) + "/" + std::to_string(n.entityId.left()) + "/" + std::to_string(n.operation) +
         "/" + std::to_string(n.propertyType) + "/" + (n.value ? "v" : "-");
}
std::string Note(const Vantic::LocalStateDelta &n) {
  return std::to_string(n.entityType) + "/" + n.entityId + "/" + std::to_string(n.operation) + "/" +
         std::to_string(n.stateType) + "/" + (n.value ? "v" : "-");
}
// Turns the notes of one observer call into strings, in the order they were delivered, so that a
// test can check order and content together.
template <typename N>
std::vector<std::string> Notes(const std::vector<N> &call) {
  std::vector<std::string> out;
  for (const N &n : call) {
    out.push_back(Note(n));
  }
  return out;
}

class ConfigTableTest : public testing::Test {
 protected:
  // One recorder serves both remote types, which lets a test see whether an update touching
  // switches and routers arrives as a single call. Changes to any other remote type leave it
  // uncalled.
  ConfigTableTest() {
    table_->RegisterRemoteCacheObserver(cfg::LOG_SWITCH, &recorder_);
    table_->RegisterRemoteCacheObserver(cfg::LOG_ROUTER, &recorder_);
    table_->RegisterLocalCacheObserver(cfg::VIF, &recorder_);
  }

  // E (logical switch 1) with its entity row and two properties, F (router
  // 2) with its entity row and one property, all at generation 0.
  void Fixture() {
    // The bare delta for each entity comes first and creates its row. Since creating an entity
    // that already has a row is refused outside a full sync, this can run only once on a table.
    table_->AtomicUpdateRemoteConfigCache(
        {D("UPDATE_OP", 1, "LOG_SWITCH"), D("UPDATE_OP", 1, "LOG_SWITCH", std::string(kVni5) + kVlan7),
         D("UPDATE_OP", 2, "LOG_ROUTER"), D("UPDATE_OP", 2, "LOG_ROUTER", kRouterId)},
        false);
    // Drops the notes of the setup, so that a test counts only its own calls.
    recorder_.remote.clear();
  }

  // Gives each remote row as "type/property type/v generation/value", without the entity id.
  // Switch 1's entity row after one full sync reads "1/0/v1/", with nothing after the last slash
  // as it has no value.
  std::vector<std::string> Rows() {
    std::list<ConfigCacheEntry> entries;
    table_->GetAllRemoteEntries(entries);
    std::vector<std::string> out;
    for (const ConfigCacheEntry &e : entries) {
      out.push_back(std::to_string(e.entityType) + "/" + std::to_string(e.propertyType) + "/v" +
                    std::to_string(e.fullsyncVersion) + "/" + (e.value ? e.value->ShortDebugString() : std::string()));
    }
    return out;
  }

  // A table of the test's own: gtest builds a new fixture object for each test, so rows, observers
  // and generation start afresh.
  boost::intrusive_ptr<StateCacheConfigTable> table_ = new StateCacheConfigTable;
  sctest::ConfigRecorder recorder_;
};

TEST_F(ConfigTableTest, RemoteFullSyncRemovesWhatItDidNotConfirm) {
  Fixture();
  // Only E's entity row is named, so it moves from generation 0 to 1 and the other four rows go,
  // E's own two properties among them.
  table_->AtomicUpdateRemoteConfigCache({D("UPDATE_OP", 1, "LOG_SWITCH")}, true);
  ASSERT_EQ(recorder_.remote.size(), 1u);
  // The property deletions in reverse, then F's entity; nothing for E.
  EXPECT_THAT(Notes(recorder_.remote[0]), ElementsAre("3/2/1/100/v", "1/1/1/13/v", "1/1/1/10/v", "3/2/1/0/-"));
  EXPECT_EQ(table_->remoteFullsyncVersion(), 1u);
  EXPECT_THAT(Rows(), ElementsAre("1/0/v1/"));

  // An empty full sync removes everything and keeps the generation.
  recorder_.remote.clear();
  table_->AtomicUpdateRemoteConfigCache({}, true);
  ASSERT_EQ(recorder_.remote.size(), 1u);
  EXPECT_THAT(Notes(recorder_.remote[0]), ElementsAre("1/1/1/0/-"));
  EXPECT_EQ(table_->remoteFullsyncVersion(), 1u);
  EXPECT_TRUE(Rows().empty());
}

TEST_F(ConfigTableTest, RemoteDeltas) {
  Fixture();
  // The steps share one table and each starts from what the one before left, so their order
  // matters. The VNI becomes 6 in the second and the VLAN goes in the third, which is why the last
  // step reports only property 10 for switch 1 before its entity row.
  const struct {
    const char *what;
    Deltas deltas;
    std::vector<std::string> notes;  // of the one call; none when empty
  } steps[] = {
      {"same encoding", {D("UPDATE_OP", 1, "LOG_SWITCH", kVni5)}, {}},
      {"changed property",
       {D("UPDATE_OP", 1, "LOG_SWITCH", "property { property_type: LS_VNI ls_vni { vni: 6 } }")},
       {"1/1/2/10/v"}},
      {"property delete keeps the entity", {D("DELETE_OP", 1, "LOG_SWITCH", kVlan7)}, {"1/1/1/13/v"}},
      {"delete of an entity without rows", {D("DELETE_OP", 9, "LOG_SWITCH")}, {"1/9/1/0/-"}},
      {"a type nobody observes", {D("UPDATE_OP", 4, "TRANSPORT_NODE")}, {}},
      {"invalid entity and property are skipped",
       {D("UPDATE_OP", 5, "INVALID_ENTITY"),
        D("UPDATE_OP", 2, "LOG_ROUTER", "property { property_type: INVALID_PROPERTY }")},
       {}},
      {"two types in one call, in update order",
       {D("DELETE_OP", 2, "LOG_ROUTER"), D("DELETE_OP", 1, "LOG_SWITCH")},
       {"3/2/1/100/v", "3/2/1/0/-", "1/1/1/10/v", "1/1/1/0/-"}},
  };
  // Points at the message the table itself holds for the VNI, taken before the first step.
  const google::protobuf::Message *before = nullptr;
  com::dravon::orv::UuidMsg e;
  e.set_left(1);
  e.set_right(0);
  ASSERT_TRUE(table_->QueryRemoteEntityProperty(e, cfg::EntityPropertyMsg::LS_VNI, before));
  for (const auto &s : steps) {
    SCOPED_TRACE(s.what);
    recorder_.remote.clear();
    table_->AtomicUpdateRemoteConfigCache(s.deltas, false);
    // No notes means that the observer is not called at all, rather than called with an empty
    // list.
    if (s.notes.empty()) {
      EXPECT_TRUE(recorder_.remote.empty());
    } else {
      ASSERT_EQ(recorder_.remote.size(), 1u);
      EXPECT_EQ(Notes(recorder_.remote[0]), s.notes);
    }
    // Checked after the first step only, then reset, because the second step really changes the
    // VNI. Comparing addresses shows that an update with the same encoding did not even replace
    // the stored message.
    if (before != nullptr) {
      // The unchanged property kept its stored message.
      const google::protobuf::Message *now = nullptr;
      ASSERT_TRUE(table_->QueryRemoteEntityProperty(e, cfg::EntityPropertyMsg::LS_VNI, now));
      EXPECT_EQ(now, before);
      before = nullptr;
    }
  }
}

// An update that would stop half-way is refused before any row changes.
TEST_F(ConfigTableTest, AnUpdateThatStopsIsRefusedWhole) {
  Fixture();
  const std::vector<std::string> rows = Rows();
  LogCapture log;
  // The first two deltas are legal and would add switch 7; the third creates switch 1, which
  // already exists. Rows matching the earlier snapshot prove that the legal ones were not applied
  // either.
  table_->AtomicUpdateRemoteConfigCache(
      {D("UPDATE_OP", 7, "LOG_SWITCH"), D("UPDATE_OP", 7, "LOG_SWITCH", kVni5), D("UPDATE_OP", 1, "LOG_SWITCH")},
      false);
  EXPECT_THAT(log.Messages("verbose"), ElementsAre("create existing entity operation!"));
  EXPECT_EQ(Rows(), rows);
  EXPECT_TRUE(recorder_.remote.empty());
  // A delete earlier in the same update makes the same create legal.
  table_->AtomicUpdateRemoteConfigCache({D("DELETE_OP", 1, "LOG_SWITCH"), D("UPDATE_OP", 1, "LOG_SWITCH")}, false);
  ASSERT_EQ(recorder_.remote.size(), 1u);
  // The delete takes the two properties before the entity row, in rising type order, unlike the
  // full sync, which reports them in reverse. The create then follows as the last note.
  EXPECT_THAT(Notes(recorder_.remote[0]), ElementsAre("1/1/1/10/v", "1/1/1/13/v", "1/1/1/0/-", "1/1/2/0/-"));
}

// 'd' as it parses from the wire with its operation replaced: "" leaves it
// out, a name sets it, a number is written raw (one the schema does not know
// is kept among the unknown fields, and the getter reads the default).
template <typename M>
M WithOperation(M d, const std::string &op) {
  // Cleared first, so that the operation put back below is the only one in the message; the text
  // parser rejects a single-valued field given twice.
  d.clear_operation();
  if (op.empty()) {
    return d;
  }
  if (!isdigit(static_cast<unsigned char>(op[0]))) {
    return Parse<M>(d.ShortDebugString() + " operation: " + op);
  }
  M out;
  // 0x08 is the wire tag of field 1 as a varint, so "7" becomes the bytes 08 07 ahead of the rest.
  // A single value byte holds up to 127. The braces matter: with parentheses the string would be
  // eight copies of the second character.
  EXPECT_TRUE(out.ParseFromString(std::string{0x08, static_cast<char>(std::stoi(op))} + d.SerializeAsString()));
  return out;
}

// Only a delete or an update is applied: a delta that names no operation, or
// one the schema does not know, refuses its whole update, on either side and
// for entities and properties alike.
TEST_F(ConfigTableTest, OnlyAKnownOperationIsApplied) {
  Fixture();
  table_->AtomicUpdateLocalConfigCache({S("UPDATE_OP", "v", "state { state_type: VIF_MAC }")}, false);
  recorder_.local.clear();
  // Differs from the stored VLAN 7, since an update with the same encoding would give no note.
  const char kVlan9[] = "property { property_type: LS_VLAN ls_vlan { vlan_id: 9 } }";
  // The first two rows are refused, the last two applied. Each expected list begins with the new
  // entity 8 or VIF n, whose legal delta precedes the one under test.
  const struct {
    const char *op;
    const char *refused;                // the error line's operation, or null when applied
    std::vector<std::string> entity;    // remote notes of a new entity 8, then entity 9 without properties
    std::vector<std::string> property;  // the same with entity 1's VLAN
    std::vector<std::string> local;     // local notes of a new VIF n, then VIF v's MAC
  } cases[] = {
      {"", "none", {}, {}, {}},
      {"7", "7", {}, {}, {}},
      {"DELETE_OP",
       nullptr,
       {"1/8/2/0/-", "1/9/1/0/-"},
       {"1/8/2/0/-", "1/1/1/13/v"},
       {"1001/n/2/0/-", "1001/v/1/11/v"}},
      {"UPDATE_OP",
       nullptr,
       {"1/8/2/0/-", "1/9/2/0/-"},
       {"1/8/2/0/-", "1/1/2/13/v"},
       {"1001/n/2/0/-", "1001/v/2/11/v"}},
  };
  for (const auto &c : cases) {
    // Shape 0 puts the operation on a bare remote entity, 1 on a remote property and 2 on a local
    // state.
    for (int shape = 0; shape < 3; ++shape) {
      SCOPED_TRACE(std::string("operation '") + c.op + "', shape " + std::to_string(shape));
      // Taken anew on each pass, to compare with the rows after a refusal.
      const std::vector<std::string> rows = Rows();
      recorder_.remote.clear();
      recorder_.local.clear();
      LogCapture log;
      if (shape == 0) {
        table_->AtomicUpdateRemoteConfigCache(
            {D("UPDATE_OP", 8, "LOG_SWITCH"), WithOperation(D("UPDATE_OP", 9, "LOG_SWITCH"), c.op)}, false);
      } else if (shape == 1) {
        table_->AtomicUpdateRemoteConfigCache(
            {D("UPDATE_OP", 8, "LOG_SWITCH"), WithOperation(D("UPDATE_OP", 1, "LOG_SWITCH", kVlan9), c.op)}, false);
      } else {
        // The added partial_change makes this state differ from the VIF_MAC state stored for v.
        table_->AtomicUpdateLocalConfigCache(
            {S("UPDATE_OP", "n"),
             WithOperation(S("UPDATE_OP", "v", "state { state_type: VIF_MAC partial_change: true }"), c.op)},
            false);
      }
      // Read before the updates that restore the table, so that nothing they log is counted.
      const std::vector<LogLine> lines = log.Lines();
      if (c.refused != nullptr) {
        // Exactly one line: the refusal is reported once, and the legal delta beside it logs
        // nothing.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, "error");
        EXPECT_EQ(lines[0].errorCode, "LCP00007");
        EXPECT_EQ(lines[0].message, std::string("unsupported operation ") + c.refused);
        EXPECT_TRUE(recorder_.remote.empty());
        EXPECT_TRUE(recorder_.local.empty());
        EXPECT_EQ(Rows(), rows);
      } else if (shape == 2) {
        ASSERT_EQ(recorder_.local.size(), 1u);
        EXPECT_EQ(Notes(recorder_.local[0]), c.local);
      } else {
        ASSERT_EQ(recorder_.remote.size(), 1u);
        EXPECT_EQ(Notes(recorder_.remote[0]), shape == 0 ? c.entity : c.property);
      }
      // Put back what an applied update changed.
      table_->AtomicUpdateRemoteConfigCache(
          {D("DELETE_OP", 8, "LOG_SWITCH"), D("DELETE_OP", 9, "LOG_SWITCH"), D("UPDATE_OP", 1, "LOG_SWITCH", kVlan7)},
          false);
      // Deleting entities that a refused update never created is accepted, so the same restoring
      // calls serve every case. Their notes are cleared at the top of the next pass.
      table_->AtomicUpdateLocalConfigCache({S("DELETE_OP", "n"), S("UPDATE_OP", "v", "state { state_type: VIF_MAC }")},
                                           false);
    }
  }
}

TEST_F(ConfigTableTest, LocalFullSyncAndUnregistration) {
  table_->AtomicUpdateLocalConfigCache(
      {S("UPDATE_OP", "v"), S("UPDATE_OP", "v", "state { state_type: TOR_PHYSICAL_SWITCH }"), S("UPDATE_OP", "w")},
      false);
  recorder_.local.clear();
  // The sync names two states of v but has no bare delta for v, so v's entity row is reported
  // deleted along with w, and state 50 with them.
  table_->AtomicUpdateLocalConfigCache(
      {S("UPDATE_OP", "v", "state { state_type: VIF_IP } state { state_type: VIF_MAC }")}, true);
  ASSERT_EQ(recorder_.local.size(), 1u);
  // Entity deletions first (reversed), then state deletions, then the update.
  EXPECT_THAT(Notes(recorder_.local[0]),
              ElementsAre("1001/w/1/0/-", "1001/v/1/0/-", "1001/v/1/50/v", "1001/v/2/10/v", "1001/v/2/11/v"));
  EXPECT_EQ(table_->localFullsyncVersion(), 1u);
  const google::protobuf::Message *state = nullptr;
  // The state is found although the sync reported v's entity row as deleted.
  EXPECT_TRUE(table_->QueryLocalEntityState("v", cfg::EntityStateMsg::VIF_MAC, state));

  // Unregistered means no further call.
  EXPECT_TRUE(table_->UnRegisterLocalCacheObserver(&recorder_));
  EXPECT_FALSE(table_->UnRegisterLocalCacheObserver(nullptr));
  table_->AtomicUpdateLocalConfigCache({S("DELETE_OP", "v")}, false);
  // Still the one call of the full sync, as the recorder was not cleared before the delete.
  EXPECT_EQ(recorder_.local.size(), 1u);
}

TEST_F(ConfigTableTest, Registration) {
  sctest::ConfigRecorder other;
  LogCapture log;
  EXPECT_FALSE(table_->RegisterRemoteCacheObserver(cfg::LOG_SWITCH, nullptr));
  // Refused because the fixture's constructor already registered this observer for the type. A
  // different observer for the same type is accepted on the next line.
  EXPECT_FALSE(table_->RegisterRemoteCacheObserver(cfg::LOG_SWITCH, &recorder_));
  EXPECT_TRUE(table_->RegisterRemoteCacheObserver(cfg::LOG_SWITCH, &other));
  EXPECT_FALSE(table_->RegisterLocalCacheObserver(cfg::VIF, &recorder_));
  EXPECT_THAT(log.Messages("verbose"),
              ElementsAre("In RegisterRemoteCacheObserver, observer is NULL!",
                          "In RegisterRemoteCacheObserver, observer exist for entityType 1 !",
                          "In RegisterLocalCacheObserver, observer exist for entityType 1001 !"));
  // Takes no entity type. The update after it then reaches only the other observer.
  EXPECT_TRUE(table_->UnRegisterRemoteCacheObserver(&recorder_));
  table_->AtomicUpdateRemoteConfigCache({D("UPDATE_OP", 1, "LOG_SWITCH")}, false);
  EXPECT_TRUE(recorder_.remote.empty());
  EXPECT_EQ(other.remote.size(), 1u);
}

TEST_F(ConfigTableTest, DeleteTransportNodeAndDumps) {
  {
    LogCapture log;
    // On an empty table this logs its line but calls no observer, as there is nothing to delete.
    table_->DeleteTransportNode();
    EXPECT_THAT(log.Messages("info"), ElementsAre("Deleting transport node"));
    EXPECT_TRUE(recorder_.remote.empty());
  }
  Fixture();
  {
    LogCapture log;
    table_->DumpRemoteCache();
    std::vector<std::string> lines = log.Messages("verbose");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "Dump config remote StateCache");
    EXPECT_EQ(lines[2],
              "EntityType is : 1, EntityId is : left: 1 right: 0, PropertyType is 10,FullsyncVersion is 0, "
              "PropertyValue is property_type: LS_VNI ls_vni { vni: 5 }");
  }
  table_->DeleteTransportNode();
  ASSERT_EQ(recorder_.remote.size(), 1u);
  // One note for each of the five rows, all in a single call: three of switch 1 and two of router
  // 2.
  EXPECT_EQ(recorder_.remote[0].size(), 5u);
  EXPECT_TRUE(Rows().empty());
}

TEST_F(ConfigTableTest, Queries) {
  // Sent as a full sync, so the rows carry generation 1, which the records below are checked for.
  // Switches 1 and 2 share VNI 5, while only switch 1 has a VLAN.
  table_->AtomicUpdateRemoteConfigCache(
      {D("UPDATE_OP", 1, "LOG_SWITCH"), D("UPDATE_OP", 1, "LOG_SWITCH", std::string(kVni5) + kVlan7),
       D("UPDATE_OP", 2, "LOG_SWITCH", kVni5),
       D("UPDATE_OP", 3, "LOG_SWITCH_PORT",
         "property { property_type: LSP_ATTACHMENT lsp_attachment { vif_attachment { vif_id: \"vif-9\" } } }"),
       D("UPDATE_OP", 4, "LOG_ROUTER")},
      true);
  com::dravon::orv::UuidMsg id;
  id.set_left(1);
  id.set_right(0);
  com::dravon::orv::UuidMsg router = id;
  router.set_left(4);

  {
    LogCapture log;
    const google::protobuf::Message *value = nullptr;
    // Property type 0 is that of the entity row, which exists but holds no value, so the query
    // fails with a message of its own. The router has no router id row, hence the second message.
    // Neither failure sets 'value'.
    EXPECT_FALSE(table_->QueryRemoteEntityProperty(router, 0, value));
    EXPECT_FALSE(table_->QueryRemoteEntityProperty(router, cfg::EntityPropertyMsg::LR_ROUTER_ID, value));
    EXPECT_THAT(log.Messages("verbose"), ElementsAre("entity exists, but property does not exist: 4, 0, 0",
                                                     "property does not exist: 4, 0 with type: 100"));
    EXPECT_EQ(value, nullptr);
  }
  std::list<ConfigCacheEntry> records;
  ASSERT_TRUE(table_->QueryRemoteEntityProperties(id, records));
  // The entity row, the VNI and the VLAN of switch 1.
  ASSERT_EQ(records.size(), 3u);
  for (const ConfigCacheEntry &r : records) {
    // The records come back with entity type 0, not the switch's 1.
    EXPECT_EQ(r.entityType, 0);
    EXPECT_EQ(r.fullsyncVersion, 1u);
  }
  // The entity row comes first and has no value.
  EXPECT_FALSE(records.front().value);

  const struct {
    const char *what;
    // Wraps queries with different result types so that one loop can check them; 32-bit VNI and
    // VLAN results are widened into the same 64-bit slot.
    std::function<bool(uint64_t *)> query;  // the entity's left half found
    uint64_t left;
  } cases[] = {
      // Two switches with VNI 5: the one inserted first.
      {"by VNI",
       [&](uint64_t *l) {
         com::dravon::orv::UuidMsg u;
         bool ok = table_->QueryRemoteLogSwitchByVni(5, u);
         *l = u.left();
         return ok;
       },
       1},
      {"by VLAN",
       [&](uint64_t *l) {
         com::dravon::orv::UuidMsg u;
         bool ok = table_->QueryRemoteLogSwitchByVlan(7, u);
         *l = u.left();
         return ok;
       },
       1},
      {"VNI of",
       [&](uint64_t *l) {
         uint32_t v = 0;
         bool ok = table_->QueryRemoteLogSwitchVni(id, v);
         *l = v;
         return ok;
       },
       5},
      {"VLAN of",
       [&](uint64_t *l) {
         uint32_t v = 0;
         bool ok = table_->QueryRemoteLogSwitchVlan(id, v);
         *l = v;
         return ok;
       },
       7},
      {"port by VIF",
       [&](uint64_t *l) {
         // Starts at 9 so that the check for 0 shows the query wrote the right half.
         uint64_t r = 9;
         bool ok = table_->QueryRemoteLogSwitchPortByVifId("vif-9", *l, r);
         return ok && r == 0;
       },
       3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t left = 0;
    EXPECT_TRUE(c.query(&left));
    EXPECT_EQ(left, c.left);
  }
  com::dravon::orv::UuidMsg none;
  EXPECT_FALSE(table_->QueryRemoteLogSwitchByVni(6, none));
  uint64_t l = 0, r = 0;
  // A mere prefix of "vif-9" does not match: the whole id has to be equal.
  EXPECT_FALSE(table_->QueryRemoteLogSwitchPortByVifId("vif-", l, r));
}

TEST_F(ConfigTableTest, VifTable) {
  // Each record is a key, a VIF id and its info. Operation 2 is an update and 1 a delete, as in
  // the notes above.
  table_->UpdateLocalVifInfoTable({{"k1", "vif-1", "a"}, {"k2", "vif-2", "b"}}, 2, false);
  // A key already held keeps its record.
  table_->UpdateLocalVifInfoTable({{"k1", "vif-x", "z"}}, 2, false);
  std::string info;
  ASSERT_TRUE(table_->QueryLocalVifInfo("vif-1", info));
  EXPECT_EQ(info, "a");
  EXPECT_FALSE(table_->QueryLocalVifInfo("vif-x", info));
  {
    LogCapture log;
    // A full sync with the delete operation is refused and leaves the table alone: vif-1 is still
    // listed below.
    table_->UpdateLocalVifInfoTable({}, 1, true);
    EXPECT_THAT(log.Messages("verbose"),
                ElementsAre("In StateCacheConfigTable::UpdateLocalVifInfoTable, operation should be UPDATE for "
                            "fullsync."));
  }
  // Deletes go by key, so the other two fields are left empty. The unknown key k9 is passed over
  // and does not stop the removal of k2.
  table_->UpdateLocalVifInfoTable({{"k2", "", ""}, {"k9", "", ""}}, 1, false);
  // Filled beforehand to show that GetLocalVifIds replaces what the vector held.
  std::vector<std::string> ids{"stale"};
  table_->GetLocalVifIds(ids);
  EXPECT_THAT(ids, ElementsAre("vif-1"));
  // k1 is not in the sync and goes. k3 comes twice and its first record is kept, so vif-3 is the
  // only one left.
  table_->UpdateLocalVifInfoTable({{"k3", "vif-3", "c"}, {"k3", "vif-4", "d"}}, 2, true);
  std::list<LocalVifInfo> all;
  table_->GetAllLocalVifInfo(all);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.front().vifId, "vif-3");
}

}  // namespace
