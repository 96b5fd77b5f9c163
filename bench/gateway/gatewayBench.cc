// The public cloud gateway's hot paths, each beside a baseline in the same
// run: merging an L2 update into a stored copy of 5,000 MACs (against
// copying that stored copy), a connection change over 10,000 stored items
// and 50 connections (against the same change with nothing stored), and
// frames echoed through OrvaTcpConnection on loopback (against a plain
// socket echo of the same frames), and the resident memory that 4,000 L2
// updates of 200 MACs from one remote agent add (against the same load from
// vantic's own side, which is not bounded), and what a remote agent's
// 4,096-item L2 update costs the gateway when it is refused (its VNI at the
// bound) and when it is accepted (it restates the stored MACs), each against
// parsing that update from its bytes in the same run, and the longest wait
// of another thread for the channel lock while such refused updates arrive
// as frames (against the time a frame's handling takes), and what a frame of
// small updates costs over a large stored router configuration or VNI
// (against parsing that frame), and the memory 1,024 agents at their exempt
// MACs keep (against the encoded bytes the bounds count), and the longest
// another agent waits for its greeting behind a 16 MB frame (against behind
// a small one), and what weighing a frame's parse as it grows costs (against
// the plain parse), what netting an agent's L2 changes costs what waits for
// its atomic end (against appending them), and the resident memory that
// eight agents' frames of empty router configurations leave once they are
// gone (against what their parses took at their peak).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "framework/logger.h"
#include "lcp_dp.pb.h"
#include "publicCloudGateway/adapters/gwCodec.h"
#include "orvChannel/ioWorker.h"
#include "publicCloudGateway/adapters/gwDescriptors.h"
#include "publicCloudGateway/adapters/gwPendingOutput.h"
#include "publicCloudGateway/adapters/gwSlicedParse.h"
#include "publicCloudGateway/adapters/orvaGWAdapter.h"
#include "publicCloudGateway/adapters/orvaTcpServer.h"
#include "publicCloudGateway/controller/gwController.h"
#include "../residentMemory.h"

namespace {

using com::dravon::orv::l2::L2MappingUpdateMsg;
using com::dravon::orv::l2::L2UpdateMappingItemMsg;
using com::dravon::orv::lcp::LcpDpMsg;
using namespace Vantic::PublicCloud;

L2MappingUpdateMsg Macs(int first, int count, L2UpdateMappingItemMsg::Operation op) {
  L2MappingUpdateMsg msg;
  msg.set_type(L2MappingUpdateMsg::VM_MAC);
  msg.mutable_vn_instance()->set_vni(5001);
  for (int i = first; i < first + count; ++i) {
    L2UpdateMappingItemMsg *item = msg.add_items();
    item->set_op(op);
    item->mutable_vm_mac()->mutable_vm_mac()->set_mac(static_cast<uint64_t>(i));
  }
  return msg;
}

const L2MappingUpdateMsg &Stored() {
  static const L2MappingUpdateMsg stored = Macs(0, 5000, L2UpdateMappingItemMsg::ADD);
  return stored;
}

void BM_CopyStoredMacs(benchmark::State &state) {
  for (auto _ : state) {
    L2MappingUpdateMsg copy(Stored());
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyStoredMacs);

void BM_MergeL2MappingInto5000Macs(benchmark::State &state) {
  // One new MAC and one removed, at the end of the stored list.
  L2MappingUpdateMsg incoming = Macs(5000, 1, L2UpdateMappingItemMsg::ADD);
  *incoming.add_items() = Macs(4999, 1, L2UpdateMappingItemMsg::DEL).items(0);
  for (auto _ : state) {
    L2MappingUpdateMsg copy(Stored());
    MergeL2Mapping(&incoming, false, copy);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_MergeL2MappingInto5000Macs);

class NullAdapter : public GWAdapter {
 public:
  std::vector<ConfigurationDesc> GetConfigurationDescs() override { return GatewayConfigurationDescs(); }
  void GWAdapterSend(const ConfigurationType &, const std::string &, const uint64_t &, const std::list<uint64_t> &,
                     bool) override {}
  void SendConfiguration(const ConfigurationType &, const google::protobuf::Message &, const std::list<uint64_t> &,
                         bool) override {}
};

// 'items' transport-node configurations from connection 0 and 50 remote
// connections; each iteration brings connection 60 up and down again.
void BM_NotifyConnectionChange(benchmark::State &state) {
  Vantic::Logger::logLevel = Vantic::LVL_ERROR;
  GWController controller;
  controller.RegisterAdapter(std::make_shared<NullAdapter>());
  for (uint64_t c = 2; c < 52; ++c) {
    controller.NotifyConnectionChange(c, true);
  }
  for (int64_t i = 0; i < state.range(0); ++i) {
    com::dravon::orv::config::OrvConfigDeltaMsg tn;
    tn.set_operation(com::dravon::orv::config::OrvConfigDeltaMsg::UPDATE_OP);
    tn.set_entity_type(com::dravon::orv::config::TRANSPORT_NODE);
    tn.mutable_entity_id()->set_right(static_cast<uint64_t>(i + 1));
    controller.NotifyConfigurationChange(&tn, CONFIG_TYPE_CONFIG_APP_TN, "00000000-0000-0000-0000-" + std::to_string(i),
                                         0, false, false);
  }
  for (auto _ : state) {
    controller.NotifyConnectionChange(60, true);
    controller.NotifyConnectionChange(60, false);
  }
}
BENCHMARK(BM_NotifyConnectionChange)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond);

// 1,024 remote connections come up one after the other, each declaring a
// VNI of its own with one VTEP and one MAC once it is up (a declaration
// goes to connection 0, the VTEP and the MAC to agents of the same VNI:
// none), against the same connections declaring nothing, in the same
// iteration. A change costs what it concerns when the ratio stays small.
void ConnectionsUp(bool declare) {
  GWController controller;
  controller.RegisterAdapter(std::make_shared<NullAdapter>());
  for (uint64_t c = 2; c < 2 + 1024; ++c) {
    controller.NotifyConnectionChange(c, true);
    if (!declare) {
      continue;
    }
    L2MappingUpdateMsg vni;
    vni.mutable_vn_instance()->set_vni(static_cast<uint32_t>(c));
    vni.add_items()->set_op(L2UpdateMappingItemMsg::ADD);
    const std::string id = std::to_string(c);
    controller.NotifyConfigurationChange(&vni, CONFIG_TYPE_L2_VNI, id, c, false, true);
    vni.set_type(L2MappingUpdateMsg::VTEP);
    controller.NotifyConfigurationChange(&vni, CONFIG_TYPE_L2_VTEP, id, c, false, false);
    L2MappingUpdateMsg mac = Macs(static_cast<int>(c), 1, L2UpdateMappingItemMsg::ADD);
    mac.mutable_vn_instance()->set_vni(static_cast<uint32_t>(c));
    controller.NotifyConfigurationChange(&mac, CONFIG_TYPE_L2_VM_MAC, id, c, false, false);
  }
}
void BM_1024ConnectionsEachDeclaringAVni(benchmark::State &state) {
  Vantic::Logger::logLevel = Vantic::LVL_ERROR;
  typedef std::chrono::steady_clock Clock;
  Clock::duration declaring{};
  Clock::duration nothing{};
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    ConnectionsUp(false);
    Clock::time_point t1 = Clock::now();
    ConnectionsUp(true);
    declaring += Clock::now() - t1;
    nothing += t1 - t0;
  }
  state.counters["declaring_over_nothing"] =
      nothing.count() > 0 ? static_cast<double>(declaring.count()) / static_cast<double>(nothing.count()) : 0;
}
BENCHMARK(BM_1024ConnectionsEachDeclaringAVni)->Unit(benchmark::kMillisecond);

const size_t kFrameLen = 1024;

std::string Frame() {
  std::string f(kFrameLen, 'x');
  f[0] = f[1] = 0;
  f[2] = 0;
  f[3] = 0;
  f[4] = static_cast<char>(kFrameLen >> 8);
  f[5] = static_cast<char>(kFrameLen & 0xff);
  return f;
}

bool ReadAll(int fd, char *p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) {
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int Connect(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
    std::abort();
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The settings of an adapter on a port of its own, with no host-agent link
// to reach and no log.
GwAdapterSettings ListeningSettings() {
  Vantic::Logger::logLevel = Vantic::LVL_NONE;
  Vantic::Logger::outputToConsole = false;
  GwAdapterSettings settings;
  settings.linkPath = "/nonexistent/orva_link";
  settings.port = 0;
  return settings;
}

// A connection to the gateway on 'port' from 'address' that has read its
// greeting, or -1.
int ConnectFrom(const std::string &address, unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in from;
  std::memset(&from, 0, sizeof from);
  from.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &from.sin_addr);
  struct sockaddr_in to = from;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  char greeting[12];
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<struct sockaddr *>(&to), sizeof to) != 0 || !ReadAll(fd, greeting, sizeof greeting)) {
    close(fd);
    return -1;
  }
  return fd;
}

