// The L2 table driven through remote and local full syncs, deltas, expiry,
// removals and queries, with recording observers and a hand-run clock and
// I/O service for the expiry timer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/unknown_field_set.h>

#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "core_types.pb.h"
#include "stateCache/l2Value.h"
#include "stateCache/stateCacheL2Table.h"
#include "stateCacheTestSupport.h"

namespace {

using sctest::Canon;
using sctest::LogCapture;
using sctest::Parse;
using testing::ElementsAre;
using testing::HasSubstr;
using Vantic::L2CacheEntry;
using Vantic::StateCacheL2Table;
namespace pb = com::dravon::orv::l2;
namespace pt = boost::posix_time;

// The switch id is part of what an update names, so tests pass it along with the VNI. Vn(5000, 7)
// gives "vn_instance { transport_switch_id: 7 vni: 5000 }", without a trailing space.
std::string Vn(uint32_t vni, uint32_t sw) {
  return "vn_instance { transport_switch_id: " + std::to_string(sw) + " vni: " + std::to_string(vni) + " }";
}
// The op is pasted into the text as it stands, so it has to be a name the schema's parser accepts.
// MacItem("DEL", 2) gives "items { op: DEL vm_mac { vm_mac { mac: 2 } } }"; several results can be
// joined with + into one item list.
std::string MacItem(const char *op, int mac) {
  return std::string("items { op: ") + op + " vm_mac { vm_mac { mac: " + std::to_string(mac) + " } } }";
}
// Serves both mapping updates of type VTEP and routing VTEP updates, as both kinds of item hold
// the value in a field of the same name. The address is the plain integer, so VtepItem("ADD", 11)
// has ipv4: 11.
std::string VtepItem(const char *op, int ip) {
  return std::string("items { op: ") + op + " vtep { vtep_ip { ipv4: " + std::to_string(ip) + " } } }";
}
// A VNI entry (mapping update without type).
std::string Entry(uint32_t vni, uint32_t sw, const char *op = "ADD") {
  // The item has an op but no value, which is how an update speaks of the VNI itself: ADD joins it
  // or confirms its marker, DEL leaves it.
  return "mapping_update { " + Vn(vni, sw) + " items { op: " + op + " } }";
}
// An empty 'items' is allowed and gives a typed mapping update that lists nothing. A deferred full
// sync below uses that to leave out the MACs a VNI holds.
std::string Typed(const char *type, uint32_t vni, uint32_t sw, const std::string &items) {
  return std::string("mapping_update { type: ") + type + " " + Vn(vni, sw) + " " + items + " }";
}
// Msg() builds the input of a call and Delta() the expected output. Delta() takes the text through
// the message type, so the result can be compared with ShortDebugString() and with what the
// recorder holds, whatever the spacing of the hand-written text.
pb::L2UpdateMsg Msg(const std::string &text) { return Parse<pb::L2UpdateMsg>(text); }
std::string Delta(const std::string &text) { return Canon<pb::L2UpdateMsg>(text); }

// One routing domain id in the two forms the tests need: the fields of an update, and the text the
// row lists show. Left is the upper half and right the lower, so left 1 fills the first three
// groups as 00000000-0000-0001 and right 2 ends the last two as 0000-000000000002.
const char kRd[] = "routing_domain_id { left: 1 right: 2 }";
const char kRdText[] = "00000000-0000-0001-0000-000000000002";

// Holds one table whose time and timer are in the test's hands: the clock is now_, a request to
// start the timer is just noted in timerStarts_, and the timer's work runs when a test calls
// Fire(). One recorder listens to both caches and keeps their calls in separate lists, remote and
// local.
class L2TableTest : public testing::Test {
 protected:
  L2TableTest() {
    StateCacheL2Table::Environment env;
    // Read at each call and not copied, so a test moves the table's time by assigning to now_.
    env.now = [this] { return now_; };
    // Noting the request without arming anything lets a test see both that the timer was asked for
    // and for how long.
    env.startExpiryTimer = [this](int32_t us) { timerStarts_.push_back(us); };
    table_ = new StateCacheL2Table(env);
    table_->RegisterRemoteCacheObserver(&recorder_);
    table_->RegisterLocalCacheObserver(&recorder_);
  }

  // VNI 5000 on switch 7 with its marker and VM_MACs 1 and 2, at version 0.
  void Fixture() {
    // Creating an unknown VNI gives its rows version 0 even when the update is marked as a full
    // sync, so the next full sync of it brings version 1. That holds on a table that does not have
    // VNI 5000 yet, which is why the looping tests make a new table before they call this.
    table_->AtomicUpdateRemoteL2CacheByOrvL2(
        Msg(Entry(5000, 7) + Typed("VM_MAC", 5000, 7, MacItem("ADD", 1) + MacItem("ADD", 2))), true, false);
    // The creation itself reached the observer; dropping it leaves the tests with just the calls
    // they cause.
    recorder_.remote.clear();
  }

  // One text per row: kind, id, vni, type, value, key, version.
  std::vector<std::string> Rows(bool remote = true) {
    // The whole row goes into the text, so comparing two results of Rows() also catches a changed
    // version or order, not just a row added or lost.
    std::list<L2CacheEntry> entries;
    if (remote) {
      table_->GetRemoteL2Entries(entries);
    } else {
      table_->GetLocalL2Entries(entries);
    }
    std::vector<std::string> out;
    for (const L2CacheEntry &e : entries) {
      // A marker row has type 0, no value and key 0: VNI 5000 after one more full sync reads
      // "0||5000|0||0|v1". The empty second field is the routing domain id, which a VNI's row does
      // not have.
      out.push_back(std::to_string(e.kind) + "|" + e.routingDomainId + "|" + std::to_string(e.vni) + "|" +
                    std::to_string(e.propertyType) + "|" + e.propertyValue + "|" + std::to_string(e.propertyValueKey) +
                    "|v" + std::to_string(e.fullsyncVersion));
    }
    return out;
  }

  // Runs the timer's callback as the I/O service would: on a thread that
  // does not hold the channel lock.
  void Fire() {
    // With one handler posted and no other work, run() returns as soon as the callback is through.
    // A restart of the timer lands in timerStarts_ and not in this service, so it cannot keep
    // run() going.
    boost::asio::io_context io;
    boost::asio::post(io, [this] { table_->L2RemoteCacheTimeout(); });
    io.run();
  }

