// The host simulator: a host configuration built from the settings and
// applied locally, and simulated answers to the attach and detach RPCs.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>

#include "HostConfigTask.h"
#include "Logger.h"
#include "LogicalSwitchFullSyncTask.h"
#include "LogicalSwitchMsgTask.h"
#include "OrvManager.h"
#include "OrvaUtil.h"

using com::dravon::orv::switching::HostSwitchMsg;
using com::dravon::orv::switching::UplinkProfileMsg;

const char *const hostSwitchName = "orv-vswitch";
const char *const tnodeId = "orv-tnode";
const char *const uuidTz = "a1921250-382c-995d-2ae4-56c5c6fbe601";
const char *const uuidHs = "b1921250-382c-995d-2ae4-56c5c6fbe602";
// Lacks the first four hex digits, which SimulatorInit puts in front from the switch number:
// "0001" gives "00011250-382c-995d-2ae4-56c5c6fbe603".
const char *const uuidLsPostfix = "1250-382c-995d-2ae4-56c5c6fbe603";
// Holds the last two digits of the first group, so six hex digits in front complete a UUID.
const char *const uuidLpVifPostfix = "50-382c-995d-2ae4-56c5c6fbe604";

namespace {

// One simulated RPC, answered on its own thread; the RPC that started it
// joins and deletes it.
class MpRpcSim : public Thread {
 public:
  // Copies each string, because the thread goes on after StartSimulatedRpc has returned and the
  // caller's references may be gone by then.
  MpRpcSim(OrvManager *orvManager, const std::string &op, const std::string &rpcId, const std::string &vifUuid,
           const std::string &logicalSwitchUuid, const std::string &logicalPortUuid, const std::string &jexPath)
      : Thread(JOINABLE),
        _orvManager(orvManager),
        _op(op),
        _rpcId(rpcId),
        _vifUuid(vifUuid),
        _logicalSwitchUuid(logicalSwitchUuid),
        _logicalPortUuid(logicalPortUuid),
        _jexPath(jexPath) {}

  // Works out the whole answer first and stores it last, so the waiting thread sees a finished
  // result. The SIM_ methods report refusals in the result's error field, so a refused attach or
  // detach is still answered. An operation with another name ends the thread with no result
  // stored.
  void Run() override {
    const char *fn = "Run";
    ORVA_VERBOSE("[%s] SIM RPC [%s] id:[%s] thread started\n", fn, _op.c_str(), _rpcId.c_str());
    if (_op == "attachPort" || _op == "detachPort") {
      PortAttached *result = new PortAttached();
      if (_op == "attachPort") {
        _orvManager->SIM_AddVnicAttachment(_rpcId, _vifUuid, _logicalSwitchUuid, _logicalPortUuid, _jexPath, result);
      } else {
        _orvManager->SIM_RemoveVnicAttachment(_rpcId, _vifUuid, _logicalSwitchUuid, _jexPath, result);
      }
      // The pending-RPC table owns the result from here on, so it must not be read or freed below.
      // The SIM_ methods have released the manager's lock by now, which keeps to the lock order:
      // this call may take the waiter's mutex.
      _orvManager->SetResultToPendingRPC(_rpcId, result);
    }
    ORVA_VERBOSE("[%s] SIM RPC [%s] id:[%s] thread ended\n", fn, _op.c_str(), _rpcId.c_str());
  }

