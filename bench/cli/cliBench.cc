// The command line's two biggest answers, "config/remote" and "cache/table",
// over 10,000 rows in each cache, against copying the same rows under the
// channel lock without rendering, in the same run. Each benchmark reports
// with manual time the whole command, "copy_us" the plain copy, "ratio" the
// first over the second, and "lock_wait_max_us", the longest a second
// thread (standing for the channel's threads) waited for the lock while the
// command ran: the command copies under the lock and renders after it;
// then "cache/table" while another thread changes the L2 cache, and
// whether each call was answered, and the wait while a thread grows the L2
// cache to 10^5 and 4 x 10^5 rows. Then the logical-switch look-up by VNI over 10^3 to 10^5 switches, the
// memory that clients who ask for a 16 MB reply and never read it make the
// server hold, 32 of them against one, and the time to the answer of a
// request for a 16.6 MB reply that the reply bound refuses, over the time
// of the same request answered whole; and the wait of a small request
// behind 32 that ask for the 200,000 local MACs of one VNI (16.6 MB each)
// and never read, over its time alone (and whether it was answered).
#include <malloc.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <ctime>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/cliCommands.h"
#include "cli/cliServer.h"
#include "cli/test/cliFlood.h"
#include "framework/logger.h"
#include "../residentMemory.h"

namespace {

namespace cfg = com::dravon::orv::config;
namespace l2 = com::dravon::orv::l2;
typedef std::chrono::steady_clock Clock;

const int kSwitches = 2500;  // an entity row and three properties each
const int kMacs = 10000;

struct Quiet {
  Quiet() {
    Vantic::Logger::logLevel = Vantic::LVL_ERROR;
    Vantic::Logger::outputToConsole = false;
  }
} quiet;

// Empty tables under 'lock'.
Vantic::CliSources EmptySources(std::recursive_mutex *lock) {
  Vantic::CliSources out;
  out.lock = lock;
  out.config = new Vantic::StateCacheConfigTable;
  Vantic::StateCacheL2Table::Environment env;
  env.startExpiryTimer = [](int32_t) {};
  out.l2 = new Vantic::StateCacheL2Table(env);
  out.sessions = new Vantic::StateCacheRemoteSessionTable;
  return out;
}

// 'n' VM MACs of VNI 5000, preceded by the VNI's marker when 'marker'.
l2::L2UpdateMsg VniMacs(int n, bool marker) {
  l2::L2UpdateMsg update;
  if (marker) {
    l2::L2MappingUpdateMsg *m = update.add_mapping_update();
    m->mutable_vn_instance()->set_vni(5000);
    m->mutable_vn_instance()->set_transport_switch_id(7);
    m->add_items()->set_op(l2::L2UpdateMappingItemMsg::ADD);
  }
  l2::L2MappingUpdateMsg *macs = update.add_mapping_update();
  macs->set_type(l2::L2MappingUpdateMsg::VM_MAC);
  macs->mutable_vn_instance()->set_vni(5000);
  macs->mutable_vn_instance()->set_transport_switch_id(7);
  for (int i = 0; i < n; ++i) {
    l2::L2UpdateMappingItemMsg *item = macs->add_items();
    item->set_op(l2::L2UpdateMappingItemMsg::ADD);
    item->mutable_vm_mac()->mutable_vm_mac()->set_mac(0x0a0000000000ull + static_cast<uint64_t>(i));
    item->mutable_vm_mac()->mutable_vtep_ip()->set_ipv4(0x0a000001);
  }
  return update;
}

Vantic::CliSources &Sources() {
  static std::recursive_mutex lock;
  static Vantic::CliSources s = [] {
    Vantic::CliSources out = EmptySources(&lock);
    std::list<cfg::OrvConfigDeltaMsg> deltas;
    for (int i = 0; i < kSwitches; ++i) {
      cfg::OrvConfigDeltaMsg d;
      d.set_operation(cfg::OrvConfigDeltaMsg::UPDATE_OP);
      d.mutable_entity_id()->set_left(static_cast<uint64_t>(i) + 1);
      d.mutable_entity_id()->set_right(7);
      d.set_entity_type(cfg::LOG_SWITCH);
      cfg::EntityPropertyMsg *p = d.add_property();
      p->set_property_type(cfg::EntityPropertyMsg::LS_VNI);
      p->mutable_ls_vni()->set_vni(5000 + static_cast<uint32_t>(i));
      p = d.add_property();
      p->set_property_type(cfg::EntityPropertyMsg::LS_VLAN);
      p->mutable_ls_vlan()->set_vlan_id(static_cast<uint32_t>(i % 4000));
      p = d.add_property();
      p->set_property_type(cfg::EntityPropertyMsg::LS_ADMIN_STATE_UP);
      p->set_ls_admin_state_up(true);
      deltas.push_back(d);
    }
    l2::L2UpdateMsg update = VniMacs(kMacs, true);
    std::lock_guard<std::recursive_mutex> guard(lock);
    out.config->AtomicUpdateRemoteConfigCache(deltas, true);
    out.l2->AtomicUpdateRemoteL2CacheByOrvL2(update, true, false);
    return out;
  }();
  return s;
}

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Takes and releases the lock over and over until stopped; the longest wait.
class LockProbe {
 public:
  explicit LockProbe(std::recursive_mutex *lock)
      : thread_([this, lock] {
          while (!stop_) {
            Clock::time_point t0 = Clock::now();
            lock->lock();
            Clock::duration waited = Clock::now() - t0;
            lock->unlock();
            if (waited > max_) {
              max_ = waited;
            }
            std::this_thread::yield();
          }
        }) {}
  double StopUs() {
    stop_ = true;
    thread_.join();
    return Us(max_);
  }

