/*
 * Starts child programs with their standard streams tied to files, and makes the inputs they and
 * the fuzz entries consume. RunProgram is the centre: it stores the input in a TempDir, spawns,
 * waits, and reads the captured files back before that folder goes away. The protoc wrappers run
 * through it and turn a nonzero status into an exception. PipeFeed instead streams data from its
 * own thread, whose byte count may be read once the thread is joined. RunMutations stays in this
 * process and repeats the same inputs for the same seeds and rngSeed.
 */
#include "toolTestKit.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace tooltest {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/orv-tools-test.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Filesystem errors land in ec and are dropped; an exception leaving a destructor would end the
  // test program.
  std::error_code ec;
  // A test may have made a folder read-only; as root that never stops us.
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string &name, const std::string &bytes) const {
  const std::string p = Path(name);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p);
  return p;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

PipeFeed::PipeFeed(const std::string &path, std::string piece, uint64_t total) : path_(path) {
  if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path);
  // Started in the body, when written_ is already zero although it is declared after writer_. The
  // FIFO exists by now, so a reader can open it as soon as the constructor returns.
  writer_ = std::thread([this, path, piece = std::move(piece), total] {
    // Blocked here, SIGPIPE stays with this thread; EPIPE ends the feed.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // Waits until a reader opens the FIFO, which is why it happens on this thread and not in the
    // constructor.
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    while (written_ < total && !piece.empty()) {
      // Resumes inside the piece after a short write: with 5 bytes in the piece and 3 written, at
      // is 3 and n at most 2. The loop condition keeps an empty piece away from this modulo.
      const size_t at = static_cast<size_t>(written_ % piece.size());
      const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size() - at, total - written_));
      const ssize_t w = write(fd, piece.data() + at, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      written_ += static_cast<uint64_t>(w);
    }
    close(fd);
    // A zero timeout only polls: it takes a SIGPIPE left pending by a failed write and returns at
    // once when there is none.
    const timespec now{};
    while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
  });
}

PipeFeed::~PipeFeed() {
  // A writer still waiting for a reader (the program never opened the
  // FIFO) is let through, to find none left.
  if (writer_.joinable()) {
    // O_NONBLOCK lets this open return without a writer; a plain open would wait for one after the
    // feed has finished.
    const int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  }
  Join();
  unlink(path_.c_str());
}

// Joining first makes the thread's last update of written_ visible here. Later calls skip the join
// and return the same count.
uint64_t PipeFeed::Join() {
  if (writer_.joinable()) writer_.join();
  return written_;
}

