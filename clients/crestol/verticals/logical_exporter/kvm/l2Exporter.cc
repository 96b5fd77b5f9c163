/*
 * Answers pulls and statistics requests about logical ports and switches. Port states, control
 * connections and the MAC and VTEP tables come from orv-agent as text, which is parsed, with parse
 * issues logged, and copied into messages. Counters come from the switch through Collect, which
 * pairs them with the control connection map before SetLogicalPortStats writes each port. The
 * request methods open a RequestDeadline before their first query, so that all queries of one
 * request share its time budget. The maps are local to each request, so nothing collected is
 * carried over to the next.
 */
#include "l2Exporter.h"

#include <sys/time.h>

#include "crestolLog.h"
#include "exporterCommon.h"

using namespace Crestol;
using LogicalExporter::Issues;
using ErrorMsg = ::com::dravon::orv::management::crestol::ErrorMsg;

namespace {

using namespace LogicalExporter;

constexpr const char *kPortType = "LogicalPort";

// Wall-clock time can jump, so this suits message timestamps but not measuring a wait.
int64_t WallClockMs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Widened before the multiplication so that a 32-bit tv_sec cannot overflow. Microseconds are
  // cut, not rounded: 5 s and 250999 us give 5250.
  return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// What each counter type of a logical port reports.
enum class Drop { kNone, kRx, kTx };
struct CounterRow {
  const char *bytesKey;    // nullptr: bytes not reported on their own
  const char *packetsKey;  // nullptr: packets not reported on their own
  Drop drop;
};
// Indexed directly by counter type, so the order of the rows carries meaning: moving or removing
// one would report the counters after it under wrong names. A row with two null keys counts only
// towards the drop totals.
const CounterRow kCounterRows[] = {
    {"rx_bytes_total", "rx_packets_total", Drop::kNone},
    {"tx_bytes_total", "tx_packets_total", Drop::kNone},
    {nullptr, "packets_dropped_by_fennick_ipv4", Drop::kRx},
    {nullptr, "packets_dropped_by_fennick_ipv6", Drop::kRx},
    {nullptr, "packets_dropped_by_fennick_arp", Drop::kRx},
    {nullptr, "packets_dropped_by_fennick_nd", Drop::kRx},
    {nullptr, "packets_dropped_by_fennick_non_ip", Drop::kRx},
    {nullptr, "packets_dropped_by_bpdu_filter", Drop::kRx},
    {nullptr, "packets_dropped_by_dhcp_server_block_ipv4", Drop::kRx},
    {nullptr, "packets_dropped_by_dhcp_server_block_ipv6", Drop::kRx},
    {nullptr, "packets_dropped_by_dhcp_client_block_ipv4", Drop::kRx},
    {nullptr, "packets_dropped_by_dhcp_client_block_ipv6", Drop::kRx},
    {nullptr, nullptr, Drop::kRx},
    {nullptr, nullptr, Drop::kTx},
    {nullptr, nullptr, Drop::kRx},
    {nullptr, nullptr, Drop::kTx},
};

}  // namespace

