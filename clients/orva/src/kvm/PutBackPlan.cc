/*
 * Puts the IPv4 addresses and routes held for each NIC back on whichever end can carry them, the
 * NIC itself or its management port. Carry works in passes: Observe fills a Host from one iproute2
 * command, /sys and, where needed, ovs-vswitchd; Plan compares that with the held state and
 * returns the missing ip steps; Batch joins them into one command. Decode, Carrier, Reachability
 * and Plan work on their arguments alone and run no command. A held NIC without addresses gets no
 * steps and no score.
 */
#include "PutBackPlan.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "HostConfigTaskKvm.h"
#include "HostStateJudge.h"
#include "Logger.h"
#include "OvsQueries.h"
#include "Util.h"

namespace PutBackPlan {

namespace {

// "N:" as ip -o prints before a link's or an address's line.
bool IsIndex(const std::string &word) {
  return word.size() >= 2 && word.back() == ':' &&
         std::all_of(word.begin(), word.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
}

std::string Key(const std::string &address) { return address.substr(0, address.find(' ')); }

std::string Ip(const std::string &address) { return address.substr(0, address.find('/')); }

bool HasAddress(const Link &link, const std::string &address) {
  for (const auto &a : link.addresses) {
    if (Ip(Key(a)) == Ip(Key(address))) {
      return true;
    }
  }
  return false;
}

bool MainTable(const std::vector<std::string> &words) {
  auto t = std::find(words.begin(), words.end(), "table");
  return t == words.end() || (t + 1 != words.end() && *(t + 1) == "main");
}

bool IsMainDefault(const std::vector<std::string> &words) {
  return !words.empty() && words[0] == "default" && MainTable(words);
}

const Link *Find(const Host &host, const std::string &intf) {
  auto it = host.links.find(intf);
  return it == host.links.end() ? nullptr : &it->second;
}

// A NIC carries host traffic while it is up and not a datapath port; a management port does while
// it is up and its NIC is one. An unknown name, including the empty one Lookup gives for no route,
// carries nothing.
bool Carries(const Host &host, const std::string &intf) {
  const Link *link = Find(host, intf);
  if (!link || !link->up) {
    return false;
  }
  const std::string prefix = kMgmtPrefix;
  if (intf.compare(0, prefix.size(), prefix) == 0) {
    const Link *nic = Find(host, intf.substr(prefix.size()));
    return nic && nic->member;
  }
  return !link->member;
}

bool ParseIpv4(const std::string &text, uint32_t &value) {
  struct in_addr a;
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
    return false;
  }
  value = ntohl(a.s_addr);
  return true;
}

// Whether main-table route 'words' takes 'ip': its prefix length, or -1.
int Match(const std::vector<std::string> &words, uint32_t ip) {
  static const std::set<std::string> kNotUnicast = {"local",    "broadcast", "multicast", "throw",  "unreachable",
                                                    "prohibit", "blackhole", "nat",       "anycast"};
  if (words.empty() || kNotUnicast.count(words[0]) || !MainTable(words)) {
    return -1;
  }
  size_t at = words[0] == "unicast" ? 1 : 0;
  if (at >= words.size()) {
    return -1;
  }
  const std::string &dst = words[at];
  if (dst == "default") {
    return 0;
  }
  size_t slash = dst.find('/');
  int len = 32;
  if (slash != std::string::npos) {
    char *end = nullptr;
    long l = std::strtol(dst.c_str() + slash + 1, &end, 10);
    if (!end || *end || l < 0 || l > 32) {
      return -1;
    }
    len = static_cast<int>(l);
  }
  uint32_t net = 0;
  if (!ParseIpv4(dst.substr(0, slash), net)) {
    return -1;
  }
  uint32_t mask = len == 0 ? 0 : ~uint32_t(0) << (32 - len);
  return (ip & mask) == (net & mask) ? len : -1;
}

long Metric(const std::vector<std::string> &words) {
  for (size_t i = 0; i + 1 < words.size(); i++) {
    if (words[i] == "metric" || words[i] == "preference" || words[i] == "priority") {
      return std::strtol(words[i + 1].c_str(), nullptr, 10);
    }
  }
  return 0;
}

// The device of the route the kernel takes to 'ip' in the main table:
// the longest prefix, then the lowest metric, then the first listed.
std::string Lookup(const Host &host, uint32_t ip) {
  const Route *best = nullptr;
  int bestLen = -1;
  long bestMetric = 0;
  for (const auto &r : host.routes) {
    int len = Match(r.words, ip);
    long metric = Metric(r.words);
    if (len > bestLen || (len == bestLen && len >= 0 && metric < bestMetric)) {
      best = &r;
      bestLen = len;
      bestMetric = metric;
    }
  }
  return best ? best->dev : "";
}

// The gateway of 'state''s main default route, or empty.
std::string Gateway(const LinkState &state) {
  for (const auto &r : state.routes) {
    if (IsMainDefault(r)) {
      auto via = std::find(r.begin(), r.end(), "via");
      if (via != r.end() && via + 1 != r.end()) {
        return *(via + 1);
      }
    }
  }
  return "";
}

bool HasMainDefault(const LinkState &state) {
  return std::any_of(state.routes.begin(), state.routes.end(), IsMainDefault);
}

std::string Other(const std::string &nic, const std::string &carrier) {
  return carrier == nic ? kMgmtPrefix + nic : nic;
}

void Append(Step &step, const std::vector<std::string> &words) { step.insert(step.end(), words.begin(), words.end()); }

}  // namespace

// Sorts lines by shape: an index in front means an address or link line, anything else is tried as
// a route. 'host' is reset at the start and may be half filled when this returns false.
bool Decode(const std::string &output, Host &host, std::string &error) {
  host = Host();
  error.clear();
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> w = Words(line);
    if (w.empty()) {
      continue;
    }
    if (IsIndex(w[0])) {
      // A cut line fails the whole read; ignored, it could make the host look as if it lacked an
      // address.
      if (w.size() < 3) {
        error = "cut short: [" + Printable(line) + "]";
        return false;
      }
      std::string name = w[1];
      if (w[2] == "inet") {
        if (w.size() < 4) {
          error = "an address line without its address: [" + Printable(line) + "]";
          return false;
        }
        std::string address = w[3];
        if (w.size() > 5 && w[4] == "brd") {
          address += " brd " + w[5];
        }
        host.links[name].addresses.push_back(address);
      } else if (name.size() > 1 && name.back() == ':' && w[2].size() >= 2 && w[2][0] == '<') {
        name.pop_back();
        name = name.substr(0, name.find('@'));
        Link &link = host.links[name];
        // Commas at both ends let ",UP," match a whole flag only: <BROADCAST,LOWER_UP> becomes
        // ",BROADCAST,LOWER_UP,", which does not contain it.
        std::string flags = "," + w[2].substr(1, w[2].size() - 2) + ",";
        link.up = flags.find(",UP,") != std::string::npos;
        auto master = std::find(w.begin(), w.end(), "master");
        link.member = master != w.end() && master + 1 != w.end() && *(master + 1) == "ovs-system";
        auto mtu = std::find(w.begin(), w.end(), "mtu");
        long value = mtu != w.end() && mtu + 1 != w.end() ? std::strtol((mtu + 1)->c_str(), nullptr, 10) : 0;
        link.mtu = value > 0 && value <= 65535 ? static_cast<int>(value) : 0;
      }
      continue;
    }
    auto dev = std::find(w.begin(), w.end(), "dev");
    auto table = std::find(w.begin(), w.end(), "table");
    if (dev == w.end() || dev + 1 == w.end() || (table != w.end() && table + 1 != w.end() && *(table + 1) == "local")) {
      continue;
    }
    Route route;
    route.dev = *(dev + 1);
    // The device is kept apart so that Plan can compare the words over either end and append the
    // device it chooses. The iterators found above must not be used after this erase.
    w.erase(dev, dev + 2);
    if (std::find(w.begin(), w.end(), "dev") != w.end()) {
      continue;  // one device a route: a multipath one is not orva's
    }
    // A state that ip reports, not part of the route; left in, it would get into the comparison
    // and into the words given back to ip.
    w.erase(std::remove(w.begin(), w.end(), "linkdown"), w.end());
    route.words = w;
    host.routes.push_back(route);
  }
  return true;
}

