// The put-back's first steps as a pure plan: a host cut at every step of
// a move and of a way back, with Open vSwitch answering, stopped or hung,
// and killed, is planned, and every prefix of the plan, carried out on a
// model of the kernel, keeps the host at least as reachable as at the cut;
// the whole plan leaves it fully reachable, with no standby default route
// and no copy of the address on the other interface. The model is the
// kernel's own behaviour as seen with iproute2, not the planner's. The
// judge's predicate over the same host agrees at every prefix.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "HostCommands.h"
#include "HostStateJudge.h"
#include "PutBackPlan.h"
#include "UnitPutBack.h"

namespace {

using PutBackPlan::Held;
using PutBackPlan::Host;
using PutBackPlan::Route;
using PutBackPlan::Step;

const std::string kNic = "eth1", kPort = "orv-mgmt.eth1";

std::vector<std::string> Split(const std::string &line) {
  std::vector<std::string> w;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    end = end == std::string::npos ? line.size() : end;
    if (end > at) {
      w.push_back(line.substr(at, end - at));
    }
    at = end + 1;
  }
  return w;
}

std::string Dst(const std::vector<std::string> &w) { return w.empty() ? "" : w[0]; }

std::string Table(const std::vector<std::string> &w) {
  auto t = std::find(w.begin(), w.end(), "table");
  return t == w.end() || t + 1 == w.end() ? "main" : *(t + 1);
}

std::string MetricOf(const std::vector<std::string> &w) {
  auto m = std::find(w.begin(), w.end(), "metric");
  return m == w.end() || m + 1 == w.end() ? "0" : *(m + 1);
}

bool SameRoute(const std::vector<std::string> &a, const std::vector<std::string> &b) {
  return Dst(a) == Dst(b) && Table(a) == Table(b) && MetricOf(a) == MetricOf(b);
}

// "10.0.0.5/24" -> "10.0.0.0/24", for /24 and /16 as the fixtures use.
std::string Subnet(const std::string &address) {
  std::string ip = address.substr(0, address.find('/')), len = address.substr(address.find('/') + 1);
  size_t cut = len == "24" ? ip.rfind('.') : ip.find('.', ip.find('.') + 1);
  std::string net = ip.substr(0, cut);
  return net + (len == "24" ? ".0/" : ".0.0/") + len;
}

void DropRoutesOver(Host &host, const std::string &dev) {
  auto &r = host.routes;
  r.erase(std::remove_if(r.begin(), r.end(), [&](const Route &x) { return x.dev == dev; }), r.end());
}

// What the kernel does with one "ip" command: an address brings its
// subnet route (after any route of that key), the last address of an
// interface takes every route over it along, "replace" takes the place of
// a route of the same key, wherever it was.
void Apply(Host &host, const Step &s) {
  const std::string dev = s[0] == "link" ? s[3] : s.back();
  auto &link = host.links[dev];
  if (s[0] == "link") {
    link.up = true;
  } else if (s[0] == "addr" && s[1] == "add") {
    std::string a = s[2];
    link.addresses.push_back(s.size() > 6 && s[3] == "brd" ? a + " brd " + s[4] : a);
    host.routes.push_back({dev, Split(Subnet(a) + " proto kernel scope link src " + a.substr(0, a.find('/')))});
  } else if (s[0] == "addr" && s[1] == "del") {
    auto &as = link.addresses;
    std::string ip = s[2].substr(0, s[2].find('/'));
    as.erase(std::remove_if(as.begin(), as.end(), [&](const std::string &x) { return x.substr(0, x.find('/')) == ip; }),
             as.end());
    auto &r = host.routes;
    r.erase(std::remove_if(r.begin(), r.end(),
                           [&](const Route &x) {
                             return x.dev == dev && std::find(x.words.begin(), x.words.end(), ip) != x.words.end();
                           }),
            r.end());
    if (as.empty()) {
      DropRoutesOver(host, dev);
    }
  } else if (s[0] == "route") {
    std::vector<std::string> words(s.begin() + 2, s.end() - 2);
    auto &r = host.routes;
    auto it = std::find_if(r.begin(), r.end(), [&](const Route &x) {
      return SameRoute(x.words, words) && (s[1] == "replace" || x.dev == dev);
    });
    if (s[1] == "del") {
      ASSERT_NE(r.end(), it) << "no such route";
      r.erase(it);
    } else if (it != r.end()) {
      *it = {dev, words};
    } else {
      r.push_back({dev, words});
    }
  } else {
    FAIL() << "unknown step " << s[0];
  }
}