  // A fixed start makes the ages of rows exact, whatever the time of the run.
  pt::ptime now_ = pt::ptime(boost::gregorian::date(2026, 1, 1), pt::hours(3));
  // Intervals in microseconds, one for each request and in the order they came.
  std::vector<int32_t> timerStarts_;
  // The table is given this object's address, so it has to live at least as long as its
  // registration does.
  sctest::L2Recorder recorder_;
  // Declared last, so this reference is dropped first, while the recorder, the clock and the list
  // that the table's hooks point to still exist.
  boost::intrusive_ptr<StateCacheL2Table> table_;
};

// Starts each case from three rows (marker, MAC 1, MAC 2) and sends one full sync. A MAC the sync
// leaves out is either removed at once and reported as DEL, or, when deferred, kept for the timer
// and not reported.
TEST_F(L2TableTest, RemoteFullSyncOfAVni) {
  const struct {
    const char *what;
    std::string update;
    // True keeps the rows that the sync leaves out until the expiry timer takes them, in place of
    // removing them with the update.
    bool defer;
    // A sync that changes no row still reaches the observers, as a mapping update with its type
    // and VNI but no items.
    std::string delta;
    const char *infoLine;  // or null
    // Counts the marker too: 3 is the marker and both MACs, 2 the marker and MAC 1.
    size_t rowsLeft;
    size_t timerStarts;
  } cases[] = {
      {"all confirmed", Entry(5000, 7) + Typed("VM_MAC", 5000, 7, MacItem("ADD", 1) + MacItem("ADD", 2)), false,
       "mapping_update { type: VM_MAC " + Vn(5000, 7) + " }", nullptr, 3, 0},
      {"m2 missing", Entry(5000, 7) + Typed("VM_MAC", 5000, 7, MacItem("ADD", 1)), false,
       Typed("VM_MAC", 5000, 7, MacItem("DEL", 2)), "remote L2 fullSync removal item vni 5000", 2, 0},
      {"m2 missing, deferred", Entry(5000, 7) + Typed("VM_MAC", 5000, 7, MacItem("ADD", 1)), true,
       "mapping_update { type: VM_MAC " + Vn(5000, 7) + " }", "timeout L2 fullSync removal item vni 5000, pType 2", 3,
       1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A new table for each case puts the versions back to 0. On a reused one the second case would
    // find the marker at a later version than the v1 expected below.
    table_ = new StateCacheL2Table(
        StateCacheL2Table::Environment{[this] { return now_; }, [this](int32_t us) { timerStarts_.push_back(us); }});
    table_->RegisterRemoteCacheObserver(&recorder_);
    timerStarts_.clear();
    Fixture();
    // Opened after Fixture(), so the info lines it gathers are those of the update under test.
    LogCapture log;
    table_->AtomicUpdateRemoteL2CacheByOrvL2(Msg(c.update), true, c.defer);
    std::vector<std::string> info = log.Messages("info");
    EXPECT_THAT(recorder_.remote, ElementsAre(Delta(c.delta)));
    if (c.infoLine != nullptr) {
      EXPECT_THAT(info, ElementsAre(c.infoLine));
    } else {
      EXPECT_TRUE(info.empty());
    }
    std::vector<std::string> rows = Rows();
    // Stops here on a wrong count, because the next check reads the first row and an empty list
    // would have none.
    ASSERT_EQ(rows.size(), c.rowsLeft);
    // The marker carries the VNI's version.
    EXPECT_EQ(rows[0], "0||5000|0||0|v1");
    // Each() also passes on an empty list, so the count on the next line is what tells no start
    // from one start.
    EXPECT_THAT(timerStarts_, testing::Each(StateCacheL2Table::kExpiryIntervalUs));
    EXPECT_EQ(timerStarts_.size(), c.timerStarts);
  }
}

// The age has to be greater than the interval, not equal to it: at 600000000 us (600 s) the row
// stays, at 600001000 us it goes.
TEST_F(L2TableTest, StaleRowsGoOnlyOnceOldEnough) {
  const struct {
    const char *what;
    // Measured from the deferred sync that marks the row, as the clock stands still between that
    // call and the jump.
    int64_t afterUs;
    bool removed;
  } cases[] = {
      {"right on the interval", 600000000, false},
      {"600.001 s", 600001000, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    table_ = new StateCacheL2Table(
        StateCacheL2Table::Environment{[this] { return now_; }, [this](int32_t us) { timerStarts_.push_back(us); }});
    table_->RegisterRemoteCacheObserver(&recorder_);
    Fixture();
    pt::ptime start = now_;
    // Leaves MAC 2 out with removal deferred, so the row is marked as stale at 'start' and still
    // held.
    table_->AtomicUpdateRemoteL2CacheByOrvL2(Msg(Entry(5000, 7) + Typed("VM_MAC", 5000, 7, MacItem("ADD", 1))), true,
                                             true);
    recorder_.remote.clear();
    // The deferred sync has asked for the timer once already; what is in the list after Fire()
    // then comes from the callback alone.
    timerStarts_.clear();
    now_ = start + pt::microseconds(c.afterUs);
    LogCapture log;
    Fire();
    std::vector<std::string> info = log.Messages("info");
    // The next case builds its table at the same starting time. This comes before the checks,
    // which do not depend on the clock.
    now_ = start;
    // Once MAC 2 is gone no marked row is left, so the callback does not ask for the timer again.
    // In the other case the mark remains, and the callback asks for another full interval of
    // 600000000 us, not for what little is left of the old one.
    if (c.removed) {
      EXPECT_THAT(recorder_.remote, ElementsAre(Delta(Typed("VM_MAC", 5000, 7, MacItem("DEL", 2)))));
      EXPECT_EQ(Rows().size(), 2u);
      EXPECT_TRUE(timerStarts_.empty());
      EXPECT_THAT(
          info, ElementsAre("L2RemoteCacheTimeout triggered", "remote L2 properties is timeout-ed vni 5000, pType is 2",
                            HasSubstr("L2 remove timeout-ed properties vni 5000, pType is 2, msg is")));
    } else {
      EXPECT_TRUE(recorder_.remote.empty());
      EXPECT_EQ(Rows().size(), 3u);
      EXPECT_THAT(timerStarts_, ElementsAre(600000000));
    }
  }
}

// Cancelling takes the mark off MAC 2 but leaves the row. The callback then finds nothing to
// remove and nothing to wait for, so the three rows stay and no new start is requested.
TEST_F(L2TableTest, CancelledMarksSurviveTheTimerWhichThenStaysIdle) {
  Fixture();
  table_->AtomicUpdateRemoteL2CacheByOrvL2(Msg(Entry(5000, 7) + Typed("VM_MAC", 5000, 7, MacItem("ADD", 1))), true,
                                           true);
  recorder_.remote.clear();
  timerStarts_.clear();
  table_->CancelL2Timeout(5000);
  // An hour is 3600 s, six times the interval, so age alone would have removed the row.
  now_ += pt::hours(1);
  Fire();
  EXPECT_TRUE(recorder_.remote.empty());
  EXPECT_EQ(Rows().size(), 3u);
  EXPECT_TRUE(timerStarts_.empty());
}

// An update that breaks a rule or names what is not there is one error
// line, the dump, and nothing else: no row changes, no observer runs.
TEST_F(L2TableTest, BadRemoteUpdatesAreRejectedWhole) {
  // The message has a run of 22 spaces in it, and its counterpart for routing domains has 23.
  // Building them from a count keeps the number readable; one space more or less fails the prefix
  // check below.
  const std::string del22 = "VNIBaseAtomicUpdateRemoteL2CacheByOrvL2 DEL non-existing" + std::string(22, ' ') +
                            "property: update msg received is ";
  const std::string del23 = "RoutingDomainBaseAtomicUpdateRemoteL2CacheByOrvL2 DEL non-existing" +
                            std::string(23, ' ') + "property: update msg received is ";
  // Two of the cases put a good item before the bad one: MAC 3 ahead of a DEL not held, and a good
  // VNI part ahead of a bad routing part. Neither good item may show in the rows, so the update
  // has to be checked as a whole before any of it is applied.
  const struct {
    const char *what;
    std::string update;
    bool fullSync;
    std::string error;  // the start of the one error line
  } cases[] = {
      {"DEL of a property not held", Typed("VM_MAC", 5000, 7, MacItem("DEL", 9)), false, del22},
      {"a good ADD before the DEL", Typed("VM_MAC", 5000, 7, MacItem("ADD", 3) + MacItem("DEL", 9)), false, del22},
      {"no vn_instance", "mapping_update { type: VM_MAC " + MacItem("ADD", 3) + " }", false,
       "VNIBaseAtomicUpdateRemoteL2CacheByOrvL2 rejected update, a mapping update has no vn_instance"},
      {"two VNIs", Typed("VM_MAC", 5000, 7, MacItem("ADD", 3)) + Typed("VM_MAC", 6000, 7, MacItem("ADD", 4)), false,
       "VNIBaseAtomicUpdateRemoteL2CacheByOrvL2 rejected update, mapping updates name different VNIs"},
      {"VNI entry in a delta", Entry(5000, 7) + Typed("VM_MAC", 5000, 7, MacItem("ADD", 3)), false,
       "VNIBaseAtomicUpdateRemoteL2CacheByOrvL2 rejected update, a delta update with a VNI entry"},
      {"full sync DEL of a row not held", Entry(5000, 7) + Typed("VM_MAC", 5000, 7, MacItem("DEL", 9)), true,
       "VNIBaseAtomicUpdateRemoteL2CacheByOrvL2 rejected update, a full sync names"},
      {"new VNI without its entry", Typed("VM_MAC", 6000, 7, MacItem("ADD", 3)), false,
       "VNIBaseAtomicUpdateRemoteL2CacheByOrvL2 rejected update, a new VNI without its VNI entry"},
      {"new VNI with a DEL", Entry(6000, 7) + Typed("VM_MAC", 6000, 7, MacItem("DEL", 3)), true,
       "VNIBaseAtomicUpdateRemoteL2CacheByOrvL2 rejected update, a new VNI with an item"},
      {"routing DEL not held", std::string("routing_vtep_update { ") + kRd + " " + VtepItem("DEL", 9) + " }", false,
       del23},
      {"routing without id", "routing_vtep_update { " + VtepItem("ADD", 9) + " }", false,
       "RoutingDomainBaseAtomicUpdateRemoteL2CacheByOrvL2 rejected update, a routing-VTEP update has no "
       "routing_domain_id"},
      {"mixed, the routing part bad",
       Typed("VM_MAC", 5000, 7, MacItem("ADD", 3)) + "routing_vtep_update { " + kRd + " " + VtepItem("DEL", 9) + " }",
       false, del23},
  };
  Fixture();
  // Puts a known routing domain with VTEP 1 next to the VNI, so that a DEL of VTEP 9 fails on the
  // VTEP and not on an unknown domain.
  table_->AtomicUpdateRemoteL2CacheByOrvL2(
      Msg(std::string("routing_vtep_update { ") + kRd + " " + VtepItem("ADD", 1) + " }"), false, false);
  recorder_.remote.clear();
  // Taken once for all the cases, which share one table: as each has to leave it untouched, the
  // same rows are right after every one. A case that did change the table would therefore make the
  // later ones fail too.
  const std::vector<std::string> before = Rows();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    table_->AtomicUpdateRemoteL2CacheByOrvL2(Msg(c.update), c.fullSync, false);
    std::vector<sctest::LogLine> lines = log.Lines();
    size_t errors = 0;
    // Walks by index because each error line is tied to its successor, which has to be the heading
    // of the table's dump at level verbose.
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].level != "error") {
        continue;
      }
      ++errors;
      EXPECT_EQ(lines[i].errorCode, "LCP00020");
      // Compares just the start of the line, since some of these messages go on with the text of
      // the refused update.
      EXPECT_EQ(lines[i].message.compare(0, c.error.size(), c.error), 0) << lines[i].message;
      // The following line is read next, so an error at the very end of the log has to stop the
      // test here.
      ASSERT_LT(i + 1, lines.size());
      EXPECT_EQ(lines[i + 1].message, "Dump L2 remote StateCache");
      EXPECT_EQ(lines[i + 1].level, "verbose");
    }
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(Rows(), before);
    EXPECT_TRUE(recorder_.remote.empty());
  }
}

