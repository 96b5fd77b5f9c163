#include "NicMove.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <strings.h>
#include <unistd.h>

#include "HostCommands.h"
#include "HostConfigTaskKvm.h"
#include "HostStateJudge.h"
#include "Logger.h"
#include "NetworkConfigParser.h"
#include "OvsQueries.h"
#include "PutBackPlan.h"
#include "UnitPutBack.h"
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
  if (routes.size() > 1) {
    error = "the main table holds " + std::to_string(routes.size()) + " default routes [" +
            HostStateJudge::RoutesText(HostStateJudge::ParseRouteTable(reply)) +
            "]: which one a move of its interface would break cannot be told; leave one";
    return false;
  }
  if (routes.size() == 1 && !IsValidIpv4(routes[0].second)) {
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
  std::string cmd = P() + Vsctl() + "add-port " + W(bridge) + " " + p + " -- set interface " + p +
                    " type=internal  -- set interface " + p + " mac=\\\"" + mac + "\\\"";
  if (!UpdateCommand(cmd, error)) {
    return false;
  }
  std::string failure;
  if (InterfaceError(port, failure)) {
    error = "ExecuteCmd(" + cmd + ") left interface [" + port + "] with error [" + failure + "]";
    std::string undo;
    UpdateCommand(P() + Vsctl() + "--if-exists del-port " + W(bridge) + " " + p, undo);
    return false;
  }
  return true;
}

bool DelPort(const std::string &bridge, const std::string &port, std::string &error) {
  return UpdateCommand(P() + Vsctl() + "--if-exists del-port " + W(bridge) + " " + W(port), error);
}

bool HasMainDefault(const LinkState &state) {
  for (const auto &r : state.routes) {
    if (!r.empty() && r[0] == "default" && std::find(r.begin(), r.end(), "table") == r.end()) {
      return true;
    }
  }
  return false;
}

// Keeps the main table's default route over 'from' as a standby when
// 'intf' is to get one from ifup: ifup fails on a default route of the
// same metric, so the one over 'from' must leave that metric, and a
// standby of another metric keeps the host routed meanwhile (a deletion
// alone left it without a default route for as long as ifup ran, or for
// good when a stop cut ifup off).
bool StandbyDefaultRouteFor(const std::string &from, const LinkState &want, std::string &error) {
  error.clear();
  return from.empty() || !HasMainDefault(want) || StandbyDefaultRoute(from, error);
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
  ORVA_ERROR("44042", "[%s] %s: putting the host back failed: %s", "PutBack", text.c_str(), failure.c_str());
  return text + " (putting the host back failed: " + failure + ")";
}

// While orva stops, the unit under way runs no further command of its
// own: the step under way fails from its next command on, and the unit's
// put-back carries the host while the stop still lets commands start,
// not after every step that is left (slow ones on a loaded host). Wraps
// the runner in use for the unit's life, on the task thread.
class StopGate : public CmdRunner {
 public:
  StopGate() : inner_(HostCmdRunner()) { SetHostCmdRunner(this); }
  ~StopGate() override { SetHostCmdRunner(&inner_); }
  StopGate(const StopGate &) = delete;
  StopGate &operator=(const StopGate &) = delete;
  int Run(const std::string &cmd) override { return Closed() ? 1 : inner_.Run(cmd); }
  int Run(const std::string &cmd, std::string &output, std::string *errors) override {
    if (!Closed()) {
      return inner_.Run(cmd, output, errors);
    }
    output.clear();
    if (errors) {
      *errors = "orva is stopping";
    }
    return 1;
  }
  int Run(const std::string &cmd, const std::string &input, std::string &output) override {
    return Closed() ? 1 : inner_.Run(cmd, input, output);
  }
  // Lets the put-back's commands through.
  bool open = false;

 private:
  bool Closed() const { return !open && Util::Stopping(); }
  CmdRunner &inner_;
};