Step Ip(const std::string &line) { return Split(line); }

// The host before the move: eth1 holds the management address with its
// default route and a second address with a route in table 100.
Host Plain(const std::string &defaultMetric) {
  Host h;
  h.links[kNic].up = true;
  for (const char *s : {"addr add 10.0.0.5/24 brd 10.0.0.255 dev eth1", "addr add 10.0.3.5/24 dev eth1"}) {
    Apply(h, Ip(s));
  }
  Apply(h, Ip("route replace default via 10.0.0.1" + defaultMetric + " dev eth1"));
  Apply(h, Ip("route replace 192.168.7.0/24 via 10.0.3.9 table 100 dev eth1"));
  return h;
}

LinkState HeldBy(const Host &h, const std::string &dev) {
  LinkState s;
  s.addresses = h.links.at(dev).addresses;
  for (const auto &r : h.routes) {
    if (r.dev == dev && std::find(r.words.begin(), r.words.end(), "kernel") == r.words.end()) {
      s.routes.push_back(r.words);
    }
  }
  return s;
}

std::vector<std::vector<std::string>> AllRoutes(const Host &h) {
  std::vector<std::vector<std::string>> all;
  for (const auto &r : h.routes) {
    all.push_back(r.words);
  }
  return all;
}

// The standby as StandbyDefaultRoute makes it: its metric is free.
void Standby(Host &h, const std::string &dev) {
  std::string metric = std::to_string(StandbyMetric(AllRoutes(h)));
  ASSERT_NE("-1", metric);
  for (const auto &r : std::vector<Route>(h.routes)) {
    if (r.dev == dev && Dst(r.words) == "default" && !HostStateJudge::IsStandbyRoute(r.words)) {
      Apply(h, Ip("route replace default via 10.0.0.1 proto 242 metric " + metric + " onlink dev " + dev));
      Step del = {"route", "del"};
      del.insert(del.end(), r.words.begin(), r.words.end());
      del.insert(del.end(), {"dev", dev});
      Apply(h, del);
    }
  }
}

using Change = std::function<void(Host &)>;

Change Cmd(const std::string &line) {
  return [line](Host &h) { Apply(h, Ip(line)); };
}

// A move's changes in order, as MoveNicsToBridge makes them.
std::vector<Change> MoveChanges(const std::string &metric) {
  return {
      [](Host &h) { h.links[kPort]; },  // add-port: the port exists, down
      [](Host &h) { Standby(h, kNic); },
      Cmd("link set dev orv-mgmt.eth1 up"),
      Cmd("addr add 10.0.0.5/24 brd 10.0.0.255 dev orv-mgmt.eth1"),
      Cmd("route replace default via 10.0.0.1" + metric + " onlink dev orv-mgmt.eth1"),
      Cmd("addr add 10.0.3.5/24 dev orv-mgmt.eth1"),
      Cmd("route replace 192.168.7.0/24 via 10.0.3.9 table 100 dev orv-mgmt.eth1"),
      Cmd("addr del 10.0.0.5/24 dev eth1"),
      Cmd("addr del 10.0.3.5/24 dev eth1"),
      [](Host &h) { h.links[kNic].member = true; },  // the uplink
  };
}

// A way back's changes from the moved host, as MoveNicsBack makes them.
std::vector<Change> WayBackChanges(const std::string &metric) {
  return {
      [](Host &h) { h.links[kNic].member = false; },  // the uplink goes
      [](Host &h) { Standby(h, kPort); },
      Cmd("addr add 10.0.0.5/24 brd 10.0.0.255 dev eth1"),  // ifup eth1
      Cmd("route replace default via 10.0.0.1" + metric + " onlink dev eth1"),
      Cmd("addr add 10.0.3.5/24 dev eth1"),
      Cmd("route replace 192.168.7.0/24 via 10.0.3.9 table 100 dev eth1"),
      Cmd("addr del 10.0.0.5/24 dev orv-mgmt.eth1"),  // ifdown of the port
      Cmd("addr del 10.0.3.5/24 dev orv-mgmt.eth1"),
      [](Host &h) { h.links.erase(kPort); },  // del-port
  };
}

