#include "linkTestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "framework/logger.h"
#include "orvChannel/ioWorker.h"
#include "orvChannel/workGroup.h"

namespace linktest {

namespace {

// Standard output goes through a pipe; a thread keeps a copy and passes it on.
struct Capture {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  int passOn = -1;
  std::thread reader;

  void Start() {
    int p[2];
    if (pipe(p) != 0) {
      std::abort();
    }
    std::fflush(stdout);
    passOn = dup(1);
    dup2(p[1], 1);
    close(p[1]);
    int in = p[0];
    reader = std::thread([this, in] {
      char buf[65536];
      ssize_t n;
      while ((n = read(in, buf, sizeof buf)) > 0) {
        if (write(passOn, buf, static_cast<size_t>(n)) < 0) {
          // The copy is what the tests need; the pass-on is for the reader.
        }
        std::lock_guard<std::mutex> lock(mu);
        text.append(buf, static_cast<size_t>(n));
        cv.notify_all();
      }
      close(in);
    });
  }

  void Finish() {
    std::fflush(stdout);
    dup2(passOn, 1);  // closes the pipe's last write end
    reader.join();
  }
};

Capture &TheCapture() {
  static Capture *c = new Capture;
  return *c;
}

bool HasAll(const std::string &line, const std::vector<std::string> &texts) {
  for (const std::string &t : texts) {
    if (line.find(t) == std::string::npos) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> LinesAfter(const std::string &text, size_t mark) {
  std::vector<std::string> lines;
  size_t pos = mark;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      break;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

}  // namespace

size_t LogCapture::Mark() {
  std::fflush(stdout);
  Capture &c = TheCapture();
  std::lock_guard<std::mutex> lock(c.mu);
  return c.text.size();
}

bool LogCapture::WaitLine(size_t mark, const std::vector<std::string> &texts,
                          std::chrono::milliseconds limit) {
  Capture &c = TheCapture();
  std::unique_lock<std::mutex> lock(c.mu);
  return c.cv.wait_for(lock, limit, [&] {
    for (const std::string &line : LinesAfter(c.text, mark)) {
      if (HasAll(line, texts)) {
        return true;
      }
    }
    return false;
  });
}

std::vector<std::string> LogCapture::Lines(size_t mark, const std::string &text) {
  std::fflush(stdout);
  Capture &c = TheCapture();
  std::lock_guard<std::mutex> lock(c.mu);
  std::vector<std::string> found;
  for (const std::string &line : LinesAfter(c.text, mark)) {
    if (line.find(text) != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

Vantic::DataplaneLink::MsgHandler LinkProbe::MsgHandlerOf(const std::shared_ptr<LinkProbe> &p) {
  return [p](const unsigned char *data, int length) {
    std::lock_guard<std::mutex> lock(p->mu_);
    p->msgs_.emplace_back(reinterpret_cast<const char *>(data), static_cast<size_t>(length));
    p->cv_.notify_all();
  };
}

Vantic::DataplaneLink::StatusHandler LinkProbe::StatusHandlerOf(
    const std::shared_ptr<LinkProbe> &p) {
  return [p](Vantic::DataplaneLink *, Vantic::DataplaneLink::LinkStatus status) {
    std::lock_guard<std::mutex> lock(p->mu_);
    p->statuses_.push_back(status);
    p->cv_.notify_all();
  };
}

bool LinkProbe::WaitMsgs(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return msgs_.size() >= n; });
}

bool LinkProbe::WaitStatuses(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return statuses_.size() >= n; });
}

std::vector<std::string> LinkProbe::Msgs() {
  std::lock_guard<std::mutex> lock(mu_);
  return msgs_;
}

std::vector<Vantic::DataplaneLink::LinkStatus> LinkProbe::Statuses() {
  std::lock_guard<std::mutex> lock(mu_);
  return statuses_;
}

std::string TempDir() {
  char tmpl[] = "/tmp/orv-link-test.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::abort();
  }
  return tmpl;
}

}  // namespace linktest

// Opened links never stop, so the program ends without running static
// destructors: the work group's would wait for their loops for ever.
int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Vantic::Logger::logLevel = Vantic::LVL_VERBOSE;
  Vantic::Logger::outputToConsole = true;
  linktest::TheCapture().Start();
  std::shared_ptr<ORVChannel::WorkGroup> group = ORVChannel::WorkGroup::GetInstance();
  group->Start(64);
  boost::intrusive_ptr<ORVChannel::IOWorker> io(new ORVChannel::IOWorker);
  group->Post(std::make_shared<ORVChannel::WorkItemImpl<ORVChannel::IOWorker>>(
      &ORVChannel::IOWorker::RunIoService, io));
  int rc = RUN_ALL_TESTS();
  linktest::TheCapture().Finish();
  std::fflush(nullptr);
  _exit(rc);
}