// The guard of one unit: until Begin the unit has changed nothing and a
// failed step only says why; from Begin it is in the record, and a failed
// step puts the host back first. Each failure writes its error line once.
class UnitGuard {
 public:
  UnitGuard(UnitJournal &journal, HostUnit &unit, const char *fn, std::string &error)
      : journal_(journal), unit_(unit), fn_(fn), error_(error) {}
  // Enters the unit, with the files it will change, in the record.
  bool Begin(const std::vector<std::string> &interfaces) {
    if (!SnapshotFiles(interfaces, unit_, error_) || !journal_.Begin(unit_, error_)) {
      return false;
    }
    entered_ = true;
    return true;
  }
  // A failed step: 'text' becomes the reply's (with what could not be put
  // back); 'code' null writes no line (the step wrote its own). False.
  bool Fail(const char *code, const std::string &text) {
    gate_.open = true;
    error_ = entered_ ? PutBack(journal_, unit_, text) : text;
    entered_ = false;
    if (code) {
      ORVA_ERROR(code, "[%s] [%s]", fn_, error_.c_str());
    }
    return false;
  }
  // The unit completed: it leaves the record.
  bool Done() {
    journal_.End();
    entered_ = false;
    return true;
  }

 private:
  UnitJournal &journal_;
  HostUnit &unit_;
  const char *fn_;
  std::string &error_;
  bool entered_ = false;
  StopGate gate_;
};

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
  if (!parser) {
    return false;
  }
  if (!parser->GetInterfaceConfig(interface, isStatic, mtu, ip, netmask, error)) {
    // The parser says nothing when it finds no stanza.
    error = error.empty() ? "no stanza of [" + interface +
                                "] in the network files (one pulled in by source or source-directory is not read)"
                          : "[" + interface + "]: " + error;
    return false;
  }
  isIpConfigured = !isStatic || !ip.empty();
  return true;
}

namespace {

// Where the NIC's network files name 'address' in a line that the parser
// does not read as the NIC's address ("export IPADDR=...", an "up ip addr
// add" hook): a text that says so, or "" when no line holds it.
std::string UnreadLineWith(const std::string &nic, const std::string &address) {
  std::string error;
  NetworkConfigParser *parser = Parser(error);
  std::vector<NetworkConfigParser::FileCopy> files;
  if (!parser || !parser->Snapshot({nic}, files, error)) {
    return "";
  }
  for (const auto &f : files) {
    for (const auto &line : NetworkConfigParser::Lines(f.content)) {
      size_t at = line.find(address);
      size_t end = at + address.size();
      auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(line[i])) != 0; };
      if (at != std::string::npos && (at == 0 || !digit(at - 1)) && (end == line.size() || !digit(end))) {
        return ": the line [" + Printable(Util::Trim(line, " \t\r\n")) + "] of " + f.path +
               " names it, but orva does not read that line as the address of [" + nic +
               "] (it reads only plain KEY=value lines of an ifcfg file, and the address option of an "
               "interfaces stanza); write the address in that form";
      }
    }
  }
  return "";
}

}  // namespace

