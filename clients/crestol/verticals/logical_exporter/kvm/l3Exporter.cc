/*
 * Answers route, ARP and counter requests for logical routers by turning text replies and flow
 * counters into messages and stored statistics. The route and ARP pulls open a RequestDeadline,
 * then build one message per target id; a failed query becomes an error code in that message, so
 * the remaining targets are still answered. Both statistics callbacks pass the same two steps to
 * AnswerPoll or AnswerOnDemand: Collect gathers counters and control states, and
 * SetLogicalRouterPortStats writes one port's figures. Results travel in locals and reference
 * parameters, and logical_exporter_util_ is the one member used here.
 */
#include "l3Exporter.h"

#include <ctime>
#include <sstream>

#include "crestolLog.h"
#include "exporterCommon.h"

using namespace Crestol;
using LogicalExporter::Issues;
using ErrorMsg = ::com::dravon::orv::management::crestol::ErrorMsg;

namespace {

using namespace LogicalExporter;

// Shared by the poll and the on-demand path, so both use the same type string.
constexpr const char *kRouterPortType = "LogicalRouterPort";

}  // namespace

// The one budget goes to the query helper and to both thread set-ups, so changing it moves all
// three limits together.
L3Exporter::L3Exporter(const std::string &ovsRunDir, uint64_t budgetMs) : logical_exporter_util_(ovsRunDir, budgetMs) {
  // The counters come from the bridges' switch, which may stall; its
  // requests must not hold the status pulls, whose data does not come from
  // there. A request that waited a whole budget behind a stalled one is
  // answered with an error instead of stalling in its turn.
  SetStatisticsOnOwnThread(budgetMs);
  // orv-agent may stall as well: each pull then waits for it no longer than
  // one budget from its own arrival, and pulls past the bound of waiting
  // ones are answered at once as if it had not answered.
  SetPullsOnOwnThread(budgetMs);
}

// Fills 'ctrl', keyed by port id, from the lif/list reply. False means the query itself failed;
// parse issues are merely logged and the call still returns true, so true can come with an empty
// map.
bool L3Exporter::GetLogicalRouterPortControlConnectionStatus(LifCtrlStatusMap &ctrl) {
  const char *args[] = {"lif/list"};
  std::string reply;
  if (!logical_exporter_util_.QueryOrvAgent(args, 1, reply)) {
    CLOG_E(13501, "[%s] Unable to query orv-agent", "GetLogicalRouterPortControlConnectionStatus");
    return false;
  }
  Issues issues;
  LogicalExporter::ParseControlStatus(reply, "Unable to extract logical router port uuid", ctrl, issues);
  LogIssues("GetLogicalRouterPortControlConnectionStatus", issues);
  return true;
}

bool L3Exporter::GetLogicalRouterPorts(std::list<std::string> &ports) {
  const char *args[] = {"lif/list"};
  std::string reply;
  if (!logical_exporter_util_.QueryOrvAgent(args, 1, reply)) {
    CLOG_E(13501, "[%s] Unable to query orv-agent", "GetLogicalRouterPorts");
    return false;
  }
  std::istringstream in(reply);
  std::string line;
  // The reply's first line is dropped unread, so ports are taken from the second line on, and an
  // empty reply gives an empty list with true.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream tokens(line);
    std::string first;
    std::string second;
    if (!(tokens >> first)) {
      CLOG_E(13503, "[%s] Unable to extract logical router port uuid", "GetLogicalRouterPorts");
      continue;
    }
    if (!(tokens >> second)) {
      CLOG_E(13503, "[%s] Unable to extract logical router port uuid", "GetLogicalRouterPorts");
      ports.push_back(first);
      continue;
    }
    // The id is the second blank-separated token: a line "7 abc up" adds "abc".
    ports.push_back(second);
  }
  return true;
}

void L3Exporter::UpdateRouteTable(const PullTargetList &targets, RouteTableMsgList &out) {
  // A named local lives until the last target is answered; a temporary would be destroyed before
  // the loop began.
  LogicalExporterUtil::RequestDeadline request(logical_exporter_util_);
  ForEachTargetId(targets, [&](const std::string &id) {
    std::string routerId;
    std::string filter;
    // One target id can carry a filter as well as the router, so it is split first and the message
    // is labelled with the router part.
    ParseRouteTarget(id, routerId, filter);
    auto msg = std::make_shared<l3pb::RouteTableMsg>();
    PopulateRouteMsgs(routerId, filter, *msg);
    out.push_back(msg);
  });
}

// The id and timestamp go in before the query, so a failed answer still tells which router it
// concerns. A failure sets the error and adds no routes, while a reply that parses to no entries
// leaves both unset.
void L3Exporter::PopulateRouteMsgs(const std::string &routerId, const std::string &filter, l3pb::RouteTableMsg &msg) {
  msg.set_lrouter_id(routerId);
  msg.set_timestamp(int64_t(time(nullptr)));
  const char *args[] = {"gomb/route", routerId.c_str()};
  std::string reply;
  if (!logical_exporter_util_.QueryOrvAgent(args, 2, reply)) {
    CLOG_E(13501, "[%s] Unable to query ORV Agent for %s", "PopulateRouteMsgs", routerId.c_str());
    msg.mutable_error()->set_code(ErrorMsg::NOT_FOUND);
    return;
  }
  std::vector<LogicalExporter::RouteEntry> entries;
  Issues issues;
  LogicalExporter::ParseRoutes(reply, filter, entries, issues);
  LogIssues("PopulateRouteMsgs", issues);
  for (const auto &e : entries) {
    auto *route = msg.add_routes();
    route->set_route_type(e.routeType);
    route->set_network(e.network);
    route->set_logical_router_port_id(e.routerPortId);
    route->set_next_hop(e.nextHop);
  }
}

