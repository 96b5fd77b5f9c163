/*
 * Builds structured log records and delivers them to syslog, over UDP or through the local syslog
 * call, and to stdout when that is switched on. A Logger object collects level, text, tags and ids
 * through chained calls, and its destructor formats and emits the record. The destination lives in
 * one process-wide sink, which is chosen from the rsyslog configuration during static
 * initialisation and can be replaced later by ReadSyslogDestination. Helpers escape and shorten
 * text from outside and limit how often a line may appear.
 */
#include "framework/logger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>

#include "rfc5424.h"

namespace Vantic {

// The destructor does not consult this threshold: a Logger that gets built is emitted, so
// filtering belongs before its construction.
std::atomic<int32_t> Logger::logLevel(LVL_INFO);
std::atomic<bool> Logger::outputToConsole(true);

namespace {

// Indexed by level, as is kPri below; a new level needs an entry at the same position in both.
const char *const kLevelNames[] = {"none", "panic", "error", "warning", "info", "verbose", "trivia"};
// Facility and severity combined: info gives 22 * 8 + 6 = 182, sent as "<182>1" at the start of a
// UDP record.
const int kPri[] = {0,
                    LOG_LOCAL6 | LOG_ERR,
                    LOG_LOCAL6 | LOG_ERR,
                    LOG_LOCAL6 | LOG_WARNING,
                    LOG_LOCAL6 | LOG_INFO,
                    LOG_LOCAL6 | LOG_DEBUG,
                    LOG_LOCAL6 | LOG_DEBUG};

// The largest payload of one IPv4 UDP datagram (65535 less the IP and UDP
// headers). A longer record would fail to send with EMSGSIZE and then, by
// the 3-second back-off, silence every line after it; it is cut instead.
const size_t kMaxDatagram = 65507;

// Process-wide destination. Built on first use, so that a line logged from
// another unit's static initialiser finds it ready.
struct Sink {
  // Read without mu by the destructor, which is why SendUdp tests fd again under the lock.
  std::atomic<bool> udp{false};
  std::mutex mu;           // guards the three fields below
  int fd = -1;             // connected UDP socket, -1 when none
  bool lastOk = true;      // outcome of the last UDP write
  time_t lastAttempt = 0;  // time of the last UDP write attempt
  char host[256] = {};
  char pid[16] = {};

  Sink() {
    if (gethostname(host, sizeof host) != 0) {
      host[0] = '\0';
    }
    // gethostname may leave a truncated name without its terminating zero.
    host[sizeof host - 1] = '\0';
    std::snprintf(pid, sizeof pid, "%u", static_cast<unsigned>(getpid()));
  }
};

Sink &TheSink() {
  static Sink *sink = new Sink;  // never destroyed: static destructors may still log
  return *sink;
}

// Sets the destination before main starts. A line logged even earlier, by another unit's
// initialiser, goes to the local syslog, because udp starts out false.
struct LoadTimeSetup {
  LoadTimeSetup() {
    ReadSyslogDestination();
    TheSink();
  }
} loadTimeSetup;

std::string Timestamp() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return orv::rfc5424::Timestamp(tv.tv_sec, static_cast<long>(tv.tv_usec));
}

using orv::rfc5424::AppendParam;

// Any decimal number is taken, cut to 16 bits; other text is ignored.
bool DecimalPort(const std::string &text, int *port) {
  char *end = nullptr;
  // strtol sets errno only on overflow and never clears it, so an old value would look like a
  // failure.
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  // Empty text needs its own test, as strtol leaves end at the terminator there. "514x" is
  // refused, while "70000" passes and becomes 70000 - 65536 = 4464.
  if (text.empty() || *end != '\0' || errno != 0) {
    return false;
  }
  *port = static_cast<uint16_t>(v);
  return true;
}

void SendUdp(const std::string &datagram) {
  Sink &s = TheSink();
  std::lock_guard<std::mutex> lock(s.mu);
  time_t now = time(nullptr);
  // After a failed write at second 100, lines at 101 and 102 are skipped and the one at 103 is
  // tried. After a success there is no wait.
  if (s.fd < 0 || !(s.lastOk || now - s.lastAttempt >= 3)) {
    return;
  }
  size_t len = datagram.size() < kMaxDatagram ? datagram.size() : kMaxDatagram;
  if (send(s.fd, datagram.data(), len, 0) < 0) {
    s.lastOk = false;
    syslog(LOG_ERR, "Failed to emit message to syslog via UDP");
  } else {
    s.lastOk = true;
  }
  s.lastAttempt = now;
}

// Returns false so that the call can stand as SetDestination's second argument, announcing the
// choice and making it at once.
bool UseDefaultSyslog() {
  syslog(LOG_INFO, "Use default syslog");
  return false;
}

// Replaces the destination; returns 'udp'.
bool SetDestination(int fd, bool udp) {
  Sink &s = TheSink();
  // The sink owns the descriptor. Closing it under the lock keeps SendUdp from writing to a number
  // that has been closed or reused.
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.fd >= 0) {
    close(s.fd);
  }
  s.fd = fd;
  // A new destination starts without the back-off left by the old one.
  s.lastOk = true;
  s.lastAttempt = 0;
  s.udp = udp;
  return udp;
}

