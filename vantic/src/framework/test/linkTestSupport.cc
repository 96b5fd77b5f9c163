/*
 * Keeps a searchable copy of all the process prints and runs the test program around it. main puts
 * a pipe in place of standard output before it starts other threads; a reader thread takes the
 * pipe apart into lines, adds them to one text and passes them on to the real output. The
 * LogCapture functions search that text from an offset, under the lock the reader uses to add to
 * it. LinkProbe works alike for link handlers: they append under a lock and wake the waiting test.
 */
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

// Standard output goes through a pipe; a thread keeps a copy of each line
// and passes it on. Sync lines (kSync and a number) are only counted: a test
// writes one and waits for it to know that every line before it is in.
const char kSync[] = "\x01linktest-sync ";

// 'mu' guards the text and both sync counters, and 'cv' tells of changes to the text and to
// 'synced'. 'passOn' is set before the reader starts and not changed after, so it is read without
// the lock.
struct Capture {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  unsigned long synced = 0;
  unsigned long syncs = 0;
  int passOn = -1;
  std::thread reader;

  void Start() {
    int p[2];
    if (pipe(p) != 0) {
      std::abort();
    }
    // What stdio still buffers belongs to the old output and must leave before descriptor 1
    // changes.
    std::fflush(stdout);
    passOn = dup(1);
    dup2(p[1], 1);
    // Leaves descriptor 1 as this process's only write end, so that replacing it in Finish gives
    // the reader its end of file.
    close(p[1]);
    int in = p[0];
    reader = std::thread([this, in] {
      std::string pending;
      char buf[65536];
      ssize_t n;
      while ((n = read(in, buf, sizeof buf)) > 0) {
        pending.append(buf, static_cast<size_t>(n));
        // A read can end inside a line: from "ab\ncd" the line "ab\n" is handed on and "cd" waits
        // for the next read.
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          Line(pending.substr(0, nl + 1));
          pending.erase(0, nl + 1);
        }
      }
      Line(pending);
      close(in);
    });
  }

  void Line(const std::string &line) {
    // Found only at the start of a line, so whatever was printed before a sync must have ended
    // with a newline.
    if (line.compare(0, sizeof kSync - 1, kSync) == 0) {
      std::lock_guard<std::mutex> lock(mu);
      synced = std::strtoul(line.c_str() + sizeof kSync - 1, nullptr, 10);
      cv.notify_all();
      return;
    }
    // Done before taking the lock, so a slow output does not hold up tests that search the text.
    if (write(passOn, line.data(), line.size()) < 0) {
      // The copy is what the tests need; the pass-on is for the reader.
    }
    std::lock_guard<std::mutex> lock(mu);
    text += line;
    cv.notify_all();
  }

  // Returns once every line written before the call is in 'text'.
  void Sync() {
    unsigned long n;
    {
      std::lock_guard<std::mutex> lock(mu);
      // The lock is let go before printing: with the pipe full, printf would wait for the reader
      // while the reader waited for the lock.
      n = ++syncs;
    }
    std::printf("%s%lu\n", kSync, n);
    std::fflush(stdout);
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return synced >= n; });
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

// Lines come back without their newline, and an unfinished last one is left out. The caller holds
// the lock on the text.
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
  Capture &c = TheCapture();
  // Before the lock, since Sync takes the same non-recursive mutex.
  c.Sync();
  std::lock_guard<std::mutex> lock(c.mu);
  return c.text.size();
}

bool LogCapture::WaitLine(size_t mark, const std::vector<std::string> &texts, std::chrono::milliseconds limit) {
  Capture &c = TheCapture();
  std::unique_lock<std::mutex> lock(c.mu);
  // Needs no Sync: each new line wakes the wait and the text is searched again from the mark, so a
  // line still in the pipe is found when it arrives.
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
  Capture &c = TheCapture();
  // Without this, an empty result could just mean that the line was still in the pipe.
  c.Sync();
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
    // Copied with its length, so zero bytes survive and the link's buffer is not needed after the
    // call.
    p->msgs_.emplace_back(reinterpret_cast<const char *>(data), static_cast<size_t>(length));
    p->cv_.notify_all();
  };
}

Vantic::DataplaneLink::StatusHandler LinkProbe::StatusHandlerOf(const std::shared_ptr<LinkProbe> &p) {
  return [p](Vantic::DataplaneLink *, Vantic::DataplaneLink::LinkStatus status) {
    std::lock_guard<std::mutex> lock(p->mu_);
    p->statuses_.push_back(status);
    p->cv_.notify_all();
  };
}

bool LinkProbe::WaitMsgs(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  // Messages are never removed, so 'n' is a total: after 3 have arrived, a wait for two more must
  // ask for 5.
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
  // An array, not a pointer to a literal, because mkdtemp writes the final name over the X's.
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
  // Other threads are running by the time tests start, so a death test starts the program afresh
  // instead of going on in a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Vantic::Logger::logLevel = Vantic::LVL_VERBOSE;
  Vantic::Logger::outputToConsole = true;
  linktest::TheCapture().Start();
  std::shared_ptr<ORVChannel::WorkGroup> group = ORVChannel::WorkGroup::GetInstance();
  group->Start(64);
  boost::intrusive_ptr<ORVChannel::IOWorker> io(new ORVChannel::IOWorker);
  // The I/O service occupies one of the 64 work-group threads while it runs.
  group->Post(
      std::make_shared<ORVChannel::WorkItemImpl<ORVChannel::IOWorker>>(&ORVChannel::IOWorker::RunIoService, io));
  int rc = RUN_ALL_TESTS();
  linktest::TheCapture().Finish();
  // _exit does not flush stdio, so this has to come first.
  std::fflush(nullptr);
  _exit(rc);
}