 private:
  std::atomic<bool> stop_{false};
  Clock::duration max_{0};
  std::thread thread_;
};

void Copy(const Vantic::CliSources &s, bool all) {
  std::vector<Vantic::ConfigCacheEntry> remote;
  std::vector<Vantic::ConfigCacheEntry> local;
  std::vector<Vantic::L2CacheEntry> l2Remote;
  std::vector<Vantic::L2CacheEntry> l2Local;
  std::list<Vantic::RemoteSessionEntry> sessions;
  std::lock_guard<std::recursive_mutex> guard(*s.lock);
  s.config->CopyAllRemoteEntries(remote);
  if (all) {
    s.config->CopyAllLocalEntries(local);
    s.l2->CopyRemoteL2Entries(l2Remote);
    s.l2->CopyLocalL2Entries(l2Local);
    s.sessions->QueryRemoteSessionTable(sessions);
  }
  benchmark::DoNotOptimize(remote);
  benchmark::DoNotOptimize(l2Remote);
}

void Run(benchmark::State &state, Vantic::CliHandler handler, bool all) {
  const Vantic::CliSources &s = Sources();
  double commandUs = 0;
  double copyUs = 0;
  double waitMaxUs = 0;
  int64_t n = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    Copy(s, all);
    Clock::time_point t1 = Clock::now();
    LockProbe probe(s.lock);
    Clock::time_point t2 = Clock::now();
    Vantic::CliReply reply = handler(s, {});
    Clock::time_point t3 = Clock::now();
    double waited = probe.StopUs();
    benchmark::DoNotOptimize(reply);
    if (waited > waitMaxUs) {
      waitMaxUs = waited;
    }
    copyUs += Us(t1 - t0);
    commandUs += Us(t3 - t2);
    ++n;
    state.SetIterationTime(Us(t3 - t2) / 1e6);
  }
  state.counters["copy_us"] = copyUs / static_cast<double>(n);
  state.counters["ratio"] = commandUs / copyUs;
  state.counters["lock_wait_max_us"] = waitMaxUs;
}

void BM_ConfigRemote(benchmark::State &state) { Run(state, Vantic::CliConfigRemote, false); }
void BM_CacheTable(benchmark::State &state) { Run(state, Vantic::CliCacheTable, true); }

BENCHMARK(BM_ConfigRemote)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheTable)->UseManualTime()->Unit(benchmark::kMillisecond);

