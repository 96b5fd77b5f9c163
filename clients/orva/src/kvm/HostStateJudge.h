// Whether the host holds what a host configuration asks of its NICs: the
// one judge of every reply of 0 and of the end of every put-back. Judge is
// a pure function of what is asked and of the host as read; Read does the
// reading.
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
};

// What the network files say of one interface.
struct Stanza {
  bool found = false;
  bool dhcp = false;
  std::string ip;
  std::string gateway;
};

struct Host {
  std::map<std::string, Link> links;
  // The default routes of the main table: interface and gateway.
  std::vector<std::pair<std::string, std::string>> defaultRoutes;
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

// Reads what Judge looks at for 'asked' (after discovery, 'asked' holds the
// NICs found). False with the reason when something cannot be read.
bool Read(Asked &asked, Host &host, std::string &error);

// Read and Judge: true when the host holds 'asked'; otherwise false with
// the differences (or what could not be read) in 'error'.
bool Holds(Asked asked, std::string &error);

// The gateway that 'intf''s stanza (Ubuntu) or ifcfg file (Red Hat)
// names in the file text 'text'; empty when none.
std::string StanzaGateway(const std::string &text, const std::string &intf, bool redHat);

}  // namespace HostStateJudge

#endif
