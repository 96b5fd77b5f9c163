/*
 * Builds shell commands for interfaces, addresses and routes, runs them through one replaceable
 * runner, and turns their output into word lists that can be compared and replayed. ReadLinkState
 * takes a snapshot of a link; ApplyLinkState adds what a snapshot has and the link lacks,
 * SyncLinkState then also removes what the snapshot lacks, and FlushLinkState empties the link.
 * Interface names and route words are quoted by ShellWord on their way into a command. The
 * functions that change a link stop at the first failed command, with error filled and the earlier
 * changes left in place.
 */
#include "HostCommands.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "HostConfigTaskKvm.h"
#include "HostStateJudge.h"
#include "Logger.h"
#include "Util.h"

const char *const kDhclientStopScript = "/etc/dravon/orva/dhclient-stop";

namespace {

class ShellRunner : public CmdRunner {
 public:
  int Run(const std::string &cmd) override { return Util::ExecuteCmd(cmd); }
  // errors may be null: the text then goes to a local string and is dropped with it.
  int Run(const std::string &cmd, std::string &output, std::string *errors) override {
    std::string ignored;
    return Util::ExecuteCmd(cmd, output, errors ? errors : &ignored);
  }
  int Run(const std::string &cmd, const std::string &input, std::string &output) override {
    return Util::ExecuteCmd(cmd, input, output);
  }
};

ShellRunner shellRunner;
CmdRunner *runner = &shellRunner;

bool IsPlainWordChar(unsigned char c) { return std::isalnum(c) || std::strchr("._:/@%+=,-", c) != nullptr; }

std::string SysError() { return strerror(errno); }

// The "orva.runAsRoot" choice between plain and sudo interface commands.
std::string Sudo() { return Util::GetCoreOptions()._runAsRoot ? "" : "sudo "; }

}  // namespace

CmdRunner &HostCmdRunner() { return *runner; }

// Null puts the shell runner back. The pointer is kept but not owned, so r has to live until
// another runner is set.
void SetHostCmdRunner(CmdRunner *r) { runner = r ? r : &shellRunner; }

// Plain words come back unchanged, which keeps logged commands readable; anything else is put in
// single quotes. An empty value becomes '' so that it still counts as an argument and the words
// after it do not move up.
std::string ShellWord(const std::string &value) {
  bool plain = !value.empty();
  for (unsigned char c : value) {
    // strchr also finds the zero that ends its list, so a NUL byte would pass as plain without
    // this check.
    if (c == 0 || !IsPlainWordChar(c)) {
      plain = false;
      break;
    }
  }
  if (plain) {
    return value;
  }
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes: close them, add an escaped quote, open them
      // again. it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool IsValidIfName(const std::string &name) {
  // 15 characters are what Linux allows in an interface name, its buffer being 16 with the closing
  // zero. A letter or digit must come first, so a name is never taken for an option such as -a.
  if (name.empty() || name.size() > 15 || !std::isalnum(static_cast<unsigned char>(name[0]))) {
    return false;
  }
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '.' && c != '_' && c != ':' && c != '-') {
      return false;
    }
  }
  return true;
}

bool IsValidIpv4(const std::string &ip) {
  struct in_addr addr;
  // inet_pton stops at the first NUL, so without the find a valid address followed by NUL and more
  // bytes would pass.
  return ip.find('\0') == std::string::npos && inet_pton(AF_INET, ip.c_str(), &addr) == 1;
}

bool IsValidMac(const std::string &mac) {
  if (mac.size() != 17) {
    return false;
  }
  for (size_t i = 0; i < mac.size(); i++) {
    unsigned char c = mac[i];
    // Six pairs of digits and five colons make 17 characters; the colons sit at 2, 5, 8, 11 and
    // 14, the indexes that leave 2 when divided by 3.
    if (i % 3 == 2 ? c != ':' : !std::isxdigit(c)) {
      return false;
    }
  }
  return true;
}

// Refuses control characters, '=' and both kinds of quote. As a newline is among them, a value
// stays on the one line it is written to. An empty value passes, as do bytes from 0x80 up.
bool IsSafeFileValue(const std::string &value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f || c == '=' || c == '"' || c == '\'') {
      return false;
    }
  }
  return true;
}

