// The static helpers of orva: options and host detection, host commands,
// text helpers, the host id, a Unix-socket connector and exact-length reads
// and writes that give up when the agent shuts down.
//
// ParseOptions and InitVersionInfo run once on the main thread before any
// other thread exists; the rest may be called from any thread.
#ifndef ORVA_COMMON_UTIL_H
#define ORVA_COMMON_UTIL_H

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Options.h"
#include "orvLogger.h"

// The shutdown pipe: start-up creates it, the main thread writes one byte
// to element 1 at shutdown, and every IsReadyToBeRead watches element 0.
extern int fdShutdown[2];

// A lock that records where and by whom it is held, for diagnosis.
class Synchronizable {
 public:
  Synchronizable();
  virtual ~Synchronizable();
  void lock(const char *fileName, int lineNo, int threadId);
  void unlock();

 private:
  pthread_mutex_t mutex;
  const char *_file = nullptr;
  int _line = -1;
  int _lockThreadId = -1;
};

// The scoped guard of a Synchronizable.
class Synchronizer {
 public:
  Synchronizer(Synchronizable *s, const char *fileName, int lineNo, int threadId);
  virtual ~Synchronizer();
  Synchronizer(const Synchronizer &) = delete;
  Synchronizer &operator=(const Synchronizer &) = delete;

 private:
  Synchronizable *_synchronizable;
};

void SetOrvaLogLevel(orv::LibraryLogLevel level);

class Util {
 public:
  // Options and host type.
  static int ParseOptions(int &numOptions, char **optionStr, bool &daemonize);
  static int InitVersionInfo();
  static CoreOptions GetCoreOptions();
  static QurOptions GetQurOptions();
  static SimOptions GetSimOptions();
  static int GetOrvaHealthUpdateRetryCount();
  static int GetIfupTimeout();
  static bool IsSimulator();
  static bool IsClearSetUp();
  static bool IsForceCleanup();
  static bool IsKry();
  static bool IsKvm();
  static bool IsUbuntu();
  static bool IsRedHat();
  static std::string GetKryVersion();
  // Puts every option and flag back to its program-load value.
  static void ResetOptionsForTest();

  // Host commands through "sh -c" by the one command runner (Command.h),
  // each in a process group of its own: the exit code, the raw wait status
  // when a signal ended the command, -1 when it could not be run or waited
  // for, or when it ran past its time-out (timeoutSeconds; 0:
  // GetCommandTimeout) or the shutdown cut-off, or wrote more than
  // kMaxCommandOutput, and was killed with every process it started; then
  // the reading forms say so in 'output' (the standard-error form also
  // after what 'errors' collected so far).
  static int ExecuteCmd(const std::string &cmd, int timeoutSeconds = 0);
  static int ExecuteCmd(const std::string &cmd, std::string &output, int timeoutSeconds = 0);
  // As the reading form, with standard error collected in 'errors' (null:
  // the reading form). Collection ends when the shell has ended and its
  // pipes are drained, so a daemon the command leaves behind holding them
  // does not hold up the caller.
  static int ExecuteCmd(const std::string &cmd, std::string &output, std::string *errors, int timeoutSeconds = 0);
  static int ExecuteCmd(const std::string &cmd, const std::string &input, std::string &output, int timeoutSeconds = 0);
  // Seconds a command may run: orva.IfupTimeoutInSec (60 when not above 0)
  // plus 30, so an "ifup" with DHCP under its own time limit ends first.
  static int GetCommandTimeout();
  // Bounds every command from now on: one running now ends within
  // 'runningSeconds', any other within 'laterSeconds' from now, after which
  // none starts. Called once shutdown begins; an earlier bound stays.
  static void EndCommandsWithin(int runningSeconds, int laterSeconds);
  // False once that bound has passed: nothing may start any more.
  static bool CommandsMayStart();
  // Set once a termination signal arrives, or once "clear" has run out of
  // time for its own steps: a put-back then does only what a stop's time
  // allows. Safe in a signal handler, as EndCommandsWithin is.
  static void MarkStopping();
  static bool Stopping();
  // When a command started at 'startMs' (steady-clock ms) with 'limitMs'
  // to run must end, the shutdown cut-off taken into account; 'cut' says
  // whether the cut-off set it.
  static int64_t CommandDeadline(int64_t startMs, int64_t limitMs, bool &cut);
  static void ResetCommandCutOffForTest();

  // Text.
  static std::string Trim(const std::string &str, const std::string &whitespace = " \t\n");
  static int StripPrefix(std::string &str, const std::string &prefix, int stripEnd);
  static void StripValue(std::string &value);
  static void Split(const std::string &s, char delim, std::vector<std::string> &tokens);
  static std::string Int2String(int v);
  static std::string Long2String(long v);
  static std::string ToString(const std::vector<std::string> &v);
  static std::string ToString(const std::set<std::string> &v);
  static std::string ToString(const std::map<std::string, std::string> &m);
  static std::string ToString(const std::map<std::string, std::vector<std::string>> &m);
  static std::string OpStr(int op);
  static std::string OpResultStr(int result);

  // Addresses and time.
  static uint32_t ToIntIpAddress(const std::string &ip);
  static std::string ToStringIpAddress(uint32_t ipv4);
  static std::string ToStringIPv6Address(const std::string &bytes);
  static int64_t GetTime();
  static bool IsFileEmptyOrNonExistent(const std::string &path);
  static bool IsEmpty(std::ifstream &in);
  // Returns the whole text of the file 'path' of a process under /proc, or
  // "" when it cannot be opened or read whole: such a file of a process
  // that ends meanwhile fails to read (ESRCH), which never throws here.
  static std::string ReadProcFile(const std::string &path);
  // Reads the parent's pid from the text of a /proc/PID/stat file into
  // '*ppid': the fields after the last ")" (the command name may hold any
  // byte, ")" too) are the state and the parent's pid, as the kernel writes
  // them. Returns false, leaving '*ppid' alone, when the text does not have
  // that shape.
  static bool ParentOfProcStat(const std::string &stat, long *ppid);

  // Host id; "uninitialized" means none is set.
  static bool GetHostId(std::string &id);
  static int SetHostId(const std::string &id);
  static int UnsetHostId();

  // Sockets. The caller owns what ConnectToUnixSocket returns.
  static int ConnectToUnixSocket(const std::string &path, bool retry, FILE **fp);
  static int IsReadyToBeRead(int fd, bool *serverShuttingDown);
  static int ReadData(int fd, void *data, size_t size, int *byteSizeRead);
  static int WriteData(int fd, const void *data, size_t size);
};

#endif
