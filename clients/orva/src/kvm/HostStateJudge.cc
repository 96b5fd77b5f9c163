/*
 * Takes a snapshot of a KVM host's bridges, uplinks, links, routes, network files and crash
 * record, and words what differs from a request or a checkpoint as readable texts. Read fills a
 * Host value; Judge, Reachable, MissingNics and FitOf then work on that value alone, without
 * touching the system. Holds and FitOfRecord join the two halves. EqualsCheckpoint goes its own
 * way: it reads just the links and files of one unit and hands them to CheckpointDifferences.
 * Inside Read the order counts, because the uplinks and default routes found first decide which
 * interfaces are read from the kernel afterwards.
 */
#include "HostStateJudge.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "HostCommands.h"
#include "HostConfigJournal.h"
#include "HostConfigTaskKvm.h"
#include "NetworkConfigParser.h"
#include "NicMove.h"
#include "OvsQueries.h"
#include "RhelNetworkConfigParser.h"
#include "UnitPutBack.h"
#include "Util.h"

namespace HostStateJudge {

namespace {

// Whether 'link' holds 'ip' (empty: any address).
bool HoldsIp(const Link &link, const std::string &ip) {
  for (const auto &a : link.addresses) {
    if (ip.empty() || a.substr(0, a.find('/')) == ip) {
      return true;
    }
  }
  return false;
}

// A stanza counts only when it gives the interface an address, by DHCP or a static one. One that
// is found but has neither is treated like no stanza at all.
bool Configured(const Stanza &s) { return s.found && (s.dhcp || !s.ip.empty()); }

template <typename M>
const typename M::mapped_type &At(const M &map, const std::string &key) {
  static const typename M::mapped_type none{};
  auto it = map.find(key);
  return it == map.end() ? none : it->second;
}

// The uplink of 'bridge' that has 'nic', or empty.
std::string UplinkOf(const Host &host, const std::string &bridge, const std::string &nic) {
  // Both conditions must hold for the same uplink: a NIC that sits in an uplink of another bridge
  // gives an empty result here, while AnyUplinkOf would find it.
  for (const auto &u : host.uplinkNics) {
    if (At(host.portBridge, u.first) == bridge && std::count(u.second.begin(), u.second.end(), nic)) {
      return u.first;
    }
  }
  return "";
}

// Any uplink that has 'nic', or empty.
std::string AnyUplinkOf(const Host &host, const std::string &nic) {
  for (const auto &u : host.uplinkNics) {
    if (std::count(u.second.begin(), u.second.end(), nic)) {
      return u.first;
    }
  }
  return "";
}

std::string Word(const std::string &line, size_t n) {
  std::istringstream in(line);
  std::string w;
  for (size_t i = 0; i <= n && in >> w; i++) {
    if (i == n) {
      return w;
    }
  }
  return "";
}

// Empty when 'intf' exists, is up and has carrier; else why not.
std::string NotCarrying(const Host &host, const std::string &intf) {
  // Tells only the first obstacle. Up is asked before carrier because a link that is down has no
  // readable carrier and would otherwise be reported for the wrong cause.
  auto it = host.links.find(intf);
  if (it == host.links.end()) {
    return "[" + intf + "] does not exist";
  }
  if (!it->second.up) {
    return "[" + intf + "] is not up";
  }
  if (!it->second.carrier) {
    return "[" + intf + "] has no carrier" +
           (it->second.operstate.empty() ? "" : " (operstate " + it->second.operstate + ")");
  }
  return "";
}

// Empty when what 'intf' carries reaches the wire: a management port
// through an uplink of its bridge with a member NIC that carries, a NIC
// by being none of an uplink's members; else why not.
std::string NoWire(const Host &host, const std::string &intf) {
  // The state of 'intf' itself is not looked at here, so callers ask NotCarrying first and come
  // here only when that finds nothing.
  if (intf.compare(0, std::string(kMgmtPrefix).size(), kMgmtPrefix) == 0) {
    const std::string &bridge = At(host.portBridge, intf);
    if (bridge.empty()) {
      return "[" + intf + "] is on no host-switch bridge";
    }
    // One carrying member of any uplink of the bridge is enough. While none is found, 'why' is
    // overwritten by each failing member, so the text names the last one tried.
    std::string why = "bridge [" + bridge + "] of [" + intf + "] has no uplink";
    for (const auto &u : host.uplinkNics) {
      if (At(host.portBridge, u.first) != bridge) {
        continue;
      }
      for (const auto &nic : u.second) {
        std::string not_ = NotCarrying(host, nic);
        if (not_.empty()) {
          return "";
        }
        why = "no member of uplink [" + u.first + "] carries: " + not_;
      }
    }
    return why;
  }
  std::string uplink = AnyUplinkOf(host, intf);
  return uplink.empty() ? "" : "[" + intf + "] is a member of uplink [" + uplink + "]";
}

std::string RouteText(const Route &r) {
  return r.dev + (r.gateway.empty() ? "" : " via " + r.gateway) + " metric " + std::to_string(r.metric) +
         (r.standby ? " (orva's standby)" : "");
}

}  // namespace

const char *const kStandbyProto = "242";

bool IsStandbyRoute(const std::vector<std::string> &words) {
  // Comparing i + 1 with the size keeps an empty list from wrapping below zero and a trailing
  // "proto" without a value from reading past the end.
  for (size_t i = 0; i + 1 < words.size(); i++) {
    if (words[i] == "proto" && words[i + 1] == kStandbyProto) {
      return true;
    }
  }
  return false;
}

std::string RoutesText(const std::vector<Route> &routes) {
  std::string out;
  for (const auto &r : routes) {
    out += (out.empty() ? "" : ", ") + RouteText(r);
  }
  return out;
}

// Climbs the ranks one at a time. Each early return leaves 'rank' at the last step that held and
// 'why' at what blocks the next one, so the two must be set together.
Reach Reachable(const Host &host, const std::string &nic, const std::string &ip, const std::string &gateway) {
  Reach reach;
  const std::string port = kMgmtPrefix + nic;
  // The management port is tried first: when both interfaces hold a matching address, the port is
  // the one judged.
  for (const std::string &intf : {port, nic}) {
    if (host.links.count(intf) && HoldsIp(At(host.links, intf), ip)) {
      reach.over = intf;
      break;
    }
  }
  if (reach.over.empty()) {
    reach.why = "neither [" + nic + "] nor [" + port + "] holds " + (ip.empty() ? "an address" : "[" + ip + "]");
    return reach;
  }
  reach.why = NotCarrying(host, reach.over);
  if (reach.why.empty()) {
    reach.why = NoWire(host, reach.over);
  }
  if (!reach.why.empty()) {
    return reach;
  }
  reach.rank = Rank::kLink;
  if (host.defaultRoutes.empty()) {
    reach.why = "no default route";
    return reach;
  }
  // The kernel takes the route of the lowest metric; of two alike, which
  // one carries cannot be told.
  const Route *best = nullptr;
  // A tie counts only at the lowest metric, so a lower one clears it. With metrics 100, 100 and 0
  // the second route sets the tie, the third clears it and becomes the best.
  bool tie = false;
  for (const auto &r : host.defaultRoutes) {
    if (!best || r.metric < best->metric) {
      best = &r;
      tie = false;
    } else if (r.metric == best->metric) {
      tie = true;
    }
  }
  if (tie || best->dev != reach.over || (!gateway.empty() && best->gateway != gateway)) {
    reach.why = "the default routes [" + RoutesText(host.defaultRoutes) + "] do not run over [" + reach.over + "]" +
                (gateway.empty() ? "" : " via [" + gateway + "]");
    return reach;
  }
  reach.rank = Rank::kRoute;
  // A second default route, even one of a higher metric, or a best route that is a standby keeps
  // the rank at kRoute; 'why' then lists all default routes.
  if (host.defaultRoutes.size() != 1 || best->standby) {
    reach.why = std::to_string(host.defaultRoutes.size()) + " default route(s) in the main table: " +
                RoutesText(host.defaultRoutes);
    return reach;
  }
  reach.rank = Rank::kSole;
  reach.why.clear();
  return reach;
}

// Works through the asked bridges, then the other NICs, then the default routes and last the crash
// record. The first two passes collect 'members', 'bare' and 'gateways', which the route checks
// rely on, so the routes must come after them.
std::vector<std::string> Judge(const Asked &asked, const Host &host) {
  std::vector<std::string> out;
  // Interfaces that carry what they hold, and the gateways their
  // configuration names (interface to gateway).
  std::set<std::string> members, bare;
  std::map<std::string, std::string> gateways;
  // What an interface that holds its configuration lacks to carry it.
  auto carries = [&](const std::string &intf) {
    std::string why = NotCarrying(host, intf);
    return why.empty() ? NoWire(host, intf) : why;
  };
  for (const auto &b : asked.bridges) {
    for (const auto &nic : b.second) {
      const std::string port = kMgmtPrefix + nic;
      const Stanza &ms = At(host.stanzas, port);
      const Stanza &ns = At(host.stanzas, nic);
      std::string uplink = UplinkOf(host, b.first, nic);
      if (uplink.empty()) {
        out.push_back("pnic [" + nic + "] is no member of an uplink of bridge [" + b.first + "]");
      } else {
        // Recorded even when the NIC carries nothing: a default route over a member is wrong
        // whatever the state of its link.
        members.insert(nic);
        std::string why = NotCarrying(host, nic);
        if (!why.empty()) {
          out.push_back("pnic [" + nic + "], a member of uplink [" + uplink + "], carries no traffic: " + why);
        }
      }
      // The chain reports one cause per port, the most basic first: wrong bridge, not up, address
      // missing, no way to the wire. The last is asked only when the NIC has its uplink, because a
      // missing one was reported above.
      if (Configured(ms)) {
        const std::string &on = At(host.portBridge, port);
        if (on != b.first) {
          out.push_back("the network files configure management port [" + port + "] of pnic [" + nic +
                        "], which is not on bridge [" + b.first + "]" + (on.empty() ? "" : " but on [" + on + "]"));
        } else if (!host.links.count(port) || !At(host.links, port).up) {
          out.push_back("management port [" + port + "] is not up");
        } else if (!ms.dhcp && !HoldsIp(At(host.links, port), ms.ip)) {
          out.push_back("management port [" + port + "] does not hold its address [" + ms.ip + "]");
        } else if (!uplink.empty()) {
          std::string why = carries(port);
          if (!why.empty()) {
            out.push_back("management port [" + port + "] carries no traffic: " + why);
          }
        }
        // Kept even when the port failed a check above, so that the route checks still know a
        // default route is expected.
        if (!ms.dhcp && !ms.gateway.empty()) {
          gateways[port] = ms.gateway;
        }
      } else if (host.portBridge.count(port)) {
        // Only a port that is really on a bridge is reported. One that is neither configured nor
        // on a bridge is no difference, since a NIC may serve as uplink without an address of its
        // own.
        out.push_back("management port [" + port + "] of pnic [" + nic + "] is on bridge [" +
                      At(host.portBridge, port) + "] without its configuration in the network files");
      }
      if (Configured(ns)) {
        out.push_back("the network files configure pnic [" + nic + "] with an address, which a member of an uplink " +
                      "cannot carry");
      }
      // One text per address. Without an uplink nothing is added, as the lacking membership is
      // already in the list.
      for (const auto &a : At(host.links, nic).addresses) {
        if (!uplink.empty()) {
          out.push_back("pnic [" + nic + "] holds the address [" + a + "] as a member of uplink [" + uplink + "]");
        }
      }
    }
  }
  for (const auto &nic : asked.others) {
    const std::string port = kMgmtPrefix + nic;
    if (host.portBridge.count(port)) {
      out.push_back("management port [" + port + "] of pnic [" + nic + "], which no host switch takes as uplink, " +
                    "is on bridge [" + At(host.portBridge, port) + "]");
      // Remembered for the route checks, which tell a default route over such a port apart from
      // one over an uplink member.
      bare.insert(port);
    }
    if (Configured(At(host.stanzas, port))) {
      out.push_back("the network files configure management port [" + port + "] of pnic [" + nic +
                    "], which no host switch takes as uplink");
    }
    for (const auto &u : host.uplinkNics) {
      if (std::count(u.second.begin(), u.second.end(), nic)) {
        out.push_back("pnic [" + nic + "] is still a member of uplink [" + u.first + "]");
        // Besides the route checks, this keeps the carrying checks below from reporting the same
        // membership a second time.
        members.insert(nic);
      }
    }
    const Stanza &ns = At(host.stanzas, nic);
    // A static NIC must be up, hold its address and reach the wire. Under DHCP there is no address
    // in the files to compare, so only its carrier is judged.
    if (Configured(ns) && !ns.dhcp) {
      const Link &link = At(host.links, nic);
      if (!link.up || !HoldsIp(link, ns.ip)) {
        out.push_back("pnic [" + nic + "] does not hold its address [" + ns.ip + "] on an up link");
      } else if (!members.count(nic)) {
        std::string why = carries(nic);
        if (!why.empty()) {
          out.push_back("pnic [" + nic + "] carries no traffic: " + why);
        }
      }
      if (!ns.gateway.empty()) {
        gateways[nic] = ns.gateway;
      }
    } else if (Configured(ns) && !members.count(nic)) {
      // A lease can be asked for only over a link that carries.
      std::string why = NotCarrying(host, nic);
      if (!why.empty()) {
        out.push_back("pnic [" + nic + "], configured by DHCP, carries no traffic: " + why);
      }
    }
  }
  if (host.defaultRoutes.empty() && !gateways.empty()) {
    out.push_back("no default route, though the network files name the gateway [" + gateways.begin()->second + "]");
  }
  // Marks how many differences came before the routes. When the loop below adds one, the
  // comparison with the named gateways is skipped, so one bad route does not give two texts.
  const size_t beforeRoutes = out.size();
  for (const auto &r : host.defaultRoutes) {
    // The first matching case wins, so a device that is both an uplink member and down is reported
    // as a member. A device without an entry in the links gives no text here.
    if (members.count(r.dev)) {
      out.push_back("the default route runs over [" + r.dev + "], a member of an uplink");
    } else if (bare.count(r.dev)) {
      out.push_back("the default route runs over [" + r.dev +
                    "], the management port of a pnic no host switch takes as uplink");
    } else if (host.links.count(r.dev) && !At(host.links, r.dev).up) {
      out.push_back("the default route runs over [" + r.dev + "], which is not up");
    }
  }
  // With no gateway in the files, a default route that is not a standby is accepted as it stands;
  // a DHCP lease may have brought it.
  if (gateways.empty()) {
    // No file names the default route to judge it by: a standby of orva's
    // is left over still.
    for (const auto &r : host.defaultRoutes) {
      if (r.standby) {
        out.push_back("orva's standby default route [" + RouteText(r) + "] is left on the host");
      }
    }
  }
  if (!host.defaultRoutes.empty() && !gateways.empty() && out.size() == beforeRoutes) {
    // Exactly one default route, via a gateway the files name, over the
    // interface that names it; no standby left.
    const Route &r = host.defaultRoutes[0];
    bool named = host.defaultRoutes.size() == 1 && !r.standby && gateways.count(r.dev) &&
                 gateways.at(r.dev) == r.gateway;
    if (!named) {
      std::string want;
      for (const auto &g : gateways) {
        want += (want.empty() ? "" : " or ") + g.first + " via " + g.second;
      }
      out.push_back("the main table holds " + std::to_string(host.defaultRoutes.size()) + " default route(s) [" +
                    RoutesText(host.defaultRoutes) + "], not the one default route the network files name (" +
                    want + ")");
    }
  }
  // A caller that works while its own unit is still recorded sets recordMayStay; without it, a
  // host that matches in all else would still be judged different.
  if (!asked.recordMayStay && !host.record.empty()) {
    std::string units;
    for (const auto &u : host.record) {
      units += (units.empty() ? "" : ", ") + u;
    }
    out.push_back("the crash record still holds an interrupted change (" + units + ")");
  }
  return out;
}

std::vector<std::string> MissingNics(const Asked &asked, const std::set<std::string> &untouched, const Host &host) {
  std::vector<std::string> out;
  std::set<std::string> told;
  auto need = [&](const std::string &nic, const std::string &why) {
    // The insert runs only for a NIC that is absent and yields true only the first time, so a NIC
    // needed for two reasons gets one text, with the reason met first.
    if (!host.links.count(nic) && told.insert(nic).second) {
      out.push_back("pnic [" + nic + "] is not on the host" + why);
    }
  };
  for (const auto &b : asked.bridges) {
    for (const auto &nic : b.second) {
      need(nic, "");
    }
  }
  for (const auto &u : host.uplinkNics) {
    const std::string &bridge = At(host.portBridge, u.first);
    if (untouched.count(bridge)) {
      continue;
    }
    auto asks = asked.bridges.find(bridge);
    // Sorted copies make the order of the NICs irrelevant: an uplink of eth1, eth0 equals a
    // request for eth0, eth1. Such an uplink stays in place, so its members are not needed for a
    // way back.
    std::vector<std::string> have = u.second, want;
    if (asks != asked.bridges.end()) {
      want = asks->second;
    }
    std::sort(have.begin(), have.end());
    std::sort(want.begin(), want.end());
    if (asks != asked.bridges.end() && have == want) {
      continue;
    }
    for (const auto &nic : u.second) {
      need(nic, " (renamed or removed?), but its way back from uplink [" + u.first + "] of bridge [" + bridge +
                    "] would bring it up");
    }
  }
  return out;
}

std::string CheckpointMissing(const HostUnit &unit, const Host &host) {
  std::string text;
  // An absent entry in 'links' means the interface does not exist, because ReadLink adds none for
  // an interface the kernel did not list. This holds only for a Host that was read with these NICs
  // included.
  for (const auto &nic : unit.nics) {
    if (!host.links.count(nic)) {
      text += (text.empty() ? "" : "; ") + std::string("pnic [") + nic + "] is not on the host";
    }
  }
  return text;
}

std::string CheckpointMismatch(const HostUnit &unit, const Host &host) {
  std::vector<std::string> out;
  for (const auto &nic : unit.nics) {
    for (const auto &u : host.uplinkNics) {
      const std::string &bridge = At(host.portBridge, u.first);
      // A member counts as moved when either the bridge or the uplink differs from the unit's. A
      // NIC that is in no uplink at all is no mismatch.
      if (std::count(u.second.begin(), u.second.end(), nic) && (bridge != unit.bridge || u.first != unit.uplink)) {
        out.push_back("pnic [" + nic + "] is a member of uplink [" + u.first + "] of bridge [" + bridge + "]");
      }
    }
    const std::string port = kMgmtPrefix + nic;
    if (host.portBridge.count(port) && At(host.portBridge, port) != unit.bridge) {
      out.push_back("management port [" + port + "] is on bridge [" + At(host.portBridge, port) + "]");
    }
  }
  // The unit's own uplink may be absent altogether. When it is there on the unit's bridge, it must
  // hold exactly the unit's NICs in any order: eth0, eth1, eth2 against a unit of eth0, eth1 is
  // reported.
  auto own = host.uplinkNics.find(unit.uplink);
  if (own != host.uplinkNics.end() && At(host.portBridge, unit.uplink) == unit.bridge) {
    std::vector<std::string> have = own->second, want = unit.nics;
    std::sort(have.begin(), have.end());
    std::sort(want.begin(), want.end());
    if (have != want) {
      out.push_back("uplink [" + unit.uplink + "] of bridge [" + unit.bridge + "] holds pnics [" +
                    Util::ToString(have) + "]");
    }
  }
  std::string text;
  for (const auto &o : out) {
    text += (text.empty() ? "" : "; ") + o;
  }
  return text;
}

namespace {

// A main-table route as the checkpoint compares it: its destination,
// gateway, metric and onlink; what the kernel and the tools add on their
// own (protocol, scope, source, the link's state) left out. Empty for a
// route of another table.
std::string MainRoute(const std::vector<std::string> &words) {
  std::string dst, via, metric = "0";
  bool onlink = false;
  for (size_t i = 0; i < words.size(); i++) {
    const std::string &w = words[i];
    bool hasValue = i + 1 < words.size();
    // A route without the word "table" belongs to the main table; any other table name, or none
    // after the word, drops the route.
    if (w == "table") {
      if (!hasValue || words[i + 1] != "main") {
        return "";
      }
      i++;
    } else if (w == "via" && hasValue) {
      via = words[++i];
    } else if ((w == "metric" || w == "preference" || w == "priority") && hasValue) {
      metric = words[++i];
    } else if ((w == "proto" || w == "scope" || w == "src" || w == "dev") && hasValue) {
      // The value is skipped along with its key, or it could be taken for the destination. The
      // device can be left out because routes are compared link by link.
      i++;
    } else if (w == "onlink") {
      onlink = true;
    } else if (dst.empty() && w != "linkdown") {
      // The first word that is no known key is the destination; later unknown words are ignored.
      dst = w;
    }
  }
  return dst + (via.empty() ? "" : " via " + via) + " metric " + metric + (onlink ? " onlink" : "");
}

// orva's standby is no part of a host before a change: it only stands in
// while a put-back or a move runs, so one left on the host ('standby') is
// always a difference.
std::set<std::string> MainRoutes(const LinkState &state, bool standby) {
  // As a set, the result depends neither on the order of the routes nor on repeats. A standby that
  // is kept carries a suffix, so it can never equal an ordinary route of the same gateway and
  // metric.
  std::set<std::string> out;
  for (const auto &r : state.routes) {
    bool isStandby = IsStandbyRoute(r);
    std::string text = isStandby && !standby ? "" : MainRoute(r);
    if (!text.empty()) {
      out.insert(text + (isStandby ? " (orva's standby)" : ""));
    }
  }
  return out;
}

std::set<std::string> AddressKeys(const LinkState &state) {
  std::set<std::string> out;
  for (const auto &a : state.addresses) {
    // Keeps "address/prefix" and drops what follows the first space, so changes in flags or
    // lifetimes after it make no difference, while another prefix length does.
    out.insert(a.substr(0, a.find(' ')));
  }
  return out;
}

std::string SetText(const std::set<std::string> &values) {
  std::string out;
  for (const auto &v : values) {
    out += (out.empty() ? "" : ", ") + v;
  }
  return "[" + out + "]";
}

}  // namespace

std::vector<std::string> CheckpointDifferences(const HostUnit &unit, const std::map<std::string, LinkState> &links,
                                               const std::vector<NetworkConfigParser::FileCopy> &files) {
  std::vector<std::string> out;
  // Stands for a link that has no live state: it has no addresses and no routes, so whatever the
  // checkpoint holds of these shows up as a difference.
  static const LinkState none;
  for (const auto &l : unit.links) {
    auto it = links.find(l.first);
    const LinkState &now = it == links.end() ? none : it->second;
    if (AddressKeys(now) != AddressKeys(l.second)) {
      out.push_back("[" + l.first + "] holds the addresses " + SetText(AddressKeys(now)) + ", not " +
                    SetText(AddressKeys(l.second)));
    }
    // The two calls differ on purpose of the comparison: a standby in the checkpoint is dropped,
    // while one on the host now stays in the set and cannot match anything in 'was'.
    std::set<std::string> was = MainRoutes(l.second, false), is = MainRoutes(now, true);
    // ifup adds "onlink" to the default route its stanza names: the same
    // route for the kernel, reached the same way.
    static const std::string kOnlink = " onlink";
    // Runs over a copy, because the body erases from and inserts into 'is'.
    for (const auto &r : std::set<std::string>(is)) {
      if (r.compare(0, 8, "default ") != 0 || r.size() <= kOnlink.size() ||
          r.compare(r.size() - kOnlink.size(), kOnlink.size(), kOnlink) != 0) {
        continue;
      }
      const std::string plain = r.substr(0, r.size() - kOnlink.size());
      if (was.count(plain) && !was.count(r)) {
        is.erase(r);
        is.insert(plain);
      }
    }
    if (is != was) {
      out.push_back("the main-table routes over [" + l.first + "] are " + SetText(is) + ", not " + SetText(was));
    }
    // Compared only when both values are above zero; otherwise one side has no MTU to compare.
    if (l.second.mtu > 0 && now.mtu > 0 && now.mtu != l.second.mtu) {
      out.push_back("[" + l.first + "] has the MTU " + std::to_string(now.mtu) + ", not " +
                    std::to_string(l.second.mtu));
    }
  }
  for (const auto &before : unit.files) {
    // Files are matched by path, and one without an entry in 'files' counts as not existing.
    // Contents are compared only when the file exists on both sides.
    auto now = std::find_if(files.begin(), files.end(),
                            [&](const NetworkConfigParser::FileCopy &f) { return f.path == before.path; });
    bool exists = now != files.end() && now->existed;
    if (exists != before.existed) {
      out.push_back(before.path + (before.existed ? " is gone" : " is there, though it was not"));
    } else if (exists && now->content != before.content) {
      out.push_back(before.path + " is not as it was");
    }
  }
  return out;
}

std::string StanzaGateway(const std::string &text, const std::string &intf, bool redHat) {
  std::string gateway;
  bool in = false;
  for (const auto &line : NetworkConfigParser::Lines(text)) {
    std::string first = Word(line, 0);
    // AssignedValue gets the whole text rather than this line, so one round is enough; 'intf'
    // plays no part here.
    if (redHat) {
      RhelNetworkConfigParser::AssignedValue(text, "GATEWAY", gateway);
      break;
    }
    // Only the inet stanza of 'intf' opens the section. "iface eth0 inet6 static" closes it again,
    // so an IPv6 gateway is not taken; of several gateways in matching stanzas the last one wins.
    if (first == "iface") {
      in = Word(line, 1) == intf && Word(line, 2) == "inet";
    } else if (first == "auto" || first == "mapping" || first == "source" || first == "source-directory" ||
               first.compare(0, 6, "allow-") == 0) {
      in = false;
    } else if (in && first == "gateway") {
      gateway = Word(line, 1);
    }
  }
  return gateway;
}

const char *const kRedHatNetworkFile = "/etc/sysconfig/network";

namespace {

// 'ip' in dotted form as a number; false when it is none.
bool Ipv4(const std::string &ip, uint32_t &value) {
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) {
    return false;
  }
  value = ntohl(a.s_addr);
  return true;
}

// A netmask, dotted or as a prefix length; false when it is neither.
bool Mask(const std::string &netmask, uint32_t &value) {
  if (netmask.find('.') != std::string::npos) {
    return Ipv4(netmask, value);
  }
  // Allowing at most two digits and nothing else means std::stoi cannot throw; values from 33 to
  // 99 are turned away after it.
  if (netmask.empty() || netmask.size() > 2 || netmask.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int bits = std::stoi(netmask);
  if (bits > 32) {
    return false;
  }
  // A prefix length of 24 gives 0xffffff00. Zero is handled apart because shifting a 32-bit value
  // by 32 is undefined.
  value = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return true;
}

}  // namespace

std::string RedHatGateway(const std::string &ifcfg, const std::string &network, const std::string &device,
                          const std::string &ip, const std::string &netmask) {
  // The scripts source the global file first, then the device's: a key
  // the device's file assigns wins.
  auto value = [&](const char *key) {
    std::string v;
    if (!RhelNetworkConfigParser::AssignedValue(ifcfg, key, v)) {
      RhelNetworkConfigParser::AssignedValue(network, key, v);
    }
    return v;
  };
  std::string gateway = value("GATEWAY");
  std::string dev = value("GATEWAYDEV");
  // An empty GATEWAYDEV leaves the route open to any device. DEFROUTE is compared with "no"
  // exactly, so any other value or none at all lets the gateway through.
  if (gateway.empty() || value("DEFROUTE") == "no" || (!dev.empty() && dev != device)) {
    return "";
  }
  // The route goes in only for a gateway of the device's own subnet.
  uint32_t g = 0, a = 0, m = 0;
  if (Ipv4(gateway, g) && Ipv4(ip, a) && Mask(netmask, m) && (g & m) != (a & m)) {
    return "";
  }
  return gateway;
}

std::vector<Route> ParseRouteTable(const std::string &output) {
  std::vector<Route> routes;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> cols;
    for (std::string col; words >> col;) {
      cols.push_back(col);
    }
    if (cols.size() != 8 || cols[0] != "0.0.0.0" || cols[2] != "0.0.0.0" ||
        cols[4].find_first_not_of("0123456789") != std::string::npos || cols[4].empty() || cols[4].size() > 10) {
      continue;
    }
    Route r;
    r.dev = cols[7];
    r.gateway = cols[1] == "0.0.0.0" ? "" : cols[1];
    unsigned long metric = std::stoul(cols[4]);
    // Metrics are unsigned 32-bit numbers while the field is an int, so larger ones are capped:
    // 4294967295 becomes 2147483647 instead of turning negative and winning as the lowest.
    r.metric = metric > 0x7fffffffUL ? 0x7fffffff : static_cast<int>(metric);
    routes.push_back(r);
  }
  return routes;
}

