// The cost of the data-plane road's two heavy steps. A 10 MB full sync
// through OrvaDPAdapter::SendMsg at the default level (info, the whole
// masked text logged) against the same with logging suppressed; the
// adapter has no link, so both measure what SendMsg does before the link
// takes the frame. And the configuration app's framing of a 1 MB message
// into 4096-byte fragments (about 257) against a plain copy of the same
// bytes. Compare the pairs of one run: each ratio is the cost over its
// baseline. And the same full sync sent on a started adapter whose link
// writes to a peer that reads it all, at the default level against logging
// off, in one benchmark ("logged_over_silent"). The logger's standard output
// goes to /dev/null: write the results with --benchmark_out.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../linkBenchMain.h"
#include "cpDomain/cfgapp/configApp.h"
#include "dpDomain/dpDomainManager.h"
#include "dpDomain/orvaDPAdapter.h"
#include "dpMsg/dpMsg.h"
#include "framework/logger.h"
#include "lcp_dp.pb.h"
#include "orvChannel/appManager.h"
#include "orvChannel/ctrlMsg.h"
#include "stateCache/stateCache.h"

namespace {

// About 10 MB of remote configuration deltas.
const com::dravon::orv::lcp::LcpDpMsg &FullSync() {
  static com::dravon::orv::lcp::LcpDpMsg *msg = [] {
    auto *m = new com::dravon::orv::lcp::LcpDpMsg;
    m->set_atomic_update_end(true);
    m->mutable_l2_update();
    // The size is summed only every 4096 deltas: summing it each time is
    // quadratic.
    while (m->remote_config_update_size() % 4096 != 0 || m->ByteSizeLong() < 10 * 1024 * 1024) {
      com::dravon::orv::config::OrvConfigDeltaMsg *d = m->add_remote_config_update();
      d->set_operation(com::dravon::orv::config::OrvConfigDeltaMsg::UPDATE_OP);
      d->mutable_entity_id()->set_left(static_cast<uint64_t>(m->remote_config_update_size()));
      d->mutable_entity_id()->set_right(7);
      d->set_entity_type(com::dravon::orv::config::LOG_SWITCH);
      d->add_property()->set_property_type(com::dravon::orv::config::EntityPropertyMsg::LS_VNI);
    }
    return m;
  }();
  return *msg;
}

void SendFullSync(benchmark::State &state, int32_t level) {
  // The logger writes to standard output, sent nowhere.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) {
    state.SkipWithError("no /dev/null");
    return;
  }
  Vantic::Logger::outputToConsole = true;
  Vantic::Logger::logLevel = level;
  Vantic::OrvaDPAdapter adapter("/tmp/orv-dataplane-bench-none", false);
  const auto &msg = FullSync();
  for (auto _ : state) {
    benchmark::DoNotOptimize(adapter.SendMsg(1, msg));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.ByteSizeLong()));
  Vantic::Logger::logLevel = Vantic::LVL_NONE;
}

// A started adapter on a link socket whose peer reads everything, built
// once: an opened link keeps its threads for good, and its going down would
// end the process.
class ReadingPeer {
 public:
  ReadingPeer() {
    char dir[] = "/tmp/orv-dataplane-bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      return;
    }
    const std::string path = std::string(dir) + "/orva_link";
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (listener < 0 || bind(listener, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0) {
      return;
    }
    Vantic::StateCache::createInstance();
    ORVChannel::AppManager::CreateInstance();
    adapter_ = new Vantic::OrvaDPAdapter(path, false);
    adapter_->Start(new Vantic::DPDomainManager(adapter_));
    int fd = accept(listener, nullptr, nullptr);
    close(listener);
    if (fd < 0) {
      adapter_ = nullptr;
      return;
    }
    std::thread([this, fd] {
      std::vector<char> buf(1 << 20);
      ssize_t n;
      while ((n = recv(fd, buf.data(), buf.size(), 0)) > 0) {
        read_ += static_cast<uint64_t>(n);
      }
    }).detach();
  }
  // Null when the link could not be set up.
  Vantic::OrvaDPAdapter *adapter() const { return adapter_; }
  uint64_t Read() const { return read_; }

 private:
  Vantic::OrvaDPAdapter *adapter_ = nullptr;
  std::atomic<uint64_t> read_{0};
};

void BM_FullSyncLoggedOverSilent(benchmark::State &state) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) {
    state.SkipWithError("no /dev/null");
    return;
  }
  Vantic::Logger::outputToConsole = true;
  Vantic::Logger::logLevel = Vantic::LVL_NONE;
  static ReadingPeer *peer = new ReadingPeer;
  if (peer->adapter() == nullptr) {
    state.SkipWithError("no link to a reading peer");
    return;
  }
  const auto &msg = FullSync();
  const uint64_t frame = kDpMsgHdrLen + msg.ByteSizeLong();
  using Clock = std::chrono::steady_clock;
  Clock::duration logged{}, silent{};
  // One full sync at 'level', until the peer has read all of it.
  auto send = [&](int32_t level, Clock::duration *spent) {
    const uint64_t until = peer->Read() + frame;
    Vantic::Logger::logLevel = level;
    Clock::time_point t0 = Clock::now();
    const bool sent = peer->adapter()->SendMsg(1, msg);
    while (sent && peer->Read() < until) {
      std::this_thread::yield();
    }
    *spent += Clock::now() - t0;
    Vantic::Logger::logLevel = Vantic::LVL_NONE;
    return sent;
  };
  for (auto _ : state) {
    if (!send(Vantic::LVL_INFO, &logged) || !send(Vantic::LVL_NONE, &silent)) {
      state.SkipWithError("the link refused the full sync");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * frame));
  state.counters["logged_over_silent"] =
      silent.count() > 0 ? static_cast<double>(logged.count()) / static_cast<double>(silent.count()) : 0;
}

void BM_FullSyncSendMsgAtInfo(benchmark::State &state) { SendFullSync(state, Vantic::LVL_INFO); }
void BM_FullSyncSendMsgNoLog(benchmark::State &state) { SendFullSync(state, Vantic::LVL_NONE); }

const std::string &MegaByte() {
  static std::string bytes(1024 * 1024, 'c');
  return bytes;
}

void BM_FrameOneMegaByte(benchmark::State &state) {
  for (auto _ : state) {
    std::vector<uint8_t *> frames = Vantic::BuildUpdateFrames(256, MegaByte(), 4096);
    benchmark::DoNotOptimize(frames.data());
    state.counters["fragments"] = static_cast<double>(frames.size());
    for (uint8_t *f : frames) {
      ORVChannel::CtrlMsgFree(f);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MegaByte().size()));
}

void BM_CopyOneMegaByte(benchmark::State &state) {
  std::vector<char> out(MegaByte().size());
  for (auto _ : state) {
    std::memcpy(out.data(), MegaByte().data(), MegaByte().size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MegaByte().size()));
}

// One pass each: a pass is a 10 MB message.
BENCHMARK(BM_FullSyncSendMsgAtInfo)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FullSyncSendMsgNoLog)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FullSyncLoggedOverSilent)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FrameOneMegaByte)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyOneMegaByte)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) { benchlinks::RunWithLinks(argc, argv, 8); }