// 'update' with the op of every item left out (op "") or written as a
// number the schema does not know, as the parser keeps it: among the
// unknown fields, the getter reading ADD.
pb::L2UpdateMsg WithoutKnownOp(pb::L2UpdateMsg update, const std::string &op) {
  // Goes through reflection because mapping items and routing VTEP items are different message
  // types; the field is found by name in either. The unknown fields are passed in separately, as
  // each type hands out its own.
  auto strip = [&op](google::protobuf::Message *item, google::protobuf::UnknownFieldSet *unknown) {
    item->GetReflection()->ClearField(item, item->GetDescriptor()->FindFieldByName("op"));
    if (!op.empty()) {
      // Field number 1 with a plain number is how the op goes over the wire. std::stoul throws on
      // text that is not a number, so 'op' has to be empty or digits; the test uses "" and "3".
      unknown->AddVarint(1, std::stoul(op));
    }
  };
  for (pb::L2MappingUpdateMsg &mu : *update.mutable_mapping_update()) {
    for (pb::L2UpdateMappingItemMsg &item : *mu.mutable_items()) {
      strip(&item, item.mutable_unknown_fields());
    }
  }
  for (pb::L2RoutingVtepUpdateMsg &ru : *update.mutable_routing_vtep_update()) {
    for (pb::L2UpdateRoutingVtepItemMsg &item : *ru.mutable_items()) {
      strip(&item, item.mutable_unknown_fields());
    }
  }
  // Sending the message through its wire form gives the table what a receiver would hold after
  // parsing, not a message put together in memory.
  pb::L2UpdateMsg parsed;
  EXPECT_TRUE(parsed.ParseFromString(update.SerializeAsString()));
  return parsed;
}

