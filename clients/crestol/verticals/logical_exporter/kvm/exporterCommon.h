// What the L2 and L3 verticals answer alike: decoder issues turned into
// records, pulls walked per non-empty target id, and statistics requests
// answered from one counter collection and one control-status map.
#ifndef LOGICAL_EXPORTER_EXPORTER_COMMON_H
#define LOGICAL_EXPORTER_EXPORTER_COMMON_H

#include <string>

#include "logicalExporterUtil.h"
#include "replyParsers.h"
#include "statsStore.h"
#include "vertical.h"

namespace LogicalExporter {

// Error codes given to the stores.
constexpr int kNoCounters = -1000;
constexpr int kCollectFailed = -2000;
constexpr int kCtrlDown = -5000;

// Logs each issue as "[op] text" with the parse-failure tag.
void LogIssues(const char *op, const Issues &issues);

// The counters of 'portId' for the store, or nullptr after error -1000; a
// control connection that is down adds -5000 and the counters still count.
const CounterMap *PortCounters(const StatMap &stats, const std::string &portId, bool ctrlUp,
                               Crestol::ITargetStatsStore &store, const char *op);

// The counter collection of a vertical: logs and reports false on failure.
bool CollectCounters(LogicalExporterUtil &util, StatMap &stats);

// Calls fn(id) for each target whose id is not empty, in order.
template <typename Fn>
void ForEachTargetId(const Crestol::PullTargetList &targets, Fn fn) {
  for (const auto &target : targets) {
    const std::string &id = target->GetTargetId();
    if (!id.empty()) {
      fn(id);
    }
  }
}

// collect(stats, ctrl) -> bool fills both maps; set(stats, id, ctrlUp, store)
// writes one target. A failed collection is one error on 'type' as a whole.
template <typename Collect, typename Set>
void AnswerPoll(Crestol::IStatsStoreFactory &factory, const char *type, Collect collect, Set set) {
  StatMap stats;
  StatusMap ctrl;
  if (!collect(stats, ctrl)) {
    factory.GetErrorStore()->AddTargetTypeError(type, "", "", kCollectFailed);
    return;
  }
  for (const auto &entry : ctrl) {
    auto store = factory.GetTargetStatsStore(entry.first, type, "", "");
    if (store) {
      set(stats, entry.first, entry.second, store);
    }
  }
}

// The same for named targets; a target the status map lacks counts as down.
template <typename Collect, typename Set>
void AnswerOnDemand(const Crestol::TargetContextList &targets, Crestol::IStatsStoreFactory &factory, const char *type,
                    Collect collect, Set set) {
  StatMap stats;
  StatusMap ctrl;
  if (!collect(stats, ctrl)) {
    factory.GetErrorStore()->AddTargetTypeError(type, "", "", kCollectFailed);
    return;
  }
  for (const auto &t : targets) {
    const std::string id = t->GetTargetId();
    auto store = factory.GetTargetStatsStore(id, t->GetTargetType(), "", "");
    if (store) {
      auto it = ctrl.find(id);
      set(stats, id, it != ctrl.end() && it->second, store);
    }
  }
}

}  // namespace LogicalExporter

#endif
