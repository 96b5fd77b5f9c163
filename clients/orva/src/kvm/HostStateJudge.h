// Whether the host holds what a host configuration asks of its NICs: the
// one judge of every reply of 0 and of the end of every put-back. Judge is
// a pure function of what is asked and of the host as read; Read does the
// reading. The same reading serves the pure verdicts beside it: how far
// an address reaches the wire, which NICs a request lacks, and whether a
// record still fits the host.
//
// Run on the host-sync task thread (or the simulator's main thread, or the
// main thread at start for a put-back).
#ifndef ORVA_KVM_HOST_STATE_JUDGE_H
#define ORVA_KVM_HOST_STATE_JUDGE_H

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HostConfigJournal.h"

namespace HostStateJudge {

// What is asked: per host-switch bridge, the NICs that are its uplink
// (their addresses on their management ports); 'others' are NICs that
// must hold their own configuration again (no uplink member, no management
// port). With 'discover', every NIC of an uplink or management port that
// the host shows and no bridge asks for counts among 'others' as well.
struct Asked {
  std::map<std::string, std::vector<std::string>> bridges;
  std::set<std::string> others;
  bool discover = false;
  // A put-back runs while its own unit is in the crash record.
  bool recordMayStay = false;
};

// One interface as the kernel shows it (absent: it does not exist).
struct Link {
  bool up = false;
  std::vector<std::string> addresses;  // "address/prefix"
  // Whether it has carrier, and its operational state ("up", "down",
  // "unknown"...), as /sys shows them.
  bool carrier = false;
  std::string operstate;
};

// A default route of the main table.
struct Route {
  std::string dev;
  std::string gateway;  // empty: none
  int metric = 0;
  bool onlink = false;
  // orva's own standby, kept only while an interface's ifup adds the
  // route it stands in for: known by its protocol (kStandbyProto), not by
  // its metric, which a host may use itself.
  bool standby = false;
};

// The routing protocol number orva's standby default route carries, as
// "ip route" prints it after "proto".
extern const char *const kStandbyProto;
// Whether the words of a route, as ParseRoutes gives them, are a standby.
bool IsStandbyRoute(const std::vector<std::string> &words);

// What the network files say of one interface.
struct Stanza {
  bool found = false;
  bool dhcp = false;
  std::string ip;
  std::string gateway;
};

struct Host {
  std::map<std::string, Link> links;
  // The default routes of the main table, as the kernel lists them.
  std::vector<Route> defaultRoutes;
  // The uplink and management ports of the host-switch bridges: port to
  // bridge; the uplinks' NICs.
  std::map<std::string, std::string> portBridge;
  std::map<std::string, std::vector<std::string>> uplinkNics;
  std::map<std::string, Stanza> stanzas;
  // The units of the crash record, as texts.
  std::vector<std::string> record;
};

// Empty when 'host' holds 'asked'; otherwise one text per difference.
std::vector<std::string> Judge(const Asked &asked, const Host &host);

// How far the host carries traffic to an address of a NIC, in ranks that
// compare: a higher one is at least as reachable.
enum class Rank {
  kNone = 0,   // the address is on no interface that reaches the wire
  kLink = 1,   // on an interface that is up with carrier and reaches the wire
  kRoute = 2,  // and the default route the kernel takes runs over it
  kSole = 3,   // and that route is the only default route, not a standby
};
struct Reach {
  Rank rank = Rank::kNone;
  std::string over;  // the interface that holds the address
  std::string why;   // what keeps it from the next rank; empty at kSole
};
// The path from 'ip' (empty: any address) on 'nic' or its management port
// to the wire: the interface is up with carrier; a management port's
// bridge has an uplink with a member NIC up with carrier, a NIC itself is
// no member of an uplink; the default route runs over it, via 'gateway'
// when not empty.
Reach Reachable(const Host &host, const std::string &nic, const std::string &ip, const std::string &gateway);
// The default routes as a text for a refusal: "dev via gateway metric N".
std::string RoutesText(const std::vector<Route> &routes);

// Reads what Judge looks at for 'asked' (after discovery, 'asked' holds the
// NICs found). False with the reason when something cannot be read.
bool Read(Asked &asked, Host &host, std::string &error);

// The NICs a request needs that the host does not have, one text each:
// those 'asked' names, and the members of every uplink the request takes
// away (on a bridge it does not name, or not of exactly the NICs it names
// for that bridge). The uplinks of 'untouched' bridges stay as they are.
std::vector<std::string> MissingNics(const Asked &asked, const std::set<std::string> &untouched, const Host &host);

// Empty when the host before 'unit', as its record holds it, still fits
// the parts of 'host' that the unit does not touch; else what a later
// change made of them: a NIC of it in another uplink or with its
// management port on another bridge, or its uplink with other NICs.
std::string CheckpointMismatch(const HostUnit &unit, const Host &host);
// The NICs of 'unit' that 'host' does not show (late at boot, renamed),
// one text each; empty when all are there.
std::string CheckpointMissing(const HostUnit &unit, const Host &host);

// Whether a crash record may be put back: it fits; it waits for a NIC the
// host does not show (kept, and tried again); a later change outdated it
// (set aside, not applied); or the host could not be read to judge it
// (neither applied nor set aside).
struct RecordFit {
  enum Verdict { kFits, kWaits, kOutdated, kUnknown };
  Verdict verdict = kFits;
  std::string why;  // the unit and what the verdict rests on
};
RecordFit FitOf(const std::vector<HostUnit> &units, const Host &host);
// Reads the host for 'units' and judges them by FitOf.
RecordFit FitOfRecord(const std::vector<HostUnit> &units);

// Where the host differs from the checkpoint 'unit''s record holds, one
// text each; empty when a put-back of it is complete. 'links' are the
// live states of the unit's links (a missing one: it does not exist),
// 'files' the unit's files as they are now. Equal means: the same
// addresses with their prefixes, the same main-table routes with gateway,
// metric and onlink (orva's standby left out on both sides; a default
// route that gained the onlink ifup adds counts as the same), the same
// MTU, every file byte for byte (a file the checkpoint did not have is
// absent).
std::vector<std::string> CheckpointDifferences(const HostUnit &unit, const std::map<std::string, LinkState> &links,
                                               const std::vector<NetworkConfigParser::FileCopy> &files);

// Reads the links and files of 'unit' and compares them with its
// checkpoint: false with the differences (or what could not be read) in
// 'error'.
bool EqualsCheckpoint(const HostUnit &unit, std::string &error);

// Read and Judge: true when the host holds 'asked'; otherwise false with
// the differences (or what could not be read) in 'error'.
bool Holds(Asked asked, std::string &error);

// The gateway that 'intf''s stanza (Ubuntu) or ifcfg file (Red Hat)
// names in the file text 'text'; empty when none.
std::string StanzaGateway(const std::string &text, const std::string &intf, bool redHat);

// The gateway the Red Hat network scripts give the default route of
// 'device' (address 'ip', netmask 'netmask'): its ifcfg file's GATEWAY,
// else the one of /etc/sysconfig/network ('network', read first as the
// scripts source it) when it lies in the device's subnet; none when
// DEFROUTE is "no" or GATEWAYDEV names another device.
std::string RedHatGateway(const std::string &ifcfg, const std::string &network, const std::string &device,
                          const std::string &ip, const std::string &netmask);
extern const char *const kRedHatNetworkFile;

// The default routes of "route -n" output (Destination, Gateway, Genmask,
// Flags, Metric, Ref, Use, Iface); lines of any other shape are left out.
// It shows neither onlink nor the protocol: Read takes those from the
// routes "ip route" shows over each interface.
std::vector<Route> ParseRouteTable(const std::string &output);

}  // namespace HostStateJudge

#endif