// Control characters of a text from outside are written as escapes: a CLI
// argument or a peer's name that holds a line end would otherwise forge a
// record of its own on every line-based reader.
std::string EscapeControls(const std::string &text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for controls; as
    // unsigned they are kept, and UTF-8 text survives.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      // Two hex digits, high half first: the escape byte 0x1b becomes \x1b.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Has to test the same ranges as EscapeControls, or some controls would go out unescaped.
bool HasControls(const std::string &text) {
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      return true;
    }
  }
  return false;
}

// 'text' itself when it has nothing to escape: the common case copies nothing.
void EscapeInPlace(std::string &text) {
  if (HasControls(text)) {
    text = EscapeControls(text);
  }
}

void RenderOutside(std::string &out, const ORVChannel::LogArg &arg) {
  const std::string &text = *reinterpret_cast<const std::string *>(static_cast<uintptr_t>(arg.value));
  if (text.size() <= kOutsideTextLimit) {
    out += HasControls(text) ? EscapeControls(text) : text;
    return;
  }
  // text[keep] is the first byte left out. If a three-byte character starts at 4095, text[4096] is
  // a continuation byte, so keep steps back to 4095 and the character is dropped whole.
  size_t keep = kOutsideTextLimit;
  // Not inside a UTF-8 sequence.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xc0) == 0x80) {
    --keep;
  }
  // Cut before escaping, so the limit counts original bytes; the escaped result can be longer.
  std::string shown = text.substr(0, keep);
  out += HasControls(shown) ? EscapeControls(shown) : shown;
  out += "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace

const size_t kOutsideTextLimit = 4096;

// With a period of 60 s, calls at 0, 10, 20 and 60 s return true, false, false, true, and the last
// one reports 2 held back. The period runs from the last allowed call, so a steady stream still
// gets through once per period. On false, heldBack is not written.
bool LogRateLimiter::Allow(uint64_t *heldBack) {
  std::lock_guard<std::mutex> lock(mu_);
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  if (any_ && now - last_ < period_) {
    ++heldBack_;
    return false;
  }
  any_ = true;
  last_ = now;
  *heldBack = heldBack_;
  heldBack_ = 0;
  return true;
}

// Stores only the address of the text, which must stay alive and unchanged until the argument is
// rendered.
ORVChannel::LogArg FromOutside(const std::string &text) {
  ORVChannel::LogArg arg;
  arg.value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&text));
  arg.renderer = RenderOutside;
  return arg;
}

Logger::Logger(int32_t level, std::string text) : level_(level), message_(std::move(text)) {}

