// The encryption module's receiver, which runs on a controller I/O thread
// under the channel lock, against a plain baseline in the same run: parsing
// and serialising the same items alone. Each benchmark times one OnUpdate
// (rewriting, interning, the data-plane copy on sink 4 and the policer)
// with manual time and reports "ratio", its time over the baseline's.
// Arguments: the number of items, and whether they carry a key policy
// (each of which reads the key-server and certificate files and reaches
// the policer's cache; after the first run the policies are unchanged).
//
// Verbose lines are not built, as in a production run.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cpDomain/pigeon/pigeonApp.h"
#include "framework/logger.h"
#include "framework/msgDispatcher.h"
#include "qen/qenKeyClient.h"
#include "qen/qenMain.h"
#include "qen_lcp.pb.h"
#include "stateCache/stateCache.h"

namespace {

using namespace Vantic;
typedef std::chrono::steady_clock Clock;
using com::dravon::orv::qen::LcpQenMsg;

class Sink : public MsgSink {
 public:
  void Process(uint32_t, const void *, uint32_t length) override { bytes += length; }
  size_t bytes = 0;
};

// One module for the whole run, its two files under a temporary root.
struct Fixture {
  Fixture() {
    Logger::logLevel = LVL_ERROR;
    Logger::outputToConsole = false;
    char templ[] = "/tmp/qen-bench.XXXXXX";
    root = mkdtemp(templ);
    std::filesystem::create_directories(root + "/etc/dravon/orv");
    std::ofstream(root + QenFilePaths::kKeyServerFile) << "10.1.1.1\n443\n";
    // Empty: the policer then parses no certificate, whose cost is
    // OpenSSL's.
    std::ofstream(root + QenFilePaths::kCertFile) << "";
    StateCache::createInstance();
    QenKeyClient::createInstance();
    MsgDispatcher::getInstance()->RegisterSink(MsgDispatcher::kDataPlane, 4, &sink);
    app = new PigeonApp();
    module = new QenMain(app, QenFilePaths::Under(root));
  }
  ~Fixture() { std::filesystem::remove_all(root); }

  std::string root;
  Sink sink;
  boost::intrusive_ptr<PigeonApp> app;
  boost::intrusive_ptr<QenMain> module;
};

Fixture &Shared() {
  static Fixture fixture;
  return fixture;
}

std::vector<std::string> Items(int n, bool policy) {
  std::vector<std::string> items;
  for (int i = 0; i < n; ++i) {
    LcpQenMsg msg;
    msg.mutable_dfw_msg()->mutable_rule()->set_id(static_cast<uint32_t>(i));
    msg.mutable_dfw_msg()->mutable_rule()->set_tag("encrypt-tenant-" + std::to_string(i));
    if (policy) {
      msg.mutable_key_policy()->mutable_id()->set_left(static_cast<uint64_t>(i));
      msg.mutable_key_policy()->set_enc_algo(com::dravon::orv::qen::KeyPolicyConfigMsg::ENC_AES_GCM_128);
      msg.mutable_key_policy()->set_mac_algo(com::dravon::orv::qen::KeyPolicyConfigMsg::MAC_ALG_SHA_256);
    }
    items.push_back(msg.SerializeAsString());
  }
  return items;
}

double Baseline(const std::vector<std::string> &items) {
  Clock::time_point t0 = Clock::now();
  for (const std::string &bytes : items) {
    LcpQenMsg msg;
    msg.ParseFromString(bytes);
    std::string again = msg.SerializeAsString();
    benchmark::DoNotOptimize(again.data());
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void OnUpdate(benchmark::State &state) {
  Fixture &fixture = Shared();
  std::vector<std::string> items = Items(static_cast<int>(state.range(0)), state.range(1) != 0);
  PigeonUpdateContainer update;
  for (const std::string &bytes : items) {
    update.InsertAdded(ItemRegistry::getInstance().Intern(bytes));
  }
  PigeonProto::AtomicUpdateVersionMsg version;
  double ours = 0, plain = 0;
  for (auto _ : state) {
    size_t before = fixture.sink.bytes;
    Clock::time_point t0 = Clock::now();
    fixture.module->Receiver().OnUpdate(Uuid(), version, update);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (fixture.sink.bytes == before) {
      state.SkipWithError("nothing reached the data plane");
    }
    state.SetIterationTime(seconds);
    ours += seconds;
    plain += Baseline(items);
  }
  state.counters["ratio"] = ours / plain;
}

BENCHMARK(OnUpdate)
    ->ArgNames({"items", "policy"})
    ->ArgsProduct({{1, 100, 1000}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