// The longest wait of a probe for 'lock' over 'how long', while a thread
// beside it works without the lock as the command does when it renders:
// what the machine's load alone makes the other threads wait.
double WaitBesideBusyThread(std::recursive_mutex *lock, Clock::duration howLong) {
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    volatile uint64_t n = 0;
    while (!stop) {
      n = n + 1;
    }
  });
  LockProbe probe(lock);
  std::this_thread::sleep_for(howLong);
  double waited = probe.StopUs();
  stop = true;
  busy.join();
  return waited;
}

// "cache/table" while a channel thread changes the remote L2 cache (one
// MAC added, then taken away) every 'range(1)' ms, over 'range(0)' remote
// MACs: the L2 caches are shared in one short hold each, as one state of
// the cache, however often it changes, and copied after it. "answered" is the share of calls
// answered, "lock_wait_max_us" the longest wait of a second thread for the
// lock, "over_writer_alone" that wait over the same without the command.
Vantic::CliSources &ChangingSources(int macs) {
  static std::map<int, std::unique_ptr<std::recursive_mutex>> locks;
  static std::map<int, Vantic::CliSources> sources;
  auto it = sources.find(macs);
  if (it != sources.end()) {
    return it->second;
  }
  locks[macs].reset(new std::recursive_mutex);
  Vantic::CliSources s = EmptySources(locks[macs].get());
  l2::L2UpdateMsg update = VniMacs(macs, true);
  {
    std::lock_guard<std::recursive_mutex> guard(*s.lock);
    s.l2->AtomicUpdateRemoteL2CacheByOrvL2(update, true, false);
  }
  return sources[macs] = s;
}

void BM_CacheTableUnderChange(benchmark::State &state) {
  const Vantic::CliSources &s = ChangingSources(static_cast<int>(state.range(0)));
  const auto every = std::chrono::milliseconds(state.range(1));
  l2::L2UpdateMsg add = VniMacs(1, false);
  l2::L2UpdateMsg del = add;
  del.mutable_mapping_update(0)->mutable_items(0)->set_op(l2::L2UpdateMappingItemMsg::DEL);
  double waitMaxUs = 0;
  double baseMaxUs = 0;
  int answered = 0;
  int calls = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (bool adding = true; !stop; adding = !adding) {
        {
          std::lock_guard<std::recursive_mutex> guard(*s.lock);
          s.l2->AtomicUpdateRemoteL2CacheByOrvL2(adding ? add : del, false, false);
        }
        std::this_thread::sleep_for(every);
      }
    });
    LockProbe probe(s.lock);
    Clock::time_point t0 = Clock::now();
    Vantic::CliReply reply = Vantic::CliCacheTable(s, {});
    Clock::time_point t1 = Clock::now();
    double waited = probe.StopUs();
    waitMaxUs = std::max(waitMaxUs, waited);
    baseMaxUs = std::max(baseMaxUs, WaitBesideBusyThread(s.lock, t1 - t0));
    stop = true;
    writer.join();
    answered += reply.ok ? 1 : 0;
    ++calls;
    state.SetIterationTime(Us(t1 - t0) / 1e6);
  }
  state.counters["answered"] = static_cast<double>(answered) / calls;
  state.counters["lock_wait_max_us"] = waitMaxUs;
  state.counters["over_writer_alone"] = waitMaxUs / std::max(baseMaxUs, 1.0);
}
BENCHMARK(BM_CacheTableUnderChange)
    ->ArgsProduct({{10000, 100000}, {1, 5, 20, 100}})
    ->Iterations(12)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// At 400,000 rows, where a contiguous copy under the lock took 29 ms.