namespace {

std::string SysValue(const std::string &intf, const char *name) {
  // A file that cannot be opened or read leaves the value empty, which callers see as no carrier
  // or as an unknown state.
  std::ifstream in("/sys/class/net/" + intf + "/" + name);
  std::string value;
  in >> value;
  return value;
}

// 'intf' as the kernel listed it in 'kernel' (none: it does not exist),
// with its carrier and operational state from /sys.
void ReadLink(const std::string &intf, const PutBackPlan::Host &kernel, Host &host) {
  auto it = kernel.links.find(intf);
  if (host.links.count(intf) || it == kernel.links.end()) {
    return;
  }
  // The entry is created only after the checks above, so being in host.links is the same as
  // existing on the host. An interface that was read before is left alone, which lets Read call
  // this again for route devices.
  Link &link = host.links[intf];
  link.up = it->second.up;
  // The kernel refuses to read the carrier of a link that is down.
  link.carrier = SysValue(intf, "carrier") == "1";
  link.operstate = SysValue(intf, "operstate");
  for (const auto &a : it->second.addresses) {
    link.addresses.push_back(a.substr(0, a.find(' ')));
  }
}


bool ReadStanza(NetworkConfigParser &parser, const std::string &intf, Host &host) {
  // The entry is made even when no stanza is found; Configured then turns it down because 'found'
  // is false.
  Stanza &s = host.stanzas[intf];
  bool isStatic = false;
  std::string mtu, netmask, ignored;
  // A stanza that cannot be read counts as none: the steps that use it
  // say why.
  s.found = parser.GetInterfaceConfig(intf, isStatic, mtu, s.ip, netmask, ignored);
  s.dhcp = s.found && !isStatic;
  // Under DHCP the files are not searched for a gateway, so it stays empty and the route checks of
  // Judge do not expect one.
  if (!s.found || !isStatic) {
    return true;
  }
  std::string network, error;
  if (Util::IsRedHat() && access(kRedHatNetworkFile, F_OK) == 0) {
    NetworkConfigParser::ReadFile("HostStateJudge", kRedHatNetworkFile, network, error);
  }
  // When several files name a gateway for the interface, the last one in the parser's order is
  // kept; a file that is absent is passed over.
  for (const auto &path : parser.ConfigFiles({intf})) {
    std::string text;
    if (access(path.c_str(), F_OK) == 0 && NetworkConfigParser::ReadFile("HostStateJudge", path, text, error)) {
      std::string g = Util::IsRedHat() ? RedHatGateway(text, network, intf, s.ip, netmask)
                                       : StanzaGateway(text, intf, false);
      if (!g.empty()) {
        s.gateway = g;
      }
    }
  }
  return true;
}

}  // namespace

