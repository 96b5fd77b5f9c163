#include "UnitPutBack.h"

#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <fstream>
#include <functional>

#include "HostCommands.h"
#include "HostConfigTaskKvm.h"
#include "HostStateJudge.h"
#include "OvsQueries.h"
#include "Util.h"

namespace UnitPutBack {

namespace {

using PutBackPlan::Host;
using PutBackPlan::Link;

std::string Key(const std::string &address) { return address.substr(0, address.find(' ')); }

bool IsMainDefault(const std::vector<std::string> &w) {
  return !w.empty() && w[0] == "default" && std::find(w.begin(), w.end(), "table") == w.end();
}

bool HasMainDefault(const LinkState &state) {
  return std::any_of(state.routes.begin(), state.routes.end(), IsMainDefault);
}

bool Kernel(const std::vector<std::string> &w) {
  for (size_t i = 0; i + 1 < w.size(); i++) {
    if (w[i] == "proto" && w[i + 1] == "kernel") {
      return true;
    }
  }
  return false;
}

const Link *Find(const Host &host, const std::string &intf) {
  auto it = host.links.find(intf);
  return it == host.links.end() ? nullptr : &it->second;
}

// The routes over 'intf' that orva may add or delete: not the kernel's own.
std::vector<std::vector<std::string>> RoutesOver(const Host &host, const std::string &intf) {
  std::vector<std::vector<std::string>> routes;
  for (const auto &r : host.routes) {
    if (r.dev == intf && !Kernel(r.words)) {
      routes.push_back(r.words);
    }
  }
  return routes;
}

bool HoldsAll(const Host &host, const std::string &intf, const LinkState &want) {
  const Link *link = Find(host, intf);
  for (const auto &w : want.addresses) {
    if (!link || std::none_of(link->addresses.begin(), link->addresses.end(),
                              [&](const std::string &a) { return Key(a) == Key(w); })) {
      return false;
    }
  }
  return true;
}

Step Ip(std::vector<std::string> words, const std::vector<std::string> &tail = {}) {
  Step s;
  s.kind = Kind::kIp;
  words.insert(words.end(), tail.begin(), tail.end());
  s.words = words;
  return s;
}

Step Of(Kind kind, const std::string &intf) {
  Step s;
  s.kind = kind;
  s.intf = intf;
  return s;
}

void Add(Plan &plan, const std::vector<PutBackPlan::Step> &steps) {
  for (const auto &s : steps) {
    plan.steps.push_back(Ip(s));
  }
}

const LinkState &Before(const HostUnit &unit, const std::string &intf) {
  static const LinkState none;
  auto it = unit.links.find(intf);
  return it == unit.links.end() ? none : it->second;
}

bool WasUp(const HostUnit &unit, const std::string &intf) { return unit.ifstateUp.count(intf) != 0; }

std::string PortOf(const std::string &nic) { return kMgmtPrefix + nic; }

// What each NIC (or its port, for a way back) held, to be carried.
std::vector<PutBackPlan::Held> HeldOf(const HostUnit &unit) {
  std::vector<PutBackPlan::Held> held;
  for (const auto &nic : unit.nics) {
    if (!unit.dhcpNics.count(nic)) {
      held.push_back({nic, Before(unit, unit.kind == HostUnit::kBack ? PortOf(nic) : nic)});
    }
  }
  return held;
}

// The host with the unit's NICs as datapath ports ('member') or not, as
// the uplink's making or deletion leaves it.
Host WithMembers(Host host, const HostUnit &unit, bool member) {
  for (const auto &nic : unit.nics) {
    auto it = host.links.find(nic);
    if (it != host.links.end()) {
      it->second.member = member;
    }
  }
  return host;
}

// Every main-table default route over 'intf' turned into a standby, for
// ifup of another interface that adds its own (ifup fails on a default
// route of the same metric): the standby first, so that the host always
// has one.
bool Standby(const Host &host, const std::string &intf, Plan &plan) {
  std::vector<std::vector<std::string>> all;
  for (const auto &r : host.routes) {
    all.push_back(r.words);
  }
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> standbys;
  if (!StandbyRoutes(RoutesOver(host, intf), all, standbys)) {
    plan.blocked = "no metric is free for a standby default route over [" + intf + "]: the host's routes use them all";
    return false;
  }
  for (const auto &s : standbys) {
    plan.steps.push_back(Ip({"route", "replace"}, s.first));
    plan.steps.back().words.insert(plan.steps.back().words.end(), {"dev", intf});
    plan.steps.push_back(Ip({"route", "del"}, s.second));
    plan.steps.back().words.insert(plan.steps.back().words.end(), {"dev", intf});
  }
  return true;
}

// The "ip" steps that make 'intf' hold exactly 'want': its MTU, the link
// up (with 'up', or when it is to hold addresses), the addresses and the
// routes it lacks ("replace": one of the same key elsewhere moves here),
// then, with 'exact', the routes and the addresses it should not hold, in
// that order (an address takes its subnet's routes along).
void Sync(const Host &host, const std::string &intf, const LinkState &want, bool up, Plan &plan, bool exact = true) {
  const Link *link = Find(host, intf);
  if (!link) {
    if (!want.addresses.empty()) {
      plan.blocked = "interface [" + intf + "] does not exist";
    }
    return;
  }
  if (want.mtu > 0 && link->mtu > 0 && want.mtu != link->mtu) {
    plan.steps.push_back(Ip({"link", "set", "dev", intf, "mtu", std::to_string(want.mtu)}));
  }
  if ((up || !want.addresses.empty()) && !link->up) {
    plan.steps.push_back(Ip({"link", "set", "dev", intf, "up"}));
  }
  for (const auto &a : want.addresses) {
    if (!HoldsAll(host, intf, LinkState{{a}, {}, 0})) {
      plan.steps.push_back(Ip({"addr", "add"}, Words(a)));
      plan.steps.back().words.insert(plan.steps.back().words.end(), {"dev", intf});
    }
  }
  const auto now = RoutesOver(host, intf);
  auto held = [](const std::vector<std::vector<std::string>> &routes, const std::vector<std::string> &r) {
    return std::any_of(routes.begin(), routes.end(),
                       [&](const std::vector<std::string> &x) { return RouteHolds(x, r); });
  };
  std::vector<std::vector<std::string>> routes = want.routes;
  std::stable_partition(routes.begin(), routes.end(), IsMainDefault);
  for (const auto &r : routes) {
    if (!held(now, r)) {
      plan.steps.push_back(Ip({"route", "replace"}, r));
      plan.steps.back().words.insert(plan.steps.back().words.end(), {"dev", intf});
    }
  }
  if (!exact) {
    return;
  }
  // One of a wanted key is replaced above, not deleted.
  for (const auto &r : now) {
    if (std::none_of(want.routes.begin(), want.routes.end(),
                     [&](const std::vector<std::string> &w) { return RouteKey(w) == RouteKey(r); })) {
      plan.steps.push_back(Ip({"route", "del"}, r));
      plan.steps.back().words.insert(plan.steps.back().words.end(), {"dev", intf});
    }
  }
  for (const auto &a : link->addresses) {
    if (std::none_of(want.addresses.begin(), want.addresses.end(),
                     [&](const std::string &w) { return Key(w) == Key(a); })) {
      plan.steps.push_back(Ip({"addr", "del", Key(a), "dev", intf}));
    }
  }
}

// Gives 'intf' back to ifupdown as it had it, while 'from' (the other end
// of the unit) may still hold the addresses: configured again from its
// restored stanza (which starts its DHCP client again) when ifupdown
// listed it before and it lacks them or is not listed now, then holding
// exactly what it held. One that ifupdown lists is configured again with
// --force, without its ifdown, which deletes a management port as the
// VLAN link its dotted name reads as. ifup adds what its stanza names and
// fails on what is there: the interface is flushed in the same step.
void Reconfigure(const HostUnit &unit, const Observed &o, const std::set<std::string> &tried, const std::string &intf,
                 const std::string &from, Plan &plan) {
  const LinkState &before = Before(unit, intf);
  const bool listed = o.ifstateUp.count(intf) != 0;
  if (WasUp(unit, intf) && !tried.count(intf) && !(listed && HoldsAll(o.kernel, intf, before))) {
    if (HasMainDefault(before) && !Standby(o.kernel, from, plan)) {
      return;
    }
    Step s = Of(Kind::kIfup, intf);
    s.flush = true;
    s.force = listed;
    plan.steps.push_back(s);
    return;
  }
  Sync(o.kernel, intf, before, false, plan);
}

// Where the database puts 'port', or false with 'plan' blocked.
bool Place(const Observed &o, const std::string &port, std::string &bridge, Plan &plan) {
  auto it = o.portBridge.find(port);
  if (it == o.portBridge.end()) {
    plan.blocked = "the database does not answer where port [" + port + "] is";
    return false;
  }
  bridge = it->second;
  return true;
}

bool SwitchAnswers(const Observed &o, Plan &plan) {
  if (!o.switchAnswers) {
    plan.blocked = "ovs-vswitchd does not answer";
  }
  return o.switchAnswers;
}

// The NICs hold their own configuration again; then the ports go.
void PlanMove(const HostUnit &unit, const Observed &o, const std::set<std::string> &tried, Plan &plan) {
  std::string on;
  if (!Place(o, unit.uplink, on, plan)) {
    return;
  }
  if (on == unit.bridge) {
    // The NICs are no datapath ports after it: they carry again, in the
    // same pass.
    if (SwitchAnswers(o, plan)) {
      plan.steps.push_back(Of(Kind::kDelPort, unit.uplink));
      Add(plan, PutBackPlan::Plan(HeldOf(unit), WithMembers(o.kernel, unit, false)));
    }
    return;
  }
  if (!o.filesEqual) {
    plan.steps.push_back(Of(Kind::kRestoreFiles, ""));
    return;
  }
  for (const auto &nic : unit.nics) {
    if (!Before(unit, nic).addresses.empty() || unit.dhcpNics.count(nic)) {
      Reconfigure(unit, o, tried, nic, PortOf(nic), plan);
    } else {
      // What it held comes back; what it holds besides is not the move's.
      Sync(o.kernel, nic, Before(unit, nic), false, plan, false);
    }
    if (!plan.steps.empty() || !plan.blocked.empty()) {
      return;
    }
  }
  for (const auto &nic : unit.nics) {
    const std::string port = PortOf(nic);
    // Only the ports the move made go (a record of an older orva names
    // none: every port of its NICs was its own).
    if (!unit.mgmtPorts.empty() && !unit.mgmtPorts.count(port)) {
      continue;
    }
    // The port's DHCP client and ifupdown's note of it go with the port.
    if (o.ifstateUp.count(port) && !WasUp(unit, port) && !tried.count(port)) {
      plan.steps.push_back(Of(Kind::kStopDhcp, port));
      plan.steps.push_back(Of(Kind::kIfdown, port));
      return;
    }
    if (!Place(o, port, on, plan)) {
      return;
    }
    if (on == unit.bridge) {
      if (SwitchAnswers(o, plan)) {
        plan.steps.push_back(Of(Kind::kStopDhcp, port));
        plan.steps.push_back(Of(Kind::kDelPort, port));
      }
      return;
    }
  }
}

// The ports are made again and the uplink with them, the ports take the
// addresses back, and the NICs, uplink members again, let go of them.
void PlanWayBack(const HostUnit &unit, const Observed &o, const std::set<std::string> &tried, Plan &plan) {
  if (!o.filesEqual) {
    plan.steps.push_back(Of(Kind::kRestoreFiles, ""));
    return;
  }
  std::string on;
  for (const auto &m : unit.mgmtPorts) {
    if (!Place(o, m.first, on, plan)) {
      return;
    }
    if (!on.empty()) {
      continue;
    }
    // The port takes its NIC's MAC: a record that gives it another (a
    // stale one, of another NIC) would make a second interface with it.
    const std::string nic = m.first.substr(std::string(kMgmtPrefix).size());
    auto mac = o.macs.find(nic);
    const std::string has = mac == o.macs.end() ? "" : mac->second;
    if (strcasecmp(has.c_str(), m.second.c_str()) != 0) {
      plan.blocked = "the record gives port [" + m.first + "] the MAC [" + m.second + "], which is not pnic [" + nic +
                     "]'s [" + has + "]: the port is not made again";
      return;
    }
    if (SwitchAnswers(o, plan)) {
      Step s = Of(Kind::kAddPort, m.first);
      s.words = {m.second};
      plan.steps.push_back(s);
    }
    return;
  }
  if (!Place(o, unit.uplink, on, plan)) {
    return;
  }
  if (on.empty()) {
    // The ports carry once the NICs are its members: in the same pass.
    if (SwitchAnswers(o, plan)) {
      plan.steps.push_back(Of(Kind::kAddUplink, unit.uplink));
      Add(plan, PutBackPlan::Plan(HeldOf(unit), WithMembers(o.kernel, unit, true)));
    }
    return;
  }
  // The ports carry only through an uplink that forwards.
  for (const auto &nic : unit.nics) {
    auto link = o.kernel.links.find(nic);
    if (link == o.kernel.links.end() || !link->second.member) {
      if (SwitchAnswers(o, plan)) {
        plan.blocked = "pnic [" + nic + "] of uplink [" + unit.uplink + "] is no datapath port";
      }
      return;
    }
  }
  if (!unit.bondSettings.empty() && o.bond != unit.bondSettings) {
    Step s = Of(Kind::kSetBond, unit.uplink);
    s.words = unit.bondSettings;
    plan.steps.push_back(s);
    return;
  }
  for (const auto &m : unit.mgmtPorts) {
    Reconfigure(unit, o, tried, m.first, m.first.substr(std::string(kMgmtPrefix).size()), plan);
    if (!plan.steps.empty() || !plan.blocked.empty()) {
      return;
    }
  }
  for (const auto &nic : unit.nics) {
    const bool listed = o.ifstateUp.count(nic) != 0;
    // An uplink member holds no address and runs no DHCP client; ifupdown
    // forgets a NIC the way back restarted, the link stays up for the
    // uplink.
    if (!tried.count(nic) && WasUp(unit, nic) != listed) {
      plan.steps.push_back(Of(Kind::kStopDhcp, nic));
      plan.steps.push_back(Of(listed ? Kind::kIfdown : Kind::kIfup, nic));
      return;
    }
    Plan sync;
    Sync(o.kernel, nic, Before(unit, nic), true, sync);
    if (!sync.steps.empty() || !sync.blocked.empty()) {
      plan.steps.push_back(Of(Kind::kStopDhcp, nic));
      plan.steps.insert(plan.steps.end(), sync.steps.begin(), sync.steps.end());
      plan.blocked = sync.blocked;
      return;
    }
  }
}


// The steps of the next pass on 'o': the first steps, else the next of
// the unit's own.
Plan Next(const HostUnit &unit, const Observed &o, const std::set<std::string> &tried) {
  Plan plan;
  // First what needs neither the database nor the switch.
  Add(plan, PutBackPlan::Plan(HeldOf(unit), o.kernel));
  if (!plan.steps.empty()) {
    return plan;
  }
  if (unit.kind == HostUnit::kMove) {
    PlanMove(unit, o, tried, plan);
  } else {
    PlanWayBack(unit, o, tried, plan);
  }
  return plan;
}

void DropRoutes(Host &h, const std::function<bool(const PutBackPlan::Route &)> &drop) {
  h.routes.erase(std::remove_if(h.routes.begin(), h.routes.end(), drop), h.routes.end());
}

// What the kernel shows after "ip" step 'w', as far as the planner looks:
// an address's subnet route is the kernel's own and not planned on.
void PredictIp(Host &h, const std::vector<std::string> &w) {
  if (w.size() < 4) {
    return;
  }
  const std::string dev = w.back();
  if (w[0] == "link") {
    Link &link = h.links[w[3]];
    if (w.size() == 5 && w[4] == "up") {
      link.up = true;
    } else if (w.size() == 6 && w[4] == "mtu") {
      link.mtu = static_cast<int>(std::strtol(w[5].c_str(), nullptr, 10));
    }
    return;
  }
  if (w[0] == "addr" && w[1] == "add") {
    std::string address = w[2];
    if (w.size() > 5 && w[3] == "brd") {
      address += " brd " + w[4];
    }
    h.links[dev].addresses.push_back(address);
  } else if (w[0] == "addr" && w[1] == "del") {
    auto &as = h.links[dev].addresses;
    const std::string ip = w[2].substr(0, w[2].find('/'));
    as.erase(std::remove_if(as.begin(), as.end(),
                            [&](const std::string &a) { return a.substr(0, a.find('/')) == ip; }),
             as.end());
    // The kernel takes the routes of an address along, and every route
    // over an interface with its last address.
    const bool last = as.empty();
    DropRoutes(h, [&](const PutBackPlan::Route &r) {
      return r.dev == dev && (last || std::find(r.words.begin(), r.words.end(), ip) != r.words.end());
    });
  } else if (w[0] == "route" && w.size() >= 4) {
    const std::vector<std::string> words(w.begin() + 2, w.end() - 2);
    const bool replace = w[1] == "replace";
    DropRoutes(h, [&](const PutBackPlan::Route &r) {
      return (replace || r.dev == dev) && RouteKey(r.words) == RouteKey(words);
    });
    if (w[1] != "del") {
      h.routes.push_back({dev, words});
    }
  }
}

// The host after 'step', as the planner expects it; an ifup is expected to
// give the interface what the checkpoint holds of it.
void Predict(const HostUnit &unit, const Step &step, Observed &o, std::set<std::string> &tried) {
  switch (step.kind) {
    case Kind::kIp:
      PredictIp(o.kernel, step.words);
      break;
    case Kind::kDelPort:
      o.portBridge[step.intf] = "";
      if (step.intf == unit.uplink) {
        o.kernel = WithMembers(o.kernel, unit, false);
      } else {
        o.kernel.links.erase(step.intf);
        DropRoutes(o.kernel, [&](const PutBackPlan::Route &r) { return r.dev == step.intf; });
      }
      break;
    case Kind::kAddPort:
      o.portBridge[step.intf] = unit.bridge;
      o.kernel.links[step.intf];
      break;
    case Kind::kAddUplink:
      o.portBridge[step.intf] = unit.bridge;
      o.kernel = WithMembers(o.kernel, unit, true);
      break;
    case Kind::kSetBond:
      o.bond = step.words;
      break;
    case Kind::kRestoreFiles:
      o.filesEqual = true;
      break;
    case Kind::kIfup: {
      tried.insert(step.intf);
      o.ifstateUp.insert(step.intf);
      Plan sync;
      Sync(o.kernel, step.intf, Before(unit, step.intf), true, sync);
      for (const auto &s : sync.steps) {
        PredictIp(o.kernel, s.words);
      }
      break;
    }
    case Kind::kIfdown:
      tried.insert(step.intf);
      o.ifstateUp.erase(step.intf);
      break;
    case Kind::kStopDhcp:
      break;
  }
}

}  // namespace

Plan Planned(const HostUnit &unit, const Observed &observed, const std::set<std::string> &tried) {
  Plan plan;
  Observed o = observed;
  std::set<std::string> t = tried;
  std::string last;
  // Pass after pass on the host as the steps before are expected to leave
  // it, up to an empty pass, one that cannot go on, or one the
  // expectation does not move on from.
  for (int pass = 0; pass < 32; pass++) {
    Plan next = Next(unit, o, t);
    std::string texts;
    for (const auto &s : next.steps) {
      texts += Text(s) + "\n";
    }
    if (next.steps.empty() || texts == last) {
      plan.blocked = next.blocked;
      break;
    }
    last = texts;
    for (const auto &s : next.steps) {
      Predict(unit, s, o, t);
      plan.steps.push_back(s);
    }
    if (!next.blocked.empty()) {
      plan.blocked = next.blocked;
      break;
    }
  }
  return plan;
}

bool ObserveAfter(const Step &step) { return step.kind == Kind::kIfup || step.kind == Kind::kIfdown; }

std::string Text(const Step &step) {
  switch (step.kind) {
    case Kind::kIp:
      return "ip " + ShellWords(step.words);
    case Kind::kDelPort:
      return "del-port " + step.intf;
    case Kind::kAddPort:
      return "add-port " + step.intf + " mac " + ShellWords(step.words);
    case Kind::kAddUplink:
      return "uplink " + step.intf;
    case Kind::kSetBond:
      return "set port " + step.intf + " " + ShellWords(step.words);
    case Kind::kRestoreFiles:
      return "restore the network files";
    case Kind::kIfup:
      return std::string(step.flush ? "flush and " : "") + "ifup " + (step.force ? "--force " : "") + step.intf;
    case Kind::kIfdown:
      return "ifdown " + step.intf;
    case Kind::kStopDhcp:
      return "stop the DHCP client of " + step.intf;
  }
  return "";
}

namespace {

const std::string &P() { return HostConfigTaskKvm::setUuildCmd; }

std::string SysWord(const std::string &intf, const char *name) {
  std::ifstream in("/sys/class/net/" + intf + "/" + name);
  std::string value;
  in >> value;
  return value;
}

}  // namespace

bool ReadKernel(const std::set<std::string> &interfaces, Host &host, std::string &error) {
  if (!PutBackPlan::ReadAddressesAndRoutes(host, error)) {
    return false;
  }
  // Only what runs over 'interfaces': the rest of the host is not asked.
  for (auto &link : host.links) {
    if (!interfaces.count(link.first)) {
      link.second.addresses.clear();
    }
  }
  host.routes.erase(std::remove_if(host.routes.begin(), host.routes.end(),
                                   [&](const PutBackPlan::Route &r) { return !interfaces.count(r.dev); }),
                    host.routes.end());
  // The links from /sys, which needs no command.
  std::set<std::string> names;
  if (DIR *dir = opendir("/sys/class/net")) {
    while (const dirent *e = readdir(dir)) {
      if (e->d_name[0] != '.') {
        names.insert(e->d_name);
      }
    }
    closedir(dir);
  }
  for (auto it = host.links.begin(); it != host.links.end();) {
    it = names.count(it->first) ? std::next(it) : host.links.erase(it);
  }
  for (const auto &name : names) {
    Link &link = host.links[name];
    unsigned long flags = std::strtoul(SysWord(name, "flags").c_str(), nullptr, 16);
    link.up = (flags & 1) != 0;
    link.member = LinkMaster(name) == "ovs-system";
    long mtu = std::strtol(SysWord(name, "mtu").c_str(), nullptr, 10);
    link.mtu = mtu > 0 && mtu <= 65535 ? static_cast<int>(mtu) : 0;
  }
  return true;
}

bool Observe(const HostUnit &unit, Observed &o, std::string &error) {
  o = Observed();
  error.clear();
  std::set<std::string> interfaces;
  for (const auto &nic : unit.nics) {
    interfaces.insert({nic, PortOf(nic)});
  }
  for (const auto &m : unit.mgmtPorts) {
    interfaces.insert(m.first);
  }
  // And those of the default routes, which the reach of the unit's
  // address depends on.
  std::string routes, e;
  if (HostCmdRunner().Run(P() + "route -n", routes, &e) == 0) {
    for (const auto &r : HostStateJudge::ParseRouteTable(routes)) {
      interfaces.insert(r.dev);
    }
  }
  if (!ReadKernel(interfaces, o.kernel, error)) {
    return false;
  }
  std::string dpif;
  o.switchAnswers = HostCmdRunner().Run(P() + "ovs-appctl --timeout=" + Util::Int2String(kSwitchQuerySeconds) +
                                            " -t ovs-vswitchd dpif/show",
                                        dpif, &e) == 0;
  std::vector<std::string> ports = {unit.uplink};
  for (const auto &nic : unit.nics) {
    auto link = o.kernel.links.find(nic);
    if (link != o.kernel.links.end() && !link->second.member) {
      link->second.member = o.switchAnswers && DatapathListsPort(dpif, nic);
    }
    ports.push_back(PortOf(nic));
    o.macs[nic] = SysWord(nic, "address");
    for (const std::string &intf : {nic, PortOf(nic)}) {
      if (IfStateUp(intf)) {
        o.ifstateUp.insert(intf);
      }
    }
  }
  for (const auto &m : unit.mgmtPorts) {
    if (std::find(ports.begin(), ports.end(), m.first) == ports.end()) {
      ports.push_back(m.first);
    }
  }
  // One that does not answer would take its time-out for every other.
  for (const auto &port : ports) {
    std::string bridge;
    if (!PortBridge(port, bridge, e)) {
      break;
    }
    o.portBridge[port] = bridge;
  }
  if (!unit.bondSettings.empty() && o.portBridge.count(unit.uplink) && !o.portBridge[unit.uplink].empty()) {
    GetBondSettings(unit.uplink, o.bond, e);
  }
  o.filesEqual = true;
  for (const auto &before : unit.files) {
    std::string content;
    const bool exists = access(before.path.c_str(), F_OK) == 0;
    if (exists != before.existed ||
        (exists && (!NetworkConfigParser::ReadFile("Observe", before.path, content, e) || content != before.content))) {
      o.filesEqual = false;
    }
  }
  return true;
}

}  // namespace UnitPutBack
