// The command line server of the agent on its unixctl socket.
//
// Its commands are not built yet: the server exists once and its loop holds
// one work-group thread, as the real loop does.
#ifndef VANTIC_CLI_CLISERVER_H
#define VANTIC_CLI_CLISERVER_H

#include <boost/intrusive_ptr.hpp>

#include "orvChannel/refCounter.h"

namespace Vantic {

// Created once by start-up; its loop runs on a work-group thread for the
// life of the process.
class CliServer : public RefCounter<CliServer> {
 public:
  // Creates the server; a second call stops the process.
  static void createInstance();
  // The server; before createInstance the process stops.
  static boost::intrusive_ptr<CliServer> getInstance();

  // Posts the server's loop to the work group.
  void Start();

 private:
  CliServer() = default;
  void Run();
};

}  // namespace Vantic

#endif
