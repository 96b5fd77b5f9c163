// Frees what large frames leave (their parsed messages and item records) on
// a thread of its own: freeing a 16 MB frame's 4 million parsed items takes
// about 120 ms, which the gateway thread would otherwise spend in one go
// between other connections' events.
//
// At most kWaiting remains wait to be freed: a Dispose beyond them waits for
// the reaper, so that what agents' frames leave is held in memory for a few
// frames at most, however fast they come.
//
// Threads: Dispose on any thread; the reaper's thread, started by the first
// Dispose, frees in the order given. The destructor frees what is left and
// joins it.
#ifndef VANTIC_PUBLICCLOUDGATEWAY_ADAPTERS_GWREAPER_H
#define VANTIC_PUBLICCLOUDGATEWAY_ADAPTERS_GWREAPER_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace Vantic {
namespace PublicCloud {

class GwReaper {
 public:
  GwReaper() = default;
  ~GwReaper();
  GwReaper(const GwReaper &) = delete;
  GwReaper &operator=(const GwReaper &) = delete;

  static constexpr size_t kWaiting = 2;

  // Takes 'remains', whose last reference the reaper's thread drops;
  // 'heap' is about what they hold. Once kTrimAfter bytes of heap have been
  // freed so, the allocator gives its free pages back to the system: a
  // burst of large frames leaves the process's resident memory where it
  // was, not at its peak.
  void Dispose(std::shared_ptr<void> remains, size_t heap = 0);
  static constexpr size_t kTrimAfter = 32u << 20;
  // How many times the allocator was trimmed so. Any thread.
  size_t Trims();
  // Returns once everything given has been freed. Any thread.
  void WaitIdle();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable room_;
  // What waits to be freed, with its heap.
  std::deque<std::pair<std::shared_ptr<void>, size_t>> queue_;  // guarded by mu_
  size_t freedSinceTrim_ = 0;                                  // the reaper's thread
  size_t trims_ = 0;                                           // guarded by mu_
  bool freeing_ = false;                                       // guarded by mu_
  std::condition_variable idle_;
  bool stop_ = false;                        // guarded by mu_
  std::thread thread_;                       // made under mu_
};

}  // namespace PublicCloud
}  // namespace Vantic

#endif
