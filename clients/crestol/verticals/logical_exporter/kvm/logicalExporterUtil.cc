/*
 * Connects the C query layer to C++ containers. A method wraps the caller's container in a handle
 * on its stack and passes it to a C query, and the extern "C" functions here write through that
 * handle. DeadlineFromNow bounds the queries of LogicalExporterUtil, and a live RequestDeadline on
 * the same thread caps it through a thread-local pointer. GetStats takes one deadline, looks up
 * the bridge sockets and then dumps each bridge into the same map.
 */
#include "logicalExporterUtil.h"

#include <sstream>

#include "aggregator_stats.h"
#include "crestolLog.h"
#include "orv_app_ctl.h"
#include "ovsdb_dump.h"
#include "vertical.h"

// Each handle refers to a container its caller owns.
struct string_type {
  std::string &s;
};
struct string_vec {
  std::vector<std::string> &v;
};
struct stat_map {
  StatMap &m;
};
struct interface_stat_vec {
  std::vector<InterfaceStatMsgBody> &v;
};

extern "C" void append_to_interface_stat_vector(interface_stat_vec *vec,
                                                const struct InterfaceStatMsgBody *interface_stat) {
  vec->v.push_back(*interface_stat);
}

std::vector<InterfaceStatMsgBody> DumpInterfaceStats(const std::string &ovsRunDir, bool &ok) {
  std::vector<InterfaceStatMsgBody> stats;
  interface_stat_vec handle{stats};
  ok = dump_interface_stats(&handle, ovsRunDir.c_str()) == 1;
  return stats;
}

extern "C" void set_string_type(string_type *str_type, const char *str) { str_type->s.assign(str); }

extern "C" void append_to_string_vector(string_vec *vec, const char *str) { vec->v.emplace_back(str); }

extern "C" void add_to_stat_map(stat_map *map, const char *uuid, uint8_t counter_type, const struct StatMsgBody *stat) {
  // A missing key or counter type is created here and later calls add to it: 100 and then 50 bytes
  // under one uuid and type leave 150.
  StatMsgBody &sum = map->m[uuid][counter_type];
  sum.num_bytes += stat->num_bytes;
  sum.num_packets += stat->num_packets;
}

void AddFlowEntryStats(StatMap &stats, const ofputil_flow_stats &fs) {
  stat_map handle{stats};
  add_flow_entry_stats(&handle, &fs);
}

namespace {

// The deadline of the request the thread is answering, or nullptr.
thread_local const le_deadline *tRequestDeadline = nullptr;

}  // namespace

// The earliest candidate wins. With a budget of 5000 ms, a request that arrived at 1000 and an
// operation that starts at 3000 give 6000, not 8000.
le_deadline LogicalExporterUtil::DeadlineFromNow() const {
  le_deadline d = le_deadline_after(le_monotonic_ms(), budget_ms_);
  if (const Crestol::RequestTiming *request = Crestol::CurrentRequest()) {
    // One budget from the request's arrival, however long it was queued; a
    // refused request asks no peer at all.
    const le_deadline fromArrival =
        request->refused ? le_deadline{0} : le_deadline_after(request->arrivalMs, budget_ms_);
    if (fromArrival.at_ms < d.at_ms) {
      d = fromArrival;
    }
  }
  if (tRequestDeadline && tRequestDeadline->at_ms < d.at_ms) {
    d = *tRequestDeadline;
  }
  return d;
}

// deadline_ is computed while tRequestDeadline still points at the enclosing object's deadline, so
// a nested object can end earlier than the outer one but never later.
LogicalExporterUtil::RequestDeadline::RequestDeadline(const LogicalExporterUtil &util)
    : deadline_(util.DeadlineFromNow()), outer_(tRequestDeadline) {
  tRequestDeadline = &deadline_;
}

// Nested objects must be destroyed in reverse order of construction, or the thread would be left
// with a pointer to a dead deadline.
LogicalExporterUtil::RequestDeadline::~RequestDeadline() { tRequestDeadline = outer_; }

bool LogicalExporterUtil::GetStats(StatMap &stats) {
  // An unreachable database must fail the poll, not pass for a host
  // without counters.
  // One deadline for the database and every bridge: a hung peer costs the
  // request its budget once, not once per peer.
  const le_deadline deadline = DeadlineFromNow();
  std::vector<std::string> sockets;
  // A database that answers with no controlled bridge is a success: the loop below does nothing
  // and 'stats' stays as it was.
  if (!ManagedBridgeSockets(sockets, deadline)) {
    return false;
  }
  stat_map handle{stats};
  for (const std::string &name : sockets) {
    if (dump_aggregator_stats_by(&handle, name.c_str(), &deadline) == 0) {
      return false;
    }
  }
  return true;
}


// Passes query_app no deadline, so a RequestDeadline on this thread does not shorten this call.
bool QueryControlSocket(const char *socket, const char **args, size_t numArgs, std::string &result) {
  string_type handle{result};
  return query_app(socket, args, numArgs, &handle) == 1;
}

bool LogicalExporterUtil::QueryOrvAgent(const char **args, size_t numArgs, std::string &result) {
  string_type handle{result};
  const le_deadline d = DeadlineFromNow();
  return query_orv_agent_by(args, numArgs, &handle, &d) == 1;
}

bool LogicalExporterUtil::QueryRutd(const char **args, size_t numArgs, std::string &result) {
  string_type handle{result};
  const le_deadline d = DeadlineFromNow();
  return query_ovs_rutd_by(args, numArgs, &handle, &d) == 1;
}

std::vector<std::string> LogicalExporterUtil::GetListOfManagedBridgeSockets() {
  std::vector<std::string> sockets;
  // The result is dropped here, so an empty list can mean no controlled bridge or no answer;
  // GetStats calls ManagedBridgeSockets itself to tell the two apart.
  ManagedBridgeSockets(sockets, DeadlineFromNow());
  return sockets;
}

bool LogicalExporterUtil::ManagedBridgeSockets(std::vector<std::string> &sockets, const le_deadline &d) {
  std::vector<std::string> names;
  string_vec handle{names};
  int ok = dump_controlled_bridges_by(&handle, ovs_run_dir_.c_str(), &d);
  sockets.reserve(names.size());
  for (const std::string &name : names) {
    // Run directory "/var/run/openvswitch" and bridge "br0" give
    // "unix:/var/run/openvswitch/br0.mgmt".
    sockets.push_back("unix:" + ovs_run_dir_ + "/" + name + ".mgmt");
  }
  return ok == 1;
}

void LogicalExporterUtil::LogStats() {
  StatMap stats;
  GetStats(stats);
  std::ostringstream text;
  for (const auto &key : stats) {
    text << "UUID: " << key.first << "\n";
    for (const auto &type : key.second) {
      // The counter type is a uint8_t, which a stream would print as a character without the cast.
      text << "\n\t\tcounter type: " << unsigned(type.first) << "\n"
           << "\t\tnum bytes: " << type.second.num_bytes << "\n"
           << "\t\tnum packets: " << type.second.num_packets << "\n";
    }
  }
  CLOG_I("[%s] Collected Stats \n %s", "LogStats", text.str().c_str());
}