BENCHMARK(BM_CacheTableUnderChange)
    ->Args({400000, 1})
    ->Args({400000, 20})
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The remote L2 cache grown by a channel thread from empty to 'range(0)'
// MACs in updates of 100, each under its own hold of the lock: the longest
// wait of another thread for the lock ("lock_wait_max_us"), the longest
// update ("update_max_us"), and that wait over the same while as many
// updates keep the cache at its full size ("growing_over_steady"). The records kept beside the index grow a block
// at a time; an array that outgrew its room moved all of them under the
// update's hold (0.2 to 0.5 s on a loaded machine).
void BM_L2CacheGrowingUnderAWriter(benchmark::State &state) {
  const int macs = static_cast<int>(state.range(0));
  const int perUpdate = 100;
  std::vector<l2::L2UpdateMsg> updates;
  for (int first = 0; first < macs; first += perUpdate) {
    l2::L2UpdateMsg u = VniMacs(perUpdate, false);
    for (int i = 0; i < perUpdate; ++i) {
      u.mutable_mapping_update(0)->mutable_items(i)->mutable_vm_mac()->mutable_vm_mac()->set_mac(
          0x0a0000000000ull + static_cast<uint64_t>(first + i));
    }
    updates.push_back(std::move(u));
  }
  double waitMaxUs = 0;
  double steadyMaxUs = 0;
  double updateMaxUs = 0;
  for (auto _ : state) {
    std::recursive_mutex lock;
    Vantic::CliSources s = EmptySources(&lock);
    {
      std::lock_guard<std::recursive_mutex> guard(lock);
      s.l2->AtomicUpdateRemoteL2CacheByOrvL2(VniMacs(0, true), true, false);
    }
    LockProbe probe(&lock);
    Clock::time_point t0 = Clock::now();
    for (const l2::L2UpdateMsg &u : updates) {
      Clock::time_point u0 = Clock::now();
      {
        std::lock_guard<std::recursive_mutex> guard(lock);
        s.l2->AtomicUpdateRemoteL2CacheByOrvL2(u, false, false);
      }
      updateMaxUs = std::max(updateMaxUs, Us(Clock::now() - u0));
      // Between two messages, as a channel thread: back to back, the
      // unfair mutex would starve the other thread whatever a hold costs.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    Clock::time_point t1 = Clock::now();
    waitMaxUs = std::max(waitMaxUs, probe.StopUs());
    state.SetIterationTime(Us(t1 - t0) / 1e6);
    // As many updates at the full size that add 100 more MACs and take
    // them away: the same holds, and no growth of the records.
    LockProbe steady(&lock);
    for (size_t i = 0; i < updates.size(); ++i) {
      l2::L2UpdateMsg u = updates[0];
      for (int k = 0; k < perUpdate; ++k) {
        l2::L2UpdateMappingItemMsg *item = u.mutable_mapping_update(0)->mutable_items(k);
        item->mutable_vm_mac()->mutable_vm_mac()->set_mac(0x0b0000000000ull + static_cast<uint64_t>(k));
        item->set_op(i % 2 == 0 ? l2::L2UpdateMappingItemMsg::ADD : l2::L2UpdateMappingItemMsg::DEL);
      }
      {
        std::lock_guard<std::recursive_mutex> guard(lock);
        s.l2->AtomicUpdateRemoteL2CacheByOrvL2(u, false, false);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    steadyMaxUs = std::max(steadyMaxUs, steady.StopUs());
  }
  state.counters["lock_wait_max_us"] = waitMaxUs;
  state.counters["update_max_us"] = updateMaxUs;
  state.counters["growing_over_steady"] = waitMaxUs / std::max(steadyMaxUs, 1.0);
}
BENCHMARK(BM_L2CacheGrowingUnderAWriter)->Arg(100000)->Arg(400000)->Iterations(2)->UseManualTime()->Unit(
    benchmark::kMillisecond);

// The "statecache/logicalswitch vni" look-up over 10^3 to 10^5 logical
// switches (an entity row and an LS_VNI row each), asking for the switch
// stored last; "per_1000" is the time over the time at 10^3 switches
// (measured in the same run), which should stay near 1.
double &LookupNsAt1000() {
  static double ns = 0;
  return ns;
}

void BM_QueryRemoteLogSwitchByVni(benchmark::State &state) {
  const int switches = static_cast<int>(state.range(0));
  Vantic::StateCacheConfigTable table;
  std::list<cfg::OrvConfigDeltaMsg> deltas;
  for (int i = 0; i < switches; ++i) {
    cfg::OrvConfigDeltaMsg d;
    d.set_operation(cfg::OrvConfigDeltaMsg::UPDATE_OP);
    d.mutable_entity_id()->set_left(static_cast<uint64_t>(i) + 1);
    d.set_entity_type(cfg::LOG_SWITCH);
    cfg::EntityPropertyMsg *p = d.add_property();
    p->set_property_type(cfg::EntityPropertyMsg::LS_VNI);
    p->mutable_ls_vni()->set_vni(5000 + static_cast<uint32_t>(i));
    deltas.push_back(d);
  }
  table.AtomicUpdateRemoteConfigCache(deltas, true);
  const uint32_t last = 5000 + static_cast<uint32_t>(switches - 1);
  Clock::time_point t0 = Clock::now();
  for (auto _ : state) {
    com::dravon::orv::UuidMsg id;
    if (!table.QueryRemoteLogSwitchByVni(last, id)) {
      state.SkipWithError("switch not found");
      break;
    }
    benchmark::DoNotOptimize(id);
  }
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
              static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
  if (switches == 1000) {
    LookupNsAt1000() = ns;
  }
  if (LookupNsAt1000() > 0) {
    state.counters["per_1000"] = ns / LookupNsAt1000();
  }
}
BENCHMARK(BM_QueryRemoteLogSwitchByVni)->Arg(1000)->Arg(10000)->Arg(100000);

using orvbench::ResidentMiB;

// The resident memory once it has not changed for 3 s (at most 120 s),
// with the heap's free pages given back: what is held, not what building a
// reply left free.
double SettledMiB() {
  malloc_trim(0);
  double last = ResidentMiB();
  for (int i = 0, same = 0; i < 480 && same < 12; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    malloc_trim(0);
    double now = ResidentMiB();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// A connection that has asked for the sharding table, with a receive buffer
// of 'rcvbuf' bytes unless 0.
int AskForTable(const std::string &path, int rcvbuf) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (rcvbuf > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  }
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const char request[] = "{\"method\":\"sharding/table\",\"params\":[],\"id\":0}";
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
      send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request - 1)) {
    std::abort();
  }
  return fd;
}

// A client with a 4 KiB receive buffer that asks for the sharding table and
// never reads.
int Sleeper(const std::string &path) { return AskForTable(path, 4096); }

// A server over 'sources' on its own thread.
class ServerOnThread {
 public:
  ServerOnThread(const Vantic::CliLimits &limits, const Vantic::CliSources &sources) {
    // As in vantic: a client that went away is a failed write, not a signal.
    signal(SIGPIPE, SIG_IGN);
    char dir[] = "/tmp/cliBenchXXXXXX";
    if (mkdtemp(dir) == nullptr) {
      std::abort();
    }
    dir_ = dir;
    path = dir_ + "/cli";
    server_ = new Vantic::CliServer(path, sources, limits);
    serving_ = std::thread([this] { server_->Run(); });
    while (!server_->Running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ServerOnThread() {
    server_->Stop();
    serving_.join();
    rmdir(dir_.c_str());
  }
  std::string path;

 private:
  std::string dir_;
  boost::intrusive_ptr<Vantic::CliServer> server_;
  std::thread serving_;
};

// A server whose sharding table answers about 16.6 MB (21.6 MB on the
// wire).
class ShardingServer : public ServerOnThread {
 public:
  explicit ShardingServer(const Vantic::CliLimits &limits) : ServerOnThread(limits, Sources()) {}

 private:
  static Vantic::CliSources Sources() {
    Vantic::CliSources sources;
    sources.sliceTable = [](std::vector<std::string> *out) {
      for (int i = 0; i < 280000; ++i) {
        out->push_back(i % 2 ? "controller-a" : "controller-b");
      }
    };
    return sources;
  }
};

void BM_UnreadReplies(benchmark::State &state) {
  // The reply deadline is set past the run: what is measured is the byte
  // bound.
  Vantic::CliLimits limits;
  limits.idleTimeoutMs = 600000;
  // The 32 are this process's: its share of places is set past them.
  limits.maxPlacesPerPeer = 64;
  ShardingServer server(limits);
  const std::string &path = server.path;
  double start = 0;
  double one = 0;
  double all = 0;
  std::vector<int> clients;
  for (auto _ : state) {
    start = SettledMiB();
    clients.push_back(Sleeper(path));
    one = SettledMiB();
    for (int i = 1; i < 32; ++i) {
      clients.push_back(Sleeper(path));
    }
    all = SettledMiB();
  }
  for (int fd : clients) {
    close(fd);
  }
  state.counters["rss_one_client_mib"] = one - start;
  state.counters["rss_32_clients_mib"] = all - start;
  state.counters["clients_32_over_one"] = (all - start) / (one - start);
}
BENCHMARK(BM_UnreadReplies)->Iterations(1)->Unit(benchmark::kMillisecond);

// One request for the sharding table on a fresh connection, read to the
// end of its answer (a JSON-RPC object); the bytes read.
size_t AskOnce(const std::string &path) {
  int fd = AskForTable(path, 0);
  // The answer ends with "}" outside any string: "...,\"id\":0}" or the
  // like; its members' order is not fixed, so count the braces.
  size_t total = 0;
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      std::abort();
    }
    total += static_cast<size_t>(n);
    for (ssize_t i = 0; i < n; ++i) {
      char ch = buf[i];
      if (inString) {
        bool was = escaped;
        escaped = !was && ch == '\\';
        inString = was || ch != '"';
      } else if (ch == '"') {
        inString = true;
      } else if (ch == '{') {
        ++depth;
      } else if (ch == '}' && --depth == 0) {
        close(fd);
        return total;
      }
    }
  }
}

double &AnsweredMs() {
  static double ms = 0;
  return ms;
}

// arg 0: answered whole; arg 1: refused by a reply bound of 8 MiB.
void BM_RefusedReply(benchmark::State &state) {
  const bool refused = state.range(0) == 1;
  Vantic::CliLimits limits;
  if (refused) {
    limits.maxReplyBytes = 8 << 20;
  }
  ShardingServer server(limits);
  size_t bytes = 0;
  double ms = 0;
  int64_t n = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    bytes = AskOnce(server.path);
    double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    state.SetIterationTime(took / 1e3);
    ms += took;
    ++n;
  }
  ms /= static_cast<double>(n);
  if (!refused) {
    AnsweredMs() = ms;
  } else if (AnsweredMs() > 0) {
    state.counters["over_answered"] = ms / AnsweredMs();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RefusedReply)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Sources whose local L2 cache holds 200,000 VM MACs of VNI 5000.
const Vantic::CliSources &MacSources() {
  static std::recursive_mutex lock;
  static Vantic::CliSources s = [] {
    Vantic::CliSources out = EmptySources(&lock);
    l2::L2UpdateMsg update = VniMacs(200000, false);
    std::lock_guard<std::recursive_mutex> guard(lock);
    out.l2->AtomicUpdateLocalL2CacheByOrvL2(update, true);
    return out;
  }();
  return s;
}

int Connect(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
    std::abort();
  }
  return fd;
}

void Send(int fd, const std::string &request) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    std::abort();
  }
}

