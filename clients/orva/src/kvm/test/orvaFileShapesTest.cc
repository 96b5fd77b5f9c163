// The orva program over the bus on a sandboxed KVM host (testbed/orvaHost),
// given network files as operators and installers write them: the NIC's
// address ends on its management port, and the same request sent again is
// answered 0 as well.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "agentSupport.h"
#include "host_config.pb.h"
#include "unixctlStandIn.h"
#include "zubAgentStandIn.h"

extern char **environ;

namespace {

using com::dravon::orv::switching::HostConfigMsg;
using orvtest::ZubAgentStandIn;

std::string Sh(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) {
    return out;
  }
  char buf[512];
  while (fgets(buf, sizeof buf, p)) {
    out += buf;
  }
  pclose(p);
  return out;
}

std::vector<uint8_t> Unhex(const std::string &hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

struct Shape {
  const char *name;
  bool redHat;
  std::string file;  // the interfaces file, or ifcfg-eth1
};

class OrvaFileShapes : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orva-shapes.XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = getenv("PATH");
  }
  void TearDown() override {
    Stop();
    setenv("PATH", path_.c_str(), 1);
    std::system(("rm -rf " + dir_).c_str());
  }

  // A fresh host for one shape: NICs, switch, the file, the NIC's live
  // address as its distribution's ifup gives it, the LLDP daemon's socket,
  // the bus agent and orva registered with it.
  void Start(const Shape &shape) {
    host_ = dir_ + "/host" + std::to_string(++hosts_);
    mkdir(host_.c_str(), 0755);
    std::string bin = Sh(std::string(ORVA_HOST_SCRIPT) + " start " + host_ + " 2>/dev/null");
    ASSERT_EQ(host_ + "/bin\n", bin);
    std::string path = host_ + "/bin:" + path_;
    if (shape.redHat) {
      // The ifcfg scripts' ifup and ifdown, which do not run on this host.
      path = std::string(RHEL_IFUP_DIR) + ":" + path;
      std::ofstream(host_ + "/distribution") << "RedHat\n";
      std::ofstream("/etc/network/interfaces") << "";
      std::ofstream("/etc/sysconfig/network-scripts/ifcfg-eth1") << shape.file;
    } else {
      std::ofstream("/etc/network/interfaces") << "auto lo\niface lo inet loopback\n" << shape.file;
    }
    setenv("PATH", path.c_str(), 1);
    // ifupdown's record of the previous host's interfaces.
    std::system("rm -f /run/network/ifstate*");
    ASSERT_EQ(0, std::system("ifup eth1 > /dev/null 2>&1"));
    ASSERT_NE(std::string::npos, Sh("ip -4 addr show dev eth1").find("10.0.0.5/24"));
    mkdir("/var/run/dravon", 0755);
    mkdir("/var/run/dravon/orv-lldp", 0755);
    orvtest::UnixctlStandIn::WriteReplies(host_ + "/lldp.replies",
                                          {{"@ lldpd/start", "LLDP Daemon: Start sending LLDP frames"},
                                           {"@ lldpd/stop", "LLDP Daemon: Stopped sending LLDP frames"}});
    lldp_.reset(new orvtest::UnixctlStandIn("/var/run/dravon/orv-lldp/orv-lldpd.ctl", host_ + "/lldp.replies"));
    agent_.reset(new ZubAgentStandIn());
    std::ofstream(host_ + "/orva.json") << "{\"orva\":{\"runAsRoot\":true}}";
    std::string config = "-config=" + host_ + "/orva.json";
    char *argv[] = {const_cast<char *>(ORVA_PATH), &config[0], nullptr};
    ASSERT_EQ(0, posix_spawn(&orva_, ORVA_PATH, nullptr, nullptr, argv, environ));
    conn_ = agent_->ConnOf("SwitchingVertical");
  }
  void Stop() {
    if (orva_ > 0) {
      kill(orva_, SIGTERM);
      waitpid(orva_, nullptr, 0);
      orva_ = -1;
    }
    agent_.reset();
    lldp_.reset();
    if (!host_.empty()) {
      // The netdev datapath's port devices outlive ovs-vswitchd, with their
      // addresses: the next host must not find them.
      Sh("ovs-vsctl --if-exists del-br orv-switch.0; ip link del orv-mgmt.eth1 2>/dev/null");
      Sh(std::string(ORVA_HOST_SCRIPT) + " stop " + host_ + " 2>/dev/null");
      host_.clear();
    }
  }

  // Sends the request and returns its reply (error_code -1 when none came).
  HostConfigMsg Ask(const HostConfigMsg &msg) {
    std::string payload = msg.SerializeAsString();
    int before = agent_->FrameCount(conn_);
    agent_->Push(conn_,
                 "{\"msg_type\": {\"$numberLong\": \"8\"}, \"app_type\": \"SwitchingVertical\", "
                 "\"amqp_headers\": {\"__TypeId__\": \"com.dravon.orv.switching.HostConfigMsg\", "
                 "\"amqp_correlationId\": \"c-" +
                     std::to_string(before) + "\", \"amqp_replyTo\": \"r-1\"}, \"amqp_payload\": " +
                     ZubAgentStandIn::BinaryJson(std::vector<uint8_t>(payload.begin(), payload.end())) +
                     ", \"payload_len\": {\"$numberLong\": \"" + std::to_string(payload.size()) + "\"}}");
    HostConfigMsg reply;
    reply.set_error_code(-1);
    // The acknowledgement, then the reply.
    if (!agent_->WaitFrames(conn_, before + 2, 120000)) {
      return reply;
    }
    for (int f = before; f < before + 2; f++) {
      std::string headers = agent_->Get(conn_, f, "amqp_headers");
      if (headers.find("HostConfigAckMsg") == std::string::npos && headers.find("HostConfigMsg") != std::string::npos) {
        std::string v = agent_->Get(conn_, f, "amqp_payload");
        std::vector<uint8_t> bytes = Unhex(v.substr(v.find(':') + 1));
        EXPECT_TRUE(reply.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
      }
    }
    return reply;
  }

  std::string dir_, path_, host_;
  int hosts_ = 0;
  std::unique_ptr<orvtest::UnixctlStandIn> lldp_;
  std::unique_ptr<ZubAgentStandIn> agent_;
  pid_t orva_ = -1;
  int conn_ = -1;
};

