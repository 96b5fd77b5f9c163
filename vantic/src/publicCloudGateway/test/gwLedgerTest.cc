// The gateway's ledger: the send queues' gateway-wide bound and whose
// queue goes at it (a table), that bound on real sockets, the slot a quiet
// agent holding reports keeps against one that only declared VNIs, and for
// each row a peer that fills it and goes, after which the memory in use is
// back near where it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <google/protobuf/text_format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dpMsg/dpMsg.h"
#include "framework/logger.h"
#include "gwHeapInUse.h"
#include "gwServerFixture.h"
#include "lcp_dp.pb.h"
#include "linkTestSupport.h"
#include "orvAgentStandIn.h"
#include "publicCloudGateway/adapters/gwLedger.h"
#include "publicCloudGateway/adapters/orvaGWAdapter.h"
#include "publicCloudGateway/controller/gwController.h"
#include "remoteAgentStandIn.h"
#include "stateCache/stateCacheConfigTable.h"

namespace Vantic {
namespace PublicCloud {
namespace {

using boost::asio::ip::address;
using com::dravon::orv::lcp::LcpDpMsg;
using gwtest::Frame;
using gwtest::ServerRun;
using linktest::LogCapture;
using orvtest::OrvAgentStandIn;
using orvtest::RemoteAgentStandIn;

address Addr(const char *text) { return boost::asio::ip::make_address(text); }

TEST(GwLedger, AtTheGatewaysBoundTheLargestHolderGivesItsQueueUp) {
  typedef std::map<address, size_t> Queued;
  const address a = Addr("10.0.0.1");
  const address b = Addr("10.0.0.2");
  const address c = Addr("10.0.0.3");
  struct Case {
    const char *name;
    Queued queued;
    address peer;
    size_t length;
    size_t perAddress;
    GwRoomVerdict::Kind kind;
    bool pastInAll;
    address largest;
  } cases[] = {
      {"room in both", {{a, 5}}, b, 3, 10, GwRoomVerdict::kTake, false, address()},
      {"up to the gateway's bound exactly", {{a, 9}, {b, 8}}, c, 3, 10, GwRoomVerdict::kTake, false, address()},
      {"past its address's bound", {{a, 8}}, a, 3, 10, GwRoomVerdict::kCloseSender, false, address()},
      {"past the gateway's: another address holds the most",
       {{a, 9}, {b, 5}, {c, 4}},
       c,
       3,
       10,
       GwRoomVerdict::kCloseLargest,
       false,
       a},
      {"past the gateway's: equal holders, the first address",
       {{a, 7}, {b, 7}},
       c,
       7,
       10,
       GwRoomVerdict::kCloseLargest,
       false,
       a},
      {"past the gateway's: the peer itself holds the most",
       {{a, 10}, {b, 9}},
       a,
       2,
       20,
       GwRoomVerdict::kCloseSender,
       true,
       address()},
      {"past the gateway's: the peer holds as much as the largest",
       {{a, 9}, {c, 9}},
       c,
       3,
       20,
       GwRoomVerdict::kCloseSender,
       true,
       address()},
      {"one frame larger than the gateway's bound", {{a, 1}}, b, 21, 100, GwRoomVerdict::kCloseSender, true, address()},
  };
  const size_t inAllBound = 20;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    size_t inAll = 0;
    for (const auto &q : k.queued) {
      inAll += q.second;
    }
    GwRoomVerdict v = DecideRoom(k.queued, inAll, k.peer, k.length, k.perAddress, inAllBound);
    EXPECT_EQ(v.kind, k.kind);
    EXPECT_EQ(v.pastInAll, k.pastInAll);
    if (k.kind == GwRoomVerdict::kCloseLargest) {
      EXPECT_EQ(v.largest, k.largest);
      EXPECT_EQ(v.largestBytes, k.queued.at(k.largest));
    }
  }
}

// Two addresses that do not read, each within its own bound: once their
// queues together would pass the gateway's, the one that has read nothing
// longest (the first to stall) is closed, the other keeps its connection
// and a reader gets its frame.
TEST(GwLedger, SendQueuesAreBoundedForTheGatewayAsAWhole) {
  Logger::logLevel = LVL_INFO;
  GwAcceptPolicy policy;
  policy.maxQueuedBytes = 32u << 20;
  policy.maxQueuedBytesInAll = 16u << 20;
  // The peers send nothing; only the bound may close them.
  policy.firstFrameTimeout = std::chrono::milliseconds(600000);
  ServerRun run(policy);
  RemoteAgentStandIn big(run.server->Port(), "127.0.0.1");
  big.Connect();
  ASSERT_TRUE(run.recorder->WaitStatuses(1));
  RemoteAgentStandIn small(run.server->Port(), "127.0.0.2");
  small.Connect();
  ASSERT_TRUE(run.recorder->WaitStatuses(2));
  RemoteAgentStandIn reader(run.server->Port(), "127.0.0.3");
  reader.Connect();
  ASSERT_TRUE(run.recorder->WaitStatuses(3));
  big.Ok("stop-reading");
  small.Ok("stop-reading");
  size_t mark = LogCapture::Mark();
  const std::string frame = Frame(std::string((1u << 20) - 6, 'q'));
  auto send = [&](uint64_t id) {
    run.server->Send(id, reinterpret_cast<const unsigned char *>(frame.data()), frame.size());
  };
  // The sockets take a few MiB of each; what is left of 15 MiB is more
  // than the other address can queue before the gateway's bound.
  for (int i = 0; i < 15; ++i) {
    send(2);
  }
  for (int i = 0; i < 14; ++i) {
    send(3);
    EXPECT_LE(run.server->QueuedInAll(), policy.maxQueuedBytesInAll);
  }
  send(4);
  EXPECT_TRUE(LogCapture::WaitLine(mark, {"bytes waiting to be written, past 16777216: remote agent 127.0.0.1 "
                                          "(connection 2) has read nothing of its"}));
  ASSERT_TRUE(run.recorder->WaitStatuses(4));
  ASSERT_TRUE(reader.WaitCount(1));
  EXPECT_EQ(reader.Get(0).length, frame.size());
  std::vector<std::pair<uint64_t, bool>> statuses = run.recorder->Statuses();
  for (size_t i = 3; i < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i], std::make_pair(uint64_t(2), false)) << "only what has read nothing longest goes";
  }
  EXPECT_EQ(run.server->QueuedFor(Addr("127.0.0.1")), 0u);
  EXPECT_LE(run.server->QueuedInAll(), policy.maxQueuedBytesInAll);
}

