// The orva program on a sandboxed KVM host (testbed/orvaHost): the
// simulator applies its configuration and exits without the management
// plane, and "clear" removes the host switches.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "Util.h"
#include "syslogCollector.h"

namespace {

using Testbed::SyslogCollector;

std::string Sh(const std::string &cmd) {
  std::string out;
  Util::ExecuteCmd(cmd, out);
  return out;
}

class OrvaProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orva-prog.XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string bin = Util::Trim(Sh(std::string(ORVA_HOST_SCRIPT) + " start " + dir_ + " 2>/dev/null"), "\n");
    ASSERT_EQ(dir_ + "/bin", bin);
    path_ = getenv("PATH");
    setenv("PATH", (bin + ":" + path_).c_str(), 1);
    std::ofstream("/etc/network/interfaces") << "auto lo\niface lo inet loopback\niface eth1 inet manual\n"
                                                "iface eth2 inet manual\niface eth3 inet manual\n";
    syslog_.reset(new SyslogCollector(0));
    syslog_->WriteRsyslogConf();
  }
  void TearDown() override {
    setenv("PATH", path_.c_str(), 1);
    Sh(std::string(ORVA_HOST_SCRIPT) + " stop " + dir_);
    std::system(("rm -rf " + dir_).c_str());
  }
  int Orva(const std::string &json, const std::string &args = "") {
    std::ofstream(dir_ + "/orva.json") << json;
    return Util::ExecuteCmd(std::string(ORVA_PATH) + " -config=" + dir_ + "/orva.json" + args + " > " + dir_ +
                            "/orva.out 2>&1");
  }

  std::string dir_, path_;
  std::unique_ptr<SyslogCollector> syslog_;
};

TEST_F(OrvaProgram, SimulatorAppliesItsConfigurationAndExits) {
  // A listener on the bus agent's port that must see no connection.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(9002);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
  ASSERT_EQ(0, listen(fd, 4));
  EXPECT_EQ(0, Orva("{\"orva\":{\"runAsRoot\":true},\"simulator\":{\"runAsSimulator\":true,"
                    "\"pnic\":[\"eth1\",\"eth2\",\"eth3\"],\"network\":{\"name\":[],\"vlan\":[]},"
                    "\"vtep\":{\"num\":1,\"ip\":[]}}}"));
  EXPECT_GE(syslog_->WaitFor("[main] orva sim completed", 0, 20000), 0);
  // The NICs became one bond with its teaming; the endpoint's DHCP gets no
  // answer here and no LLDP daemon listens, so the request failed and took
  // its bridge off again.
  EXPECT_GE(syslog_->WaitFor("cmd=[ovs-vsctl set port orv-uplink.0 bond_mode=active-backup]", 0, 20000), 0);
  EXPECT_GE(syslog_->WaitFor("[RemoveAddedBridges] removed bridge [orv-switch.0] of the failed request", 0, 20000), 0);
  EXPECT_EQ("orv-managed\n", Sh("ovs-vsctl list-br"));
  fcntl(fd, F_SETFL, O_NONBLOCK);
  EXPECT_LT(accept(fd, nullptr, nullptr), 0);
  close(fd);
}

TEST_F(OrvaProgram, ClearRemovesTheHostSwitchesOnly) {
  Sh("ovs-vsctl add-br orv-switch.0 && ovs-vsctl add-br orv-switch.7 && ovs-vsctl add-br br-other && "
     "ovs-vsctl add-br orv-managed");
  EXPECT_EQ(0, Orva("{\"orva\":{\"runAsRoot\":true}}", " clear"));
  EXPECT_EQ("br-other\norv-managed\n", Sh("ovs-vsctl list-br"));
  EXPECT_GE(syslog_->WaitFor("clearing HostConfig", 0, 20000), 0);
}

TEST_F(OrvaProgram, ClearThatRemovesNothingFailsAndSaysWhy) {
  std::string out = dir_ + "/orva.out";
  // Not root, and no privileged tool to run the commands through.
  EXPECT_NE(0, Orva("{\"orva\":{\"runAsRoot\":false}}", " clear"));
  // The database refuses: nothing can be read or removed.
  Sh("ovs-vsctl add-br orv-switch.0");
  Sh("ovs-appctl -t ovsdb-server exit");
  int rc = Orva("{\"orva\":{\"runAsRoot\":true}}", " clear");
  EXPECT_NE(0, rc);
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(std::string::npos, text.find("orva: [CleanUp] clear failed: failed to read pnic")) << text;
  EXPECT_NE(std::string::npos, text.find("database connection failed")) << text;
}

// A program that cannot start says why on standard error and exits with a
// non-zero status; --help prints the usage.
TEST_F(OrvaProgram, StartFailuresAreSaidOnStandardError) {
  struct Case {
    const char *args;
    int wantZero;
    const char *says;
  } cases[] = {
      {" -config=/nonexistent/orva.json", 0, "ConfigFile [/nonexistent/orva.json] is empty or does not exist"},
      {" -config=/nonexistent/orva.json --bogus", 0, "Invalid input from command line: [--bogus]"},
      {" --help", 1, "usage: orva [-config=FILE] [-d] [clear [-f]]"},
  };
  for (const auto &c : cases) {
    std::string err = dir_ + "/err", outFile = dir_ + "/out";
    int rc = Util::ExecuteCmd(std::string(ORVA_PATH) + c.args + " > " + outFile + " 2> " + err);
    std::ifstream e(err), o(outFile);
    std::string errText((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
    std::string outText((std::istreambuf_iterator<char>(o)), std::istreambuf_iterator<char>());
    if (c.wantZero) {
      EXPECT_EQ(0, rc) << c.args;
      EXPECT_EQ(0u, outText.find(c.says)) << c.args << ": " << outText;
    } else {
      EXPECT_NE(0, rc) << c.args;
      EXPECT_NE(std::string::npos, errText.find(c.says)) << c.args << ": " << errText;
    }
  }
  // A configuration that is not JSON.
  EXPECT_NE(0, Orva("{not json"));
  std::ifstream in(dir_ + "/orva.out");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(std::string::npos, text.find("Wrong json format ConfigFile")) << text;
}

}  // namespace