double &SmallAloneMs() {
  static double ms = 0;
  return ms;
}

// A "get/loglevel" behind arg clients of the same account and process
// that asked "mac/local 5000" and do not read (0: alone; 15: as many as
// leave it a slot of its account): the process's share of places is set
// past them, what is measured is the order of whole small requests.
void BM_SmallRequestBehindBigOnes(benchmark::State &state) {
  const int bigOnes = static_cast<int>(state.range(0));
  const bool behind = bigOnes > 0;
  const Vantic::CliSources &sources = MacSources();
  double ms = 0;
  int64_t n = 0;
  int64_t answered = 0;
  for (auto _ : state) {
    Vantic::CliLimits limits;
    limits.maxPlacesPerPeer = 64;
    std::unique_ptr<ServerOnThread> server(new ServerOnThread(limits, sources));
    std::vector<int> big;
    if (behind) {
      for (int i = 0; i < bigOnes; ++i) {
        big.push_back(Connect(server->path));
        Send(big.back(), "{\"method\":\"mac/local\",\"params\":[\"5000\"],\"id\":0}");
      }
    }
    int small = Connect(server->path);
    Clock::time_point t0 = Clock::now();
    Send(small, "{\"method\":\"get/loglevel\",\"params\":[],\"id\":0}");
    // A close instead of an answer counts as not answered.
    char buf[4096];
    answered += recv(small, buf, sizeof buf, 0) > 0 ? 1 : 0;
    double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    state.SetIterationTime(took / 1e3);
    ms += took;
    ++n;
    close(small);
    for (int fd : big) {
      close(fd);
    }
    server.reset();
  }
  ms /= static_cast<double>(n);
  state.counters["small_wait_ms"] = ms;
  state.counters["answered"] = static_cast<double>(answered) / static_cast<double>(n);
  if (!behind) {
    SmallAloneMs() = ms;
  } else if (SmallAloneMs() > 0) {
    state.counters["over_alone"] = ms / SmallAloneMs();
  }
}
BENCHMARK(BM_SmallRequestBehindBigOnes)->Arg(0)->Arg(15)->Arg(32)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The milliseconds from the request of a "get/loglevel" to its whole
// answer, asked from a child process of its own (as the operator's
// ovs-appctl is), or -1 when it is not answered within 60 s. The child
// calls no more than the system: it is forked from a process with threads.
double AskFromAProcessOfItsOwn(const std::string &path) {
  int result[2];
  if (pipe(result) != 0) {
    std::abort();
  }
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  static const char request[] = "{\"method\":\"get/loglevel\",\"params\":[],\"id\":0}";
  pid_t pid = fork();
  if (pid == 0) {
    long long ns = -1;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0 &&
        send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request - 1)) {
      // The answer is one JSON object whose strings hold no braces.
      int depth = 0;
      bool whole = false;
      char buf[4096];
      for (ssize_t n; !whole && (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
        for (ssize_t i = 0; i < n && !whole; ++i) {
          depth += buf[i] == '{' ? 1 : buf[i] == '}' ? -1 : 0;
          whole = buf[i] == '}' && depth == 0;
        }
      }
      struct timespec t1;
      clock_gettime(CLOCK_MONOTONIC, &t1);
      ns = whole ? (t1.tv_sec - t0.tv_sec) * 1000000000LL + (t1.tv_nsec - t0.tv_nsec) : -1;
    }
    _exit(write(result[1], &ns, sizeof ns) == static_cast<ssize_t>(sizeof ns) ? 0 : 1);
  }
  close(result[1]);
  long long ns = -1;
  struct pollfd p = {result[0], POLLIN, 0};
  if (pid < 0 || poll(&p, 1, 60000) != 1 || read(result[0], &ns, sizeof ns) != static_cast<ssize_t>(sizeof ns)) {
    ns = -1;
  }
  close(result[0]);
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return ns < 0 ? -1 : static_cast<double>(ns) / 1e6;
}

