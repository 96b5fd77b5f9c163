// The key-manager session's request queue against a plain one in the same
// run: 1024 key lists of 4 tokens queued on a session that is not
// connected (each copied, pushed into the bounded queue and checked for a
// send, as GetKeys does) and dropped with the session, against copying the
// same lists into a mutex-guarded deque and clearing it. Reports "ratio",
// the session's time over the baseline's, and lists per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "framework/logger.h"
#include "kmBenchTokens.h"
#include "qen/kmSession.h"

namespace {

using namespace Vantic;
typedef std::chrono::steady_clock Clock;

// Never called: a session that is not started neither connects nor
// answers.
struct NoHost : KmSessionHost {
  X509 *GetCertificate(const KmServerKey &) override { return nullptr; }
  void SetDisconnectReason(const KmServerKey &, const std::string &) override {}
  void InvokeKeyCallback(QenKeyList &) override {}
  void RemoveSession(const KmServerKey &, KmSession *) override {}
};

void QueueOf1024Lists(benchmark::State &state) {
  Logger::outputToConsole = false;
  Logger::logLevel = LVL_ERROR;
  const QenKeyList tokens = KmBenchTokens();
  std::shared_ptr<boost::asio::io_context> io = std::make_shared<boost::asio::io_context>();
  NoHost host;
  double ours = 0, plain = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    {
      boost::intrusive_ptr<KmSession> session(new KmSession(KmServerKey{"127.0.0.1", 1}, nullptr, io, 5, &host));
      for (uint32_t i = 0; i < KmSession::kQueueLimit; ++i) {
        if (!session->QueueKeys(tokens)) {
          state.SkipWithError("queue refused a list below its limit");
        }
      }
    }
    Clock::time_point t1 = Clock::now();
    {
      std::mutex mu;
      std::deque<std::unique_ptr<QenKeyList>> queue;
      for (uint32_t i = 0; i < KmSession::kQueueLimit; ++i) {
        std::unique_ptr<QenKeyList> copy(new QenKeyList(tokens));
        std::lock_guard<std::mutex> lock(mu);
        queue.push_back(std::move(copy));
      }
      benchmark::DoNotOptimize(queue.back().get());
    }
    Clock::time_point t2 = Clock::now();
    double seconds = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(seconds);
    ours += seconds;
    plain += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = ours / plain;
  state.counters["lists/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * KmSession::kQueueLimit / ours);
}

BENCHMARK(QueueOf1024Lists)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