// The management port is chosen when it exists and the NIC is a datapath port or gone. Otherwise
// the answer is the NIC, even an absent one, so callers must check that the link is there.
std::string Carrier(const Host &host, const std::string &nic) {
  const std::string port = kMgmtPrefix + nic;
  const Link *link = Find(host, nic);
  return (!link || link->member) && Find(host, port) ? port : nic;
}

// Up to three points for each held NIC, judged by its first address: the address sits on a
// carrying interface, the route towards the gateway leaves over one, and so does the preferred
// default route. Without a held default the third point repeats the first, so the top stays 3, as
// FullReach counts it. An address in place with its routes elsewhere gives 1 with a held default
// and 2 without.
int Reachability(const Host &host, const std::vector<Held> &held) {
  int score = 0;
  for (const auto &h : held) {
    if (h.state.addresses.empty()) {
      continue;
    }
    const std::string address = Key(h.state.addresses[0]);
    bool onCarrier = false;
    for (const auto &l : host.links) {
      onCarrier = onCarrier || (Carries(host, l.first) && HasAddress(l.second, address));
    }
    std::string target = Gateway(h.state);
    uint32_t ip = 0;
    // With no gateway the NIC's own address is the target: Decode leaves out the local table, so
    // the lookup can find the subnet's route.
    bool towards = ParseIpv4(target.empty() ? Ip(address) : target, ip) && Carries(host, Lookup(host, ip));
    bool outside = HasMainDefault(h.state) ? false : onCarrier;
    if (HasMainDefault(h.state)) {
      const Route *best = nullptr;
      for (const auto &r : host.routes) {
        if (IsMainDefault(r.words) && (!best || Metric(r.words) < Metric(best->words))) {
          best = &r;
        }
      }
      outside = best && Carries(host, best->dev);
    }
    score += int(onCarrier) + int(towards) + int(outside);
  }
  return score;
}