// Keeps a message on one line: a newline comes out as the four characters \x0a. Backslashes
// already in the text are not doubled, so the result is for reading and cannot be turned back.
std::string Printable(const std::string &value) {
  std::string out;
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Empty when there is nothing but white space, else it starts with a blank, so callers can append
// it to a message without a test.
std::string StderrTail(const std::string &errors) {
  std::string text = Util::Trim(errors, " \t\r\n");
  return text.empty() ? "" : " stderr:[" + Printable(text) + "]";
}

// For commands that print nothing when they succeed: text on standard output counts as failure
// even with status 0. Text on standard error alone does not; it is only added to the message of a
// failure found otherwise.
bool UpdateCommand(const std::string &cmd, std::string &error) {
  error.clear();
  std::string reply, errors;
  int ret = runner->Run(cmd, reply, &errors);
  ORVA_VERBOSE("[%s] cmd=[%s], ret=[%d], reply=[%s]", "UpdateCommand", cmd.c_str(), ret, reply.c_str());
  if (ret == -1) {
    error = "ExecuteCmd(" + cmd + ") failed with return code [" + Util::Int2String(ret) + "], reply:[" + reply +
            "] errno:[" + SysError() + "]";
    return false;
  }
  if (!reply.empty()) {
    error = "ExecuteCmd(" + cmd + ") failed with reply:[" + reply + "]" + StderrTail(errors);
    return false;
  }
  // A command that failed quietly did not do what was asked either.
  if (ret != 0) {
    error = "ExecuteCmd(" + cmd + ") failed with return code [" + Util::Int2String(ret) + "], reply:[" + reply + "]" +
            StderrTail(errors);
    return false;
  }
  return true;
}

bool RestartInterface(const std::string &interface, std::string &error) {
  const char *fn = "RestartInterface";
  int64_t start = Util::GetTime();
  error.clear();
  std::string word = ShellWord(interface);
  // The semicolon lets ifup run even when ifdown fails, for instance on an interface that was not
  // up. The status of the whole line is that of ifup, so a failed ifdown alone still gives true.
  std::string cmd = Sudo() + "ifdown " + word + "; " + Sudo() + "ifup " + word;
  std::string reply, errors;
  int ret = runner->Run(cmd, reply, &errors);
  ORVA_VERBOSE("[%s] cmd=[%s] ret=[%d] reply=[%s]", fn, cmd.c_str(), ret, reply.c_str());
  bool ok = ret == 0;
  if (!ok) {
    error = "ExecuteCmd(" + cmd + ") failed with return code [" + Util::Int2String(ret) + "], reply:[" + reply +
            "] errno:[" + SysError() + "]" + StderrTail(errors);
  }
  ORVA_INFO("ORVA_PERF_LOG %s execution time = %lld micro sec", fn, static_cast<long long>(Util::GetTime() - start));
  return ok;
}

// force matters only for a start. A start is bounded by the configured ifup timeout; a stop has no
// limit of its own.
bool IntfStartStop(const std::string &intf, bool start, std::string &error, bool force) {
  const char *fn = "IntfStartStop";
  int64_t begin = Util::GetTime();
  int timeout = Util::GetIfupTimeout();
  std::string word = ShellWord(intf);
  std::string cmd =
      start ? "timeout " + Util::Int2String(timeout) + " " + Sudo() + "ifup " + (force ? "--force " : "") + word
            : Sudo() + "ifdown " + word;
  ORVA_VERBOSE("[%s] cmd=[%s]", fn, cmd.c_str());
  std::string reply, errors;
  int ret = runner->Run(cmd, reply, &errors);
  // 124 is the status with which timeout reports that time ran out. It is tested only for a start,
  // as the stop command does not run under timeout.
  if (start && ret == 124) {
    error = "\" ifup " + intf + "\" command timeout in" + Util::Int2String(timeout) + " sec";
    // An ifup cut short may leave its DHCP client behind, which could still configure the
    // interface after the failure was reported.
    StopDhclient(intf);
    ORVA_INFO("ORVA_PERF_LOG %s %s time = %lld micro sec", fn, error.c_str(),
              static_cast<long long>(Util::GetTime() - begin));
    return false;
  }
  if (ret != 0) {
    error = "ExecuteCmd(" + cmd + ") failed with return code [" + Util::Int2String(ret) + "], reply:[" + reply +
            "] errno:[" + SysError() + "]" + StderrTail(errors);
    ORVA_ERROR("44032", "[%s] [%s]", fn, error.c_str());
    ORVA_INFO("ORVA_PERF_LOG %s %s time = %lld micro sec", fn, error.c_str(),
              static_cast<long long>(Util::GetTime() - begin));
    return false;
  }
  ORVA_VERBOSE("[%s] reply=[%s]", fn, reply.c_str());
  ORVA_INFO("ORVA_PERF_LOG %s execution time = %lld micro sec", fn, static_cast<long long>(Util::GetTime() - begin));
  return true;
}

bool StartIntf(const std::string &intf, std::string &error) { return IntfStartStop(intf, true, error); }

// The DHCP client goes first, so that it does not work on the interface while ifdown takes it
// down. Its outcome does not matter here: StopDhclient only logs, and the result is that of
// ifdown.
bool StopIntf(const std::string &intf, std::string &error) {
  StopDhclient(intf);
  return IntfStartStop(intf, false, error);
}

void StopDhclient(const std::string &intf) {
  const char *fn = "StopDhclient";
  std::string cmd = std::string(kDhclientStopScript) + " " + ShellWord(intf);
  ORVA_VERBOSE("[%s] cmd=[%s]", fn, cmd.c_str());
  std::string reply;
  // Only -1 is logged as a failure; another status of the script passes without a warning, and
  // callers learn of neither.
  if (runner->Run(cmd, reply) == -1) {
    ORVA_WARN("ExecuteCmd %s failed reply %s", cmd.c_str(), reply.c_str());
  }
  ORVA_VERBOSE("[%s] reply=[%s]", fn, reply.c_str());
}

// Asks sysfs first and falls back to ifconfig. The status of the fallback is that of grep, so
// output without a hardware address is a failure too. mac is written only on success.
bool GetMac(const std::string &interface, std::string &mac, std::string &error) {
  const char *fn = "GetMac";
  error.clear();
  const std::string &prefix = HostConfigTaskKvm::setUuildCmd;
  std::string word = ShellWord(interface);
  std::string cmd = prefix + "cat /sys/class/net/" + word + "/address";
  std::string reply;
  if (runner->Run(cmd, reply) != 0) {
    ORVA_WARN("[%s] ExecuteCmd(%s) failed: reply:[%s] errno:[%s]", fn, cmd.c_str(), reply.c_str(), SysError().c_str());
    // What the failed first command printed must not end up in the address.
    reply.clear();
    cmd = prefix + "ifconfig " + word + " | grep -o -E '([[:xdigit:]]{1,2}:){5}[[:xdigit:]]{1,2}'";
    std::string errors;
    if (runner->Run(cmd, reply, &errors) != 0) {
      error = "ExecuteCmd(" + cmd + ") failed, reply:[" + reply + "] errno:[" + SysError() + "]" + StderrTail(errors);
      ORVA_ERROR("44040", "%s %s", fn, error.c_str());
      return false;
    }
  }
  mac = Util::Trim(reply, " \t\r\n");
  ORVA_VERBOSE("[%s] cmd=[%s] mac = [%s]", fn, cmd.c_str(), mac.c_str());
  return true;
}

// Splits at any white space and never yields an empty word; a blank line gives an empty list, so
// callers check the size before they use the first word.
std::vector<std::string> Words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) {
    words.push_back(w);
  }
  return words;
}

