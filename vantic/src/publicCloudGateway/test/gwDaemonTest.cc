// The gateway of the real vantic inside the sandbox, against sockets from
// many loopback addresses: slots held by peers that send nothing or part of
// a header come free, and what one address stores of L2 reports is bounded
// over all its connections (memory by /proc/<pid>/status).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <set>
#include <random>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lcp_dp.pb.h"
#include "gwAgentView.h"
#include "orvAgentStandIn.h"
#include "remoteAgentStandIn.h"
#include "vanticRunner.h"

namespace {

using com::dravon::orv::lcp::LcpDpMsg;
using Testbed::VanticRunner;

const char kMain[] = "/etc/dravon/orv/vantic.xml";
const char kLinkPath[] = "/var/run/dravon/orv-agent/orva_link";
const size_t kGreetingBytes = 12;

// A TCP connection to the gateway from 'from'.
class Peer {
 public:
  explicit Peer(const std::string &from) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in gw{};
    gw.sin_family = AF_INET;
    gw.sin_port = htons(5555);
    inet_pton(AF_INET, "127.0.0.1", &gw.sin_addr);
    ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0 &&
          connect(fd_, reinterpret_cast<sockaddr *>(&gw), sizeof gw) == 0;
  }
  ~Peer() { close(fd_); }
  bool Ok() const { return ok_; }
  bool Write(const std::string &bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads what comes within 'ms'; false once the gateway has closed.
  bool Drain(int ms) {
    for (;;) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, ms) != 1) {
        return true;
      }
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        return false;
      }
      received_ += static_cast<size_t>(n);
      ms = 0;
    }
  }
  size_t Received() const { return received_; }
  // Reads until more than 'n' bytes have come in all (at most 120 s).
  bool WaitReceived(size_t n) {
    for (int i = 0; i < 1200 && received_ <= n; ++i) {
      if (!Drain(100)) {
        return false;
      }
    }
    return received_ > n;
  }

 private:
  int fd_;
  bool ok_ = false;
  size_t received_ = 0;
};

std::string Frame(const std::string &payload) {
  uint32_t total = static_cast<uint32_t>(payload.size() + 6);
  std::string f = {0, 0, static_cast<char>(total >> 24), static_cast<char>(total >> 16), static_cast<char>(total >> 8),
                   static_cast<char>(total)};
  return f + payload;
}

// CPU time the process has used, user and system, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t end = text.rfind(')');
  if (end == std::string::npos) {
    return -1;
  }
  // After the name: state, then fields 4 to 13, then utime and stime.
  std::istringstream rest(text.substr(end + 2));
  std::string field;
  long utime = 0;
  long stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) {
      utime = std::stol(field);
    } else if (i == 15) {
      stime = std::stol(field);
    }
  }
  return utime + stime;
}

long RssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