Logger::~Logger() {
  // Guards the two table lookups below; LVL_NONE is a threshold and not a level to log at.
  if (level_ < LVL_PANIC || level_ > LVL_TRIVIA) {
    syslog(LOG_ERR, "Invalid log level %d", level_);
    return;
  }
  EscapeInPlace(entityId_);
  EscapeInPlace(msgId_);
  std::string sd = "[orv@32473";
  AppendParam(sd, "comp", "orv-controller");
  AppendParam(sd, "subcomp", "vantic");
  if (!entityId_.empty()) {
    AppendParam(sd, "entId", entityId_);
  }
  char tid[16];
  // The low 32 bits of the thread handle: 0x7f12a4b6c700 is shown as A4B6C700.
  std::snprintf(tid, sizeof tid, "%X", static_cast<unsigned>(static_cast<uint32_t>(pthread_self())));
  AppendParam(sd, "tid", tid);
  AppendParam(sd, "level", kLevelNames[level_]);
  for (const std::string &tag : tags_) {
    // Split at the first colon: "errorCode:LCP00206" gives that key and value, "a:b:c" gives a and
    // b:c, and "urgent" or ":urgent" goes under the key "tag".
    size_t colon = tag.find(':');
    std::string key = colon == std::string::npos ? "" : tag.substr(0, colon);
    std::string value = colon == std::string::npos ? tag : tag.substr(colon + 1);
    if (key.empty() && value.empty()) {
      continue;
    }
    EscapeInPlace(key);
    EscapeInPlace(value);
    AppendParam(sd, key.empty() ? "tag" : key, value);
  }
  sd += ']';

  Sink &s = TheSink();
  if (s.udp) {
    // The RFC 5424 header is written by hand, as no syslog daemon call adds it on this path; "-"
    // is the standard's mark for an absent message id.
    std::string line = "<" + std::to_string(kPri[level_]) + ">1 " + Timestamp() + ' ' + s.host + " ORV " + s.pid + ' ' +
                       (msgId_.empty() ? "-" : msgId_) + ' ' + sd + ' ' + message_;
    SendUdp(line);
  } else {
    // Passed through "%s", so that a percent sign in the message is not read as a format.
    syslog(kPri[level_], "%s", (sd + ' ' + message_).c_str());
  }

  if (outputToConsole) {
    std::string line = Timestamp() + ' ' + sd + ' ' + message_ + '\n';
    // One write for the whole line keeps lines of different threads from mixing.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

Logger &Logger::AddTag(const std::string &tag) {
  if (!tag.empty()) {
    tags_.push_back(tag);
  }
  return *this;
}

Logger &Logger::SetMsgId(const std::string &id) {
  // An empty id leaves the earlier one in place, so callers may pass an optional value unchecked.
  if (!id.empty()) {
    msgId_ = id;
  }
  return *this;
}

Logger &Logger::SetEntityId(const std::string &id) {
  if (!id.empty()) {
    entityId_ = id;
  }
  return *this;
}

bool Logger::SetLevelByName(const std::string &name) {
  for (int32_t i = LVL_NONE; i <= LVL_TRIVIA; ++i) {
    if (name == kLevelNames[i]) {
      logLevel = i;
      return true;
    }
  }
  return false;
}

std::string Logger::GetLevelName() {
  // Copied once, so that the range check and the lookup see the same value even if another thread
  // changes the level.
  int32_t level = logLevel;
  return level >= LVL_NONE && level <= LVL_TRIVIA ? kLevelNames[level] : "";
}

bool ReadSyslogDestination(const char *path) {
  const orv::rfc5424::RsyslogUdp conf = orv::rfc5424::ReadRsyslogConf(path, 514, DecimalPort);
  // UDP is used only when the configuration has both settings; here and on each connect error the
  // sink goes back to the local syslog, and the result is false.
  if (!conf.udpRun || !conf.template23) {
    return SetDestination(-1, UseDefaultSyslog());
  }
  const std::string &address = conf.address;
  const uint16_t port = static_cast<uint16_t>(conf.port);
  int fd = -1;
  switch (orv::rfc5424::ConnectUdp(address, port, &fd)) {
    case orv::rfc5424::UdpConnect::kNoSocket:
      syslog(LOG_ERR, "Failed to create UDP socket for syslog server");
      return SetDestination(-1, UseDefaultSyslog());
    case orv::rfc5424::UdpConnect::kBadAddress:
      syslog(LOG_ERR, "Invalid syslog server address %s", address.c_str());
      return SetDestination(-1, UseDefaultSyslog());
    case orv::rfc5424::UdpConnect::kNoConnect:
      syslog(LOG_ERR, "Failed to connect UDP socket to syslog server");
      return SetDestination(-1, UseDefaultSyslog());
    case orv::rfc5424::UdpConnect::kOk:
      break;
  }
  syslog(LOG_INFO, "Emit syslog via UDP %s:%d", address.c_str(), port);
  return SetDestination(fd, true);
}

void Panic(const char *format, ...) {
  std::fputs("Panic: ", stderr);
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::abort();
}

void ExitOnAllocFailure() {
  // A fixed text sent straight to syslog: building a Logger would need the heap that has just run
  // out.
  syslog(LOG_ERR, "VANTIC_ALLOC_FAIL : Vantic error: no memory!");
  std::fflush(nullptr);
  std::exit(1);
}

}  // namespace Vantic