double &OperatorAloneMs() {
  static double ms = 0;
  return ms;
}

// The operator's "get/loglevel" from a process of its own, behind one
// process's arg connections that ask the same, never read and connect
// again as soon as they are closed (0: alone).
void BM_OperatorBehindAProcessFlood(benchmark::State &state) {
  const int flooders = static_cast<int>(state.range(0));
  ServerOnThread server{Vantic::CliLimits(), Vantic::CliSources()};
  std::unique_ptr<clitest::WholeRequestFlood> flood;
  if (flooders > 0) {
    flood.reset(new clitest::WholeRequestFlood(server.path, static_cast<size_t>(flooders)));
    while (flood->Asked() < flooders) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  double ms = 0;
  int64_t n = 0;
  int64_t answered = 0;
  for (auto _ : state) {
    double took = AskFromAProcessOfItsOwn(server.path);
    answered += took >= 0 ? 1 : 0;
    took = took >= 0 ? took : 60000;
    state.SetIterationTime(took / 1e3);
    ms += took;
    ++n;
  }
  ms /= static_cast<double>(n);
  state.counters["operator_ms"] = ms;
  state.counters["answered"] = static_cast<double>(answered) / static_cast<double>(n);
  if (flooders == 0) {
    OperatorAloneMs() = ms;
  } else if (OperatorAloneMs() > 0) {
    state.counters["over_alone"] = ms / OperatorAloneMs();
  }
}
BENCHMARK(BM_OperatorBehindAProcessFlood)
    ->Arg(0)
    ->Arg(300)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