void RoundTrips(benchmark::State &state, int fd) {
  std::string frame = Frame();
  std::string back(kFrameLen, '\0');
  for (auto _ : state) {
    if (send(fd, frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size()) ||
        !ReadAll(fd, &back[0], back.size())) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameLen));
}

// A listening socket on a loopback port of its own, which '*port' gets.
int LoopbackListener(unsigned short *port) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) {
    std::abort();
  }
  *port = ntohs(addr.sin_port);
  return listener;
}

void BM_PlainSocketEcho(benchmark::State &state) {
  unsigned short port = 0;
  int listener = LoopbackListener(&port);
  std::thread echo([listener] {
    int fd = accept(listener, nullptr, nullptr);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string buf(kFrameLen, '\0');
    // Cut by the same header as the gateway does, then written back.
    while (ReadAll(fd, &buf[0], 6)) {
      size_t total = static_cast<size_t>(static_cast<unsigned char>(buf[4])) << 8 | static_cast<unsigned char>(buf[5]);
      if (!ReadAll(fd, &buf[6], total - 6) || send(fd, buf.data(), total, 0) != static_cast<ssize_t>(total)) {
        break;
      }
    }
    close(fd);
  });
  int fd = Connect(port);
  RoundTrips(state, fd);
  close(fd);
  echo.join();
  close(listener);
}
BENCHMARK(BM_PlainSocketEcho);

class Echo : public Vantic::OrvaTcpConnectionListener {
 public:
  explicit Echo(Vantic::OrvaTcpServer *server) : server_(server) {}
  void OnConnectionStatus(uint64_t &, bool) override {}
  void OnData(uint64_t &id, const unsigned char *frame, size_t length) override { server_->Send(id, frame, length); }

 private:
  Vantic::OrvaTcpServer *server_;
};

void BM_OrvaTcpConnectionEcho(benchmark::State &state) {
  Vantic::Logger::logLevel = Vantic::LVL_ERROR;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  auto server = std::make_shared<Vantic::OrvaTcpServer>(io, 0);
  server->AddListener(std::make_shared<Echo>(server.get()));
  server->Start();
  std::thread runner([&io] { io.run(); });
  int fd = Connect(server->Port());
  RoundTrips(state, fd);
  close(fd);
  work.reset();
  io.stop();
  runner.join();
}
BENCHMARK(BM_OrvaTcpConnectionEcho);

using orvbench::ResidentMiB;

// An adapter that logs nothing, never opens its link nor starts its thread;
// the caller stands for the gateway thread.
std::shared_ptr<OrvaGWAdapter> QuietAdapter(GWController &controller) {
  Vantic::Logger::logLevel = Vantic::LVL_NONE;
  Vantic::Logger::outputToConsole = false;
  GwAdapterSettings settings;
  settings.linkPath = "/nonexistent/orva_link";
  settings.port = 0;
  auto adapter = std::make_shared<OrvaGWAdapter>([](const LcpDpMsg &) {}, settings, &controller);
  controller.RegisterAdapter(adapter);
  return adapter;
}

