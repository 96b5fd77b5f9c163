// What the tests of the task on the sandboxed host share: the LLDP
// daemon's stand-in and one request applied as the host-sync task does.
#ifndef ORVA_KVM_TEST_OVS_HOST_SUPPORT_H
#define ORVA_KVM_TEST_OVS_HOST_SUPPORT_H

#include <sys/stat.h>

#include <memory>
#include <string>

#include "HostConfigTaskKvm.h"
#include "unixctlStandIn.h"

namespace orvatest {

const char *const kLldpDir = "/var/run/dravon/orv-lldp";

// The LLDP daemon's control socket, answering start and stop; its replies
// and requests live in 'dir'.
inline std::unique_ptr<orvtest::UnixctlStandIn> StartLldpStandIn(const std::string &dir) {
  mkdir(kLldpDir, 0755);
  orvtest::UnixctlStandIn::WriteReplies(dir + "/lldp.replies",
                                        {{"@ lldpd/start", "LLDP Daemon: Start sending LLDP frames"},
                                         {"@ lldpd/stop", "LLDP Daemon: Stopped sending LLDP frames"}});
  return std::unique_ptr<orvtest::UnixctlStandIn>(new orvtest::UnixctlStandIn(
      std::string(kLldpDir) + "/orv-lldpd.ctl", dir + "/lldp.replies", dir + "/lldp.log"));
}

// The reply to 'msg' once the task applied it.
inline HostConfigMsg ApplyRequest(const HostConfigMsg &msg) {
  HostConfigTaskKvm task(nullptr, "", "");
  task.getMessage() = msg;
  task.ApplyHostConfig(false, false);
  return task.GenerateReplyProtobuf();
}

}  // namespace orvatest

#endif