std::string ShellWords(const std::vector<std::string> &words) {
  std::string out;
  for (const auto &w : words) {
    // ShellWord never returns an empty string, so out is empty only before the first word, and
    // even an empty word gets its separator.
    out += (out.empty() ? "" : " ") + ShellWord(w);
  }
  return out;
}

// Expects the one-line form of ip -o and takes at most one address per line. "2: eth0 inet A/24
// brd B scope global eth0" gives "A/24 brd B": scope and label are dropped, and the rest can be
// handed to ip addr add once split into words.
std::vector<std::string> ParseAddresses(const std::string &output) {
  std::vector<std::string> addresses;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> w = Words(line);
    for (size_t i = 0; i + 1 < w.size(); i++) {
      if (w[i] == "inet") {
        std::string address = w[i + 1];
        if (i + 3 < w.size() && w[i + 2] == "brd") {
          address += " brd " + w[i + 3];
        }
        addresses.push_back(address);
        break;
      }
    }
  }
  return addresses;
}

std::vector<std::vector<std::string>> ParseRoutes(const std::string &output) {
  std::vector<std::vector<std::string>> routes;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> w = Words(line);
    bool kernel = false;
    for (size_t i = 0; i + 1 < w.size(); i++) {
      kernel = kernel || (w[i] == "proto" && w[i + 1] == "kernel");
    }
    // "linkdown" is the link's state, not a property of the route.
    w.erase(std::remove(w.begin(), w.end(), "linkdown"), w.end());
    // Routes marked proto kernel come and go with their addresses. Leaving them out keeps a
    // snapshot from replaying them and SyncLinkState from deleting them.
    if (!w.empty() && !kernel) {
      routes.push_back(w);
    }
  }
  return routes;
}

