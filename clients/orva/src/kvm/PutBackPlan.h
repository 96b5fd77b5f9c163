// The first steps of every put-back, decided by a pure planner: from what
// a NIC or its management port held before the unit and the host as
// observed, the ordered "ip" commands that give the addresses and the
// default route to the interface that carries traffic and take them off
// the other one, with every standby default route. They need neither the
// database nor the switch, and come before anything else, so that a stop
// or a missing Open vSwitch cuts a put-back off with the host at least as
// reachable as it was.
//
// Run on the host-sync task thread (or the main thread at start).
#ifndef ORVA_KVM_PUT_BACK_PLAN_H
#define ORVA_KVM_PUT_BACK_PLAN_H

#include <map>
#include <string>
#include <vector>

#include "HostCommands.h"

namespace PutBackPlan {

// One interface as the kernel shows it.
struct Link {
  bool up = false;
  // A port of an Open vSwitch datapath: its traffic goes to the bridge.
  bool member = false;
  int mtu = 0;  // 0: unknown
  std::vector<std::string> addresses;  // "address/prefix", with " brd B" when it has one
};

// One route as "ip route show table all" prints it, without "dev X".
struct Route {
  std::string dev;
  std::vector<std::string> words;
};

struct Host {
  std::map<std::string, Link> links;
  // Every route of every table but the kernel's local one, in the
  // kernel's order (of two routes of one key the first is used).
  std::vector<Route> routes;
};

// What a NIC or its port held before the unit, to be carried again.
struct Held {
  std::string nic;
  LinkState state;
};

// One command: the words after "ip".
using Step = std::vector<std::string>;

// Decodes the output of "ip -o -4 -batch -" run with "link show",
// "addr show" and "route show table all" into 'host'. Lines it cannot use
// are skipped; false with the reason only for a line that claims to be a
// link or an address and is cut short.
bool Decode(const std::string &output, Host &host, std::string &error);

// The addresses and routes of every interface, listed by one "ip -4 -o
// -batch -" ("addr show", "route show table all") and decoded: the one
// reading of the kernel that the first steps, the rest of the put-back
// and the judge share. False with the command's standard error.
bool ReadAddressesAndRoutes(Host &host, std::string &error);

// The interface that carries traffic for 'nic': its management port while
// the NIC is a datapath port and the port exists, else the NIC.
std::string Carrier(const Host &host, const std::string &nic);

// How reachable 'host' is for what 'held' names, 0 to 3 per NIC that held
// an address: an up interface that carries traffic holds it; the route
// the kernel takes to the held default route's gateway (or to the
// address's own subnet) goes over such an interface; so does the default
// route the kernel takes.
int Reachability(const Host &host, const std::vector<Held> &held);
// The highest Reachability for 'held'.
int FullReach(const std::vector<Held> &held);

// The ordered steps that carry 'held' on each NIC's carrier: the link up,
// the addresses, the routes (the default one first), then the standby
// default routes and the copies on the other interface off (routes over
// an interface go with its last address, so those are not deleted one by
// one). Empty when the host carries them already.
std::vector<Step> Plan(const std::vector<Held> &held, const Host &host);

// Observes the host (the datapath asked of the kernel's master link, else
// of ovs-vswitchd with a short time-out), runs the plan's steps in order
// up to the first that fails, and observes and plans again, until a plan
// is empty (true), three passes at most. False with what failed. The host
// is observed per pass, not per step, and a pass's steps run as one
// "ip -batch -": a stop leaves a loaded host time for a few commands
// only, and the steps come first.
bool Carry(const std::vector<Held> &held, std::string &error);

}  // namespace PutBackPlan

#endif
