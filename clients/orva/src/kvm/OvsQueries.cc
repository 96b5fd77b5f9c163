/*
 * Builds ovs-vsctl command lines, runs them through HostCmdRunner and turns the replies into sets,
 * maps and strings. The listings go through RunListing, which filters lines and folds a nonzero
 * exit status into -1; the queries for a single answer read the status themselves. GetInterfaces
 * has to run before GetOrvUplink, which needs its UUID-to-name map to translate what a port record
 * holds. The one piece of shared state is the count of living PutBackScope objects, which Vsctl()
 * reads when a command line is built.
 */
#include "OvsQueries.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "HostCommands.h"
#include "HostConfigTaskKvm.h"
#include "Logger.h"
#include "Util.h"

const char *const kBridgePrefix = "orv-switch.";
const char *const kIntegrationBridge = "orv-managed";
const char *const kUplinkPrefix = "orv-uplink.";
const char *const kMgmtPrefix = "orv-mgmt.";
const char *const kVtepPrefix = "orv-vtep";

// Ends in nullptr, which stops the loop in GetBondSettings. The order matters as well: reply lines
// are paired with these names by position.
const char *const kBondColumns[] = {"bond_mode", "lacp", "bond_updelay", "bond_downdelay", "other_config", nullptr};

const int kPutBackVsctlSeconds = 10;

namespace {

// A count, not a flag, so that an inner PutBackScope that ends leaves the time-out on for the
// outer one. It has no lock, so scopes and Vsctl() calls belong on one thread.
int putBacks = 0;

}  // namespace

PutBackScope::PutBackScope() { putBacks++; }

PutBackScope::~PutBackScope() { putBacks--; }

std::string Vsctl() {
  return putBacks > 0 ? "ovs-vsctl --timeout=" + Util::Int2String(kPutBackVsctlSeconds) + " " : "ovs-vsctl ";
}

