// Encoding costs of libcrestol, as ratios against a baseline measured in
// the same iteration:
//   - DiffStoreFactoryImpl::GetResponse and ProtoStoreFactoryImpl::GetResponse
//     over 10^4 targets x 20 counters, plus serialization, against filling a
//     SummationStatsResponseMsg with the same values by hand and serializing
//     it ("ratio" = ours / direct);
//   - one summation request from the receive callback to its queued reply,
//     against parsing the request and building and serializing its reply by
//     hand.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bson.h"
#include "crestol.pb.h"
#include "crestolClient.h"
#include "statsEncoder.h"
#include "verticalBases.h"
#include "zubClient.h"

namespace {

using namespace Crestol;
namespace agg = ::com::dravon::orv::management::agg::messaging;
using Clock = std::chrono::steady_clock;

// Together these make 10,000 x 20 = 200,000 values for each filled store and each hand-built
// message.
const int kTargets = 10000;
const int kCounters = 20;

std::vector<std::string> Names(const char *prefix, int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) {
    v.push_back(prefix + std::to_string(i));
  }
  return v;
}
// The function-local static builds the list on the first call only. Fill runs before the first
// timed Encode or Direct, so creating the strings never lands inside a measurement.
const std::vector<std::string> &TargetIds() {
  static const auto v = Names("rule-", kTargets);
  return v;
}
const std::vector<std::string> &CounterNames() {
  static const auto v = Names("counter-", kCounters);
  return v;
}

// Counter c of target t gets base + t + c: with base 7, target 2 and counter 3 that is 12. Raising
// base by one therefore raises each stored value by exactly one.
void Fill(IStatsStoreFactory &f, int64_t base) {
  for (int t = 0; t < kTargets; ++t) {
    auto s = f.GetTargetStatsStore(TargetIds()[static_cast<size_t>(t)], "DfwRule", "", "");
    for (int c = 0; c < kCounters; ++c) {
      s->AddStat(CounterNames()[static_cast<size_t>(c)], base + t + c);
    }
  }
}