// 4,096 MACs of VNI 5001 from 'from' on, as one whole update.
LcpDpMsg Macs4096(int from) {
  LcpDpMsg msg;
  *msg.mutable_l2_update()->add_mapping_update() = Macs(from, 4096, L2UpdateMappingItemMsg::ADD);
  msg.set_atomic_update_end(true);
  return msg;
}

LcpDpMsg MacUpdate(int update) {
  LcpDpMsg msg;
  L2MappingUpdateMsg *macs = msg.mutable_l2_update()->add_mapping_update();
  *macs = Macs(update * 200, 200, L2UpdateMappingItemMsg::ADD);
  macs->mutable_vn_instance()->set_vni(static_cast<uint32_t>(10000 + update));
  msg.set_atomic_update_end(true);
  return msg;
}

// 4,000 updates of 200 MACs, each for a VNI of its own, from 'source'
// through the adapter's whole handling. Reports the resident memory the
// first 1,000 and the last 3,000 updates added, in MiB.
void L2Load(benchmark::State &state, uint64_t source) {
  GWController controller;
  std::shared_ptr<OrvaGWAdapter> adapter = QuietAdapter(controller);
  std::recursive_mutex &lock = ORVChannel::IOWorker::GetMutex();
  double start = 0;
  double at1000 = 0;
  double end = 0;
  for (auto _ : state) {
    start = ResidentMiB();
    for (int i = 0; i < 4000; ++i) {
      if (i == 1000) {
        at1000 = ResidentMiB();
      }
      LcpDpMsg msg = MacUpdate(i);
      std::lock_guard<std::recursive_mutex> guard(lock);
      adapter->HandleMsg_(msg, source);
    }
    end = ResidentMiB();
  }
  state.counters["rss_first_1000_mib"] = at1000 - start;
  state.counters["rss_last_3000_mib"] = end - at1000;
  state.counters["stored_entries"] = static_cast<double>(adapter->CountL2Entries(source));
}

// A remote agent: past the bound every update is refused.
void BM_RemoteAgentL2Load(benchmark::State &state) { L2Load(state, 5); }
// Baseline: vantic's own side, which is not bounded, stores all 800,000.
void BM_OwnSideL2Load(benchmark::State &state) { L2Load(state, 0); }
BENCHMARK(BM_RemoteAgentL2Load)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnSideL2Load)->Iterations(1)->Unit(benchmark::kMillisecond);

// 1,024 remote agents (one connection and address each) that each store
// 1,024 MACs of a VNI of their own, the entries the gateway-wide bound
// leaves out of each: the resident memory and the heap they add, the heap
// and the encoded bytes the store counts of them, and that memory over the
// heap counted (near 1 when the bounds hold in memory). Freed memory goes
// back first, so what ran before does not serve it.
void BM_1024AgentsAtTheirExemptMacs(benchmark::State &state) {
  GWController controller;
  std::shared_ptr<OrvaGWAdapter> adapter = QuietAdapter(controller);
  std::recursive_mutex &lock = ORVChannel::IOWorker::GetMutex();
  double added = 0;
  double heap = 0;
  size_t counted = 0;
  size_t encoded = 0;
  for (auto _ : state) {
    orvbench::ReleaseFreedMemory();
    double start = ResidentMiB();
    double heapStart = orvbench::HeapInUseMiB();
    for (uint64_t agent = 0; agent < 1024; ++agent) {
      const uint64_t source = 2 + agent;
      LcpDpMsg msg;
      L2MappingUpdateMsg *macs = msg.mutable_l2_update()->add_mapping_update();
      *macs = Macs(static_cast<int>(agent * 1024), 1024, L2UpdateMappingItemMsg::ADD);
      macs->mutable_vn_instance()->set_vni(static_cast<uint32_t>(20000 + agent));
      msg.set_atomic_update_end(true);
      std::lock_guard<std::recursive_mutex> guard(lock);
      adapter->BindAgent(source, "10.1." + std::to_string(agent / 256) + "." + std::to_string(agent % 256));
      adapter->HandleMsg_(msg, source);
      counted += adapter->Store().HeapOfAgent(adapter->Store().AgentOf(source));
      encoded += adapter->Store().BytesOfAgent(adapter->Store().AgentOf(source));
    }
    added = ResidentMiB() - start;
    heap = orvbench::HeapInUseMiB() - heapStart;
  }
  state.counters["rss_mib"] = added;
  state.counters["heap_mib"] = heap;
  state.counters["counted_mib"] = static_cast<double>(counted) / (1024.0 * 1024.0);
  state.counters["encoded_mib"] = static_cast<double>(encoded) / (1024.0 * 1024.0);
  state.counters["rss_over_counted"] = counted > 0 ? added * 1024.0 * 1024.0 / static_cast<double>(counted) : 0;
}
BENCHMARK(BM_1024AgentsAtTheirExemptMacs)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same 1,024 agents as the gateway meets them: each connects from an
// address of its own, reads its greeting and sends its 1,024 MACs in one
// frame. The gateway's resident memory they add (the process's, which the
// agents' sockets add nothing to), the heap and bytes the ledger counts of
// them (what they store and the receive buffers and send queues they hold),
// and that memory over what is counted.
void BM_1024ConnectedAgentsAtTheirExemptMacs(benchmark::State &state) {
  const int agents = 1024;
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_max < 2 * agents + 64) {
    state.SkipWithError("too few descriptors for the agents and their connections");
    return;
  }
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  GWController controller;
  GwAdapterSettings settings = ListeningSettings();
  auto adapter = std::make_shared<OrvaGWAdapter>([](const LcpDpMsg &) {}, settings, &controller);
  adapter->Start();
  auto address = [](int agent) {
    return "127.1." + std::to_string(agent / 250) + "." + std::to_string(agent % 250 + 1);
  };
  std::vector<int> fds;
  double added = 0;
  size_t counted = 0;
  for (auto _ : state) {
    orvbench::ReleaseFreedMemory();
    const double start = ResidentMiB();
    for (int agent = 0; agent < agents; ++agent) {
      int fd = ConnectFrom(address(agent), adapter->Port());
      if (fd < 0) {
        state.SkipWithError("an agent could not connect");
        return;
      }
      LcpDpMsg msg;
      L2MappingUpdateMsg *macs = msg.mutable_l2_update()->add_mapping_update();
      *macs = Macs(agent * 1024, 1024, L2UpdateMappingItemMsg::ADD);
      macs->mutable_vn_instance()->set_vni(static_cast<uint32_t>(20000 + agent));
      msg.set_atomic_update_end(true);
      const std::string frame = EncodeGwFrame(0, msg);
      if (send(fd, frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size())) {
        state.SkipWithError("an agent could not send");
        return;
      }
      fds.push_back(fd);
    }
    // Until every agent's MACs are stored.
    for (bool all = false; !all;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      adapter->RunOnGatewayThread([&] {
        all = true;
        for (int agent = 0; agent < agents && all; ++agent) {
          all = adapter->Store().EntriesOfAgent(address(agent)) == 1024;
        }
      });
    }
    added = ResidentMiB() - start;
    adapter->RunOnGatewayThread([&] {
      counted = adapter->Server().ReceiveBytesInAll() + adapter->Server().QueuedInAll();
      for (int agent = 0; agent < agents; ++agent) {
        counted += adapter->Store().HeapOfAgent(address(agent));
      }
    });
  }
  for (int fd : fds) {
    close(fd);
  }
  while (adapter->Server().OpenConnections() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  adapter->Stop();
  state.counters["rss_mib"] = added;
  state.counters["counted_mib"] = static_cast<double>(counted) / (1024.0 * 1024.0);
  state.counters["rss_over_counted"] = counted > 0 ? added * 1024.0 * 1024.0 / static_cast<double>(counted) : 0;
}
BENCHMARK(BM_1024ConnectedAgentsAtTheirExemptMacs)->Iterations(1)->Unit(benchmark::kMillisecond);

