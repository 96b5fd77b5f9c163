// The crash record of the host changes a host configuration makes: before
// a NIC move or a way back changes anything, what it will change is
// written whole to a file in orva's state folder (a temporary file, synced,
// renamed over the record, the folder synced), so that a run killed half
// way (SIGKILL, the OOM killer, a crash, power loss) leaves what the next
// start needs to put the host back as it was. The record goes when the
// host configuration ends. This is the record's storage only; putting
// the host back from it is NicMove's.
//
// Only the host-sync task thread (or the main thread at start, before
// any task runs) touches the record.
#ifndef ORVA_KVM_HOST_CONFIG_JOURNAL_H
#define ORVA_KVM_HOST_CONFIG_JOURNAL_H

#include <map>
#include <set>
#include <string>
#include <vector>

#include "HostCommands.h"
#include "NetworkConfigParser.h"

// One unit in progress and the host as it was before it.
struct HostUnit {
  enum Kind { kMove = 1, kBack = 2 };
  Kind kind = kMove;
  std::string bridge;
  std::string uplink;     // the uplink port the unit adds (move) or deletes (way back)
  std::string nameSpace;  // the host switch's index
  std::vector<std::string> nics;
  // Way back: the uplink's settings and the management ports it had
  // (port to MAC address).
  std::vector<std::string> bondSettings;
  std::map<std::string, std::string> mgmtPorts;
  // The live state of the NICs and management ports, and the ones that
  // ifupdown listed as configured.
  std::map<std::string, LinkState> links;
  std::set<std::string> ifstateUp;
  // NICs whose DHCP client the move stops.
  std::set<std::string> dhcpNics;
  std::vector<NetworkConfigParser::FileCopy> files;
};

namespace HostConfigJournal {

// orva's state folder and the record in it.
extern const char *const kDefaultDir;
const std::string &Dir();
void SetDirForTest(const std::string &dir);
std::string RecordPath();

// The record's bytes, and back. Decode checks every length against what
// is left and fails with a reason on anything it cannot read.
std::string Encode(const std::vector<HostUnit> &units);
bool Decode(const std::string &bytes, std::vector<HostUnit> &units, std::string &error);

// Writes 'units' as the record (an empty list removes it); false with the
// reason when it is not durably on disk.
bool Save(const std::vector<HostUnit> &units, std::string &error);
// Reads the record: false with the reason when one exists that cannot be
// read; 'units' is empty when there is none.
bool Load(std::vector<HostUnit> &units, std::string &error);

// Moves the record aside, unread, to a new file beside it ('aside'): one
// that no longer fits the host is kept for a look, not applied.
bool SetAside(std::string &aside, std::string &error);

}  // namespace HostConfigJournal

#endif