TEST_F(OrvaFileShapes, AddressMovesToTheManagementPortAndTheRequestRepeats) {
  const Shape shapes[] = {
      {"values aligned with blanks and a tab", false,
       "auto eth1\niface eth1 inet static\n    address   10.0.0.5\n    netmask\t255.255.255.0\n"},
      {"an address with a prefix length and no netmask line", false,
       "allow-hotplug eth1\niface eth1 inet static\n\taddress 10.0.0.5/24\n"},
      {"an inet6 stanza beside the inet one", false,
       "auto eth1\niface eth1 inet static\n  address 10.0.0.5/24\niface eth1 inet6 manual\n"},
      {"quoted address and mask", true,
       "DEVICE=eth1\nBOOTPROTO=\"none\"\nIPADDR=\"10.0.0.5\"\nNETMASK='255.255.255.0'\nNAME=\"System eth1\"\n"
       "ONBOOT=yes\n"},
      {"quoted address with PREFIX", true,
       "DEVICE=eth1\nBOOTPROTO=static\nIPADDR='10.0.0.5'  # management\nPREFIX=24\n"},
  };
  HostConfigMsg msg = orvatest::Eth1MoveRequest();
  for (const auto &shape : shapes) {
    SCOPED_TRACE(shape.name);
    Start(shape);
    if (HasFatalFailure()) {
      return;
    }
    for (int round = 0; round < 2; round++) {
      HostConfigMsg reply = Ask(msg);
      EXPECT_EQ(0, reply.error_code()) << "round " << round << ": " << reply.operation_result();
      EXPECT_NE(std::string::npos, Sh("ip -4 addr show dev orv-mgmt.eth1").find("inet 10.0.0.5/24"))
          << "round " << round;
      EXPECT_EQ(std::string::npos, Sh("ip -4 addr show dev eth1").find("inet ")) << "round " << round;
    }
    EXPECT_NE(std::string::npos, Sh("ovs-vsctl list-ports orv-switch.0").find("orv-mgmt.eth1"));
    Stop();
  }
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
}

// Files with comments inside the NIC's stanza and just after it: four moves
// to the management port and back over the bus, each way back leaving the
// file byte for byte as it was and the address on the NIC again.
TEST_F(OrvaFileShapes, WayBackLeavesTheFileAsItWas) {
  const Shape shapes[] = {
      {"a comment inside the stanza and one before the next stanza", false,
       "auto eth1\niface eth1 inet static\n    # management\n    address 10.0.0.5\n    netmask 255.255.255.0\n\n"
       "# the storage NIC\nauto eth2\niface eth2 inet manual\n"},
      {"comments at the end of the stanza and of the file", false,
       "allow-hotplug eth1\niface eth1 inet static\n\taddress 10.0.0.5/24\n\t# no gateway here\n# end of eth1\n"},
      {"an ifcfg file with comments between its keys", true,
       "# management NIC\nDEVICE=eth1\nBOOTPROTO=none\n# the address\nIPADDR=10.0.0.5\nPREFIX=24\nONBOOT=yes\n"},
  };
  HostConfigMsg move = orvatest::Eth1MoveRequest();
  HostConfigMsg back = move;
  back.mutable_host_switches(0)->clear_pnics();
  for (const auto &shape : shapes) {
    SCOPED_TRACE(shape.name);
    Start(shape);
    if (HasFatalFailure()) {
      return;
    }
    const std::string path = shape.redHat ? "/etc/sysconfig/network-scripts/ifcfg-eth1" : "/etc/network/interfaces";
    const std::string before = ReadFile(path);
    for (int round = 0; round < 4; round++) {
      SCOPED_TRACE("round " + std::to_string(round));
      HostConfigMsg reply = Ask(move);
      ASSERT_EQ(0, reply.error_code()) << reply.operation_result();
      EXPECT_NE(std::string::npos, Sh("ip -4 addr show dev orv-mgmt.eth1").find("inet 10.0.0.5/24"));
      reply = Ask(back);
      ASSERT_EQ(0, reply.error_code()) << reply.operation_result();
      EXPECT_NE(std::string::npos, Sh("ip -4 addr show dev eth1").find("inet 10.0.0.5/24"));
      ASSERT_EQ(before, ReadFile(path));
    }
    Stop();
  }
}

}  // namespace