// Microseconds from 'send' to the whole frame read from 'reader'; -1 on
// failure.
int64_t SendToRead(int reader, const std::function<bool()> &send) {
  auto start = std::chrono::steady_clock::now();
  if (!send()) {
    return -1;
  }
  char header[6];
  if (!ReadAll(reader, header, sizeof header)) {
    return -1;
  }
  size_t total = static_cast<size_t>(static_cast<unsigned char>(header[2])) << 24 |
                 static_cast<size_t>(static_cast<unsigned char>(header[3])) << 16 |
                 static_cast<size_t>(static_cast<unsigned char>(header[4])) << 8 |
                 static_cast<unsigned char>(header[5]);
  std::string rest(total - 6, '\0');
  if (total > 6 && !ReadAll(reader, &rest[0], rest.size())) {
    return -1;
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

// 400 one-MAC changes, each its own atomic update, from one remote agent to
// another that holds the VNI, through the whole gateway: the worst time
// from the source's send to the holder's whole frame, against the worst of
// 400 plain sends of a frame of the same size from socket to socket on
// loopback in the same run (both sides with the gateway's socket options).
// A frame held back for a delayed acknowledgement shows as 40 ms.
void BM_WorstOfOneMacChangesOverPlainSend(benchmark::State &state) {
  GWController controller;
  GwAdapterSettings settings = ListeningSettings();
  auto adapter = std::make_shared<OrvaGWAdapter>([](const LcpDpMsg &) {}, settings, &controller);
  adapter->Start();
  int holder = ConnectFrom("127.0.0.61", adapter->Port());
  int source = ConnectFrom("127.0.0.62", adapter->Port());
  if (holder < 0 || source < 0) {
    state.SkipWithError("the agents could not connect");
    return;
  }
  LcpDpMsg declaration;
  L2MappingUpdateMsg *vni = declaration.mutable_l2_update()->add_mapping_update();
  vni->mutable_vn_instance()->set_vni(5001);
  vni->add_items()->set_op(L2UpdateMappingItemMsg::ADD);
  declaration.set_atomic_update_end(true);
  const std::string declared = EncodeGwFrame(0, declaration);
  send(holder, declared.data(), declared.size(), 0);
  auto change = [](int i) {
    LcpDpMsg msg;
    *msg.mutable_l2_update()->add_mapping_update() =
        Macs(i / 2, 1, i % 2 == 0 ? L2UpdateMappingItemMsg::ADD : L2UpdateMappingItemMsg::DEL);
    msg.set_atomic_update_end(true);
    return EncodeGwFrame(0, msg);
  };
  // The first change tells that the holder's declaration is in.
  const std::string first = change(0);
  if (SendToRead(holder, [&] { return send(source, first.data(), first.size(), 0) > 0; }) < 0) {
    state.SkipWithError("the first change did not reach the holder");
    return;
  }
  // The plain baseline: a loopback TCP connection, both ends with
  // TCP_NODELAY as the gateway's sockets have it.
  unsigned short port = 0;
  int listener = LoopbackListener(&port);
  int plainOut = Connect(port);
  int plainIn = accept(listener, nullptr, nullptr);
  int one = 1;
  setsockopt(plainIn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int64_t worst = 0;
  int64_t plainWorst = 0;
  for (auto _ : state) {
    for (int i = 1; i <= 400; ++i) {
      const std::string frame = change(i);
      int64_t through = SendToRead(holder, [&] { return send(source, frame.data(), frame.size(), 0) > 0; });
      // The same bytes as the source sent: what reaches the holder is the
      // same change, of about the same size.
      int64_t direct = SendToRead(plainIn, [&] { return send(plainOut, frame.data(), frame.size(), 0) > 0; });
      if (through < 0 || direct < 0) {
        state.SkipWithError("a change was lost");
        break;
      }
      worst = std::max(worst, through);
      plainWorst = std::max(plainWorst, direct);
    }
  }
  close(plainOut);
  close(plainIn);
  close(listener);
  close(holder);
  close(source);
  while (adapter->Server().OpenConnections() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  adapter->Stop();
  state.counters["worst_us"] = static_cast<double>(worst);
  state.counters["plain_worst_us"] = static_cast<double>(plainWorst);
  state.counters["worst_over_plain_worst"] = plainWorst > 0 ? static_cast<double>(worst) / plainWorst : 0;
}
BENCHMARK(BM_WorstOfOneMacChangesOverPlainSend)->Iterations(1)->Unit(benchmark::kMillisecond);

// 8 VNIs of 4,096 MACs from 'first' on: one agent's bound of 32,768.
LcpDpMsg FullAgent(uint64_t first) {
  LcpDpMsg msg;
  for (int vni = 0; vni < 8; ++vni) {
    L2MappingUpdateMsg *macs = msg.mutable_l2_update()->add_mapping_update();
    *macs = Macs(static_cast<int>(first) + vni * 4096, 4096, L2UpdateMappingItemMsg::ADD);
    macs->mutable_vn_instance()->set_vni(static_cast<uint32_t>(20000 + vni));
  }
  msg.set_atomic_update_end(true);
  return msg;
}

// 32 connections from one address each sending a full agent's worth of
// MACs: the heap (and the resident memory) the first connection added
// against what the 31 others added, and the entries stored (the bound holds
// per address, so the others store nothing). Freed memory goes back first,
// so what ran before does not serve it.
void BM_OneAddressManyConnections(benchmark::State &state) {
  GWController controller;
  std::shared_ptr<OrvaGWAdapter> adapter = QuietAdapter(controller);
  std::recursive_mutex &lock = ORVChannel::IOWorker::GetMutex();
  double start = 0;
  double first = 0;
  double end = 0;
  double heapStart = 0;
  double heapFirst = 0;
  double heapEnd = 0;
  size_t stored = 0;
  for (auto _ : state) {
    orvbench::ReleaseFreedMemory();
    start = ResidentMiB();
    heapStart = orvbench::HeapInUseMiB();
    for (uint64_t c = 0; c < 32; ++c) {
      LcpDpMsg msg = FullAgent(c * 40000);
      std::lock_guard<std::recursive_mutex> guard(lock);
      adapter->BindAgent(2 + c, "10.0.0.1");
      adapter->HandleMsg_(msg, 2 + c);
      if (c == 0) {
        first = ResidentMiB();
        heapFirst = orvbench::HeapInUseMiB();
      }
    }
    end = ResidentMiB();
    heapEnd = orvbench::HeapInUseMiB();
    std::lock_guard<std::recursive_mutex> guard(lock);
    stored = adapter->L2EntriesOfAgent("10.0.0.1");
  }
  state.counters["rss_first_connection_mib"] = first - start;
  state.counters["rss_31_more_mib"] = end - first;
  state.counters["heap_first_connection_mib"] = heapFirst - heapStart;
  state.counters["heap_31_more_mib"] = heapEnd - heapFirst;
  // All 32 against the first alone: what the first leaves for a later
  // update to free (about 6 MiB here) makes the 31 others' own figure
  // negative, which no goal could fail on.
  state.counters["all_over_first"] = (heapEnd - heapStart) / (heapFirst - heapStart);
  state.counters["stored_entries"] = static_cast<double>(stored);
}
BENCHMARK(BM_OneAddressManyConnections)->Iterations(1)->Unit(benchmark::kMillisecond);

// The remote agent that reads what a frame changes (connection 6).
const uint64_t kReader = 6;

// What is stored goes to the reader once it has said 'reader' (the VNI it
// declares, the router it joins), or to no one when 'reader' is empty.
struct Reading {
  LcpDpMsg reader;
  ConfigurationType type = CONFIG_TYPE_INVALID;
  std::string id;  // of the stored item the reader is to hold
};

// A remote agent (connection 5) holds 'stored'; each iteration parses
// 'frame' (the baseline) and hands it to the adapter, which sends what it
// changes to the reader, up to the frame written for it. 'unchanged' says
// whether what is stored is still as the run needs it.
void FrameAgainstParse(benchmark::State &state, const LcpDpMsg &stored, const LcpDpMsg &frame,
                       const std::function<bool(OrvaGWAdapter &)> &unchanged, const Reading &reading = Reading()) {
  GWController controller;
  std::shared_ptr<OrvaGWAdapter> adapter = QuietAdapter(controller);
  std::recursive_mutex &lock = ORVChannel::IOWorker::GetMutex();
  const uint64_t source = 5;
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    adapter->BindAgent(source, "10.0.0.9");
    if (reading.type != CONFIG_TYPE_INVALID) {
      uint64_t reader = kReader;
      adapter->OnConnectionStatus(reader, true);
      adapter->HandleMsg_(reading.reader, reader);
    }
    adapter->HandleMsg_(stored, source);
    if (reading.type != CONFIG_TYPE_INVALID && controller.Desc(reading.type)->GetDest_(reading.id, source).count(kReader) == 0) {
      state.SkipWithError("the stored item does not reach the reader");
      return;
    }
  }
  const std::string bytes = frame.SerializeAsString();
  typedef std::chrono::steady_clock Clock;
  Clock::duration parse{};
  Clock::duration handle{};
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    LcpDpMsg msg;
    msg.ParseFromString(bytes);
    Clock::time_point t1 = Clock::now();
    {
      std::lock_guard<std::recursive_mutex> guard(lock);
      adapter->HandleMsg_(msg, source);
    }
    handle += Clock::now() - t1;
    parse += t1 - t0;
  }
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (!unchanged(*adapter)) {
    state.SkipWithError("what is stored changed");
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes.size());
  state.counters["stored_heap_mib"] = static_cast<double>(adapter->Store().HeapOfAgent("10.0.0.9")) / (1024.0 * 1024.0);
  state.counters["handle_over_parse"] = parse.count() > 0 ? static_cast<double>(handle.count()) / parse.count() : 0;
}

// VNI 5001 holds 4,096 MACs from 0 on; the frame is an update of 4,096
// MACs from 'first' on: from 4,096 on it is refused (the VNI is at its
// bound), from 0 on it is accepted and changes nothing.
void L2UpdateAgainstParse(benchmark::State &state, int first) {
  FrameAgainstParse(state, Macs4096(0), Macs4096(first),
                    [](OrvaGWAdapter &adapter) { return adapter.CountL2Entries(5) == 4096; });
}

void BM_RefusedL2Update4096(benchmark::State &state) { L2UpdateAgainstParse(state, 4096); }
void BM_AcceptedL2Update4096(benchmark::State &state) { L2UpdateAgainstParse(state, 0); }
BENCHMARK(BM_RefusedL2Update4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AcceptedL2Update4096)->Unit(benchmark::kMillisecond);

// A small frame costs about its parse when the ratio stays small, whatever
// is stored.
void SmallFrameAgainstParse(benchmark::State &state, const LcpDpMsg &stored, const LcpDpMsg &small,
                            const Reading &reading) {
  FrameAgainstParse(
      state, stored, small, [](OrvaGWAdapter &adapter) { return adapter.StoredCount(5) > 0; }, reading);
}

com::dravon::orv::l3::L3ConfigMsg *Route(LcpDpMsg &msg) {
  auto *cfg = msg.mutable_l3_update()->add_cfg_msg();
  cfg->set_router_id(7);
  cfg->set_entity_type(com::dravon::orv::config::STATIC_ROUTE);
  cfg->mutable_entity_uuid()->set_right(3);
  return cfg;
}

// A router configuration of 600,000 subnets (5.4 MB) stored, which an agent
// that joined the router holds; a frame of 200 updates of it that each set
// one tunable (about 6.7 kB), which go to that agent.
void BM_TunableUpdatesOfALargeRouter(benchmark::State &state) {
  LcpDpMsg stored;
  auto *cfg = Route(stored);
  cfg->mutable_entity_update()->set_operation(com::dravon::orv::l3::L3EntityUpdateMsg::UPDATE_OP);
  for (int i = 0; i < 600000; ++i) {
    auto *subnet = cfg->mutable_subnet_update()->add_added();
    subnet->add_ipv4(0x0a000000u + static_cast<uint32_t>(i));
    subnet->set_prefix_length(32);
  }
  stored.set_atomic_update_end(true);
  LcpDpMsg small;
  for (int i = 0; i < 200; ++i) {
    auto *update = Route(small);
    update->mutable_tunable_update()->set_name("mtu");
    update->mutable_tunable_update()->set_value(static_cast<uint32_t>(1000 + i));
  }
  small.set_atomic_update_end(true);
  Reading reading;
  auto *join = reading.reader.mutable_l3_update()->add_cfg_msg();
  join->set_router_id(7);
  join->mutable_entity_update()->set_operation(com::dravon::orv::l3::L3EntityUpdateMsg::UPDATE_OP);
  reading.reader.set_atomic_update_end(true);
  reading.type = CONFIG_TYPE_L3_GOMB;
  reading.id = "00000000-0000-0000-0000-000000000003";
  SmallFrameAgainstParse(state, stored, small, reading);
}
BENCHMARK(BM_TunableUpdatesOfALargeRouter)->Unit(benchmark::kMillisecond);

// A VNI of 4,000 MACs stored, which an agent that declared the VNI holds;
// a frame of 2,000 one-MAC updates of it, each adding a MAC or taking one
// of the stored ones away, which go to that agent and to vantic's own side.
void BM_OneMacUpdatesOfAFullVni(benchmark::State &state) {
  LcpDpMsg stored;
  *stored.mutable_l2_update()->add_mapping_update() = Macs(0, 4000, L2UpdateMappingItemMsg::ADD);
  stored.set_atomic_update_end(true);
  LcpDpMsg small;
  for (int i = 0; i < 2000; ++i) {
    bool add = i % 2 == 0;
    *small.mutable_l2_update()->add_mapping_update() =
        Macs(add ? 10000 + i : i, 1, add ? L2UpdateMappingItemMsg::ADD : L2UpdateMappingItemMsg::DEL);
  }
  small.set_atomic_update_end(true);
  Reading reading;
  auto *vni = reading.reader.mutable_l2_update()->add_mapping_update();
  vni->mutable_vn_instance()->set_vni(5001);
  vni->add_items()->set_op(L2UpdateMappingItemMsg::ADD);
  reading.reader.set_atomic_update_end(true);
  reading.type = CONFIG_TYPE_L2_VM_MAC;
  reading.id = "5001";
  SmallFrameAgainstParse(state, stored, small, reading);
}
BENCHMARK(BM_OneMacUpdatesOfAFullVni)->Unit(benchmark::kMillisecond);

// The same remote agent's refused 4,096-item update handed to the server as
// a frame, as its connection does, while another thread takes and releases
// the channel lock over and over: the longest that thread waited, against
// the time one frame's handling takes. Near 1 when the frame is handled
// under the lock; near 0 when only what the lock guards is.
void BM_LockWaitWhileRefusingL2Update4096(benchmark::State &state) {
  GWController controller;
  std::shared_ptr<OrvaGWAdapter> adapter = QuietAdapter(controller);
  adapter->Server().AddListener(adapter);
  std::recursive_mutex &lock = ORVChannel::IOWorker::GetMutex();
  const uint64_t source = 5;
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    adapter->BindAgent(source, "10.0.0.9");
    adapter->HandleMsg_(Macs4096(0), source);
  }
  const std::string frame = EncodeGwFrame(0, Macs4096(4096));
  typedef std::chrono::steady_clock Clock;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> longest{0};
  std::thread waiter([&] {
    while (!stop.load()) {
      Clock::time_point t0 = Clock::now();
      lock.lock();
      int64_t waited = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      lock.unlock();
      if (waited > longest.load()) {
        longest.store(waited);
      }
      std::this_thread::yield();
    }
  });
  Clock::duration handle{};
  int64_t frames = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    adapter->Server().NotifyData(source, reinterpret_cast<const unsigned char *>(frame.data()), frame.size());
    handle += Clock::now() - t0;
    ++frames;
  }
  stop.store(true);
  waiter.join();
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (adapter->CountL2Entries(source) != 4096) {
    state.SkipWithError("the stored MACs changed");
  }
  double perFrame = frames > 0 ? static_cast<double>(
                                     std::chrono::duration_cast<std::chrono::nanoseconds>(handle).count()) / frames
                               : 0;
  state.counters["longest_wait_us"] = static_cast<double>(longest.load()) / 1000;
  state.counters["longest_wait_over_handle"] = perFrame > 0 ? static_cast<double>(longest.load()) / perFrame : 0;
}
BENCHMARK(BM_LockWaitWhileRefusingL2Update4096)->Unit(benchmark::kMillisecond);

