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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>

namespace Vantic {

std::atomic<int32_t> Logger::logLevel(LVL_INFO);
std::atomic<bool> Logger::outputToConsole(true);

namespace {

const char *const kLevelNames[] = {"none", "panic", "error", "warning", "info", "verbose", "trivia"};
const int kPri[] = {0, LOG_LOCAL6 | LOG_ERR, LOG_LOCAL6 | LOG_ERR, LOG_LOCAL6 | LOG_WARNING,
                    LOG_LOCAL6 | LOG_INFO, LOG_LOCAL6 | LOG_DEBUG, LOG_LOCAL6 | LOG_DEBUG};

// The largest payload of one IPv4 UDP datagram (65535 less the IP and UDP
// headers). A longer record would fail to send with EMSGSIZE and then, by
// the 3-second back-off, silence every line after it; it is cut instead.
const size_t kMaxDatagram = 65507;

// Process-wide destination. Built on first use, so that a line logged from
// another unit's static initialiser finds it ready.
struct Sink {
  std::atomic<bool> udp{false};
  std::mutex mu;            // guards the three fields below
  int fd = -1;              // connected UDP socket, -1 when none
  bool lastOk = true;       // outcome of the last UDP write
  time_t lastAttempt = 0;   // time of the last UDP write attempt
  char host[256] = {};
  char pid[16] = {};

  Sink() {
    if (gethostname(host, sizeof host) != 0) {
      host[0] = '\0';
    }
    host[sizeof host - 1] = '\0';
    std::snprintf(pid, sizeof pid, "%u", static_cast<unsigned>(getpid()));
  }
};

Sink &TheSink() {
  static Sink *sink = new Sink;  // never destroyed: static destructors may still log
  return *sink;
}

struct LoadTimeSetup {
  LoadTimeSetup() {
    ReadSyslogDestination();
    TheSink();
  }
} loadTimeSetup;

std::string Timestamp() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char buf[256];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.######%z", &tm);
  std::string ts(buf, n);
  size_t hashes = ts.find("######");
  if (hashes != std::string::npos) {
    char usec[8];
    std::snprintf(usec, sizeof usec, "%06ld", static_cast<long>(tv.tv_usec));
    ts.replace(hashes, 6, usec, 6);
  }
  // "%z" gives "+hhmm": a zero offset becomes "Z", any other "+hh:mm".
  if (ts.size() >= 5) {
    size_t off = ts.size() - 5;
    if (ts.compare(off + 1, 4, "0000") == 0) {
      ts.replace(off, 5, "Z");
    } else {
      ts.insert(off + 3, ":");
    }
  }
  return ts;
}

// Structured-data values must escape '"', '\' and ']' (RFC 5424, 6.3.3);
// unescaped, a tag value holding one of them would end the element early.
void AppendParam(std::string &sd, const std::string &name, const std::string &value) {
  sd += ' ';
  sd += name;
  sd += "=\"";
  for (char c : value) {
    if (c == '"' || c == '\\' || c == ']') {
      sd += '\\';
    }
    sd += c;
  }
  sd += '"';
}

void SendUdp(const std::string &datagram) {
  Sink &s = TheSink();
  std::lock_guard<std::mutex> lock(s.mu);
  time_t now = time(nullptr);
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

bool UseDefaultSyslog() {
  syslog(LOG_INFO, "Use default syslog");
  return false;
}

// Replaces the destination; returns 'udp'.
bool SetDestination(int fd, bool udp) {
  Sink &s = TheSink();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.fd >= 0) {
    close(s.fd);
  }
  s.fd = fd;
  s.lastOk = true;
  s.lastAttempt = 0;
  s.udp = udp;
  return udp;
}

// Splits at every blank: two blanks in a row give an empty field.
std::vector<std::string> SplitBlanks(const char *line) {
  std::vector<std::string> fields(1);
  for (const char *p = line; *p; ++p) {
    if (*p == ' ') {
      fields.emplace_back();
    } else {
      fields.back() += *p;
    }
  }
  return fields;
}

}  // namespace

