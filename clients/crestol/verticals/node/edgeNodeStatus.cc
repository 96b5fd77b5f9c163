// The edge node's data-path ports and tunnel endpoints, read from the edge
// data-path tool: their status entries and the ports' counters.
#include <arpa/inet.h>

#include <cstdint>
#include <stdexcept>

#include "crestolLog.h"
#include "hostNodeStatusVerticalImpl.h"

namespace Crestol {

namespace {

struct ListingTexts {
  const char *what;         // "dpdk" or "vtep", as the log lines name the listing
  // A format string that must take exactly three strings in this order: member name, interface id,
  // value.
  const char *verboseLine;  // per member read
};

const ListingTexts kPortTexts = {"dpdk", "Got %s for interface %s : %s"};
const ListingTexts kVtepTexts = {"vtep", "Got %s for VTEP interface %s : %s"};

}  // namespace

// Runs one listing command and merges its entries into 'map', keyed by interface id and then by
// member name. It returns 0 or -1. After a parse error 'map' still holds what was decoded before
// it, so callers have to go by the result and not by whether the map is empty.
int HostNodeStatusVerticalImpl::EdgeListing(const char *command, const char *idMember, NestedStringMap &map) {
  // Compares the text, not the pointer, since the left side is a std::string.
  const bool ports = CMD_GET_DPDK_INTERFACES == command;
  const ListingTexts &texts = ports ? kPortTexts : kVtepTexts;
  std::string error_msg;
  std::string out = Exec(command, error_msg);
  // Success is judged by the error text alone; on failure the map stays untouched.
  if (!error_msg.empty()) {
    CLOG_E(14006, "Unable to execute quelctl command on Edge\n");
    return -1;
  }
  NodeText::EdgeListing listing = NodeText::ParseEdgeListing(out, idMember);
  // The parser only counts the entries it dropped for want of an id, so each gets its own log line
  // here.
  for (int i = 0; i < listing.emptyIds; ++i) {
    if (ports) {
      CLOG_E(14035, "Interface Name not found, not reporting this interface\n");
    } else {
      CLOG_E(14032, "Vtep Interface label not found, not reporting this interface\n");
    }
  }
  for (int i = 0; i < listing.emptyKeys; ++i) {
    CLOG_E(14033, "Key was found to be empty while parsing json output of command %s", command);
  }
  for (const auto &entry : listing.map) {
    for (const auto &member : entry.second) {
      CLOG_V(texts.verboseLine, member.first.c_str(), entry.first.c_str(), member.second.c_str());
      // A member already in the map under the same id is overwritten, and other members of that id
      // stay.
      map[entry.first][member.first] = member.second;
    }
  }
  const char *e = listing.errorText.c_str();
  // NONE is the only case that returns 0; the three error cases log their own line and leave the
  // switch for the -1 below.
  switch (listing.error) {
    case NodeText::JsonError::NONE:
      return 0;
    case NodeText::JsonError::SYNTAX:
      CLOG_E(14033, "Failed to parse %s interface information json. Error (%s)", texts.what, e);
      break;
    case NodeText::JsonError::MISSING_ID:
      CLOG_E(14033, "Exception caught while parsing %s interface information json .Error (%s)", texts.what, e);
      break;
    case NodeText::JsonError::BAD_DATA:
      CLOG_E(14033,
             "Exception caught while parsing %s interface information json.Probably improperly formed json .Error "
             "(%s)",
             texts.what, e);
      break;
  }
  return -1;
}

// Ports are identified by their "name" member, tunnel endpoints by "label"; an entry without it is
// not reported.
int HostNodeStatusVerticalImpl::GetDPDKInterfaceStatus(NestedStringMap &dpdk_interfaces_map) {
  return EdgeListing(CMD_GET_DPDK_INTERFACES.c_str(), "name", dpdk_interfaces_map);
}

int HostNodeStatusVerticalImpl::GetVTEPInterfaceStatus(NestedStringMap &vtep_interfaces_map) {
  return EdgeListing(CMD_GET_VTEP_INTERFACES.c_str(), "label", vtep_interfaces_map);
}

// Adds one interface entry per port and then one per tunnel endpoint. If the port listing fails,
// nothing is added and the endpoints are not read. If only the endpoint listing fails, the ports
// already added stay in the message.
void HostNodeStatusVerticalImpl::SetEdgeSpecificInfo(spNodeStatusPropertiesMsg output) {
  NestedStringMap dpdk_interfaces_map, vtep_interfaces_map;
  if (GetDPDKInterfaceStatus(dpdk_interfaces_map) == -1) {
    CLOG_E(14012, "Unable to get dpdk interfaces on Edge\n");
    return;
  }
  for (auto &port : dpdk_interfaces_map) {
    const char *name = port.first.c_str();
    RegularStringMap &members = port.second;
    auto *entry = output->add_interface_status();
    // The id is set before any member is read, and each member has its own try block. A port
    // without "mtu", for which at() throws, is therefore still reported with its link state and
    // address.
    entry->set_interface_id(port.first);
    try {
      int error = 0;
      int32_t mtu = static_cast<int32_t>(string_to_int(members.at("mtu"), &error));
      if (error != 0) {
        CLOG_E(14029, "Unable to get MTU for interface %s\n", name);
      }
      // A usual value such as 1500 is unchanged, while a negative one wraps: -1 becomes
      // 18446744073709551615.
      entry->set_mtu(static_cast<uint64_t>(static_cast<int64_t>(mtu)));
      CLOG_V("Got MTU for Interface %s : %d \n", name, mtu);
    } catch (const std::exception &e) {
      CLOG_E(14029, "Exception %s while getting MTU for interface %s\n", e.what(), name);
    }
    try {
      // Only the exact text "up" counts as up; "UP" or any other word is reported as down. A
      // missing member throws instead, which leaves the status unset.
      bool up = members.at("link") == "up";
      entry->set_link_status(up ? nodepb::NodeInterfacePropertiesMsg::UP : nodepb::NodeInterfacePropertiesMsg::DOWN);
      CLOG_V("Got Link status for Interface %s : %s \n", name, up ? "UP" : "DOWN");
    } catch (const std::exception &e) {
      CLOG_E(14030, "Exception %s while getting link status for interface %s\n", e.what(), name);
    }
    // Added before the address is looked up, so a port without "mac" carries an alias with no
    // address.
    auto *alias = entry->add_interface_alias();
    try {
      alias->set_mac_address(members.at("mac"));
      CLOG_V("Got MAC addr for Interface %s : %s \n", name, alias->mac_address().c_str());
    } catch (const std::exception &e) {
      CLOG_E(14031, "Exception %s while getting MAC address for interface %s\n", e.what(), name);
    }
  }
  if (GetVTEPInterfaceStatus(vtep_interfaces_map) == -1) {
    CLOG_E(14034, "Unable to get vtep interfaces on Edge\n");
    return;
  }
  SetVTEPInterfaceStatus(vtep_interfaces_map, output);
}

// Each endpoint becomes an entry with its label as id and one alias. A missing or malformed
// address is logged, and the entry stays without it.
void HostNodeStatusVerticalImpl::SetVTEPInterfaceStatus(NestedStringMap &vtep_interfaces_map,
                                                        spNodeStatusPropertiesMsg output) {
  for (auto &vtep : vtep_interfaces_map) {
    const char *label = vtep.first.c_str();
    auto *entry = output->add_interface_status();
    entry->set_interface_id(vtep.first);
    auto *alias = entry->add_interface_alias();
    try {
      const std::string &ip = vtep.second.at("ip");
      struct in_addr addr;
      // Only a dotted quad that converts is reported; anything else
      // would put an undefined number into the address.
      if (inet_pton(AF_INET, ip.c_str(), &addr) != 1) {
        throw std::invalid_argument("not an IPv4 address: " + ip);
      }
      alias->mutable_ip_address()->set_ipv4(ntohl(addr.s_addr));
      CLOG_V("Set IP addr for VTEP Interface %s : %s \n", label, ip.c_str());
    } catch (const std::exception &e) {
      CLOG_E(14036, "Exception %s while setting IP address for interface %s\n", e.what(), label);
    }
  }
}

// Lists the ports, then runs one more command per port for its counters. The result reflects the
// listing only: a port whose counters fail is logged and does not change it.
int HostNodeStatusVerticalImpl::AddDPDKStatisticsToMap(StringList &interfaces_list, NestedStringMap &statistics_map) {
  std::string error_msg;
  std::string out = Exec(CMD_GET_DPDK_INTERFACES, error_msg);
  if (!error_msg.empty()) {
    CLOG_E(14006, "Unable to execute quelctl command on Edge\n");
    return -1;
  }
  NodeText::EdgeListing listing = NodeText::ParseEdgeListing(out, "name");
  for (int i = 0; i < listing.emptyIds; ++i) {
    CLOG_E(14016, "Interface Name not found, not reporting this interface\n");
  }
  // The names found before a listing error are still queried; that error is reported after the
  // loop, together with -1.
  for (const std::string &name : listing.order) {
    // The name reaches the tool as one literal word, whatever it holds.
    std::string command = CMD_GET_DPDK_INTERFACES + " " + NodeText::ShellQuote(name) + " stats";
    // The same error text is used for every port, which relies on Exec leaving it empty on
    // success.
    std::string stats = Exec(command, error_msg);
    if (!error_msg.empty()) {
      CLOG_E(14006, "Error executing %s quelctl command on Edge\n", command.c_str());
      // A port whose command fails is left out of both the list and the map, and the next one is
      // tried.
      continue;
    }
    // Added before the text is parsed, so a port with unreadable statistics stays in the list. It
    // has a map entry only if at least one counter was decoded.
    interfaces_list.push_back(name);
    NodeText::EdgeStats parsed = NodeText::ParseEdgeStats(stats);
    for (const auto &c : parsed.counters) {
      statistics_map[name][c.first] = c.second;
    }
    const char *n = name.c_str(), *e = parsed.errorText.c_str();
    switch (parsed.error) {
      case NodeText::JsonError::NONE:
        break;
      case NodeText::JsonError::SYNTAX:
        CLOG_E(14017, "Exception while parsing dpdk interface information json for interface %s. Error (%s)", n, e);
        break;
      case NodeText::JsonError::MISSING_ID:
        CLOG_E(14017, "Exception while parsing dpdk interface information json for %s. Error (%s)", n, e);
        break;
      case NodeText::JsonError::BAD_DATA:
        CLOG_E(14017,
               "Exception while parsing dpdk interface information json for %s. Probably improperly formed json "
               ".Error (%s)",
               n, e);
        break;
    }
  }
  // Reports the listing's own error, held back until the ports it did name were read.
  const char *e = listing.errorText.c_str();
  switch (listing.error) {
    case NodeText::JsonError::NONE:
      return 0;
    case NodeText::JsonError::SYNTAX:
      CLOG_E(14017, "Exception while parsing interface information json. Error (%s)", e);
      break;
    case NodeText::JsonError::MISSING_ID:
      CLOG_E(14017, "Exception while parsing dpdk interface information json .Error (%s)", e);
      break;
    case NodeText::JsonError::BAD_DATA:
      CLOG_E(14017,
             "Exception while parsing dpdk interface information json.Probably improperly formed json .Error (%s)", e);
      break;
  }
  return -1;
}

}  // namespace Crestol
