// The IPsec agent's apply against the bare netlink round trips it costs,
// in the same run. Reports "ratio", apply time over the time of as many
// empty requests (NLMSG_NOOP, acknowledged) on the same transport:
//   FakeKernelApply: the four requests of a GCM apply against the test's
//     fake kernel, so the ratio is what building and reading cost;
//   KernelPolicies: the real kernel, in a network namespace of the
//     benchmark's own (needs root). This kernel refuses ESP SAs, so an apply
//     there is the two policies, the refused SA, and a get and a delete of
//     each policy; a kernel with ESP gets the whole apply and its delete.
// Deletes ask the kernel for each object by its key first, to take only
// vantic's.
#include <benchmark/benchmark.h>
#include <google/protobuf/text_format.h>
#include <sched.h>

#include <chrono>
#include <string>

#include "framework/logger.h"
#include "qen/qenIPSecAgent.h"
#include "qen/test/netlinkFakeKernel.h"
#include "qen_common.pb.h"
#include "stateCache/stateCacheL2Table.h"

namespace {

using namespace Vantic;
typedef std::chrono::steady_clock Clock;

boost::intrusive_ptr<StateCacheL2Table> TableWithPair() {
  boost::intrusive_ptr<StateCacheL2Table> table(new StateCacheL2Table);
  for (int side = 0; side < 2; ++side) {
    com::dravon::orv::l2::L2UpdateMsg msg;
    std::string text =
        "mapping_update { vn_instance { transport_switch_id: 10 vni: 1 } items { op: ADD } }"
        " mapping_update { type: VTEP vn_instance { transport_switch_id: 10 vni: 1 }"
        " items { op: ADD vtep { vtep_ip { ipv4: " +
        std::to_string(0x0a000001 + side) + " } } } }";
    google::protobuf::TextFormat::ParseFromString(text, &msg);
    if (side == 0) {
      table->AtomicUpdateLocalL2CacheByOrvL2(msg, true);
    } else {
      table->AtomicUpdateRemoteL2CacheByOrvL2(msg, true, false);
    }
  }
  return table;
}

QenKeyPolicy GcmPolicy() {
  QenKeyPolicy policy;
  policy.id = "00000000-0000-0007-0000-000000000008";
  policy.encAlgo = 2;
  policy.macAlgo = 3;
  QenKey key;
  key.spi = 0x100;
  key.keyData.Assign("0123456789abcdef", 16);
  policy.keys.push_back(key);
  return policy;
}

// 'count' empty acknowledged requests; false when one failed.
bool EmptyRoundTrips(NetlinkTransport &transport, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    NetlinkMessage noop(NLMSG_NOOP, 0);
    if (NetlinkRequest(transport, noop) != 0) return false;
  }
  return true;
}

// Times apply (and, when it succeeded, delete) against the empty round
// trips of the same number, on 'transport' (which 'agent' also uses).
void ApplyAgainstRoundTrips(benchmark::State &state, QenIPSecAgent &agent, NetlinkTransport &transport) {
  // The lines themselves are not measured (a refused SA logs errors on
  // every pass here).
  Logger::logLevel = LVL_PANIC;
  double ours = 0, plain = 0;
  for (auto _ : state) {
    QenKeyPolicy policy = GcmPolicy();
    const uint32_t before = NetlinkNextSeq();
    Clock::time_point t0 = Clock::now();
    if (agent.ApplyKeyPolicy(policy) == 0) agent.DeleteKeyPolicy(policy);
    Clock::time_point t1 = Clock::now();
    const uint32_t requests = NetlinkNextSeq() - before;
    Clock::time_point t2 = Clock::now();
    if (!EmptyRoundTrips(transport, requests)) state.SkipWithError("empty request failed");
    Clock::time_point t3 = Clock::now();
    double seconds = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(seconds);
    ours += seconds;
    plain += std::chrono::duration<double>(t3 - t2).count();
  }
  state.counters["ratio"] = ours / plain;
}

void FakeKernelApply(benchmark::State &state) {
  test::FakeKernel *kernel = new test::FakeKernel;
  kernel->keepRequests = false;
  QenIPSecAgent agent(std::unique_ptr<NetlinkTransport>(kernel), TableWithPair());
  agent.Open();
  ApplyAgainstRoundTrips(state, agent, *kernel);
  agent.Close();
}

// Hands the agent's socket to the baseline too, so both go through one.
struct SharedSocket : NetlinkTransport {
  explicit SharedSocket(NetlinkTransport *inner) : inner(inner) {}
  int Open() override { return inner->Open(); }
  void Close() override {}
  int Send(const void *data, size_t size) override { return inner->Send(data, size); }
  ssize_t Receive(uint8_t *buffer, size_t size, Received *received) override {
    return inner->Receive(buffer, size, received);
  }
  NetlinkTransport *inner;
};

void KernelPolicies(benchmark::State &state) {
  static const bool inNamespace = unshare(CLONE_NEWNET) == 0;
  if (!inNamespace) {
    state.SkipWithError("needs root for a network namespace of its own");
    return;
  }
  NetlinkSocket socket;
  QenIPSecAgent agent(std::unique_ptr<NetlinkTransport>(new SharedSocket(&socket)), TableWithPair());
  if (agent.Open() != 0) {
    state.SkipWithError("no XFRM netlink socket");
    return;
  }
  ApplyAgainstRoundTrips(state, agent, socket);
  agent.Close();
}

BENCHMARK(FakeKernelApply)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(KernelPolicies)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
