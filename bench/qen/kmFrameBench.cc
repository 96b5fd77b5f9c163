// The key-manager frame codec against the protobuf work alone, in the same
// run: encoding the request for 4 tokens and decoding the answer with
// their 4 keys, against serialising the same request KeyMgrMsg and parsing
// the same answer KeyMgrMsg. Reports "ratio", codec time over the
// baseline's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "kmBenchTokens.h"
#include "qen/kmFrame.h"
#include "qen_km.pb.h"

namespace {

using namespace Vantic;
using com::dravon::orv::qen::KeyMgrMsg;
using com::dravon::orv::qen::KeyResponseMsg;
typedef std::chrono::steady_clock Clock;

std::string AnswerFrame(const QenKeyList &tokens) {
  KeyMgrMsg msg;
  for (const QenKey &t : tokens) {
    KeyResponseMsg *r = msg.add_key_response();
    r->mutable_key_id()->set_left(t.keyId.left);
    r->mutable_key_id()->set_right(t.keyId.right);
    r->mutable_policy_id()->set_left(0x0102030405060708u);
    r->set_status(KeyResponseMsg::SUCCESS);
    r->set_key(std::string(16, 'k'));
  }
  std::string body = msg.SerializeAsString();
  size_t total = body.size() + 4;
  return std::string{0, 0, static_cast<char>(total >> 8), static_cast<char>(total & 0xff)} + body;
}

void RequestAndAnswer(benchmark::State &state) {
  const QenKeyList tokens = KmBenchTokens();
  const std::string answer = AnswerFrame(tokens);
  KeyMgrMsg request;
  for (const QenKey &t : tokens) FillKeyRequest(*request.add_key_request(), t);
  double ours = 0, plain = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    KeyBytes frame;
    QenKeyList keys;
    if (EncodeKeyRequest(tokens, &frame) != KmFrameStatus::kOk ||
        DecodeKeyAnswer(reinterpret_cast<const uint8_t *>(answer.data()), answer.size(), 1, &keys) !=
            KmFrameStatus::kOk) {
      state.SkipWithError("codec failed");
    }
    benchmark::DoNotOptimize(keys.data());
    Clock::time_point t1 = Clock::now();
    std::string bytes = request.SerializeAsString();
    KeyMgrMsg parsed;
    parsed.ParseFromArray(answer.data() + 4, static_cast<int>(answer.size() - 4));
    benchmark::DoNotOptimize(bytes.data());
    Clock::time_point t2 = Clock::now();
    double seconds = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(seconds);
    ours += seconds;
    plain += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = ours / plain;
}

BENCHMARK(RequestAndAnswer)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
