// The vantic program, run in the sandbox, ended by SIGTERM while the bus
// agent stand-in keeps sending controller lists that rewrite the
// controller-information file.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mp_lcp_config.pb.h"
#include "vanticRunner.h"
#include "zubAgentStandIn.h"

namespace {

using Testbed::VanticRunner;

const char kMain[] = "/etc/dravon/orv/vantic.xml";
const char kDir[] = "/etc/dravon/orv";
const char kInfo[] = "/etc/dravon/orv/controller-info.xml";
const char kCliSocket[] = "/var/run/dravon/vantic/vantic-cli";
const char kApp[] = "ControllerMgmtVertical";
const char kListType[] = "com.dravon.orv.config.MpLcpMsg";

// Names in the file's directory that begin with "controller-info.xml.".
std::vector<std::string> Leftovers() {
  std::vector<std::string> names;
  DIR *d = opendir(kDir);
  if (d == nullptr) {
    return names;
  }
  const std::string prefix = "controller-info.xml.";
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) == 0) {
      names.push_back(name);
    }
  }
  closedir(d);
  return names;
}

// A list of 'n' controllers on loopback ports from 'firstPort': every list
// of another first port rewrites the file.
std::string List(int n, int firstPort) {
  com::dravon::orv::config::MpLcpMsg list;
  for (int i = 0; i < n; ++i) {
    com::dravon::orv::config::ControllerInfoMsg *info = list.mutable_update()->add_controller_list();
    info->mutable_ip()->set_ipv4(0x7F000001);
    info->set_port(static_cast<uint32_t>(firstPort + i));
    info->set_ssl_enabled(false);
  }
  return list.SerializeAsString();
}

// Waits up to 'timeoutMs' for a file whose name begins with
// "controller-info.xml." to be created in the directory watched by 'fd'.
bool WaitTemporaryFile(int fd, int timeoutMs) {
  const std::string prefix = "controller-info.xml.";
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      continue;
    }
    alignas(inotify_event) char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    for (ssize_t at = 0; n > 0 && at < n;) {
      const inotify_event *e = reinterpret_cast<const inotify_event *>(buf + at);
      if (e->len > 0 && std::string(e->name).compare(0, prefix.size(), prefix) == 0) {
        return true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return false;
}

// A payload message (type 3) of the management plane to the bus app.
void PushList(orvtest::ZubAgentStandIn &zub, int conn, const std::string &payload) {
  zub.Push(conn, "{\"msg_type\": {\"$numberLong\": \"3\"}, \"app_type\": \"" + std::string(kApp) +
                     "\", \"app_id\": \"orv\", \"amqp_headers\": {\"__TypeId__\": \"" + kListType +
                     "\"}, \"content_type\": \"application/protobuf\", \"amqp_payload\": " +
                     orvtest::ZubAgentStandIn::BinaryJson(std::vector<uint8_t>(payload.begin(), payload.end())) +
                     ", \"payload_len\": {\"$numberLong\": \"" + std::to_string(payload.size()) + "\"}}");
}

std::string MainConfig() {
  return VanticRunner::MainConfig(
      4, "<app><name>session</name><enabled>true</enabled><config/></app>"
         "<app><name>vxlan</name><enabled>true</enabled><config/></app>");
}

// The temporary file of a rewrite cut short, found at start, is removed;
// and a SIGTERM while lists keep arriving ends the daemon with the file
// whole and no temporary file beside it: with the command line up (its
// library catches the signal) and without it (its socket's directory
// missing, so that the signal comes before any catcher but the daemon's
// own). The signal lands at another point of a rewrite in each run.
TEST(VanticControllerInfo, TerminationDuringRewritesLeavesNoTemporaryFile) {
  orvtest::ZubAgentStandIn zub;
  VanticRunner::WriteFile(kMain, MainConfig());
  const std::filesystem::path cliDir = std::filesystem::path(kCliSocket).parent_path();
  for (bool withCli : {true, false}) {
    if (withCli) {
      std::filesystem::create_directories(cliDir);
    } else {
      std::filesystem::remove_all(cliDir);
    }
    for (int run = 0; run < 8; ++run) {
      SCOPED_TRACE((withCli ? "command line up, run " : "no command line, run ") + std::to_string(run));
      // Other elements are kept as they are: a large one makes each
      // rewrite take a while.
      VanticRunner::WriteFile(kInfo, "<config><kept>" + std::string(4 << 20, 'k') + "</kept></config>\n");
      if (run == 0) {
        VanticRunner::WriteFile(std::string(kInfo) + ".tmp", "<config><connectionList>");
      }
      VanticRunner vantic;
      vantic.Start({"-c", kMain});
      ASSERT_GE(vantic.WaitForLog("Vantic daemon is looping..."), 0) << vantic.Stdout() << vantic.Stderr();
      if (run == 0) {
        EXPECT_GE(vantic.WaitForLog("Removed /etc/dravon/orv/controller-info.xml.tmp, left by a rewrite", 0, 0), 0);
        EXPECT_THAT(Leftovers(), testing::IsEmpty());
      }
      ASSERT_GE(vantic.WaitForLog("Received Registration ACK for " + std::string(kApp)), 0);
      if (withCli) {
        for (int i = 0; i < 2000 && access(kCliSocket, F_OK) != 0; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(access(kCliSocket, F_OK), 0);
      } else {
        ASSERT_GE(vantic.WaitForLog("Cannot create vantic unixctl server"), 0);
      }
      int conn = zub.ConnOf(kApp);
      int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      ASSERT_GE(watch, 0);
      ASSERT_GE(inotify_add_watch(watch, kDir, IN_CREATE), 0);

      struct Sender {
        std::atomic<bool> stop{false};
        std::thread thread;
        ~Sender() {
          stop = true;
          thread.join();
        }
      } sender;
      sender.thread = std::thread([&] {
        for (int i = 0; !sender.stop && i < 5000; ++i) {
          PushList(zub, conn, List(64, 1000 + (i % 2) * 100));
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
      // The signal lands while a rewrite is under way: when its temporary
      // file appears, and later into the rewrite in each run.
      ASSERT_TRUE(WaitTemporaryFile(watch, 30000));
      std::this_thread::sleep_for(std::chrono::microseconds(300 * run));
      vantic.Signal(SIGTERM);
      int status = vantic.Wait();
      close(watch);
      ASSERT_NE(status, -1) << "no end after SIGTERM";
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
      EXPECT_THAT(Leftovers(), testing::IsEmpty());
      std::string file = VanticRunner::ReadFile(kInfo);
      // Whole, and rewritten at least once (the list was applied).
      EXPECT_NE(file.find("<connectionList>"), std::string::npos) << file.size() << " bytes";
      EXPECT_NE(file.find("</kept>"), std::string::npos) << file.size() << " bytes";
      zub.WaitClosed(conn);
    }
  }
}

}  // namespace
