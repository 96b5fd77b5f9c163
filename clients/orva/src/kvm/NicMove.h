// The move of a host switch's NICs onto its bridge (their addresses and
// routes to management ports "orv-mgmt.<nic>"), the way back, and the
// put-back of either. Each is one unit: before its first change it is
// entered in the crash record (HostConfigJournal) with the host as it was;
// it completes, or everything it changed is put back and the failing step
// is named.
//
// Run on the host-sync task thread (or the simulator's main thread, or the
// main thread at start for a put-back).
#ifndef ORVA_KVM_NIC_MOVE_H
#define ORVA_KVM_NIC_MOVE_H

#include <set>
#include <string>
#include <vector>

#include "HostConfigJournal.h"

// The units of one host configuration, kept in the crash record as they
// change.
class UnitJournal {
 public:
  // Enters 'unit'; false (and nothing entered) when it is not on disk.
  bool Begin(const HostUnit &unit, std::string &error);
  // Drops the newest unit: it completed or was put back.
  void End();
  // Puts back the moves still entered, newest first; the ones that cannot
  // be put back stay in the record for the next start.
  bool PutBackMoves(std::string &error);
  // Drops every unit and the record (the request ended).
  void Clear();
  bool Empty() const { return units_.empty(); }

 private:
  void Store();
  std::vector<HostUnit> units_;
};

// Refuses, before anything changes, a NIC that cannot move without losing
// what it carries: its management port name would pass 15 bytes, it is
// enslaved to a Linux bridge or bond, it holds a global IPv6 address, or it
// holds a live IPv4 address that its network configuration does not name.
// NICs in 'skip' (already uplink members of the bridge) are not looked at.
bool CheckNicsMovable(const std::vector<std::string> &pnics, const std::set<std::string> &skip, std::string &error);

// The move of 'pnics' onto 'bridge' as uplink "orv-uplink.<nameSpace>".
// On failure 'error' holds the text for the reply (the step, and what could
// not be put back) and the error line is written.
bool MoveNicsToBridge(const std::string &bridge, const std::string &nameSpace, const std::vector<std::string> &pnics,
                      UnitJournal &journal, std::string &uplink, std::string &error);
// The way back of uplink 'port' of 'bridge' with its NICs 'nics'.
bool MoveNicsBack(const std::string &bridge, const std::string &port, const std::vector<std::string> &nics,
                  UnitJournal &journal, std::string &error);
// Puts the host back as it was before 'unit'; what is already back counts
// as done, so it may run again after a kill.
bool PutBackUnit(const HostUnit &unit, std::string &error);

// Puts the host back as it was before the units of a record left by a
// killed run, newest first, and removes the record; what cannot be put
// back stays in it for the next try. Called once at start, before any
// request is served, and by a host configuration that finds a record.
// True when no record is left. The record's storage is HostConfigJournal's;
// its recovery lives here, beside PutBackUnit.
namespace HostConfigJournal {
bool RecoverAtStart();
bool Recover(std::string &error);
}  // namespace HostConfigJournal

// The steps of the units that other steps use as well.
bool GetPnicIpConfigSpec(const std::string &interface, bool &isIpConfigured, bool &isStatic, std::string &error);
bool CreateOrvUplink(const std::string &bridge, const std::string &nameSpace, const std::vector<std::string> &pnics,
                     std::string &uplink, std::string &error);
// Starts the management ports of 'pnics' that lack their address again;
// false when one is missing or does not come up with it.
bool MgmtPortsRealized(const std::string &bridge, const std::vector<std::string> &pnics, std::string &error);
bool ApplyMtu(const std::string &interface, bool updateMtuInConfig, int mtu, std::string &error);

// The default routes of "route -n": (interface, gateway) per route.
std::vector<std::pair<std::string, std::string>> ParseDefaultRoutes(const std::string &output);

#endif