// Frames are weighed at their headers, before their buffers grow: past its
// address's bound a peer is closed; past the gateway's, the address holding
// the most.
TEST(GwLedger, FramesBeingReadAreBoundedPerAddressAndForTheGateway) {
  Logger::logLevel = LVL_INFO;
  GwAcceptPolicy policy;
  policy.maxFrameBytes = 8u << 20;
  policy.maxFrameBytesInAll = 10u << 20;
  policy.firstFrameTimeout = std::chrono::milliseconds(600000);
  policy.frameTimeout = std::chrono::milliseconds(600000);
  ServerRun run(policy);
  // A header announcing 'length' and a first piece of the payload.
  auto begin = [](RemoteAgentStandIn &agent, size_t length) {
    agent.Raw(Frame(std::string(length - 6, 'f')).substr(0, 64u << 10));
  };
  RemoteAgentStandIn first(run.server->Port(), "127.0.0.1");
  first.Connect();
  ASSERT_TRUE(run.recorder->WaitStatuses(1));
  begin(first, 6u << 20);
  for (int i = 0; i < 3000 && run.server->ReadingInAll() == 0; ++i) {
    usleep(1000);
  }
  ASSERT_EQ(run.server->ReadingInAll(), 6u << 20);
  size_t mark = LogCapture::Mark();
  RemoteAgentStandIn second(run.server->Port(), "127.0.0.2");
  second.Connect();
  ASSERT_TRUE(run.recorder->WaitStatuses(2));
  begin(second, 6u << 20);
  EXPECT_TRUE(LogCapture::WaitLine(mark, {"bytes of frames being read, past 10485760: remote agent 127.0.0.1 holds "
                                          "the most (6291456 bytes), closed"}));
  EXPECT_TRUE(first.WaitClosed());
  ASSERT_TRUE(run.recorder->WaitStatuses(3));
  EXPECT_EQ(run.recorder->Statuses()[2], std::make_pair(uint64_t(2), false));
  EXPECT_EQ(run.server->ReadingInAll(), 6u << 20);
  // Its line is held back by the pace of such lines.
  RemoteAgentStandIn third(run.server->Port(), "127.0.0.3");
  third.Connect();
  ASSERT_TRUE(run.recorder->WaitStatuses(4));
  begin(third, 9u << 20);
  EXPECT_TRUE(third.WaitClosed());
  std::vector<std::pair<uint64_t, bool>> statuses = run.recorder->Statuses();
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), std::make_pair(uint64_t(4), false)), statuses.end());
  EXPECT_EQ(std::find(statuses.begin(), statuses.end(), std::make_pair(uint64_t(3), false)), statuses.end());
  EXPECT_EQ(run.server->ReadingInAll(), 6u << 20) << "the second frame is still read";
  EXPECT_LT(run.server->ReceiveBufferOf(3), 16u << 20);
}

