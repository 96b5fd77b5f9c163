// The main of a benchmark program that opens data-plane links: their reader
// and writer run as work items of the work group, beside the shared I/O
// service. Opened links never stop, so the program ends without static
// destructors: the work group's would wait for the links' loops for ever.
#ifndef BENCH_LINK_BENCH_MAIN_H
#define BENCH_LINK_BENCH_MAIN_H

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "orvChannel/ioWorker.h"
#include "orvChannel/workGroup.h"
#include "orvChannel/workItemImpl.h"

namespace benchlinks {

// Starts 'threads' work-group threads and the I/O service, runs the
// benchmarks and ends the program.
[[noreturn]] inline void RunWithLinks(int argc, char **argv, uint32_t threads) {
  std::shared_ptr<ORVChannel::WorkGroup> group = ORVChannel::WorkGroup::GetInstance();
  group->Start(threads);
  boost::intrusive_ptr<ORVChannel::IOWorker> io(new ORVChannel::IOWorker);
  group->Post(
      std::make_shared<ORVChannel::WorkItemImpl<ORVChannel::IOWorker>>(&ORVChannel::IOWorker::RunIoService, io));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace benchlinks

#endif