// A remote agent (connection 2) sends a frame; as the frame's handling
// begins (or its apply does), another agent connects, and waits for the
// gateway's first frame to it (its greeting). The longest such wait behind a frame of 16 MB (4
// million VNI updates without items, which carry nothing, and one rule)
// against the longest behind a frame of that rule alone, over ten small
// frames an iteration: a frame's parse is sliced when the ratio stays near
// what one slice costs, not what the frame does. The agent may store 16 MiB
// here, so that the frame is not read past at its header.
struct GreetingRig {
  GWController controller;
  std::shared_ptr<OrvaGWAdapter> adapter;
  int agent = -1;
  // Connects the newcomer at the first slice of this stage.
  std::atomic<int> armed{-1};
  std::atomic<int> newcomer{-1};
  std::atomic<bool> applied{false};
  std::chrono::steady_clock::time_point begun;
};

GreetingRig *StartGreetingRig() {
  Vantic::Logger::logLevel = Vantic::LVL_NONE;
  Vantic::Logger::outputToConsole = false;
  // Lives until the program ends, as the link's threads may call into it.
  auto *rig = new GreetingRig();
  GwAdapterSettings settings;
  settings.linkPath = "/nonexistent/orva_link";
  settings.port = 0;
  settings.store.maxBytesPerAgent = 16u << 20;
  // Its 4 million updates' parse, about 400 MiB, is not stopped at an
  // agent's heap.
  settings.store.maxHeapPerAgent = size_t{1} << 30;
  settings.store.maxHeapInAll = size_t{1} << 30;
  // Nor at the L2 updates an agent of 32,768 entries could need.
  settings.store.maxEntriesPerAgent = 4u << 20;
  rig->adapter = std::make_shared<OrvaGWAdapter>([](const LcpDpMsg &) {}, settings, &rig->controller);
  rig->adapter->Start();
  rig->adapter->RunOnGatewayThread([rig] {
    rig->adapter->SetSliceHook([rig](uint64_t source, OrvaGWAdapter::Stage stage) {
      int at = static_cast<int>(stage);
      if (source == 2 && rig->armed.compare_exchange_strong(at, -1)) {
        rig->begun = std::chrono::steady_clock::now();
        rig->newcomer.store(Connect(rig->adapter->Port()));
      }
    });
    rig->adapter->SetStoreHook([rig](uint64_t source, bool) {
      if (source == 2) {
        rig->applied.store(true);
      }
    });
  });
  rig->agent = Connect(rig->adapter->Port());
  char greeting[12];
  if (!ReadAll(rig->agent, greeting, sizeof greeting)) {
    std::abort();
  }
  return rig;
}

