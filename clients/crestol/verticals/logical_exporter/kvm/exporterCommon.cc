/*
 * Turns failed collections and lookups into log records and, for a single port, into errors in its
 * store. CollectCounters fills the counter map first, and PortCounters then picks one port out of
 * it.
 */
#include "exporterCommon.h"

#include "crestolLog.h"

namespace LogicalExporter {

void LogIssues(const char *op, const Issues &issues) {
  for (const auto &issue : issues) {
    CLOG_E(13503, "[%s] %s", op, issue.text.c_str());
  }
}

const CounterMap *PortCounters(const StatMap &stats, const std::string &portId, bool ctrlUp,
                               Crestol::ITargetStatsStore &store, const char *op) {
  auto it = stats.find(portId);
  if (it == stats.end()) {
    CLOG_E(13505, "[%s] Unable to find stats for %s", op, portId.c_str());
    store.AddError(kNoCounters);
    return nullptr;
  }
  if (!ctrlUp) {
    CLOG_E(13506, "[%s] Control connection for %s is down", op, portId.c_str());
    store.AddError(kCtrlDown);
  }
  // Points into 'stats', so it holds only while the caller keeps that map alive.
  return &it->second;
}

bool CollectCounters(LogicalExporterUtil &util, StatMap &stats) {
  if (!util.GetStats(stats)) {
    CLOG_E(13504, "[%s] Unable to get stats", "GetStats");
    return false;
  }
  return true;
}

}  // namespace LogicalExporter
