// Helpers for the tests and benchmarks of the offline tools: running a program with its
// output captured, building inputs with protoc and zlib (never with the
// tools' own code), and scratch folders.
#ifndef TOOLS_TESTKIT_TOOL_TEST_KIT_H
#define TOOLS_TESTKIT_TOOL_TEST_KIT_H

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tooltest {

struct RunResult {
  int status = -1;        // exit status, or 128 + signal
  bool timedOut = false;  // still running after RunOptions::timeoutMs, then killed
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string cwd;               // empty: the test's own
  std::string input;             // standard input
  std::string stdinPath;         // when set, standard input comes from there, not from 'input'
  std::vector<std::string> env;  // "NAME=value" added to the environment
  std::string stdoutPath;        // when set, standard output goes there, not to RunResult::out
  int timeoutMs = 0;             // above 0: the program is killed when it runs longer
};

// Runs argv[0] (a path) with argv and waits for it.
RunResult RunProgram(const std::vector<std::string> &argv, const RunOptions &options = {});

// The protoc program the build uses.
const char *ProtocPath();

// protoc --encode / --decode of 'type' in 'proto' under import root 'root'.
// Throws std::runtime_error when protoc fails.
std::string ProtocEncode(const std::string &root, const std::string &proto, const std::string &type,
                         const std::string &text);
std::string ProtocDecode(const std::string &root, const std::string &proto, const std::string &type,
                         const std::string &bytes);

// Deflate 'bytes' into a gzip member or a zlib stream.
std::string Gzip(const std::string &bytes, int level = 6);
std::string Zlib(const std::string &bytes, int level = 6);

// An 8-byte big-endian length, and a frame: that length then 'message'.
std::string Length64(uint64_t length);
std::string Frame(const std::string &message);

// A fresh folder under /tmp, removed with everything in it by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string Path(const std::string &name) const { return path_ + "/" + name; }
  // Writes 'bytes' to Path(name) and returns that path.
  std::string Write(const std::string &name, const std::string &bytes) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string &path);
// The content of every file in 'dir' (a seed corpus).
std::vector<std::string> ReadSeeds(const std::string &dir);
// Runs 'entry' (a fuzz entry) on 'rounds' mutations of the seeds: bit
// flips, cuts, inserted and repeated bytes, spliced seeds and plain random
// bytes, each input in a buffer of exactly its size. The first 'keep' bytes
// of a seed are never changed (a format's leading byte, say).
void RunMutations(const std::vector<std::string> &seeds, uint32_t rngSeed, int rounds,
                  int (*entry)(const uint8_t *, size_t), size_t keep = 0);
// A FIFO made at 'path' (removed by the destructor), fed by a thread of
// its own with 'piece' over and over, 'total' bytes in all, then closed; a
// reader that closes it first ends the feed (no SIGPIPE reaches the test).
// The reader opens it by its name: a FIFO opened again through
// /dev/stdin after its writer closed waits for another writer.
class PipeFeed {
 public:
  PipeFeed(const std::string &path, std::string piece, uint64_t total);
  ~PipeFeed();
  PipeFeed(const PipeFeed &) = delete;
  PipeFeed &operator=(const PipeFeed &) = delete;

  // Waits for the feed to end; the bytes the reader was given.
  uint64_t Join();

 private:
  std::string path_;
  std::thread writer_;
  uint64_t written_ = 0;
};

bool Exists(const std::string &path);
// The names in 'dir', sorted.
std::vector<std::string> List(const std::string &dir);

}  // namespace tooltest

#endif