// One frame of 'frame' from the agent, with the newcomer connecting as
// 'stage' begins; returns the newcomer's wait in ns.
int64_t GreetingWait(GreetingRig &rig, const std::string &frame, OrvaGWAdapter::Stage stage) {
  rig.applied.store(false);
  rig.armed.store(static_cast<int>(stage));
  std::thread sender([&] {
    if (send(rig.agent, frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size())) {
      std::abort();
    }
  });
  while (rig.newcomer.load() < 0) {
    std::this_thread::yield();
  }
  int fd = rig.newcomer.exchange(-1);
  char first;
  if (!ReadAll(fd, &first, 1)) {
    std::abort();
  }
  int64_t waited =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - rig.begun).count();
  sender.join();
  while (!rig.applied.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  close(fd);
  while (rig.adapter->Server().OpenConnections() > 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return waited;
}

void BM_GreetingWaitBehind16MBFrame(benchmark::State &state) {
  static GreetingRig *rig = StartGreetingRig();
  LcpDpMsg rule;
  rule.mutable_dfw_update()->add_added()->mutable_rule()->set_id(1);
  rule.set_atomic_update_end(true);
  LcpDpMsg big;
  for (int i = 0; i < 4000000; ++i) {
    big.mutable_l2_update()->add_mapping_update()->mutable_vn_instance();
  }
  big.MergeFrom(rule);
  const std::string small = EncodeGwFrame(0, rule);
  const std::string large = EncodeGwFrame(0, big);
  big.Clear();
  if (large.empty()) {
    state.SkipWithError("the large frame exceeds the largest frame");
    return;
  }
  int64_t smallWait = 0;
  int64_t largeWait = 0;
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      smallWait = std::max(smallWait, GreetingWait(*rig, small, OrvaGWAdapter::Stage::kApply));
    }
    // As its parse begins, and as its apply does, which ends with the
    // frame's message freed.
    largeWait = std::max(largeWait, GreetingWait(*rig, large, OrvaGWAdapter::Stage::kParse));
    largeWait = std::max(largeWait, GreetingWait(*rig, large, OrvaGWAdapter::Stage::kApply));
  }
  state.counters["frame_bytes"] = static_cast<double>(large.size());
  state.counters["small_wait_us"] = static_cast<double>(smallWait) / 1000;
  state.counters["large_wait_us"] = static_cast<double>(largeWait) / 1000;
  state.counters["large_over_small"] = smallWait > 0 ? static_cast<double>(largeWait) / smallWait : 0;
}
BENCHMARK(BM_GreetingWaitBehind16MBFrame)->Iterations(3)->Unit(benchmark::kMillisecond);

