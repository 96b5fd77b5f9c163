#include "HostStateJudge.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "HostCommands.h"
#include "HostConfigJournal.h"
#include "HostConfigTaskKvm.h"
#include "NetworkConfigParser.h"
#include "NicMove.h"
#include "OvsQueries.h"
#include "Util.h"

namespace HostStateJudge {

namespace {

bool HoldsIp(const Link &link, const std::string &ip) {
  for (const auto &a : link.addresses) {
    if (a.substr(0, a.find('/')) == ip) {
      return true;
    }
  }
  return false;
}

bool Configured(const Stanza &s) { return s.found && (s.dhcp || !s.ip.empty()); }

template <typename M>
const typename M::mapped_type &At(const M &map, const std::string &key) {
  static const typename M::mapped_type none{};
  auto it = map.find(key);
  return it == map.end() ? none : it->second;
}

// The uplink of 'bridge' that has 'nic', or empty.
std::string UplinkOf(const Host &host, const std::string &bridge, const std::string &nic) {
  for (const auto &u : host.uplinkNics) {
    if (At(host.portBridge, u.first) == bridge && std::count(u.second.begin(), u.second.end(), nic)) {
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

}  // namespace

std::vector<std::string> Judge(const Asked &asked, const Host &host) {
  std::vector<std::string> out;
  // Interfaces that carry what they hold, and the gateways their
  // configuration names.
  std::set<std::string> carriers, members, bare;
  std::set<std::string> gateways;
  for (const auto &b : asked.bridges) {
    for (const auto &nic : b.second) {
      const std::string port = kMgmtPrefix + nic;
      const Stanza &ms = At(host.stanzas, port);
      const Stanza &ns = At(host.stanzas, nic);
      std::string uplink = UplinkOf(host, b.first, nic);
      if (uplink.empty()) {
        out.push_back("pnic [" + nic + "] is no member of an uplink of bridge [" + b.first + "]");
      } else {
        members.insert(nic);
      }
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
          carriers.insert(port);
        }
        if (!ms.dhcp && !ms.gateway.empty()) {
          gateways.insert(ms.gateway);
        }
      } else if (host.portBridge.count(port)) {
        out.push_back("management port [" + port + "] of pnic [" + nic + "] is on bridge [" +
                      At(host.portBridge, port) + "] without its configuration in the network files");
      }
      if (Configured(ns)) {
        out.push_back("the network files configure pnic [" + nic + "] with an address, which a member of an uplink " +
                      "cannot carry");
      }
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
      bare.insert(port);
    }
    if (Configured(At(host.stanzas, port))) {
      out.push_back("the network files configure management port [" + port + "] of pnic [" + nic +
                    "], which no host switch takes as uplink");
    }
    for (const auto &u : host.uplinkNics) {
      if (std::count(u.second.begin(), u.second.end(), nic)) {
        out.push_back("pnic [" + nic + "] is still a member of uplink [" + u.first + "]");
        members.insert(nic);
      }
    }
    const Stanza &ns = At(host.stanzas, nic);
    if (Configured(ns) && !ns.dhcp) {
      const Link &link = At(host.links, nic);
      if (!link.up || !HoldsIp(link, ns.ip)) {
        out.push_back("pnic [" + nic + "] does not hold its address [" + ns.ip + "] on an up link");
      } else if (!members.count(nic)) {
        carriers.insert(nic);
      }
      if (!ns.gateway.empty()) {
        gateways.insert(ns.gateway);
      }
    }
  }
  if (host.defaultRoutes.empty() && !gateways.empty()) {
    out.push_back("no default route, though the network files name the gateway [" + *gateways.begin() + "]");
  }
  for (const auto &r : host.defaultRoutes) {
    if (members.count(r.first)) {
      out.push_back("the default route runs over [" + r.first + "], a member of an uplink");
    } else if (bare.count(r.first)) {
      out.push_back("the default route runs over [" + r.first +
                    "], the management port of a pnic no host switch takes as uplink");
    } else if (host.links.count(r.first) && !At(host.links, r.first).up) {
      out.push_back("the default route runs over [" + r.first + "], which is not up");
    }
  }
  if (!asked.recordMayStay && !host.record.empty()) {
    std::string units;
    for (const auto &u : host.record) {
      units += (units.empty() ? "" : ", ") + u;
    }
    out.push_back("the crash record still holds an interrupted change (" + units + ")");
  }
  return out;
}

std::string StanzaGateway(const std::string &text, const std::string &intf, bool redHat) {
  std::string gateway;
  bool in = false;
  for (const auto &line : NetworkConfigParser::Lines(text)) {
    std::string first = Word(line, 0);
    if (redHat) {
      // A line bash assigns: no blank before "=", value up to a blank or #.
      if (line.compare(0, 8, "GATEWAY=") == 0) {
        std::string v = line.substr(8);
        v = v.substr(0, v.find_first_of(" \t#"));
        v.erase(std::remove_if(v.begin(), v.end(), [](char c) { return c == '"' || c == '\''; }), v.end());
        gateway = v;
      }
      continue;
    }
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

namespace {

bool LinkUp(const std::string &intf) {
  std::ifstream flags("/sys/class/net/" + intf + "/flags");
  unsigned long value = 0;
  return static_cast<bool>(flags >> std::hex >> value) && (value & 1);
}

bool ReadLink(const std::string &intf, Host &host, std::string &error) {
  if (host.links.count(intf) || access(("/sys/class/net/" + intf).c_str(), F_OK) != 0) {
    return true;
  }
  LinkState state;
  if (!ReadLinkState(intf, state, error)) {
    return false;
  }
  Link &link = host.links[intf];
  link.up = LinkUp(intf);
  for (const auto &a : state.addresses) {
    link.addresses.push_back(a.substr(0, a.find(' ')));
  }
  return true;
}

bool ReadStanza(NetworkConfigParser &parser, const std::string &intf, Host &host) {
  Stanza &s = host.stanzas[intf];
  bool isStatic = false;
  std::string mtu, netmask, ignored;
  // A stanza that cannot be read counts as none: the steps that use it
  // say why.
  s.found = parser.GetInterfaceConfig(intf, isStatic, mtu, s.ip, netmask, ignored);
  s.dhcp = s.found && !isStatic;
  if (!s.found || !isStatic) {
    return true;
  }
  for (const auto &path : parser.ConfigFiles({intf})) {
    std::string text, error;
    if (access(path.c_str(), F_OK) == 0 && NetworkConfigParser::ReadFile("HostStateJudge", path, text, error)) {
      std::string g = StanzaGateway(text, intf, Util::IsRedHat());
      if (!g.empty()) {
        s.gateway = g;
      }
    }
  }
  return true;
}

}  // namespace

bool Read(Asked &asked, Host &host, std::string &error) {
  host = Host();
  std::set<std::string> bridges;
  std::map<std::string, std::string> interfaces;
  if (!GetBridge(bridges, error) || !GetInterfaces(interfaces, error)) {
    return false;
  }
  std::set<std::string> asBridgeNic;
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
      std::string nic = m.substr(std::string(kMgmtPrefix).size());
      if (asked.discover && !asBridgeNic.count(nic)) {
        asked.others.insert(nic);
      }
    }
    for (const auto &u : uplinks) {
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
  host.defaultRoutes = ParseDefaultRoutes(reply);
  NetworkConfigParser *parser = GetNetworkConfigParser(error);
  if (!parser) {
    return false;
  }
  std::set<std::string> nics = asked.others;
  nics.insert(asBridgeNic.begin(), asBridgeNic.end());
  for (const auto &nic : nics) {
    for (const std::string &intf : {nic, kMgmtPrefix + nic}) {
      if (!ReadLink(intf, host, error)) {
        return false;
      }
      ReadStanza(*parser, intf, host);
    }
  }
  for (const auto &r : host.defaultRoutes) {
    if (!ReadLink(r.first, host, error)) {
      return false;
    }
  }
  std::vector<HostUnit> units;
  if (!HostConfigJournal::Load(units, error)) {
    host.record.push_back("unreadable: " + error);
  }
  for (const auto &u : units) {
    host.record.push_back(std::string(u.kind == HostUnit::kMove ? "move" : "way back") + " of pnics [" +
                          Util::ToString(u.nics) + "] on [" + u.bridge + "]");
  }
  error.clear();
  return true;
}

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
