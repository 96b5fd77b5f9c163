#include "NicMove.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "HostCommands.h"
#include "HostConfigTaskKvm.h"
#include "Logger.h"
#include "NetworkConfigParser.h"
#include "OvsQueries.h"
#include "Util.h"

namespace {

const std::string &P() { return HostConfigTaskKvm::setUuildCmd; }

std::string W(const std::string &value) { return ShellWord(value); }

std::string SysError() { return strerror(errno); }

NetworkConfigParser *Parser(std::string &error) { return GetNetworkConfigParser(error); }

// Adds 'text' to the list of put-back failures in 'error'.
void Also(std::string &error, const std::string &text) { error += (error.empty() ? "" : "; ") + text; }

bool GetDefaultRoute(std::string &interface, std::string &ip, std::string &error) {
  std::string cmd = P() + "route -n";
  std::string reply;
  int ret = HostCmdRunner().Run(cmd, reply);
  interface.clear();
  ip.clear();
  if (ret == -1) {
    error = "command [" + cmd + "] failed with return code [" + Util::Int2String(ret) + "], reply:[" + reply +
            "] errno:[" + SysError() + "]";
    return false;
  }
  // No default route is no error: there is nothing to re-add. Two or more
  // are: which one the move would break cannot be told.
  auto routes = ParseDefaultRoutes(reply);
  if (routes.size() > 1 || (routes.size() == 1 && !IsValidIpv4(routes[0].second))) {
    error = "command [" + cmd + "] returned invalid reply [" + reply + "]";
    return false;
  }
  if (routes.size() == 1) {
    interface = routes[0].first;
    ip = routes[0].second;
  }
  return true;
}

// Adds the default route over 'gateway'; one that runs there already (the
// distribution's ifup adds a stanza's gateway itself) counts as done.
bool AddDefaultRoute(const std::string &gateway, std::string &error) {
  std::string interface, ip;
  if (GetDefaultRoute(interface, ip, error) && ip == gateway) {
    return true;
  }
  if (UpdateCommand(P() + "route add default gw " + W(gateway), error)) {
    return true;
  }
  std::string failure = error;
  if (GetDefaultRoute(interface, ip, error) && ip == gateway) {
    return true;
  }
  error = failure;
  return false;
}

// The management port 'port' as an internal port of 'bridge' with 'mac'.
bool AddMgmtPort(const std::string &bridge, const std::string &port, const std::string &mac, std::string &error) {
  std::string p = W(port);
  std::string cmd = P() + "ovs-vsctl add-port " + W(bridge) + " " + p + " -- set interface " + p +
                    " type=internal  -- set interface " + p + " mac=\\\"" + mac + "\\\"";
  if (!UpdateCommand(cmd, error)) {
    return false;
  }
  std::string failure;
  if (InterfaceError(port, failure)) {
    error = "ExecuteCmd(" + cmd + ") left interface [" + port + "] with error [" + failure + "]";
    std::string undo;
    UpdateCommand(P() + "ovs-vsctl --if-exists del-port " + W(bridge) + " " + p, undo);
    return false;
  }
  return true;
}

bool DelPort(const std::string &bridge, const std::string &port, std::string &error) {
  return UpdateCommand(P() + "ovs-vsctl --if-exists del-port " + W(bridge) + " " + W(port), error);
}

// Deletes 'port' when it is on 'bridge'; one that is elsewhere, or gone,
// is not this unit's.
bool DelOwnPort(const std::string &bridge, const std::string &port, std::string &error) {
  std::string reply;
  if (HostCmdRunner().Run(P() + "ovs-vsctl port-to-br " + W(port), reply) != 0 ||
      Util::Trim(reply, " \t\r\n") != bridge) {
    return true;
  }
  return DelPort(bridge, port, error);
}

// Gives 'intf' back to ifupdown as it had it: configured again from its
// restored stanza (which starts its DHCP client again) when ifupdown
// listed it before, then holding exactly what it held.
void Reconfigure(const HostUnit &unit, const std::string &intf, const LinkState &before, std::string &error) {
  std::string e;
  if (unit.ifstateUp.count(intf) && !StartIntf(intf, e)) {
    ORVA_WARN("[%s] failed to start intf [%s] error: %s", "PutBackUnit", intf.c_str(), e.c_str());
  }
  if (!FlushLinkState(intf, e) || !ApplyLinkState(intf, before, true, e)) {
    Also(error, "[" + intf + "]: " + e);
  }
}

bool SaveOldMTU(const std::string &interface, std::string &error) {
  NetworkConfigParser *parser = Parser(error);
  return parser && parser->CommentOutExistingMTU(interface, error);
}

bool ReplaceNewMTUWithOldMTU(const std::string &interface, std::string &error) {
  NetworkConfigParser *parser = Parser(error);
  if (!parser || !parser->ReplaceNewMTUWithOldMTU(interface, error)) {
    return false;
  }
  return RestartInterface(interface, error);
}

bool Holds(const LinkState &state, const std::string &ip) {
  for (const auto &a : state.addresses) {
    if (a.substr(0, a.find('/')) == ip) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> MgmtNames(const std::vector<std::string> &nics) {
  std::vector<std::string> names = nics;
  for (const auto &nic : nics) {
    names.push_back(kMgmtPrefix + nic);
  }
  return names;
}

bool SnapshotFiles(const std::vector<std::string> &interfaces, HostUnit &unit, std::string &error) {
  NetworkConfigParser *parser = Parser(error);
  return parser && parser->Snapshot(interfaces, unit.files, error);
}

bool RestoreFiles(const HostUnit &unit, std::string &error) {
  NetworkConfigParser *parser = Parser(error);
  return parser && parser->Restore(unit.files, error);
}

void NoteIfState(const std::vector<std::string> &interfaces, HostUnit &unit) {
  for (const auto &i : interfaces) {
    if (IfStateUp(i)) {
      unit.ifstateUp.insert(i);
    }
  }
}

// The text of a failed step of a unit, with the unit put back: unchanged
// when everything was put back, else with what could not be.
std::string PutBack(UnitJournal &journal, const HostUnit &unit, const std::string &text) {
  std::string failure;
  if (PutBackUnit(unit, failure)) {
    journal.End();
    return text;
  }
  ORVA_ERROR("44042", "[%s] %s: putting the host back failed: %s", "Rollback", text.c_str(), failure.c_str());
  return text + " (putting the host back failed: " + failure + ")";
}

}  // namespace

void UnitJournal::Store() {
  std::string error;
  if (!HostConfigJournal::Save(units_, error)) {
    ORVA_ERROR("44045", "[%s] %s", "UnitJournal", error.c_str());
  }
}

bool UnitJournal::Begin(const HostUnit &unit, std::string &error) {
  units_.push_back(unit);
  if (HostConfigJournal::Save(units_, error)) {
    return true;
  }
  units_.pop_back();
  error = "the change could not be recorded before it was made: " + error;
  return false;
}

void UnitJournal::End() {
  if (!units_.empty()) {
    units_.pop_back();
    Store();
  }
}

bool UnitJournal::PutBackMoves(std::string &error) {
  error.clear();
  std::vector<HostUnit> left;
  for (auto it = units_.rbegin(); it != units_.rend(); ++it) {
    std::string failure;
    if (it->kind != HostUnit::kMove) {
      left.insert(left.begin(), *it);
    } else if (!PutBackUnit(*it, failure)) {
      Also(error, "pnics [" + Util::ToString(it->nics) + "] on [" + it->bridge + "]: " + failure);
      left.insert(left.begin(), *it);
    }
  }
  units_ = left;
  Store();
  return error.empty();
}

void UnitJournal::Clear() {
  units_.clear();
  Store();
}

bool GetPnicIpConfigSpec(const std::string &interface, bool &isIpConfigured, bool &isStatic, std::string &error) {
  isStatic = isIpConfigured = false;
  error.clear();
  NetworkConfigParser *parser = Parser(error);
  std::string mtu, ip, netmask;
  if (!parser || !parser->GetInterfaceConfig(interface, isStatic, mtu, ip, netmask, error)) {
    return false;
  }
  isIpConfigured = !isStatic || !ip.empty();
  return true;
}

bool CheckNicsMovable(const std::vector<std::string> &pnics, const std::set<std::string> &skip, std::string &error) {
  for (const auto &nic : pnics) {
    if (skip.count(nic)) {
      continue;
    }
    std::string port = kMgmtPrefix + nic;
    bool isIpConfigured = false, isStatic = false;
    std::string ignored;
    bool known = GetPnicIpConfigSpec(nic, isIpConfigured, isStatic, ignored);
    LinkState live;
    if (!ReadLinkState(nic, live, error)) {
      error = "failed to read pnic [" + nic + "] addresses: " + error;
      return false;
    }
    bool carries = (known && isIpConfigured) || !live.addresses.empty();
    if (carries && port.size() > 15) {
      error = "refused pnic [" + nic + "]: it carries an address and its management port name [" + port +
              "] would pass 15 bytes";
      return false;
    }
    std::string master = LinkMaster(nic);
    if (!master.empty() && master != "ovs-system") {
      error = "refused pnic [" + nic + "]: it is enslaved to [" + master + "] (a Linux bridge or bond)";
      return false;
    }
    std::vector<std::string> v6;
    if (!ReadIpv6Addresses(nic, v6, error)) {
      error = "failed to read pnic [" + nic + "] addresses: " + error;
      return false;
    }
    if (!v6.empty()) {
      error = "refused pnic [" + nic + "]: it holds the IPv6 address [" + v6[0] +
              "]; orva moves IPv4 addresses only";
      return false;
    }
    if (known && !isIpConfigured && !live.addresses.empty()) {
      error = "refused pnic [" + nic + "]: it holds the live IPv4 address [" + live.addresses[0].substr(0, live.addresses[0].find(" ")) +
              "] that its network configuration does not name";
      return false;
    }
  }
  return true;
}

bool CreateOrvUplink(const std::string &bridge, const std::string &nameSpace, const std::vector<std::string> &pnics,
                     std::string &uplink, std::string &error) {
  uplink = kUplinkPrefix + nameSpace;
  std::string cmd;
  if (pnics.size() == 1) {
    cmd = P() + "ovs-vsctl add-port " + W(bridge) + " " + W(pnics[0]) + " -- set port " + W(pnics[0]) +
          " name=" + W(uplink);
  } else {
    cmd = P() + "ovs-vsctl add-bond " + W(bridge) + " " + W(uplink);
    for (const auto &p : pnics) {
      cmd += " " + W(p);
    }
  }
  std::string reply, errors;
  int ret = HostCmdRunner().Run(cmd, reply, &errors);
  if (ret == 0) {
    // ovs-vsctl adds the record even for a device it cannot open and says so
    // only in the interface's error column: such an uplink carries nothing.
    std::string failure;
    for (const auto &p : pnics) {
      if (InterfaceError(p, failure)) {
        error = "ExecuteCmd(" + cmd + ") left interface [" + p + "] with error [" + failure + "]" + StderrTail(errors);
        std::string undo;
        if (!DelPort(bridge, uplink, undo)) {
          error += "; removing it again failed: " + undo;
        }
        ORVA_ERROR("44011", "[%s] failed to create orv uplink: %s", "CreateOrvUplink", error.c_str());
        return false;
      }
    }
    return true;
  }
  if (ret == -1) {
    error = "ExecuteCmd(" + cmd + ") failed with reply:[" + reply + "] errno:[" + SysError() + "]";
  } else {
    error = "ExecuteCmd(" + cmd + ") return non-zero code [" + Util::Int2String(ret) + "], with reply:[" + reply + "]" +
            StderrTail(errors);
  }
  ORVA_ERROR("44011", "[%s] failed to create orv uplink: %s", "CreateOrvUplink", error.c_str());
  return false;
}

bool MoveNicsToBridge(const std::string &bridge, const std::string &nameSpace, const std::vector<std::string> &pnics,
                      UnitJournal &journal, std::string &uplink, std::string &error) {
  const char *fn = "ApplyPnicToHostSwitch";
  const std::string preText = "failed to execute pre-step for migrating pnic ip to the transport bridge [" + bridge + "]:";
  const std::string postText =
      "failed to execute post-step for migrating pnic ip to the transport bridge [" + bridge + "]:";
  auto refuse = [&](const std::string &text) {
    error = preText + text;
    ORVA_ERROR("44038", "[%s] [%s]", fn, error.c_str());
    return false;
  };
  // What the move will change, read before anything changes.
  HostUnit unit;
  unit.kind = HostUnit::kMove;
  unit.bridge = bridge;
  unit.nameSpace = nameSpace;
  unit.uplink = kUplinkPrefix + nameSpace;
  unit.nics = pnics;
  std::map<std::string, std::string> pnicToMigrate;  // NIC to MAC
  std::vector<std::string> plain;
  bool needDefaultRoute = false;
  std::string setRouteIp;
  for (const auto &nic : pnics) {
    bool isIpConfigured, isStatic;
    if (!GetPnicIpConfigSpec(nic, isIpConfigured, isStatic, error)) {
      return refuse("failed to get pnic ip config: " + error);
    }
    if (isIpConfigured) {
      pnicToMigrate[nic] = "";
      needDefaultRoute = needDefaultRoute || isStatic;
      if (!isStatic) {
        unit.dhcpNics.insert(nic);
      }
    } else {
      plain.push_back(nic);
    }
    if (!ReadLinkState(nic, unit.links[nic], error)) {
      return refuse("failed to read pnic [" + nic + "] addresses: " + error);
    }
  }
  if (needDefaultRoute) {
    std::string routeInterface, routeIp;
    if (!GetDefaultRoute(routeInterface, routeIp, error)) {
      return refuse("failed to get default route: " + error);
    }
    if (pnicToMigrate.count(routeInterface)) {
      setRouteIp = routeIp;
    } else {
      ORVA_VERBOSE("[%s] skip default route update (on pnic [%s] with IP [%s])", "PreMigratePnicIpToBridge",
                   routeInterface.c_str(), routeIp.c_str());
    }
  }
  for (auto &entry : pnicToMigrate) {
    std::string mac;
    if (!GetMac(entry.first, mac, error)) {
      return refuse("failed to get pnic [" + entry.first + "] mac address: " + error);
    }
    if (!IsValidMac(mac)) {
      return refuse("failed to get pnic [" + entry.first + "] mac address: unrecognized address [" + Printable(mac) +
                    "]");
    }
    entry.second = mac;
  }
  std::vector<std::string> names = MgmtNames(pnics);
  NoteIfState(names, unit);
  if (!SnapshotFiles(names, unit, error) || !journal.Begin(unit, error)) {
    return refuse(error);
  }

  // Prepared: the NICs' configuration is the management ports', the NICs
  // hold no address.
  for (const auto &nic : plain) {
    if (!SaveOldMTU(nic, error)) {
      ORVA_VERBOSE("[%s] SaveOldMTU failed with error: %s", "PreMigratePnicIpToBridge", error.c_str());
      error = PutBack(journal, unit, preText + error);
      ORVA_ERROR("44038", "[%s] [%s]", fn, error.c_str());
      return false;
    }
  }
  for (const auto &entry : pnicToMigrate) {
    const std::string &nic = entry.first;
    NetworkConfigParser *parser = Parser(error);
    bool ok = parser && parser->UpdateAndMigrateIpConfig(nic, kMgmtPrefix + nic, error);
    if (ok) {
      StopDhclient(nic);
      ok = UpdateCommand(P() + "ifconfig " + W(nic) + " 0", error) && FlushLinkState(nic, error);
    }
    if (!ok) {
      error = PutBack(journal, unit, preText + error);
      ORVA_ERROR("44038", "[%s] [%s]", fn, error.c_str());
      return false;
    }
  }
  if (!CreateOrvUplink(bridge, nameSpace, pnics, uplink, error)) {
    ORVA_ERROR("44011", "[%s] failed to create orv uplink [%s] for bridge [%s] with pnics [%s]: %s", fn,
               uplink.c_str(), bridge.c_str(), Util::ToString(pnics).c_str(), error.c_str());
    error = PutBack(journal, unit, error);
    return false;
  }
  // Each port comes up holding what its NIC held, whether or not the
  // default route moves: the address from its stanza, and the NIC's live
  // addresses and routes in every table, which the stanza may not name.
  auto post = [&](const std::string &text) {
    error = PutBack(journal, unit, postText + text);
    ORVA_ERROR("44039", "[%s] [%s]", fn, error.c_str());
    return false;
  };
  for (const auto &entry : pnicToMigrate) {
    std::string port = kMgmtPrefix + entry.first;
    if (!AddMgmtPort(bridge, port, entry.second, error)) {
      return post("failed to add port [" + port + "] to the bridge[" + bridge + "]: " + error);
    }
  }
  for (const auto &entry : pnicToMigrate) {
    std::string port = kMgmtPrefix + entry.first;
    if (!StartIntf(port, error)) {
      return post("failed to start [" + port + "]: " + error);
    }
    if (!ApplyLinkState(port, unit.links[entry.first], false, error)) {
      return post("failed to move the addresses and routes of pnic [" + entry.first + "] to [" + port + "]: " + error);
    }
  }
  if (!setRouteIp.empty() && !AddDefaultRoute(setRouteIp, error)) {
    return post("failed to set default route [" + setRouteIp + "]: " + error);
  }
  return true;
}

bool MoveNicsBack(const std::string &bridge, const std::string &port, const std::vector<std::string> &nics,
                  UnitJournal &journal, std::string &error) {
  const char *fn = "RemoveUplink";
  const std::string preText = "failed to execute pre-step for migrating mgmt ip from [" + bridge + "] to pnic:";
  auto fail = [&](const char *code, const std::string &text, bool entered, HostUnit *unit) {
    error = entered ? PutBack(journal, *unit, text) : text;
    ORVA_ERROR(code, "[%s] [%s]", fn, error.c_str());
    return false;
  };
  HostUnit unit;
  unit.kind = HostUnit::kBack;
  unit.bridge = bridge;
  unit.uplink = port;
  unit.nameSpace = port.substr(std::string(kUplinkPrefix).size());
  unit.nics = nics;
  std::set<std::string> existing;
  if (!GetOrvMgmt(bridge, existing, error)) {
    return fail("44033", preText + "failed to get orv-mgmt port on bridge [" + bridge + "]: " + error, false, &unit);
  }
  std::map<std::string, std::string> mgmtPortToMigrate;  // port to NIC
  std::vector<std::string> plain;
  for (const auto &nic : nics) {
    std::string mgmt = kMgmtPrefix + nic;
    if (existing.count(mgmt)) {
      mgmtPortToMigrate[mgmt] = nic;
    } else {
      plain.push_back(nic);
    }
    if (!ReadLinkState(nic, unit.links[nic], error)) {
      return fail("44033", preText + "failed to read pnic [" + nic + "]: " + error, false, &unit);
    }
  }
  std::string setRouteIp;
  if (!mgmtPortToMigrate.empty()) {
    std::string routeInterface, routeIp;
    if (!GetDefaultRoute(routeInterface, routeIp, error)) {
      return fail("44033", preText + "failed to get default route: " + error, false, &unit);
    }
    if (mgmtPortToMigrate.count(routeInterface)) {
      bool isIpConfigured, isStatic;
      if (!GetPnicIpConfigSpec(routeInterface, isIpConfigured, isStatic, error)) {
        return fail("44033", preText + "failed to get orv-mgmt port [" + routeInterface + "] ip config: " + error,
                    false, &unit);
      }
      if (isStatic && isIpConfigured) {
        setRouteIp = routeIp;
      }
    }
  }
  for (const auto &entry : mgmtPortToMigrate) {
    std::string mac;
    if (!GetMac(entry.first, mac, error) || !IsValidMac(mac) || !ReadLinkState(entry.first, unit.links[entry.first], error)) {
      return fail("44033",
                  preText + "failed to read orv-mgmt port [" + entry.first + "]: " + (error.empty() ? Printable(mac) : error),
                  false, &unit);
    }
    unit.mgmtPorts[entry.first] = mac;
  }
  if (nics.size() > 1 && !GetBondSettings(port, unit.bondSettings, error)) {
    return fail("44033", preText + "failed to read uplink [" + port + "]: " + error, false, &unit);
  }
  std::vector<std::string> names = MgmtNames(nics);
  NoteIfState(names, unit);
  if (!SnapshotFiles(names, unit, error) || !journal.Begin(unit, error)) {
    return fail("44033", preText + error, false, &unit);
  }

  for (const auto &nic : plain) {
    if (!ReplaceNewMTUWithOldMTU(nic, error)) {
      ORVA_VERBOSE("[%s] ReplaceNewMTUWithOldMTU failed with error [%s]. Ignore the error and move forward.",
                   "PreMigrateMgmtIpToPnic", error.c_str());
    }
  }
  for (const auto &entry : mgmtPortToMigrate) {
    NetworkConfigParser *parser = Parser(error);
    if (!parser || !parser->MigrateBackIpConfig(entry.second, entry.first, error)) {
      return fail("44033", preText + error, true, &unit);
    }
  }
  for (const auto &entry : mgmtPortToMigrate) {
    const std::string &mgmt = entry.first;
    StopDhclient(mgmt);
    std::string stopError;
    if (!IntfStartStop(mgmt, false, stopError)) {
      ORVA_WARN("[%s] failed to stop intf [%s] error: %s", "PreMigrateMgmtIpToPnic", mgmt.c_str(), stopError.c_str());
    }
    // A port left behind would hold the address the NIC takes back.
    if (!UpdateCommand(P() + "ovs-vsctl del-port " + W(bridge) + " " + W(mgmt), error)) {
      return fail("44033", preText + "failed to delete managment port [" + mgmt + "] from bridge [" + bridge +
                               "]: " + error,
                  true, &unit);
    }
  }
  if (!UpdateCommand(P() + "ovs-vsctl del-port " + W(bridge) + " " + W(port), error)) {
    return fail("44035", "failed to remove uplink [" + port + "] on bridge[" + bridge + "]" + error, true, &unit);
  }
  ORVA_VERBOSE("[%s] deleted stale uplink [%s] from switch [%s]", fn, port.c_str(), bridge.c_str());
  const std::string postText = "failed to execute post-step for migrating management ip to pnics:";
  for (const auto &entry : mgmtPortToMigrate) {
    if (!RestartInterface(entry.second, error)) {
      return fail("44034", postText + "failed to restart pnic [" + entry.second + "]: " + error, true, &unit);
    }
    // The NIC takes back what its port held beyond its stanza: addresses of
    // other subnets, routes in every table.
    if (!ApplyLinkState(entry.second, unit.links[entry.first], false, error)) {
      return fail("44034",
                  postText + "failed to give pnic [" + entry.second + "] the addresses and routes of [" + entry.first +
                      "]: " + error,
                  true, &unit);
    }
  }
  if (!setRouteIp.empty() && !AddDefaultRoute(setRouteIp, error)) {
    return fail("44034", postText + "failed to set default route [" + setRouteIp + "]: " + error, true, &unit);
  }
  journal.End();
  return true;
}

namespace {

bool WasUp(const HostUnit &unit, const std::string &intf) { return unit.ifstateUp.count(intf) != 0; }

const LinkState &Before(const HostUnit &unit, const std::string &intf) {
  static const LinkState none;
  auto it = unit.links.find(intf);
  return it == unit.links.end() ? none : it->second;
}

void PutBackMove(const HostUnit &unit, std::string &error) {
  std::string e;
  for (const auto &nic : unit.nics) {
    std::string port = kMgmtPrefix + nic;
    // The port's DHCP client and ifupdown's note of it go with the port.
    StopDhclient(port);
    if (IfStateUp(port) && !WasUp(unit, port) && !IntfStartStop(port, false, e)) {
      ORVA_WARN("[%s] failed to stop intf [%s] error: %s", "PutBackUnit", port.c_str(), e.c_str());
    }
    if (!DelOwnPort(unit.bridge, port, e)) {
      Also(error, e);
    }
  }
  if (!DelOwnPort(unit.bridge, unit.uplink, e)) {
    Also(error, e);
  }
  if (!RestoreFiles(unit, e)) {
    Also(error, e);
  }
  for (const auto &nic : unit.nics) {
    const LinkState &before = Before(unit, nic);
    if (!before.addresses.empty() || unit.dhcpNics.count(nic)) {
      // Configured again by ifupdown from its restored stanza, which also
      // starts its DHCP client again; then what the stanza does not name.
      if (IfStateUp(nic) && !IntfStartStop(nic, false, e)) {
        ORVA_WARN("[%s] failed to stop intf [%s] error: %s", "PutBackUnit", nic.c_str(), e.c_str());
      }
      if (!FlushLinkState(nic, e)) {
        Also(error, e);
      }
      Reconfigure(unit, nic, before, error);
    } else if (!ApplyLinkState(nic, before, true, e)) {
      Also(error, "pnic [" + nic + "]: " + e);
    }
  }
}

void PutBackWayBack(const HostUnit &unit, std::string &error) {
  std::string e;
  if (!RestoreFiles(unit, e)) {
    Also(error, e);
  }
  for (const auto &nic : unit.nics) {
    // An uplink member holds no address and runs no DHCP client.
    StopDhclient(nic);
    if (!FlushLinkState(nic, e)) {
      Also(error, e);
    }
    if (WasUp(unit, nic) && !IfStateUp(nic) && !StartIntf(nic, e)) {
      ORVA_WARN("[%s] failed to start intf [%s] error: %s", "PutBackUnit", nic.c_str(), e.c_str());
    }
    // ifupdown forgets a NIC the way back restarted; the link stays up
    // for the uplink.
    if (!WasUp(unit, nic) && IfStateUp(nic) && !IntfStartStop(nic, false, e)) {
      ORVA_WARN("[%s] failed to stop intf [%s] error: %s", "PutBackUnit", nic.c_str(), e.c_str());
    }
    if (!UpdateCommand(P() + "ip link set " + W(nic) + " up", e)) {
      Also(error, e);
    }
    if (!ApplyLinkState(nic, Before(unit, nic), true, e)) {
      Also(error, "pnic [" + nic + "]: " + e);
    }
  }
  std::string uplink;
  if (!PortExists(unit.uplink) && !CreateOrvUplink(unit.bridge, unit.nameSpace, unit.nics, uplink, e)) {
    Also(error, e);
    return;
  }
  if (!unit.bondSettings.empty()) {
    std::string cmd = P() + "ovs-vsctl set port " + W(unit.uplink);
    for (const auto &s : unit.bondSettings) {
      cmd += " " + W(s);
    }
    if (!UpdateCommand(cmd, e)) {
      Also(error, e);
    }
  }
  for (const auto &m : unit.mgmtPorts) {
    const std::string &port = m.first;
    bool made = false;
    if (!PortExists(port)) {
      if (!AddMgmtPort(unit.bridge, port, m.second, e)) {
        Also(error, e);
        continue;
      }
      made = true;
    }
    if (made || (WasUp(unit, port) && !IfStateUp(port))) {
      if (!FlushLinkState(port, e)) {
        Also(error, e);
      }
      Reconfigure(unit, port, Before(unit, port), error);
    } else if (!ApplyLinkState(port, Before(unit, port), true, e)) {
      Also(error, "management port [" + port + "]: " + e);
    }
  }
}

}  // namespace

bool PutBackUnit(const HostUnit &unit, std::string &error) {
  error.clear();
  if (unit.kind == HostUnit::kMove) {
    PutBackMove(unit, error);
  } else {
    PutBackWayBack(unit, error);
  }
  return error.empty();
}

bool MgmtPortsRealized(const std::string &bridge, const std::vector<std::string> &pnics, std::string &error) {
  std::set<std::string> ports;
  if (!GetOrvMgmt(bridge, ports, error)) {
    error = "failed to get orv-mgmt port on bridge [" + bridge + "]: " + error;
    return false;
  }
  for (const auto &nic : pnics) {
    std::string port = kMgmtPrefix + nic;
    bool isStatic = false;
    std::string mtu, ip, netmask, ignored;
    NetworkConfigParser *parser = Parser(ignored);
    if (!parser || !parser->GetInterfaceConfig(port, isStatic, mtu, ip, netmask, ignored)) {
      continue;  // no configuration moved for this NIC: it carried no address
    }
    if (!ports.count(port)) {
      error = "management port [" + port + "] of pnic [" + nic + "] is not on bridge [" + bridge + "]";
      return false;
    }
    std::ifstream flags("/sys/class/net/" + port + "/flags");
    unsigned long value = 0;
    bool up = static_cast<bool>(flags >> std::hex >> value) && (value & 1);
    LinkState state;
    if (!ReadLinkState(port, state, error)) {
      return false;
    }
    bool holds = !isStatic || ip.empty() || Holds(state, ip);
    if (!up || !holds) {
      // Bring it up once; what ifup cannot mend is reported.
      if (!StartIntf(port, error) || !ReadLinkState(port, state, error)) {
        error = "management port [" + port + "] is not up: " + error;
        return false;
      }
      if (!(!isStatic || ip.empty() || Holds(state, ip))) {
        error = "management port [" + port + "] does not hold its address [" + ip + "]";
        return false;
      }
    }
  }
  return true;
}

bool ApplyMtu(const std::string &interface, bool updateMtuInConfig, int mtu, std::string &error) {
  std::string mtuText = Util::Int2String(mtu);
  std::vector<NetworkConfigParser::FileCopy> copies;
  NetworkConfigParser *parser = nullptr;
  if (updateMtuInConfig) {
    parser = Parser(error);
    if (!parser || !parser->Snapshot({interface}, copies, error) || !parser->ApplyMTU(interface, mtuText, error)) {
      return false;
    }
  }
  std::string cmd = P() + "ifconfig " + W(interface) + " mtu " + mtuText + ";";
  if (!UpdateCommand(cmd, error)) {
    ORVA_ERROR("44000", "[%s] cmd = [%s], error = [%s]", "ApplyMtu", cmd.c_str(), error.c_str());
    // The file must not promise an MTU the kernel refused.
    std::string failure;
    if (parser && !parser->Restore(copies, failure)) {
      error += " (putting the file back failed: " + failure + ")";
    }
    return false;
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> ParseDefaultRoutes(const std::string &output) {
  std::vector<std::pair<std::string, std::string>> routes;
  std::vector<std::string> lines;
  Util::Split(output, '\n', lines);
  for (const auto &line : lines) {
    std::istringstream in(line);
    std::vector<std::string> cols;
    for (std::string col; in >> col;) {
      cols.push_back(col);
    }
    if (cols.size() >= 8 && cols[0] == "0.0.0.0" && cols[2] == "0.0.0.0") {
      routes.emplace_back(cols[7], cols[1]);
    }
  }
  return routes;
}