 private:
  OrvManager *_orvManager;
  std::string _op;
  std::string _rpcId;
  std::string _vifUuid;
  std::string _logicalSwitchUuid;
  std::string _logicalPortUuid;
  std::string _jexPath;
};

// Applies 'msg' with a host-configuration task of this host type, as if
// the management plane had sent it, and logs the reply.
HostConfigMsg ApplyLocally(const char *fn, const HostConfigMsg &msg) {
  // There is no sender, correlation id or reply address here; the reply is built below and handed
  // back to the caller instead.
  HostConfigTask *task = OrvaUtil::CreateHostConfigTask(nullptr, "", "");
  task->getMessage() = msg;
  HostConfigMsg reply;
  try {
    task->ApplyHostConfigExclusively(false, false);
    reply = task->GenerateReplyProtobuf();
    ORVA_INFO("[%s] ApplyHostConfig reply: [%s]\n", fn, reply.ShortDebugString().c_str());
  } catch (...) {
    // The task is a plain pointer, so it is freed here before the exception goes on to the caller,
    // and once more on the normal path.
    ORVA_ERROR("41531", "[%s] ApplyHostConfig caught exception", fn);
    delete task;
    throw;
  }
  delete task;
  return reply;
}

std::string Uplink(int n) { return "uplink" + std::to_string(n); }

}  // namespace

// Builds the simulated host in a fixed order: old logical switches out, new ones in, then the host
// switch. The switch part runs on KRY hosts only; on others _lsTzMap and _lsVlanMap are not filled
// here. An exception from a step is passed on and ends the set-up at that point.
void OrvManager::SimulatorInit(const SimOptions &options) {
  const char *fn = "SimulatorInit";
  _runAsSimulator = true;
  if (Util::IsKry()) {
    MP_RemoveAllLogicalSwitches();
    LogicalSwitchMsgTask::Batcher batcher(nullptr);
    time_t start = time(nullptr);
    for (int i = 0; i < options.numLogicalSwitch; i++) {
      char head[16];
      // Numbers the switches from 1 in four hex digits, so i = 0 gives "0001" and i = 9 gives
      // "000a". Four digits last up to 65535 switches; beyond that the head grows to five and the
      // result no longer has the shape of a UUID.
      std::snprintf(head, sizeof head, "%04x", i + 1);
      std::string ls = head + std::string(uuidLsPostfix);
      LogicalSwitchMsg msg;
      auto *info = msg.add_logical_switches();
      info->set_logical_switch_uuid(ls);
      // lsNames, and lsVlans further down, are indexed without a check, so both need an entry for
      // each index below numLogicalSwitch.
      info->set_logical_switch_name(options.lsNames[i]);
      info->set_transport_zone_uuid(uuidTz);
      info->set_revision(0);
      info->set_operation(LogicalSwitchMsg::ADD_SWITCH);
      _lsTzMap[ls] = uuidTz;
      LogicalSwitchMsgTask *task = LogicalSwitchMsgTask::CreateTask(msg, nullptr, "");
      ORVA_INFO("[%s] Adding logical switch using message: [%s]\n", "REST_AddLogicalSwitch",
                msg.ShortDebugString().c_str());
      batcher.AddTask(task);
      // The task is freed before the batcher runs, so AddTask has to take over what it needs from
      // the task, not the pointer.
      delete task;
      _lsVlanMap[ls] = options.lsVlans[i];
    }
    try {
      // The switches are created here in one batch. The zone and VLAN tables are already filled,
      // and they keep their entries if this throws.
      batcher.Run();
    } catch (...) {
      ORVA_ERROR("41537", "[%s] logical switch batcher run caught exception\n", fn);
      throw;
    }
    ORVA_INFO("Added [%d] opaque networks, took [%d] sec", options.numLogicalSwitch,
              static_cast<int>(time(nullptr) - start));
  }
  // Seeds the C library's generator once per set-up. The clock counts whole seconds, so two runs
  // started within the same second get the same rand() sequence.
  srand(static_cast<unsigned>(time(nullptr)));
  REST_AddHostSwitch(uuidHs, {uuidTz}, options);
}

// Removes in the reverse order of SimulatorInit: the logical switches first, then the host switch
// that carries them. The result tells of the second step only; a failure of the first arrives as
// an exception.
int OrvManager::SimulatorCleanup(std::string &failure) {
  if (Util::IsKry()) {
    MP_RemoveAllLogicalSwitches();
  }
  return REST_RemoveHostSwitch(failure);
}