// The same response, built straight from the values.
double Direct(int64_t value) {
  auto start = Clock::now();
  agg::SummationStatsResponseMsg m;
  m.set_seq_num(1);
  auto *type = m.mutable_stats()->add_target_type_stats();
  type->set_target_type("DfwRule");
  for (int t = 0; t < kTargets; ++t) {
    auto *ts = type->add_target_stats();
    ts->mutable_target_id()->set_sid(TargetIds()[static_cast<size_t>(t)]);
    for (int c = 0; c < kCounters; ++c) {
      auto *v = ts->add_stats();
      v->set_counter(CounterNames()[static_cast<size_t>(c)]);
      v->set_value(static_cast<double>(value));
    }
  }
  m.mutable_stats()->set_stats_collected_timestamp(1);
  std::string out;
  m.SerializeToString(&out);
  benchmark::DoNotOptimize(out);
  // The elapsed time is computed before m and out are destroyed, so freeing them is not counted.
  // Encode ends the same way, which keeps the two sides comparable.
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Differs from Direct only in who fills the stats: the encoder's GetResponse instead of the nested
// loops. Filling the store beforehand is the caller's job and stays untimed.
double Encode(IStatsResponseEncoder &e) {
  auto start = Clock::now();
  agg::SummationStatsResponseMsg m;
  m.set_seq_num(1);
  e.GetResponse(m.mutable_stats());
  std::string out;
  m.SerializeToString(&out);
  benchmark::DoNotOptimize(out);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes sums of seconds over the whole run. kAvgIterations divides the two times by the iteration
// count, while the ratio needs no division: 3 s against 2 s over 100 iterations shows 30 ms, 20 ms
// and 1.5.
void Report(benchmark::State &state, double ours, double direct) {
  state.counters["ours_ms"] = benchmark::Counter(ours * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["direct_ms"] = benchmark::Counter(direct * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = direct > 0 ? ours / direct : 0;
}

void BM_DiffGetResponse(benchmark::State &state) {
  DiffStoreFactoryImpl d(false);
  d.Update();
  // Gives the first measured round values to differ from: the loop starts with base 1, so counter
  // 0 of target 0 goes from 0 to 1.
  Fill(d, 0);
  int64_t round = 0;
  double ours = 0, direct = 0;
  for (auto _ : state) {
    d.Update();
    Fill(d, ++round);  // every counter went up by one: all are sent
    double o = Encode(d);
    ours += o;
    direct += Direct(1);
    // Only the encoding counts as iteration time; Update, Fill and the baseline run in the same
    // pass but stay out of it.
    state.SetIterationTime(o);
  }
  Report(state, ours, direct);
}
BENCHMARK(BM_DiffGetResponse)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ProtoGetResponse(benchmark::State &state) {
  double ours = 0, direct = 0;
  for (auto _ : state) {
    // A new store each pass, so no values carry over from the pass before.
    ProtoStoreFactoryImpl p;
    Fill(p, 7);
    double o = Encode(p);
    ours += o;
    direct += Direct(7);
    state.SetIterationTime(o);
  }
  Report(state, ours, direct);
}
BENCHMARK(BM_ProtoGetResponse)->UseManualTime()->Unit(benchmark::kMillisecond);

// A client whose replies stop at the queue; its channel is never opened.
class QueuingClient : public CrestolClient {
 public:
  using CrestolClient::CrestolClient;
  size_t queued = 0;
  int SetupForBench() { return SetupCrestolClient(); }

 protected:
  std::shared_ptr<ZubClient> ZubClientInitWrapper() override { return std::make_shared<Idle>(GetAppName()); }
  // Counts non-empty replies only, as the comparison adds 0 or 1, then drops the data and reports
  // 0.
  int CreateAndEnqueueZubMessageTask(const std::string &data, const MsgMetadata &) override {
    queued += data.size() > 0;
    return 0;
  }

 private:
  class Idle : public ZubClient {
   public:
    using ZubClient::ZubClient;
    // Reports success without connecting to anything.
    bool Open() override { return true; }
  };
};

class OneRule : public DFWVertical {
 public:
  OneRule() : DFWVertical("DfwBench") {}
  int64_t hits = 0;
  void GetPollStatistics(PollStatType, spIStatsStoreFactory store) override {
    // The increment comes first, so successive polls store 1, 2, 3 and the counter has moved at
    // every request.
    store->GetTargetStatsStore("rule-1", "DfwRule", "", "")->AddStat("hits", ++hits);
  }
};

// A received record as the library hands it over, in a frame buffer of
// its own.
lunClientMessage Record(const std::string &headers, const std::string &payload) {
  // One allocation holds the headers followed directly by the payload. msgBuffer keeps its start,
  // the only address that free accepts; Record itself does not release it.
  auto *buf = static_cast<uint8_t *>(std::malloc(headers.size() + payload.size()));
  std::memcpy(buf, headers.data(), headers.size());
  std::memcpy(buf + headers.size(), payload.data(), payload.size());
  lunClientMessage m;
  // Clears the fields that are not set below, which would otherwise hold indeterminate values.
  std::memset(&m, 0, sizeof m);
  m.messageType = LUN_MP_RPC_REQUEST;
  m.amqpHeaders = buf;
  m.amqpPayload = buf + headers.size();
  m.amqpPayloadLen = static_cast<int64_t>(payload.size());
  m.msgBuffer = buf;
  return m;
}

std::string HeadersDoc() {
  bson b;
  bson_init(&b);
  bson_append_string(&b, "__TypeId__", "com.dravon.orv.management.agg.messaging.PullSummationStatsRequestMsg");
  bson_append_string(&b, "amqp_correlationId", "c1");
  bson_append_string(&b, "amqp_replyTo", "r1");
  bson_finish(&b);
  // BSON may contain zero bytes, so the copy uses the explicit size. It must come after
  // bson_finish completes the document and before bson_destroy releases it.
  std::string out(bson_data(&b), static_cast<size_t>(bson_size(&b)));
  bson_destroy(&b);
  return out;
}

void BM_SummationHandlerPath(benchmark::State &state) {
  auto v = std::make_shared<OneRule>();
  auto client = std::make_shared<QueuingClient>(v);
  v->Register(client);
  client->SetupForBench();
  auto zub = std::make_shared<ZubClient>("DfwBench");
  zub->RegisterAggClient(client);
  const std::string headers = HeadersDoc();
  uint64_t seq = 1;
  double ours = 0, direct = 0;
  for (auto _ : state) {
    agg::PullSummationStatsRequestMsg req;
    req.set_seq_num(seq);
    // Each request acknowledges the one before it: 1 with 0, 2 with 1, and so on. Starting seq at
    // 1 keeps the unsigned subtraction from wrapping.
    req.set_last_ack(seq - 1);
    ++seq;
    std::string payload = req.SerializeAsString();
    lunClientMessage rec = Record(headers, payload);

    auto start = Clock::now();
    zub->ZubClientRxCallback(&rec);
    // The record is taken off the queue and processed on the thread that ran the callback, so the
    // time includes the queue but no switch to another thread.
    ZubClient::RxRecord record = zub->GetMsgQueue()->Dequeue();
    zub->ProcessRxCallbackMsg(record.msg, record.arrivalMs);
    double o = std::chrono::duration<double>(Clock::now() - start).count();

    start = Clock::now();
    agg::PullSummationStatsRequestMsg parsed;
    parsed.ParseFromString(payload);
    agg::SummationStatsResponseMsg m;
    m.set_seq_num(parsed.seq_num());
    auto *ts = m.mutable_stats()->add_target_type_stats();
    ts->set_target_type("DfwRule");
    auto *t = ts->add_target_stats();
    t->mutable_target_id()->set_sid("rule-1");
    auto *c = t->add_stats();
    c->set_counter("hits");
    c->set_value(1);
    std::string out = m.SerializeAsString();
    benchmark::DoNotOptimize(out);
    double d = std::chrono::duration<double>(Clock::now() - start).count();

    ours += o;
    direct += d;
    state.SetIterationTime(o);
  }
  // Tolerates one missing reply: after 100 iterations 99 queued replies pass and 98 fail. It is
  // worked out before the cleanup, so nothing queued during that step can count.
  const bool unanswered = client->queued + 1 < static_cast<size_t>(state.iterations());
  client->CleanupCrestolClient();
  if (unanswered) {
    state.SkipWithError("requests went unanswered");
    return;
  }
  state.counters["ours_us"] = benchmark::Counter(ours * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["direct_us"] = benchmark::Counter(direct * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = direct > 0 ? ours / direct : 0;
}
BENCHMARK(BM_SummationHandlerPath)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// Defines main, which has to stand outside the unnamed namespace to be the program's entry point.
BENCHMARK_MAIN();