int FullReach(const std::vector<Held> &held) {
  int n = 0;
  for (const auto &h : held) {
    n += h.state.addresses.empty() ? 0 : 3;
  }
  return n;
}

// All steps come from one snapshot and add before they remove: link up, addresses, routes, then
// standby routes and finally the copies on the other end. Addresses precede routes, as the kernel
// refuses a gateway it has no way to reach.
std::vector<Step> Plan(const std::vector<Held> &held, const Host &host) {
  std::vector<Step> steps;
  for (const auto &h : held) {
    if (h.state.addresses.empty()) {
      continue;
    }
    const std::string carrier = Carrier(host, h.nic), other = Other(h.nic, carrier);
    const Link *c = Find(host, carrier);
    if (!c) {
      continue;
    }
    if (!c->up) {
      steps.push_back({"link", "set", "dev", carrier, "up"});
    }
    for (const auto &a : h.state.addresses) {
      // Adding an address that is already there fails in the kernel, and ip would end the batch on
      // that line, losing the steps behind it.
      if (!HasAddress(*c, a)) {
        Step s = {"addr", "add"};
        Append(s, Words(a));
        Append(s, {"dev", carrier});
        steps.push_back(s);
      }
    }
    // The default route first: it is what a cut-off put-back most needs.
    std::vector<std::vector<std::string>> routes = h.state.routes;
    std::stable_partition(routes.begin(), routes.end(), IsMainDefault);
    for (const auto &r : routes) {
      bool there = false;
      for (const auto &now : host.routes) {
        there = there || (now.dev == carrier && RouteHolds(now.words, r));
      }
      if (!there) {
        // "replace": one of the same key over the other end moves here.
        Step s = {"route", "replace"};
        Append(s, r);
        Append(s, {"dev", carrier});
        steps.push_back(s);
      }
    }
    const Link *o = Find(host, other);
    std::vector<std::string> copies;
    if (o) {
      for (const auto &a : o->addresses) {
        if (std::any_of(h.state.addresses.begin(), h.state.addresses.end(),
                        [&](const std::string &want) { return Ip(Key(want)) == Ip(Key(a)); })) {
          copies.push_back(Key(a));
        }
      }
    }
    // The kernel takes every route over an interface with its last address.
    const bool otherLosesAll = o && !copies.empty() && copies.size() == o->addresses.size();
    if (HasMainDefault(h.state)) {
      for (const auto &r : host.routes) {
        // A standby route over the other end needs no step when that end loses all its addresses:
        // it goes with them.
        if (HostStateJudge::IsStandbyRoute(r.words) && (r.dev == carrier || (r.dev == other && !otherLosesAll))) {
          Step s = {"route", "del"};
          Append(s, r.words);
          Append(s, {"dev", r.dev});
          steps.push_back(s);
        }
      }
    }
    for (const auto &a : copies) {
      steps.push_back({"addr", "del", a, "dev", other});
    }
  }
  return steps;
}