// Fills 'host' from scratch in steps, so after a false return it may be half filled and must not
// be judged.
bool Read(Asked &asked, Host &host, std::string &error) {
  host = Host();
  std::set<std::string> bridges;
  std::map<std::string, std::string> interfaces;
  if (!GetBridge(bridges, error) || !GetInterfaces(interfaces, error)) {
    return false;
  }
  std::set<std::string> asBridgeNic;
  // NICs that a bridge asks for must not be discovered as 'others' too, or Judge would demand both
  // that they are uplink members and that they are not.
  for (const auto &b : asked.bridges) {
    asBridgeNic.insert(b.second.begin(), b.second.end());
  }
  for (const auto &bridge : bridges) {
    std::set<std::string> mgmt;
    std::map<std::string, std::vector<std::string>> uplinks;
    if (!GetOrvMgmt(bridge, mgmt, error) || !GetOrvUplink(bridge, interfaces, uplinks, error)) {
      return false;
    }
    for (const auto &m : mgmt) {
      host.portBridge[m] = bridge;
      // Cuts the prefix off to get the NIC's name, which relies on each management port's name
      // beginning with kMgmtPrefix.
      std::string nic = m.substr(std::string(kMgmtPrefix).size());
      if (asked.discover && !asBridgeNic.count(nic)) {
        asked.others.insert(nic);
      }
    }
    for (const auto &u : uplinks) {
      // Uplinks share this map with the management ports, so the judging functions can find the
      // bridge of either by its name.
      host.portBridge[u.first] = bridge;
      host.uplinkNics[u.first] = u.second;
      for (const auto &nic : u.second) {
        if (asked.discover && !asBridgeNic.count(nic)) {
          asked.others.insert(nic);
        }
      }
    }
  }
  std::string reply;
  std::string cmd = HostConfigTaskKvm::setUuildCmd + "route -n";
  if (HostCmdRunner().Run(cmd, reply) != 0) {
    error = "command [" + cmd + "] failed: " + reply;
    return false;
  }
  // The routes must be known before the kernel is read, since their devices join the set of
  // interfaces to read; onlink and standby are filled in further down.
  host.defaultRoutes = ParseRouteTable(reply);
  NetworkConfigParser *parser = GetNetworkConfigParser(error);
  if (!parser) {
    return false;
  }
  std::set<std::string> nics = asked.others;
  nics.insert(asBridgeNic.begin(), asBridgeNic.end());
  // The members of every uplink: what a management port reaches the wire
  // through.
  for (const auto &u : host.uplinkNics) {
    nics.insert(u.second.begin(), u.second.end());
  }
  std::set<std::string> read;
  for (const auto &nic : nics) {
    read.insert({nic, kMgmtPrefix + nic});
  }
  // A default route may run over an interface that no request names, such as a VLAN or another
  // bridge. Without reading it, Judge could not tell that it is down.
  for (const auto &r : host.defaultRoutes) {
    read.insert(r.dev);
  }
  // The kernel read as the put-back reads it: the judge and the put-back
  // cannot disagree on what the host is.
  PutBackPlan::Host kernel;
  if (!UnitPutBack::ReadKernel(read, kernel, error)) {
    return false;
  }
  for (const auto &nic : nics) {
    for (const std::string &intf : {nic, kMgmtPrefix + nic}) {
      ReadLink(intf, kernel, host);
      ReadStanza(*parser, intf, host);
    }
  }
  for (auto &r : host.defaultRoutes) {
    ReadLink(r.dev, kernel, host);
    for (const auto &k : kernel.routes) {
      const auto &w = k.words;
      // Pairs each route with its fuller "ip route" form by device and metric. A missing "metric"
      // counts as 0, and a route that names a table is passed over.
      bool mainDefault = !w.empty() && w[0] == "default" && !std::count(w.begin(), w.end(), "table");
      auto metric = std::find(w.begin(), w.end(), "metric");
      int m = metric != w.end() && metric + 1 != w.end() ? std::atoi((metric + 1)->c_str()) : 0;
      if (k.dev == r.dev && mainDefault && m == r.metric) {
        r.onlink = std::count(w.begin(), w.end(), "onlink") > 0;
        r.standby = IsStandbyRoute(w);
      }
    }
  }
  std::vector<HostUnit> units;
  // A record that cannot be loaded does not fail the reading. It becomes an entry of its own, so
  // Judge reports it unless the caller allows a record to stay.
  if (!HostConfigJournal::Load(units, error)) {
    host.record.push_back("unreadable: " + error);
  }
  for (const auto &u : units) {
    host.record.push_back(std::string(u.kind == HostUnit::kMove ? "move" : "way back") + " of pnics [" +
                          Util::ToString(u.nics) + "] on [" + u.bridge + "]");
  }
  // A failed load above leaves its text in 'error', which must not come along with a true result.
  error.clear();
  return true;
}