namespace {

const std::string &P() { return HostConfigTaskKvm::setUuildCmd; }

bool StartsWith(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::vector<std::string> SplitLines(const std::string &output) {
  std::vector<std::string> lines;
  Util::Split(output, '\n', lines);
  return lines;
}

std::string ListFailure(const std::string &what, int ret, const std::string &reply, const std::string &errors) {
  return RunFailure(what, ret, reply) + StderrTail(errors);
}

}  // namespace

std::string RunFailure(const std::string &what, int ret, const std::string &reply) {
  return what + " failed with return code [" + Util::Int2String(ret) + "], reply:[" + reply + "] errno:[" +
         strerror(errno) + "]";
}

// Matching is by substring anywhere in a line, and one word of 'want' is enough. The exit status
// itself is lost: 1 and 2 both come back as -1, with 'reply' and 'errors' left for the message.
// 'reply' stays unfiltered.
int RunListing(const std::string &cmd, const std::vector<std::string> &want, const std::string &unwanted,
               std::vector<std::string> &lines, std::string &reply, std::string &errors) {
  lines.clear();
  int ret = HostCmdRunner().Run(cmd, reply, &errors);
  if (ret != 0) {
    return -1;
  }
  for (const auto &line : SplitLines(reply)) {
    bool keep = want.empty();
    for (const auto &w : want) {
      keep = keep || line.find(w) != std::string::npos;
    }
    // The empty test has to come first: an empty string is found at position 0 of every line, so
    // without it an empty 'unwanted' would drop them all.
    if (keep && (unwanted.empty() || line.find(unwanted) == std::string::npos)) {
      lines.push_back(line);
    }
  }
  return 0;
}

bool GetBridge(std::set<std::string> &bridges, std::string &error) {
  std::string cmd = P() + Vsctl() + "list-br";
  std::string reply, errors;
  std::vector<std::string> lines;
  int ret = RunListing(cmd, {kBridgePrefix}, "", lines, reply, errors);
  if (ret == -1) {
    error = ListFailure("ovs-vsctl list-br command", ret, reply, errors);
    ORVA_ERROR("44021", "[%s] %s", "GetBridge", error.c_str());
    return false;
  }
  ORVA_VERBOSE("[%s] ovs-vsctl list-br return:[\n%s\n]", "GetBridge", reply.c_str());
  bridges.insert(lines.begin(), lines.end());
  return true;
}

// Lists the ports first, then reads each port's interface UUIDs with a query of its own and
// translates them to names. One unknown UUID fails the whole call and may leave 'uplinks' partly
// filled.
bool GetOrvUplink(const std::string &bridge, const std::map<std::string, std::string> &interfaces,
                  std::map<std::string, std::vector<std::string>> &uplinks, std::string &error) {
  const char *fn = "GetOrvUplink";
  std::string cmd = P() + Vsctl() + "list-ports " + ShellWord(bridge);
  std::string reply, errors;
  std::vector<std::string> lines;
  int ret = RunListing(cmd, {kUplinkPrefix}, "", lines, reply, errors);
  if (ret == -1) {
    error = ListFailure("ovs-vsctl list-ports command", ret, reply, errors);
    return false;
  }
  ORVA_VERBOSE("[%s] ovs-vsctl list uplink ports return:[\n%s\n]", fn, reply.c_str());
  for (const auto &line : lines) {
    uplinks[line];
  }
  // Goes over the whole map, so entries the caller passed in are queried too and get names
  // appended; pass an empty map.
  for (auto &entry : uplinks) {
    std::string value;
    if (!GetObjectProperty("port", entry.first, "interfaces", value, error)) {
      return false;
    }
    std::vector<std::string> pieces;
    Util::Split(value, ',', pieces);
    for (auto piece : pieces) {
      // Members of a set are printed with a comma and a space: "u1, u2" splits into "u1" and "
      // u2", and the second would miss its key with the space left on.
      piece.erase(std::remove(piece.begin(), piece.end(), ' '), piece.end());
      auto it = interfaces.find(piece);
      if (it == interfaces.end()) {
        error = "device for interface [" + piece + "] not found";
        return false;
      }
      entry.second.push_back(it->second);
    }
    ORVA_VERBOSE("[%s] uplink port [%s] uses pnics [%s] (interfaces: [%s])", fn, entry.first.c_str(),
                 Util::ToString(entry.second).c_str(), value.c_str());
  }
  return true;
}

// Clears its result first, so a failed run leaves an empty set; the return value alone tells that
// from a bridge without such ports.
bool GetOrvMgmt(const std::string &bridge, std::set<std::string> &mgmtPorts, std::string &error) {
  mgmtPorts.clear();
  std::string cmd = P() + Vsctl() + "list-ports " + ShellWord(bridge);
  std::string reply, errors;
  std::vector<std::string> lines;
  int ret = RunListing(cmd, {kMgmtPrefix}, "", lines, reply, errors);
  if (ret == -1) {
    error = ListFailure("ovs-vsctl list-ports command", ret, reply, errors);
    return false;
  }
  for (auto line : lines) {
    Util::StripValue(line);
    mgmtPorts.insert(line);
  }
  return true;
}

bool GetOrvVtep(const std::string &bridge, std::set<std::string> &vteps, std::string &error) {
  std::string cmd = P() + Vsctl() + "list-ports " + ShellWord(bridge);
  std::string reply, errors;
  std::vector<std::string> lines;
  int ret = RunListing(cmd, {kVtepPrefix}, "", lines, reply, errors);
  if (ret == -1) {
    error = ListFailure("ovs-vsctl list-ports command", ret, reply, errors);
    ORVA_ERROR("44022", "[%s] %s", "GetOrvVtep", error.c_str());
    return false;
  }
  vteps.insert(lines.begin(), lines.end());
  return true;
}

// The first line containing 'prop' wins, be it in the column name or in the value, so 'prop' must
// be a word that no earlier line of the record contains.
bool GetObjectProperty(const std::string &object, const std::string &name, const std::string &prop, std::string &value,
                       std::string &error) {
  error.clear();
  value.clear();
  std::string cmd = P() + Vsctl() + "find " + ShellWord(object) + " name=" + ShellWord(name);
  std::string reply, errors;
  std::vector<std::string> lines;
  int ret = RunListing(cmd, {prop}, "", lines, reply, errors);
  if (ret == -1) {
    error = ListFailure("ovs-vsctl find port command", ret, reply, errors);
    return false;
  }
  ORVA_VERBOSE("[%s] command:[%s] reply:[%s]", "GetObjectProperty", cmd.c_str(), reply.c_str());
  // ovs-vsctl find exits with 0 when no record matches, so an empty list covers a missing record
  // as well as a missing column.
  if (lines.empty()) {
    error = "property [" + prop + "] is not found in the ovs port [" + name + "]";
    return false;
  }
  std::string line = lines[0] + "\n";
  size_t at = line.find(": ");
  if (at == std::string::npos) {
    error = "unrecognized ovs-vsctl find ports output: [" + line + "]";
    return false;
  }
  value = line.substr(at + 2);
  Util::StripValue(value);
  return true;
}

bool GetInterfaces(std::map<std::string, std::string> &interfaces, std::string &failure) {
  std::string cmd = P() + Vsctl() + "find interface";
  std::string reply, errors;
  std::vector<std::string> lines;
  // The filter does more than shorten the log: it removes the columns between "_uuid" and "name",
  // which ParseInterfaceTable expects on adjacent lines. A line with "driver_name" also contains
  // "name", hence the exclusion.
  int ret = RunListing(cmd, {"name", "_uuid"}, "driver_name", lines, reply, errors);
  if (ret == -1) {
    failure = ListFailure("ovs-vsctl find interface command", ret, reply, errors);
    return false;
  }
  std::string kept;
  for (const auto &l : lines) {
    kept += l + "\n";
  }
  ORVA_VERBOSE("[%s] ovs-vsctl find interface return:[\n%s\n]", "GetInterface", kept.c_str());
  std::vector<std::string> skipped;
  interfaces = ParseInterfaceTable(kept, &skipped);
  for (const auto &line : skipped) {
    ORVA_VERBOSE("[%s] unrecognized ovs-vsctl find interface output: [%s]", "GetInterface", line.c_str());
  }
  ORVA_VERBOSE("[%s] interfaces=[%s]", "GetInterface", Util::ToString(interfaces).c_str());
  return true;
}

bool InterfaceError(const std::string &name, std::string &failure) {
  std::string cmd = P() + Vsctl() + "get interface " + ShellWord(name) + " error";
  std::string reply, errors;
  int ret = HostCmdRunner().Run(cmd, reply, &errors);
  if (ret != 0) {
    failure = RunFailure("ExecuteCmd(" + cmd + ")", ret, reply) + StderrTail(errors);
    return true;
  }
  Util::StripValue(reply);
  failure = Util::Trim(reply, " \t\r\n");
  return !failure.empty();
}

bool PortBridge(const std::string &port, std::string &bridge, std::string &error) {
  bridge.clear();
  std::string cmd = P() + Vsctl() + "port-to-br " + ShellWord(port);
  std::string reply, errors;
  int ret = HostCmdRunner().Run(cmd, reply, &errors);
  if (ret == 0) {
    bridge = Util::Trim(reply, " \t\r\n");
    // Status 0 with a blank reply goes on to the error below: returned as true, the empty name
    // would read as "no such port".
    if (!bridge.empty()) {
      return true;
    }
  } else if (ret == 1 && errors.find("no port named " + port) != std::string::npos) {
    // ovs-vsctl's own answer for a port it does not have; a time-out, a
    // database it cannot reach or a killed run say something else.
    return true;
  }
  error = RunFailure("ExecuteCmd(" + cmd + ")", ret, reply) + StderrTail(errors);
  return false;
}

// One command reads all the columns. For a port P it ends in "get port P bond_mode lacp ...", and
// a first reply line of active-backup becomes the word "bond_mode=active-backup".
bool GetBondSettings(const std::string &port, std::vector<std::string> &settings, std::string &error) {
  std::vector<std::string> columns;
  std::string cmd = P() + Vsctl() + "get port " + ShellWord(port);
  for (int i = 0; kBondColumns[i]; i++) {
    columns.push_back(kBondColumns[i]);
    cmd += std::string(" ") + kBondColumns[i];
  }
  std::string reply, errors;
  int ret = HostCmdRunner().Run(cmd, reply, &errors);
  if (ret != 0) {
    error = RunFailure("ExecuteCmd(" + cmd + ")", ret, reply) + StderrTail(errors);
    return false;
  }
  if (!ParseColumnValues(reply, columns, settings)) {
    error = "unrecognized reply of [" + cmd + "]: [" + Printable(reply) + "]";
    return false;
  }
  return true;
}

// The prefixes include the column padding, so a line spaced otherwise is skipped. A UUID seen
// twice keeps the later name.
std::map<std::string, std::string> ParseInterfaceTable(const std::string &output, std::vector<std::string> *skipped) {
  static const std::string kUuid = "_uuid               : ";
  static const std::string kName = "name                : ";
  std::map<std::string, std::string> interfaces;
  std::vector<std::string> lines = SplitLines(output);
  for (size_t i = 0; i < lines.size();) {
    if (!StartsWith(lines[i], kUuid)) {
      if (skipped) {
        skipped->push_back(lines[i]);
      }
      i++;
      continue;
    }
    std::string uuid = lines[i].substr(kUuid.size());
    if (i + 1 < lines.size() && StartsWith(lines[i + 1], kName)) {
      std::string name = lines[i + 1].substr(kName.size());
      Util::StripValue(name);
      interfaces[uuid] = name;
      i += 2;
    } else {
      // Only the UUID line is given up, as the next one may open a record of its own: for U1, U2,
      // N2 the first is skipped and U2 still gets N2.
      if (skipped) {
        skipped->push_back(lines[i]);
      }
      i++;
    }
  }
  return interfaces;
}

bool ParseColumnValues(const std::string &output, const std::vector<std::string> &columns,
                       std::vector<std::string> &settings) {
  settings.clear();
  std::vector<std::string> lines = SplitLines(output);
  // Pairing is by position, so one lost or extra line would put values under the wrong columns;
  // the whole reply is refused instead.
  if (lines.size() != columns.size()) {
    return false;
  }
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string &v = lines[i];
    if (v.empty() || v.find_first_of("\r\n") != std::string::npos) {
      return false;
    }
    settings.push_back(columns[i] + "=" + v);
  }
  return true;
}
