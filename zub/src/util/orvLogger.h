// The shared structured logger of every program of the suite but vantic.
//
// One Logger object is one record: build it on the stack (test
// orv::Logger::logLevel first), chain subcomp/tag/put on it, and the record
// is formatted and emitted as an RFC 5424 line when the object is destroyed:
// over UDP to the syslog daemon when "/etc/rsyslog.conf" enables RFC 5424
// reception on UDP, through syslog(3) otherwise.
//
// Records are per-call objects and need no lock; the UDP write is serialised
// inside. A record above orv::Logger::logLevel is not emitted; callers test
// the level first so that such a record is never built.
#ifndef ZUB_UTIL_ORV_LOGGER_H
#define ZUB_UTIL_ORV_LOGGER_H

#include <cstdarg>
#include <string>
#include <vector>

namespace orv {

enum LibraryLogLevel : int {
  LVL_NONE = 0,
  LVL_PANIC = 1,
  LVL_ERROR = 2,
  LVL_WARNING = 3,
  LVL_INFO = 4,
  LVL_VERBOSE = 5,
  LVL_TRIVIA = 6
};

class Logger {
 public:
  explicit Logger(LibraryLogLevel level);
  virtual ~Logger();
  Logger(const Logger &) = delete;
  Logger &operator=(const Logger &) = delete;

  Logger &subcomp(const char *name);
  Logger &msgid(const char *text);
  Logger &entid(const char *text);
  // Adds "name:value" (or a bare value); null or empty texts are skipped.
  Logger &tag(const char *text);
  Logger &put(const char *format, ...) __attribute__((format(printf, 2, 3)));
  Logger &put();

  // The process level: a record of level N is built only when N is at most
  // this. Programs may change it at any time.
  static int logLevel;

 private:
  bool do_printf(const char *format, size_t size, va_list args);
  void FinishLogger();

  LibraryLogLevel level_;
  std::string msgid_;
  std::string entid_;
  std::vector<std::string> tag_;
  std::string text_;
  std::string subcomp_;
};

// Reads ORV_LOG_LEVEL, "/etc/orv_issue" and "/etc/rsyslog.conf" once per
// process (it runs when the logger is loaded) and returns whether records go
// over UDP.
bool init_syslog();

namespace logger_detail {
// The set-up itself, from the given files; init_syslog() runs it once with
// the fixed paths. Returns whether records go over UDP.
bool SetupSyslog(const char *issuePath = "/etc/orv_issue", const char *rsyslogPath = "/etc/rsyslog.conf");

// Receives every line meant for syslog(3); null restores syslog(3).
using SyslogSink = void (*)(int priority, const char *line);
void SetSyslogSink(SyslogSink sink);

// The largest record one UDP datagram over IPv4 carries.
constexpr size_t kMaxDatagram = 65507;
}  // namespace logger_detail

}  // namespace orv

// Also print every record on standard output; set by programs.
extern bool orvLogConsoleOutput;

#endif
