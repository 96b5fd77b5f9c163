/*
 * Builds log records and sends them to syslog. A Logger gathers its parts through chained calls,
 * and its destructor runs FinishLogger, which joins them into one line and passes it to WriteUdp
 * or EmitSyslog, as the set-up decided. That set-up runs from a static initialiser at load time
 * and fills the state in logger_detail. The logger's own notices go through Report straight to
 * EmitSyslog, without a Logger, so they work during set-up and after a failed UDP write.
 */
#include "orvLogger.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sstream>

#include "rfc5424.h"

// Starts at INFO; ReadLevel replaces it during set-up when ORV_LOG_LEVEL is set.
int orv::Logger::logLevel = orv::LVL_INFO;
bool orvLogConsoleOutput = false;

namespace orv {
namespace logger_detail {

// The logger's process state. Every field is constant-initialised and of
// external linkage: a program that compiles the logger in and a library that
// carries it too then share one state, set up once.
char syslog_orv_comp[256];
bool syslog_udp;
int syslog_fd = -1;
// Starts true so that the first write is tried without a pause.
bool syslog_conn_status = true;
time_t last_syslog_time;
// Guards the UDP write, syslog_conn_status and last_syslog_time.
std::mutex syslog_lock;
bool syslog_initialized;
std::atomic<SyslogSink> syslog_sink{nullptr};

namespace {

// The spellings ORV_LOG_LEVEL is compared with, indexed by LibraryLogLevel, so the order must
// follow the enum. Records carry the names of kLevelOut instead, where PANIC appears as "CRIT".
const char *const kLevelNames[] = {"NONE", "PANIC", "ERROR", "WARNING", "INFO", "VERBOSE", "TRIVIA"};

// 'pri' is facility times 8 plus severity: local6 is 22, so 176 + 6 gives 182 for INFO. The table
// is indexed by level; its null first entry must not be reached, which FinishLogger's range check
// ensures.
struct LevelOut {
  const char *name;
  int pri;
};
// Facility local6; verbose and trivia share the debug priority.
const LevelOut kLevelOut[] = {
    {nullptr, 0}, {"CRIT", 178}, {"ERROR", 179}, {"WARN", 180}, {"INFO", 182}, {"VERBOSE", 183}, {"DEBUG", 183},
};

void EmitSyslog(int priority, const char *line) {
  // Loaded once, so that a sink reset to null by another thread cannot slip in between the test
  // and the call.
  SyslogSink sink = syslog_sink.load();
  if (sink) {
    sink(priority, line);
  } else {
    // The fixed "%s" keeps percent signs in the record from being read as a format.
    syslog(priority, "%s", line);
  }
}

void Report(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Report(int priority, const char *format, ...) {
  // Longer notices are cut to 511 characters.
  char line[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  EmitSyslog(priority, line);
}

// Calls 'fn' with every line of the file that is not a comment; reading ends
// at the first line longer than 255 characters. Only a regular file is read,
// and only its first 64 KiB: a FIFO nobody writes or a link to a device that
// never ends must not hold up or swell the program's first log record.
template <typename Fn>
void ForEachLine(const char *path, Fn fn) {
  // O_NONBLOCK makes opening a FIFO without a writer return at once, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return;
  }
  struct stat st;
  std::string text;
  // The type is checked on the open descriptor, so it belongs to the very file that is read.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[4096];
    ssize_t n;
    // An interrupted read appends nothing and is tried again; end of file or another error ends
    // the loop with the text read so far.
    while (text.size() < (64u << 10) && ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))) {
      text.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
  }
  close(fd);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 255) {
      return;
    }
    if (!line.empty() && line[0] == '#') {
      continue;
    }
    fn(line);
  }
}

// Empty pieces are kept: "a::b" gives three and an empty string gives one. A result of two pieces
// therefore means exactly one separator.
std::vector<std::string> Split(const std::string &s, char sep) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    pieces.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) {
      return pieces;
    }
    start = at + 1;
  }
}