const char kMac[] =
    "l2_update { mapping_update { type: VM_MAC vn_instance { vni: 5001 } items { op: ADD vm_mac { vm_mac { mac: 170 "
    "} } } } } atomic_update_end: true";
const char kDeclaration[] =
    "l2_update { mapping_update { vn_instance { vni: 5002 } items { op: ADD } } } atomic_update_end: true";

std::string Serialized(const std::string &text) {
  LcpDpMsg msg;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &msg)) << text;
  return msg.SerializeAsString();
}

// Lives until the program ends: the link's threads may still call into the
// adapter after a test.
struct Rig {
  GWController controller;
  StateCacheConfigTable table;
  std::shared_ptr<OrvaGWAdapter> adapter;
};

class GwLedgerAdapterTest : public testing::Test {
 protected:
  void Begin(const GwAdapterSettings &base) {
    Logger::logLevel = LVL_INFO;
    path_ = linktest::TempDir() + "/orva_link";
    orv_.reset(new OrvAgentStandIn(path_));
    rig_ = new Rig();
    GwAdapterSettings settings = base;
    settings.linkPath = path_;
    settings.peerAccount = geteuid();
    settings.port = 0;
    rig_->adapter = std::make_shared<OrvaGWAdapter>([](const LcpDpMsg &) {}, settings, &rig_->controller, &rig_->table);
    rig_->adapter->Start();
    ASSERT_TRUE(orv_->WaitConns(1));
  }
  void TearDown() override {
    if (rig_ != nullptr) {
      rig_->adapter->Stop();
      static std::vector<Rig *> kept;
      kept.push_back(rig_);
    }
  }
  std::unique_ptr<RemoteAgentStandIn> Agent(const char *from) {
    std::unique_ptr<RemoteAgentStandIn> agent(new RemoteAgentStandIn(rig_->adapter->Port(), from));
    agent->Connect();
    EXPECT_TRUE(agent->WaitCount(1)) << "greeting";
    return agent;
  }
  // Waits until 'done' holds on the gateway thread.
  bool WaitFor(const std::function<bool()> &done) { return gwtest::WaitOnGatewayThread(*rig_->adapter, done); }
  size_t Row(const char *name) {
    size_t value = 0;
    rig_->adapter->RunOnGatewayThread([&] {
      for (const GwLedgerRow &row :
           GwLedger(rig_->adapter->Store(), rig_->adapter->Server(), rig_->adapter->WaitingHeap())) {
        if (std::string(row.name) == name) {
          value = row.inAll;
        }
      }
    });
    return value;
  }

