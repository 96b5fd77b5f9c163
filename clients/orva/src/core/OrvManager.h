// The agent manager: the table of pending RPCs through which a thread asks
// the management plane to attach or detach a VIF and waits for the answer,
// and the attachment tables of the host simulator.
//
// Lock order: a waiting Thread's mutex before the manager's own lock;
// SetResultToPendingRPC releases the manager's lock before it takes the
// waiter's mutex.
#ifndef ORVA_CORE_ORV_MANAGER_H
#define ORVA_CORE_ORV_MANAGER_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Thread.h"
#include "Util.h"

// Names the simulator builds its objects from.
extern const char *const hostSwitchName;
extern const char *const tnodeId;
extern const char *const uuidTz;
extern const char *const uuidHs;
extern const char *const uuidLsPostfix;
extern const char *const uuidLpVifPostfix;

class MpRpcObj {
 public:
  virtual ~MpRpcObj() = default;
  virtual std::string ToString() { return "Not implemented"; }
};

class PortAttached : public MpRpcObj {
 public:
  std::string ToString() override { return ""; }

  std::string opId;
  std::string error;
  std::string vifUuid;
  std::string portUuid;
  std::string lsUuid;
  std::string tzUuid;
  std::string priorLogicalSwitchUuid;
  std::string priorLogicalPortUuid;
  std::string priorTransportZoneUuid;
};

class OrvManager : public Synchronizable {
 public:
  // Called once by start-up; a second call asserts.
  static void Init(bool runAsSimulator);
  static OrvManager *GetInstance();

  void RestoreHostSwitch() {}

  std::string AddToPendingRPC(const std::string &opId, Thread *thread);
  // Takes ownership of 'result'.
  void SetResultToPendingRPC(const std::string &rpcId, MpRpcObj *result);
  // The stored result, still owned by the table; null while none came.
  MpRpcObj *GetResultOfPendingRPC(const std::string &rpcId);
  void RemovePendingRPC(const std::string &rpcId);

  // The caller holds 'thread''s mutex across the call.
  PortAttached MP_AddVnicAttachment(const std::string &opId, const std::string &vifUuid,
                                    const std::string &logicalSwitchUuid, const std::string &logicalPortUuid,
                                    const std::string &jexPath, Thread *thread);
  PortAttached MP_RemoveVnicAttachment(const std::string &opId, const std::string &vifUuid,
                                       const std::string &logicalSwitchUuid, const std::string &logicalPortUuid,
                                       const std::string &jexPath, Thread *thread);

  // Simulator lookups; none takes the lock.
  int32_t FindVlan(const std::string &logicalSwitchUuid);
  int FindTransportZone(const std::string &logicalSwitchUuid, std::string &tz);
  int GetSpecificPort(const std::string &logicalSwitchUuid, const std::string &logicalPortUuid, std::string &error);
  bool IsUuidConflict(const std::string &uuid);
  std::string GetRandomHex();
  std::string GenerateUuid();
  std::string GenerateVifUuid();

  // The host simulator, built with the host network configuration.
  void SimulatorInit(const SimOptions &options);
  // 0 when the host switches are gone, else -1 with the reply's text.
  int SimulatorCleanup(std::string &failure);
  // Starts the simulated answer of one RPC; null when the simulator
  // cannot answer, which the RPC treats as a failed send.
  Thread *StartSimulatedRpc(const std::string &operation, const std::string &rpcId, const std::string &vifUuid,
                            const std::string &logicalSwitchUuid, const std::string &logicalPortUuid,
                            const std::string &jexPath);

  // The simulator's steps, on the main thread at start-up.
  void REST_AddHostSwitch(const std::string &hostSwitchUuid, const std::vector<std::string> &tzUuids,
                          const SimOptions &options);
  int REST_RemoveHostSwitch(std::string &failure);
  void MP_RemoveAllLogicalSwitches();
  // The simulated answers of the attach and detach RPCs; they take the
  // manager's lock, as several RPC threads may run at once.
  void SIM_AddVnicAttachment(const std::string &opId, const std::string &vifUuid, const std::string &logicalSwitchUuid,
                             const std::string &logicalPortUuid, const std::string &jexPath, PortAttached *result);
  void SIM_RemoveVnicAttachment(const std::string &opId, const std::string &vifUuid,
                                const std::string &logicalSwitchUuid, const std::string &jexPath, PortAttached *result);
  std::string CreateLogicalPort(const std::string &logicalSwitchUuid);
  void DeleteLogicalPort(const std::string &logicalPortUuid);
  std::string ApplyLogicalPort(const std::string &logicalSwitchUuid, const std::string &logicalPortUuid);

  // Test tables of the simulator.
  std::map<std::string, std::map<std::string, std::set<std::string>>> _attacherMap;
  std::map<std::string, std::pair<std::string, std::string>> _vifLsLpMap;
  std::map<std::string, std::string> _portLsMap;
  std::map<std::string, std::string> _lsTzMap;
  std::map<std::string, int32_t> _lsVlanMap;
  std::set<std::string> _port2beCleanedUp;

 private:
  explicit OrvManager(bool runAsSimulator) : _runAsSimulator(runAsSimulator) {}
  PortAttached VnicRpc(bool attach, const std::string &opId, const std::string &vifUuid,
                       const std::string &logicalSwitchUuid, const std::string &logicalPortUuid,
                       const std::string &jexPath, Thread *thread);

  bool _runAsSimulator;
  std::map<std::string, std::pair<Thread *, MpRpcObj *>> _pendingRPC;  // guarded by the manager's lock
  uint64_t _rpcCounter = 0;                                            // guarded by the manager's lock

  static OrvManager *_instance;
};

#endif