bool CheckNicsMovable(const std::vector<std::string> &pnics, const std::set<std::string> &skip, std::string &error) {
  for (const auto &nic : pnics) {
    if (skip.count(nic)) {
      continue;
    }
    std::string port = kMgmtPrefix + nic;
    bool isIpConfigured = false, isStatic = false;
    std::string ignored;
    bool known = GetPnicIpConfigSpec(nic, isIpConfigured, isStatic, ignored);
    bool portConfigured = false, portStatic = false;
    std::string absent;
    if (!(known && isIpConfigured) && GetPnicIpConfigSpec(port, portConfigured, portStatic, absent) &&
        portConfigured) {
      // CheckNicsMovable runs after any record was put back: the address's
      // configuration on the port and not on the NIC is a move cut short
      // with its record gone, and a move now would leave it nowhere.
      std::string on, failure;
      bool portThere = PortBridge(port, on, failure) && !on.empty();
      error = "refused pnic [" + nic + "]: the network files configure its management port [" + port + "]" +
              (portThere ? " (on bridge [" + on + "])" : " (no such port)") +
              " while it is no member of an uplink, and no record of an interrupted change is left: the host was "
              "left half moved. Move the stanza of [" + port + "] back to [" + nic +
              "], bring [" + nic + "] up with it (ifup), delete the port if it is there, and send the request again";
      return false;
    }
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
      std::string address = live.addresses[0].substr(0, live.addresses[0].find(" "));
      std::string unread = UnreadLineWith(nic, address.substr(0, address.find('/')));
      error = "refused pnic [" + nic + "]: it holds the live IPv4 address [" + address + "] that its network " +
              "configuration does not name" + unread;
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
    cmd = P() + Vsctl() + "add-port " + W(bridge) + " " + W(pnics[0]) + " -- set port " + W(pnics[0]) +
          " name=" + W(uplink);
  } else {
    cmd = P() + Vsctl() + "add-bond " + W(bridge) + " " + W(uplink);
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
  const char *fn = "MoveNicsToBridge";
  const std::string preText = "failed to execute pre-step for migrating pnic ip to the transport bridge [" + bridge + "]:";
  const std::string postText =
      "failed to execute post-step for migrating pnic ip to the transport bridge [" + bridge + "]:";
  // What the move will change, read before anything changes.
  HostUnit unit;
  UnitGuard guard(journal, unit, fn, error);
  auto refuse = [&](const std::string &text) { return guard.Fail("44038", preText + text); };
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
      ORVA_VERBOSE("[%s] skip default route update (on pnic [%s] with IP [%s])", fn,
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
    // The ports this move makes, which alone its put-back deletes.
    unit.mgmtPorts[kMgmtPrefix + entry.first] = mac;
  }
  for (const auto &entry : pnicToMigrate) {
    std::string port = kMgmtPrefix + entry.first, on;
    if (!PortBridge(port, on, error)) {
      return refuse("failed to read where port [" + port + "] is: " + error);
    }
    if (on == bridge) {
      // Not this move's: it would fail on it, and its put-back must not
      // delete it (one on another bridge fails the port's add, and a
      // put-back deletes ports of this bridge only).
      return refuse("refused pnic [" + entry.first + "]: its management port [" + port + "] is on bridge [" + on +
                    "] already, and no change of orva made it: delete the port (ovs-vsctl del-port " + on + " " + port +
                    ") and send the request again");
    }
  }
  std::vector<std::string> names = MgmtNames(pnics);
  NoteIfState(names, unit);
  if (!guard.Begin(names)) {
    return refuse(error);
  }

  // Prepared: the NICs' configuration is the management ports', the NICs
  // hold no address.
  for (const auto &nic : plain) {
    if (!SaveOldMTU(nic, error)) {
      ORVA_VERBOSE("[%s] SaveOldMTU failed with error: %s", fn, error.c_str());
      return refuse(error);
    }
  }
  // Make before break: each port comes up holding what its NIC held (the
  // address from its stanza, and the NIC's live addresses and routes in
  // every table, which the stanza may not name) before the NIC lets go,
  // so that a kill between any two commands leaves the addresses on an
  // interface that is up.
  for (const auto &entry : pnicToMigrate) {
    const std::string &nic = entry.first;
    NetworkConfigParser *parser = Parser(error);
    if (!parser || !parser->UpdateAndMigrateIpConfig(nic, kMgmtPrefix + nic, error)) {
      return refuse(error);
    }
  }
  auto post = [&](const std::string &text) { return guard.Fail("44039", postText + text); };
  const bool moveDefault = !setRouteIp.empty();
  for (const auto &entry : pnicToMigrate) {
    std::string port = kMgmtPrefix + entry.first;
    if (!AddMgmtPort(bridge, port, entry.second, error)) {
      return post("failed to add port [" + port + "] to the bridge[" + bridge + "]: " + error);
    }
  }
  for (const auto &entry : pnicToMigrate) {
    const std::string &nic = entry.first;
    std::string port = kMgmtPrefix + nic;
    const LinkState &held = unit.links[nic];
    if (moveDefault && !StandbyDefaultRouteFor(nic, held, error)) {
      return post("failed to set default route [" + setRouteIp + "]: " + error);
    }
    if (!StartIntf(port, error)) {
      return post("failed to start [" + port + "]: " + error);
    }
    if (!ApplyLinkState(port, held, moveDefault, error)) {
      return post("failed to move the addresses and routes of pnic [" + nic + "] to [" + port + "]: " + error);
    }
  }
  for (const auto &entry : pnicToMigrate) {
    const std::string &nic = entry.first;
    StopDhclient(nic);
    if (!UpdateCommand(P() + "ifconfig " + W(nic) + " 0", error) || !FlushLinkState(nic, error)) {
      return refuse(error);
    }
  }
  if (!CreateOrvUplink(bridge, nameSpace, pnics, uplink, error)) {
    ORVA_ERROR("44011", "[%s] failed to create orv uplink [%s] for bridge [%s] with pnics [%s]: %s", fn,
               uplink.c_str(), bridge.c_str(), Util::ToString(pnics).c_str(), error.c_str());
    return guard.Fail(nullptr, error);
  }
  if (!setRouteIp.empty() && !AddDefaultRoute(setRouteIp, error)) {
    return post("failed to set default route [" + setRouteIp + "]: " + error);
  }
  // A move stays entered until its request ends: a failed later step of
  // the request puts it back (UnitJournal::PutBackMoves).
  return true;
}

bool MoveNicsBack(const std::string &bridge, const std::string &port, const std::vector<std::string> &nics,
                  UnitJournal &journal, std::string &error) {
  const char *fn = "MoveNicsBack";
  const std::string preText = "failed to execute pre-step for migrating mgmt ip from [" + bridge + "] to pnic:";
  HostUnit unit;
  UnitGuard guard(journal, unit, fn, error);
  unit.kind = HostUnit::kBack;
  unit.bridge = bridge;
  unit.uplink = port;
  unit.nameSpace = port.substr(std::string(kUplinkPrefix).size());
  unit.nics = nics;
  std::set<std::string> existing;
  if (!GetOrvMgmt(bridge, existing, error)) {
    return guard.Fail("44033", preText + "failed to get orv-mgmt port on bridge [" + bridge + "]: " + error);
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
      return guard.Fail("44033", preText + "failed to read pnic [" + nic + "]: " + error);
    }
  }
  std::string setRouteIp;
  if (!mgmtPortToMigrate.empty()) {
    std::string routeInterface, routeIp;
    if (!GetDefaultRoute(routeInterface, routeIp, error)) {
      return guard.Fail("44033", preText + "failed to get default route: " + error);
    }
    if (mgmtPortToMigrate.count(routeInterface)) {
      bool isIpConfigured, isStatic;
      if (!GetPnicIpConfigSpec(routeInterface, isIpConfigured, isStatic, error)) {
        return guard.Fail("44033",
                          preText + "failed to get orv-mgmt port [" + routeInterface + "] ip config: " + error);
      }
      if (isStatic && isIpConfigured) {
        setRouteIp = routeIp;
      }
    }
  }
  for (const auto &entry : mgmtPortToMigrate) {
    std::string mac;
    if (!GetMac(entry.first, mac, error) || !IsValidMac(mac) ||
        !ReadLinkState(entry.first, unit.links[entry.first], error)) {
      return guard.Fail("44033", preText + "failed to read orv-mgmt port [" + entry.first +
                                     "]: " + (error.empty() ? Printable(mac) : error));
    }
    unit.mgmtPorts[entry.first] = mac;
  }
  if (nics.size() > 1 && !GetBondSettings(port, unit.bondSettings, error)) {
    return guard.Fail("44033", preText + "failed to read uplink [" + port + "]: " + error);
  }
  std::vector<std::string> names = MgmtNames(nics);
  NoteIfState(names, unit);
  if (!guard.Begin(names)) {
    return guard.Fail("44033", preText + error);
  }

  for (const auto &nic : plain) {
    if (!ReplaceNewMTUWithOldMTU(nic, error)) {
      ORVA_VERBOSE("[%s] ReplaceNewMTUWithOldMTU failed with error [%s]. Ignore the error and move forward.",
                   fn, error.c_str());
    }
  }
  for (const auto &entry : mgmtPortToMigrate) {
    NetworkConfigParser *parser = Parser(error);
    if (!parser || !parser->MigrateBackIpConfig(entry.second, entry.first, error)) {
      return guard.Fail("44033", preText + error);
    }
  }
  // Make before break: the uplink goes (the NICs are no bridge ports
  // then), each NIC takes back what its port held, and only then do the
  // ports go.
  if (!UpdateCommand(P() + Vsctl() + "del-port " + W(bridge) + " " + W(port), error)) {
    return guard.Fail("44035", "failed to remove uplink [" + port + "] on bridge[" + bridge + "]" + error);
  }
  ORVA_VERBOSE("[%s] deleted stale uplink [%s] from switch [%s]", fn, port.c_str(), bridge.c_str());
  const std::string postText = "failed to execute post-step for migrating management ip to pnics:";
  const bool moveDefault = !setRouteIp.empty();
  for (const auto &entry : mgmtPortToMigrate) {
    // Not the port's MTU: Open vSwitch gave it the switch's, and the NIC
    // has its own again from its restored configuration.
    LinkState held = unit.links[entry.first];
    held.mtu = 0;
    if (moveDefault && !StandbyDefaultRouteFor(entry.first, held, error)) {
      return guard.Fail("44034", postText + "failed to set default route [" + setRouteIp + "]: " + error);
    }
    if (!RestartInterface(entry.second, error)) {
      return guard.Fail("44034", postText + "failed to restart pnic [" + entry.second + "]: " + error);
    }
    // The NIC takes back what its port held beyond its stanza: addresses of
    // other subnets, routes in every table.
    if (!ApplyLinkState(entry.second, held, moveDefault, error)) {
      return guard.Fail("44034",
                  postText + "failed to give pnic [" + entry.second + "] the addresses and routes of [" + entry.first +
                      "]: " + error);
    }
  }
  for (const auto &entry : mgmtPortToMigrate) {
    const std::string &mgmt = entry.first;
    StopDhclient(mgmt);
    std::string stopError;
    if (!IntfStartStop(mgmt, false, stopError)) {
      ORVA_WARN("[%s] failed to stop intf [%s] error: %s", fn, mgmt.c_str(), stopError.c_str());
    }
    // A port left behind would hold the address the NIC took back.
    if (!UpdateCommand(P() + Vsctl() + "del-port " + W(bridge) + " " + W(mgmt), error)) {
      return guard.Fail("44033", preText + "failed to delete managment port [" + mgmt + "] from bridge [" + bridge +
                               "]: " + error);
    }
  }
  if (!setRouteIp.empty() && !AddDefaultRoute(setRouteIp, error)) {
    return guard.Fail("44034", postText + "failed to set default route [" + setRouteIp + "]: " + error);
  }
  return guard.Done();
}