// Translates the options into one HostConfigMsg with a single host switch and applies it on the
// calling thread. The message is complete before ApplyLocally sees it, so nothing on the host
// changes while the options are still being read.
void OrvManager::REST_AddHostSwitch(const std::string &hostSwitchUuid, const std::vector<std::string> &tzUuids,
                                    const SimOptions &options) {
  const char *fn = "REST_AddHostSwitch";
  HostConfigMsg msg;
  auto *migration = msg.mutable_kry_if_migration();
  if (options.migrateToBRQ) {
    auto *brq = migration->mutable_to_brq();
    brq->set_if_id("pehk0");
    brq->set_port_group("Management Network");
    brq->set_host_switch_id(hostSwitchUuid);
  }
  if (options.migrateToLS) {
    auto *ls = migration->mutable_to_lswitch();
    ls->set_if_id("pehk0");
    // This is the UUID that SimulatorInit builds for i = 0, so the migration target exists only if
    // at least one logical switch was configured. A change to uuidLsPostfix or to the numbering
    // has to be repeated here.
    ls->set_lswitch_id("00011250-382c-995d-2ae4-56c5c6fbe603");
    ls->set_host_switch_id(hostSwitchUuid);
    ls->set_vlan_id(0);
    ls->set_vif_id("6d bb 60 51 39 2d 90 5d-2a e4 56 c5 c6 fb e6 04");
    ls->set_lport_id("6d bb 60 51 39 2d 90 5d-2a e4 56 c5 c6 fb e6 04");
  }
  msg.set_transport_node_id(tnodeId);
  HostSwitchMsg *hs = msg.add_host_switches();
  hs->set_switch_id(hostSwitchUuid);
  hs->set_transport_vlan(options.vtepVlan);
  hs->set_mtu(options.vtepMtu);
  hs->set_switch_name(hostSwitchName);
  hs->set_subnet_mask(options.vtepNetmask);
  hs->set_default_gateway(options.vtepGateway);
  UplinkProfileMsg *profile = hs->mutable_host_switch_profiles()->mutable_uplink_profile();
  profile->set_teaming_policy(UplinkProfileMsg::FAILOVER);
  // The profile names four uplinks: uplink1 is active, and uplink2 to uplink4 stand by for the
  // failover policy.
  profile->add_active()->set_name(Uplink(1));
  for (int n = 2; n <= 4; n++) {
    profile->add_standby()->set_name(Uplink(n));
  }
  for (size_t i = 0; i < options.pnics.size(); i++) {
    auto *nic = hs->add_pnics();
    nic->set_device_name(options.pnics[i]);
    // NICs are bound by position: the first gets uplink1, the active one, and the second gets
    // uplink2, a standby. The order of options.pnics therefore decides which NIC carries the
    // traffic.
    nic->set_uplink_name(Uplink(static_cast<int>(i) + 1));
  }
  for (const auto &ip : options.vteps) {
    auto *vtep = hs->add_vteps();
    vtep->set_ip(ip);
    vtep->set_device("");
    // An empty address means that the VTEP has no static IP. The flag belongs to the switch, not
    // to the single VTEP, so the last address in the list decides it.
    hs->set_vtep_on_static_ip(!ip.empty());
  }
  for (const auto &tz : tzUuids) {
    hs->add_transportzone_id(tz);
  }
  hs->mutable_host_switch_profiles()->mutable_lldp_profile()->set_send_enabled(false);
  if (options.quinso) {
    auto *quinso = hs->mutable_host_switch_profiles()->mutable_quinso_profile();
    for (const auto &alloc : options.quinsoResAllocs) {
      auto *res = quinso->add_infra_traffic_resources();
      // The values are positional: limit, shares, reservation. A list {100, 50} sets limit 100 and
      // shares 50 and leaves the reservation unset.
      res->set_key(alloc.first);
      // A list shorter than three leaves the missing values unset.
      auto *a = res->mutable_allocation();
      if (alloc.second.size() > 0) {
        a->set_limit(static_cast<uint32_t>(alloc.second[0]));
      }
      if (alloc.second.size() > 1) {
        a->set_shares(static_cast<uint32_t>(alloc.second[1]));
      }
      if (alloc.second.size() > 2) {
        a->set_reservation(static_cast<uint32_t>(alloc.second[2]));
      }
    }
  }
  ORVA_INFO("[%s] applying HostConfigMsg [%s]", fn, msg.ShortDebugString().c_str());
  ApplyLocally(fn, msg);
}

