// The reaper frees what it is given on its own thread, in order, and what
// is left when it goes; no more than a few remains wait for it.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "publicCloudGateway/adapters/gwReaper.h"

namespace Vantic {
namespace PublicCloud {
namespace {

struct Frees {
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
};

std::shared_ptr<void> Tracked(Frees &frees, int n) {
  return std::shared_ptr<void>(new int(n), [&frees](void *p) {
    std::lock_guard<std::mutex> guard(frees.mu);
    frees.order.push_back(*static_cast<int *>(p));
    frees.threads.push_back(std::this_thread::get_id());
    delete static_cast<int *>(p);
  });
}

TEST(GwReaper, FreesInOrderOffTheCallersThreadAndAllBeforeItGoes) {
  Frees frees;
  {
    GwReaper reaper;
    for (int n = 0; n < 100; ++n) {
      reaper.Dispose(Tracked(frees, n));
      // Given back: at most kWaiting wait, besides the one being freed.
      std::lock_guard<std::mutex> guard(frees.mu);
      EXPECT_LE(static_cast<size_t>(n + 1) - frees.order.size(), GwReaper::kWaiting + 1) << n;
    }
  }
  ASSERT_EQ(frees.order.size(), 100u);
  for (int n = 0; n < 100; ++n) {
    EXPECT_EQ(frees.order[static_cast<size_t>(n)], n);
    EXPECT_NE(frees.threads[static_cast<size_t>(n)], std::this_thread::get_id());
  }
}

// The allocator is trimmed once enough heap has been freed so, not at
// every remains: a trim walks the whole heap.
TEST(GwReaper, TrimsTheAllocatorOnceEnoughHasBeenFreed) {
  Frees frees;
  GwReaper reaper;
  const size_t heaps[] = {GwReaper::kTrimAfter / 2, GwReaper::kTrimAfter / 4, GwReaper::kTrimAfter / 4,
                          GwReaper::kTrimAfter, 0, GwReaper::kTrimAfter - 1};
  for (size_t i = 0; i < sizeof heaps / sizeof heaps[0]; ++i) {
    reaper.Dispose(Tracked(frees, static_cast<int>(i)), heaps[i]);
  }
  reaper.WaitIdle();
  {
    std::lock_guard<std::mutex> guard(frees.mu);
    EXPECT_EQ(frees.order.size(), sizeof heaps / sizeof heaps[0]) << "all freed when idle";
  }
  EXPECT_EQ(reaper.Trims(), 2u);
}

}  // namespace
}  // namespace PublicCloud
}  // namespace Vantic