RecordFit FitOf(const std::vector<HostUnit> &units, const Host &host) {
  auto named = [](const HostUnit &u) {
    return std::string(u.kind == HostUnit::kMove ? "the move" : "the way back") + " of pnics [" +
           Util::ToString(u.nics) + "] on [" + u.bridge + "]";
  };
  // A later change of any unit outdates the whole record; a NIC that is
  // only missing may come back.
  for (const auto &u : units) {
    std::string why = CheckpointMismatch(u, host);
    if (!why.empty()) {
      return {RecordFit::kOutdated, named(u) + " does not fit the host: " + why};
    }
  }
  for (const auto &u : units) {
    std::string why = CheckpointMissing(u, host);
    if (!why.empty()) {
      return {RecordFit::kWaits, named(u) + " waits for its NICs: " + why};
    }
  }
  return {RecordFit::kFits, ""};
}

RecordFit FitOfRecord(const std::vector<HostUnit> &units) {
  Asked asked;
  asked.recordMayStay = true;
  for (const auto &u : units) {
    // Listing the NICs here only makes Read cover their links; the uplinks and ports of all
    // bridges are read in any case. FitOf never sees 'asked', so the NICs are not judged as
    // 'others'.
    asked.others.insert(u.nics.begin(), u.nics.end());
  }
  Host host;
  std::string error;
  if (!Read(asked, host, error)) {
    return {RecordFit::kUnknown, "the host cannot be read: " + error};
  }
  return FitOf(units, host);
}

