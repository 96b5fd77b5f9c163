// The process-wide I/O service on which every timer of the support bundle
// client completes, and the thread that runs it.
#ifndef SBUNDLE_IO_SERVICE_H
#define SBUNDLE_IO_SERVICE_H

#include <boost/asio/io_context.hpp>

#include "thread.h"

namespace OrvSb {

class IOServiceThread : public Thread {
 public:
  explicit IOServiceThread(boost::asio::io_context *io) : Thread(JOINABLE), _io(io) {}
  void Run() override;

 private:
  boost::asio::io_context *_io;
};

// Creates the service, its work guard and its running thread on first call.
// Not thread-safe: the first call is made by the main thread at start-up,
// after the process has daemonized, so the service never crosses a fork.
boost::asio::io_context &GetGlobalIOService();

// Stops the service and waits for its thread to end.
void StopGlobalIOService();

}  // namespace OrvSb

#endif