namespace {

const char *ifStatePath = "/run/network/ifstate";

// The counterpart of UpdateCommand for commands whose output is the answer: only the status
// decides, and an empty reply is a valid result.
bool RunQuery(const std::string &cmd, std::string &reply, std::string &error) {
  std::string errors;
  int ret = runner->Run(cmd, reply, &errors);
  if (ret != 0) {
    error = "ExecuteCmd(" + cmd + ") failed with return code [" + Util::Int2String(ret) + "], reply:[" + reply + "]" +
            StderrTail(errors);
    return false;
  }
  return true;
}

// 0 stands for an unknown MTU, also when the file is missing; ApplyLinkState then leaves the MTU
// alone.
int ReadMtu(const std::string &intf) {
  std::ifstream in("/sys/class/net/" + intf + "/mtu");
  int mtu = 0;
  return (in >> mtu) ? mtu : 0;
}

}  // namespace

// An interface that does not exist is no error: the result is true with an empty state. After a
// false return state may be half filled, with addresses but no routes, so it must not be applied.
bool ReadLinkState(const std::string &intf, LinkState &state, std::string &error) {
  state = LinkState();
  error.clear();
  const std::string &prefix = HostConfigTaskKvm::setUuildCmd;
  std::string word = ShellWord(intf);
  std::string reply;
  if (access(("/sys/class/net/" + intf).c_str(), F_OK) != 0) {
    return true;
  }
  if (!RunQuery(prefix + "ip -4 -o addr show dev " + word, reply, error)) {
    return false;
  }
  state.addresses = ParseAddresses(reply);
  // With "table all", ip names the table of a route unless it is the main one. Code further down
  // relies on this: a route without the word "table" is a main table route.
  if (!RunQuery(prefix + "ip -4 route show table all dev " + word, reply, error)) {
    return false;
  }
  state.routes = ParseRoutes(reply);
  state.mtu = ReadMtu(intf);
  return true;
}

// A route of the same key is there already, even with other attributes
// ("onlink" that ifup adds, say).
std::string RouteKey(const std::vector<std::string> &route) {
  static const std::set<std::string> kTypes = {"unicast", "local",     "broadcast", "multicast", "throw",
                                               "unreachable", "prohibit", "blackhole", "nat", "anycast"};
  // The type word is optional and shifts the destination by one: in "blackhole X" the destination
  // is word 1, in "X via A" it is word 0.
  size_t at = 0;
  std::string type = "unicast";
  if (!route.empty() && kTypes.count(route[0])) {
    type = route[0];
    at = 1;
  }
  std::string dst = at < route.size() ? route[at] : "";
  // These are the values ip leaves unsaid, so "default via A" and "default via A table main metric
  // 0" both give the key "unicast default main 0 0". The gateway is not part of the key;
  // RouteHolds compares it separately.
  std::string table = "main", tos = "0", metric = "0";
  for (size_t i = at + 1; i + 1 < route.size(); i++) {
    if (route[i] == "table") {
      table = route[i + 1];
    } else if (route[i] == "tos" || route[i] == "dsfield") {
      tos = route[i + 1];
    } else if (route[i] == "metric" || route[i] == "preference" || route[i] == "priority") {
      metric = route[i + 1];
    }
  }
  return type + " " + dst + " " + table + " " + tos + " " + metric;
}