bool EqualsCheckpoint(const HostUnit &unit, std::string &error) {
  error.clear();
  std::map<std::string, LinkState> links;
  for (const auto &l : unit.links) {
    if (!ReadLinkState(l.first, links[l.first], error)) {
      error = "failed to read [" + l.first + "]: " + error;
      return false;
    }
  }
  std::vector<NetworkConfigParser::FileCopy> files;
  for (const auto &before : unit.files) {
    NetworkConfigParser::FileCopy now;
    now.path = before.path;
    // An absent file is recorded as such instead of failing the read, because absence may be just
    // what the checkpoint holds.
    now.existed = access(now.path.c_str(), F_OK) == 0;
    if (now.existed && !NetworkConfigParser::ReadFile("EqualsCheckpoint", now.path, now.content, error)) {
      return false;
    }
    files.push_back(now);
  }
  // 'error' doubles as the list of differences, so its being empty at the end is the verdict.
  for (const auto &d : CheckpointDifferences(unit, links, files)) {
    error += (error.empty() ? "" : "; ") + d;
  }
  return error.empty();
}

// 'asked' is taken by value because Read may add discovered NICs to it, which should not reach the
// caller's copy.
bool Holds(Asked asked, std::string &error) {
  Host host;
  if (!Read(asked, host, error)) {
    error = "failed to read the host: " + error;
    return false;
  }
  std::vector<std::string> differences = Judge(asked, host);
  error.clear();
  for (const auto &d : differences) {
    error += (error.empty() ? "" : "; ") + d;
  }
  return differences.empty();
}

}  // namespace HostStateJudge
