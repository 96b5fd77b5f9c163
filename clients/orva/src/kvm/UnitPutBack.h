// The whole put-back of a host-change unit (a move or a way back), decided
// by a pure planner: from the unit's checkpoint and the host as observed it
// returns the ordered steps that are left, each typed, and the I/O around
// it runs the leading ones that need no new observation and observes the
// host again, until a plan is empty. A step the host shows as done is not
// planned again, so a put-back that starts again after a kill or a stop
// goes on where it was.
//
// The order is the planner's: the addresses and the default route on the
// interface that carries traffic first (PutBackPlan), nothing that needs
// the database or the switch before them, a plan that stops before a step
// whose database or switch does not answer, the uplink's deletion or
// making followed at once by the first steps over the NICs' new carrier,
// a way back's ports configured only once their uplink forwards, and a
// move's management ports deleted only after their NICs hold the
// addresses again.
//
// Run on the host-sync task thread (or the main thread at start).
#ifndef ORVA_KVM_UNIT_PUT_BACK_H
#define ORVA_KVM_UNIT_PUT_BACK_H

#include <map>
#include <set>
#include <string>
#include <vector>

#include "HostConfigJournal.h"
#include "PutBackPlan.h"

namespace UnitPutBack {

// The host as a put-back sees it.
struct Observed {
  // Links, their addresses and every route, decoded by PutBackPlan::Decode;
  // 'member' from the kernel's master link, else from ovs-vswitchd.
  PutBackPlan::Host kernel;
  // Where the database puts each port of the unit: its bridge, or empty
  // when it has no such port. A port it gave no answer for is absent.
  std::map<std::string, std::string> portBridge;
  // ovs-vswitchd answered its datapath query.
  bool switchAnswers = false;
  // The uplink's bond settings, read when the unit has some to give back.
  std::vector<std::string> bond;
  // The network files equal the checkpoint's, byte for byte.
  bool filesEqual = false;
  // The interfaces ifupdown lists as configured.
  std::set<std::string> ifstateUp;
  // The MAC addresses of the unit's NICs, as /sys shows them.
  std::map<std::string, std::string> macs;
};

enum class Kind {
  kIp,           // "ip" with 'words'
  kDelPort,      // the switch's port 'intf' deleted from the unit's bridge
  kAddPort,      // management port 'intf' made on the unit's bridge with MAC words[0]
  kAddUplink,    // the unit's uplink made of its NICs
  kSetBond,      // the uplink given the settings 'words'
  kRestoreFiles, // the network files written back as the checkpoint holds them
  kIfup,         // ifup of 'intf' (its IPv4 state flushed first with 'flush')
  kIfdown,       // ifdown of 'intf'
  kStopDhcp,     // the DHCP client of 'intf' stopped
};

struct Step {
  Kind kind = Kind::kIp;
  std::string intf;
  std::vector<std::string> words;
  bool flush = false;
  bool force = false;  // ifup --force: ifupdown lists the interface already
};

struct Plan {
  std::vector<Step> steps;
  // Not empty: what keeps the plan from its next step (a database or a
  // switch that does not answer, a record that does not fit the host).
  std::string blocked;
};

// The ordered steps that are left for putting the host back as before
// 'unit', given the host 'observed' and the interfaces whose ifup or
// ifdown ran in this put-back already ('tried': one that failed is not
// run again, as the steps after it give the interface its state). The
// steps after the first ifup or ifdown are planned on the host as the
// planner expects it after them. Empty steps and empty 'blocked': the
// host is back.
Plan Planned(const HostUnit &unit, const Observed &observed, const std::set<std::string> &tried);

// Whether only a new observation shows what 'step' did (an ifup or an
// ifdown): the steps after it are planned again on the host observed.
bool ObserveAfter(const Step &step);

// A step as the put-back's failure text names it.
std::string Text(const Step &step);

// Observes what Planned needs of the host for 'unit': the kernel, the
// datapath (ovs-appctl with its short time-out), the database's place of
// each port of the unit (ovs-vsctl with its short time-out, no further
// query once one did not answer), the files, ifupdown's state, the MACs.
// False with the reason only when the kernel cannot be read.
bool Observe(const HostUnit &unit, Observed &observed, std::string &error);

// The addresses and routes of 'interfaces' (PutBackPlan's one reading of
// them, the rest left out), and every link with its flags, MTU and master
// from /sys: the kernel as the put-back and the judge see it.
bool ReadKernel(const std::set<std::string> &interfaces, PutBackPlan::Host &host, std::string &error);

}  // namespace UnitPutBack

#endif