// How the put-back sees the host with Open vSwitch in 'mode': answering,
// stopped or hung (no datapath answers: a NIC is no datapath port), or
// killed (its internal ports went with it).
Host Seen(Host h, const std::string &mode) {
  if (mode != "answering") {
    h.links[kNic].member = false;
  }
  if (mode == "killed" && h.links.count(kPort)) {
    h.links.erase(kPort);
    DropRoutesOver(h, kPort);
  }
  return h;
}

// The same host as the judge reads it, for its own predicate: links up
// with carrier, the main table's default routes, the uplink while the NIC
// is a datapath port.
HostStateJudge::Host AsJudged(const Host &h) {
  HostStateJudge::Host j;
  for (const auto &l : h.links) {
    auto &link = j.links[l.first];
    link.up = link.carrier = l.second.up;
    link.operstate = l.second.up ? "up" : "down";
    for (const auto &a : l.second.addresses) {
      link.addresses.push_back(a.substr(0, a.find(' ')));
    }
  }
  for (const auto &r : h.routes) {
    if (Dst(r.words) != "default" || Table(r.words) != "main") {
      continue;
    }
    HostStateJudge::Route route;
    route.dev = r.dev;
    auto via = std::find(r.words.begin(), r.words.end(), "via");
    route.gateway = via == r.words.end() ? "" : *(via + 1);
    route.metric = std::stoi(MetricOf(r.words));
    route.onlink = std::find(r.words.begin(), r.words.end(), "onlink") != r.words.end();
    route.standby = HostStateJudge::IsStandbyRoute(r.words);
    j.defaultRoutes.push_back(route);
  }
  if (h.links.count(kPort)) {
    j.portBridge[kPort] = "orv-switch.0";
  }
  if (h.links.count(kNic) && h.links.at(kNic).member) {
    j.portBridge["orv-uplink.0"] = "orv-switch.0";
    j.uplinkNics["orv-uplink.0"] = {kNic};
  }
  return j;
}

int JudgedRank(const Host &h) {
  return static_cast<int>(HostStateJudge::Reachable(AsJudged(h), kNic, "10.0.0.5", "10.0.0.1").rank);
}

std::string Show(const Host &h) {
  std::string out;
  for (const auto &l : h.links) {
    out += l.first + (l.second.up ? " up" : " down") + (l.second.member ? " member" : "") + ":";
    for (const auto &a : l.second.addresses) {
      out += " " + a;
    }
    out += "\n";
  }
  for (const auto &r : h.routes) {
    std::string w;
    for (const auto &x : r.words) {
      w += x + " ";
    }
    out += "  " + w + "dev " + r.dev + "\n";
  }
  return out;
}

std::string Show(const Step &s) {
  std::string out = "ip";
  for (const auto &w : s) {
    out += " " + w;
  }
  return out;
}

// The units the plan tables cut: a move and a way back, of a host whose
// own default route has no metric and of one whose has orva's first
// standby metric.
struct Unit {
  const char *what;
  std::string metric;  // of the host's own default route
  bool wayBack;
};
const Unit kUnits[] = {
    {"move", "", false},
    {"move of a host whose default route has metric 4242", " metric 4242", false},
    {"way back", "", true},
    {"way back of a host whose default route has metric 4242", " metric 4242", true},
};

