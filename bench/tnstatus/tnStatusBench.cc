// tn-status-reporter against a real ovsdb-server (in a temporary directory
// of the sandbox):
// - its three callbacks over a replica of 1,000 interfaces, 500 of them
//   tunnels, as a ratio against walking the same replica and reading the
//   same columns directly in the same iteration ("ratio" = ours / direct);
// - the same while one tunnel's BFD state is rewritten 500 times a second,
//   with the share of pulls refused;
// - the stop of a replica of 10^5 tunnels as the program does it (the
//   replica left to the process's exit) against freeing it row by row.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orvLogger.h"
#include "ovsdbJsonRpc.h"
#include "transportNodeStatusReporter.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kDir = "/run/dravon/tnbench";
const std::string kManyDir = "/run/dravon/tnbench-many";
const int kMany = 100000;

bool Populate() {
  std::string ovs = std::string(OVS_SH);
  if (std::system(("mkdir -p " + kDir + " && " + ovs + " start " + kDir + " >/dev/null").c_str()) != 0) {
    return false;
  }
  std::string cmd = "ovs-vsctl --no-wait --db=unix:" + kDir + "/db.sock";
  for (int i = 0; i < 500; ++i) {
    cmd +=
        " -- add-port br0 eth" + std::to_string(i) + " -- set Interface eth" + std::to_string(i) + " external_ids:x=y";
    cmd += " -- add-port br0 vx" + std::to_string(i) + " -- set Interface vx" + std::to_string(i) +
           " type=vxlan options:remote_ip=10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) +
           " bfd:cpath_down=false";
  }
  return std::system(cmd.c_str()) == 0;
}

// A second database holding 10^5 tunnels, written in one transaction.
bool PopulateMany() {
  std::string ovs = std::string(OVS_SH);
  if (std::system(("mkdir -p " + kManyDir + " && " + ovs + " start " + kManyDir + " >/dev/null").c_str()) != 0) {
    return false;
  }
  tntest::DbConnection db(kManyDir + "/db.sock");
  std::string reply = db.Ok() ? db.Transact(tntest::AddTunnelOps("vx", kMany)) : "";
  return !reply.empty() && reply.find(R"("error":")") == std::string::npos;
}

// The columns the callbacks read, walked straight off the replica.
size_t DirectWalk(tn_ovsdb *db) {
  size_t n = 0;
  tn_ovsdb_run(db, 0);
  for (const ovsrec_port *p = tn_ovsdb_first_port(db); p; p = tn_ovsdb_next_port(p)) {
    n += std::strlen(tn_port_name(p)) + tn_port_n_interfaces(p);
  }
  for (int pass = 0; pass < 3; ++pass) {
    for (const ovsrec_interface *i = tn_ovsdb_first_interface(db); i; i = tn_ovsdb_next_interface(i)) {
      n += std::strlen(tn_iface_name(i)) + std::strlen(tn_iface_type(i));
      n += tn_iface_get(i, TN_IFACE_OPTIONS, "remote_ip") != nullptr;
      n += tn_iface_get(i, TN_IFACE_BFD_STATUS, "state") != nullptr;
      n += tn_iface_get(i, TN_IFACE_EXTERNAL_IDS, "vtep-interface") != nullptr;
    }
  }
  return n;
}