bool Exists(const std::string &path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> List(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The streams go to files rather than pipes, so a child with much output cannot block on a full
// pipe while this function only waits.
RunResult RunProgram(const std::vector<std::string> &argv, const RunOptions &options) {
  TempDir io;
  const std::string in = options.stdinPath.empty() ? io.Write("stdin", options.input) : options.stdinPath;
  const std::string out = options.stdoutPath.empty() ? io.Path("stdout") : options.stdoutPath;
  const std::string err = io.Path("stderr");

  std::vector<char *> cargv;
  for (const std::string &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char **e = environ; *e; ++e) envStrings.emplace_back(*e);
  for (const std::string &e : options.env) {
    // The key keeps its '=': for "A=1" it is "A=", which removes "A=0" but leaves "AB=2" alone.
    const std::string key = e.substr(0, e.find('=') + 1);
    envStrings.erase(std::remove_if(envStrings.begin(), envStrings.end(),
                                    [&](const std::string &s) { return s.compare(0, key.size(), key) == 0; }),
                     envStrings.end());
    envStrings.push_back(e);
  }
  std::vector<char *> cenv;
  // Pointers are taken only after the last change to envStrings, since growing or erasing may move
  // the characters.
  for (std::string &e : envStrings) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Actions run in the order added, so relative stream paths above resolve against the test's
  // folder, not against cwd.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  pid_t pid;
  int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  int wstatus = 0;
  RunResult r;
  if (options.timeoutMs > 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);
    // WNOHANG returns 0 while the child runs, so this polls about every 10 ms until the deadline.
    while (waitpid(pid, &wstatus, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() >= until) {
        r.timedOut = true;
        kill(pid, SIGKILL);
        // Reaps the killed child and fills wstatus, which the status below is computed from.
        while (waitpid(pid, &wstatus, 0) < 0) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } else {
    while (waitpid(pid, &wstatus, 0) < 0) {
    }
  }
  // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  if (options.stdoutPath.empty()) r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

const char *ProtocPath() { return ORV_PROTOC; }

namespace {

std::string Protoc(const std::string &mode, const std::string &root, const std::string &proto, const std::string &type,
                   const std::string &input) {
  RunOptions o;
  o.input = input;
  RunResult r = RunProgram({ORV_PROTOC, mode + "=" + type, "-I" + root, root + "/" + proto}, o);
  if (r.status != 0) throw std::runtime_error("protoc " + mode + " failed: " + r.err);
  return r.out;
}

std::string Deflate(const std::string &bytes, int level, int windowBits) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound needs the initialized stream and returns an upper limit, so one Z_FINISH call has
  // room for the whole result.
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Checked after deflateEnd, so the stream's memory is released on the failure path too.
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

}  // namespace

std::string ProtocEncode(const std::string &root, const std::string &proto, const std::string &type,
                         const std::string &text) {
  return Protoc("--encode", root, proto, type, text);
}

std::string ProtocDecode(const std::string &root, const std::string &proto, const std::string &type,
                         const std::string &bytes) {
  return Protoc("--decode", root, proto, type, bytes);
}

// 15 selects the largest window, 32 KiB; adding 16 makes zlib write a gzip wrapper instead of its
// own.
std::string Gzip(const std::string &bytes, int level) { return Deflate(bytes, level, 15 + 16); }
std::string Zlib(const std::string &bytes, int level) { return Deflate(bytes, level, 15); }

std::string Length64(uint64_t length) {
  std::string s(8, '\0');
  // Fills from the last byte backwards: 258 puts 2 in s[7], 1 in s[6] and zero in the rest.
  for (int i = 7; i >= 0; --i) {
    s[static_cast<size_t>(i)] = static_cast<char>(length & 0xff);
    length >>= 8;
  }
  return s;
}

// The length excludes its own 8 bytes: a 3-byte message becomes 11 bytes with length 3.
std::string Frame(const std::string &message) { return Length64(message.size()) + message; }

std::vector<std::string> ReadSeeds(const std::string &dir) {
  std::vector<std::string> seeds;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    seeds.push_back(ReadFile(e.path().string()));
  }
  // Directory order is unspecified; sorting by content gives RunMutations the same seed indexes on
  // each run.
  std::sort(seeds.begin(), seeds.end());
  return seeds;
}

void RunMutations(const std::vector<std::string> &seeds, uint32_t rngSeed, int rounds,
                  int (*entry)(const uint8_t *, size_t), size_t keep) {
  if (seeds.empty()) {
    throw std::runtime_error("no seeds");
  }
  std::mt19937 rng(rngSeed);
  for (int i = 0; i < rounds; ++i) {
    std::string s = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t low = std::min(keep, s.size());
      // Picks a position past the kept bytes: with keep 1 and size 5, from 1 to 4. With nothing
      // past them, at equals the size, so a flip is skipped and an insertion appends.
      const size_t at = s.size() > low ? low + rng() % (s.size() - low) : low;
      switch (rng() % 6) {
        case 0:
          if (at < s.size()) s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8)));
          break;
        case 1:
          s.resize(at);
          break;
        case 2:
          s.insert(at, 1, static_cast<char>(rng()));
          break;
        case 3:
          // Repeats the tail: "abcd" with at 2 becomes "abcdcd".
          s += s.substr(at);
          break;
        case 4:
          s += seeds[rng() % seeds.size()];
          break;
        default:
          s = s.substr(0, low) + std::string(rng() % 64, '\0');
          for (size_t j = low; j < s.size(); ++j) s[j] = static_cast<char>(rng());
          break;
      }
    }
    // A string has a readable terminator after its data, which could hide a read one byte too far
    // from a memory checker.
    std::vector<uint8_t> exact(s.begin(), s.end());
    entry(exact.empty() ? nullptr : exact.data(), exact.size());
  }
}

}  // namespace tooltest