TEST(PutBackPlan, EveryPrefixOfEveryPlanKeepsTheHostAsReachable) {
  for (const Unit &u : kUnits) {
    Host start = Plain(u.metric);
    std::vector<Change> changes = MoveChanges(u.metric);
    Held held = {kNic, HeldBy(start, kNic)};
    if (u.wayBack) {
      for (const auto &c : changes) {
        c(start);
      }
      held.state = HeldBy(start, kPort);
      changes = WayBackChanges(u.metric);
    }
    ASSERT_EQ(2u, held.state.addresses.size());
    const std::vector<Held> heldList = {held};
    Host cut = start;
    for (size_t k = 0; k <= changes.size(); k++) {
      if (k > 0) {
        changes[k - 1](cut);
      }
      for (const char *mode : {"answering", "stopped", "killed", "stopped, the default route via 10.0.0.99"}) {
        SCOPED_TRACE(std::string(u.what) + ", cut after change " + std::to_string(k) + ", switch " + mode);
        Host host = Seen(cut, mode);
        // A default route of the carrier's that a hand (or a later change)
        // moved to another gateway: of the held one's key, not the held one.
        if (std::string(mode).find("10.0.0.99") != std::string::npos) {
          bool changed = false;
          for (auto &r : host.routes) {
            auto via = std::find(r.words.begin(), r.words.end(), "via");
            if (r.dev == PutBackPlan::Carrier(host, kNic) && Dst(r.words) == "default" && via != r.words.end() &&
                !HostStateJudge::IsStandbyRoute(r.words)) {
              *(via + 1) = "10.0.0.99";
              changed = true;
            }
          }
          if (!changed) {
            continue;
          }
        }
        const int atCut = PutBackPlan::Reachability(host, heldList);
        const int judgedAtCut = JudgedRank(host);
        std::vector<Step> plan = PutBackPlan::Plan(heldList, host);
        std::string trace = Show(host);
        for (const auto &s : plan) {
          Apply(host, s);
          trace += Show(s) + "\n";
          ASSERT_GE(PutBackPlan::Reachability(host, heldList), atCut) << trace << Show(host);
          ASSERT_GE(JudgedRank(host), judgedAtCut) << trace << Show(host);
        }
        EXPECT_EQ(PutBackPlan::FullReach(heldList), PutBackPlan::Reachability(host, heldList)) << trace << Show(host);
        EXPECT_EQ(static_cast<int>(HostStateJudge::Rank::kSole), JudgedRank(host)) << trace << Show(host);
        const std::string carrier = PutBackPlan::Carrier(host, kNic);
        const std::string other = carrier == kNic ? kPort : kNic;
        for (const auto &r : host.routes) {
          EXPECT_FALSE(HostStateJudge::IsStandbyRoute(r.words)) << trace << Show(host);
        }
        if (host.links.count(other)) {
          EXPECT_TRUE(host.links[other].addresses.empty()) << trace << Show(host);
        }
        // Planned again, the host needs nothing more.
        EXPECT_TRUE(PutBackPlan::Plan(heldList, host).empty()) << trace << Show(host);
      }
    }
  }
}

TEST(PutBackPlan, StandbyMetricIsOneNoRouteOfTheHostUses) {
  struct Case {
    std::vector<std::string> routes;
    int metric;
  } cases[] = {
      {{}, 4242},
      {{"default via 10.0.0.1 metric 100"}, 4242},
      {{"default via 10.0.0.1 metric 4242 onlink"}, 4243},
      {{"10.1.0.0/16 via 10.0.0.9 table 100 metric 4242", "default via 10.0.0.1 proto 242 metric 4243"}, 4244},
  };
  for (const Case &c : cases) {
    std::vector<std::vector<std::string>> routes;
    for (const auto &r : c.routes) {
      routes.push_back(Split(r));
    }
    EXPECT_EQ(c.metric, StandbyMetric(routes)) << (c.routes.empty() ? "" : c.routes[0]);
  }
  std::vector<std::vector<std::string>> full;
  for (int m = 4242; m < 4306; m++) {
    full.push_back(Split("default via 10.0.0.1 metric " + std::to_string(m)));
  }
  EXPECT_EQ(-1, StandbyMetric(full));
  // Two default routes of one interface: each standby a metric of its own.
  std::vector<std::vector<std::string>> over = {Split("default via 10.0.0.1"),
                                                Split("default via 10.0.0.99 metric 100"),
                                                Split("10.0.0.0/24 proto kernel scope link src 10.0.0.5")};
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> standbys;
  ASSERT_TRUE(StandbyRoutes(over, over, standbys));
  ASSERT_EQ(2u, standbys.size());
  EXPECT_EQ(Split("default via 10.0.0.1 proto 242 metric 4242"), standbys[0].first);
  EXPECT_EQ(Split("default via 10.0.0.99 proto 242 metric 4243"), standbys[1].first);
  EXPECT_EQ(over[1], standbys[1].second);
  EXPECT_FALSE(StandbyRoutes(over, full, standbys));
  EXPECT_TRUE(HostStateJudge::IsStandbyRoute(Split("default via 10.0.0.1 proto 242 metric 4243 onlink")));
  EXPECT_FALSE(HostStateJudge::IsStandbyRoute(Split("default via 10.0.0.1 metric 4242 onlink")));
}

