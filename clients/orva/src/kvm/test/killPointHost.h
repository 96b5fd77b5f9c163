// The sandboxed KVM host of the tests that run the orva program through the
// kill-point stand-in (testbed/orvaHost/killpoint, ORVA_KILLPOINT): the
// commands orva runs go through it, the NIC's peer holds the gateway's
// address, and a stand-in answers the LLDP daemon's control socket.
#ifndef ORVA_KVM_TEST_KILL_POINT_HOST_H
#define ORVA_KVM_TEST_KILL_POINT_HOST_H

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kvmTestSupport.h"
#include "unixctlStandIn.h"

namespace orvatest {

// Puts the kill-point stand-in in folder 'kp' under each of 'commands'
// (orva's dhclient-stop too) and the gateway's address on the NIC's peer;
// returns the LLDP control socket's stand-in, logging into 'dir'. Empty
// when a command's link cannot be made.
inline std::unique_ptr<orvtest::UnixctlStandIn> StartKillPointHost(const std::string &dir, const std::string &kp,
                                                                   const std::vector<std::string> &commands) {
  mkdir(kp.c_str(), 0755);
  for (const std::string &name : commands) {
    if (symlink(ORVA_KILLPOINT, (kp + "/" + name).c_str()) != 0) {
      return nullptr;
    }
  }
  std::ofstream("/etc/dravon/orva/dhclient-stop") << "#!/bin/sh\nexec " << kp << "/dhclient-stop \"$@\"\n";
  Sh("ip netns exec orvapeer ip addr add 10.0.0.1/24 dev peer1");
  mkdir("/var/run/dravon/orv-lldp", 0755);
  orvtest::UnixctlStandIn::WriteReplies(dir + "/lldp.replies",
                                        {{"@ lldpd/start", "started"}, {"@ lldpd/stop", "stopped"}});
  return std::unique_ptr<orvtest::UnixctlStandIn>(
      new orvtest::UnixctlStandIn("/var/run/dravon/orv-lldp/orv-lldpd.ctl", dir + "/lldp.replies", dir + "/lldp.log"));
}

// Whether command line 'call' ("name args", as orva runs it) changes the
// host: not a query of the database, iproute2 or ifconfig.
inline bool ChangesHost(const std::string &call) {
  std::istringstream in(call);
  std::string name, a, b;
  in >> name >> a >> b;
  if (name == "ovs-vsctl") {
    static const char *const kQueries[] = {"list", "list-br", "list-ports", "find", "get", "port-to-br", "iface-to-br",
                                           "show"};
    for (const char *q : kQueries) {
      if (a == q || (a.compare(0, 10, "--timeout=") == 0 && b == q)) {
        return false;
      }
    }
    return !(a == "--if-exists" && b == "get");
  }
  if (name == "ip") {
    return call.find(" show") == std::string::npos && call.find(" get ") == std::string::npos;
  }
  if (name == "ifconfig") {
    return !b.empty();
  }
  if (name == "route") {
    return a != "-n";
  }
  return name == "ifup" || name == "ifdown" || name == "sysctl" ||
         (name == "ovs-appctl" && call.find("set-active") != std::string::npos);
}

// Whether the command of 'call' can outlast a stop on a real host:
// ifupdown's (a DHCP NIC, a slow link) and the database's.
inline bool MayOutlastAStop(const std::string &call) {
  std::string name = call.substr(0, call.find(' '));
  return name == "ifup" || name == "ifdown" || name == "ovs-vsctl";
}

}  // namespace orvatest

#endif