// 'measured' over 'baseline', each run once an iteration, in time.
double OverBaseline(benchmark::State &state, const std::function<void()> &baseline,
                    const std::function<void()> &measured) {
  typedef std::chrono::steady_clock Clock;
  Clock::duration base{};
  Clock::duration took{};
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    baseline();
    Clock::time_point t1 = Clock::now();
    measured();
    took += Clock::now() - t1;
    base += t1 - t0;
  }
  return base.count() > 0 ? static_cast<double>(took.count()) / base.count() : 0;
}

// A frame of 8 VNIs of 4,096 MACs parsed in slices, each part weighed
// before it is made, against protobuf's parse of the same bytes.
void BM_WeighedParseOfAFullAgent(benchmark::State &state) {
  const std::string bytes = FullAgent(0).SerializeAsString();
  size_t weight = 0;
  state.counters["weighed_over_parse"] = OverBaseline(
      state,
      [&] {
        LcpDpMsg msg;
        msg.ParseFromString(bytes);
        benchmark::DoNotOptimize(msg);
      },
      [&] {
        LcpDpMsg msg;
        GwSlicedParse parse(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), &msg);
        weight = 0;
        while (parse.Step(kParseSliceBytes, [&weight](size_t part) {
          weight += part;
          return true;
        }) == GwSlicedParse::kMore) {
        }
      });
  state.counters["weight_mib"] = static_cast<double>(weight) / (1024.0 * 1024.0);
}
BENCHMARK(BM_WeighedParseOfAFullAgent)->Unit(benchmark::kMillisecond);