TEST(PutBackPlan, DecodesWhatIproute2Prints) {
  const std::string output =
      "2: eth1    inet 10.0.0.5/24 brd 10.0.0.255 scope global eth1\\       valid_lft forever preferred_lft forever\n"
      "9: orv-mgmt.eth1    inet 10.0.3.5/24 scope global orv-mgmt.eth1\\       valid_lft forever\n"
      "3: eth2@if4: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 master ovs-system state UP\n"
      "4: eth3: <BROADCAST,MULTICAST> mtu 1500 state DOWN\n"
      "default via 10.0.0.1 dev orv-mgmt.eth1 proto 242 metric 4242 onlink linkdown\n"
      "192.168.7.0/24 via 10.0.3.9 dev eth1 table 100\n"
      "local 10.0.0.5 dev eth1 table local proto kernel scope host src 10.0.0.5\n"
      "blackhole 10.9.0.0/16\n";
  Host host;
  std::string error;
  ASSERT_TRUE(PutBackPlan::Decode(output, host, error)) << error;
  EXPECT_EQ(std::vector<std::string>{"10.0.0.5/24 brd 10.0.0.255"}, host.links["eth1"].addresses);
  EXPECT_EQ(std::vector<std::string>{"10.0.3.5/24"}, host.links["orv-mgmt.eth1"].addresses);
  EXPECT_TRUE(host.links["eth2"].up && host.links["eth2"].member);
  EXPECT_FALSE(host.links["eth3"].up || host.links["eth3"].member);
  ASSERT_EQ(2u, host.routes.size());
  EXPECT_EQ("orv-mgmt.eth1", host.routes[0].dev);
  EXPECT_EQ(Split("default via 10.0.0.1 proto 242 metric 4242 onlink"), host.routes[0].words);
  EXPECT_EQ(Split("192.168.7.0/24 via 10.0.3.9 table 100"), host.routes[1].words);
  for (const char *cut : {"2: eth1    inet\n", "2:\n", "2: eth1\n"}) {
    EXPECT_FALSE(PutBackPlan::Decode(cut, host, error)) << cut;
    EXPECT_NE("", error);
  }
}

// The whole put-back on a model of the host: the kernel as above, what the
// database holds of the uplink and the port, whether the network files
// are the move's, ifupdown's state.
struct World {
  Host kernel;
  bool uplink = false, port = false;
  bool filesMoved = false;
  std::set<std::string> ifstate;
};

const std::string kBridge = "orv-switch.0", kUplink = "orv-uplink.0", kMac = "52:54:00:00:00:01";

using WorldChange = std::function<void(World &)>;

WorldChange OnKernel(const Change &c) {
  return [c](World &w) { c(w.kernel); };
}

// A move's changes in order, as MoveNicsToBridge makes them, with the
// files, the database and ifupdown's state.
std::vector<WorldChange> WorldMove(const std::string &metric) {
  std::vector<Change> k = MoveChanges(metric);
  return {
      [](World &w) { w.filesMoved = true; },
      [](World &w) {
        w.port = true;
        w.kernel.links[kPort];
      },
      OnKernel(k[1]),
      [k](World &w) {
        k[2](w.kernel);
        w.ifstate.insert(kPort);
      },
      OnKernel(k[3]), OnKernel(k[4]), OnKernel(k[5]), OnKernel(k[6]), OnKernel(k[7]), OnKernel(k[8]),
      [](World &w) {
        w.uplink = true;
        w.kernel.links[kNic].member = true;
      },
  };
}

