// The agent's logger: one RFC 5424 line per Logger object, emitted when the
// object is destroyed at the end of its statement; the panic routine and the
// allocation-failure stop.
//
// Log through VANTIC_LOG, which tests the process level before anything of
// the line is built:
//   VANTIC_LOG(Vantic::LVL_ERROR, "bad frame from %1", ORVChannel::LogArg::FromCStr(addr))
//       .AddTag("errorCode:LCP00123");
#ifndef VANTIC_FRAMEWORK_LOGGER_H
#define VANTIC_FRAMEWORK_LOGGER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "orvChannel/logArg.h"

namespace Vantic {

enum : int32_t {
  LVL_NONE = 0,
  LVL_PANIC = 1,
  LVL_ERROR = 2,
  LVL_WARNING = 3,
  LVL_INFO = 4,
  LVL_VERBOSE = 5,
  LVL_TRIVIA = 6,
};

// One log line. Lives for one statement on one thread; not shared, not
// copied. The object does not test the threshold: once built it is emitted.
// Control characters of the ids and tags, and of FromOutside arguments, are
// written escaped ("\n", "\r", "\t", else "\xNN"): text from outside cannot
// end the record's line and forge one of its own. The agent's own texts
// (formats, dumps) keep their line breaks.
class Logger {
 public:
  // The threshold: a line of level N is built only when N <= logLevel.
  static std::atomic<int32_t> logLevel;
  // Also write every line to standard output.
  static std::atomic<bool> outputToConsole;

  // 'text' becomes the message verbatim; no placeholder is replaced.
  Logger(int32_t level, std::string text);

  // The message is 'format' rendered with the one to nine arguments
  // (ORVChannel::FormatLogArgs).
  template <typename... More>
  Logger(int32_t level, const char *format, const ORVChannel::LogArg &a1, const More &...more) : level_(level) {
    static_assert(sizeof...(more) < 9, "at most nine log arguments");
    const ORVChannel::LogArg *args[] = {&a1, &more...};
    ORVChannel::FormatLogArgs(message_, format, args, 1 + sizeof...(more));
  }

  Logger(const Logger &) = delete;
  Logger &operator=(const Logger &) = delete;

  // Builds and emits the line.
  virtual ~Logger();

  // Appends one "key:value" tag; an empty text is ignored. Returns *this.
  Logger &AddTag(const std::string &tag);
  // Set the MSGID or the entity id; an empty text leaves the field as it was.
  Logger &SetMsgId(const std::string &id);
  Logger &SetEntityId(const std::string &id);

  // Sets logLevel when 'name' is exactly one of "none" ... "trivia" and
  // returns true; otherwise returns false and changes nothing.
  static bool SetLevelByName(const std::string &name);
  // The name of the current level, or "" when it is outside 0..6.
  static std::string GetLevelName();

 private:
  int32_t level_;
  std::string msgId_;
  std::string entityId_;
  std::vector<std::string> tags_;
  std::string message_;
};

// A log argument for a text taken from outside (a CLI argument, a peer's
// name, an id a client asked for): rendered with its control characters
// escaped and, past kOutsideTextLimit bytes, cut (on a character boundary)
// and followed by "... (N bytes)". Like ORVChannel::LogArg::FromString it
// only points at 'text', which must outlive the log statement.
ORVChannel::LogArg FromOutside(const std::string &text);
extern const size_t kOutsideTextLimit;

// Paces a line that outside peers can cause as often as they like (a
// refused or evicted connection): at most one a period; the lines held back
// are counted and the next line written reports them. Any thread.
class LogRateLimiter {
 public:
  explicit LogRateLimiter(std::chrono::milliseconds period = std::chrono::seconds(1)) : period_(period) {}
  // True when a line may be written now; then '*heldBack' is the number of
  // lines held back since the last one written. False counts this one.
  bool Allow(uint64_t *heldBack);

 private:
  std::mutex mu_;
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point last_{};
  bool any_ = false;
  uint64_t heldBack_ = 0;
};

// Chooses where lines go from the rsyslog configuration at 'path': UDP to the
// server rsyslog receives on when the file both runs a UDP server and uses
// the protocol-23 template, else syslog(3). Runs once at program load;
// returns true when UDP is used.
bool ReadSyslogDestination(const char *path = "/etc/rsyslog.conf");

// Writes "Panic: " and the formatted text to standard error and aborts.
[[noreturn]] void Panic(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The stop for a failed buffer allocation: the fixed text to syslog(3),
// every output stream flushed, exit status 1.
[[noreturn]] void ExitOnAllocFailure();

}  // namespace Vantic

// A loop of at most one pass rather than an if/else, so that an unbraced
// "if (x) VANTIC_LOG(...);" leaves no dangling else.
#define VANTIC_LOG(level, ...)                                                                        \
  for (bool vanticLogOn_ = (level) <= ::Vantic::Logger::logLevel; vanticLogOn_; vanticLogOn_ = false) \
  ::Vantic::Logger((level), __VA_ARGS__)

#define VANTIC_ASSERT(cond) ((cond) ? (void)0 : ::Vantic::Panic("ASSERT %s:%d\n", __FILE__, __LINE__))

#endif