bool RouteHolds(const std::vector<std::string> &have, const std::vector<std::string> &want) {
  auto via = [](const std::vector<std::string> &r) {
    auto v = std::find(r.begin(), r.end(), "via");
    return v == r.end() || v + 1 == r.end() ? std::string() : *(v + 1);
  };
  auto onlink = [](const std::vector<std::string> &r) { return std::count(r.begin(), r.end(), "onlink") > 0; };
  // onlink is asked for in one direction only: a route that has it satisfies a wanted one without
  // it, but not the other way round. Without this, the flag ifup adds would cause a needless
  // replace.
  return RouteKey(have) == RouteKey(want) && via(have) == via(want) && (!onlink(want) || onlink(have));
}

// Only adds or replaces; what the link has beyond state stays. Running it again after a failure is
// fine, as steps already done are found in place and skipped. With defaultRoute false, the main
// table's default routes are left out.
bool ApplyLinkState(const std::string &intf, const LinkState &state, bool defaultRoute, std::string &error) {
  const std::string &prefix = HostConfigTaskKvm::setUuildCmd;
  std::string word = ShellWord(intf);
  LinkState now;
  if (!ReadLinkState(intf, now, error)) {
    return false;
  }
  // Both values have to be known: a 0 on either side means that the MTU could not be read, and
  // nothing is changed.
  if (state.mtu > 0 && now.mtu > 0 && now.mtu != state.mtu &&
      !UpdateCommand(prefix + "ip link set dev " + word + " mtu " + Util::Int2String(state.mtu), error)) {
    return false;
  }
  // The kernel refuses routes over a link that is down, so it comes up before any are added. A
  // state without addresses does not bring it up.
  if (!state.addresses.empty() && !UpdateCommand(prefix + "ip link set " + word + " up", error)) {
    return false;
  }
  for (const auto &address : state.addresses) {
    std::vector<std::string> words = Words(address);
    bool there = false;
    for (const auto &a : now.addresses) {
      // Only address and prefix length are compared; a different broadcast address alone does not
      // make the address count as missing.
      there = there || Words(a)[0] == words[0];
    }
    if (!there && !UpdateCommand(prefix + "ip addr add " + ShellWords(words) + " dev " + word, error)) {
      return false;
    }
  }
  // Routes of the addresses just added come with them: read them again.
  if (!ReadLinkState(intf, now, error)) {
    return false;
  }
  for (const auto &route : state.routes) {
    // Default routes in other tables are still applied when defaultRoute is false, since those
    // serve policy rules and not the host's ordinary traffic.
    bool mainTable = std::find(route.begin(), route.end(), "table") == route.end();
    if (!defaultRoute && mainTable && !route.empty() && route[0] == "default") {
      continue;
    }
    bool there = false;
    for (const auto &r : now.routes) {
      there = there || RouteHolds(r, route);
    }
    // "replace": a route of the same key over the other end of a move
    // moves here in one step, so that it is never over neither.
    if (!there && !UpdateCommand(prefix + "ip route replace " + ShellWords(route) + " dev " + word, error)) {
      return false;
    }
  }
  return true;
}

// Makes the link match state for addresses and for routes other than the kernel's own. The wanted
// ones are put in place before the surplus is removed, so the link does not pass through an empty
// state.
bool SyncLinkState(const std::string &intf, const LinkState &state, std::string &error) {
  const std::string &prefix = HostConfigTaskKvm::setUuildCmd;
  std::string word = ShellWord(intf);
  LinkState now;
  if (!ApplyLinkState(intf, state, true, error) || !ReadLinkState(intf, now, error)) {
    return false;
  }
  // Routes go before addresses: removing an address makes the kernel drop routes that depend on
  // it, and deleting such a route afterwards would fail.
  for (const auto &route : now.routes) {
    bool wanted = false;
    for (const auto &r : state.routes) {
      // The key is enough here, since ApplyLinkState has already replaced a route of the same key
      // whose gateway differed.
      wanted = wanted || RouteKey(r) == RouteKey(route);
    }
    if (!wanted && !UpdateCommand(prefix + "ip route del " + ShellWords(route) + " dev " + word, error)) {
      return false;
    }
  }
  for (const auto &address : now.addresses) {
    // Cuts "A/24 brd B" down to "A/24", the part ip addr del needs; without a blank, substr keeps
    // the whole string.
    std::string key = address.substr(0, address.find(' '));
    bool wanted = false;
    for (const auto &a : state.addresses) {
      wanted = wanted || a.substr(0, a.find(' ')) == key;
    }
    if (!wanted && !UpdateCommand(prefix + "ip addr del " + key + " dev " + word, error)) {
      return false;
    }
  }
  return true;
}

