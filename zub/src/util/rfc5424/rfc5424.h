// The pieces of an RFC 5424 record and of its UDP destination that both
// loggers (vantic's and the shared one) build the same way. Header-only, so
// that vantic takes them without linking the bus library. Nothing here logs:
// each logger reports failures with its own lines. Stateless; any thread.
#ifndef ZUB_UTIL_RFC5424_RFC5424_H
#define ZUB_UTIL_RFC5424_RFC5424_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace orv {
namespace rfc5424 {

// Appends ' name="value"' to a structured-data element. '"', '\' and ']'
// are escaped inside the value (section 6.3.3); unescaped, a value holding
// one of them would end the element early.
inline void AppendParam(std::string &out, const std::string &name, const std::string &value) {
  out += ' ';
  out += name;
  out += "=\"";
  for (char c : value) {
    if (c == '"' || c == '\\' || c == ']') {
      out += '\\';
    }
    out += c;
  }
  out += '"';
}

// The local time 'sec' + 'usec' as "YYYY-MM-DDThh:mm:ss.uuuuuu" followed by
// "Z" for a zero offset or "+hh:mm" (strftime's "+hhmm" with the colon the
// format wants).
inline std::string Timestamp(time_t sec, long usec) {
  tm local;
  localtime_r(&sec, &local);
  char base[64];
  char offset[16];
  strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
  strftime(offset, sizeof offset, "%z", &local);
  char micros[32];
  std::snprintf(micros, sizeof micros, ".%06ld", usec);
  std::string ts = std::string(base) + micros;
  if (std::strlen(offset) == 5) {
    if (std::strcmp(offset + 1, "0000") == 0) {
      ts += 'Z';
    } else {
      ts.append(offset, 3);
      ts += ':';
      ts.append(offset + 3, 2);
    }
  } else {
    ts += offset;
  }
  return ts;
}

// What the rsyslog configuration says about a UDP server.
struct RsyslogUdp {
  std::string address = "127.0.0.1";
  int port = 0;
  bool udpRun = false;      // a "$UDPServerRun" the port rule accepted
  bool template23 = false;  // "$ActionFileDefaultTemplate RSYSLOG_SyslogProtocol23Format"
};

// How a logger reads the port of "$UDPServerRun": true when it takes the
// text; it may set '*port' either way.
using PortRule = bool (*)(const std::string &text, int *port);

// Reads the rsyslog configuration at 'path' (a missing file reads as
// empty). Lines starting with '#' are skipped; a line of more than 255
// characters ends the reading; only lines of exactly two fields split at
// single spaces count, later ones overriding earlier ones.
inline RsyslogUdp ReadRsyslogConf(const char *path, int defaultPort, PortRule portRule) {
  RsyslogUdp conf;
  conf.port = defaultPort;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 255) {
      break;
    }
    if (!line.empty() && line[0] == '#') {
      continue;
    }
    std::vector<std::string> f(1);
    for (char c : line) {
      if (c == ' ') {
        f.emplace_back();
      } else {
        f.back() += c;
      }
    }
    if (f.size() != 2) {
      continue;
    }
    if (f[0] == "$UDPServerAddress") {
      conf.address = f[1];
    } else if (f[0] == "$UDPServerRun") {
      conf.udpRun = portRule(f[1], &conf.port) || conf.udpRun;
    } else if (f[0] == "$ActionFileDefaultTemplate" && f[1] == "RSYSLOG_SyslogProtocol23Format") {
      conf.template23 = true;
    }
  }
  return conf;
}

enum class UdpConnect { kOk, kNoSocket, kBadAddress, kNoConnect };

// Opens a UDP socket connected to 'address' (dotted IPv4) and 'port'. On
// kOk '*fd' is the socket, which the caller owns; otherwise nothing stays
// open.
inline UdpConnect ConnectUdp(const std::string &address, uint16_t port, int *fd) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    return UdpConnect::kNoSocket;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    close(s);
    return UdpConnect::kBadAddress;
  }
  if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    close(s);
    return UdpConnect::kNoConnect;
  }
  *fd = s;
  return UdpConnect::kOk;
}

}  // namespace rfc5424
}  // namespace orv

#endif