namespace {

const LinkState &Before(const HostUnit &unit, const std::string &intf) {
  static const LinkState none;
  auto it = unit.links.find(intf);
  return it == unit.links.end() ? none : it->second;
}

// The first steps of every put-back, which need neither the database nor
// the switch: the interface that carries traffic now takes the addresses,
// routes and default route that each NIC of 'nics' (or its port, with
// 'ports') held before the unit, the other one lets go of them, and the
// standby default routes go, so that a put-back cut off after them, or
// one whose database or switch is gone, leaves the host reachable. A NIC
// run by DHCP gets its lease from its own client again instead (its ifup
// in the planned rest).
void Carry(const HostUnit &unit, bool ports, std::string &error) {
  std::vector<PutBackPlan::Held> held;
  for (const auto &nic : unit.nics) {
    if (!unit.dhcpNics.count(nic)) {
      held.push_back({nic, Before(unit, ports ? kMgmtPrefix + nic : nic)});
    }
  }
  std::string e;
  if (!PutBackPlan::Carry(held, e)) {
    Also(error, e);
  }
}

// Carries out one planned step.
bool Run(const HostUnit &unit, const UnitPutBack::Step &step, std::set<std::string> &tried, std::string &error) {
  using UnitPutBack::Kind;
  error.clear();
  std::string uplink;
  switch (step.kind) {
    case Kind::kIp: {
      std::string line = P() + "ip";
      for (const auto &w : step.words) {
        line += " " + W(w);
      }
      return UpdateCommand(line, error);
    }
    case Kind::kDelPort:
      return DelPort(unit.bridge, step.intf, error);
    case Kind::kAddPort:
      return AddMgmtPort(unit.bridge, step.intf, step.words.at(0), error);
    case Kind::kAddUplink:
      return CreateOrvUplink(unit.bridge, unit.nameSpace, unit.nics, uplink, error);
    case Kind::kSetBond: {
      std::string cmd = P() + Vsctl() + "set port " + W(step.intf);
      for (const auto &s : step.words) {
        cmd += " " + W(s);
      }
      return UpdateCommand(cmd, error);
    }
    case Kind::kRestoreFiles:
      return RestoreFiles(unit, error);
    case Kind::kIfup:
    case Kind::kIfdown: {
      const bool up = step.kind == Kind::kIfup;
      if (step.flush && !FlushLinkState(step.intf, error)) {
        return false;
      }
      // One that fails is not run again: the steps after it give the
      // interface its state.
      tried.insert(step.intf);
      std::string e;
      if (!IntfStartStop(step.intf, up, e, step.force)) {
        ORVA_WARN("[%s] failed to %s intf [%s] error: %s", "PutBackUnit", up ? "start" : "stop", step.intf.c_str(),
                  e.c_str());
      }
      return true;
    }
    case Kind::kStopDhcp:
      StopDhclient(step.intf);
      return true;
  }
  return true;
}

// The passes of the put-back after its first steps: observed, planned,
// the leading steps that need no new observation run, up to an empty
// plan. Each pass is observed afresh, so a plan that comes again made no
// progress.
void PutBackRest(const HostUnit &unit, std::string &error) {
  const int kPasses = 32;
  std::set<std::string> tried, seen;
  for (int pass = 0; pass < kPasses; pass++) {
    if (pass > 0 && Util::Stopping()) {
      Also(error, "orva is stopping: the rest is put back when it starts again");
      return;
    }
    UnitPutBack::Observed observed;
    std::string e;
    if (!UnitPutBack::Observe(unit, observed, e)) {
      Also(error, e);
      return;
    }
    UnitPutBack::Plan plan = UnitPutBack::Planned(unit, observed, tried);
    std::string texts;
    for (const auto &s : plan.steps) {
      texts += "[" + UnitPutBack::Text(s) + "]";
    }
    if (plan.steps.empty()) {
      if (!plan.blocked.empty()) {
        Also(error, plan.blocked);
      }
      return;
    }
    if (!seen.insert(texts).second) {
      Also(error, "the host still needs " + texts + " after it ran");
      return;
    }
    for (const auto &s : plan.steps) {
      // A stop that came during the pass (at start-up no gate holds the
      // commands back) leaves the rest of it to the first steps.
      if (Util::Stopping()) {
        Also(error, "orva is stopping: the rest is put back when it starts again");
        return;
      }
      if (!Run(unit, s, tried, e)) {
        Also(error, "step [" + UnitPutBack::Text(s) + "] failed: " + e);
        return;
      }
      if (UnitPutBack::ObserveAfter(s)) {
        break;
      }
    }
  }
  Also(error, "the host still needs steps after " + std::to_string(kPasses) + " passes");
}

}  // namespace