// An item must say ADD or DEL: one without op, or with a number the schema
// does not know, would read as an ADD; its update is refused whole, on both
// sides, for VNI entries, mappings and routing VTEPs alike.
TEST_F(L2TableTest, AnItemWithoutAKnownOpIsRefused) {
  // Each update has one item; 'del' picks the held row a DEL withdraws,
  // else a new one.
  const struct {
    const char *what;
    bool remote;
    // Gives the update for an op: the mapping shape, for example, names MAC 1, which is held, for
    // a withdrawal and MAC 3, which is not, for an addition.
    std::function<std::string(const char *op, bool del)> update;
  } shapes[] = {
      {"remote mapping", true,
       [](const char *op, bool del) { return Typed("VM_MAC", 5000, 7, MacItem(op, del ? 1 : 3)); }},
      {"remote routing VTEP", true,
       [](const char *op, bool del) {
         return std::string("routing_vtep_update { ") + kRd + " " + VtepItem(op, del ? 1 : 3) + " }";
       }},
      {"local mapping", false,
       [](const char *op, bool del) { return Typed("VTEP", 1, 10, VtepItem(op, del ? 11 : 12)); }},
      {"local VNI entry", false, [](const char *op, bool del) { return del ? Entry(1, 10, op) : Entry(2, 20, op); }},
      {"local routing VTEP", false,
       [](const char *op, bool del) { return "routing_vtep_update { " + VtepItem(op, del ? 5 : 6) + " }"; }},
  };
  // ADD and DEL are the counter-check. They send the same shapes and have to be applied, which
  // shows that the refusal of the other two comes from the op and not from the rest of the update.
  for (const char *op : {"", "3", "ADD", "DEL"}) {
    // The first character is enough to tell the four apart. For the empty op it is the terminating
    // null, which counts as not known.
    const bool known = op[0] == 'A' || op[0] == 'D';
    for (const auto &shape : shapes) {
      SCOPED_TRACE(std::string(shape.what) + ", op '" + op + "'");
      table_->UnRegisterRemoteCacheObserver(&recorder_);
      table_->UnRegisterLocalCacheObserver(&recorder_);
      // Made without a clock or a timer hook, as no update in this test defers a removal.
      table_ = new StateCacheL2Table(StateCacheL2Table::Environment{});
      table_->RegisterRemoteCacheObserver(&recorder_);
      table_->RegisterLocalCacheObserver(&recorder_);
      Fixture();
      // This call and the next, with Fixture(), hold the rows that the DEL shapes withdraw: remote
      // MAC 1 and routing VTEP 1, local VNI 1 with its VTEP 11, and the host's VTEP 5.
      table_->AtomicUpdateRemoteL2CacheByOrvL2(
          Msg(std::string("routing_vtep_update { ") + kRd + " " + VtepItem("ADD", 1) + " }"), false, false);
      table_->AtomicUpdateLocalL2CacheByOrvL2(Msg(Entry(1, 10) + Typed("VTEP", 1, 10, VtepItem("ADD", 11)) +
                                                  "routing_vtep_update { " + VtepItem("ADD", 5) + " }"),
                                              false);
      recorder_.remote.clear();
      recorder_.local.clear();
      const std::vector<std::string> remoteRows = Rows(true);
      const std::vector<std::string> localRows = Rows(false);
      const bool del = op[0] == 'D';
      // An unknown op is written as ADD first and stripped afterwards, because the text form needs
      // an op name it can parse.
      pb::L2UpdateMsg update = known ? Msg(shape.update(op, del)) : WithoutKnownOp(Msg(shape.update("ADD", false)), op);
      LogCapture log;
      if (shape.remote) {
        table_->AtomicUpdateRemoteL2CacheByOrvL2(update, false, false);
      } else {
        table_->AtomicUpdateLocalL2CacheByOrvL2(update, false);
      }
      std::vector<std::string> errors;
      for (const sctest::LogLine &l : log.Lines()) {
        if (l.level == "error") {
          errors.push_back(l.errorCode + " " + l.message);
        }
      }
      // The list of the side the update went to, so the checks below read the same for both.
      std::vector<std::string> &calls = shape.remote ? recorder_.remote : recorder_.local;
      if (known) {
        EXPECT_THAT(errors, testing::IsEmpty());
        EXPECT_EQ(calls.size(), 1u);
        // A known op ends here: one call and no error. What follows is about refusals.
        continue;
      }
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_THAT(errors[0], HasSubstr("rejected update, an item names no operation the schema knows"));
      EXPECT_THAT(errors[0], testing::StartsWith("LCP00020 "));
      EXPECT_TRUE(calls.empty());
      EXPECT_EQ(Rows(true), remoteRows);
      EXPECT_EQ(Rows(false), localRows);
      // Asks for the host's VTEP directly as well: it has to be 5 still, not the 6 that the local
      // routing shape tried to add.
      StateCacheL2Table::VtepMsg dr;
      ASSERT_TRUE(table_->GetDrVtep(dr));
      EXPECT_EQ(dr.vtep_ip().ipv4(), 5u);
    }
  }
}

// The steps build on each other in one table, so the row counts run on: 3 with nothing changed, 3
// again after one MAC in and one out, then 5 with two VM_IP rows more.
TEST_F(L2TableTest, RemoteDeltaUpdates) {
  Fixture();
  const struct {
    const char *what;
    std::string update;
    // Empty means that no call at all is expected, not a call with an empty update.
    std::vector<std::string> deltas;  // what the observers get
    size_t rows;
  } steps[] = {
      // Re-confirming what is held changes nothing anyone must hear of.
      {"ADD of a held row", Typed("VM_MAC", 5000, 7, MacItem("ADD", 1)), {}, 3},
      {"ADD new, DEL held",
       Typed("VM_MAC", 5000, 7, MacItem("ADD", 3) + MacItem("DEL", 1)),
       {Delta(Typed("VM_MAC", 5000, 7, MacItem("ADD", 3) + MacItem("DEL", 1)))},
       3},
      // Identity is the whole value: one address with two MACs is two rows.
      {"two VM_IPs of one address",
       Typed("VM_IP", 5000, 7,
             "items { op: ADD vm_ip { vm_ip { ipv4: 5 } vm_mac { mac: 1 } } } "
             "items { op: ADD vm_ip { vm_ip { ipv4: 5 } vm_mac { mac: 2 } } }"),
       {Delta(Typed("VM_IP", 5000, 7,
                    "items { op: ADD vm_ip { vm_ip { ipv4: 5 } vm_mac { mac: 1 } } } "
                    "items { op: ADD vm_ip { vm_ip { ipv4: 5 } vm_mac { mac: 2 } } }"))},
       5},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.what);
    recorder_.remote.clear();
    table_->AtomicUpdateRemoteL2CacheByOrvL2(Msg(s.update), false, false);
    EXPECT_EQ(recorder_.remote, s.deltas);
    EXPECT_EQ(Rows().size(), s.rows);
  }
  pb::L2UpdateMappingItemMsg item;
  // For a VM_MAC the key is the MAC itself, so key 3 finds the row that the second step added.
  ASSERT_TRUE(table_->QueryRemoteL2PropertyByValueKey(5000, pb::L2MappingUpdateMsg::VM_MAC, 3, item));
  EXPECT_EQ(item.vm_mac().vm_mac().mac(), 3u);
}

// The first update of an unknown VNI creates it whatever it is marked as,
// and a VTEP_CHANGE value has no key.
TEST_F(L2TableTest, CreationIsTheWholeUpdate) {
  const std::string update =
      Entry(42, 3) + Typed("VTEP_CHANGE", 42, 3, "items { op: ADD vtep_change { bfd_enabled: true } }");
  LogCapture log;
  table_->AtomicUpdateRemoteL2CacheByOrvL2(Msg(update), true, false);
  EXPECT_THAT(log.Messages("verbose"), testing::Contains("GetL2PropertyValueKeyFromString: invalid property type 4"));
  // A new VNI is passed on as it came, its entry with the ADD included. A later full sync of a
  // known VNI reports a delta without the entry.
  EXPECT_THAT(recorder_.remote, ElementsAre(Delta(update)));
  // Both rows are at v0 although the update was marked as a full sync, and the VTEP_CHANGE row
  // shows key 0 for want of a real one.
  EXPECT_THAT(Rows(), ElementsAre("0||42|0||0|v0", "0||42|4|vtep_change { bfd_enabled: true }|0|v0"));
}

TEST_F(L2TableTest, ObserversSeeTheNewRows) {
  Fixture();
  size_t seen = 0;
  // Reads the table from inside the notification. The three fixture rows and the new MAC 3 make 4,
  // so the change has to be in the table before the observers run, and a callback has to be able
  // to call back into the table.
  recorder_.onRemote = [&] { seen = Rows().size(); };
  table_->AtomicUpdateRemoteL2CacheByOrvL2(Msg(Typed("VM_MAC", 5000, 7, MacItem("ADD", 3))), false, false);
  EXPECT_EQ(seen, 4u);
  // The recorder is registered on both sides, so this shows that a remote change is not announced
  // as a local one.
  EXPECT_TRUE(recorder_.local.empty());

  sctest::L2Recorder other;
  LogCapture log;
  // Registering twice, or taking out an observer that was not registered, returns false with a
  // verbose line and leaves the registrations as they were. The last of the three calls succeeds
  // and so logs nothing.
  EXPECT_FALSE(table_->RegisterRemoteCacheObserver(&recorder_));
  EXPECT_FALSE(table_->UnRegisterLocalCacheObserver(&other));
  EXPECT_TRUE(table_->UnRegisterRemoteCacheObserver(&recorder_));
  EXPECT_THAT(log.Messages("verbose"),
              ElementsAre("remote l2 observer already exists!", "local l2 observer not exists!"));
  recorder_.remote.clear();
  table_->AtomicUpdateRemoteL2CacheByOrvL2(Msg(Typed("VM_MAC", 5000, 7, MacItem("ADD", 4))), false, false);
  EXPECT_TRUE(recorder_.remote.empty());
}