L2Exporter::L2Exporter(const std::string &ovsRunDir, uint64_t budgetMs) : logical_exporter_util_(ovsRunDir, budgetMs) {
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

// Only a failed query gives false. Parse issues are logged and the result is still true, with
// whatever the parser put into 'status'.
bool L2Exporter::GetLogicalPortStatus(PortStatusMap &status) {
  const char *args[] = {"lport/status"};
  std::string reply;
  if (!logical_exporter_util_.QueryOrvAgent(args, 1, reply)) {
    CLOG_E(13501, "[%s] Unable to query orv-agent", "GetLogicalPortStatus");
    return false;
  }
  Issues issues;
  LogicalExporter::ParsePortStatus(reply, status, issues);
  LogIssues("GetLogicalPortStatus", issues);
  return true;
}

bool L2Exporter::GetLogicalPortControlConnectionStatus(PortStatusMap &ctrl) {
  const char *args[] = {"lport/list"};
  std::string reply;
  if (!logical_exporter_util_.QueryOrvAgent(args, 1, reply)) {
    CLOG_E(13501, "[%s] Unable to query orv-agent", "GetLogicalPortControlConnectionStatus");
    return false;
  }
  Issues issues;
  LogicalExporter::ParseControlStatus(reply, "Unable to extract logical port uuid", ctrl, issues);
  LogIssues("GetLogicalPortControlConnectionStatus", issues);
  return true;
}

// The order of the checks decides the answer: a port missing from 'status' is NOTFOUND even when
// its control connection is down, and a known port with that connection down is ERROR whatever its
// own state.
void L2Exporter::SetLogicalPortStatus(const PortStatusMap &status, const std::string &portId, bool ctrlUp,
                                      LogicalPortState &state) {
  auto it = status.find(portId);
  if (it == status.end()) {
    state.set_state(LogicalPortState::NOTFOUND);
  } else if (!ctrlUp) {
    state.set_state(LogicalPortState::ERROR);
  } else {
    state.set_state(it->second ? LogicalPortState::UP : LogicalPortState::DOWN);
  }
}

void L2Exporter::UpdateLogicalPortStatus(const PullTargetList &targets, LportStatusMsgList &out) {
  LogicalExporterUtil::RequestDeadline request(logical_exporter_util_);
  auto msg = std::make_shared<l2pb::HostLogicalPortStatusMsg>();
  PortStatusMap status;
  PortStatusMap ctrl;
  // The results are not checked, because a failed query leaves its map empty and a message still
  // goes out. Without port states each entry reads NOTFOUND; without control states named ports
  // that are known read ERROR, and a pull without targets gets no entries.
  GetLogicalPortStatus(status);
  GetLogicalPortControlConnectionStatus(ctrl);
  const int64_t now = WallClockMs();
  msg->set_timestamp(now);

  auto addEntry = [&](const std::string &id, bool ctrlUp) {
    LogicalPortState *state = msg->add_port_status();
    state->set_logical_port_id(id);
    state->set_timestamp(now);
    SetLogicalPortStatus(status, id, ctrlUp, *state);
  };
  if (targets.empty()) {
    // Without targets the ports come from the control connection list, so one that appears only in
    // the status reply is not reported.
    for (const auto &entry : ctrl) {
      addEntry(entry.first, entry.second);
    }
  } else {
    for (const auto &target : targets) {
      const std::string &id = target->GetTargetId();
      if (id.empty()) {
        continue;
      }
      // operator[] gives false for a port the list lacks, so it counts as having its control
      // connection down.
      addEntry(id, ctrl[id]);
    }
  }
  out.push_back(msg);
}

void L2Exporter::LogLogicalPortStatus() {
  PortStatusMap status;
  GetLogicalPortStatus(status);
  for (const auto &entry : status) {
    if (entry.second) {
      CLOG_I("[%s] Logical port %s is up", "LogLogicalPortStatus", entry.first.c_str());
    } else {
      CLOG_I("[%s] Logical port %s is down", "LogLogicalPortStatus", entry.first.c_str());
    }
  }
}

void L2Exporter::UpdateMacTable(const PullTargetList &targets, MacTableMsgList &out) {
  // Opened once, outside the loop, so the switches of one pull share a single budget instead of
  // getting one each.
  LogicalExporterUtil::RequestDeadline request(logical_exporter_util_);
  ForEachTargetId(targets, [&](const std::string &id) {
    auto msg = std::make_shared<l2pb::MacTableMsg>();
    msg->set_lswitch_id(id);
    PopulateMacTable(id, *msg);
    // Pushed even when the query failed; the message then carries the switch id and an error, so
    // the receiver can tell which switch went unanswered.
    out.push_back(msg);
  });
}

// As with MAC tables, a pull without targets gives no messages, whereas the port status pull then
// reports all listed ports.
void L2Exporter::UpdateVtepTable(const PullTargetList &targets, VtepTableMsgList &out) {
  LogicalExporterUtil::RequestDeadline request(logical_exporter_util_);
  ForEachTargetId(targets, [&](const std::string &id) {
    auto msg = std::make_shared<l2pb::VtepTableMsg>();
    msg->set_lswitch_id(id);
    PopulateVtepTable(id, *msg);
    out.push_back(msg);
  });
}

void L2Exporter::PopulateMacTable(const std::string &lswitchId, l2pb::MacTableMsg &msg) {
  const char *args[] = {"lswitch/mac-table", lswitchId.c_str()};
  std::string reply;
  if (!logical_exporter_util_.QueryOrvAgent(args, 2, reply)) {
    CLOG_E(13501, "[%s] Unable to query orv-agent for %s", "PopulateMacTable", lswitchId.c_str());
    // Any failed query reads as NOT_FOUND. A switch whose table is empty is different: it gets no
    // entries and no error.
    msg.mutable_error()->set_code(ErrorMsg::NOT_FOUND);
    return;
  }
  std::vector<LogicalExporter::MacEntry> entries;
  Issues issues;
  LogicalExporter::ParseMacTable(reply, entries, issues);
  LogIssues("PopulateMacTable", issues);
  for (const auto &e : entries) {
    auto *entry = msg.add_mac_entry();
    entry->set_mac_addr(e.mac);
    entry->set_vtep_ip(e.vtepIp);
    entry->set_vtep_mac_addr(e.vtepMac);
  }
}

void L2Exporter::PopulateVtepTable(const std::string &lswitchId, l2pb::VtepTableMsg &msg) {
  const char *args[] = {"lswitch/vtep-table", lswitchId.c_str()};
  std::string reply;
  if (!logical_exporter_util_.QueryOrvAgent(args, 2, reply)) {
    CLOG_E(13501, "[%s] Unable to query orv-agent for %s", "PopulateVtepTable", lswitchId.c_str());
    msg.mutable_error()->set_code(ErrorMsg::NOT_FOUND);
    // Returns before parsing, so a message holds either the error or entries, never both.
    return;
  }
  std::vector<LogicalExporter::VtepEntry> entries;
  Issues issues;
  LogicalExporter::ParseVtepTable(reply, entries, issues);
  LogIssues("PopulateVtepTable", issues);
  for (const auto &e : entries) {
    auto *entry = msg.add_vtep_entry();
    entry->set_vtep_label(e.label);
    entry->set_vtep_ip(e.vtepIp);
    entry->set_vtep_mac_addr(e.vtepMac);
    entry->set_segment_id(e.segmentId);
  }
}

bool L2Exporter::GetStats(StatMap &stats) { return CollectCounters(logical_exporter_util_, stats); }

// A port without counters ends with its error alone, without even zero totals. With the control
// connection down the error is added and the counters are written all the same.
void L2Exporter::SetLogicalPortStats(const StatMap &stats, const std::string &portId, bool ctrlUp,
                                     spITargetStatsStore store) {
  const CounterMap *counters = PortCounters(stats, portId, ctrlUp, *store, "SetLogicalPortStats");
  if (!counters) {
    return;
  }
  uint64_t rxBytes = 0, rxPackets = 0, txBytes = 0, txPackets = 0;
  for (const auto &entry : *counters) {
    // The table has 16 rows, so types 16 and up are skipped instead of being read past its end.
    if (entry.first >= sizeof kCounterRows / sizeof kCounterRows[0]) {
      continue;
    }
    const CounterRow &row = kCounterRows[entry.first];
    if (row.bytesKey) {
      store->AddStat(row.bytesKey, int64_t(entry.second.num_bytes));
    }
    if (row.packetsKey) {
      store->AddStat(row.packetsKey, int64_t(entry.second.num_packets));
    }
    // Drops with a name of their own count in the totals as well: 3 packets from the bpdu filter
    // and 2 from fennick_arp give rx_packets_dropped 5. Their bytes are reported only through the
    // total.
    if (row.drop == Drop::kRx) {
      rxBytes += entry.second.num_bytes;
      rxPackets += entry.second.num_packets;
    } else if (row.drop == Drop::kTx) {
      txBytes += entry.second.num_bytes;
      txPackets += entry.second.num_packets;
    }
  }
  // The four totals are written even when they are zero.
  store->AddStat("rx_bytes_dropped", int64_t(rxBytes));
  store->AddStat("rx_packets_dropped", int64_t(rxPackets));
  store->AddStat("tx_bytes_dropped", int64_t(txBytes));
  store->AddStat("tx_packets_dropped", int64_t(txPackets));
}

bool L2Exporter::Collect(StatMap &stats, PortStatusMap &ctrl) {
  // If the counters fail, orv-agent is not asked at all, and the caller records one error for the
  // whole port type.
  return GetStats(stats) && GetLogicalPortControlConnectionStatus(ctrl);
}

void L2Exporter::UpdatePollStatistics(PollStatType type, spIStatsStoreFactory store) {
  LogicalExporterUtil::RequestDeadline request(logical_exporter_util_);
  // Other poll types leave the store untouched, with neither targets nor an error.
  if (type != PollStatType::SUMMATION) {
    return;
  }
  // A poll covers the ports in the control connection map; a port that has counters but is missing
  // there is left out.
  AnswerPoll(
      *store, kPortType, [this](StatMap &s, PortStatusMap &c) { return Collect(s, c); },
      [this](const StatMap &s, const std::string &id, bool up, spITargetStatsStore t) {
        SetLogicalPortStats(s, id, up, t);
      });
}

void L2Exporter::UpdateOnDemandStatistics(const TargetContextList &targets, spIStatsStoreFactory store) {
  LogicalExporterUtil::RequestDeadline request(logical_exporter_util_);
  // The ports come from the request here, so one that has no counters still gets a store, with
  // error -1000 in it.
  AnswerOnDemand(
      targets, *store, kPortType, [this](StatMap &s, PortStatusMap &c) { return Collect(s, c); },
      [this](const StatMap &s, const std::string &id, bool up, spITargetStatsStore t) {
        SetLogicalPortStats(s, id, up, t);
      });
}