// A way back's changes from the moved host, as MoveNicsBack makes them.
std::vector<WorldChange> WorldWayBack(const std::string &metric) {
  std::vector<Change> k = WayBackChanges(metric);
  return {
      [](World &w) { w.filesMoved = false; },
      [](World &w) {
        w.uplink = false;
        w.kernel.links[kNic].member = false;
      },
      OnKernel(k[1]), OnKernel(k[2]), OnKernel(k[3]), OnKernel(k[4]), OnKernel(k[5]), OnKernel(k[6]),
      [k](World &w) {
        k[7](w.kernel);
        w.ifstate.erase(kPort);
      },
      [](World &w) {
        w.port = false;
        w.kernel.links.erase(kPort);
        DropRoutesOver(w.kernel, kPort);
      },
  };
}

void Flush(Host &h, const std::string &dev) {
  h.links[dev].addresses.clear();
  DropRoutesOver(h, dev);
}

// What ifup does: the interface with the static stanza (the NIC's, or
// the port's while the files are the move's) gets its address and default
// route; it fails on a default route of the same metric, after the
// address.
void Ifup(World &w, const std::string &dev, const std::string &metric) {
  auto &link = w.kernel.links[dev];
  link.up = true;
  if (dev != (w.filesMoved ? kPort : kNic)) {
    w.ifstate.insert(dev);
    return;
  }
  Apply(w.kernel, Ip("addr add 10.0.0.5/24 brd 10.0.0.255 dev " + dev));
  for (const auto &r : w.kernel.routes) {
    if (Dst(r.words) == "default" && MetricOf(r.words) == (metric.empty() ? "0" : "4242")) {
      return;
    }
  }
  Apply(w.kernel, Ip("route replace default via 10.0.0.1" + metric + " onlink dev " + dev));
  w.ifstate.insert(dev);
}

void Carry(World &w, const UnitPutBack::Step &s, const std::string &metric) {
  using UnitPutBack::Kind;
  switch (s.kind) {
    case Kind::kIp:
      Apply(w.kernel, s.words);
      break;
    case Kind::kDelPort:
      if (s.intf == kUplink) {
        w.uplink = false;
        w.kernel.links[kNic].member = false;
      } else {
        w.port = false;
        w.kernel.links.erase(kPort);
        DropRoutesOver(w.kernel, kPort);
      }
      break;
    case Kind::kAddPort:
      w.port = true;
      w.kernel.links[kPort];
      break;
    case Kind::kAddUplink:
      w.uplink = true;
      w.kernel.links[kNic].member = true;
      break;
    case Kind::kRestoreFiles:
      w.filesMoved = !w.filesMoved;
      break;
    case Kind::kIfup:
      if (s.flush) {
        Flush(w.kernel, s.intf);
      }
      Ifup(w, s.intf, metric);
      break;
    case Kind::kIfdown:
      if (s.intf == (w.filesMoved ? kPort : kNic)) {
        Flush(w.kernel, s.intf);
      }
      w.ifstate.erase(s.intf);
      break;
    case Kind::kSetBond:
    case Kind::kStopDhcp:
      break;
  }
}

// The host as the put-back observes it with Open vSwitch in 'mode'.
UnitPutBack::Observed Observe(const World &w, const std::string &mode, bool filesMovedBefore) {
  UnitPutBack::Observed o;
  o.kernel = w.kernel;
  o.switchAnswers = mode == "answering" || mode == "database stopped";
  if (mode != "database stopped") {
    o.portBridge[kUplink] = w.uplink ? kBridge : "";
    o.portBridge[kPort] = w.port ? kBridge : "";
  }
  o.filesEqual = w.filesMoved == filesMovedBefore;
  o.ifstateUp = w.ifstate;
  o.macs[kNic] = kMac;
  return o;
}

// The world as Open vSwitch in 'mode' leaves it: a switch stopped, hung or
// killed forwards nothing; a killed one took its internal ports along.
World Cut(World w, const std::string &mode) {
  if (mode != "answering" && mode != "database stopped") {
    w.kernel = Seen(w.kernel, mode == "switch killed" ? "killed" : "stopped");
  }
  return w;
}

std::set<std::string> Keys(const Host &h, const std::string &dev, bool routes) {
  std::set<std::string> keys;
  if (!h.links.count(dev)) {
    return keys;
  }
  if (!routes) {
    for (const auto &a : h.links.at(dev).addresses) {
      keys.insert(a.substr(0, a.find(' ')));
    }
  }
  for (const auto &r : h.routes) {
    if (routes && r.dev == dev && std::find(r.words.begin(), r.words.end(), "kernel") == r.words.end()) {
      keys.insert(RouteKey(r.words));
    }
  }
  return keys;
}