TEST_F(L2TableTest, LocalFullSyncOverSeveralVnis) {
  // The starting state: VNI 1 with VTEP 11 and VNI 2 with VTEPs 21 and 22.
  table_->AtomicUpdateLocalL2CacheByOrvL2(Msg(Entry(1, 10) + Typed("VTEP", 1, 10, VtepItem("ADD", 11)) + Entry(2, 20) +
                                              Typed("VTEP", 2, 20, VtepItem("ADD", 21) + VtepItem("ADD", 22))),
                                          true);
  recorder_.local.clear();
  // Differs from the first sync in two rows: VTEP 12 is new and VTEP 22 is left out. The observers
  // get both changes in one update that does not repeat what was confirmed.
  table_->AtomicUpdateLocalL2CacheByOrvL2(
      Msg(Entry(1, 10) + Typed("VTEP", 1, 10, VtepItem("ADD", 11) + VtepItem("ADD", 12)) + Entry(2, 20) +
          Typed("VTEP", 2, 20, VtepItem("ADD", 21))),
      true);
  EXPECT_THAT(recorder_.local, ElementsAre(Delta(Typed("VTEP", 1, 10, VtepItem("ADD", 12)) +
                                                 Typed("VTEP", 2, 20, VtepItem("DEL", 22)))));
  recorder_.local.clear();
  // Marked as full sync but without mapping updates: the generation stays,
  // so a later join still gets generation 2.
  table_->AtomicUpdateLocalL2CacheByOrvL2(Msg("routing_vtep_update { " + VtepItem("ADD", 99) + " }"), true);
  // The two syncs with mapping updates brought the generation to 2. Had the routing-only one
  // counted as well, VNI 3 would join at 3.
  table_->AtomicUpdateLocalL2CacheByOrvL2(Msg(Entry(3, 30)), false);
  std::vector<std::string> rows = Rows(false);
  ASSERT_FALSE(rows.empty());
  // VNI 3 has a marker and no properties, and the host's VTEP comes after it, so its marker is the
  // last row but one.
  EXPECT_EQ(rows[rows.size() - 2], "0||3|0||0|v2");
  // The DR VTEP is listed last.
  EXPECT_EQ(rows.back(), "1||0|0|vtep_ip { ipv4: 99 }|0|v0");
  // A full sync that no longer lists VNI 3 reports its marker gone.
  recorder_.local.clear();
  // Names no routing VTEP, and the single expected change shows that VTEP 99 is not reported as
  // withdrawn for that.
  table_->AtomicUpdateLocalL2CacheByOrvL2(
      Msg(Entry(1, 10) + Typed("VTEP", 1, 10, VtepItem("ADD", 11) + VtepItem("ADD", 12)) + Entry(2, 20) +
          Typed("VTEP", 2, 20, VtepItem("ADD", 21))),
      true);
  EXPECT_THAT(recorder_.local, ElementsAre(Delta(Entry(3, 30, "DEL"))));
}

TEST_F(L2TableTest, LocalDeltaUpdates) {
  table_->AtomicUpdateLocalL2CacheByOrvL2(Msg(Entry(1, 10) + Typed("VTEP", 1, 10, VtepItem("ADD", 11))), false);
  // The whole update goes on, even where an item changed nothing.
  const std::string again = Typed("VTEP", 1, 10, VtepItem("ADD", 11));
  recorder_.local.clear();
  table_->AtomicUpdateLocalL2CacheByOrvL2(Msg(again), false);
  // Differs from the remote side, where adding a row that is already held makes no call.
  EXPECT_THAT(recorder_.local, ElementsAre(Delta(again)));

  // Each update below has a single item that cannot be applied, so the rows stay the same from
  // case to case and one snapshot does for all of them.
  const std::vector<std::string> before = Rows(false);
  const struct {
    const char *what;
    std::string update;
    const char *error;
  } bad[] = {
      {"join twice", Entry(1, 10), "add duplicated vni entry: 1"},
      {"leave unknown", Entry(2, 20, "DEL"), "leave non-existing vni entry: 2"},
      {"DEL not held", Typed("VTEP", 1, 10, VtepItem("DEL", 12)), "delete non-existing vni entry: 1"},
      {"DR VTEP DEL not held", "routing_vtep_update { " + VtepItem("DEL", 5) + " }",
       "delete no-existing DR VTEP: vtep_ip { ipv4: 5 }, local is "},
  };
  for (const auto &c : bad) {
    SCOPED_TRACE(c.what);
    recorder_.local.clear();
    LogCapture log;
    table_->AtomicUpdateLocalL2CacheByOrvL2(Msg(c.update), false);
    std::vector<sctest::LogLine> lines = log.Lines();
    std::vector<std::string> errors;
    for (const auto &l : lines) {
      if (l.level == "error") {
        errors.push_back(l.message);
        EXPECT_EQ(l.errorCode, "LCP00020");
      }
    }
    ASSERT_EQ(errors.size(), 1u);
    // A part of the message is enough here, as the line has more around it, such as the local VTEP
    // after the last of these texts.
    EXPECT_THAT(errors[0], HasSubstr(c.error));
    EXPECT_EQ(Rows(false), before);
    EXPECT_TRUE(recorder_.local.empty());
  }
  // A leave takes every row of the VNI.
  table_->AtomicUpdateLocalL2CacheByOrvL2(Msg(Entry(1, 10, "DEL")), false);
  EXPECT_TRUE(Rows(false).empty());
}

