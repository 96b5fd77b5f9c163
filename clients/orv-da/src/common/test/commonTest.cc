// The agent's queue, properties and utilities.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <boost/thread.hpp>
#include <unistd.h>

#include "daConstants.h"
#include "daProperties.h"
#include "daUtils.h"
#include "logCapture.h"
#include "synchronizedQueue.h"

namespace {

using orvdatest::LogCapture;

// True when some line collected since the last Install contains the text; a fragment of a message
// is enough.
bool Logged(const std::string &text) { return LogCapture::Logged(text); }

class CommonTest : public ::testing::Test {
 protected:
  // Install also empties the collected lines, so the table tests below call SetUp again for each
  // case: a line logged by one case cannot then satisfy the next.
  void SetUp() override { LogCapture::Install(); }
  void TearDown() override { LogCapture::Remove(); }
};

// The bound counts items held, not items ever pushed: values 0 to 49999 fill the queue, and the
// next push is refused.
TEST_F(CommonTest, QueueIsBoundedAtFiftyThousand) {
  OrvDa::SynchronizedQueue<int> q;
  for (int i = 0; i < 49999; i++) {
    ASSERT_TRUE(q.Push(i));
  }
  EXPECT_TRUE(q.Push(49999));
  EXPECT_FALSE(q.Push(50000));
  EXPECT_EQ(q.Size(), OrvDa::MAX_QUEUE_SIZE);
  EXPECT_TRUE(Logged("Message queue is full, not adding new message."));
  EXPECT_TRUE(Logged("ZUB20012"));
  // Getting 0 shows that the refused push displaced nothing at the head; the slot it frees is what
  // lets 7 in.
  EXPECT_EQ(q.Pop(), 0);
  EXPECT_TRUE(q.Push(7));
}

TEST_F(CommonTest, PopBlocksUntilPushAndEndsOnInterruption) {
  OrvDa::SynchronizedQueue<int> q;
  std::atomic<int> got{-1};
  boost::thread consumer([&]() { got = q.Pop(); });
  // Gives the consumer time to reach its wait. A slow start cannot fail the check below, since the
  // value stays -1 until Pop returns.
  boost::this_thread::sleep_for(boost::chrono::milliseconds(100));
  EXPECT_EQ(got, -1);
  q.Push(42);
  consumer.join();
  EXPECT_EQ(got, 42);

  std::atomic<bool> interrupted{false};
  boost::thread waiter([&]() {
    // The exception is caught here only to record it; boost::thread would otherwise end the thread
    // quietly, and the test could not tell interruption from a normal return.
    try {
      q.Pop();
    } catch (const boost::thread_interrupted &) {
      interrupted = true;
    }
  });
  boost::this_thread::sleep_for(boost::chrono::milliseconds(50));
  // An interruption sent before the thread waits is kept pending and raised at its next
  // interruption point, so the result does not hang on the sleep above.
  waiter.interrupt();
  // The join is bounded so that a Pop which ignores interruption fails the test instead of
  // blocking it for ever.
  ASSERT_TRUE(waiter.try_join_for(boost::chrono::seconds(30)));
  EXPECT_TRUE(interrupted);
}

TEST_F(CommonTest, PeekAndPopIfOnEmptyQueueGiveNothing) {
  OrvDa::SynchronizedQueue<int> q;
  EXPECT_FALSE(q.Peek());
  EXPECT_FALSE(q.PopIf([](int) { return true; }));
  q.Push(1);
  q.Push(2);
  EXPECT_EQ(*q.Peek(), 1);
  // The predicate sees the head only: 2 would pass it, but the head is 1, so nothing is taken and
  // 1 is still there for the next call.
  EXPECT_FALSE(q.PopIf([](int v) { return v != 1; }));
  EXPECT_EQ(*q.PopIf([](int v) { return v == 1; }), 1);
  q.Clear();
  EXPECT_EQ(q.Size(), 0u);
}

// Writes the body to a new temporary file and returns its path; the caller unlinks it.
std::string WriteIni(const std::string &body) {
  char path[] = "/tmp/orvda-ini-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    throw std::runtime_error("mkstemp");
  }
  // mkstemp has created the file and put its unique name into the path, so the descriptor is no
  // longer needed: the stream opens the file by name.
  close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the path is returned.
  std::ofstream(path) << body;
  return path;
}

// An ackTimeout of 0 to 3600 is kept, while 3601 and -1 become 600. An updateCheckFrequency of
// 3601 becomes 600 too, but a missing one becomes 10. The default-value message is expected only
// for a missing or non-numeric ackTimeout, not for one out of range.
TEST_F(CommonTest, TimingPropertiesAreBoundedWithDefaults) {
  struct Case {
    const char *ini;
    int ack;
    int freq;
    bool ackDefaultLogged;
  };
  const Case cases[] = {
      {"[CommunicationHandler]\nackTimeout=3600\n[DataCollector]\nupdateCheckFrequency=3601\n", 3600, 600, false},
      {"[CommunicationHandler]\nackTimeout=3601\n[DataCollector]\nupdateCheckFrequency=0\n", 600, 0, false},
      {"[CommunicationHandler]\nackTimeout=-1\n", 600, 10, false},
      {"[CommunicationHandler]\nackTimeout=0\n", 0, 10, false},
      {"[CommunicationHandler]\nackTimeout=ten\n", 600, 10, true},
      {"[Other]\nx=1\n", 600, 10, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ini);
    SetUp();
    std::string path = WriteIni(c.ini);
    ASSERT_TRUE(OrvDa::DaProperties::Init(path));
    auto props = OrvDa::DaProperties::GetInstance();
    EXPECT_EQ(props->GetAckTimeout(), c.ack);
    EXPECT_EQ(props->GetDcCheckUpdateFrequency(), c.freq);
    EXPECT_EQ(Logged("Error occurred while loading property CommunicationHandler.ackTimeout, setting it to "
                     "default value 600"),
              c.ackDefaultLogged);
    // The properties are a process-wide instance, so each case drops its own before the next Init.
    OrvDa::DaProperties::ResetForTest();
    unlink(path.c_str());
  }
}

