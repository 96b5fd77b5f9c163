// The logical verticals' way into the host query layer: the control-socket
// queries, the controlled bridges and the counter collection. Holds only the
// run directory and the time one operation may wait for its peers, so the
// L2 and L3 verticals may use their own copies on their own threads at once.
#ifndef LOGICAL_EXPORTER_UTIL_H
#define LOGICAL_EXPORTER_UTIL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "le_deadline.h"
#include "le_handles.h"

// Sums per counter type of one aggregation key.
using CounterMap = std::unordered_map<uint8_t, StatMsgBody>;
// Aggregation key text (8-4-4-4-12, lower case) -> its counters. Filled
// afresh for each poll and dropped after it.
using StatMap = std::unordered_map<std::string, CounterMap>;

struct ofputil_flow_stats;

// Adds the aggregation notes' counts of one decoded flow entry to 'stats'.
void AddFlowEntryStats(StatMap &stats, const ofputil_flow_stats &fs);

// One command on the control socket at 'socket'; true with the reply's
// result text in 'result'.
bool QueryControlSocket(const char *socket, const char **args, size_t numArgs, std::string &result);

// The interface rows' counters (no caller in the program); 'ok' is false
// when the database gave no row array.
std::vector<InterfaceStatMsgBody> DumpInterfaceStats(const std::string &ovsRunDir, bool &ok);

class LogicalExporterUtil {
 public:
  // 'budgetMs': how long each operation below waits for the database, the
  // control sockets and the bridges in all; tests make it short.
  explicit LogicalExporterUtil(const std::string &ovsRunDir, uint64_t budgetMs = LE_SWITCH_BUDGET_MS)
      : ovs_run_dir_(ovsRunDir), budget_ms_(budgetMs) {}
  // Not virtual: the verticals hold it by value.
  ~LogicalExporterUtil() = default;

  // Fills 'stats' from every controller-managed bridge; false when the
  // database or a bridge's dump failed or the budget ran out (what earlier
  // bridges gave stays in 'stats'). One budget covers the database's answer
  // and every bridge.
  virtual bool GetStats(StatMap &stats);
  // True with the reply's result text in 'result'; false also when no
  // answer came within the budget.
  virtual bool QueryOrvAgent(const char **args, size_t numArgs, std::string &result);
  virtual bool QueryRutd(const char **args, size_t numArgs, std::string &result);
  // "unix:RUNDIR/BRIDGE.mgmt" for each bridge with a controller.
  virtual std::vector<std::string> GetListOfManagedBridgeSockets();

  void LogStats();
  const std::string &OvsRunDir() const { return ovs_run_dir_; }
  // The deadline of an operation that starts now: one budget from now, but
  // no later than one budget from the arrival of the framework's request
  // this thread is answering (passed already for a refused one), nor than
  // the RequestDeadline below.
  le_deadline DeadlineFromNow() const;

  // One request of the management plane: while it lives, every operation
  // of this thread waits no later than one budget after it began, however
  // many queries the request makes (a MAC-table pull of many switches, or
  // the counters and the port list of one statistics request). Made and
  // destroyed on one thread, nested or not.
  class RequestDeadline {
   public:
    explicit RequestDeadline(const LogicalExporterUtil &util);
    ~RequestDeadline();
    RequestDeadline(const RequestDeadline &) = delete;
    RequestDeadline &operator=(const RequestDeadline &) = delete;

   private:
    le_deadline deadline_;
    const le_deadline *outer_;
  };

 private:
  // The same, false when the database could not answer before 'd'.
  bool ManagedBridgeSockets(std::vector<std::string> &sockets, const le_deadline &d);

  std::string ovs_run_dir_;
  uint64_t budget_ms_;
};

#endif
