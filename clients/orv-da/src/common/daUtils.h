// Small utilities shared by host detection and the collector.
#ifndef ORVDA_COMMON_DA_UTILS_H
#define ORVDA_COMMON_DA_UTILS_H

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <csignal>
#include <cstddef>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace OrvDa {

// A program run by absolute path with its arguments ('argv' excludes the
// program); 'cmd' is the text shown in logs.
struct shellCommand {
  std::string cmd;
  std::string desc;
  std::string path;
  std::vector<std::string> argv;
  // Its standard error goes nowhere: its failure is expected and the caller
  // says in one line what it does instead.
  bool quiet = false;
};

// How a wait for a command on the main thread obeys a stop: while it waits,
// the signal mask is '*waitMask' (the termination signals let in, as in the
// agent's wait for them), and once 'stopping' says so the command and all
// it started are killed. Empty: the wait is not interrupted.
struct CommandStop {
  const sigset_t *waitMask = nullptr;
  std::function<bool()> stopping;
};

// Runs the command without a shell, its standard output captured in
// 'output'. -1 when it cannot be started or was stopped (output then says
// why), otherwise the child's wait status.
int ExecuteCommand(const shellCommand &command, std::string &output);
// The same, obeying 'stop'.
int ExecuteCommandUntil(const shellCommand &command, std::string &output, const CommandStop &stop);
using CommandRunner = std::function<int(const shellCommand &, std::string &)>;

bool IsValidUUID(const std::string &text);
// Microseconds between the two times; 64 bits so that long spans do not wrap.
int64_t ElapsedMicros(const boost::posix_time::ptime &start, const boost::posix_time::ptime &end);
void TimeLogging(const boost::posix_time::ptime &start, const boost::posix_time::ptime &end, const std::string &text);
std::shared_ptr<std::istream> GetFileStream(const std::string &path);
void strlcpy(char *dst, const char *src, size_t size);

std::string Trim(const std::string &s);
// Splits at runs of any of 'seps'; no empty words.
std::vector<std::string> SplitWords(const std::string &s, const char *seps = " \t\r\n\f\v");

}  // namespace OrvDa

#endif