// The RSS once it has not changed for a second (at most 60 s).
long SettledRssKb(pid_t pid) {
  long last = RssKb(pid);
  int same = 0;
  for (int i = 0; i < 240 && same < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    long now = RssKb(pid);
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

class GatewayDaemon : public testing::Test {
 protected:
  void SetUp() override {
    // Freed memory is reused at once, as without the address checker: the
    // RSS shows what is kept.
    const char *asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS",
           (std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(),
           1);
    VanticRunner::WriteFile(kMain, VanticRunner::MainConfig(
                                          4, "<app><name>vxlan</name><enabled>true</enabled><config></config></app>", "<is_gw>true</is_gw>\n"));
    orv_.reset(new orvtest::OrvAgentStandIn(kLinkPath));
    run_.reset(new VanticRunner());
    run_->Start({"-c", kMain});
    if (run_->WaitForLog("Vantic daemon is looping...") < 0) {
      std::string seen;
      for (size_t i = 0; i < run_->LogCount() && i < 20; ++i) {
        seen += VanticRunner::Message(run_->Log(i)) + "\n";
      }
      FAIL() << "vantic did not start: " << run_->Stderr() << "\n" << seen;
    }
    ASSERT_TRUE(orv_->WaitConns(1));
  }
  std::unique_ptr<orvtest::OrvAgentStandIn> orv_;
  std::unique_ptr<VanticRunner> run_;
};

TEST_F(GatewayDaemon, SlotsHeldBySilentPeersComeFree) {
  // 32 connections from each of 32 addresses, every other one sending 3 of
  // the 6 header bytes: every slot is held.
  std::vector<std::unique_ptr<Peer>> holders;
  for (int a = 1; a <= 32; ++a) {
    for (int i = 0; i < 32; ++i) {
      holders.emplace_back(new Peer("127.0.0." + std::to_string(a)));
      ASSERT_TRUE(holders.back()->Ok());
      if (i % 2) {
        holders.back()->Write(std::string("\0\0\0", 3));
      }
    }
  }
  for (auto &p : holders) {
    p->Drain(2000);
  }
  size_t mark = run_->LogCount();
  for (int i = 0; i < 20; ++i) {
    Peer refused("127.0.0.1");
    ASSERT_TRUE(refused.Ok());
    EXPECT_FALSE(refused.Drain(5000));
    EXPECT_EQ(refused.Received(), 0u);
  }
  EXPECT_GE(run_->WaitForLog("32 connections from that address already open", mark), 0);
  EXPECT_LE(run_->CountLogs("GW: refused remote agent", mark), 3u) << "one line a second";
  // A fresh address is served all the same, from an address holding the most.
  {
    Peer fresh("127.0.0.40");
    ASSERT_TRUE(fresh.Ok());
    EXPECT_TRUE(fresh.Drain(5000));
    EXPECT_EQ(fresh.Received(), kGreetingBytes);
  }
  // The first-frame deadline frees them all.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(50);
  size_t open = holders.size();
  while (open > 0 && std::chrono::steady_clock::now() < until) {
    open = 0;
    for (auto &p : holders) {
      open += p->Drain(0) ? 1 : 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(open, 0u) << "slots still held";
  Peer late("127.0.0.40");
  ASSERT_TRUE(late.Ok());
  late.Drain(5000);
  EXPECT_EQ(late.Received(), kGreetingBytes) << "a new agent is served";
}

// A small frame carrying one item: a packet-in report, which the gateway
// passes on and does not keep (so that 1,024 of them cost little to route).
std::string ReportFrame() {
  LcpDpMsg msg;
  msg.mutable_pathwisp_update()->mutable_packet_in();
  return Frame(msg.SerializeAsString());
}

TEST_F(GatewayDaemon, AFullGatewayServesFreshAddresses) {
  // 32 connections from each of 32 addresses, each sending one small frame
  // and then nothing: every slot is held, none idle long.
  std::vector<std::unique_ptr<Peer>> holders;
  for (int a = 1; a <= 32; ++a) {
    for (int i = 0; i < 32; ++i) {
      holders.emplace_back(new Peer("127.0.0." + std::to_string(a)));
      ASSERT_TRUE(holders.back()->Ok());
      ASSERT_TRUE(holders.back()->Write(ReportFrame()));
    }
  }
  for (auto &p : holders) {
    ASSERT_TRUE(p->Drain(2000));
    ASSERT_EQ(p->Received(), kGreetingBytes);
  }
  size_t mark = run_->LogCount();
  // The per-address limit stays.
  {
    Peer same("127.0.0.5");
    ASSERT_TRUE(same.Ok());
    EXPECT_FALSE(same.Drain(5000));
    EXPECT_EQ(same.Received(), 0u);
  }
  EXPECT_GE(run_->WaitForLog("GW: refused remote agent 127.0.0.5: 32 connections from that address already open", mark),
            0);
  // Fresh addresses are served, each at the cost of one slot of an address
  // holding the most.
  std::vector<std::unique_ptr<Peer>> fresh;
  for (int i = 1; i <= 40; ++i) {
    fresh.emplace_back(new Peer("127.0.1." + std::to_string(i)));
    ASSERT_TRUE(fresh.back()->Ok());
    ASSERT_TRUE(fresh.back()->Write(ReportFrame()));
    EXPECT_TRUE(fresh.back()->Drain(5000));
    EXPECT_EQ(fresh.back()->Received(), kGreetingBytes) << "a fresh address is served: 127.0.1." << i;
  }
  EXPECT_GE(run_->WaitForLog("closed to free a slot for a new connection", mark), 0);
  std::vector<int> lost(33, 0);
  size_t closed = 0;
  for (size_t i = 0; i < holders.size(); ++i) {
    if (!holders[i]->Drain(0)) {
      ++closed;
      ++lost[1 + i / 32];
    }
  }
  EXPECT_EQ(closed, fresh.size());
  for (int a = 1; a <= 32; ++a) {
    EXPECT_LE(lost[a], 2) << "taken from the addresses holding the most: 127.0.0." << a;
  }
  for (auto &p : fresh) {
    EXPECT_TRUE(p->Drain(0)) << "the newcomers keep their slots";
  }
}

// What a peer can make the gateway write is paced: frames that carry
// nothing, and connections that come and go.
TEST_F(GatewayDaemon, APeerCannotFillTheLog) {
  size_t mark = run_->LogCount();
  Peer flood("127.0.0.9");
  ASSERT_TRUE(flood.Ok());
  ASSERT_TRUE(flood.Drain(5000));
  std::string empties;
  for (int i = 0; i < 2000; ++i) {
    empties += Frame("");
  }
  auto start = std::chrono::steady_clock::now();
  bool open = true;
  for (int i = 0; i < 100 && open; ++i) {
    open = flood.Write(empties) && flood.Drain(0);
  }
  // Closed as misbehaving once past its budget of frames that carry nothing.
  for (int i = 0; i < 100 && open; ++i) {
    open = flood.Drain(200);
  }
  EXPECT_FALSE(open) << "the gateway closes a peer that sends frames carrying nothing";
  EXPECT_GE(run_->WaitForLog("GW: remote agent 127.0.0.9 (connection ", mark), 0);
  EXPECT_GE(run_->WaitForLog("sends frames that carry nothing, past 64 at once and one a 1000 ms, closed", mark), 0);
  long seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(run_->CountLogs("no configuration was retrieved", mark), static_cast<size_t>(seconds + 2));
  // 300 connections that come and go.
  mark = run_->LogCount();
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) {
    Peer p("127.0.0." + std::to_string(10 + i % 100));
    ASSERT_TRUE(p.Ok());
    EXPECT_TRUE(p.Drain(5000));
  }
  // The lines held back are counted in the next one written: connections
  // go on until each of the three lines has written its count (each has a
  // second of its own, so one can come well after another).
  const char *const lines[] = {"TcpServer started to accept connections", "TcpServer connection request received",
                               "TcpServer closing connection"};
  auto allCounted = [&] {
    for (const char *line : lines) {
      if (run_->CountLogs(std::string(line) + " (", mark) == 0) {
        return false;
      }
    }
    return true;
  };
  for (int i = 0; i < 200 && !allCounted(); ++i) {
    Peer p("127.0.0.200");
    p.Drain(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  for (const char *line : lines) {
    EXPECT_LE(run_->CountLogs(line, mark), static_cast<size_t>(seconds + 2)) << line;
    EXPECT_GE(run_->WaitForLog(std::string(line) + " (", mark), 0) << line;
  }
}

// A frame of 8 VM MAC updates of 4,096 entries each, from MAC 'first' on.
std::string MacFrame(uint64_t first) {
  LcpDpMsg msg;
  for (int vni = 0; vni < 8; ++vni) {
    auto *update = msg.mutable_l2_update()->add_mapping_update();
    update->set_type(com::dravon::orv::l2::L2MappingUpdateMsg::VM_MAC);
    update->mutable_vn_instance()->set_vni(static_cast<uint32_t>(7000 + vni));
    for (int i = 0; i < 4096; ++i) {
      auto *item = update->add_items();
      item->set_op(com::dravon::orv::l2::L2UpdateMappingItemMsg::ADD);
      item->mutable_vm_mac()->mutable_vm_mac()->set_mac(first + static_cast<uint64_t>(vni) * 4096 + i);
    }
  }
  msg.set_atomic_update_end(true);
  return Frame(msg.SerializeAsString());
}

TEST_F(GatewayDaemon, OneAddressStoresItsBoundOverAllItsConnections) {
  long start = RssKb(run_->Pid());
  std::vector<std::unique_ptr<Peer>> conns;
  for (int i = 0; i < 4; ++i) {
    conns.emplace_back(new Peer("127.0.0.7"));
    ASSERT_TRUE(conns.back()->Ok());
  }
  // The first fills the agent's bound of 32,768 entries.
  size_t mark = run_->LogCount();
  ASSERT_TRUE(conns[0]->Write(MacFrame(0x005056000000ull)));
  long one = SettledRssKb(run_->Pid());
  for (size_t i = 1; i < conns.size(); ++i) {
    ASSERT_TRUE(conns[i]->Write(MacFrame(0x005056000000ull + i * 0x100000)));
  }
  EXPECT_GE(run_->WaitForLog("past the bound of 4096 per VNI", mark, 60000), 0);
  for (auto &c : conns) {
    EXPECT_TRUE(c->Drain(100));
  }
  long all = SettledRssKb(run_->Pid());
  std::printf("RSS kB: start %ld, one connection's 32,768 entries %ld, 3 more connections %ld\n", start, one, all);
  EXPECT_LT(all - one, (one - start) / 2) << "the other connections stored nothing";
  // 24 refusals, one line a second.
  EXPECT_LE(run_->CountLogs("past the bound of 4096 per VNI", mark), 3u);
}

std::string MacUpdates(int updates, uint64_t first) {
  LcpDpMsg msg;
  for (int u = 0; u < updates; ++u) {
    auto *update = msg.mutable_l2_update()->add_mapping_update();
    update->set_type(com::dravon::orv::l2::L2MappingUpdateMsg::VM_MAC);
    update->mutable_vn_instance()->set_vni(7000);
    for (int i = 0; i < 4096; ++i) {
      auto *item = update->add_items();
      item->set_op(com::dravon::orv::l2::L2UpdateMappingItemMsg::ADD);
      item->mutable_vm_mac()->mutable_vm_mac()->set_mac(first + static_cast<uint64_t>(u) * 4096 + i);
    }
  }
  msg.set_atomic_update_end(true);
  return Frame(msg.SerializeAsString());
}

// A VNI at its bound, then 10 frames of 10 updates of 4,096 other MACs,
// every one refused: each costs about its parse, so the gateway thread is
// soon free to greet the next agent. (A frame holds no more L2 items than
// its agent could need, about 47,000 here; one of more would be stopped at
// that count and its connection closed.)
TEST_F(GatewayDaemon, RefusedUpdatesDoNotHoldUpTheGateway) {
  Peer full("127.0.0.9");
  ASSERT_TRUE(full.Ok());
  size_t mark = run_->LogCount();
  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(full.Write(MacUpdates(1, 0x005056000000ull)));
  for (uint64_t f = 0; f < 10; ++f) {
    ASSERT_TRUE(full.Write(MacUpdates(10, 0x005056100000ull + f * 10 * 4096)));
  }
  EXPECT_GE(run_->WaitForLog("past the bound of 4096 per VNI", mark), 0);
  auto begin = std::chrono::steady_clock::now();
  Peer next("127.0.0.10");
  ASSERT_TRUE(next.Ok());
  // Generous: the refusals take well under a second here, the whole-copy
  // comparisons they replace about a minute.
  for (int i = 0; i < 200 && next.Received() < kGreetingBytes; ++i) {
    next.Drain(100);
  }
  std::printf("greeted after %lld ms\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                   std::chrono::steady_clock::now() - begin)
                                                                   .count()));
  EXPECT_EQ(next.Received(), kGreetingBytes) << "the next agent is greeted within 20 s";
  const long seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - sent).count();
  EXPECT_LE(run_->CountLogs("past the bound of 4096 per VNI", mark), static_cast<size_t>(seconds) + 2)
      << "one line a second";
}

// 'count' firewall rules from id 'first' on, each with a 1,000-byte tag.
std::string RuleFrame(uint32_t first, int count) {
  LcpDpMsg msg;
  for (int i = 0; i < count; ++i) {
    auto *rule = msg.mutable_dfw_update()->add_added()->mutable_rule();
    rule->set_id(first + static_cast<uint32_t>(i));
    rule->set_tag(std::string(1000, 'r'));
  }
  msg.set_atomic_update_end(true);
  return Frame(msg.SerializeAsString());
}

// 'count' VIF states from 'first' on, each with a 1,000-byte id.
std::string VifFrame(int first, int count) {
  LcpDpMsg msg;
  for (int i = 0; i < count; ++i) {
    auto *vif = msg.add_local_config_update();
    std::string id = "vif-" + std::to_string(first + i);
    vif->set_entity_id(id + std::string(1000 - id.size(), 'v'));
    vif->set_operation(com::dravon::orv::config::OrvStateDeltaMsg::UPDATE_OP);
  }
  msg.set_atomic_update_end(true);
  return Frame(msg.SerializeAsString());
}

// What is not L2 is bounded too, per agent in bytes (8 MiB): 7,000 items of
// 1 kB fit, the 14,000 after them mostly do not; and what an agent held is
// freed when it goes, so that it can send it all again.
TEST_F(GatewayDaemon, FirewallRulesAndVifStatesAreBoundedAndFreedWhenTheAgentGoes) {
  struct Kind {
    const char *name;
    const char *from;
    std::string (*frame)(int first, int count);
  } kinds[] = {
      {"firewall rules", "127.0.0.11", [](int first, int count) { return RuleFrame(static_cast<uint32_t>(first), count); }},
      {"VIF states", "127.0.0.12", VifFrame},
  };
  for (const Kind &kind : kinds) {
    long start = SettledRssKb(run_->Pid());
    std::unique_ptr<Peer> agent(new Peer(kind.from));
    ASSERT_TRUE(agent->Ok());
    ASSERT_TRUE(agent->Write(kind.frame(1, 7000)));
    long first = SettledRssKb(run_->Pid());
    size_t mark = run_->LogCount();
    ASSERT_TRUE(agent->Write(kind.frame(10001, 7000)));
    ASSERT_TRUE(agent->Write(kind.frame(20001, 7000)));
    EXPECT_GE(run_->WaitForLog("bytes in all, past the bound of 8388608 per agent", mark, 60000), 0) << kind.name;
    long more = SettledRssKb(run_->Pid());
    EXPECT_TRUE(agent->Drain(100)) << kind.name;
    agent.reset();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    agent.reset(new Peer(kind.from));
    ASSERT_TRUE(agent->Ok());
    mark = run_->LogCount();
    ASSERT_TRUE(agent->Write(kind.frame(1, 7000)));
    long again = SettledRssKb(run_->Pid());
    std::printf("%s, RSS kB: start %ld, 7,000 items %ld, 14,000 more %ld, after a new connection's 7,000 %ld\n",
                kind.name, start, first, more, again);
    EXPECT_LT(more - first, (first - start) / 2) << kind.name << ": stored past the bound";
    EXPECT_LT(again - more, (first - start) / 2) << kind.name << ": what the closed connection held was not freed";
    EXPECT_EQ(run_->CountLogs("refused", mark), 0u) << kind.name << ": the agent's counts were not freed";
  }
}

// A router configuration of router 7: the static route 'uuid' with an
// entity update and, when 'subnets' > 0, that many subnets.
com::dravon::orv::l3::L3ConfigMsg *AddRoute(LcpDpMsg &msg, uint64_t uuid, int subnets) {
  auto *cfg = msg.mutable_l3_update()->add_cfg_msg();
  cfg->set_router_id(7);
  cfg->set_entity_type(com::dravon::orv::config::STATIC_ROUTE);
  cfg->mutable_entity_uuid()->set_right(uuid);
  cfg->mutable_entity_update()->set_operation(com::dravon::orv::l3::L3EntityUpdateMsg::UPDATE_OP);
  for (int i = 0; i < subnets; ++i) {
    auto *subnet = cfg->mutable_subnet_update()->add_added();
    subnet->add_ipv4(0x0a000000u + static_cast<uint32_t>(i));
    subnet->set_prefix_length(32);
  }
  return cfg;
}

// A router configuration near the agent's 8 MiB, then one frame of 200
// updates that each set one tunable of it: the small frame costs the
// gateway less CPU than the large one (each update is planned in its own
// size, not the stored configuration's), and another agent is greeted.
// The agent's next frame, which another agent receives, tells that the
// small one has been handled.
TEST_F(GatewayDaemon, SmallUpdatesOfALargeRouterConfigurationCostTheirOwnSize) {
  Peer watcher("127.0.0.14");
  ASSERT_TRUE(watcher.Ok());
  ASSERT_TRUE(watcher.WaitReceived(kGreetingBytes - 1));
  LcpDpMsg join;
  auto *cfg = join.mutable_l3_update()->add_cfg_msg();
  cfg->set_router_id(7);
  cfg->mutable_entity_update()->set_operation(com::dravon::orv::l3::L3EntityUpdateMsg::UPDATE_OP);
  join.set_atomic_update_end(true);
  ASSERT_TRUE(watcher.Write(Frame(join.SerializeAsString())));

  Peer agent("127.0.0.13");
  ASSERT_TRUE(agent.Ok());
  LcpDpMsg big;
  AddRoute(big, 3, 600000);
  big.set_atomic_update_end(true);
  std::string bigFrame = Frame(big.SerializeAsString());
  ASSERT_GT(bigFrame.size(), 5000000u);
  long before = CpuTicks(run_->Pid());
  size_t seen = watcher.Received();
  ASSERT_TRUE(agent.Write(bigFrame));
  ASSERT_TRUE(watcher.WaitReceived(seen + bigFrame.size() - 1)) << "the router configuration reaches the watcher";
  long bigCost = CpuTicks(run_->Pid()) - before;

  LcpDpMsg small;
  for (int i = 0; i < 200; ++i) {
    auto *update = small.mutable_l3_update()->add_cfg_msg();
    update->set_router_id(7);
    update->set_entity_type(com::dravon::orv::config::STATIC_ROUTE);
    update->mutable_entity_uuid()->set_right(3);
    update->mutable_tunable_update()->set_name("mtu");
    update->mutable_tunable_update()->set_value(static_cast<uint32_t>(1000 + i));
  }
  small.set_atomic_update_end(true);
  LcpDpMsg next;
  AddRoute(next, 4, 0);
  next.set_atomic_update_end(true);
  before = CpuTicks(run_->Pid());
  seen = watcher.Received();
  ASSERT_TRUE(agent.Write(Frame(small.SerializeAsString())));
  Peer newcomer("127.0.0.15");
  ASSERT_TRUE(newcomer.Ok());
  EXPECT_TRUE(newcomer.WaitReceived(kGreetingBytes - 1)) << "the newcomer is greeted";
  ASSERT_TRUE(agent.Write(Frame(next.SerializeAsString())));
  ASSERT_TRUE(watcher.WaitReceived(seen)) << "the agent's next frame reaches the watcher";
  long smallCost = CpuTicks(run_->Pid()) - before;
  std::printf("CPU ticks: 5.4 MB configuration %ld, 200 small updates of it %ld\n", bigCost, smallCost);
  EXPECT_LT(smallCost, bigCost) << "the small updates cost as much as the stored configuration";
}

// Routers restated smaller give their memory back: 8 router
// configurations of 30,000 subnets each, restated with one subnet, then 8
// more of 30,000: the second 8 take the memory the first gave back, and
// the resident memory grows by far less than the first 8 took (kept
// behind the small copies, it grew by their 40 MB).
TEST_F(GatewayDaemon, RoutersRestatedSmallerGiveTheirMemoryBack) {
  Peer agent("127.0.0.16");
  ASSERT_TRUE(agent.Ok());
  ASSERT_TRUE(agent.WaitReceived(kGreetingBytes - 1));
  // Routes 'first' to 'first' + 7, each of 'subnets' subnets.
  auto routes = [](uint64_t first, int subnets) {
    LcpDpMsg msg;
    for (uint64_t uuid = first; uuid < first + 8; ++uuid) {
      AddRoute(msg, uuid, subnets);
    }
    msg.set_atomic_update_end(true);
    return Frame(msg.SerializeAsString());
  };
  long start = SettledRssKb(run_->Pid());
  size_t mark = run_->LogCount();
  ASSERT_TRUE(agent.Write(routes(100, 30000)));
  long large = SettledRssKb(run_->Pid());
  ASSERT_TRUE(agent.Write(routes(100, 1)));
  ASSERT_TRUE(agent.Write(routes(200, 30000)));
  long again = SettledRssKb(run_->Pid());
  std::printf("RSS kB: start %ld, 8 routers of 30,000 subnets %ld, restated with one and 8 more of 30,000 %ld\n", start,
              large, again);
  EXPECT_EQ(run_->CountLogs("refused", mark), 0u);
  EXPECT_TRUE(agent.Drain(100)) << "the agent is kept";
  // What the first 8 took is their copies and, about as much, their
  // frame's parse, freed since.
  EXPECT_LT(again - large, (large - start) / 4) << "the restated routers kept their subnets";
}

// A frame of a million router configurations of one empty subnet each (6
// MB, under the 10 MiB an agent that stores nothing may send), whose parse
// would take about 300 MiB: it is stopped at the agent's 128 MiB of heap and
// the connection closed; a second agent's such frame then takes the memory
// the first one's gave back.
TEST_F(GatewayDaemon, AFramesParseIsStoppedAtItsAgentsBoundOfHeap) {
  LcpDpMsg empty;
  for (int i = 0; i < 1000000; ++i) {
    empty.mutable_l3_update()->add_cfg_msg()->mutable_subnet_update()->add_added();
  }
  const std::string frame = Frame(empty.SerializeAsString());
  empty.Clear();
  long start = SettledRssKb(run_->Pid());
  long after[2] = {0, 0};
  for (int round = 0; round < 2; ++round) {
    Peer agent(round == 0 ? "127.0.0.17" : "127.0.0.18");
    ASSERT_TRUE(agent.Ok());
    size_t mark = run_->LogCount();
    agent.Write(frame);  // cut short by the close, or written whole
    EXPECT_GE(run_->WaitForLog("bytes of heap of frames being parsed, past 134217728, closed", mark, 60000), 0);
    EXPECT_FALSE(agent.WaitReceived(1u << 20)) << "the connection is closed";
    after[round] = SettledRssKb(run_->Pid());
  }
  std::printf("RSS kB: start %ld, after the first frame %ld, after the second %ld\n", start, after[0], after[1]);
  EXPECT_LT(after[1] - after[0], (after[0] - start) / 2) << "the first parse's remains were kept";
}

// One frame of VTEP updates (which go to remote agents only), 1,500 VTEPs
// of 1 kB each for each of VNIs 7100-7103 (6 MB under the agent's 8 MiB),
// all added or all withdrawn.
std::string VtepRound(bool add) {
  LcpDpMsg msg;
  for (int vni = 0; vni < 4; ++vni) {
    auto *update = msg.mutable_l2_update()->add_mapping_update();
    update->set_type(com::dravon::orv::l2::L2MappingUpdateMsg::VTEP);
    update->mutable_vn_instance()->set_vni(static_cast<uint32_t>(7100 + vni));
    for (int i = 0; i < 1500; ++i) {
      auto *item = update->add_items();
      item->set_op(add ? com::dravon::orv::l2::L2UpdateMappingItemMsg::ADD
                       : com::dravon::orv::l2::L2UpdateMappingItemMsg::DEL);
      item->mutable_vtep()->mutable_vtep_label()->set_label(static_cast<uint32_t>(vni * 4096 + i));
      item->mutable_vtep()->mutable_segment_id()->set_ipv6(std::string(1000, 'v'));
    }
  }
  msg.set_atomic_update_end(true);
  return Frame(msg.SerializeAsString());
}

// An agent that declares VNIs and never reads: every update another agent
// sends for them is queued for it, up to the 32 MiB that may wait for one
// address; then it is closed with a line, and the gateway's memory stays
// near that bound.
TEST_F(GatewayDaemon, WhatWaitsForAnAgentThatDoesNotReadIsBounded) {
  Peer deaf("127.0.0.16");
  ASSERT_TRUE(deaf.Ok());
  ASSERT_TRUE(deaf.WaitReceived(kGreetingBytes - 1));
  LcpDpMsg declare;
  for (int vni = 0; vni < 4; ++vni) {
    auto *update = declare.mutable_l2_update()->add_mapping_update();
    update->mutable_vn_instance()->set_vni(static_cast<uint32_t>(7100 + vni));
    auto *item = update->add_items();
    item->set_op(com::dravon::orv::l2::L2UpdateMappingItemMsg::ADD);
    item->mutable_vm_mac()->mutable_vm_mac()->set_mac(0x005056300000ull + static_cast<uint64_t>(vni));
  }
  declare.set_atomic_update_end(true);
  ASSERT_TRUE(deaf.Write(Frame(declare.SerializeAsString())));
  Peer sender("127.0.0.17");
  ASSERT_TRUE(sender.Ok());
  const std::string add = VtepRound(true);
  const std::string del = VtepRound(false);
  long start = SettledRssKb(run_->Pid());
  size_t mark = run_->LogCount();
  const char kClosed[] = "bytes waiting to be written over its connections, past 33554432, closed";
  // About 6 MB go to the deaf agent a round: 20 rounds are 120 MB.
  int rounds = 0;
  for (; rounds < 20 && run_->CountLogs(kClosed, mark) == 0; ++rounds) {
    ASSERT_TRUE(sender.Write(rounds % 2 == 0 ? add : del));
    if (rounds >= 4) {
      run_->WaitForLog(kClosed, mark, 2000);
    }
  }
  EXPECT_GE(run_->WaitForLog(kClosed, mark, 60000), 0) << "after " << rounds << " rounds";
  long end = SettledRssKb(run_->Pid());
  std::printf("after %d rounds RSS kB: start %ld, end %ld\n", rounds, start, end);
  EXPECT_LT(end - start, 2 * 32 * 1024 + 32 * 1024) << "kept more than what may wait for the deaf agent";
}

// One frame of 'count' MACs of VNI 'vni' from MAC 'first' on, each with
// its VTEP's addresses, in one update or in one-MAC updates, that ends an
// atomic update or not.
std::string MacFrame(uint32_t vni, uint64_t first, int count, bool add, bool end, bool oneUpdate = false) {
  LcpDpMsg msg;
  com::dravon::orv::l2::L2MappingUpdateMsg *update = nullptr;
  for (int i = 0; i < count; ++i) {
    if (update == nullptr || !oneUpdate) {
      update = msg.mutable_l2_update()->add_mapping_update();
      update->set_type(com::dravon::orv::l2::L2MappingUpdateMsg::VM_MAC);
      update->mutable_vn_instance()->set_vni(vni);
    }
    auto *item = update->add_items();
    item->set_op(add ? com::dravon::orv::l2::L2UpdateMappingItemMsg::ADD
                     : com::dravon::orv::l2::L2UpdateMappingItemMsg::DEL);
    auto *mac = item->mutable_vm_mac();
    mac->mutable_vm_mac()->set_mac(first + static_cast<uint64_t>(i));
    mac->mutable_vtep_ip()->set_ipv6(std::string(16, '\x20'));
    mac->mutable_vtep_mac()->set_mac(0x020000000001ull);
  }
  if (end) {
    msg.set_atomic_update_end(true);
  }
  return msg.SerializeAsString();
}

std::string Declaration(uint32_t vni) {
  LcpDpMsg msg;
  auto *update = msg.mutable_l2_update()->add_mapping_update();
  update->mutable_vn_instance()->set_vni(vni);
  update->add_items()->set_op(com::dravon::orv::l2::L2UpdateMappingItemMsg::ADD);
  msg.set_atomic_update_end(true);
  return msg.SerializeAsString();
}

// Reads what 'reader' receives into 'view' until 'done' holds (at most
// 120 s).
template <typename Done>
bool ReadUntil(orvtest::RemoteAgentStandIn &reader, Vantic::PublicCloud::GwAgentView &view, Done done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (view.Update(reader) && !done() && std::chrono::steady_clock::now() < until) {
    reader.WaitCount(view.Frames() + 1, 1000);
  }
  return done();
}

// Agents that add and delete the same 4,096 MACs of a VNI round after round
// without ending their update, then go: what waited for their end is not
// kept, and the readers of the VNI hold exactly what a last agent ended its
// update with.
TEST_F(GatewayDaemon, RoundsWithoutAnAtomicEndAreNotKeptAndReachTheReadersNet) {
  const uint32_t vni = 9100;
  const uint64_t probeMac = 1u << 20;
  std::vector<std::unique_ptr<orvtest::RemoteAgentStandIn>> readers;
  std::vector<Vantic::PublicCloud::GwAgentView> views(2);
  for (const char *from : {"127.0.0.21", "127.0.0.22"}) {
    readers.emplace_back(new orvtest::RemoteAgentStandIn(5555, from));
    readers.back()->Connect();
    ASSERT_TRUE(readers.back()->WaitCount(1)) << "greeting";
    readers.back()->Send(Declaration(vni));
  }
  // A probe MAC tells that both readers hold what goes to the VNI.
  orvtest::RemoteAgentStandIn probe(5555, "127.0.0.20");
  probe.Connect();
  ASSERT_TRUE(probe.WaitCount(1));
  probe.Send(MacFrame(vni, probeMac, 1, true, true));
  for (size_t r = 0; r < readers.size(); ++r) {
    ASSERT_TRUE(ReadUntil(*readers[r], views[r], [&] { return views[r].Knows(vni, probeMac); }));
  }
  auto rounds = [&](orvtest::RemoteAgentStandIn &agent) {
    for (int round = 0; round < 10; ++round) {
      agent.Send(MacFrame(vni, 1, 4096, true, false, true));
      agent.Send(MacFrame(vni, 1, 4096, false, false, true));
    }
  };
  const long start = SettledRssKb(run_->Pid());
  std::vector<long> after;
  uint64_t held = 5000;
  for (const char *from : {"127.0.0.23", "127.0.0.24"}) {
    orvtest::RemoteAgentStandIn agent(5555, from);
    agent.Connect();
    ASSERT_TRUE(agent.WaitCount(1));
    rounds(agent);
    // A MAC it still holds: its deletion tells the readers it has gone.
    agent.Send(MacFrame(vni, ++held, 1, true, false));
    agent.Close();
    for (size_t r = 0; r < readers.size(); ++r) {
      ASSERT_TRUE(ReadUntil(*readers[r], views[r], [&] { return views[r].SawDeleted(vni, held); })) << from;
      EXPECT_EQ(views[r].Macs(vni), 1u) << from << ": only the probe";
    }
    after.push_back(SettledRssKb(run_->Pid()));
  }
  std::printf("RSS kB: start %ld, after each of two agents %ld %ld\n", start, after[0], after[1]);
  // Had what waited for three destinations been kept, each agent's 10
  // rounds would hold some 30 MB after it.
  EXPECT_LT(after[0] - start, 48 * 1024);
  EXPECT_LT(after[1] - after[0], 4 * 1024) << "what waited for an atomic end was kept";

  orvtest::RemoteAgentStandIn last(5555, "127.0.0.25");
  last.Connect();
  ASSERT_TRUE(last.WaitCount(1));
  // Its rounds in one-MAC updates, then 10 MACs that end its update.
  for (int round = 0; round < 3; ++round) {
    last.Send(MacFrame(vni, 1, 4096, true, false));
    last.Send(MacFrame(vni, 1, 4096, false, false));
  }
  last.Send(MacFrame(vni, 7000, 10, true, true));
  for (size_t r = 0; r < readers.size(); ++r) {
    EXPECT_TRUE(ReadUntil(*readers[r], views[r], [&] { return views[r].Knows(vni, 7009); }));
    EXPECT_EQ(views[r].Macs(vni), 11u) << "the probe and the last agent's 10";
  }
}

// Sources that store MACs by random interleaved ADD and DEL items (a key
// repeated within a list and across frames, updates left open and ended
// later), that close (FIN) or reset (RST) and come back, and destinations
// that declare their VNIs, one of them late: after each atomic end every
// destination's view, every frame it was sent added up, equals a model of
// what the sources stored; a probe from every source at the end shows that
// nothing else is on its way.
TEST_F(GatewayDaemon, EveryDestinationHoldsWhatItsSourcesStored) {
  using com::dravon::orv::l2::L2MappingUpdateMsg;
  using com::dravon::orv::l2::L2UpdateMappingItemMsg;
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto pick = [&random](unsigned n) { return static_cast<unsigned>(random() % n); };
  const uint32_t vnis[] = {9300, 9301};
  const int kSources = 3;
  const int kKeys = 8;  // per source, so that keys repeat
  // A source's MACs: its slot's own range; what it stored (its ended
  // updates) and what it has sent since its last end.
  struct Source {
    std::string from;
    std::unique_ptr<orvtest::RemoteAgentStandIn> agent;
    std::map<uint32_t, std::set<uint64_t>> stored;
    std::map<uint32_t, std::set<uint64_t>> open;  // the state once its update ends
    uint64_t base = 0;
  };
  std::vector<Source> sources(kSources);
  auto declare = [&](orvtest::RemoteAgentStandIn &agent, uint32_t vni) { agent.Send(Declaration(vni)); };
  auto connect = [&](Source &s) {
    s.agent.reset(new orvtest::RemoteAgentStandIn(5555, s.from));
    s.agent->Connect();
    ASSERT_TRUE(s.agent->WaitCount(1)) << s.from << ": greeting";
    for (uint32_t vni : vnis) {
      declare(*s.agent, vni);
    }
    s.stored.clear();
    s.open.clear();
  };
  for (int i = 0; i < kSources; ++i) {
    sources[i].from = "127.0.0." + std::to_string(31 + i);
    sources[i].base = (static_cast<uint64_t>(i) + 1) << 32;
    connect(sources[i]);
  }
  // Destinations: the first two declare both VNIs at once, the third the
  // second VNI only and late.
  struct Destination {
    std::unique_ptr<orvtest::RemoteAgentStandIn> agent;
    Vantic::PublicCloud::GwAgentView view;
    std::set<uint32_t> declared;
  };
  std::vector<Destination> dests(3);
  for (size_t d = 0; d < dests.size(); ++d) {
    dests[d].agent.reset(new orvtest::RemoteAgentStandIn(5555, "127.0.0." + std::to_string(41 + d)));
    dests[d].agent->Connect();
    ASSERT_TRUE(dests[d].agent->WaitCount(1));
    if (d < 2) {
      for (uint32_t vni : vnis) {
        declare(*dests[d].agent, vni);
        dests[d].declared.insert(vni);
      }
    }
  }
  auto expected = [&](const Destination &d, uint32_t vni) {
    std::set<uint64_t> macs;
    if (d.declared.count(vni) > 0) {
      for (const Source &s : sources) {
        auto found = s.stored.find(vni);
        if (found != s.stored.end()) {
          macs.insert(found->second.begin(), found->second.end());
        }
      }
    }
    return macs;
  };
  // Waits until every destination's view equals the model (at most 60 s:
  // only a broken run waits that long).
  auto converged = [&](const std::string &when) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (Destination &d : dests) {
      for (;;) {
        bool same = d.view.Update(*d.agent);
        for (uint32_t vni : vnis) {
          same = same && d.view.MacSet(vni) == expected(d, vni);
        }
        if (same) {
          break;
        }
        if (std::chrono::steady_clock::now() > until) {
          for (uint32_t vni : vnis) {
            if (d.view.MacSet(vni) == expected(d, vni)) {
              continue;
            }
            std::string got;
            std::string want;
            for (uint64_t mac : d.view.MacSet(vni)) {
              got += std::to_string(mac) + " ";
            }
            for (uint64_t mac : expected(d, vni)) {
              want += std::to_string(mac) + " ";
            }
            ADD_FAILURE() << when << ": VNI " << vni << " holds [" << got << "], its sources stored [" << want << "]";
          }
          return false;
        }
        d.agent->WaitCount(d.view.Frames() + 1, 200);
      }
    }
    return true;
  };
  const int kRounds = 60;
  int late = 10 + static_cast<int>(pick(30));
  for (int round = 0; round < kRounds; ++round) {
    const std::string when = "round " + std::to_string(round);
    // Declared between the sources' updates: one declared while an update
    // is open is sent what the gateway has applied of it so far.
    bool between = true;
    for (const Source &each : sources) {
      between = between && each.open.empty();
    }
    if (round >= late && dests[2].declared.empty() && between) {
      late = round;
      declare(*dests[2].agent, vnis[1]);
      dests[2].declared.insert(vnis[1]);
      ASSERT_TRUE(converged(when + ", a destination declared late"));
    }
    Source &s = sources[pick(kSources)];
    unsigned what = pick(20);
    if (what < 2) {
      // It goes, with a FIN or a reset: what it stored is withdrawn, what it
      // left open with it.
      if (what == 0) {
        s.agent->Close();
      } else {
        s.agent->Ok("reset");
      }
      s.stored.clear();
      s.open.clear();
      ASSERT_TRUE(converged(when + ", a source went"));
      connect(s);
      continue;
    }
    if (s.open.empty()) {
      s.open = s.stored;
    }
    int frames = 1 + static_cast<int>(pick(3));
    bool ended = false;
    for (int f = 0; f < frames; ++f) {
      LcpDpMsg msg;
      int updates = 1 + static_cast<int>(pick(2));
      for (int u = 0; u < updates; ++u) {
        uint32_t vni = vnis[pick(2)];
        L2MappingUpdateMsg *update = msg.mutable_l2_update()->add_mapping_update();
        update->set_type(L2MappingUpdateMsg::VM_MAC);
        update->mutable_vn_instance()->set_vni(vni);
        int items = 1 + static_cast<int>(pick(5));
        for (int i = 0; i < items; ++i) {
          uint64_t mac = s.base + pick(kKeys);
          bool add = pick(2) == 0;
          auto *item = update->add_items();
          item->set_op(add ? L2UpdateMappingItemMsg::ADD : L2UpdateMappingItemMsg::DEL);
          item->mutable_vm_mac()->mutable_vm_mac()->set_mac(mac);
          if (add) {
            s.open[vni].insert(mac);
          } else {
            s.open[vni].erase(mac);
          }
        }
      }
      ended = f + 1 == frames && pick(5) != 0;
      if (ended) {
        msg.set_atomic_update_end(true);
      }
      s.agent->Send(msg.SerializeAsString());
    }
    if (ended) {
      s.stored = s.open;
      s.open.clear();
      ASSERT_TRUE(converged(when + ", an update from " + s.from + " ended"));
    }
  }
  // A probe from every source ends what it left open; once every
  // destination holds them all, nothing sent before them is on its way.
  for (Source &s : sources) {
    if (s.open.empty()) {
      s.open = s.stored;
    }
    LcpDpMsg probe;
    L2MappingUpdateMsg *update = probe.mutable_l2_update()->add_mapping_update();
    update->set_type(L2MappingUpdateMsg::VM_MAC);
    update->mutable_vn_instance()->set_vni(vnis[1]);
    auto *item = update->add_items();
    item->set_op(L2UpdateMappingItemMsg::ADD);
    item->mutable_vm_mac()->mutable_vm_mac()->set_mac(s.base + 1000);
    probe.set_atomic_update_end(true);
    s.agent->Send(probe.SerializeAsString());
    s.open[vnis[1]].insert(s.base + 1000);
    s.stored = s.open;
    s.open.clear();
  }
  ASSERT_TRUE(converged("after the probes"));
  std::printf("seed %u: %d rounds, a destination declared late at round %d\n", seed, kRounds, late);
}

}  // namespace