  std::string path_;
  std::unique_ptr<OrvAgentStandIn> orv_;
  Rig *rig_ = nullptr;
};

// A full gateway: a newcomer takes the slot of a quiet agent that only
// declared a VNI, not that of a quieter one whose reports are stored.
TEST_F(GwLedgerAdapterTest, AQuietAgentWithReportsKeepsItsSlotAgainstOneThatOnlyDeclared) {
  GwAdapterSettings settings;
  settings.policy.maxConnections = 2;
  settings.policy.idleTimeout = std::chrono::milliseconds(0);
  Begin(settings);
  std::unique_ptr<RemoteAgentStandIn> honest = Agent("127.0.0.1");
  honest->Send(Serialized(kMac));
  ASSERT_TRUE(WaitFor([&] { return rig_->adapter->Store().ReportsOf(2) == 1; }));
  std::unique_ptr<RemoteAgentStandIn> declarer = Agent("127.0.0.2");
  declarer->Send(Serialized(kDeclaration));
  ASSERT_TRUE(WaitFor([&] { return rig_->adapter->Store().ItemsOf(3) == 1; }));
  // The store is the gateway thread's.
  rig_->adapter->RunOnGatewayThread(
      [&] { EXPECT_EQ(rig_->adapter->Store().ReportsOf(3), 0u) << "a declaration is not a report"; });
  std::unique_ptr<RemoteAgentStandIn> newcomer = Agent("127.0.0.3");
  EXPECT_TRUE(declarer->WaitClosed());
  EXPECT_TRUE(WaitFor([&] { return rig_->controller.connections().count(4) > 0; }));
  rig_->adapter->RunOnGatewayThread([&] {
    EXPECT_EQ(rig_->controller.connections().count(2), 1u) << "the agent holding reports was closed";
    EXPECT_EQ(rig_->controller.connections().count(3), 0u);
  });
}

TEST(GwLedger, TheLongestFrameFollowsWhatTheAgentStores) {
  GwStoreBounds bounds;
  struct Case {
    size_t stored;
    size_t longest;
  } cases[] = {
      // What it may store, a quarter more for the framing, and 64 KiB.
      {0, (8u << 20) + (2u << 20) + (64u << 10)},
      // And all it stores, which it may restate or withdraw.
      {4u << 20, (12u << 20) + (2u << 20) + (64u << 10)},
      {8u << 20, kDpMsgMaxLen},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(GwLongestFrame(bounds, c.stored), c.longest) << c.stored;
  }
  // The L2 elements a frame may hold, on the same reasoning: all it may
  // store and all it stores, a quarter more for the updates, and 1,024.
  EXPECT_EQ(GwMostL2Elements(bounds, 0), 32768u + 8192u + 1024u);
  EXPECT_EQ(GwMostL2Elements(bounds, 32768), 65536u + 16384u + 1024u);
}

// A frame that carried nothing spends its address's budget once for every
// 256 KiB it began: its parse cost what its length says.
TEST(GwLedger, FramesThatCarryNothingSpendTheBudgetByTheirSize) {
  GwAcceptPolicy policy;  // 64 at once, one a second
  GwSlotTable table(policy);
  table.Open(2, Addr("10.0.0.1"), GwTime());
  struct Step {
    long s;
    size_t bytes;
    bool allowed;
  } steps[] = {
      {0, 10u << 20, true},          // 40 of the 64
      {0, 6, true},                  // 41
      {0, 6u << 20, false},          // 24 more would be 65
      {0, (23u << 18), true},        // 64 exactly
      {0, 6, false},                 // spent
      {10, (10u << 18), true},       // 10 s gave 10 back
      {10, (256u << 10) + 1, false}, // two units
  };
  for (const Step &st : steps) {
    GwTime now = GwTime() + std::chrono::seconds(st.s);
    table.FrameDone(2, now);
    EXPECT_EQ(table.FrameCarriedNothing(2, now, st.bytes), st.allowed) << st.bytes << " bytes at " << st.s << " s";
  }
}

