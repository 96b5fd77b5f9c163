#include "ioService.h"

#include <boost/asio/executor_work_guard.hpp>

#include "sbLog.h"

namespace OrvSb {

namespace {

struct GlobalIO {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  IOServiceThread thread{&io};
};

// Never destroyed: threads that are not joined may still post to it while the
// process exits.
GlobalIO *global = nullptr;

}  // namespace

void IOServiceThread::Run() {
  SB_INFO("IOServiceThread started");
  _io->run();
  SB_INFO("IOServiceThread end");
}

boost::asio::io_context &GetGlobalIOService() {
  if (!global) {
    global = new GlobalIO;
    global->thread.Start();
  }
  return global->io;
}

void StopGlobalIOService() {
  if (global) {
    global->io.stop();
    // A completion already running (a reconnection attempt) ends first.
    global->thread.Join();
  }
}

}  // namespace OrvSb