// Applies an empty configuration: a message that lists no host switches asks for a host without
// them. The reply's text goes to 'failure' on success too, so callers must go by the return value.
int OrvManager::REST_RemoveHostSwitch(std::string &failure) {
  const char *fn = "REST_RemoveHostSwitch";
  ORVA_INFO("[%s] clearing HostConfig...\n", fn);
  HostConfigMsg reply = ApplyLocally(fn, HostConfigMsg());
  failure = reply.operation_result();
  return reply.error_code() == 0 ? 0 : -1;
}

// Does a full sync with an empty list: SET_SWITCH_LIST states the complete set of switches, and
// none is added to the message. The simulator's zone and VLAN tables are emptied first, so they
// stay empty even if the sync throws.
void OrvManager::MP_RemoveAllLogicalSwitches() {
  const char *fn = "MP_RemoveAllLogicalSwitches";
  _lsTzMap.clear();
  _lsVlanMap.clear();
  LogicalSwitchBulkMsg msg;
  msg.set_operation(LogicalSwitchBulkMsg::SET_SWITCH_LIST);
  std::string bytes = msg.SerializeAsString();
  // The task gets a raw pointer into 'bytes', which therefore has to stay alive and unchanged
  // until Run is over.
  LogicalSwitchFullSyncTask *task = new LogicalSwitchFullSyncTask(
      nullptr, "", "", reinterpret_cast<const uint8_t *>(bytes.data()), static_cast<int32_t>(bytes.size()));
  ORVA_INFO("[%s] Performing logical switch full sync using message: [%s]\n", fn, msg.ShortDebugString().c_str());
  try {
    // Called directly rather than through a task thread, so the switches are dealt with before the
    // caller takes its next step.
    task->Run();
  } catch (...) {
    ORVA_ERROR("41539", "[%s] logical switch full sync caught exception\n", fn);
    delete task;
    throw;
  }
  delete task;
}

// The new thread may store its result before this function returns, so the caller must have its
// rpcId in the pending table before calling.
Thread *OrvManager::StartSimulatedRpc(const std::string &operation, const std::string &rpcId,
                                      const std::string &vifUuid, const std::string &logicalSwitchUuid,
                                      const std::string &logicalPortUuid, const std::string &jexPath) {
  Thread *t = new MpRpcSim(this, operation, rpcId, vifUuid, logicalSwitchUuid, logicalPortUuid, jexPath);
  t->Start();
  return t;
}

// Draws UUIDs until one is free and records the port under its switch. It takes no lock itself;
// SIM_AddVnicAttachment holds the manager's lock around it, so no other simulated RPC can take the
// UUID between the check and the insertion.
std::string OrvManager::CreateLogicalPort(const std::string &logicalSwitchUuid) {
  std::string port;
  do {
    port = GenerateUuid();
  } while (IsUuidConflict(port));
  _portLsMap[port] = logicalSwitchUuid;
  ORVA_INFO("[%s] logical port created: [%s]\n", "CreateLogicalPort", port.c_str());
  return port;
}

void OrvManager::DeleteLogicalPort(const std::string &logicalPortUuid) {
  _portLsMap.erase(logicalPortUuid);
  ORVA_INFO("[%s] logical port deleted: [%s]\n", "DeleteLogicalPort", logicalPortUuid.c_str());
}

// Claims a port whose UUID the caller chose. A new port is recorded and a port already on this
// switch is accepted again, both with an empty string; a port recorded under another switch gives
// an error text and changes nothing.
std::string OrvManager::ApplyLogicalPort(const std::string &logicalSwitchUuid, const std::string &logicalPortUuid) {
  auto it = _portLsMap.find(logicalPortUuid);
  if (it == _portLsMap.end()) {
    _portLsMap[logicalPortUuid] = logicalSwitchUuid;
    ORVA_INFO("[%s] logical port created: [%s]\n", "ApplyLogicalPort", logicalPortUuid.c_str());
    return "";
  }
  if (it->second == logicalSwitchUuid) {
    return "";
  }
  return "error: LogicalPort " + logicalPortUuid + " already exists in LogicalSwitch " + logicalSwitchUuid;
}