// Removes IPv4 addresses and routes but leaves the MTU and the up state as they are. A missing
// interface counts as flushed.
bool FlushLinkState(const std::string &intf, std::string &error) {
  const std::string &prefix = HostConfigTaskKvm::setUuildCmd;
  std::string word = ShellWord(intf);
  if (access(("/sys/class/net/" + intf).c_str(), F_OK) != 0) {
    return true;
  }
  if (!UpdateCommand(prefix + "ip -4 addr flush dev " + word, error)) {
    return false;
  }
  // Read only after the flush: the kernel has dropped the routes that hung on the addresses by
  // then, and only those still left can be deleted without an error.
  LinkState left;
  if (!ReadLinkState(intf, left, error)) {
    return false;
  }
  for (const auto &route : left.routes) {
    if (!UpdateCommand(prefix + "ip route del " + ShellWords(route) + " dev " + word, error)) {
      return false;
    }
  }
  return true;
}

// Limits how long InDatapath waits for a switch daemon that does not answer.
const int kSwitchQuerySeconds = 3;

namespace {

// Standby metrics run from 4242 to 4305. The kernel prefers the lower metric, so a standby yields
// to a default route with a usual, smaller one.
const int kStandbyFirstMetric = 4242;
const int kStandbyMetrics = 64;

}  // namespace

// Returns the lowest free metric of the standby range, or -1 when all 64 are taken. Routes of any
// table and destination count as users, so the choice errs towards leaving a metric unused.
int StandbyMetric(const std::vector<std::vector<std::string>> &routes) {
  std::set<long> used;
  for (const auto &r : routes) {
    for (size_t i = 0; i + 1 < r.size(); i++) {
      if (r[i] == "metric" || r[i] == "preference" || r[i] == "priority") {
        used.insert(std::strtol(r[i + 1].c_str(), nullptr, 10));
      }
    }
  }
  for (int m = kStandbyFirstMetric; m < kStandbyFirstMetric + kStandbyMetrics; m++) {
    if (!used.count(m)) {
      return m;
    }
  }
  return -1;
}

// Fills standbys with pairs of the new standby route and the route it replaces. Only main table
// default routes are taken, and those already standby are passed over, so a second run does not
// demote them again. False means that the metrics ran out, with standbys possibly half filled.
bool StandbyRoutes(const std::vector<std::vector<std::string>> &over, std::vector<std::vector<std::string>> all,
                   std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> &standbys) {
  standbys.clear();
  for (const auto &route : over) {
    if (route.empty() || route[0] != "default" || std::find(route.begin(), route.end(), "table") != route.end() ||
        HostStateJudge::IsStandbyRoute(route)) {
      continue;
    }
    int metric = StandbyMetric(all);
    if (metric < 0) {
      return false;
    }
    std::vector<std::string> standby;
    for (size_t i = 0; i < route.size(); i++) {
      // Drops the old proto and metric along with their values, as new ones are appended below.
      // "default via A proto dhcp metric 100" keeps "default via A" and, with none in use, gets
      // metric 4242.
      if ((route[i] == "metric" || route[i] == "proto") && i + 1 < route.size()) {
        i++;
      } else {
        standby.push_back(route[i]);
      }
    }
    standby.insert(standby.end(), {"proto", HostStateJudge::kStandbyProto, "metric", Util::Int2String(metric)});
    // Two standbys of one interface never share a metric.
    all.push_back(standby);
    standbys.emplace_back(standby, route);
  }
  return true;
}