// One item the cache cannot apply costs only itself: a VNI left before its
// MACs' deletions (which then find nothing) leaves none of its rows, and
// the MACs another VNI adds in the same update are kept. The observers hear
// what was applied.
TEST_F(L2TableTest, LocalDeltaLeavesOutOnlyWhatItCannotApply) {
  std::string macs;
  std::string dels;
  for (int mac = 1; mac <= 50; ++mac) {
    macs += MacItem("ADD", mac);
    dels += MacItem("DEL", mac);
  }
  table_->AtomicUpdateLocalL2CacheByOrvL2(Msg(Entry(1, 10) + Typed("VM_MAC", 1, 10, macs)), false);
  // The marker and 50 MACs.
  ASSERT_EQ(Rows(false).size(), 51u);
  std::string others;
  for (int mac = 101; mac <= 110; ++mac) {
    others += MacItem("ADD", mac);
  }
  const std::string left = Entry(1, 10, "DEL");
  const std::string added = Entry(2, 20) + Typed("VM_MAC", 2, 20, others);
  recorder_.local.clear();
  LogCapture log;
  // Order decides here: the leave takes all 51 rows of VNI 1, each of the 50 deletions after it
  // then finds nothing and logs its own error, and VNI 2 is still added in full.
  table_->AtomicUpdateLocalL2CacheByOrvL2(Msg(left + Typed("VM_MAC", 1, 10, dels) + added), false);
  std::vector<std::string> errors = log.Messages("error");
  EXPECT_EQ(errors.size(), 50u);
  EXPECT_THAT(errors, testing::Each(HasSubstr("delete non-existing vni entry: 1")));
  std::vector<std::string> rows = Rows(false);
  // The marker of VNI 2 and its MACs 101 to 110.
  EXPECT_EQ(rows.size(), 11u);
  for (const std::string &row : rows) {
    // The text begins with kind 0, an empty routing id and the VNI. With just VNIs 1 and 2 in
    // play, the first digit is enough to tell them apart.
    EXPECT_EQ(row.compare(0, 4, "0||2"), 0) << row;
  }
  // The leave and the additions come through in their order; the 50 deletions that did nothing are
  // cut out of the update.
  EXPECT_THAT(recorder_.local, ElementsAre(Delta(left + added)));
  // The same deletions before the leave apply without a word.
  table_->AtomicUpdateLocalL2CacheByOrvL2(Msg(Entry(1, 10) + Typed("VM_MAC", 1, 10, macs)), false);
  LogCapture clean;
  table_->AtomicUpdateLocalL2CacheByOrvL2(Msg(Typed("VM_MAC", 1, 10, dels) + left), false);
  EXPECT_TRUE(clean.Messages("error").empty());
  EXPECT_EQ(Rows(false).size(), 11u);
}

// A full sync that names the VTEP already held is silent. One that names another replaces it, and
// the observers get the DEL of the old and the ADD of the new in one update, in that order.
TEST_F(L2TableTest, DrVtepFullSync) {
  const std::string vtep5 = "routing_vtep_update { " + VtepItem("ADD", 5) + " }";
  table_->AtomicUpdateLocalL2CacheByOrvL2(Msg(vtep5), false);
  pb::L2UpdateVtepMsg dr;
  ASSERT_TRUE(table_->GetDrVtep(dr));
  EXPECT_EQ(dr.vtep_ip().ipv4(), 5u);
  recorder_.local.clear();
  table_->AtomicUpdateLocalL2CacheByOrvL2(Msg(vtep5), true);
  EXPECT_TRUE(recorder_.local.empty());
  table_->AtomicUpdateLocalL2CacheByOrvL2(Msg("routing_vtep_update { " + VtepItem("ADD", 6) + " }"), true);
  EXPECT_THAT(recorder_.local,
              ElementsAre(Delta("routing_vtep_update { " + VtepItem("DEL", 5) + " " + VtepItem("ADD", 6) + " }")));
  // Adding the same VTEP again by a delta is an error and changes nothing.
  LogCapture log;
  table_->AtomicUpdateLocalL2CacheByOrvL2(Msg("routing_vtep_update { " + VtepItem("ADD", 6) + " }"), false);
  EXPECT_THAT(log.Messages("error"), ElementsAre(HasSubstr("add existing DR VTEP: ")));
  // Fetched again because the failed delta must not have cleared or replaced the VTEP that the
  // full sync put in.
  ASSERT_TRUE(table_->GetDrVtep(dr));
  EXPECT_EQ(dr.vtep_ip().ipv4(), 6u);
}

TEST_F(L2TableTest, RemovalsAndFullCacheQueries) {
  table_->AtomicUpdateRemoteL2CacheByOrvL2(Msg(Entry(100, 1)), false, false);
  table_->AtomicUpdateRemoteL2CacheByOrvL2(
      Msg(Entry(200, 2) + Typed("VM_MAC", 200, 2, MacItem("ADD", 1) + MacItem("ADD", 2) + MacItem("ADD", 3))), false,
      false);
  table_->AtomicUpdateLocalL2CacheByOrvL2(Msg(Entry(100, 1)), false);

  pb::L2UpdateMsg remote;
  ASSERT_TRUE(table_->QueryRemoteL2FullCache(remote));
  // Each VNI's entry comes before its properties, and rows of one type share a mapping update. On
  // the remote side the entry has no items, while the local answer below shows it with an ADD.
  EXPECT_EQ(remote.ShortDebugString(),
            Delta("mapping_update { " + Vn(100, 1) + " } mapping_update { " + Vn(200, 2) + " } " +
                  Typed("VM_MAC", 200, 2, MacItem("ADD", 1) + MacItem("ADD", 2) + MacItem("ADD", 3))));
  pb::L2UpdateMsg local;
  ASSERT_TRUE(table_->QueryLocalL2FullCache(local, true));
  EXPECT_EQ(local.ShortDebugString(), Delta(Entry(100, 1)));

  pb::L2UpdateMsg byVni;
  ASSERT_TRUE(table_->QueryRemoteL2FullCacheByVNI(100, byVni));
  EXPECT_EQ(byVni.ShortDebugString(), Delta("mapping_update { " + Vn(100, 1) + " }"));
  byVni.Clear();
  ASSERT_TRUE(table_->QueryLocalL2FullCacheByVNI(100, byVni));
  EXPECT_EQ(byVni.ShortDebugString(), Delta(Entry(100, 1)));
  // A VNI that is not held returns false and leaves the output alone: the message still has the
  // answer for VNI 100 from the call before.
  EXPECT_FALSE(table_->QueryLocalL2FullCacheByVNI(200, byVni));
  EXPECT_EQ(byVni.ShortDebugString(), Delta(Entry(100, 1)));

  recorder_.remote.clear();
  table_->RemoveRemoteL2ByVNI(100);
  table_->RemoveRemoteL2ByVNI(200);
  table_->RemoveRemoteL2ByVNI(300);  // not held: nothing, no call
  // Removal by VNI reports the VNI without a switch id, which is why Vn() does not fit here.
  auto only = [](uint32_t vni, const std::string &rest) {
    return "mapping_update { vn_instance { vni: " + std::to_string(vni) + " } " + rest + " }";
  };
  // One call for each VNI that was held. Properties go out first, each in a mapping update of its
  // own, and the VNI entry's DEL comes last, so an observer can undo the properties while it still
  // knows the VNI.
  EXPECT_THAT(recorder_.remote,
              ElementsAre(Delta(only(100, "items { op: DEL }")),
                          Delta(only(200, "type: VM_MAC " + MacItem("DEL", 1)) +
                                only(200, "type: VM_MAC " + MacItem("DEL", 2)) +
                                only(200, "type: VM_MAC " + MacItem("DEL", 3)) + only(200, "items { op: DEL }"))));
  EXPECT_TRUE(Rows().empty());
}