// A frame longer than its agent could need is read past at its header,
// never buffered nor parsed; the connection goes on and its next frame is
// applied.
TEST_F(GwLedgerAdapterTest, AFrameLongerThanItsAgentMayNeedIsDroppedUnread) {
  Begin(GwAdapterSettings());
  std::unique_ptr<RemoteAgentStandIn> agent = Agent("127.0.0.1");
  // An LcpDpMsg of one unknown 12 MiB field: it parses, and applies nothing.
  std::string junk = std::string("\xc2\x3e", 2);  // field 1000, length-delimited
  size_t length = (12u << 20) - 6 - 2 - 4;
  for (size_t v = length; v >= 0x80; v >>= 7) {
    junk += static_cast<char>((v & 0x7f) | 0x80);
  }
  junk += static_cast<char>(length >> 21);
  junk += std::string(length, 'j');
  ASSERT_EQ(junk.size(), (12u << 20) - 6);
  size_t mark = LogCapture::Mark();
  agent->Send(junk);
  EXPECT_TRUE(LogCapture::WaitLine(mark, {"GW: frame of 12582912 bytes from remote agent 127.0.0.1 (connection 2) is "
                                          "longer than the 10551296 bytes it may send now, dropped unread"}));
  EXPECT_EQ(Row("frames being read"), 0u);
  agent->Send(Serialized(kMac));
  EXPECT_TRUE(WaitFor([&] { return rig_->adapter->Store().ItemsOf(2) == 1; }));
}