void L3Exporter::UpdateLogicalRouterPortArpTable(const PullTargetList &targets, ArpTableMsgList &out) {
  LogicalExporterUtil::RequestDeadline request(logical_exporter_util_);
  ForEachTargetId(targets, [&](const std::string &id) {
    auto msg = std::make_shared<l3pb::LogicalRouterPortArpTableMsg>();
    PopulateArpMsgs(id, *msg);
    out.push_back(msg);
  });
}

// Looks the port up in orv-agent's list before asking rutd, so an unlisted id never reaches rutd.
// The list is fetched again for each port. All three failures give NOT_FOUND; the log tells them
// apart.
void L3Exporter::PopulateArpMsgs(const std::string &portId, l3pb::LogicalRouterPortArpTableMsg &msg) {
  msg.set_lrouter_port_id(portId);
  msg.set_timestamp(int64_t(time(nullptr)));
  LifCtrlStatusMap ctrl;
  if (!GetLogicalRouterPortControlConnectionStatus(ctrl)) {
    CLOG_E(13501, "[%s] Unable to query ORV Agent for %s", "PopulateArpMsgs", portId.c_str());
    msg.mutable_error()->set_code(ErrorMsg::NOT_FOUND);
    return;
  }
  if (ctrl.find(portId) == ctrl.end()) {
    CLOG_V("[%s] %s does not exists", "PopulateArpMsgs", portId.c_str());
    msg.mutable_error()->set_code(ErrorMsg::NOT_FOUND);
    return;
  }
  const char *args[] = {"neigh/show", portId.c_str()};
  std::string reply;
  if (!logical_exporter_util_.QueryRutd(args, 2, reply)) {
    CLOG_E(13502, "[%s] Unable to query Rutd for %s", "PopulateArpMsgs", portId.c_str());
    msg.mutable_error()->set_code(ErrorMsg::NOT_FOUND);
    return;
  }
  std::vector<LogicalExporter::ArpEntry> entries;
  Issues issues;
  LogicalExporter::ParseNeighbours(reply, entries, issues);
  LogIssues("PopulateArpMsgs", issues);
  for (const auto &e : entries) {
    auto *arp = msg.add_arp();
    arp->set_ip(e.ip);
    arp->set_mac_address(e.mac);
  }
}

void L3Exporter::UpdateMsrRouteTable(const PullTargetList &targets, MsrRouteTableMsgList &out) {
  (void)targets;
  (void)out;
}

void L3Exporter::UpdateMsrBgpNeighbor(const PullTargetList &targets, BgpNeighborMsgList &out) {
  (void)targets;
  (void)out;
}

bool L3Exporter::GetStats(StatMap &stats) { return CollectCounters(logical_exporter_util_, stats); }

void L3Exporter::SetLogicalRouterPortStats(const StatMap &stats, const std::string &portId, bool ctrlUp,
                                           spITargetStatsStore store) {
  // On null nothing more is added here, not even zero drop totals.
  const CounterMap *counters = PortCounters(stats, portId, ctrlUp, *store, "SetLogicalRouterPortStats");
  if (!counters) {
    return;
  }
  uint64_t rxDropped = 0;
  uint64_t txDropped = 0;
  for (const auto &entry : *counters) {
    switch (entry.first) {
      case 0:
        store->AddStat("rx_bytes_total", int64_t(entry.second.num_bytes));
        store->AddStat("rx_packets_total", int64_t(entry.second.num_packets));
        break;
      case 1:
        store->AddStat("tx_bytes_total", int64_t(entry.second.num_bytes));
        store->AddStat("tx_packets_total", int64_t(entry.second.num_packets));
        break;
      case 14:
      case 16:
        // Two counter types feed one total: 3 packets under type 14 and 4 under type 16 give
        // rx_packets_dropped 7. Their bytes are not reported.
        rxDropped += entry.second.num_packets;
        break;
      case 15:
      case 17:
        txDropped += entry.second.num_packets;
        break;
      default:
        break;
    }
  }
  // Written after the loop because the sums are complete only then. They go out even when zero,
  // whereas the byte and packet totals appear only if type 0 or 1 is present.
  store->AddStat("rx_packets_dropped", int64_t(rxDropped));
  store->AddStat("tx_packets_dropped", int64_t(txDropped));
}

// Counters come first, and if they fail orv-agent is not asked at all. Both calls are virtual, so
// a subclass can replace either source.
bool L3Exporter::Collect(StatMap &stats, LifCtrlStatusMap &ctrl) {
  return GetStats(stats) && GetLogicalRouterPortControlConnectionStatus(ctrl);
}

void L3Exporter::UpdatePollStatistics(PollStatType type, spIStatsStoreFactory store) {
  LogicalExporterUtil::RequestDeadline request(logical_exporter_util_);
  // Any other poll type leaves the store untouched and queries nothing.
  if (type != PollStatType::OVERWRITE) {
    return;
  }
  AnswerPoll(
      *store, kRouterPortType, [this](StatMap &s, LifCtrlStatusMap &c) { return Collect(s, c); },
      [this](const StatMap &s, const std::string &id, bool up, spITargetStatsStore t) {
        SetLogicalRouterPortStats(s, id, up, t);
      });
}

void L3Exporter::UpdateOnDemandStatistics(const TargetContextList &targets, spIStatsStoreFactory store) {
  LogicalExporterUtil::RequestDeadline request(logical_exporter_util_);
  AnswerOnDemand(
      targets, *store, kRouterPortType, [this](StatMap &s, LifCtrlStatusMap &c) { return Collect(s, c); },
      [this](const StatMap &s, const std::string &id, bool up, spITargetStatsStore t) {
        SetLogicalRouterPortStats(s, id, up, t);
      });
}