TEST(UnitPutBack, EveryPassOfEveryPlanKeepsTheHostAsReachableAndReachesTheCheckpoint) {
  for (const Unit &u : kUnits) {
    World start;
    start.kernel = Plain(u.metric);
    start.ifstate = {kNic};
    std::vector<WorldChange> changes = WorldMove(u.metric);
    if (u.wayBack) {
      for (const auto &c : changes) {
        c(start);
      }
      changes = WorldWayBack(u.metric);
    }
    HostUnit unit;
    unit.kind = u.wayBack ? HostUnit::kBack : HostUnit::kMove;
    unit.bridge = kBridge;
    unit.uplink = kUplink;
    unit.nameSpace = "0";
    unit.nics = {kNic};
    unit.mgmtPorts[kPort] = kMac;
    unit.ifstateUp = start.ifstate;
    for (const std::string &dev : {kNic, kPort}) {
      if (start.kernel.links.count(dev)) {
        unit.links[dev] = HeldBy(start.kernel, dev);
      }
    }
    const std::vector<Held> held = {{kNic, unit.links[u.wayBack ? kPort : kNic]}};
    World cut = start;
    for (size_t k = 0; k <= changes.size(); k++) {
      if (k > 0) {
        changes[k - 1](cut);
      }
      for (const char *mode : {"answering", "database stopped", "switch stopped", "switch hung", "switch killed"}) {
        SCOPED_TRACE(std::string(u.what) + ", cut after change " + std::to_string(k) + ", " + mode);
        const bool ovs = std::string(mode) == "answering";
        World w = Cut(cut, mode);
        const int atCut = PutBackPlan::Reachability(w.kernel, held);
        std::string trace = Show(w.kernel);
        std::set<std::string> tried;
        std::string blocked;
        int passes = 0;
        for (;; passes++) {
          ASSERT_LT(passes, 32) << trace;
          UnitPutBack::Plan plan = UnitPutBack::Planned(unit, Observe(w, mode, start.filesMoved), tried);
          blocked = plan.blocked;
          if (plan.steps.empty()) {
            break;
          }
          using UnitPutBack::Kind;
          for (const auto &s : plan.steps) {
            if (s.kind == Kind::kDelPort || s.kind == Kind::kAddPort || s.kind == Kind::kAddUplink ||
                s.kind == Kind::kSetBond) {
              ASSERT_TRUE(ovs) << "a step that needs Open vSwitch: " << UnitPutBack::Text(s) << "\n" << trace;
            }
          }
          // The leading steps that need no new observation, as the
          // put-back runs them. Deleting or making the uplink moves what
          // carries traffic: the steps after it carry the addresses over.
          bool switching = false, observe = false;
          for (const auto &s : plan.steps) {
            trace += UnitPutBack::Text(s) + "\n";
            if (s.kind == Kind::kIfup || s.kind == Kind::kIfdown) {
              tried.insert(s.intf);
            }
            switching = switching || (s.kind == Kind::kDelPort && s.intf == kUplink) || s.kind == Kind::kAddUplink;
            Carry(w, s, u.metric);
            if (!switching) {
              ASSERT_GE(PutBackPlan::Reachability(w.kernel, held), atCut) << trace << Show(w.kernel);
            }
            observe = UnitPutBack::ObserveAfter(s);
            if (observe) {
              break;
            }
          }
          ASSERT_GE(PutBackPlan::Reachability(w.kernel, held), atCut) << trace << Show(w.kernel);
          if (!observe) {
            // The planner expected what the kernel did: nothing is left.
            UnitPutBack::Plan again = UnitPutBack::Planned(unit, Observe(w, mode, start.filesMoved), tried);
            ASSERT_TRUE(again.steps.empty()) << trace << "planned again: " << UnitPutBack::Text(again.steps[0]);
          }
        }
        EXPECT_EQ(PutBackPlan::FullReach(held), PutBackPlan::Reachability(w.kernel, held)) << trace << Show(w.kernel);
        for (const auto &r : w.kernel.routes) {
          EXPECT_FALSE(HostStateJudge::IsStandbyRoute(r.words)) << trace << Show(w.kernel);
        }
        if (!ovs) {
          continue;
        }
        // With Open vSwitch answering the put-back ends at the checkpoint.
        EXPECT_EQ("", blocked) << trace;
        EXPECT_EQ(start.uplink, w.uplink) << trace;
        EXPECT_EQ(start.port, w.port) << trace;
        EXPECT_EQ(start.filesMoved, w.filesMoved) << trace;
        EXPECT_EQ(start.ifstate, w.ifstate) << trace;
        for (const std::string &dev : {kNic, kPort}) {
          EXPECT_EQ(Keys(start.kernel, dev, false), Keys(w.kernel, dev, false)) << dev << "\n" << trace << Show(w.kernel);
          EXPECT_EQ(Keys(start.kernel, dev, true), Keys(w.kernel, dev, true)) << dev << "\n" << trace << Show(w.kernel);
        }
      }
    }
  }
}

