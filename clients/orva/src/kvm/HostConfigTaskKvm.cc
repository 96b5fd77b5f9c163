/*
 * Brings the Open vSwitch setup of a KVM host to what a host configuration message asks for and
 * reports what was reached. ApplyHostConfig first puts back an interrupted change, turns the
 * message into checked values per bridge, then goes through bridges, uplinks with their teaming,
 * tunnel endpoints, LLDP and MTU in that order. The steps share two results: _realized gathers
 * what is in place and _errors what failed, and a failure past the checks makes the run undo its
 * NIC moves and added bridges. GenerateReplyProtobuf only reads those two, so it has to come after
 * ApplyHostConfig.
 */
#include "HostConfigTaskKvm.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "HostCommands.h"
#include "HostConfigJournal.h"
#include "HostStateJudge.h"
#include "Logger.h"
#include "NetworkConfigParser.h"
#include "NicMove.h"
#include "OvsQueries.h"
#include "OrvaUtil.h"
#include "Util.h"

using com::dravon::orv::switching::LagConfigMsg;
using com::dravon::orv::switching::PhysicalNicMsg;
using com::dravon::orv::switching::UplinkMsg;

std::string HostConfigTaskKvm::setUuildCmd;
// When true, ApplyVtepOnHostSwitch reads the MAC address of one physical NIC of the switch and
// gives it to every endpoint it applies there.
bool HostConfigTaskKvm::vtepMacOverride = false;

// The blank at the end matters: P() is put straight in front of a tool's name, as in
// "/opt/dravon/orva/bin/orvaCmd ovs-vsctl list br".
void HostConfigTaskKvm::SetUuidCmd() { setUuildCmd = "/opt/dravon/orva/bin/orvaCmd "; }