// Checks host, port and transport zone, then settles which port the VIF gets, then records the
// attacher. The lock is held throughout, so two RPCs for one VIF cannot both find it unattached.
// portUuid is filled only if this host has to create the port.
void OrvManager::SIM_AddVnicAttachment(const std::string &opId, const std::string &vifUuid,
                                       const std::string &logicalSwitchUuid, const std::string &logicalPortUuid,
                                       const std::string &jexPath, PortAttached *result) {
  const char *fn = "SIM_AddVnicAttachment";
  Synchronizer guard(this, __FILE__, __LINE__, CurrentThreadNumber());
  result->opId = opId;
  std::string hostId;
  if (!Util::GetHostId(hostId)) {
    ORVA_ERROR("41529", "Ignored adding vnic attachment for the host is not setup for orv operation");
    result->error = "this host is not setup for orv operation";
    return;
  }
  std::string port;
  if (!logicalPortUuid.empty()) {
    if (GetSpecificPort(logicalSwitchUuid, logicalPortUuid, result->error) != 0) {
      return;
    }
    port = logicalPortUuid;
  }
  if (FindTransportZone(logicalSwitchUuid, result->tzUuid) != 0) {
    ORVA_ERROR("41538", "[%s] cannot find the transportZone for the specified network [%s]\n", fn,
               logicalSwitchUuid.c_str());
    result->error = "TransportZone not found";
    return;
  }
  result->lsUuid = logicalSwitchUuid;
  std::string vif = vifUuid;
  if (vif.empty()) {
    vif = GenerateVifUuid();
    ORVA_INFO("[%s] generate vif uuid [%s]\n", fn, vif.c_str());
  }
  result->vifUuid = vif;
  auto rec = _vifLsLpMap.find(vif);
  // There are three cases: an unknown VIF gets the requested port or a new one; a VIF already on
  // this switch keeps its port, if none or the same one was asked for; anything else is a move,
  // including another port on the same switch.
  if (rec == _vifLsLpMap.end()) {
    if (port.empty()) {
      port = CreateLogicalPort(logicalSwitchUuid);
    }
    _vifLsLpMap[vif] = std::make_pair(logicalSwitchUuid, port);
  } else if (rec->second.first == logicalSwitchUuid && (port.empty() || port == rec->second.second)) {
    port = rec->second.second;
  } else {
    // Copied, not referenced: erasing the record below destroys the strings it holds.
    std::string priorLs = rec->second.first;
    std::string priorLp = rec->second.second;
    result->priorLogicalSwitchUuid = priorLs;
    result->priorLogicalPortUuid = priorLp;
    FindTransportZone(priorLs, result->priorTransportZoneUuid);
    ORVA_VERBOSE("[%s] found prior attachment for vif: ls:[%s] lp:[%s] tz:[%s]\n", fn, priorLs.c_str(), priorLp.c_str(),
                 result->priorTransportZoneUuid.c_str());
    _vifLsLpMap.erase(rec);
    _attacherMap.erase(priorLp);
    // The prior port loses its attachers on every host, but its entry in _portLsMap stays; it is
    // only noted here for a later clean-up.
    _port2beCleanedUp.insert(priorLp);
    if (port.empty()) {
      port = CreateLogicalPort(logicalSwitchUuid);
    }
    _vifLsLpMap[vif] = std::make_pair(logicalSwitchUuid, port);
  }
  auto att = _attacherMap.find(port);
  // Must be tested before the insertion below, whose operator[] creates the host's entry. The
  // first jex path on this host reports the port; a second one finds the host present, leaves
  // portUuid empty and only joins the set.
  if (att == _attacherMap.end() || !att->second.count(hostId)) {
    result->portUuid = port;
    ORVA_VERBOSE("[%s] hubport to be created: [%s]\n", fn, port.c_str());
  }
  _attacherMap[port][hostId].insert(jexPath);
  ORVA_VERBOSE("[%s] set attacher: [%s]=>[%s]\n", fn, port.c_str(), jexPath.c_str());
}