bool StandbyDefaultRoute(const std::string &intf, std::string &error) {
  const std::string &prefix = HostConfigTaskKvm::setUuildCmd;
  std::string word = ShellWord(intf);
  LinkState now;
  if (!ReadLinkState(intf, now, error)) {
    return false;
  }
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> standbys;
  // A trial run with no metrics known: it only tells whether there is anything to demote and saves
  // the query of all routes if not. Its pairs are discarded, as the next call clears the list.
  if (!StandbyRoutes(now.routes, {}, standbys) || standbys.empty()) {
    return true;  // no default route over it
  }
  std::string all;
  // The routes of the whole host are needed, not just this link's: ip route replace goes by
  // destination and metric, so a metric in use elsewhere would overwrite another interface's
  // default route.
  if (!RunQuery(prefix + "ip -4 route show table all", all, error)) {
    return false;
  }
  if (!StandbyRoutes(now.routes, ParseRoutes(all), standbys)) {
    error = "no metric of [" + Util::Int2String(kStandbyFirstMetric) + ", " +
            Util::Int2String(kStandbyFirstMetric + kStandbyMetrics) +
            ") is free for a standby default route: the host's routes use them all";
    return false;
  }
  for (const auto &s : standbys) {
    // The standby first: the host is never without a default route.
    if (!UpdateCommand(prefix + "ip route replace " + ShellWords(s.first) + " dev " + word, error) ||
        !UpdateCommand(prefix + "ip route del " + ShellWords(s.second) + " dev " + word, error)) {
      return false;
    }
  }
  return true;
}

bool DatapathListsPort(const std::string &output, const std::string &intf) {
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> w = Words(line);
    // A port line reads like "eth0 2/3: (system)": the name, then two numbers around a slash with
    // a colon at the end, at least four characters. This shape keeps bridge and statistics lines
    // from matching.
    if (w.size() >= 2 && w[0] == intf && w[1].size() >= 4 && w[1].back() == ':' &&
        w[1].find('/') != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The sysfs link is tried first because it needs no command; it names ovs-system for ports of the
// kernel datapath. Other ports show up only in the daemon's own list. A failed query gives false,
// the same as a port not listed.
bool InDatapath(const std::string &intf) {
  if (LinkMaster(intf) == "ovs-system") {
    return true;
  }
  std::string reply, error;
  return RunQuery(HostConfigTaskKvm::setUuildCmd + "ovs-appctl --timeout=" + Util::Int2String(kSwitchQuerySeconds) +
                      " -t ovs-vswitchd dpif/show",
                  reply, error) &&
         DatapathListsPort(reply, intf);
}

// Only global scope is read, so link-local addresses, which each link makes for itself, are left
// out. Entries keep their prefix length. A missing interface gives true and an empty list.
bool ReadIpv6Addresses(const std::string &intf, std::vector<std::string> &addresses, std::string &error) {
  addresses.clear();
  if (access(("/sys/class/net/" + intf).c_str(), F_OK) != 0) {
    return true;
  }
  std::string reply;
  if (!RunQuery(HostConfigTaskKvm::setUuildCmd + "ip -6 -o addr show dev " + ShellWord(intf) + " scope global", reply,
                error)) {
    return false;
  }
  std::istringstream in(reply);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> w = Words(line);
    for (size_t i = 0; i + 1 < w.size(); i++) {
      if (w[i] == "inet6") {
        addresses.push_back(w[i + 1]);
        break;
      }
    }
  }
  return true;
}

std::string LinkMaster(const std::string &intf) {
  char target[4096];
  std::string link = "/sys/class/net/" + intf + "/master";
  // Fails when the interface has no master, which gives the empty string. readlink adds no closing
  // zero, so the path is built from the returned length; "../br0" then gives "br0".
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) {
    return "";
  }
  std::string path(target, static_cast<size_t>(n));
  return path.substr(path.rfind('/') + 1);
}

bool IfStateUp(const std::string &intf) {
  std::ifstream in(ifStatePath);
  for (std::string line; std::getline(in, line);) {
    // ifupdown writes "iface=logical" per configured interface.
    if (line.compare(0, intf.size() + 1, intf + "=") == 0) {
      return true;
    }
  }
  return false;
}

void SetIfStatePathForTest(const std::string &path) {
  // ifStatePath is a bare pointer, so the text has to outlive this call; it is set anew each time
  // because assigning to kept may move its buffer. An empty path restores the default.
  static std::string kept;
  kept = path;
  ifStatePath = kept.empty() ? "/run/network/ifstate" : kept.c_str();
}