Logger::Logger(int32_t level, std::string text) : level_(level), message_(std::move(text)) {}

Logger::~Logger() {
  if (level_ < LVL_PANIC || level_ > LVL_TRIVIA) {
    syslog(LOG_ERR, "Invalid log level %d", level_);
    return;
  }
  std::string sd = "[orv@32473";
  AppendParam(sd, "comp", "orv-controller");
  AppendParam(sd, "subcomp", "vantic");
  if (!entityId_.empty()) {
    AppendParam(sd, "entId", entityId_);
  }
  char tid[16];
  std::snprintf(tid, sizeof tid, "%X", static_cast<unsigned>(static_cast<uint32_t>(pthread_self())));
  AppendParam(sd, "tid", tid);
  AppendParam(sd, "level", kLevelNames[level_]);
  for (const std::string &tag : tags_) {
    size_t colon = tag.find(':');
    std::string key = colon == std::string::npos ? "" : tag.substr(0, colon);
    std::string value = colon == std::string::npos ? tag : tag.substr(colon + 1);
    if (key.empty() && value.empty()) {
      continue;
    }
    AppendParam(sd, key.empty() ? "tag" : key, value);
  }
  sd += ']';

  Sink &s = TheSink();
  if (s.udp) {
    std::string line = "<" + std::to_string(kPri[level_]) + ">1 " + Timestamp() + ' ' + s.host +
                       " ORV " + s.pid + ' ' + (msgId_.empty() ? "-" : msgId_) + ' ' + sd + ' ' +
                       message_;
    SendUdp(line);
  } else {
    syslog(kPri[level_], "%s", (sd + ' ' + message_).c_str());
  }

  if (outputToConsole) {
    std::string line = Timestamp() + ' ' + sd + ' ' + message_ + '\n';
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
  int32_t level = logLevel;
  return level >= LVL_NONE && level <= LVL_TRIVIA ? kLevelNames[level] : "";
}

bool ReadSyslogDestination(const char *path) {
  std::string address = "127.0.0.1";
  uint16_t port = 514;
  bool udpRun = false;
  bool template23 = false;

  std::ifstream in(path);
  if (!in.is_open()) {
    return SetDestination(-1, UseDefaultSyslog());
  }
  // A line of more than 255 characters ends the reading, as the end of the
  // file does; a last line without its line end is still read.
  char buf[256];
  while (in.getline(buf, sizeof buf)) {
    if (buf[0] == '#') {
      continue;
    }
    std::vector<std::string> f = SplitBlanks(buf);
    if (f.size() != 2) {
      continue;
    }
    if (f[0] == "$UDPServerAddress") {
      address = f[1];
    } else if (f[0] == "$UDPServerRun") {
      // A value that is not a decimal number is ignored and the port kept.
      char *end = nullptr;
      errno = 0;
      long v = std::strtol(f[1].c_str(), &end, 10);
      if (!f[1].empty() && *end == '\0' && errno == 0) {
        port = static_cast<uint16_t>(v);
        udpRun = true;
      }
    } else if (f[0] == "$ActionFileDefaultTemplate" && f[1] == "RSYSLOG_SyslogProtocol23Format") {
      template23 = true;
    }
  }
  if (!udpRun || !template23) {
    return SetDestination(-1, UseDefaultSyslog());
  }

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    syslog(LOG_ERR, "Failed to create UDP socket for syslog server");
    return SetDestination(-1, UseDefaultSyslog());
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    syslog(LOG_ERR, "Invalid syslog server address %s", address.c_str());
    close(fd);
    return SetDestination(-1, UseDefaultSyslog());
  }
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    syslog(LOG_ERR, "Failed to connect UDP socket to syslog server");
    close(fd);
    return SetDestination(-1, UseDefaultSyslog());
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
  syslog(LOG_ERR, "VANTIC_ALLOC_FAIL : Vantic error: no memory!");
  std::fflush(nullptr);
  std::exit(1);
}

}  // namespace Vantic
