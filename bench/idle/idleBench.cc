// Wake-ups of an idle channel: 2 and 16 connections' message schedulers with
// nothing to send, left alone on the I/O service for one second. The
// "wakeups_per_s" counter is the number of handlers the service ran; the
// baseline is the same second with no scheduler at all. With pacing from
// the elapsed time it stays at the baseline, however many controllers.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "framework/logger.h"
#include "orvChannel/ctrlMsg.h"
#include "orvChannel/ioWorker.h"
#include "orvChannel/msgScheduler.h"

namespace {

using namespace ORVChannel;

class IdleConn : public RefCounter<IdleConn> {
 public:
  bool WriteMsg(uint8_t *msg, uint32_t) {
    CtrlMsgFree(msg);
    return true;
  }
};
typedef MsgSchedulerT<IdleConn> Scheduler;

void BM_IdleWakeups(benchmark::State &state) {
  Vantic::Logger::logLevel = Vantic::LVL_ERROR;
  Vantic::Logger::outputToConsole = false;
  boost::asio::io_context &io = IOWorker::GetIoService();
  std::vector<boost::intrusive_ptr<Scheduler>> schedulers;
  {
    std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
    for (int64_t i = 0; i < state.range(0); ++i) {
      schedulers.push_back(new Scheduler(new IdleConn));
    }
  }
  size_t handlers = 0;
  for (auto _ : state) {
    io.restart();
    handlers += io.run_for(std::chrono::seconds(1));
  }
  state.counters["wakeups_per_s"] =
      benchmark::Counter(static_cast<double>(handlers) / static_cast<double>(state.iterations()));
  std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
  for (const auto &s : schedulers) {
    s->Stop();
  }
  schedulers.clear();
  io.restart();
  io.poll();
}
BENCHMARK(BM_IdleWakeups)->Arg(0)->Arg(2)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
