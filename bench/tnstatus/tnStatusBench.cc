// Cost of tn-status-reporter's three callbacks over a replica of 1,000
// interfaces, 500 of them tunnels, held by a real ovsdb-server, as a ratio
// against walking the same replica and reading the same columns directly
// in the same iteration ("ratio" = ours / direct). Runs in the sandbox
// (the server lives in a temporary directory there).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orvLogger.h"
#include "transportNodeStatusReporter.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kDir = "/run/dravon/tnbench";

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

void BM_ReporterCallbacks(benchmark::State &state) {
  const std::string remote = "unix:" + kDir + "/db.sock";
  auto wrapper = std::make_shared<Crestol::OvsdbWrapper>(remote.c_str());
  Crestol::TransportNodeStatusReporter reporter(wrapper);
  tn_ovsdb *direct = tn_ovsdb_create(remote.c_str());
  tn_ovsdb_run(direct, 5000);
  double ours = 0, base = 0;
  size_t tunnels = 0;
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
    tunnels = list.empty() ? 0 : static_cast<size_t>(list[0]->tunnels_size());
    start = Clock::now();
    benchmark::DoNotOptimize(DirectWalk(direct));
    double d = std::chrono::duration<double>(Clock::now() - start).count();
    ours += o;
    base += d;
    state.SetIterationTime(o);
  }
  tn_ovsdb_destroy(direct);
  if (tunnels != 500) {
    state.SkipWithError("the replica does not hold the 500 tunnels");
    return;
  }
  state.counters["ours_ms"] = benchmark::Counter(ours * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["direct_ms"] = benchmark::Counter(base * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = base > 0 ? ours / base : 0;
}
BENCHMARK(BM_ReporterCallbacks)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  orv::Logger::logLevel = orv::LVL_ERROR;
  if (!Populate()) {
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::system((std::string(OVS_SH) + " stop " + kDir).c_str());
  return 0;
}
