// The cost of the data-plane road's two heavy steps. A 10 MB full sync
// through OrvaDPAdapter::SendMsg at the default level (info, the whole
// masked text logged) against the same with logging suppressed; the
// adapter has no link, so both measure what SendMsg does before the link
// takes the frame. And the configuration app's framing of a 1 MB message
// into 4096-byte fragments (about 257) against a plain copy of the same
// bytes. Compare the pairs of one run: each ratio is the cost over its
// baseline. The logger's standard output goes to /dev/null: write the
// results with --benchmark_out.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cpDomain/cfgapp/configApp.h"
#include "dpDomain/orvaDPAdapter.h"
#include "framework/logger.h"
#include "lcp_dp.pb.h"
#include "orvChannel/ctrlMsg.h"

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

// One pass each: the logged pass alone takes minutes.
BENCHMARK(BM_FullSyncSendMsgAtInfo)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FullSyncSendMsgNoLog)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FrameOneMegaByte)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyOneMegaByte)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