TEST_F(L2TableTest, RoutingDomains) {
  // Left open on purpose: each use adds its items and then the closing " }".
  const std::string rd = std::string("routing_vtep_update { ") + kRd + " ";
  table_->AtomicUpdateRemoteL2CacheByOrvL2(Msg(rd + "items { op: ADD } " + VtepItem("ADD", 1) + " }"), false, false);
  // A full sync that keeps the marker and VTEP 2 only.
  recorder_.remote.clear();
  LogCapture log;
  // The marker is confirmed, VTEP 2 is new and VTEP 1 is left out. The delta has the ADD before
  // the DEL and does not mention the marker.
  table_->AtomicUpdateRemoteL2CacheByOrvL2(Msg(rd + "items { op: ADD } " + VtepItem("ADD", 2) + " }"), true, false);
  EXPECT_THAT(log.Messages("info"), ElementsAre(std::string("remote L2 fullSync removal item routing ") + kRdText));
  EXPECT_THAT(recorder_.remote, ElementsAre(Delta(rd + VtepItem("ADD", 2) + " " + VtepItem("DEL", 1) + " }")));

  // The text form in the lists finds the routing domain again.
  std::list<L2CacheEntry> entries;
  table_->GetRemoteL2Entries(entries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.front().routingDomainId, kRdText);
  std::list<pb::L2UpdateVtepMsg> vteps;
  // Takes the text form, whereas RemoveRemoteL2ByRoutingDomain() below takes the serialized id
  // message. The two are not interchangeable, and text that is no id makes the query return false.
  ASSERT_TRUE(table_->QueryRemoteRoutingDomainL2(entries.front().routingDomainId, vteps));
  ASSERT_EQ(vteps.size(), 1u);
  EXPECT_EQ(vteps.front().vtep_ip().ipv4(), 2u);
  EXPECT_FALSE(table_->QueryRemoteRoutingDomainL2("not a uuid", vteps));

  pb::L2UpdateMsg full;
  table_->QueryRemoteRoutingDomainFullCache(full);
  // The marker and the VTEP come as two routing updates with the same id.
  EXPECT_EQ(full.ShortDebugString(), Delta(rd + "items { op: ADD } } " + rd + VtepItem("ADD", 2) + " }"));

  recorder_.remote.clear();
  com::dravon::orv::UuidMsg id;
  id.set_left(1);
  id.set_right(2);
  table_->RemoveRemoteL2ByRoutingDomain(id.SerializeAsString());
  // As with a VNI, the VTEP is withdrawn before the marker of its domain.
  EXPECT_THAT(recorder_.remote, ElementsAre(Delta(rd + VtepItem("DEL", 2) + " } " + rd + "items { op: DEL } }")));
  EXPECT_TRUE(Rows().empty());
}

TEST_F(L2TableTest, PropertyQueriesAndDumps) {
  // Adds MAC 2 ahead of MAC 1 to tell two orders apart: the property query gives them by value, 1
  // then 2, while the dump below shows 2 then 1, as they were added.
  table_->AtomicUpdateLocalL2CacheByOrvL2(
      Msg(Entry(9, 90) + Typed("VM_MAC", 9, 90, MacItem("ADD", 2) + MacItem("ADD", 1))), false);
  std::list<pb::L2UpdateMappingItemMsg> items;
  ASSERT_TRUE(table_->QueryLocalL2PropertyMsg(9, pb::L2MappingUpdateMsg::VM_MAC, items));
  // In value order, without op.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items.front().ShortDebugString(), "vm_mac { vm_mac { mac: 1 } }");
  uint32_t switchId = 0;
  ASSERT_TRUE(table_->GetLocalL2SwitchId(9, pb::L2MappingUpdateMsg::VM_MAC, switchId));
  EXPECT_EQ(switchId, 90u);
  std::list<std::string> values;
  LogCapture log;
  // VNI 9 is held on the local side alone. The remote query returns false and logs the first of
  // the lines expected below.
  EXPECT_FALSE(table_->QueryRemoteL2PropertyValues(9, pb::L2MappingUpdateMsg::VM_MAC, values));
  table_->DumpLocalCache();
  EXPECT_THAT(log.Messages("verbose"),
              ElementsAre("property does not exist: vni : 9 , type: 2", "Dump L2 local StateCache",
                          "vni is : 9, switchId : 90, PropertyType is 0,FullsyncVersion is 0, "
                          "PropertyValueKey is 0, PropertyValue is ",
                          "vni is : 9, switchId : 90, PropertyType is 2,FullsyncVersion is 0, "
                          "PropertyValueKey is 2, PropertyValue is vm_mac { vm_mac { mac: 2 } }",
                          "vni is : 9, switchId : 90, PropertyType is 2,FullsyncVersion is 0, "
                          "PropertyValueKey is 1, PropertyValue is vm_mac { vm_mac { mac: 1 } }",
                          "DR VTEP is : "));
}

}  // namespace

namespace {

// Like Rows(), but over the vectors that the copying calls fill, and with a k before the key so it
// cannot be taken for another number.
std::vector<std::string> Texts(const std::vector<Vantic::L2CacheEntry> &rows) {
  std::vector<std::string> out;
  for (const Vantic::L2CacheEntry &e : rows) {
    out.push_back(std::to_string(e.kind) + "|" + e.routingDomainId + "|" + std::to_string(e.vni) + "|" +
                  std::to_string(e.propertyType) + "|" + e.propertyValue + "|k" + std::to_string(e.propertyValueKey) +
                  "|v" + std::to_string(e.fullsyncVersion));
  }
  return out;
}

// The list records the copied rows give.
std::vector<std::string> Texts(const std::vector<Vantic::L2RowRecord> &rows) {
  // Turning the compact records back into entries first gives both forms the same text, so a copy
  // and a walk can be compared directly.
  std::vector<Vantic::L2CacheEntry> entries;
  for (const Vantic::L2RowRecord &r : rows) {
    entries.push_back(r.Entry());
  }
  return Texts(entries);
}

}  // namespace