// What keeps a way back's put-back from its next step, and the settings a
// bond gets back: each from a host where the rest is done.
TEST(UnitPutBack, WayBackStopsBeforeWhatItCannotDoAndGivesTheBondItsSettings) {
  World moved;
  moved.kernel = Plain("");
  moved.ifstate = {kNic};
  for (const auto &c : WorldMove("")) {
    c(moved);
  }
  HostUnit unit;
  unit.kind = HostUnit::kBack;
  unit.bridge = kBridge;
  unit.uplink = kUplink;
  unit.nameSpace = "0";
  unit.nics = {kNic};
  unit.mgmtPorts[kPort] = kMac;
  unit.ifstateUp = moved.ifstate;
  unit.links[kNic] = HeldBy(moved.kernel, kNic);
  unit.links[kPort] = HeldBy(moved.kernel, kPort);
  // The way back deleted the port; the first steps gave the NIC the
  // addresses.
  World gone = moved;
  gone.port = false;
  gone.kernel.links.erase(kPort);
  DropRoutesOver(gone.kernel, kPort);
  for (const auto &s : PutBackPlan::Plan({{kNic, unit.links[kPort]}}, gone.kernel)) {
    Apply(gone.kernel, s);
  }
  struct Case {
    const char *what;
    World world;
    std::string mode, mac;
    std::vector<std::string> bond, bondNow;
    std::string step, blocked;
  } cases[] = {
      {"the port is made again with its NIC's MAC", gone, "answering", kMac, {}, {}, "add-port orv-mgmt.eth1", ""},
      {"a record that gives the port another NIC's MAC", gone, "answering", "52:54:00:00:00:02", {}, {}, "",
       "which is not pnic [eth1]'s [52:54:00:00:00:02]: the port is not made again"},
      {"the database stopped", gone, "database stopped", kMac, {}, {}, "",
       "the database does not answer where port [orv-mgmt.eth1] is"},
      {"the switch hung", gone, "switch hung", kMac, {}, {}, "", "ovs-vswitchd does not answer"},
      {"a bond without its settings", moved, "answering", kMac, {"bond_mode=active-backup"}, {},
       "set port orv-uplink.0 bond_mode=active-backup", ""},
      {"a bond with its settings", moved, "answering", kMac, {"bond_mode=active-backup"}, {"bond_mode=active-backup"},
       "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    HostUnit u = unit;
    u.bondSettings = c.bond;
    UnitPutBack::Observed o = Observe(Cut(c.world, c.mode), c.mode, true);
    o.macs[kNic] = c.mac;
    o.bond = c.bondNow;
    UnitPutBack::Plan plan = UnitPutBack::Planned(u, o, {});
    std::string first = plan.steps.empty() ? "" : UnitPutBack::Text(plan.steps[0]);
    EXPECT_EQ(c.step, first.substr(0, c.step.size()));
    EXPECT_EQ(c.step.empty(), plan.steps.empty()) << first;
    EXPECT_NE(std::string::npos, plan.blocked.find(c.blocked)) << plan.blocked;
    EXPECT_EQ(c.blocked.empty(), plan.blocked.empty()) << plan.blocked;
  }
}

}  // namespace