// A missing file and one with an unclosed section header must end alike: an exception, no
// instance, and a logged line that names the path.
TEST_F(CommonTest, MissingOrInvalidPropertiesFileFails) {
  std::string bad = WriteIni("[CommunicationHandler\nackTimeout=1\n");
  for (const std::string &path : {std::string("/nonexistent/daConfig.ini"), bad}) {
    SCOPED_TRACE(path);
    SetUp();
    EXPECT_ANY_THROW(OrvDa::DaProperties::Init(path));
    EXPECT_FALSE(OrvDa::DaProperties::GetInstance());
    EXPECT_TRUE(Logged("Error occurred while loading properties file " + path));
    EXPECT_TRUE(Logged("ZUB20008"));
  }
  unlink(bad.c_str());
}

// Letters of either case pass. The refused texts are one digit short, braced, holding a non-hex
// letter at the right length, or 36 characters long with a hyphen in the wrong place.
TEST_F(CommonTest, UuidCheck) {
  struct Case {
    const char *text;
    bool valid;
  };
  const Case cases[] = {
      {"4F7A2C1E-9B3D-4E68-A5C0-7D21E9B60F38", true},
      {"4f7a2c1e-9b3d-4e68-a5c0-7d21e9b60f38", true},
      {"4f7a2c1e-9b3d-4e68-a5c0-7d21e9b60f3", false},
      {"{4f7a2c1e-9b3d-4e68-a5c0-7d21e9b60f3}", false},
      {"4f7a2c1e-9b3d-4e68-a5c0-7d21e9b60f3g", false},
      {"4f7a2c1e9b3d-4e68-a5c0-7d21e9b60f38-", false},
      {"", false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(OrvDa::IsValidUUID(c.text), c.valid) << c.text;
  }
}

TEST_F(CommonTest, StrlcpyBoundsAndElapsedTimeDoesNotWrap) {
  char buf[4] = {'x', 'x', 'x', 'x'};
  // Size 0 must write nothing, not even a terminator; size 1 leaves room for the terminator alone,
  // and size 4 for three characters and the terminator.
  OrvDa::strlcpy(buf, "abcdef", 0);
  EXPECT_EQ(buf[0], 'x');
  OrvDa::strlcpy(buf, "abcdef", 1);
  EXPECT_EQ(buf[0], '\0');
  OrvDa::strlcpy(buf, "abcdef", sizeof buf);
  EXPECT_STREQ(buf, "abc");
  OrvDa::strlcpy(buf, "z", sizeof buf);
  EXPECT_STREQ(buf, "z");

  boost::posix_time::ptime t0(boost::gregorian::date(2026, 1, 1));
  // 3000 seconds are 3,000,000,000 microseconds, above the 32-bit signed maximum of 2,147,483,647.
  EXPECT_EQ(OrvDa::ElapsedMicros(t0, t0 + boost::posix_time::seconds(3000)), 3000000000LL);
  // A default-constructed ptime is not-a-date-time, for which the elapsed time is 0.
  EXPECT_EQ(OrvDa::ElapsedMicros(boost::posix_time::ptime(), t0), 0);
}

TEST_F(CommonTest, ExecuteCommandRunsWithoutShell) {
  std::string out;
  // A shell would split at the semicolon and expand the variable; both must reach the program
  // unchanged, as two arguments.
  OrvDa::shellCommand echo{"echo", "test", "/bin/echo", {"a;b", "$HOME"}};
  EXPECT_EQ(OrvDa::ExecuteCommand(echo, out), 0);
  EXPECT_EQ(out, "a;b $HOME\n");

  OrvDa::shellCommand quiet{"true", "test", "/bin/true", {}};
  EXPECT_EQ(OrvDa::ExecuteCommand(quiet, out), 0);
  // The output is replaced, not appended to: the string still held the echo line before this call.
  EXPECT_EQ(out, "");

  OrvDa::shellCommand failing{"false", "test", "/bin/false", {}};
  // The result is a wait status, not an exit code, so it is taken apart with the wait macros.
  int status = OrvDa::ExecuteCommand(failing, out);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);

  OrvDa::shellCommand missing{"nothing", "test", "/nonexistent/tool", {}};
  status = OrvDa::ExecuteCommand(missing, out);
  // A program that cannot be executed shows up as exit code 127, the value shells use for a
  // command not found.
  EXPECT_EQ(WEXITSTATUS(status), 127);
}

}  // namespace