// Seconds in total of ours and of the baseline: both per iteration in ms,
// and their ratio.
void SetRatio(benchmark::State &state, double ours, double base, const char *baseName) {
  state.counters["ours_ms"] = benchmark::Counter(ours * 1e3, benchmark::Counter::kAvgIterations);
  state.counters[baseName] = benchmark::Counter(base * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = base > 0 ? ours / base : 0;
}

// The three callbacks against the direct walk; with 'written', while a
// writer flips a tunnel's BFD state every 2 ms.
void RunCallbacks(benchmark::State &state, bool written) {
  const std::string remote = "unix:" + kDir + "/db.sock";
  auto wrapper = std::make_shared<Crestol::OvsdbWrapper>(remote.c_str());
  Crestol::TransportNodeStatusReporter reporter(wrapper);
  tn_ovsdb *direct = tn_ovsdb_create(remote.c_str());
  tn_ovsdb_run(direct, 5000);
  std::unique_ptr<tntest::FlappingWriter> writer;
  if (written) {
    writer = std::make_unique<tntest::FlappingWriter>(kDir + "/db.sock", "vx0", std::chrono::milliseconds(2));
  }
  double ours = 0, base = 0;
  size_t tunnels = 0, refused = 0, pulls = 0;
  for (auto _ : state) {
    Crestol::PullTargetList none;
    std::vector<std::shared_ptr<Crestol::tnpb::PnicBondsMsg>> nics;
    std::vector<std::shared_ptr<Crestol::tnpb::TunnelsSummaryMsg>> summary;
    std::vector<std::shared_ptr<Crestol::tnpb::TunnelsMsg>> list;
    auto start = Clock::now();
    reporter.GetPnicBondsStatus(none, nics);
    reporter.GetTunnelsSummary(none, summary);
    reporter.GetTunnelsStatus(none, list);
    double o = std::chrono::duration<double>(Clock::now() - start).count();
    pulls += 3;
    refused += (nics.empty() ? 1 : 0) + (summary.empty() ? 1 : 0) + (list.empty() ? 1 : 0);
    if (!list.empty()) {
      tunnels = static_cast<size_t>(list[0]->tunnels_size());
    }
    start = Clock::now();
    benchmark::DoNotOptimize(DirectWalk(direct));
    double d = std::chrono::duration<double>(Clock::now() - start).count();
    ours += o;
    base += d;
    state.SetIterationTime(o);
  }
  int commits = writer ? writer->commits.load() : 0;
  if (writer) {
    writer->Stop();
  }
  tn_ovsdb_destroy(direct);
  if (writer && !writer->error.empty()) {
    state.SkipWithError(("the writer stopped: " + writer->error).c_str());
    return;
  }
  if (tunnels != 500) {
    state.SkipWithError("the replica does not hold the 500 tunnels");
    return;
  }
  SetRatio(state, ours, base, "direct_ms");
  state.counters["refused_share"] = pulls ? double(refused) / double(pulls) : 0;
  if (written) {
    state.counters["commits_per_s"] = ours > 0 ? commits / (ours + base) : 0;
  }
}

void BM_ReporterCallbacks(benchmark::State &state) { RunCallbacks(state, false); }
void BM_ReporterCallbacksWhileWritten(benchmark::State &state) { RunCallbacks(state, true); }

// A reporter whose replica holds the 10^5 tunnels, current.
std::unique_ptr<Crestol::TransportNodeStatusReporter> ManyTunnels(std::shared_ptr<Crestol::OvsdbWrapper> *wrapper) {
  static const std::string remote = "unix:" + kManyDir + "/db.sock";
  *wrapper = std::make_shared<Crestol::OvsdbWrapper>(remote.c_str());
  auto reporter = std::make_unique<Crestol::TransportNodeStatusReporter>(*wrapper);
  for (int i = 0; i < 100; i++) {
    std::lock_guard<std::mutex> lock((*wrapper)->Mutex());
    if ((*wrapper)->Refresh() == Crestol::ReplicaCurrency::Verdict::kCurrent) {
      size_t n = 0;
      for (auto *row = (*wrapper)->GetFirstInterface(); row; row = (*wrapper)->GetNextInterface(row)) {
        n++;
      }
      if (n >= static_cast<size_t>(kMany)) {
        return reporter;
      }
    }
  }
  return nullptr;
}

// The stop of the vertical (the loop joined, the replica let go) as the
// program does it, against freeing the replica row by row.
void BM_StopWithManyTunnels(benchmark::State &state) {
  double ours = 0, freeing = 0;
  for (auto _ : state) {
    std::shared_ptr<Crestol::OvsdbWrapper> wrapper;
    auto reporter = ManyTunnels(&wrapper);
    if (!reporter) {
      state.SkipWithError("the replica did not take the 10^5 tunnels");
      return;
    }
    wrapper->KeepReplicaAtExit();
    auto start = Clock::now();
    reporter.reset();
    double o = std::chrono::duration<double>(Clock::now() - start).count();
    reporter = ManyTunnels(&wrapper);
    if (!reporter) {
      state.SkipWithError("the replica did not take the 10^5 tunnels");
      return;
    }
    start = Clock::now();
    reporter.reset();
    double f = std::chrono::duration<double>(Clock::now() - start).count();
    ours += o;
    freeing += f;
    state.SetIterationTime(o);
  }
  SetRatio(state, ours, freeing, "freeing_ms");
}

BENCHMARK(BM_ReporterCallbacks)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReporterCallbacksWhileWritten)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopWithManyTunnels)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char **argv) {
  orv::Logger::logLevel = orv::LVL_ERROR;
  if (!Populate() || !PopulateMany()) {
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::system((std::string(OVS_SH) + " stop " + kDir).c_str());
  std::system((std::string(OVS_SH) + " stop " + kManyDir).c_str());
  return 0;
}
