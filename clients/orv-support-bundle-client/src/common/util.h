// The command runner, the host detection and the small text utilities of the
// support bundle client. Everything here is safe to call from any thread,
// except InitVersionInfo, which runs once on the main thread at start-up.
#ifndef SBUNDLE_COMMON_UTIL_H
#define SBUNDLE_COMMON_UTIL_H

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cmdState.h"

namespace OrvSb {

// Bounds of one command run. Every command runs in a process group of its
// own; when its deadline passes or it is cancelled, and once the program
// itself has exited, the group is killed with every process the program
// started, also one that left the group (setsid), so that nothing it
// started outlives the run. The run ends once all of them are reaped,
// whatever the program does with its pipes.
struct CmdLimits {
  // Milliseconds from the start after which the group is killed; 0: none.
  int64_t deadlineMs = 0;
  // Asked a few times a second while the command runs (on the calling
  // thread); true kills the group. Empty: never.
  std::function<bool()> cancelled;
  // Of each of standard output and error, at most this many bytes of the
  // start and of the end are kept, with a note of the count left out
  // between them.
  size_t keepBytes = static_cast<size_t>(-1);
};

// What a bounded run kept of one stream: the head, the tail and how much of
// the middle went. Bytes arrive through Add; memory stays within a few
// times the keep size whatever arrives.
class BoundedText {
 public:
  explicit BoundedText(size_t keep) : _keep(keep) {}
  void Add(const char *data, size_t n);
  // The whole text when nothing was left out; otherwise the head,
  // "[N bytes left out]" on a line of its own, and the tail, each as it
  // arrived, cut where the keep ends (inside a line too).
  std::string Text() const;
  uint64_t LeftOut() const;
  // Every byte that arrived.
  uint64_t Total() const { return _total; }

 private:
  size_t _keep;
  uint64_t _total = 0;
  std::string _head;
  std::string _tail;  // the last 'keep' bytes at most, after some slack
};

class Util {
 public:
  // Runs argv[0] (an absolute path, no search) with 'argv', an empty
  // environment, default signal dispositions and no descriptor of ours
  // beyond its three pipes; feeds it 'input' and collects its standard
  // output and error. Returns its exit code (0 to 255), 127 when the
  // program cannot be executed, -1 when it cannot be started or does not
  // exit normally.
  static int ExecuteCmd(const std::vector<std::string> &argv, const std::string &input, std::string &out,
                        std::string &err);
  // Standard error discarded.
  static int ExecuteCmd(const std::vector<std::string> &argv, const std::string &input, std::string &out);
  // No input, standard error discarded.
  static int ExecuteCmd(const std::vector<std::string> &argv, std::string &out);
  // No input.
  static int ExecuteCmdNoInput(const std::vector<std::string> &argv, std::string &out, std::string &err);

  // How many bytes a bounded run printed on each stream, kept or not.
  struct Printed {
    uint64_t out = 0;
    uint64_t err = 0;
  };

  // As ExecuteCmd, within 'limits'; '*end' (when given) says why the run
  // ended and '*printed' (when given) how much it printed. A run ended by
  // its deadline, a cancellation or the shutdown gives -1.
  static int ExecuteBounded(const std::vector<std::string> &argv, const std::string &input, const CmdLimits &limits,
                            std::string &out, std::string &err, CmdEnd *end = nullptr, Printed *printed = nullptr);

  // Kills every command still running with all it started and refuses to
  // start new ones: the process is about to exit.
  static void EndAllCommands();

  // Runs one command and gives back its standard output; the seam through
  // which host detection is tested with recorded outputs.
  using CommandRunner = std::function<int(const std::vector<std::string> &argv, std::string &out)>;

  // Detects the host type with "/bin/uname" and "/usr/bin/lsb_release".
  // Returns 0 on success, -1 for an unrecognised host.
  static int InitVersionInfo();
  static int InitVersionInfo(const CommandRunner &run);
  static bool IsKry();
  static bool IsKvm();
  static bool IsUbuntu();
  static bool IsRedHat();
  static std::string GetKryVersion();

  // Splits a uname output into kernel name and release; false for an
  // output of 50 characters or more or one with fewer than two words.
  static bool ParseUname(const std::string &text, std::string &kernel, std::string &release);

  static std::string ToString(const std::vector<std::string> &v);
  static std::string ToString(const std::set<std::string> &s);
  static std::string ToString(const std::map<std::string, std::string> &m);
  static std::string ToString(const std::map<std::string, std::vector<std::string>> &m);
  static void Split(const std::string &s, char delim, std::vector<std::string> &out);
  static std::string Int2String(int i);
  static bool StripPrefix(std::string &s, const std::string &prefix, size_t n);

  // Waits up to 10 s until 'fd' (ignored when -1) or the shutdown pipe is
  // readable. Returns 1 when 'fd' is, 0 otherwise, -1 on a failed wait.
  static int IsReadyToBeRead(int fd, bool *shutdown = nullptr);
  static std::string ToStringIpAddress(uint32_t hostOrder);
  static uint32_t ToIntIpAddress(const std::string &text);
  static bool IsFileEmptyOrNonExistent(const std::string &path);
  static bool is_empty(std::ifstream &in);
  static uint64_t GetTime();

  // The full name of protobuf message type T, as requests name their type.
  template <typename T>
  static std::string GetCanonicalName() {
    return T::descriptor()->full_name();
  }

 private:
  static int _ExecuteCmd(const std::vector<std::string> &argv, const std::string &input, const CmdLimits &limits,
                         std::string &out, std::string &err, CmdEnd *end, Printed *printed = nullptr);
};

// The shutdown pipe: both ends -1 until main creates it.
extern int fdShutdown[2];

}  // namespace OrvSb

#endif
