/*
 * Receives UDP datagrams on a background thread and keeps each non-empty one as a record with its
 * arrival time. Both lists change under mu_, and each new record wakes the waiting callers through
 * cv_. Callers name records by index, counted from the start or the last Clear. The static parsers
 * at the end work on the text of one record and need no lock.
 */
#include "syslogCollector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace Testbed {

SyslogCollector::SyslogCollector(uint16_t port, const std::string &address) : port_(port) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // Room for a burst of records while the reader is not scheduled.
  int big = 8 << 20;
  if (fd_ >= 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  if (fd_ < 0 || inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
      bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    if (fd_ >= 0) {
      close(fd_);
    }
    throw std::runtime_error("cannot listen on the syslog port " + address + ":" + std::to_string(port));
  }
  // Port 0 takes any free one; Port() then says which.
  socklen_t len = sizeof sa;
  if (getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len) == 0) {
    port_ = ntohs(sa.sin_port);
  }
  // Started last, when the socket is bound and port_ is final. A throw further up therefore leaves
  // no running thread behind.
  reader_ = std::thread(&SyslogCollector::Read, this);
}

SyslogCollector::~SyslogCollector() {
  {
    // The inner scope frees the lock before the join, because Read needs it to see stopping_. The
    // socket is closed after the join, so the reader never polls a closed descriptor.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  reader_.join();
  close(fd_);
}

void SyslogCollector::WriteRsyslogConf(const std::string &path) const {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << "$UDPServerRun " << port_ << "\n$ActionFileDefaultTemplate RSYSLOG_SyslogProtocol23Format\n";
}

void SyslogCollector::Read() {
  std::string buf(65536, '\0');
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        return;
      }
    }
    struct pollfd p = {fd_, POLLIN, 0};
    // The 50 ms limit lets the loop look at stopping_ again even when no datagram comes, which
    // bounds the wait in the destructor.
    if (poll(&p, 1, 50) <= 0) {
      continue;
    }
    ssize_t n = recv(fd_, &buf[0], buf.size(), 0);
    if (n > 0) {
      std::lock_guard<std::mutex> lock(mu_);
      // Text and time are added under one lock, so an index means the same record in both lists.
      // Just the n bytes received are copied, as buf keeps its full size for the next datagram.
      records_.push_back(buf.substr(0, static_cast<size_t>(n)));
      arrivals_.push_back(std::chrono::steady_clock::now());
      cv_.notify_all();
    }
  }
}

int SyslogCollector::WaitFor(const std::string &text, size_t from, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t i = from;
  for (;;) {
    // The index i survives each wait, so a wakeup scans the new records and not the earlier ones
    // again.
    for (; i < records_.size(); ++i) {
      if (records_[i].find(text) != std::string::npos) {
        return static_cast<int>(i);
      }
    }
    // Waiting releases the lock, so a record can slip in just as the deadline passes. Then i is
    // below the count and the loop scans that record before giving up.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && i == records_.size()) {
      return -1;
    }
  }
}

std::string SyslogCollector::Next(size_t *cursor, int timeoutMs) const {
  // The cursor moves only on success, so a call that timed out can be repeated from the same
  // place. A record found at index 1 leaves the cursor at 2.
  int at = WaitFor("", *cursor, timeoutMs);
  if (at < 0) {
    return "";
  }
  *cursor = static_cast<size_t>(at) + 1;
  return Record(*cursor - 1);
}

std::string SyslogCollector::Record(size_t index) const {
  std::lock_guard<std::mutex> lock(mu_);
  return index < records_.size() ? records_[index] : "";
}

std::vector<std::string> SyslogCollector::Records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

std::vector<std::chrono::steady_clock::time_point> SyslogCollector::Arrivals() const {
  std::lock_guard<std::mutex> lock(mu_);
  return arrivals_;
}

bool SyslogCollector::WaitUntil(const std::function<bool(const std::vector<std::string> &)> &done,
                                int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is tested before the first wait, so a condition that already holds returns at
  // once. On timeout its last result is returned.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return done(records_); });
}

size_t SyslogCollector::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_.size();
}

size_t SyslogCollector::CountContaining(const std::string &text, size_t from) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (size_t i = from; i < records_.size(); ++i) {
    n += records_[i].find(text) != std::string::npos ? 1 : 0;
  }
  return n;
}

void SyslogCollector::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  // Indices start again at 0 afterwards, so a cursor or 'from' value taken earlier no longer fits.
  records_.clear();
  arrivals_.clear();
}

namespace {

// The end of the structured-data element that starts at 'open' ('['): the
// index of its closing ']', or npos. Values escape ']' as "\]".
size_t ElementEnd(const std::string &record, size_t open) {
  for (size_t i = open; i < record.size(); ++i) {
    // A backslash also skips the character after it, so in [x t="a\]b"] the search passes the
    // first ']' and returns the last.
    if (record[i] == '\\') {
      ++i;
    } else if (record[i] == ']') {
      return i;
    }
  }
  return std::string::npos;
}

// The first structured-data element: the '[' after the header's six fields.
size_t ElementStart(const std::string &record) {
  size_t pos = 0;
  for (int field = 0; field < 6; ++field) {
    // Each round moves pos just past the next space. In "<14>1 T h a 7 - [x] hi" the sixth round
    // leaves it on '['. A record with "-" in that place has no element and gives npos.
    pos = record.find(' ', pos);
    if (pos == std::string::npos) {
      return std::string::npos;
    }
    ++pos;
  }
  return pos < record.size() && record[pos] == '[' ? pos : std::string::npos;
}

}  // namespace

std::string SyslogCollector::Message(const std::string &record) {
  size_t open = ElementStart(record);
  if (open == std::string::npos) {
    return record;
  }
  size_t end = ElementEnd(record, open);
  if (end == std::string::npos) {
    return "";
  }
  // The 2 covers the ']' and the space after it, so "[x] hi" yields "hi". A record that ends at
  // the ']' has an empty message.
  return end + 2 <= record.size() ? record.substr(end + 2) : "";
}

std::string SyslogCollector::Param(const std::string &record, const std::string &name) {
  size_t open = ElementStart(record);
  if (open == std::string::npos) {
    return "";
  }
  size_t end = ElementEnd(record, open);
  // The leading space and the =" make the whole name match, so asking for "tag" does not find
  // "mytag".
  std::string key = " " + name + "=\"";
  size_t at = record.find(key, open);
  // A match behind the closing bracket is message text that merely looks like a parameter.
  if (at == std::string::npos || at > end) {
    return "";
  }
  std::string value;
  // The value ends at the first unescaped quote, and a backslash is dropped while the character
  // after it is kept, so a\]b\"c is read as a]b"c.
  for (size_t i = at + key.size(); i < record.size() && record[i] != '"'; ++i) {
    if (record[i] == '\\' && i + 1 < record.size()) {
      ++i;
    }
    value += record[i];
  }
  return value;
}

}  // namespace Testbed