// Every change reaches the records a copy takes in one hold: after each
// kind of change, of either cache, the sorted copy is the walk of the
// index (values, versions and order), the host's own VTEP last.
TEST_F(L2TableTest, OneHoldCopiesFollowEveryChange) {
  // Takes the fast way: copies the records as they are stored and sorts them afterwards. With more
  // rows than 'bound' the copy has to fail and leave the vector empty.
  auto copied = [this](bool remote, size_t bound = SIZE_MAX) {
    std::vector<Vantic::L2RowRecord> rows;
    bool ok = remote ? table_->CopyRemoteL2Records(rows, bound) : table_->CopyLocalL2Records(rows, bound);
    EXPECT_TRUE(ok || rows.empty());
    StateCacheL2Table::SortL2Records(rows);
    return Texts(rows);
  };
  // The yardstick for copied(): walks the table's index, which gives the rows in their final order
  // without a sort.
  auto walked = [this](bool remote) {
    std::vector<L2CacheEntry> rows;
    if (remote) {
      table_->CopyRemoteL2Entries(rows);
    } else {
      table_->CopyLocalL2Entries(rows);
    }
    return Texts(rows);
  };
  // ASSERT_TRUE returns from this lambda, not from the test, so a step goes on after a refused
  // update, though the test is marked as failed.
  auto remote = [this](const std::string &text, bool fullSync, bool defer = false) {
    ASSERT_TRUE(table_->AtomicUpdateRemoteL2CacheByOrvL2(Msg(text), fullSync, defer)) << text;
  };
  auto local = [this](const std::string &text, bool fullSync) {
    table_->AtomicUpdateLocalL2CacheByOrvL2(Msg(text), fullSync);
  };
  // 2000 MACs, 100 to 2099, so the records take up more than one block, and removing this VNI
  // later has to deal with many records at once.
  std::string many;
  for (int i = 100; i < 2100; ++i) {
    many += MacItem("ADD", i);
  }
  // A routing id and value that together pass what a record holds in place.
  const std::string wide = "routing_vtep_update { routing_domain_id { left: 18446744073709551615 right: 1 } "
                           "items { op: ADD vtep { vtep_ip { ipv4: 4294967295 } vtep_label { label: 4294967295 } "
                           "segment_id { ipv4: 4294967295 } vtep_mac { mac: 281474976710655 } } } }";
  const std::string rd = std::string("routing_vtep_update { ") + kRd + " ";
  // The steps run in order on one table, and each relies on what the ones before it left there.
  const struct {
    const char *what;
    std::function<void()> change;
  } steps[] = {
      {"remote VNI created", [&] { remote(Entry(5000, 7) + Typed("VM_MAC", 5000, 7, many), true); }},
      {"a lower VNI created later",
       [&] { remote(Entry(4000, 7) + Typed("VM_MAC", 4000, 7, MacItem("ADD", 1) + MacItem("ADD", 2)), true); }},
      {"remote delta: add, confirm, remove",
       [&] {
         remote(Typed("VM_MAC", 4000, 7, MacItem("ADD", 3) + MacItem("ADD", 1) + MacItem("DEL", 2)), false);
       }},
      {"remote full sync: confirm, add, remove the rest",
       [&] { remote(Entry(4000, 7) + Typed("VM_MAC", 4000, 7, MacItem("ADD", 1) + MacItem("ADD", 4)), true); }},
      {"remote full sync kept for the timer", [&] { remote(Entry(4000, 7) + Typed("VM_MAC", 4000, 7, ""), true, true); }},
      {"marks cancelled", [&] { table_->CancelL2Timeout(4000); }},
      {"marked again and expired",
       [&] {
         remote(Typed("VM_MAC", 4000, 7, MacItem("ADD", 7)), false);
         // Leaves out MACs that are still held, and with the jump of an hour past the 600 s
         // interval Fire() finds a row old enough to remove. This tests the records against a
         // removal that no update asked for.
         remote(Entry(4000, 7) + Typed("VM_MAC", 4000, 7, MacItem("ADD", 1)), true, true);
         now_ += pt::hours(1);
         Fire();
       }},
      {"routing domains created", [&] { remote(rd + VtepItem("ADD", 9) + " }", false); remote(wide, false); }},
      {"routing delta: add, remove", [&] { remote(rd + VtepItem("ADD", 10) + VtepItem("DEL", 9) + " }", false); }},
      {"routing full sync: marker, confirm, add, remove the rest",
       [&] {
         // The domain was created with a VTEP and no marker, so the marker is added first. The
         // full sync then confirms it, adds VTEP 11 and removes VTEP 10.
         remote(rd + "items { op: ADD } }", false);
         remote(rd + "items { op: ADD } " + VtepItem("ADD", 11) + " }", true);
       }},
      {"routing domain removed",
       [&] {
         table_->RemoveRemoteL2ByRoutingDomain(
             Parse<com::dravon::orv::UuidMsg>("left: 1 right: 2").SerializeAsString());
       }},
      {"the big VNI removed", [&] { table_->RemoveRemoteL2ByVNI(5000); }},
      {"local delta: VNIs joined, rows added and removed",
       [&] {
         // Names 6001 before 6000, so the records are not stored in VNI order and the copy is
         // right only if the sort works.
         local(Entry(6001, 3) + Entry(6000, 3) + Typed("VM_MAC", 6000, 3, MacItem("ADD", 1) + MacItem("ADD", 2)), false);
         local(Typed("VM_MAC", 6000, 3, MacItem("DEL", 1) + MacItem("ADD", 5)), false);
       }},
      {"local full sync: confirm, add, remove the rest",
       [&] {
         local(Entry(6001, 3) + Entry(6000, 3) + Typed("VM_MAC", 6000, 3, MacItem("ADD", 5) + MacItem("ADD", 6)),
               true);
       }},
      {"a lower local VNI joined later",
       [&] { local(Entry(5999, 3) + Typed("VM_MAC", 5999, 3, MacItem("ADD", 8)), false); }},
      {"the host's own VTEP",
       [&] { local("routing_vtep_update { items { op: ADD vtep { vtep_ip { ipv4: 9 } } } }", true); }},
      {"local VNI left", [&] { local(Entry(6000, 3, "DEL"), false); }},
  };
  // What was shared before a change keeps the state it was shared in: the
  // change went to copies of the blocks it holds.
  auto shared = [](const StateCacheL2Table::SharedL2Records &records) {
    std::vector<Vantic::L2RowRecord> rows;
    records.CopyTo(rows);
    StateCacheL2Table::SortL2Records(rows);
    return Texts(rows);
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.what);
    // Both sides are shared and written down before the change, also the one that the step does
    // not touch.
    StateCacheL2Table::SharedL2Records remoteBefore;
    StateCacheL2Table::SharedL2Records localBefore;
    ASSERT_TRUE(table_->ShareRemoteL2Records(remoteBefore, SIZE_MAX));
    ASSERT_TRUE(table_->ShareLocalL2Records(localBefore, SIZE_MAX));
    const std::vector<std::string> remoteWalked = walked(true);
    const std::vector<std::string> localWalked = walked(false);
    step.change();
    // Two checks follow for each side: a copy made now shows the new state, and the share taken
    // earlier still shows the old one.
    EXPECT_EQ(copied(true), walked(true));
    EXPECT_EQ(copied(false), walked(false));
    EXPECT_EQ(shared(remoteBefore), remoteWalked);
    EXPECT_EQ(shared(localBefore), localWalked);
  }
  // The marker and two MACs of VNI 4000, and the one wide routing VTEP; VNI 5000 and the other
  // routing domain have been removed.
  EXPECT_THAT(walked(true), testing::SizeIs(4));
  // The marker of VNI 6001, the marker and MAC 8 of VNI 5999, and the host's VTEP.
  ASSERT_THAT(walked(false), testing::SizeIs(4));
  EXPECT_EQ(walked(false).back(), copied(false).back()) << "the host's VTEP last";

  // No more rows than the bound are copied; the host's VTEP counts.
  for (bool remoteSide : {true, false}) {
    const size_t rows = walked(remoteSide).size();
    // Each side has 4 rows at this point: a bound of 3 gives nothing at all, not the first three,
    // and a bound of 4 gives the whole table.
    EXPECT_TRUE(copied(remoteSide, rows - 1).empty()) << remoteSide;
    EXPECT_EQ(copied(remoteSide, rows), walked(remoteSide)) << remoteSide;
  }

  // One VNI's property rows are counted, and copied in the order of the
  // property query.
  std::list<pb::L2UpdateMappingItemMsg> items;
  table_->QueryRemoteL2PropertyMsg(4000, 2, items);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(table_->CountRemoteL2Property(4000, 2), items.size());
  // An unknown VNI counts as 0 rows and is not an error.
  EXPECT_EQ(table_->CountRemoteL2Property(5001, 2), 0u);
  StateCacheL2Table::PropertyRowCopy property;
  // A chunk size of 1 forces the most calls. The position is kept in 'property' between them, so
  // the same object has to be passed until the call returns true.
  while (!table_->CopyRemoteL2PropertyChunk(4000, 2, property, 1)) {
  }
  // Has to hold before the loop, which moves through the list in step with the records and does
  // not check for its end.
  ASSERT_EQ(property.rows.size(), items.size());
  auto item = items.begin();
  for (const Vantic::L2RowRecord &record : property.rows) {
    L2CacheEntry row = record.Entry();
    pb::L2UpdateMappingItemMsg decoded;
    ASSERT_TRUE(Vantic::DecodeL2PropertyValue(row.propertyType, row.propertyValue, &decoded));
    // Compares the serialized form, so a field set on one side and not on the other, such as an
    // op, would show up as a difference.
    EXPECT_EQ(decoded.SerializeAsString(), (item++)->SerializeAsString());
  }
}
