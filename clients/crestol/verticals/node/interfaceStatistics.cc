// The node's interface counters for overwrite polls and on-demand requests.
#include "crestolLog.h"
#include "hostNodeStatusVerticalImpl.h"

namespace Crestol {

namespace {

// Gathers interface counters into one map keyed by interface name and writes those of the wanted
// names to a stats store. A poll takes its names from the kernel listing and, on an edge node,
// hands the same list and map to AddDPDKStatisticsToMap; an on-demand request takes its names from
// its targets. Both paths end in SetInterfaceStatistics, which looks up each name and passes its
// counters to Add_stat for conversion. One working source is enough, and only when none works is
// the whole target type marked as failed. The node type must be known first, or the process
// aborts.
const char *const kPortStats[] = {"rx_bytes", "rx_packets", "rx_errors", "tx_bytes", "tx_packets", "tx_errors"};
// These spellings must match the keys ParseNetDev stores, since the counters are looked up by
// exact name.
const char *const kKernelStats[] = {"rx_bytes",   "rx_packets", "rx_errors",  "rx_dropped", "rx_frame",  "tx_bytes",
                                    "tx_packets", "tx_errors",  "tx_dropped", "tx_colls",   "tx_carrier"};

}  // namespace

void HostNodeStatusVerticalImpl::GetHostNodeInterfaceStatistics(PollStatType type, spIStatsStoreFactory store) {
  if (_nodeType == NODE_TYPE_UNKNOWN) {
    std::abort();  // Init lets no unknown type through
  }
  if (type == SUMMATION) {
    CLOG_E(14014, "Got interface statistics PULL request for SUMMATION StatType\n");
    return;
  }
  if (type != OVERWRITE) {
    CLOG_E(14015, "Got Pull request for unknown PollStatType %d\n", static_cast<int>(type));
    return;
  }
  CLOG_V("Collecting all overwrite interface statistics\n");
  StringList interfaces;
  NestedStringMap map;
  // Names and counters come from two separate reads of the same file, and the second is skipped
  // when the first fails. An interface that is gone by the second read has a name without counters
  // and is reported as -5002 later.
  bool system = GetInterfaces(interfaces) == 0 && GetInterfaceStatisticsMap(map) == 0;
  if (!system) {
    CLOG_E(14011, "Unable to get system interface statistics\n");
  }
  bool edge = false;
  if (_nodeType == NODE_TYPE_EDGE) {
    edge = AddDPDKStatisticsToMap(interfaces, map) == 0;
    if (!edge) {
      CLOG_E(14012, "Unable to get DPDK interface statistics\n");
    }
  }
  // On other node types edge stays false, so the kernel source failing is enough to end here. An
  // edge node goes on with whatever one source gave.
  if (!system && !edge) {
    CLOG_E(14013, "Unable to get interface statistics\n");
    store->GetErrorStore()->AddTargetTypeError(TGT_NODE_INTERFACE, "", "", -5001);
    return;
  }
  CLOG_I("Setting interface statistics for %ld interfaces", static_cast<long>(interfaces.size()));
  SetInterfaceStatistics(store, interfaces, map);
}

void HostNodeStatusVerticalImpl::GetOnDemandHostNodeInterfaceStatistics(const TargetContextList &targets,
                                                                        spIStatsStoreFactory store) {
  if (_nodeType == NODE_TYPE_UNKNOWN) {
    std::abort();  // Init lets no unknown type through
  }
  CLOG_V("Collecting on-demand interface statistics\n");
  StringList interfaces;
  for (const auto &t : targets) {
    // Requested names skip the exclude list of GetInterfaces, so a manager asked for docker0
    // reports it if the kernel lists its counters.
    interfaces.push_back(t->GetTargetId());
  }
  NestedStringMap map;
  bool system = GetInterfaceStatisticsMap(map) == 0;
  if (!system) {
    CLOG_E(14011, "Unable to get system interface statistics\n");
  }
  bool edge = false;
  if (_nodeType == NODE_TYPE_EDGE) {
    StringList scratch;  // only the requested names are reported
    edge = AddDPDKStatisticsToMap(scratch, map) == 0;
    if (!edge) {
      CLOG_E(14012, "Unable to get DPDK interface statistics\n");
    }
  }
  if (!system && !edge) {
    spIErrorStore errors = store->GetErrorStore();
    CLOG_E(14013, "Unable to get interface statistics\n");
    errors->AddTargetTypeError(TGT_NODE_INTERFACE, "", "", -5001);
    return;
  }
  CLOG_I("Setting interface statistics for %ld interfaces", static_cast<long>(interfaces.size()));
  SetInterfaceStatistics(store, interfaces, map);
}

int HostNodeStatusVerticalImpl::GetInterfaces(StringList &interfaces) {
  std::string text;
  if (!ReadWhole(FILE_INTERFACES, &text)) {
    CLOG_E(14013, "Failed to get interface information\n");
    return -1;
  }
  const bool filter = _nodeType == NODE_TYPE_CONTROLLER || _nodeType == NODE_TYPE_MANAGER;
  for (const std::string &name : NodeText::NetDevNames(text)) {
    bool skip = false;
    for (const std::string &part : INTERFACE_EXCLUDE_LIST) {
      // The match is on a substring anywhere in the name: a controller or manager drops both
      // docker0 and mytun1, while the other node types keep them.
      skip = skip || (filter && name.find(part) != std::string::npos);
    }
    if (skip) {
      CLOG_V("Ignoring interface %s", name.c_str());
      continue;
    }
    interfaces.push_back(name);
  }
  CLOG_I(" Detected %ld system interfaces\n", static_cast<long>(interfaces.size()));
  return 0;
}

// Merges into the map: an interface already there gets the new counters and the others stay.
// Malformed lines are logged and left out, yet the result is still 0; only an unreadable file
// gives -1.
int HostNodeStatusVerticalImpl::GetInterfaceStatisticsMap(NestedStringMap &statistics_map) {
  std::string text;
  if (!ReadWhole(FILE_INTERFACES, &text)) {
    CLOG_E(14013, "Unable to obtain Interface Statistics\n");
    return -1;
  }
  NodeText::NetDevCounters parsed = NodeText::ParseNetDev(text);
  for (int i = 0; i < parsed.emptyNames; ++i) {
    CLOG_E(14016, "Interface name not found as expected in %s\n", FILE_INTERFACES.c_str());
  }
  for (int i = 0; i < parsed.badFieldCount; ++i) {
    CLOG_W(" Unexpected format following interface name in /proc/dev/net");
  }
  for (auto &entry : parsed.counters) {
    statistics_map[entry.first] = std::move(entry.second);
  }
  return 0;
}

void HostNodeStatusVerticalImpl::SetInterfaceStatistics(spIStatsStoreFactory store, const StringList &interfaces,
                                                        NestedStringMap &statistics_map) {
  spIErrorStore errors = store->GetErrorStore();
  for (const std::string &name : interfaces) {
    auto found = statistics_map.find(name);
    if (found == statistics_map.end()) {
      // A name without counters gets its own error, and the loop goes on, so one vanished or
      // misspelt interface does not cost the others their statistics.
      errors->AddTargetError(name, TGT_NODE_INTERFACE, "", "", -5002);
      CLOG_E(14018, "Unable to set Interface Statistics for             interface : %s\n", name.c_str());
      continue;
    }
    spITargetStatsStore target = store->GetTargetStatsStore(name, TGT_NODE_INTERFACE, "", "");
    if (!target) {
      continue;  // the factory logged why; nothing can be recorded for it
    }
    // The name alone picks the list: fp-eth0 is checked for the six port counters, eth0 for the
    // eleven kernel ones.
    bool port = name.find(DPDK_IDENTIFIER_STRING) != std::string::npos;
    const char *const *first = port ? std::begin(kPortStats) : std::begin(kKernelStats);
    const char *const *last = port ? std::end(kPortStats) : std::end(kKernelStats);
    for (const char *const *stat = first; stat != last; ++stat) {
      auto value = found->second.find(*stat);
      if (value == found->second.end()) {
        CLOG_W("Statistic %s not found                                      for interface : %s\n", *stat, name.c_str());
        continue;
      }
      Add_stat(*stat, value->second, target);
    }
  }
}

void HostNodeStatusVerticalImpl::Add_stat(std::string key, std::string value, spITargetStatsStore store) {
  key = NodeText::Trim(key);
  if (key.empty()) {
    CLOG_E(14018, "Failed to add stat,Empty key");
    return;
  }
  int error = 0;
  // Only the leading integer counts, so "12 x" is stored as 12. A value beyond the int64 range is
  // an error, and the counter is left out rather than cut off.
  int64_t number = string_to_int(value, &error);
  if (error != 0) {
    CLOG_E(14008, "%s value not found for key \n", key.c_str());
    CLOG_E(14018, "Failed to add stat %s", key.c_str());
    return;
  }
  if (store->AddStat(key, number) < 0) {
    CLOG_E(14018, "Failed to add stat %s", key.c_str());
  }
}

}  // namespace Crestol