// Each row, filled by one peer that then goes: what the row counts of the
// peer holds what the fill took of the heap; when the peer goes, the row is
// back where it was, and the heap in use within a bound of where it was.
TEST_F(GwLedgerAdapterTest, EachRowIsFreedWhenItsPeerGoes) {
  Begin(GwAdapterSettings());
  std::unique_ptr<RemoteAgentStandIn> warm = Agent("127.0.0.9");
  warm->Send(Serialized(kMac));
  ASSERT_TRUE(WaitFor([&] { return rig_->adapter->Store().ItemsOf(2) == 1; }));
  // 4,096 MACs a VNI of 'vnis' VNIs from 'first' on, from MAC 'mac' on.
  auto macsOf = [](uint32_t first, int vnis, uint64_t mac, bool end) {
    LcpDpMsg msg;
    for (int vni = 0; vni < vnis; ++vni) {
      auto *update = msg.mutable_l2_update()->add_mapping_update();
      update->set_type(com::dravon::orv::l2::L2MappingUpdateMsg::VM_MAC);
      update->mutable_vn_instance()->set_vni(first + static_cast<uint32_t>(vni));
      for (int i = 0; i < 4096; ++i) {
        auto *item = update->add_items();
        item->set_op(com::dravon::orv::l2::L2UpdateMappingItemMsg::ADD);
        item->mutable_vm_mac()->mutable_vm_mac()->set_mac(mac + static_cast<uint64_t>(vni * 4096 + i));
      }
    }
    msg.set_atomic_update_end(end);
    return msg.SerializeAsString();
  };
  const std::string macs = macsOf(6000, 8, 0, true);
  // MACs of a VNI the warm agent declares, in a frame that does not end its
  // update: they wait for its end, for the warm agent and vantic.
  const std::string unfinished = macsOf(6100, 1, 100000, false);
  warm->Send(Serialized("l2_update { mapping_update { vn_instance { vni: 6100 } items { op: ADD } } } "
                        "atomic_update_end: true"));
  ASSERT_TRUE(WaitFor([&] { return rig_->adapter->Store().ItemsOf(2) == 2; }));
  const std::string big = Frame(std::string((8u << 20) - 6, 'q'));
  const address peerAddress = Addr("127.0.0.1");
  // The connection of the case's peer.
  uint64_t id = 3;
  auto storedMacs = [&](RemoteAgentStandIn &peer, uint64_t id) {
    peer.Send(macs);
    ASSERT_TRUE(WaitFor([&] { return rig_->adapter->Store().CountL2Entries(id) == 32768; }));
  };
  struct Case {
    const char *row;
    // Fills the row from 'peer' (connection 'id').
    std::function<void(RemoteAgentStandIn &peer, uint64_t id)> fill;
    // What the fill holds at least.
    size_t holds;
    // What the row counts of the peer, in the bytes it holds in memory
    // (read on the gateway thread); null for a row that counts in other
    // units.
    std::function<size_t()> counted;
  } cases[] = {
      {"stored bytes", storedMacs, 512u << 10, nullptr},
      {"stored heap", storedMacs, 4u << 20,
       [&] { return rig_->adapter->Store().HeapOfAgent("127.0.0.1"); }},
      {"waiting for an atomic end",
       [&](RemoteAgentStandIn &peer, uint64_t id) {
         peer.Send(unfinished);
         ASSERT_TRUE(WaitFor([&] { return rig_->adapter->Store().CountL2Entries(id) == 4096; }));
         ASSERT_GT(rig_->adapter->PendingHeap(id), 0u);
       },
       1u << 20,
       [&] {
         // With what its agent stores, as its bounds count it.
         return rig_->adapter->Store().HeapOfAgent("127.0.0.1") + rig_->adapter->PendingHeap(id);
       }},
      {"send queues",
       [&](RemoteAgentStandIn &peer, uint64_t id) {
         peer.Ok("stop-reading");
         for (int i = 0; i < 3; ++i) {
           rig_->adapter->Server().Send(id, reinterpret_cast<const unsigned char *>(big.data()), big.size());
         }
         ASSERT_GT(rig_->adapter->Server().QueuedInAll(), 8u << 20);
       },
       8u << 20, [&] { return rig_->adapter->Server().QueuedFor(peerAddress); }},
      {"frames being read",
       [&](RemoteAgentStandIn &peer, uint64_t id) {
         // A frame announced at 8 MiB, of which half has come.
         peer.Raw(big.substr(0, 4u << 20));
         ASSERT_TRUE(WaitFor([&] { return rig_->adapter->Server().ReceiveBufferOf(id) >= (8u << 20); }));
       },
       4u << 20, [&] { return rig_->adapter->Server().ReadingInAll(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.row);
    size_t rowBefore = Row(c.row);
    size_t before = HeapInUse();
    std::unique_ptr<RemoteAgentStandIn> peer = Agent("127.0.0.1");
    ASSERT_TRUE(WaitFor([&] { return rig_->controller.connections().count(id) > 0; }));
    c.fill(*peer, id);
    EXPECT_GT(Row(c.row), rowBefore);
    EXPECT_GT(HeapInUse(), before + c.holds) << "the fill held less than it should";
    if (c.counted) {
      // What is counted holds the heap the fill took, once the frame's
      // parsed remains are freed; beside it only the connection's own.
      size_t counted = 0;
      EXPECT_TRUE(WaitFor([&] {
        counted = c.counted();
        return HeapInUse() < before + counted + (256u << 10);
      })) << "counted " << counted << " bytes, the heap grew by " << HeapInUse() - before;
    }
    peer->Close();
    ASSERT_TRUE(WaitFor([&] { return rig_->controller.connections().count(id) == 0; }));
    // The connection's last handlers run on the gateway thread once more.
    ASSERT_TRUE(WaitFor([&] { return rig_->adapter->Server().ConnectionCount() == 2; }));
    EXPECT_EQ(Row(c.row), rowBefore);
    // The frames' parsed remains go on the freeing thread, a moment later.
    EXPECT_TRUE(WaitFor([&] { return HeapInUse() < before + (1u << 20); }))
        << "kept after its peer went: " << HeapInUse() << " bytes in use, " << before << " before";
    ++id;
  }
}

}  // namespace
}  // namespace PublicCloud
}  // namespace Vantic
