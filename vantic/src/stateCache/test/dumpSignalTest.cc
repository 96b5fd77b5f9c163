// The vantic program in the sandbox answers SIGTSTP with its state-cache
// dump and keeps running: every signal gives one whole dump, in order.
#include <signal.h>
#include <sys/types.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "vanticRunner.h"

namespace {

using Testbed::VanticRunner;

const char kMain[] = "/etc/dravon/orv/vantic.xml";
const char kDumpStart[] = "Vantic received DumpCache signal, start DumpCache.";
const char *const kHeaders[] = {
    "Vantic Dump local ConfigCacheTable.", "Vantic Dump remote ConfigCacheTable.",   "Vantic Dump local L2CacheTable.",
    "Vantic Dump remote L2CacheTable.",    "Vantic Dump remote session CacheTable.",
};

// The field 'name' of /proc/<pid>/status as a number in base 'base'.
unsigned long long StatusField(pid_t pid, const std::string &name, int base) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) {
      return std::stoull(line.substr(name.size() + 1), nullptr, base);
    }
  }
  return 0;
}

// Waits until no SIGTSTP waits for the process as a whole: a thread has
// taken it. Two signals pending at once would be one to the kernel.
bool Taken(pid_t pid) {
  for (int i = 0; i < 20000; ++i) {
    if ((StatusField(pid, "ShdPnd", 16) & (1ull << (SIGTSTP - 1))) == 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(VanticCacheDump, TenSignalsInARowGiveTenWholeDumps) {
  VanticRunner::WriteFile(
      kMain, VanticRunner::MainConfig(4, "<app><name>vxlan</name><enabled>true</enabled><config></config></app>"));
  VanticRunner run;
  run.Start({"-c", kMain});
  ASSERT_GE(run.WaitForLog("Vantic daemon is looping..."), 0) << run.Stdout() << run.Stderr();
  const size_t from = run.LogCount();
  const int kSignals = 10;
  for (int i = 0; i < kSignals; ++i) {
    run.Signal(SIGTSTP);
    ASSERT_TRUE(Taken(run.Pid())) << i;
  }
  // The last header of the last dump.
  int last = static_cast<int>(from) - 1;
  for (int i = 0; i < kSignals; ++i) {
    last = run.WaitForLog(kHeaders[4], static_cast<size_t>(last + 1), 30000);
    ASSERT_GE(last, 0) << "dump " << i;
  }
  std::vector<std::string> dumpLines;
  for (size_t i = from; i < run.LogCount(); ++i) {
    std::string record = run.Log(i);
    std::string message = VanticRunner::Message(record);
    if (message == kDumpStart || message.compare(0, 11, "Vantic Dump") == 0) {
      EXPECT_NE(record.find("level=\"info\""), std::string::npos) << record;
      dumpLines.push_back(message);
    }
  }
  std::vector<std::string> expected;
  for (int i = 0; i < kSignals; ++i) {
    expected.push_back(kDumpStart);
    expected.insert(expected.end(), std::begin(kHeaders), std::end(kHeaders));
  }
  EXPECT_EQ(dumpLines, expected);
  // Still running, and not stopped.
  EXPECT_EQ(kill(run.Pid(), 0), 0);
  EXPECT_EQ(StatusField(run.Pid(), "TracerPid", 10), 0u);
  std::ifstream stat("/proc/" + std::to_string(run.Pid()) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  ASSERT_NE(paren, std::string::npos);
  EXPECT_NE(text[paren + 2], 'T');
  EXPECT_NE(text[paren + 2], 'Z');
}

}  // namespace