bool PutBackUnit(const HostUnit &unit, std::string &error) {
  PutBackScope scope;
  error.clear();
  const bool back = unit.kind == HostUnit::kBack;
  Carry(unit, back, error);
  if (Util::Stopping()) {
    // The rest needs more than a stop leaves: a step of it cut off could
    // leave the host less reachable than this. The record keeps the unit
    // for the next start.
    Also(error, "orva is stopping: the rest is put back when it starts again");
    return false;
  }
  PutBackRest(unit, error);
  if (!error.empty()) {
    // A put-back that ended early may have moved the addresses or left a
    // standby on the way: the host keeps them where they carry.
    Carry(unit, back, error);
    return false;
  }
  // Done only when the host is as before the unit: its NICs hold their
  // own configuration again (a move), or are its uplink with their
  // addresses on their ports (a way back).
  HostStateJudge::Asked asked;
  asked.recordMayStay = true;
  if (unit.kind == HostUnit::kMove) {
    asked.others.insert(unit.nics.begin(), unit.nics.end());
  } else {
    std::vector<std::string> nics = unit.nics;
    std::sort(nics.begin(), nics.end());
    asked.bridges[unit.bridge] = nics;
  }
  if (!HostStateJudge::Holds(asked, error)) {
    error = "the host is not as it was: " + error;
    return false;
  }
  // And what the unit touches equals what the record holds of it: a host
  // that carries the request can still differ from the one before it (an
  // address at another prefix, a route via another gateway, a file).
  if (!HostStateJudge::EqualsCheckpoint(unit, error)) {
    error = "the host is not as before the change: " + error;
    return false;
  }
  return true;
}