namespace {

const std::string &P() { return HostConfigTaskKvm::setUuildCmd; }

// The file holds a hex number whose lowest bit is IFF_UP: 0x1003 is up, 0x1002 is down. A missing
// file fails the read and gives false.
bool LinkUpFlag(const std::string &intf) {
  std::ifstream flags("/sys/class/net/" + intf + "/flags");
  unsigned long value = 0;
  return static_cast<bool>(flags >> std::hex >> value) && (value & 1);
}

// One "ip -batch -" run of 'lines' (each the words after "ip"), fed by
// printf: one command however many lines, as a stop on a loaded host
// leaves time for a few commands only. ip stops at the first line that
// fails and names it on standard error ("Command failed -:N"). Empty when
// a line holds what ip's batch reader would take as a quote, an escape or
// a comment, or a line break.
std::string Batch(const std::string &options, const std::vector<std::string> &lines) {
  // The shell's printf repeats its format for each argument, so each line gets its own line break.
  // The pipeline's status is that of ip, its last command.
  std::string cmd = "printf '%s\\n'";
  for (const auto &l : lines) {
    if (l.find_first_of("\"'\\#\n\r") != std::string::npos) {
      return "";
    }
    cmd += " " + ShellWord(l);
  }
  return cmd + " | " + P() + "ip " + options + "-batch -";
}

// The host as the put-back needs it: addresses and routes from iproute2
// in one command, the links of 'held' from /sys (no command), and whether
// each NIC is a datapath port: the kernel's master link, else ovs-vswitchd
// asked with a short time-out (one that does not answer forwards nothing).
bool Observe(const std::vector<Held> &held, Host &host, std::string &error) {
  if (!ReadAddressesAndRoutes(host, error)) {
    return false;
  }
  std::string dpif;
  bool asked = false;
  for (const auto &h : held) {
    for (const std::string &intf : {h.nic, kMgmtPrefix + h.nic}) {
      // An interface can vanish after the listing; its entry would otherwise let Carrier choose
      // it.
      if (access(("/sys/class/net/" + intf).c_str(), F_OK) != 0) {
        host.links.erase(intf);
        continue;
      }
      // Creates the entry for a link without an IPv4 address, which the address listing does not
      // show.
      Link &link = host.links[intf];
      link.up = LinkUpFlag(intf);
      link.member = LinkMaster(intf) == "ovs-system";
      if (intf == h.nic && !link.member) {
        if (!asked) {
          // Set before the query runs, so a switch that does not answer costs one time-out, not
          // one for each NIC.
          asked = true;
          std::string e;
          if (HostCmdRunner().Run(
                  P() + "ovs-appctl --timeout=" + Util::Int2String(kSwitchQuerySeconds) + " -t ovs-vswitchd dpif/show",
                  dpif, &e) != 0) {
            dpif.clear();
          }
        }
        link.member = DatapathListsPort(dpif, intf);
      }
    }
  }
  return true;
}

std::string Line(const Step &step) {
  std::string line;
  for (const auto &w : step) {
    line += (line.empty() ? "" : " ") + w;
  }
  return line;
}

}  // namespace

bool ReadAddressesAndRoutes(Host &host, std::string &error) {
  std::string output, errors;
  const std::string cmd = Batch("-4 -o ", {"addr show", "route show table all"});
  if (HostCmdRunner().Run(cmd, output, &errors) != 0) {
    error = "ExecuteCmd(" + cmd + ") failed" + StderrTail(errors);
    return false;
  }
  if (!Decode(output, host, error)) {
    error = "unreadable reply of iproute2: " + error;
    return false;
  }
  return true;
}

// True comes only when nothing is held or a fresh look leaves nothing to plan, never from the
// status of a batch.
bool Carry(const std::vector<Held> &held, std::string &error) {
  error.clear();
  if (FullReach(held) == 0) {
    return true;
  }
  std::string failure;
  std::vector<Step> steps;
  // Observed again after each pass: done when the plan from what the host
  // shows is empty.
  for (int round = 0; round < 3; round++) {
    Host host;
    if (!Observe(held, host, error)) {
      return false;
    }
    steps = Plan(held, host);
    if (steps.empty()) {
      return true;
    }
    failure.clear();
    std::vector<std::string> lines;
    for (const auto &s : steps) {
      lines.push_back(Line(s));
    }
    const std::string cmd = Batch("", lines);
    if (cmd.empty()) {
      error = "a step ip cannot take in a batch: [" + Printable(Util::ToString(lines)) + "]";
      return false;
    }
    // A failed batch is logged and the loop goes on, since the steps before the failing line have
    // taken effect: if the third of five fails, the next pass plans from a host that has the first
    // two.
    if (!UpdateCommand(cmd, failure)) {
      ORVA_WARN("[%s] %s", "PutBackPlan::Carry", failure.c_str());
    }
  }
  // 'steps' has an element here, since an empty plan returns inside the loop. 'failure' is that of
  // the last pass, as each pass clears it.
  error = failure.empty() ? "the host still needs [ip " + Line(steps[0]) + "] after three passes" : failure;
  return false;
}

}  // namespace PutBackPlan
