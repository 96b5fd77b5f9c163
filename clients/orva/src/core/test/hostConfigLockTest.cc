// The host-configuration lock on a temporary path: a second holder waits
// its bound and fails saying why, a killed holder or a command a holder
// started leaves the lock free, and shutdown ends the wait.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "HostConfigLock.h"
#include "Util.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orva-lock.XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The folder does not exist yet: the lock makes it.
    path_ = dir_ + "/run/orva/hostconfig.lock";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_, path_;
};

TEST_F(LockTest, SecondHolderWaitsItsBoundThenFails) {
  std::string error;
  {
    HostConfigLock first(path_, 1);
    ASSERT_TRUE(first.Acquire(error)) << error;
    HostConfigLock second(path_, 1);
    auto t0 = Clock::now();
    EXPECT_FALSE(second.Acquire(error));
    EXPECT_GE(SecondsSince(t0), 0.9);
    EXPECT_LT(SecondsSince(t0), 20.0);  // a bound, not a wait for ever
    EXPECT_EQ("another host configuration is running on this host (it holds [" + path_ +
                  "]); gave up after 1 s, nothing was changed",
              error);
  }
  // Released with its holder.
  HostConfigLock third(path_, 1);
  EXPECT_TRUE(third.Acquire(error)) << error;
}

TEST_F(LockTest, WaiterGetsTheLockOnceTheHolderIsGone) {
  struct Case {
    const char *what;
    bool kill;
  } cases[] = {{"holder killed", true}, {"holder ends, its command runs on", false}};
  for (const Case &c : cases) {
    int ready[2];
    ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
    pid_t holder = fork();
    if (holder == 0) {
      HostConfigLock lock(path_, 1);
      std::string error;
      if (!lock.Acquire(error)) {
        _exit(1);
      }
      // A command that outlives the unit must not keep the lock.
      Util::ExecuteCmd("sleep 30 </dev/null >/dev/null 2>&1 & echo $! > " + dir_ + "/sleeper");
      char one = 1;
      if (write(ready[1], &one, 1) != 1) {
        _exit(1);
      }
      if (c.kill) {
        pause();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      _exit(0);
    }
    close(ready[1]);
    char got;
    ASSERT_EQ(1, read(ready[0], &got, 1)) << c.what;
    close(ready[0]);
    if (c.kill) {
      kill(holder, SIGKILL);
    }
    HostConfigLock waiter(path_, 10);
    std::string error;
    auto t0 = Clock::now();
    EXPECT_TRUE(waiter.Acquire(error)) << c.what << ": " << error;
    EXPECT_LT(SecondsSince(t0), 9.0) << c.what;  // before the waiter's own 10 s
    waitpid(holder, nullptr, 0);
  }
  std::system(("kill $(cat " + dir_ + "/sleeper) 2>/dev/null").c_str());
}

TEST_F(LockTest, ShutdownEndsTheWait) {
  std::string error;
  HostConfigLock first(path_, 1);
  ASSERT_TRUE(first.Acquire(error));
  ASSERT_EQ(0, pipe(fdShutdown));
  char zero = 0;
  ASSERT_EQ(1, write(fdShutdown[1], &zero, 1));
  HostConfigLock second(path_, 30);
  auto t0 = Clock::now();
  EXPECT_FALSE(second.Acquire(error));
  EXPECT_LT(SecondsSince(t0), 15.0);  // well before its 30 s
  EXPECT_NE(std::string::npos, error.find("orva is shutting down")) << error;
  close(fdShutdown[0]);
  close(fdShutdown[1]);
  fdShutdown[0] = fdShutdown[1] = -1;
}

}  // namespace
