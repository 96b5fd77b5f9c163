// Costs of the firewall rule counters, as ratios against a baseline
// measured in the same run:
//   - decoding one full 64 KiB extension flow-statistics reply (about 1,100
//     table-45 entries), folding it into the per-rule map, replacing the
//     counter table and copying it as a poll does, against a memcpy of the
//     same reply ("ratio" = ours / memcpy);
//   - 10^5 data-path flow records of one filter through a first and a later
//     collection of its flow table (socket stand-in, records decoded from
//     their 222 wire bytes), against reading the same records off the same
//     socket and summing their counters by hand.
// Memory: the collection buffer of a dump is a local of each round and is
// freed with it; "buffer_bytes" is the flow-table result buffer after all
// rounds and "largest_reply_bytes" what the largest reply needed: the
// buffer never grows past it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "dakpFilterTable.h"
#include "dakpServerStandIn.h"
#include "dfwSystemAggregator.h"
#include "ofRuleStats.h"
#include "ofSwitchStandIn.h"
#include "ovsIpcDakp.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<uint8_t> FullReply(size_t *entries) {
  Testbed::OfReply reply;
  size_t bytes = 24;
  for (uint32_t i = 0;; i++) {
    Testbed::OfEntry e;
    e.reg7 = i % 700;  // several entries per rule, as a rule spans flows
    e.packets = i;
    e.bytes = i * 64;
    if (i % 4 == 0) {
      e.ctState = std::make_pair(0x21u, 0x21u);
    }
    size_t size = Testbed::EncodeOfEntry(e).size();
    if (bytes + size > 65535) {
      break;
    }
    bytes += size;
    reply.entries.push_back(e);
  }
  *entries = reply.entries.size();
  return Testbed::EncodeOfReply(1, reply);
}

void BM_RuleStatsReply(benchmark::State &state) {
  size_t entries = 0;
  std::vector<uint8_t> reply = FullReply(&entries);
  std::vector<uint8_t> copy(reply.size());
  DFWSystemAggregator *agg = DFWSystemAggregator::Instance();
  double ours = 0;
  double plain = 0;
  size_t rules = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::vector<rule_stats> buffer(1260);  // per round, as a collection holds it
    of_rule_stats_result r = openflow_decode_rule_stats(reply.data(), reply.size(), buffer.data(), buffer.size());
    DFWSystemAggregator::StatsMap local;
    for (size_t i = 0; i < r.count; i++) {
      auto &s = local[buffer[i].rule_id];
      s.packetCount += buffer[i].packets;
      s.byteCount += buffer[i].bytes;
      s.sessionCount += buffer[i].sessions;
    }
    agg->updateStats(local);
    DFWSystemAggregator::StatsMap polled;
    agg->GetStats(polled, false);
    rules = polled.size();
    benchmark::DoNotOptimize(polled);
    double t = Since(start);
    ours += t;

    start = Clock::now();
    memcpy(copy.data(), reply.data(), reply.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    plain += Since(start);
    state.SetIterationTime(t);
  }
  state.counters["entries"] = double(entries);
  state.counters["rules"] = double(rules);
  state.counters["ratio"] = plain > 0 ? ours / plain : 0;
}
BENCHMARK(BM_RuleStatsReply)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The access object, with its result buffer's size open to the bench.
class MeasuredAccess : public CDakpFlowIoctlKVM {
 public:
  uint32_t Capacity() const { return m_bufferSize; }
};

void BM_FlowTableCollections(benchmark::State &state) {
  const int kRecords = 100000;
  std::string path = "/tmp/orv-dfw-bench-" + std::to_string(getpid()) + ".sock";
  Testbed::DakpServerStandIn server(path);
  IDakpFlowIoctl::ioctl_devname = path.c_str();
  uuid filter{{1, 2, 3, 4}};
  std::vector<dakpFlowRecord> records(kRecords);
  for (int i = 0; i < kRecords; i++) {
    records[size_t(i)] =
        dakpFlowRecord{uint64_t(i), 1, 0, 1, 6, uint64_t(i), 0, uint64_t(i) * 64, 0, uint32_t(i % 700)};
  }
  server.SetFlows(filter, records);
  MeasuredAccess access;
  double ours = 0;
  double plain = 0;
  for (auto _ : state) {
    // A first collection (baselines) and a later one (differences).
    CDakpFlowTable table;
    auto start = Clock::now();
    table.CollectFlows(&access, &filter);
    table.CollectFlows(&access, &filter);
    double t = Since(start);
    ours += t;
    access.closeDevice();  // the stand-in serves one connection at a time

    int fd = ovsIpcInit(path.c_str());
    start = Clock::now();
    uint64_t sum = 0;
    for (int round = 0; round < 2; round++) {
      int count = 0;
      uint8_t *payload = nullptr;
      ovsIpcGetFlows(fd, &filter, &count, &payload);
      for (int i = 0; i < count; i++) {
        dakpFlowRecord r = dakp_decode_flow_record(payload + DAKP_UUID_LEN + size_t(i) * DAKP_FLOW_RECORD_LEN);
        sum += r.pktsA + r.pktsB + r.bytesA + r.bytesB;
      }
      ovsIpcFreeData(payload);
    }
    benchmark::DoNotOptimize(sum);
    plain += Since(start);
    ovsIpcDeinit(fd);
    state.SetIterationTime(t);
  }
  state.counters["records"] = kRecords;
  state.counters["ratio"] = plain > 0 ? ours / plain : 0;
  state.counters["buffer_bytes"] = access.Capacity();
  state.counters["largest_reply_bytes"] = double(kRecords * sizeof(dakpFlowRecord));
  state.SetLabel("collection buffer freed per round; result buffer <= largest reply");
}
BENCHMARK(BM_FlowTableCollections)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