std::string Trim(const std::string &s) {
  const char *ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  // Text of nothing but white space stops here; substr would throw on a start of npos.
  if (b == std::string::npos) {
    return "";
  }
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A port is taken only as a plain decimal number from 1 to 65535.
bool ParsePort(const std::string &s, int &port) {
  // At most five digits keeps atoi within int; 70000 passes this test and fails the range check
  // below.
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  port = std::atoi(s.c_str());
  return port >= 1 && port <= 65535;
}

void ReadLevel() {
  const char *env = std::getenv("ORV_LOG_LEVEL");
  if (!env) {
    return;
  }
  int level = -1;
  // The match is case-sensitive and starts at PANIC, so "NONE" counts as invalid. An invalid name
  // sets the level to INFO.
  for (int l = LVL_PANIC; l <= LVL_TRIVIA; l++) {
    if (std::strcmp(env, kLevelNames[l]) == 0) {
      level = l;
    }
  }
  if (level < 0) {
    Report(LOG_ERR, "Invalid log level %s, ignore", env);
    level = LVL_INFO;
  }
  Logger::logLevel = level;
  Report(LOG_INFO, "Set log level to %s", kLevelNames[level]);
}

using orv::rfc5424::AppendParam;

std::string Timestamp() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return orv::rfc5424::Timestamp(now.tv_sec, static_cast<long>(now.tv_nsec / 1000));
}

// 1 to 65535 in at most five digits; the port is written even when out of
// range.
bool PortOneToMax(const std::string &text, int *port) { return ParsePort(text, *port); }

void WriteUdp(std::string &line) {
  if (line.size() > kMaxDatagram) {
    line.resize(kMaxDatagram);
  }
  std::lock_guard<std::mutex> lock(syslog_lock);
  time_t now = time(nullptr);
  // After a failed send, records are dropped for about two seconds: with a failure at second 100,
  // those up to 102 are dropped and 103 tries again. Dropped records leave last_syslog_time alone,
  // so steady logging does not prolong the pause.
  if (!syslog_conn_status && now - last_syslog_time <= 2) {
    return;
  }
  // The record of a failed send is lost; only the notice below goes to syslog.
  if (send(syslog_fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) {
    syslog_conn_status = false;
    Report(LOG_ERR, "Failed to emit message to syslog via UDP");
  } else {
    syslog_conn_status = true;
  }
  last_syslog_time = now;
}

}  // namespace

bool SetupSyslog(const char *issuePath, const char *rsyslogPath) {
  ReadLevel();

  std::string comp;
  ForEachLine(issuePath, [&comp](const std::string &line) {
    std::vector<std::string> pieces = Split(line, ':');
    // Only a line with exactly one colon counts, and a later match overrides an earlier one.
    // "node-type: abc" gives "abc".
    if (pieces.size() == 2 && pieces[0] == "node-type") {
      comp = Trim(pieces[1]);
    }
  });
  if (comp.empty()) {
    comp = "orv-kvm";
  }
  std::snprintf(syslog_orv_comp, sizeof syslog_orv_comp, "%s", comp.c_str());

  const orv::rfc5424::RsyslogUdp conf = orv::rfc5424::ReadRsyslogConf(rsyslogPath, 0, PortOneToMax);
  const std::string &address = conf.address;
  const int port = conf.port;

  // Taken after the files are read, and held while the socket is replaced, so that WriteUdp cannot
  // send on a descriptor being closed.
  std::lock_guard<std::mutex> lock(syslog_lock);
  // A repeated set-up closes the socket of the one before.
  if (syslog_fd >= 0) {
    close(syslog_fd);
    syslog_fd = -1;
  }
  syslog_udp = false;
  // Forgets a failure of the old socket, which would otherwise hold back the first records on the
  // new one.
  syslog_conn_status = true;
  last_syslog_time = 0;
  // Both settings are required; with only one of them, records stay on syslog(3).
  if (conf.udpRun && conf.template23) {
    int fd = -1;
    // The three failures leave the switch with syslog_udp still false and end at the common
    // fallback below.
    switch (orv::rfc5424::ConnectUdp(address, static_cast<uint16_t>(port), &fd)) {
      case orv::rfc5424::UdpConnect::kNoSocket:
        Report(LOG_ERR, "Failed to create UDP socket for syslog server");
        break;
      case orv::rfc5424::UdpConnect::kBadAddress:
        Report(LOG_ERR, "Invalid syslog server address %s", address.c_str());
        break;
      case orv::rfc5424::UdpConnect::kNoConnect:
        Report(LOG_ERR, "Failed to connect UDP socket to syslog server");
        break;
      case orv::rfc5424::UdpConnect::kOk:
        syslog_fd = fd;
        syslog_udp = true;
        Report(LOG_INFO, "Emit syslog via UDP %s:%d", address.c_str(), port);
        return true;
    }
  }
  Report(LOG_INFO, "Use default syslog");
  return false;
}

void SetSyslogSink(SyslogSink sink) { syslog_sink.store(sink); }

}  // namespace logger_detail