// Undoes one attachment by walking from the VIF to its port, then to the host, then to the jex
// path. A missing link on the way is logged and leaves the error empty, so the caller sees a no-op
// and not a failure.
void OrvManager::SIM_RemoveVnicAttachment(const std::string &opId, const std::string &vifUuid,
                                          const std::string &logicalSwitchUuid, const std::string &jexPath,
                                          PortAttached *result) {
  const char *fn = "SIM_RemoveVnicAttachment";
  Synchronizer guard(this, __FILE__, __LINE__, CurrentThreadNumber());
  result->opId = opId;
  std::string hostId;
  if (!Util::GetHostId(hostId)) {
    ORVA_ERROR("41530", "Ignored removing vnic attachment for the host is not setup for orv operation");
    result->error = "this host is not setup for orv operation";
    return;
  }
  // An unknown zone is logged and the detach goes on: the records below are found by VIF and
  // switch, not by zone.
  if (FindTransportZone(logicalSwitchUuid, result->tzUuid) != 0) {
    ORVA_ERROR("41538", "[%s] cannot find the transportZone for the specified network [%s]\n", fn,
               logicalSwitchUuid.c_str());
  }
  if (vifUuid.empty()) {
    ORVA_ERROR("41543", "[%s] vif uuid empty [%s]\n", fn, vifUuid.c_str());
    result->error = "vif uuid unset";
    return;
  }
  auto rec = _vifLsLpMap.find(vifUuid);
  if (rec == _vifLsLpMap.end() || rec->second.first != logicalSwitchUuid) {
    ORVA_ERROR("41535", "[%s] cannot find attached port for vif [%s] network [%s]: no-op\n", fn, vifUuid.c_str(),
               logicalSwitchUuid.c_str());
    return;
  }
  // Copied because the VIF's record is erased below while the port's UUID is still needed.
  std::string port = rec->second.second;
  auto att = _attacherMap.find(port);
  if (att == _attacherMap.end()) {
    ORVA_ERROR("41536", "[%s] cannot find attachment location for vif [%s] network [%s]: no-op\n", fn, vifUuid.c_str(),
               logicalSwitchUuid.c_str());
    return;
  }
  auto host = att->second.find(hostId);
  if (host == att->second.end()) {
    ORVA_ERROR("41533", "[%s] attachment not found for the host [%s], no-op\n", fn, hostId.c_str());
    return;
  }
  if (!host->second.count(jexPath)) {
    ORVA_ERROR("41534", "[%s] attachment of jex [%s] not found for the host [%s], no-op\n", fn, jexPath.c_str(),
               hostId.c_str());
    return;
  }
  host->second.erase(jexPath);
  ORVA_VERBOSE("[%s] remove attacher: [%s]=>[%s]\n", fn, port.c_str(), jexPath.c_str());
  // With paths A and B on this host, removing A leaves B in the set and portUuid empty; removing B
  // empties the set and reports the port for deletion on the host.
  if (host->second.empty()) {
    att->second.erase(host);
    result->portUuid = port;
    ORVA_VERBOSE("[%s] hubport to be deleted on host: [%s]\n", fn, port.c_str());
  }
  // Only when the last host has gone do the port's attachers, the VIF's record and the logical
  // port go too. As long as another host is attached, all three stay.
  if (att->second.empty()) {
    ORVA_VERBOSE("[%s] detach logical port [%s] from [%s:%s]\n", fn, port.c_str(), vifUuid.c_str(),
                 logicalSwitchUuid.c_str());
    _attacherMap.erase(att);
    _vifLsLpMap.erase(vifUuid);
    DeleteLogicalPort(port);
  }
}