namespace {

const char *const kLldpSocket = "orv-lldpd.ctl";

const std::string &P() { return HostConfigTaskKvm::setUuildCmd; }

std::string W(const std::string &value) { return ShellWord(value); }

// A text shorter than the prefix compares unequal, so it needs no length check of its own.
bool StartsWith(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

void PerfLog(const char *fn, int64_t start) {
  ORVA_INFO("ORVA_PERF_LOG %s execution time = %lld micro sec", fn, static_cast<long long>(Util::GetTime() - start));
}

// The parser of this host, or false with a text for the step's error.
NetworkConfigParser *Parser(std::string &error) { return GetNetworkConfigParser(error); }

// Makes the integration bridge when it is missing. False, with the text
// for the reply, when Open vSwitch could not be asked: a query that fails
// tells nothing of the bridge.
bool CreateIntegrationBridge(std::string &error) {
  const char *fn = "CreateIntegrationBridge";
  std::string br = kIntegrationBridge;
  // The tool alone, its lines picked here: its exit status decides.
  std::string cmd = P() + "ovs-vsctl list br";
  std::string reply, errors;
  std::vector<std::string> lines;
  if (RunListing(cmd, {"external_ids"}, "", lines, reply, errors) != 0) {
    error = "failed to read the integration bridge: " + RunFailure("ExecuteCmd(" + cmd + ")", -1, reply) +
            StderrTail(errors);
    ORVA_ERROR("44019", "[%s] integration bridge error %s", fn, error.c_str());
    return false;
  }
  for (const auto &line : lines) {
    // The id may be printed bare or in quotes, so both forms are looked for. The character after
    // it must close the map or begin its next entry; without that test, an id that only begins
    // with this name would pass for the integration bridge.
    for (const std::string &id : {"bridge-id=" + br, "bridge-id=\"" + br + "\""}) {
      size_t at = line.find(id);
      size_t end = at + id.size();
      if (at != std::string::npos && end < line.size() && (line[end] == '}' || line[end] == ',')) {
        ORVA_INFO("[%s] integration bridge already created", fn);
        return true;
      }
    }
  }
  // Bridge and settings go in one ovs-vsctl call, so the bridge does not come into being without
  // the id that the search above relies on. With fail_mode=secure, Open vSwitch does not fall back
  // to plain switching of its own when no controller is connected.
  cmd = P() + "ovs-vsctl add-br " + br + " -- set bridge " + br + " external_ids:bridge-id=" + br + " fail_mode=secure";
  int ret = HostCmdRunner().Run(cmd, reply, &errors);
  if (ret != 0) {
    std::string text = cmd + "failed with return code [" + Util::Int2String(ret) + "], reply:[" + reply + "] errno:[" +
                       strerror(errno) + "]" + StderrTail(errors);
    // Only logged, as a bridge of that name made by hand (without the id)
    // has always been left alone.
    ORVA_ERROR("44019", "[%s] integration bridge error %s", fn, text.c_str());
  }
  return true;
}

// The entry that AddVtepDhcpConfig writes for 'vtep', and how it begins.
std::string DhcpEntryStart(const std::string &vtep) { return "interface \"" + vtep + "\" {"; }

}  // namespace

// Takes a bridge down from the outside in: the NICs go back to the host first, then the endpoints,
// then the bridge. An uplink that cannot be moved back ends the call, because deleting the bridge
// would take the ports on it along. A failed endpoint is only noted and the bridge is still
// deleted, so true means that the bridge is gone, not that _errors gained nothing.
bool HostConfigTaskKvm::RemoveHostSwitch(const std::string &bridge,
                                         const std::map<std::string, std::string> &interfaces, bool isStatic) {
  const char *fn = "ApplyHostSwitch";
  std::string error;
  std::map<std::string, std::vector<std::string>> uplinks;
  if (!GetOrvUplink(bridge, interfaces, uplinks, error)) {
    error = "failed in reading uplinks on stale bridge [" + bridge + "]:" + error;
    ORVA_ERROR("44023", "[%s] %s", fn, error.c_str());
    _errors.push_back(error);
    return false;
  }
  if (!RemoveUplink(bridge, uplinks, error)) {
    error = "failed in deleting orv-mgmt ports on [" + bridge + "]:" + error;
    ORVA_ERROR("44036", "[%s] [%s]", fn, error.c_str());
    _errors.push_back(error);
    return false;
  }
  std::set<std::string> vteps;
  if (!GetOrvVtep(bridge, vteps, error)) {
    _errors.push_back(error);
    return false;
  }
  for (const auto &v : vteps) {
    StopDhclient(v);
    // A failed stop is only a warning, as the port itself is deleted next.
    if (!IntfStartStop(v, false, error)) {
      ORVA_WARN("[%s] failed to stop vtep [%s] network: %s", fn, v.c_str(), error.c_str());
    }
    if (UpdateCommand(P() + "ovs-vsctl del-port " + W(bridge) + " " + W(v), error)) {
      // The configuration files change only once the port is gone; if the deletion fails, the port
      // keeps its stanza and its DHCP entry. The MTU of 0 stands for none given.
      if (UpdateInterfacesFile(v, "", "", "", "", true, 0, error)) {
        if (Util::IsUbuntu() && !isStatic) {
          RemoveVtepDhcpConfig(v);
        }
      } else {
        ORVA_ERROR("44018", "[%s] failed to update interfaces file for vtep [%s]: %s", fn, v.c_str(), error.c_str());
        _errors.push_back("failed to update interfaces file vtep [" + v + "]: " + error);
      }
    } else {
      ORVA_ERROR("44013", "[%s] failed to delete vtep [%s]: %s", fn, v.c_str(), error.c_str());
      _errors.push_back("failed to delete vtep [" + v + "]: " + error);
    }
  }
  if (!UpdateCommand(P() + "ovs-vsctl del-br " + W(bridge), error)) {
    ORVA_ERROR("44004", "[%s] failed to delete pif bridge [%s]: %s", fn, bridge.c_str(), error.c_str());
    _errors.push_back("failed to delete bridge [" + bridge + "]: " + error);
    return false;
  }
  ORVA_VERBOSE("[%s] deleted bridge [%s]", fn, bridge.c_str());
  return true;
}

// Works out the difference between the bridges of the host and those of the request. With bridges
// 0 and 1 on the host and only switch 0 asked for, 0 is recorded as realised and 1 is removed;
// with 0 on the host and both asked for, 1 is added. Stale bridges go before new ones are made,
// and the first failure in either loop ends the step, before the integration bridge is looked at.
void HostConfigTaskKvm::ApplyHostSwitch(const std::map<std::string, RequestedSwitch> &switches,
                                        const std::map<std::string, std::string> &interfaces) {
  const char *fn = "ApplyHostSwitch";
  std::set<std::string> bridges;
  std::string error;
  if (!GetBridge(bridges, error)) {
    _errors.push_back("Cannot read bridge list: " + error);
    return;
  }
  std::set<std::string> names;
  for (const auto &entry : switches) {
    names.insert(entry.first);
  }
  ORVA_VERBOSE("[%s] bridges=[%s] switches=[%s]\n", fn, Util::ToString(bridges).c_str(),
               Util::ToString(names).c_str());
  // Uses at(), which throws for an unknown bridge, so it may be called only with names that come
  // from 'switches'.
  auto record = [&](const std::string &bridge) {
    RealizedSwitch &r = _realized[bridge];
    r._switchName = switches.at(bridge).name;
    r._tzIds = switches.at(bridge).zones;
  };
  std::vector<std::string> toAdd;
  for (const auto &bridge : names) {
    // Erasing does two jobs: it tells whether the bridge exists, and it leaves in 'bridges' just
    // those that no switch of the request claims.
    if (bridges.erase(bridge)) {
      record(bridge);
    } else {
      toAdd.push_back(bridge);
    }
  }
  ORVA_VERBOSE("[%s] to be deleted:[%s] to be added:[%s]\n", fn, Util::ToString(bridges).c_str(),
               Util::ToString(toAdd).c_str());
  for (const auto &bridge : bridges) {
    // A stale bridge is in no request: its endpoints count as not static.
    if (!RemoveHostSwitch(bridge, interfaces, false)) {
      return;
    }
  }
  for (const auto &bridge : toAdd) {
    if (!UpdateCommand(P() + "ovs-vsctl add-br " + W(bridge), error)) {
      ORVA_ERROR("44003", "[%s] failed to add pif bridge [%s]: %s", fn, bridge.c_str(), error.c_str());
      _errors.push_back("failed to add bridge [" + bridge + "]: " + error);
      return;
    }
    record(bridge);
    // Noted only after add-br worked: RemoveAddedBridges deletes what is listed here, and a bridge
    // that was there before this run must not be among it.
    _addedBridges.push_back(bridge);
    ORVA_VERBOSE("[%s] added bridge [%s]", fn, bridge.c_str());
  }
  if (!CreateIntegrationBridge(error)) {
    _errors.push_back(error);
  }
}

// Stops at the first uplink that fails; the ones before it stay moved back. Their NICs are kept in
// _movedBack, so that the closing check of ApplyHostConfig also covers those that the request no
// longer uses.
bool HostConfigTaskKvm::RemoveUplink(const std::string &bridge,
                                     const std::map<std::string, std::vector<std::string>> &uplinks,
                                     std::string &error) {
  for (const auto &entry : uplinks) {
    if (!MoveNicsBack(bridge, entry.first, entry.second, _journal, error)) {
      return false;
    }
    _movedBack.insert(entry.second.begin(), entry.second.end());
  }
  return true;
}

// Keeps an uplink only when its NICs are just the requested ones, whatever their order: an uplink
// of eth2 and eth1 serves a request for eth1 and eth2. One that holds only eth1 is taken down, and
// a new uplink is made with both. 'bridgeUplink' tells ApplyTeamingToUplink which port to set up
// and stays empty when there is none.
void HostConfigTaskKvm::ApplyPnicToHostSwitch(const std::string &bridge, const std::string &nameSpace,
                                              const std::map<std::string, std::string> &uplinks,
                                              const UplinkProfileMsg &,
                                              const std::map<std::string, std::string> &interfaces,
                                              std::string &bridgeUplink) {
  const char *fn = "ApplyPnicToHostSwitch";
  std::map<std::string, std::vector<std::string>> existingUplink;
  std::string error;
  std::vector<std::string> pnics;
  for (const auto &u : uplinks) {
    pnics.push_back(u.second);
  }
  // Both lists are sorted before they are compared as text, since the map yields the NICs in the
  // order of their uplink names.
  std::sort(pnics.begin(), pnics.end());
  if (!GetOrvUplink(bridge, interfaces, existingUplink, error)) {
    ORVA_ERROR("44024", "[%s] GetOrvUplink failed: %s", fn, error.c_str());
    _errors.push_back(error);
    return;
  }
  // A NIC that cannot move is refused before anything changes, also
  // before stale uplinks go.
  std::set<std::string> members;
  for (const auto &u : existingUplink) {
    members.insert(u.second.begin(), u.second.end());
  }
  if (!CheckNicsMovable(pnics, members, error)) {
    ORVA_ERROR("44038", "[%s] [%s]", fn, error.c_str());
    _errors.push_back(error);
    return;
  }
  std::string pnicStr = Util::ToString(pnics);
  bool found = false;
  for (auto it = existingUplink.begin(); it != existingUplink.end(); ++it) {
    std::sort(it->second.begin(), it->second.end());
    if (Util::ToString(it->second) == pnicStr) {
      bridgeUplink = it->first;
      // The name is copied before the entry goes, and the loop ends at once because erase
      // invalidates 'it'. Whatever is still in the map afterwards is stale and is removed below.
      existingUplink.erase(it);
      found = true;
      break;
    }
  }
  if (!RemoveUplink(bridge, existingUplink, error)) {
    error = "failed in deleting stale uplink on [" + bridge + "]:" + error;
    ORVA_ERROR("44037", "[%s] [%s]", fn, error.c_str());
    _errors.push_back(error);
    return;
  }
  if (found) {
    // The uplink is there; it carries the host only with its management
    // ports realised.
    if (MgmtPortsRealized(bridge, pnics, error)) {
      _realized[bridge]._pnics = pnics;
    } else {
      ORVA_ERROR("44039", "[%s] [%s]", fn, error.c_str());
      _errors.push_back(error);
    }
    return;
  }
  // A switch without NICs is a valid request; the uplinks it had were removed above.
  if (pnics.empty()) {
    ORVA_VERBOSE("[%s] no pnic is specified on bridge [%s], skip uplink creation", fn, bridge.c_str());
    return;
  }
  if (!MoveNicsToBridge(bridge, nameSpace, pnics, _journal, bridgeUplink, error)) {
    _errors.push_back(error);
    // The empty name makes the teaming step skip this bridge and not report a second error for the
    // same cause.
    bridgeUplink.clear();
    return;
  }
  _realized[bridge]._pnics = pnics;
}

// Applies a policy only to a bond, that is, from two NICs up. Exactly one active uplink is
// accepted. With one LAG in the profile, that uplink must be the LAG itself and LACP is set on the
// port. Without a LAG the port becomes active-backup: given up1 on eth1, up2 on eth2 and up2
// active, the bond mode is set first and eth2 is then made the active member. All other
// combinations are refused with a text in _errors.
void HostConfigTaskKvm::ApplyTeamingToUplink(const std::string &bridge, const std::string &bridgeUplink,
                                             const std::map<std::string, std::string> &uplinks,
                                             const UplinkProfileMsg &profile) {
  const char *fn = "ApplyTeamingToUplink";
  if (uplinks.size() < 2) {
    ORVA_VERBOSE("[%s] Not a bond, skip teaming setting", fn);
    return;
  }
  if (bridgeUplink.empty()) {
    // The uplink step failed and said why; there is no port to team.
    ORVA_VERBOSE("[%s] no uplink port on [%s], skip teaming setting", fn, bridge.c_str());
    return;
  }
  ORVA_VERBOSE("[%s] apply teaming policy to uplink [%s]...\n", fn, bridgeUplink.c_str());
  auto reject = [&](const char *code, const std::string &text) {
    ORVA_ERROR(code, "[%s] %s", fn, text.c_str());
    _errors.push_back(text);
  };
  if (profile.teaming_policy() == UplinkProfileMsg::LOADBALANCE_PORT_ID) {
    reject("44031", "load-balance teaming policy is not supported");
    return;
  }
  if (profile.active_size() != 1) {
    reject("44025", "expecting one active uplink instead of [" + Util::Int2String(profile.active_size()) +
                        "] in a failover teaming policy");
    return;
  }
  const UplinkMsg &active = profile.active(0);
  std::string error;
  // Sets one option on the uplink port. The LACP settings are recorded as "failover" too, so the
  // reply names the failover policy for them.
  auto setPort = [&](const std::string &setting, const char *code) {
    if (UpdateCommand(P() + "ovs-vsctl set port " + W(bridgeUplink) + " " + setting, error)) {
      _realized[bridge]._teaming = "failover";
      ORVA_VERBOSE("[%s] applied %s teaming policy to [%s]", fn, setting.c_str(), bridgeUplink.c_str());
      return true;
    }
    ORVA_ERROR(code, "[%s] failed to apply %s teaming policy to [%s]: %s", fn, setting.c_str(), bridgeUplink.c_str(),
               error.c_str());
    _errors.push_back("failed to apply " + setting + " teaming policy to [" + bridgeUplink + "]: " + error);
    return false;
  };
  if (profile.lags_size() == 1) {
    const LagConfigMsg &lag = profile.lags(0);
    if (active.type() != UplinkMsg::LAG) {
      reject("44026", "Wrong active uplink type. Expected to have lag type.");
    } else if (active.name() != lag.name()) {
      reject("44027", "Wrong uplink active uplink name " + active.name() + ". Expected LAG name " + lag.name() +
                          " as uplink name.");
    } else if (profile.standby_size() != 0) {
      reject("44028", "Wrong uplink configuration. Standby list should be empty along with lag configuration.");
    } else if (lag.mode() == LagConfigMsg::ACTIVE) {
      setPort("lacp=active", "44006");
    } else {
      setPort("lacp=passive", "44007");
    }
    return;
  }
  if (profile.lags_size() > 1) {
    reject("44029", "multiple LAG configuration is not supported");
    return;
  }
  // The profile names an uplink, not a device; the request's map gives the NIC behind it. Looking
  // it up before the first command means that an unknown name changes nothing on the port.
  auto nic = uplinks.find(active.name());
  if (nic == uplinks.end()) {
    reject("44030", "the active uplink [" + active.name() + "] has no pnic connection");
    return;
  }
  if (!UpdateCommand(P() + "ovs-vsctl set port " + W(bridgeUplink) + " bond_mode=active-backup", error)) {
    ORVA_ERROR("44005", "[%s] failed to apply bond_mode=active-backup teaming policy to [%s]: %s", fn,
               bridgeUplink.c_str(), error.c_str());
    _errors.push_back("failed to apply bond_mode=active-backup teaming policy to [" + bridgeUplink + "]: " + error);
    return;
  }
  const std::string &d = nic->second;
  // This form of Run collects standard output only, so 2>&1 brings the tool's error text into the
  // reply, where the message below can show it.
  std::string cmd = P() + "ovs-appctl -t ovs-vswitchd bond/set-active-slave " + W(bridgeUplink) + " " + W(d) + " 2>&1";
  ORVA_VERBOSE("[%s] cmd=[%s]\n", fn, cmd.c_str());
  std::string reply;
  int ret = HostCmdRunner().Run(cmd, reply);
  // The text decides, not the exit status: "no change" means that the NIC was the active one
  // already and counts as success. Any other output is a failure, also when it merely adds to
  // these words.
  if (ret != -1 && (reply == "done\n" || reply == "no change\n")) {
    _realized[bridge]._teaming = "failover";
    return;
  }
  orv::Logger(orv::LVL_ERROR)
      .subcomp(getThreadLoggerPrifix().c_str())
      .tag("errorCode:ZUBERR_HOSTCFG_SET_ACTIVE_UPLINK")
      .put("[%s] failed to set active uplink [%s] in failover teaming policy: reply=[%s]", fn, d.c_str(),
           reply.c_str());
  _errors.push_back("failed to set active uplink [" + d + "] in failover teaming policy: " + reply);
}

// The unnamed argument is the MAC address, which is not written to the files; ApplyOrvVtep sets it
// on the port. A non-empty 'ip' marks the interface as having a fixed address. Without a parser
// for this host the call fails with the text that Parser left in 'error'.
bool HostConfigTaskKvm::UpdateInterfacesFile(const std::string &vtep, const std::string &ip, const std::string &netmask,
                                             const std::string &gateway, const std::string &, bool remove, int mtu,
                                             std::string &error) {
  NetworkConfigParser *parser = Parser(error);
  // No MTU in the request: the files keep the MTU they have.
  std::string mtuText = mtu > 0 ? Util::Int2String(mtu) : "";
  return parser && parser->ApplyInterfaceConfig(vtep, remove, mtuText, !ip.empty(), ip, gateway, netmask, error);
}

// Adds the entry once: when it is there already, the file is not touched. The entry makes dhclient
// ask for the subnet mask and the broadcast address only, so it requests no router for the
// endpoint. Success returns from inside; every failure falls through to the one log line at the
// end and does not reach _errors, so it does not fail the request.
void HostConfigTaskKvm::AddVtepDhcpConfig(const std::string &vtep) {
  const char *fn = "AddVtepDhcpConfig";
  const std::string &path = _paths.dhclientConf;
  std::string content, error;
  // The name is written between quotes into the file, so one holding a quote or a newline would
  // change the entries around it.
  if (!IsValidIfName(vtep)) {
    error = "refused interface name [" + Printable(vtep) + "]";
  } else if (NetworkConfigParser::ReadFile(fn, path, content, error)) {
    if (content.find(DhcpEntryStart(vtep)) != std::string::npos) {
      return;
    }
    // Without this, a file whose last line has no newline would get the entry glued to that line.
    if (!content.empty() && content.back() != '\n') {
      content += '\n';
    }
    content += DhcpEntryStart(vtep) + " request subnet-mask, broadcast-address; }\n";
    if (NetworkConfigParser::ReplaceFileAs(P(), fn, path, content, error)) {
      return;
    }
  }
  ORVA_ERROR("44001", "[%s] Failed to add dhclient config for vtep [%s], cmd = [%s], error = [%s]", fn, vtep.c_str(),
             ("append to " + path).c_str(), error.c_str());
}

// Copies the file without the endpoint's entry and replaces it only when there was one. As with
// adding, a failure is logged and does not fail the request.
void HostConfigTaskKvm::RemoveVtepDhcpConfig(const std::string &vtep) {
  const char *fn = "RemoveVtepDhcpConfig";
  const std::string &path = _paths.dhclientConf;
  std::string content, error;
  if (NetworkConfigParser::ReadFile(fn, path, content, error)) {
    if (content.find(DhcpEntryStart(vtep)) == std::string::npos) {
      return;
    }
    std::string out;
    bool inEntry = false;
    for (const auto &line : NetworkConfigParser::Lines(content)) {
      size_t at = line.find(DhcpEntryStart(vtep));
      if (!inEntry && at != std::string::npos) {
        // An entry closed on its own line, as AddVtepDhcpConfig writes it, drops just that line.
        // One spread over several lines sets 'inEntry', and the lines are dropped up to and
        // including the first that holds a closing brace.
        inEntry = line.find('}', at + DhcpEntryStart(vtep).size()) == std::string::npos;
        continue;
      }
      if (inEntry) {
        inEntry = line.find('}') == std::string::npos;
        continue;
      }
      out += line + "\n";
    }
    if (NetworkConfigParser::ReplaceFileAs(P(), fn, path, out, error)) {
      return;
    }
  }
  ORVA_ERROR("44002", "[%s] Failed to remove dhclient config for vtep [%s], cmd = [%s], error = [%s]", fn, vtep.c_str(),
             ("edit of " + path).c_str(), error.c_str());
}

// Makes or updates one endpoint port and returns its name in 'vtep', which is set before anything
// can fail, so the caller can use it after an error as well. The order is port, configuration
// files, MAC address; bringing the interface up is left to the caller.
bool HostConfigTaskKvm::ApplyOrvVtep(const std::string &bridge, const std::string &nameSpace,
                                     const std::string &deviceName, const std::string &ip, const std::string &netmask,
                                     const std::string &gateway, const std::string &vlan, const std::string &mac,
                                     int mtu, const std::set<std::string> &existingVteps, std::string &vtep,
                                     std::string &error) {
  const char *fn = "ApplyOrvVtep";
  vtep = deviceName;
  if (vtep.empty()) {
    // Takes the lowest free number. In namespace "0", with number 0 taken, the name is the prefix
    // followed by "1.0".
    for (int n = 0;; n++) {
      vtep = kVtepPrefix + Util::Int2String(n) + "." + nameSpace;
      if (!existingVteps.count(vtep)) {
        break;
      }
    }
  }
  std::string v = W(vtep);
  if (!existingVteps.count(vtep)) {
    if (!UpdateCommand(P() + "ovs-vsctl add-port " + W(bridge) + " " + v + " tag=" + vlan + " -- set interface " + v +
                           " type=internal",
                       error)) {
      return false;
    }
    if (Util::IsUbuntu()) {
      std::string reply;
      // The key is written with slashes because the endpoint's name may hold a dot, which sysctl
      // would otherwise read as a separator. With arp_notify the kernel announces the address when
      // the interface comes up, so this is done before the caller starts it. A line that cannot
      // run is logged only.
      if (HostCmdRunner().Run(P() + "sysctl -w net/ipv4/conf/" + v + "/arp_notify=1", reply) == -1) {
        ORVA_ERROR("44014", "[%s] Failed to enable arp_notify for vtep [%s]. Reply = [%s]", fn, vtep.c_str(),
                   reply.c_str());
      }
    }
  } else {
    ORVA_VERBOSE("[%s] updating existing vtep [%s] with vlan [%s] ...", fn, vtep.c_str(), vlan.c_str());
    std::string current;
    if (!GetObjectProperty("port", vtep, "tag", current, error)) {
      return false;
    }
    // The tag is written only when it differs, so an endpoint that already has its VLAN is left
    // alone.
    if (current != vlan && !UpdateCommand(P() + "ovs-vsctl set port " + v + " tag=" + vlan, error)) {
      return false;
    }
  }
  if (!UpdateInterfacesFile(vtep, ip, netmask, gateway, mac, false, mtu, error)) {
    return false;
  }
  if (!mac.empty()) {
    ORVA_VERBOSE("[%s] setting vtep [%s] mac [%s]...", fn, vtep.c_str(), mac.c_str());
    // The escapes leave a backslash and a quote for the shell, which hands ovs-vsctl a literal
    // quote on each side of the address, so that it reads the whole address as one string.
    return UpdateCommand(P() + "ovs-vsctl set interface " + v + " mac=\\\"" + W(mac) + "\\\"", error);
  }
  return true;
}

// Removes the endpoints that the request no longer names, then applies the ones it does. Reading
// the ports and, where wanted, the MAC address comes first, so that a failure there returns before
// anything has changed. Later failures concern one endpoint each: they go to _errors and the loops
// carry on with the next.
void HostConfigTaskKvm::ApplyVtepOnHostSwitch(const std::string &bridge, const std::string &nameSpace,
                                              const std::vector<VtepMsg> &vteps, const std::string &transportVlan,
                                              const std::string &netmask, const std::string &gateway,
                                              const std::map<std::string, std::string> &pnics, bool isStaticVtep,
                                              int mtu, const std::set<std::string> &refused) {
  const char *fn = "ApplyVtepOnHostSwitch";
  std::set<std::string> existingVteps;
  std::string error;
  if (!GetOrvVtep(bridge, existingVteps, error)) {
    _errors.push_back(error);
    return;
  }
  std::string mac;
  // The map is ordered by uplink name, so the address comes from the NIC of the first name, not of
  // the first entry in the message.
  if (vtepMacOverride && !pnics.empty() && !GetMac(pnics.begin()->second, mac, error)) {
    _errors.push_back(error);
    return;
  }
  RealizedSwitch &r = _realized[bridge];
  r._transportVlan = std::atoi(transportVlan.c_str());
  r._netmask = netmask;
  // A refused entry is not an absent one: its port stays. One refused
  // without a name may stand for any of the ports, so all of them stay.
  std::set<std::string> removeVteps;
  if (!refused.count("")) {
    removeVteps = existingVteps;
    // An entry without a device name protects no port here. A port that an earlier run named by
    // itself is thus removed, its name becomes free below, and the new port can get the same name
    // again.
    for (const auto &v : vteps) {
      removeVteps.erase(v.device());
    }
    for (const auto &name : refused) {
      removeVteps.erase(name);
    }
  }
  for (const auto &name : removeVteps) {
    // The DHCP client and the interface are stopped while the port and its configuration still
    // exist; the port goes next and the configuration last.
    StopDhclient(name);
    if (!IntfStartStop(name, false, error)) {
      ORVA_WARN("[%s] failed to stop vtep [%s] network: %s", fn, name.c_str(), error.c_str());
    }
    if (!UpdateCommand(P() + "ovs-vsctl del-port " + W(bridge) + " " + W(name), error)) {
      ORVA_ERROR("44013", "[%s] failed to delete vtep [%s]: %s", fn, name.c_str(), error.c_str());
      _errors.push_back("failed to delete vtep [" + name + "]: " + error);
      // The name stays in existingVteps when a removal step fails, so an endpoint without a name
      // is not given the name of a port that may still be there.
      continue;
    }
    if (!UpdateInterfacesFile(name, "", "", "", "", true, mtu, error)) {
      ORVA_ERROR("44018", "[%s] failed to update interfaces file for vtep [%s]: %s", fn, name.c_str(), error.c_str());
      _errors.push_back("failed to update interfaces file vtep [" + name + "]: " + error);
      continue;
    }
    if (Util::IsUbuntu() && !isStaticVtep) {
      RemoveVtepDhcpConfig(name);
    }
    existingVteps.erase(name);
  }
  // Names handed out in this run count as taken, so that two endpoints
  // without a device name get two ports.
  std::set<std::string> taken = existingVteps;
  for (const auto &v : vteps) {
    std::string vtep;
    if (ApplyOrvVtep(bridge, nameSpace, v.device(), v.ip(), netmask, gateway, transportVlan, mac, mtu, taken, vtep,
                     error)) {
      // Holds the requested address, which is empty for an endpoint that gets its address by DHCP;
      // the reply shows it that way.
      r._vteps[vtep] = v.ip();
      ORVA_VERBOSE("[%s] applied vtep [%s]\n", fn, vtep.c_str());
      if (Util::IsUbuntu() && !isStaticVtep) {
        // Written before the interface is started below, since a DHCP client started then reads
        // its configuration at its start.
        AddVtepDhcpConfig(vtep);
      }
    } else {
      _errors.push_back(error);
      ORVA_ERROR("44012", "[%s] failed to create vtep [%s]: %s\n", fn, v.device().c_str(), error.c_str());
    }
    // Also done after a failure: the port may exist although a later part of ApplyOrvVtep failed,
    // so the next endpoint without a name must get another one.
    taken.insert(vtep);
    if (!IntfStartStop(vtep, true, error)) {
      ORVA_ERROR("44017", "[%s] failed to start vtep [%s] network: %s", fn, vtep.c_str(), error.c_str());
      _errors.push_back("failed to start vtep [" + vtep + "]: " + error);
    }
  }
}

// Finds the control socket of the LLDP daemon by listing its folder, then tells the daemon to
// start or stop. If the listing gives "orv-lldpd.ctl", the second line addresses that file in
// lldpDir with lldpd/start or lldpd/stop. Each way to fail fills 'failure' and meets at the end,
// where it is logged and put in _errors.
void HostConfigTaskKvm::ApplyLldpConfig(const LldpProfileMsg &lldpProfileMsg) {
  const char *fn = "ApplyLldpConfig";
  std::string cmd = P() + "ls " + W(_paths.lldpDir) + " | grep " + kLldpSocket;
  std::string reply, failure;
  int ret = HostCmdRunner().Run(cmd, reply);
  if (ret == -1) {
    failure = RunFailure("ExecuteCmd(" + cmd + ")", ret, reply);
  } else if (!StartsWith(reply, kLldpSocket)) {
    failure = "ExecuteCmd(" + cmd + ") failed with reply:[" + reply + "]";
  } else {
    // The listing ends with a newline, which must not become part of the socket's path.
    reply.erase(std::remove(reply.begin(), reply.end(), '\n'), reply.end());
    cmd = P() + "ovs-appctl -t " + W(_paths.lldpDir + "/" + reply) +
          (lldpProfileMsg.send_enabled() ? " lldpd/start" : " lldpd/stop");
    std::string out, errors;
    ret = HostCmdRunner().Run(cmd, out, &errors);
    // The daemon refusing the command (or gone since the listing) is a
    // failure as much as a line that could not run.
    if (ret == 0) {
      return;
    }
    failure = RunFailure("ExecuteCmd(" + cmd + ")", ret, out) + StderrTail(errors);
  }
  ORVA_ERROR("44010", "[%s] failed to configure LLDP: %s", fn, failure.c_str());
  _errors.push_back("failed to configure LLDP: " + failure);
}

namespace {

void Refuse(std::vector<std::string> &refusals, const std::string &bridge, const std::string &field,
            const std::string &value, const char *why) {
  refusals.push_back("refused " + field + " [" + Printable(value) + "] of host switch [" + bridge + "]: " + why);
}

}  // namespace

// Copies the message into one entry per switch and checks the values before they reach a command
// line or a file. A bad value does not stop the others. It is described in 'refusals' and marked
// by its reach: pnicsOk turns off the uplink and teaming steps, vtepsOk the whole endpoint step,
// refusedVteps holds single endpoints, and a bad MTU is simply not taken over.
std::map<std::string, HostConfigTaskKvm::RequestedSwitch> HostConfigTaskKvm::RequestedSwitches(
    const HostConfigMsg &msg, std::vector<std::string> &refusals) {
  std::map<std::string, RequestedSwitch> switches;
  for (int i = 0; i < msg.host_switches_size(); i++) {
    const HostSwitchMsg &hs = msg.host_switches(i);
    // The bridge is named by the position in the message, so the order of the switches matters:
    // when the first of two is dropped, the second becomes number 0 in the next request.
    std::string bridge = kBridgePrefix + Util::Int2String(i);
    RequestedSwitch &c = switches[bridge];
    c.nameSpace = Util::Int2String(i);
    c.name = hs.switch_name();
    c.vlan = Util::Int2String(hs.transport_vlan());
    c.netmask = hs.subnet_mask();
    c.gateway = hs.default_gateway();
    c.isStatic = hs.vtep_on_static_ip();
    for (const PhysicalNicMsg &nic : hs.pnics()) {
      if (!IsValidIfName(nic.device_name())) {
        Refuse(refusals, bridge, "pnic device_name", nic.device_name(), "not an interface name");
        c.pnicsOk = false;
      }
      // Keyed by uplink name, which is what the teaming profile refers to; if two NICs carry the
      // same uplink name, the later one stays.
      c.pnics[nic.uplink_name()] = nic.device_name();
    }
    c.teaming = hs.host_switch_profiles().uplink_profile();
    c.lldp = hs.host_switch_profiles().lldp_profile();
    for (const VtepMsg &v : hs.vteps()) {
      // An empty name is allowed, as ApplyOrvVtep then picks one. A given name must have the
      // endpoint prefix, which keeps a request from naming some other interface of the host here.
      if (!v.device().empty() && (!IsValidIfName(v.device()) || !StartsWith(v.device(), kVtepPrefix))) {
        Refuse(refusals, bridge, "vtep device", v.device(), "not an interface name beginning with orv-vtep");
        c.refusedVteps.insert(v.device());
      } else if (!v.ip().empty() && !IsValidIpv4(v.ip())) {
        Refuse(refusals, bridge, "vtep ip", v.ip(), "not an IPv4 address");
        // The name may be empty here. An empty entry in this set makes ApplyVtepOnHostSwitch keep
        // all existing ports.
        c.refusedVteps.insert(v.device());
      } else {
        c.vteps.push_back(v);
      }
    }
    if (!hs.subnet_mask().empty() && !IsValidIpv4(hs.subnet_mask())) {
      Refuse(refusals, bridge, "subnet_mask", hs.subnet_mask(), "not an IPv4 mask");
      c.vtepsOk = false;
    }
    if (!hs.default_gateway().empty() && !IsValidIpv4(hs.default_gateway())) {
      Refuse(refusals, bridge, "default_gateway", hs.default_gateway(), "not an IPv4 address");
      c.vtepsOk = false;
    }
    if (hs.transport_vlan() < 0 || hs.transport_vlan() > 4095) {
      Refuse(refusals, bridge, "transport_vlan", Util::Int2String(hs.transport_vlan()), "not a VLAN id (0-4095)");
      c.vtepsOk = false;
    }
    // 0 is accepted as no MTU given. Otherwise both bounds are included: 68 and 65535 pass, 67 is
    // refused.
    if (hs.mtu() != 0 && (hs.mtu() < 68 || hs.mtu() > 65535)) {
      Refuse(refusals, bridge, "mtu", Util::Int2String(hs.mtu()), "not within 68-65535");
    } else {
      c.mtu = hs.mtu();
    }
    c.zones.assign(hs.transportzone_id().begin(), hs.transportzone_id().end());
  }
  return switches;
}

// A run with a failed step takes off again the bridges it added, so that
// the host keeps the bridges it had; the failed steps stay in the reply.
void HostConfigTaskKvm::RemoveAddedBridges(const std::map<std::string, RequestedSwitch> &switches) {
  const char *fn = "RemoveAddedBridges";
  if (_addedBridges.empty()) {
    return;
  }
  // This run made interfaces of its own: the table read at its start
  // lacks them.
  std::map<std::string, std::string> interfaces;
  std::string failure;
  if (!GetInterfaces(interfaces, failure)) {
    failure = "failed to remove the bridges [" + Util::ToString(_addedBridges) + "] of the failed request: " + failure;
    ORVA_ERROR("44043", "[%s] %s", fn, failure.c_str());
    _errors.push_back(failure);
    return;
  }
  // Goes backwards, so the bridge added last is the first to go. One that cannot be removed stays
  // in _realized, so the reply still lists it, and RemoveHostSwitch has put the reason in _errors.
  for (auto it = _addedBridges.rbegin(); it != _addedBridges.rend(); ++it) {
    auto s = switches.find(*it);
    if (RemoveHostSwitch(*it, interfaces, s != switches.end() && s->second.isStatic)) {
      _realized.erase(*it);
      ORVA_INFO("[%s] removed bridge [%s] of the failed request", fn, it->c_str());
    }
  }
  _addedBridges.clear();
}

// Runs one request from start to end; both arguments are ignored. It returns true only with an
// empty _errors, so a request with a refused value returns false even when all its steps worked.
// The members are reset first, which keeps results of an earlier run out of this reply.
bool HostConfigTaskKvm::ApplyHostConfig(bool, bool) {
  const char *fn = "ApplyHostConfig";
  int64_t start = Util::GetTime();
  _realized.clear();
  _errors.clear();

  _addedBridges.clear();
  _movedBack.clear();

  std::string failure;
  // A record left by a run that was killed puts the host back first: this
  // request starts from the host as it was.
  if (!HostConfigJournal::Recover(failure)) {
    failure = "the host could not be put back after an interrupted change: " + failure;
    ORVA_ERROR("44044", "[%s] %s", fn, failure.c_str());
    _errors.push_back(failure);
    return false;
  }
  std::map<std::string, std::string> interfaces;
  // Read only after Recover, which may change where the host's NICs are; a table read earlier
  // could be out of date.
  if (!GetInterfaces(interfaces, failure)) {
    ORVA_ERROR("44015", "[%s] failed to read pnic: [%s]", fn, failure.c_str());
    _errors.push_back("failed to read pnic");
    return false;
  }

  std::vector<std::string> refused;
  const std::map<std::string, RequestedSwitch> switches = RequestedSwitches(_message, refused);
  for (const auto &text : refused) {
    ORVA_ERROR("44041", "[%s] %s", fn, text.c_str());
    _errors.push_back(text);
  }
  std::set<std::string> names;
  for (const auto &entry : switches) {
    names.insert(entry.first);
  }
  ORVA_VERBOSE("[%s] switches=[%s]\n", fn, Util::ToString(names).c_str());

  // A NIC the request needs and the host does not have refuses it before
  // anything changes: a way back would delete its uplink, then fail to
  // start it and to make the uplink again.
  HostStateJudge::Asked needs;
  std::set<std::string> untouched;
  for (const auto &entry : switches) {
    if (!entry.second.pnicsOk) {
      // The NICs of such a switch hold a refused name and its uplink step will be skipped, so they
      // are not looked for on the host; the bridge is passed to MissingNics as untouched instead.
      untouched.insert(entry.first);
      continue;
    }
    std::vector<std::string> &nics = needs.bridges[entry.first];
    for (const auto &p : entry.second.pnics) {
      nics.push_back(p.second);
    }
  }
  HostStateJudge::Host host;
  // A host that cannot be read here fails the steps that read it.
  if (HostStateJudge::Read(needs, host, failure)) {
    std::vector<std::string> missing = HostStateJudge::MissingNics(needs, untouched, host);
    for (const auto &text : missing) {
      failure = "refused the request before any change: " + text;
      ORVA_ERROR("44038", "[%s] %s", fn, failure.c_str());
      _errors.push_back(failure);
    }
    if (!missing.empty()) {
      return false;
    }
  }

  // A refused value fails only what uses it; a step that fails on the
  // host fails the request.
  const size_t refusals = _errors.size();
  ApplyHostSwitch(switches, interfaces);
  // All uplinks are handled before the first endpoint, so an endpoint that asks for an address by
  // DHCP when it starts already has its bridge's uplink to send through.
  for (const auto &entry : switches) {
    const RequestedSwitch &c = entry.second;
    if (!c.pnicsOk) {
      continue;
    }
    std::string bridgeUplink;
    ApplyPnicToHostSwitch(entry.first, c.nameSpace, c.pnics, c.teaming, interfaces, bridgeUplink);
    ApplyTeamingToUplink(entry.first, bridgeUplink, c.pnics, c.teaming);
  }
  for (const auto &entry : switches) {
    const RequestedSwitch &c = entry.second;
    if (!c.vtepsOk) {
      continue;
    }
    ApplyVtepOnHostSwitch(entry.first, c.nameSpace, c.vteps, c.vlan, c.netmask, c.gateway, c.pnics, c.isStatic, c.mtu,
                          c.refusedVteps);
  }
  // Only one profile is applied, that of the first bridge in the order of the map, whatever the
  // other switches ask for.
  if (!switches.empty()) {
    ApplyLldpConfig(switches.begin()->second.lldp);
  }
  // Runs over what was realised, not over what was asked, so NICs and endpoints that failed
  // earlier are left out. The MTU goes into the reply only when each of them took it.
  for (auto &entry : _realized) {
    auto c = switches.find(entry.first);
    int mtu = c == switches.end() ? 0 : c->second.mtu;
    if (mtu == 0) {
      // The request carried no MTU (or a refused one): nothing changes.
      continue;
    }
    bool ok = true;
    std::string error;
    for (const auto &nic : entry.second._pnics) {
      if (!ApplyMtu(nic, true, mtu, error)) {
        _errors.push_back(error);
        ok = false;
      }
    }
    for (const auto &vtep : entry.second._vteps) {
      if (!ApplyMtu(vtep.first, false, mtu, error)) {
        _errors.push_back(error);
        ok = false;
      }
    }
    if (ok) {
      entry.second._mtu = mtu;
    }
  }
  if (_errors.size() > refusals) {
    // A failed request keeps no NIC move it made, on a bridge it added or
    // on one that was there.
    if (!_journal.PutBackMoves(failure)) {
      failure = "putting back the moved pnics failed: " + failure;
      ORVA_ERROR("44042", "[%s] %s", fn, failure.c_str());
      _errors.push_back(failure);
    } else {
      for (auto &entry : _realized) {
        entry.second._pnics.clear();
      }
    }
    RemoveAddedBridges(switches);
  }
  // The journal is cleared when it is empty or when no step failed. After a failed step it is left
  // alone if it still holds units, so that what could not be put back is not forgotten.
  if (_journal.Empty() || _errors.size() == refusals) {
    _journal.Clear();
  }
  if (_errors.empty()) {
    // A reply of 0 says the host holds what was asked: the judge decides,
    // not the steps that ran (a default route deleted by hand, a port
    // left by an interrupted way back, a record that could not go).
    HostStateJudge::Asked asked;
    // The judge is given the full picture: each requested bridge with its sorted NICs, and an
    // empty list for a switch without any.
    asked.discover = true;
    for (const auto &entry : switches) {
      std::vector<std::string> nics;
      for (const auto &p : entry.second.pnics) {
        nics.push_back(p.second);
      }
      std::sort(nics.begin(), nics.end());
      asked.bridges[entry.first] = nics;
    }
    // A NIC that was taken off an uplink and is used by no requested switch is checked on its own.
    // If eth1 went from bridge 0 to bridge 1, it is already covered by bridge 1 and is not added
    // here.
    for (const auto &nic : _movedBack) {
      bool taken = false;
      for (const auto &b : asked.bridges) {
        taken = taken || std::count(b.second.begin(), b.second.end(), nic) > 0;
      }
      if (!taken) {
        asked.others.insert(nic);
      }
    }
    if (!HostStateJudge::Holds(asked, failure)) {
      failure = "the host does not hold what was asked: " + failure;
      ORVA_ERROR("44046", "[%s] %s", fn, failure.c_str());
      _errors.push_back(failure);
    }
  }
  PerfLog(fn, start);
  return _errors.empty();
}

// Describes what was reached, also after a failure, together with the reasons. The texts are
// joined with a semicolon after each, so "a" and "b" give "a;b;". An empty result is what makes
// the error code EC_SUCCESS, and the code is stored in _error_code as well as in the reply.
HostConfigMsg HostConfigTaskKvm::GenerateReplyProtobuf() {
  HostConfigMsg reply;
  reply.set_config_version(_message.config_version());
  for (const auto &entry : _realized) {
    const RealizedSwitch &r = entry.second;
    HostSwitchMsg *hs = reply.add_host_switches();
    hs->set_switch_id(entry.first);
    hs->set_switch_name(r._switchName);
    hs->set_transport_vlan(r._transportVlan);
    hs->set_subnet_mask(r._netmask);
    hs->set_mtu(r._mtu);
    UplinkProfileMsg *profile = hs->mutable_host_switch_profiles()->mutable_uplink_profile();
    // With no teaming applied, as for a single NIC, the policy field is left unset.
    if (r._teaming == "failover") {
      profile->set_teaming_policy(UplinkProfileMsg::FAILOVER);
    } else if (r._teaming == "lacp_active" || r._teaming == "lacp_passive") {
      profile->set_teaming_policy(UplinkProfileMsg::LOADBALANCE_PORT_ID);
    }
    for (const auto &nic : r._pnics) {
      hs->add_pnics()->set_device_name(nic);
    }
    for (const auto &v : r._vteps) {
      VtepMsg *vtep = hs->add_vteps();
      vtep->set_device(v.first);
      vtep->set_ip(v.second);
    }
    for (const auto &tz : r._tzIds) {
      hs->add_transportzone_id(tz);
    }
  }
  std::string result;
  for (const auto &e : _errors) {
    result += e + ";";
  }
  reply.set_operation_result(result);
  _error_code = result.empty() ? EC_SUCCESS : EC_HOST_CFG_ERROR;
  reply.set_error_code(_error_code);
  return reply;
}

// Gives the rest of the agent a KVM task through the general HostConfigTask type. The object comes
// from new and nothing here keeps hold of it.
HostConfigTask *OrvaUtil::CreateHostConfigTask(ZubMessageSender *sender, const std::string &correlationId,
                                               const std::string &replyTo) {
  return new HostConfigTaskKvm(sender, correlationId, replyTo);
}