bool init_syslog() {
  if (!logger_detail::syslog_initialized) {
    // Shared by every copy of the logger that uses this state, so only the first call does the
    // work and later ones just return its result.
    logger_detail::syslog_initialized = true;
    logger_detail::SetupSyslog();
  }
  return logger_detail::syslog_udp;
}

Logger::Logger(LibraryLogLevel level) : level_(level) {}

Logger::~Logger() { FinishLogger(); }

Logger &Logger::subcomp(const char *name) {
  // Null clears an earlier name, whereas msgid and entid keep theirs when given null or empty
  // text.
  subcomp_ = name ? name : "";
  return *this;
}

Logger &Logger::msgid(const char *text) {
  if (text && *text) {
    msgid_ = text;
  }
  return *this;
}

Logger &Logger::entid(const char *text) {
  if (text && *text) {
    entid_ = text;
  }
  return *this;
}

Logger &Logger::tag(const char *text) {
  if (text && *text) {
    tag_.emplace_back(text);
  }
  return *this;
}

Logger &Logger::put() { return *this; }

// Formats into 2,048 bytes, then 4,096 and so on up to 2 MiB; a text that
// does not fit even then is dropped.
Logger &Logger::put(const char *format, ...) {
  if (!format || !*format) {
    return *this;
  }
  size_t size = 2048;
  for (int attempt = 0; attempt < 11; attempt++, size *= 2) {
    va_list ap;
    // Restarted for each attempt, because vsnprintf uses up the argument list.
    va_start(ap, format);
    bool fitted = do_printf(format, size, ap);
    va_end(ap);
    if (fitted) {
      break;
    }
  }
  return *this;
}

bool Logger::do_printf(const char *format, size_t size, va_list args) {
  std::string buf(size, '\0');
  int n = vsnprintf(&buf[0], size, format, args);
  // 'n' leaves out the terminating null, so 2,047 characters fit in 2,048 bytes and 2,048 do not.
  // Nothing is appended on failure, so text_ never holds part of a text.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    return false;
  }
  text_.append(buf.data(), static_cast<size_t>(n));
  return true;
}

void Logger::FinishLogger() {
  using namespace logger_detail;
  // Guards the index into kLevelOut; a record with LVL_NONE or an unknown level is reported and
  // dropped.
  if (level_ < LVL_PANIC || level_ > LVL_TRIVIA) {
    Report(LOG_ERR, "Invalid log level %d", static_cast<int>(level_));
    return;
  }
  std::string ts = Timestamp();
  std::string sd = "[orv@32473";
  AppendParam(sd, "comp", syslog_orv_comp);
  if (!subcomp_.empty()) {
    AppendParam(sd, "subcomp", subcomp_);
  }
  if (!entid_.empty()) {
    AppendParam(sd, "entId", entid_);
  }
  AppendParam(sd, "level", kLevelOut[level_].name);
  for (const std::string &t : tag_) {
    // Split at the first colon only: "vm:a:b" gives vm="a:b". A bare "x" or ":x" gives tag="x",
    // "vm:" gives vm="", and ":" alone is skipped.
    size_t colon = t.find(':');
    std::string name = colon == std::string::npos ? "" : t.substr(0, colon);
    std::string value = colon == std::string::npos ? t : t.substr(colon + 1);
    if (name.empty()) {
      if (value.empty()) {
        continue;
      }
      name = "tag";
    }
    AppendParam(sd, name, value);
  }
  sd += ']';

  if (level_ <= Logger::logLevel) {
    int pri = kLevelOut[level_].pri;
    if (syslog_udp) {
      char host[256] = "";
      // One byte less than the buffer, so the last zero stays and ends even a truncated name.
      gethostname(host, sizeof host - 1);
      // The UDP line carries its own RFC 5424 header, such as "<182>1 " and the time for an INFO
      // record; "-" is the format's mark for an absent message id.
      std::string line = "<" + std::to_string(pri) + ">1 " + ts + " " + host + " ORV " + std::to_string(getpid()) +
                         " " + (msgid_.empty() ? "-" : msgid_) + " " + sd + " " + text_;
      WriteUdp(line);
    } else {
      // This form has only the structured data and the text, so msgid_ does not appear in it.
      EmitSyslog(pri, (sd + " " + text_).c_str());
    }
  }
  // Outside the level test, so a record above logLevel is still printed when the flag is set.
  if (orvLogConsoleOutput) {
    std::printf("%s %s %s\n", ts.c_str(), sd.c_str(), text_.c_str());
  }
}

}  // namespace orv

namespace {
// Each copy of the logger sets itself up when it is loaded.
const bool g_syslogReady = orv::init_syslog();
}  // namespace
