// Support for the tests of the local links: the process's standard output,
// where the logger writes its lines, kept for searching; the main function,
// which starts the work group and an I/O thread (an opened link keeps two
// work-group threads and the I/O service for good); probes for the links'
// handlers; temporary socket folders.
#ifndef VANTIC_FRAMEWORK_TEST_LINKTESTSUPPORT_H
#define VANTIC_FRAMEWORK_TEST_LINKTESTSUPPORT_H

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/dataplanePehklink.h"

namespace linktest {

const std::chrono::milliseconds kWait(30000);

// What has been logged since the program started.
class LogCapture {
 public:
  // The offset of the next line.
  static size_t Mark();
  // True when a line after 'mark' holds every one of 'texts'; waits for one
  // up to 'limit'.
  static bool WaitLine(size_t mark, const std::vector<std::string> &texts, std::chrono::milliseconds limit = kWait);
  // The lines after 'mark' that hold 'text'.
  static std::vector<std::string> Lines(size_t mark, const std::string &text);
};

// Records what a link hands to its message and status handlers. Held by
// the handlers, since an opened link outlives its test.
class LinkProbe {
 public:
  static std::shared_ptr<LinkProbe> Make() { return std::make_shared<LinkProbe>(); }

  static Vantic::DataplaneLink::MsgHandler MsgHandlerOf(const std::shared_ptr<LinkProbe> &p);
  static Vantic::DataplaneLink::StatusHandler StatusHandlerOf(const std::shared_ptr<LinkProbe> &p);

  // Wait until 'n' messages (statuses) have arrived in all.
  bool WaitMsgs(size_t n, std::chrono::milliseconds limit = kWait);
  bool WaitStatuses(size_t n, std::chrono::milliseconds limit = kWait);
  std::vector<std::string> Msgs();
  std::vector<Vantic::DataplaneLink::LinkStatus> Statuses();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> msgs_;
  std::vector<Vantic::DataplaneLink::LinkStatus> statuses_;
};

// A fresh folder under /tmp for one test's sockets, left behind (links
// opened in it live on until the program ends).
std::string TempDir();

}  // namespace linktest

#endif