namespace {

// Whether the host shows a trace of the move 'unit': a NIC of it in a
// datapath, or its management port on the bridge or in the network files.
// A record of a move that shows none (a stale one, left in place of a
// newer record) has nothing to put back, and putting it back would write
// its old files over the host's and delete ports it did not make. A query
// that fails counts as a trace: the put-back then runs as it always did.
bool LeftTraces(const HostUnit &unit) {
  std::string error;
  NetworkConfigParser *parser = Parser(error);
  for (const auto &nic : unit.nics) {
    std::string port = kMgmtPrefix + nic, on;
    bool isConfigured = false, isStatic = false;
    if (!parser || !PortBridge(port, on, error) || on == unit.bridge || InDatapath(nic) ||
        (GetPnicIpConfigSpec(port, isConfigured, isStatic, error) && isConfigured)) {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace HostConfigJournal {

bool Recover(std::string &error) {
  const char *fn = "Recover";
  PutBackScope scope;
  std::vector<HostUnit> units;
  error.clear();
  if (!Load(units, error)) {
    return false;
  }
  if (units.empty()) {
    return true;
  }
  // A record older than the host (kept aside and put back in place by
  // hand, say) would write its files over a later change. One whose NIC
  // is not there yet, or whose fit cannot be judged, stays for a later try.
  HostStateJudge::RecordFit fit = HostStateJudge::FitOfRecord(units);
  switch (fit.verdict) {
    case HostStateJudge::RecordFit::kFits:
      break;
    case HostStateJudge::RecordFit::kWaits:
      error = "the record " + RecordPath() + " of an interrupted change is kept, not applied: " + fit.why +
              "; it is put back once they are there";
      return false;
    case HostStateJudge::RecordFit::kUnknown:
      error = "the record " + RecordPath() + " of an interrupted change is kept, not applied: whether it fits the "
              "host cannot be judged (" + fit.why + "); it is tried again";
      return false;
    case HostStateJudge::RecordFit::kOutdated: {
      std::string aside;
      if (!SetAside(aside, error)) {
        return false;
      }
      ORVA_WARN("[%s] the record %s of an interrupted change no longer matches the host (%s): kept aside as %s, "
                "not applied",
                fn, RecordPath().c_str(), fit.why.c_str(), aside.c_str());
      return true;
    }
  }
  ORVA_INFO("[%s] a host change was interrupted (%zu units in %s): putting the host back as it was", fn,
            units.size(), RecordPath().c_str());
  while (!units.empty()) {
    const HostUnit &u = units.back();
    std::string failure;
    if (u.kind == HostUnit::kMove && !LeftTraces(u)) {
      ORVA_INFO(
          "[%s] the record names the move of pnics [%s] on bridge [%s], of which the host shows nothing: "
          "dropped without a change",
          fn, Util::ToString(u.nics).c_str(), u.bridge.c_str());
      units.pop_back();
      if (!Save(units, error)) {
        return false;
      }
      continue;
    }
    if (!PutBackUnit(u, failure)) {
      error = "putting back " + std::string(u.kind == HostUnit::kMove ? "the move of" : "the way back of") +
              " pnics [" + Util::ToString(u.nics) + "] on [" + u.bridge + "] failed: " + failure;
      std::string ignored;
      Save(units, ignored);
      return false;
    }
    ORVA_INFO("[%s] put back %s of pnics [%s] on bridge [%s]", fn,
              u.kind == HostUnit::kMove ? "the move" : "the way back", Util::ToString(u.nics).c_str(),
              u.bridge.c_str());
    units.pop_back();
    if (!Save(units, error)) {
      return false;
    }
  }
  return true;
}

bool RecoverAtStart() {
  std::string error;
  if (Recover(error)) {
    return true;
  }
  ORVA_ERROR("44044", "[%s] the host could not be put back after an interrupted change: %s", "RecoverAtStart",
             error.c_str());
  return false;
}

}  // namespace HostConfigJournal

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
    NetworkConfigParser *parser = Parser(error);
    if (!parser) {
      return false;
    }
    // A port with a file of its own (Red Hat) that has none has no
    // configuration: the distribution reads a missing file as a static one
    // without address, and a NIC without address moved none there.
    std::vector<std::string> own = parser->ConfigFiles({port});
    bool absent = own != parser->ConfigFiles({nic}) && std::none_of(own.begin(), own.end(), [](const std::string &f) {
                    return access(f.c_str(), F_OK) == 0;
                  });
    bool found = !absent && parser->GetInterfaceConfig(port, isStatic, mtu, ip, netmask, ignored);
    if (!absent && !found && !ignored.empty()) {
      error = "failed to read the configuration of management port [" + port + "]: " + ignored;
      return false;
    }
    if (!found || (isStatic && ip.empty())) {
      // No configuration moved for this NIC: it carried no address, and
      // has no port; a port without its stanza lost its address.
      if (ports.count(port)) {
        error = "management port [" + port + "] of pnic [" + nic + "] is on bridge [" + bridge +
                "] without its configuration in the network files";
        return false;
      }
      continue;
    }
    if (!ports.count(port)) {
      std::string mac;
      std::ifstream("/sys/class/net/" + nic + "/address") >> mac;
      error = "management port [" + port + "] of pnic [" + nic + "] is not on bridge [" + bridge +
              "]: the network files give it the address configuration of [" + nic +
              "], but the port is gone (removed by hand?). Add it again with the NIC's MAC (ovs-vsctl add-port " +
              bridge + " " + port + " -- set interface " + port + " type=internal mac=\"" +
              (IsValidMac(mac) ? mac : "MAC of " + nic) + "\"), bring it up (ifup " + port +
              ") and send the request again";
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