// An agent's 4,096 MACs of a VNI added, deleted and added again before its
// atomic end, netted into what waits for a destination, against appending
// the same three updates to a message as they came.
void BM_NettingOfThreeRoundsOf4096Macs(benchmark::State &state) {
  const L2MappingUpdateMsg added = Macs(0, 4096, L2UpdateMappingItemMsg::ADD);
  const L2MappingUpdateMsg deleted = Macs(0, 4096, L2UpdateMappingItemMsg::DEL);
  state.counters["netted_over_appended"] = OverBaseline(
      state,
      [&] {
        LcpDpMsg msg;
        EncodeConfiguration_(added, msg, false);
        EncodeConfiguration_(deleted, msg, true);
        EncodeConfiguration_(added, msg, false);
        benchmark::DoNotOptimize(msg);
      },
      [&] {
        GwPendingOutput out;
        out.Add(added, false);
        out.Add(deleted, true);
        out.Add(added, false);
        LcpDpMsg msg;
        out.Take(msg);
        benchmark::DoNotOptimize(msg);
      });
}
BENCHMARK(BM_NettingOfThreeRoundsOf4096Macs)->Unit(benchmark::kMillisecond);

// Eight agents, each from an address of its own, send one frame of 500,000
// router configurations of an empty subnet at once (3 MB; its parse would
// take about 150 MiB): each
// parse is stopped at the agent's bound of heap (32 MiB here) or the
// gateway's (96 MiB), and the agents go. The resident memory at the peak
// and once they are gone, against where it was: what is left over what the
// burst took (near 0 when the parses' remains are given back), and the peak
// over the gateway's bound with the frames' own bytes (near 1 or below when
// the bound holds).
void BM_EightAgentsFramesOfEmptyRoutersGiveMemoryBack(benchmark::State &state) {
  const int agents = 8;
  GWController controller;
  GwAdapterSettings settings = ListeningSettings();
  settings.store.maxHeapPerAgent = 32u << 20;
  settings.store.maxHeapInAll = 96u << 20;
  auto adapter = std::make_shared<OrvaGWAdapter>([](const LcpDpMsg &) {}, settings, &controller);
  adapter->Start();
  std::string whole;
  {
    LcpDpMsg empty;
    for (int i = 0; i < 500000; ++i) {
      empty.mutable_l3_update()->add_cfg_msg()->mutable_subnet_update()->add_added();
    }
    whole = EncodeGwFrame(0, empty);
  }
  double start = 0;
  double peak = 0;
  double after = 0;
  for (auto _ : state) {
    orvbench::ReleaseFreedMemory();
    start = ResidentMiB();
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling.load()) {
        peak = std::max(peak, ResidentMiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    std::vector<std::thread> senders;
    for (int agent = 0; agent < agents; ++agent) {
      senders.emplace_back([&, agent] {
        int fd = ConnectFrom("127.3.0." + std::to_string(agent + 1), adapter->Port());
        if (fd < 0) {
          std::abort();
        }
        // Written whole, or cut short by the gateway's close.
        send(fd, whole.data(), whole.size(), MSG_NOSIGNAL);
        char byte;
        while (recv(fd, &byte, 1, 0) > 0) {
        }
        close(fd);
      });
    }
    for (std::thread &sender : senders) {
      sender.join();
    }
    while (adapter->Server().OpenConnections() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    adapter->WaitForFreedRemains();
    sampling.store(false);
    sampler.join();
    after = ResidentMiB();
  }
  adapter->Stop();
  const double bound = 96.0 + agents * 3.0 * static_cast<double>(whole.size()) / (1024.0 * 1024.0);
  state.counters["rss_start_mib"] = start;
  state.counters["rss_peak_mib"] = peak;
  state.counters["rss_after_mib"] = after;
  state.counters["left_over_taken"] = peak > start ? (after - start) / (peak - start) : 0;
  state.counters["peak_over_bound"] = (peak - start) / bound;
}
BENCHMARK(BM_EightAgentsFramesOfEmptyRoutersGiveMemoryBack)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
