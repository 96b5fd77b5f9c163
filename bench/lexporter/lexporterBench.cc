// Costs of logical-exporter's poll path, as ratios against a baseline
// measured in the same run:
//   - filling the counter map from 10^5 decoded flow entries with one or two
//     aggregation notes each (note check, key text, two map levels), against
//     a plain loop that walks the same entries and notes and sums their
//     counts ("ratio" = ours / plain); "keys" shows the map is rebuilt, not
//     grown, per poll;
//   - decoding a 10^4-line "lswitch/mac-table" reply, against splitting the
//     same text into lines and fields by hand;
//   - an ARP pull of 10^3 router ports against the control-socket stand-in
//     (one "lif/list" and one "neigh/show" connection per target), reported
//     as connections per second, against bare connect-and-close on the same
//     socket.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <config.h>

#include "openvswitch/match.h"
#include "openvswitch/ofp-actions.h"
#include "openvswitch/ofp-flow.h"
#include "openvswitch/ofpbuf.h"
}

#include "agg_note.h"
#include "aggregator_stats.h"
#include "logicalExporterUtil.h"
#include "replyParsers.h"
#include "unixctlStandIn.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const int kEntries = 100000;
const int kPorts = 5000;

// 10^5 entries over 5000 keys; every third entry carries a second note.
struct Flows {
  Flows() {
    // The per-note debug record would otherwise be most of what is
    // measured; a host runs with debug records masked.
    setlogmask(LOG_UPTO(LOG_INFO));
    ofpbuf_init(&acts, size_t(kEntries) * 2 * 64);  // grown one action at a time otherwise
    std::vector<std::pair<size_t, size_t>> spans;
    for (int i = 0; i < kEntries; i++) {
      size_t start = acts.size;
      for (int n = 0; n < (i % 3 == 0 ? 2 : 1); n++) {
        agg_note decoded = {};
        uint32_t port = uint32_t(i % kPorts);
        std::memcpy(decoded.aggregation_key, &port, sizeof port);
        decoded.counter_type = uint8_t(n == 0 ? i % 16 : 12);
        put_agg_note_action(&acts, &decoded);
      }
      spans.emplace_back(start, acts.size - start);
    }
    entries.resize(kEntries);
    for (int i = 0; i < kEntries; i++) {
      ofputil_flow_stats &fs = entries[i];
      std::memset(&fs, 0, sizeof fs);
      match_init_catchall(&fs.match);
      match_set_in_port(&fs.match, ofp_port_t(1 + i % 7));
      fs.byte_count = 100 + i;
      fs.packet_count = 1 + i % 5;
      fs.ofpacts = reinterpret_cast<const ofpact *>(static_cast<const uint8_t *>(acts.data) + spans[i].first);
      fs.ofpacts_len = spans[i].second;
    }
  }
  ~Flows() { ofpbuf_uninit(&acts); }
  ofpbuf acts;
  std::vector<ofputil_flow_stats> entries;
};

void BM_CounterMapFill(benchmark::State &state) {
  static Flows flows;
  double ours = 0, plain = 0;
  size_t keys = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    {
      StatMap stats;  // one poll's map, freed with it
      for (const auto &fs : flows.entries) {
        AddFlowEntryStats(stats, fs);
      }
      keys = stats.size();
      benchmark::DoNotOptimize(stats);
    }
    double o = Since(start);
    start = Clock::now();
    uint64_t sum = 0;
    for (const auto &fs : flows.entries) {
      const ofpact *a;
      OFPACT_FOR_EACH(a, fs.ofpacts, fs.ofpacts_len) {
        if (a->type == OFPACT_NOTE) {
          sum += fs.byte_count + fs.packet_count;
        }
      }
    }
    benchmark::DoNotOptimize(sum);
    double p = Since(start);
    ours += o;
    plain += p;
    state.SetIterationTime(o);
  }
  state.counters["ratio"] = plain > 0 ? ours / plain : 0;
  state.counters["keys"] = double(keys);
}
BENCHMARK(BM_CounterMapFill)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MacTableParse(benchmark::State &state) {
  std::string reply = "Switch MAC VTEP-IP VTEP-MAC\n";
  for (int i = 0; i < 10000; i++) {
    reply += "ls1 02:00:00:00:" + std::to_string(10 + i / 100) + ":" + std::to_string(10 + i % 90) + " 192.168.10." +
             std::to_string(i % 250) + " 02:00:00:00:00:0a\n";
  }
  double ours = 0, plain = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::vector<LogicalExporter::MacEntry> entries;
    LogicalExporter::Issues issues;
    LogicalExporter::ParseMacTable(reply, entries, issues);
    benchmark::DoNotOptimize(entries);
    double o = Since(start);
    start = Clock::now();
    size_t fields = 0;
    bool inField = false;
    for (char c : reply) {
      bool space = c == ' ' || c == '\n' || c == '\t';
      fields += !space && !inField;
      inField = !space;
    }
    benchmark::DoNotOptimize(fields);
    double p = Since(start);
    ours += o;
    plain += p;
    state.SetIterationTime(o);
  }
  state.counters["ratio"] = plain > 0 ? ours / plain : 0;
}
BENCHMARK(BM_MacTableParse)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ArpPullConnections(benchmark::State &state) {
  char dir[] = "/tmp/lexp-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string socket = std::string(dir) + "/ctl";
  const std::string replies = std::string(dir) + "/replies";
  orvtest::UnixctlStandIn::WriteReplies(
      replies, {{"@ lif/list", "HDR\nlrp1 x Up\n"}, {"@ neigh/show lrp1", "HDR\n1 reach 10.0.0.5 m5\n"}});
  orvtest::UnixctlStandIn standin(socket, replies);
  const int kTargets = 1000;
  double ours = 0, bare = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kTargets; i++) {
      std::string lif, neigh;
      const char *lifArgs[] = {"lif/list"};
      const char *neighArgs[] = {"neigh/show", "lrp1"};
      QueryControlSocket(socket.c_str(), lifArgs, 1, lif);
      QueryControlSocket(socket.c_str(), neighArgs, 2, neigh);
      benchmark::DoNotOptimize(neigh);
    }
    double o = Since(start);
    start = Clock::now();
    for (int i = 0; i < 2 * kTargets; i++) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sun{};
      sun.sun_family = AF_UNIX;
      std::strncpy(sun.sun_path, socket.c_str(), sizeof sun.sun_path - 1);
      benchmark::DoNotOptimize(connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun));
      close(fd);
    }
    double b = Since(start);
    ours += o;
    bare += b;
    state.SetIterationTime(o);
  }
  state.counters["conn_per_s"] = ours > 0 ? 2.0 * kTargets * state.iterations() / ours : 0;
  state.counters["ratio"] = bare > 0 ? ours / bare : 0;
  standin.Stop();
  std::remove(replies.c_str());
  std::remove(socket.c_str());
  rmdir(dir);
}
BENCHMARK(BM_ArpPullConnections)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
