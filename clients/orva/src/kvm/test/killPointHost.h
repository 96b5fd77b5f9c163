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

}  // namespace orvatest

#endif
