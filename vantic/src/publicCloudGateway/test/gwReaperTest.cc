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

}  // namespace
}  // namespace PublicCloud
}  // namespace Vantic
