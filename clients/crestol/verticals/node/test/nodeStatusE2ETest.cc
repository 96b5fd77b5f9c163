// node-status-plugin as a program in the sandbox against the bus-agent
// stand-in: a KVM host with a tap interface, an edge node with the fake
// data-path tool, and a node description that stops the program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

#include "crestol.pb.h"
#include "host_node_status.pb.h"
#include "programSupport.h"
#include "syslogCollector.h"

namespace {

using namespace crestoltest;
namespace agg = ::com::dravon::orv::management::agg::messaging;
namespace nodepb = ::com::dravon::orv::management::crestol::node;

const char *const kApp = "HostNodeStatusVertical";
const char *const kDataReq = "com.dravon.orv.management.agg.messaging.ClientDataRequestMsg";
const char *const kOverwriteReq = "com.dravon.orv.management.agg.messaging.PullOverwriteStatsRequestMsg";
const char *const kOnDemandReq = "com.dravon.orv.management.agg.messaging.OnDemandStatsRequestMsg";
const char *const kStatusType = "com.dravon.orv.management.crestol.node.NodeStatusPropertiesMsg";

// Reads by stream rather than by file size, because files under /proc report a size of zero. A
// file that can't be opened gives an empty string.
std::string Slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

uint64_t MemTotal() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t v = 0;
  // Each pass takes a key and its number and drops the rest of the line, so "MemTotal: 16384 kB"
  // yields 16384, in kB. A line whose second word is no number ends the loop, and the result is
  // then 0.
  while (in >> key >> v) {
    if (key == "MemTotal:") {
      return v;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

int Cpus() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test; its bool adds 0 or 1.
    n += line.rfind("processor", 0) == 0;
  }
  return n;
}

class NodeProgram : public ::testing::Test {
 protected:
  // The node type file has to be written before the launch, as the program reads it while starting
  // and exits without a usable one. Entries of env have the form NAME=value.
  void Start(const std::string &issue, const std::vector<std::string> &env = {}) {
    WriteFile("/etc/orv_issue", issue);
    program_ = std::make_unique<Program>(std::vector<std::string>{NODE_STATUS_PROGRAM}, env);
    conn_ = agent_.ConnOf(kApp, 10000);
    ASSERT_GE(conn_, 0);
  }

  // Pushes one request and returns the payload of its reply.
  std::string Ask(const char *type, const std::string &payload) {
    // Frame 0 is already on the connection before the first request, so the reply to request n is
    // frame n. For the first request frame_ becomes 1, the wait is for two frames in all, and the
    // payload is taken from index 1. This holds only while each request gets exactly one reply.
    ++frame_;
    PushRequest(agent_, conn_, kApp, type, payload, "c" + std::to_string(frame_), "r");
    EXPECT_TRUE(agent_.WaitFrames(conn_, frame_ + 1, 15000));
    return PayloadOf(agent_, conn_, frame_);
  }

  nodepb::NodeStatusPropertiesMsg Status() {
    agg::ClientDataRequestMsg req;
    auto *d = req.add_data_request();
    d->set_target_type(kStatusType);
    d->add_target_id("x");
    d->add_target_id("y");
    nodepb::NodeStatusPropertiesMsg m;
    EXPECT_TRUE(m.ParseFromString(Ask(kDataReq, req.SerializeAsString())));
    // After the first request frame_ is 1, so a third frame within 300 ms would be a second reply,
    // and would also shift the index of later ones.
    EXPECT_FALSE(agent_.WaitFrames(conn_, frame_ + 2, 300));  // one message whatever the targets
    return m;
  }

  // target id -> (counters, error codes) of an overwrite or on-demand reply.
  std::map<std::string, std::pair<std::map<std::string, double>, std::vector<int>>> Stats(const std::string &reply) {
    agg::OverwriteStatsResponseMsg m;  // same layout as the on-demand reply
    EXPECT_TRUE(m.ParseFromString(reply));
    std::map<std::string, std::pair<std::map<std::string, double>, std::vector<int>>> out;
    for (const auto &tt : m.stats().target_type_stats()) {
      EXPECT_EQ("node_interface", tt.target_type());
      for (const auto &t : tt.target_stats()) {
        // The entry is created before its counters are read, so a target that carries only error
        // codes still appears in the result.
        auto &e = out[t.target_id().sid()];
        for (const auto &c : t.stats()) {
          e.first[c.counter()] = c.value();
        }
        e.second.assign(t.error_code().begin(), t.error_code().end());
      }
    }
    return out;
  }

  std::string OnDemand(const std::vector<std::string> &ids) {
    agg::OnDemandStatsRequestMsg req;
    for (const std::string &id : ids) {
      auto *t = req.add_target_request();
      t->set_target_type("node_interface");
      t->mutable_target_id()->set_sid(id);
    }
    return Ask(kOnDemandReq, req.SerializeAsString());
  }

  orvtest::ZubAgentStandIn agent_;
  // Declared after the agent and so destroyed before it: the program's handle goes while the agent
  // it talks to still exists.
  std::unique_ptr<Program> program_;
  int conn_ = -1;
  int frame_ = 0;
};

// The pointer leads into m and is valid only while m lives unchanged; null means that no interface
// has this id.
const nodepb::NodeInterfacePropertiesMsg *Find(const nodepb::NodeStatusPropertiesMsg &m, const std::string &id) {
  for (const auto &i : m.interface_status()) {
    if (i.interface_id() == id) {
      return &i;
    }
  }
  return nullptr;
}

TEST_F(NodeProgram, KvmHost) {
  // The address, mask, broadcast address and MTU set here are the values expected of t0 below. The
  // device must exist before the program is asked.
  ASSERT_EQ(0, std::system("ip tuntap add t0 mode tap && ip addr add 192.168.1.5/24 brd 192.168.1.255 dev t0 && "
                           "ip link set t0 up mtu 1400"));
  ASSERT_EQ(0, std::system("mkdir -p /etc/network"));
  // The address of t0 was set by hand, so DHCP in the reply can only come from this file. The
  // loopback method of lo is expected as NOT_CONFIGURED.
  WriteFile("/etc/network/interfaces", "auto lo\niface lo inet loopback\niface t0 inet dhcp\n");
  Start("node-type : orv-kvm\n");

  nodepb::NodeStatusPropertiesMsg m = Status();
  const auto &s = m.overall_status();
  EXPECT_EQ(static_cast<uint64_t>(Cpus()), s.cpu_cores());
  EXPECT_EQ(MemTotal(), s.mem_total());
  // Read after the reply, so the two values differ by the time in between and by rounding to whole
  // seconds; the tolerance of 2 covers both.
  double uptime = std::stod(Slurp("/proc/uptime"));
  EXPECT_NEAR(uptime, static_cast<double>(s.uptime()), 2.0);
  EXPECT_NEAR(static_cast<double>(std::time(nullptr)), static_cast<double>(s.system_time()), 2.0);
  EXPECT_TRUE(s.has_load_average_fifteen());
  EXPECT_GT(m.file_systems_size(), 0);

  const auto *t0 = Find(m, "t0");
  ASSERT_NE(nullptr, t0);
  EXPECT_EQ(1400u, t0->mtu());
  EXPECT_EQ(nodepb::NodeInterfacePropertiesMsg::UP, t0->admin_status());
  ASSERT_EQ(1, t0->interface_alias_size());
  const auto &a = t0->interface_alias(0);
  EXPECT_EQ(3232235781u, a.ip_address().ipv4());
  EXPECT_EQ("255.255.255.0", a.netmask());
  EXPECT_EQ("192.168.1.255", a.broadcast_address());
  // Six pairs of hex digits and five colons make 17 characters; the loop then admits lower-case
  // digits only.
  EXPECT_EQ(17u, a.mac_address().size());
  for (char c : a.mac_address()) {
    EXPECT_TRUE(c == ':' || std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << c;
  }
  EXPECT_EQ(nodepb::InterfaceAliasMsg::DHCP, a.ip_configuration());
  const auto *lo = Find(m, "lo");
  ASSERT_NE(nullptr, lo);
  EXPECT_EQ("00:00:00:00:00:00", lo->interface_alias(0).mac_address());
  EXPECT_EQ(nodepb::InterfaceAliasMsg::NOT_CONFIGURED, lo->interface_alias(0).ip_configuration());

  auto poll = Stats(Ask(kOverwriteReq, agg::PullOverwriteStatsRequestMsg().SerializeAsString()));
  ASSERT_EQ(1u, poll.count("lo"));
  const char *names[] = {"rx_bytes",   "rx_packets", "rx_errors",  "rx_dropped", "rx_frame",  "tx_bytes",
                         "tx_packets", "tx_errors",  "tx_dropped", "tx_colls",   "tx_carrier"};
  // The size together with the presence of each of the 11 names proves that the set is exact, with
  // no extra counter.
  EXPECT_EQ(11u, poll["lo"].first.size());
  for (const char *n : names) {
    EXPECT_EQ(1u, poll["lo"].first.count(n)) << n;
  }
  EXPECT_EQ(1u, poll.count("t0"));

  // An unknown name gets an error code and no counters, and must not keep the known name in the
  // same request from being answered.
  auto od = Stats(OnDemand({"nosuch", "lo"}));
  EXPECT_EQ(std::vector<int>{-5002}, od["nosuch"].second);
  EXPECT_TRUE(od["nosuch"].first.empty());
  EXPECT_EQ(11u, od["lo"].first.size());
  EXPECT_EQ(2u, od.size());
}

TEST_F(NodeProgram, EdgeNodeWithTheDataPathTool) {
  // The marker is relative to the program's working directory, which is
  // ours: the tool's stand-in takes no port name with a slash.
  const std::string dir = "/run/dravon/quelctl", marker = "MARKER";
  // A marker left by an earlier run would make the check for it below fail.
  std::remove(marker.c_str());
  ASSERT_EQ(0, std::system(("mkdir -p " + dir + "/stats").c_str()));
  // Placed unescaped between single quotes, this name would close the quote and run touch on the
  // marker. It is also a plain key in the JSON and a file name for the tool's counters.
  const std::string evil = "x';touch " + marker + ";'";
  // The ports are listed out of order, fp-eth0 before fp-a, so the sorted reply shows that the
  // program orders them. The second has no mtu and the third nothing but its name.
  WriteFile(dir + "/physical_port.json", R"([{"name":"fp-eth0","mtu":1500,"link":"up","mac":"00:11:22:33:44:55"},)"
                                         R"({"name":"fp-a","link":"down","mac":"02:00:00:00:00:0a"},{"name":")" +
                                             evil + R"("}])");
  WriteFile(dir + "/vtep.json", R"([{"label":"vtep0","ip":"10.1.2.3"}])");
  WriteFile(dir + "/stats/fp-eth0.json",
            R"({"rx_bytes":10,"rx_packets":20,"rx_errors":30,"tx_bytes":40,"tx_packets":50})");
  WriteFile(dir + "/stats/fp-a.json", "{}");
  WriteFile(dir + "/stats/" + evil + ".json", R"({"rx_bytes":1})");
  std::string path = std::string("PATH=") + QUELCTL_DIR_PATH + ":" + std::getenv("PATH");
  Start("node-type: orv-edge\n", {path});

  nodepb::NodeStatusPropertiesMsg m = Status();
  // The number of kernel interfaces depends on the sandbox, so the entries are indexed from the
  // end. Three ports, one endpoint and at least one kernel interface make the minimum of 5.
  int n = m.interface_status_size();
  ASSERT_GE(n, 5);
  // Kernel interfaces first, then the ports by name, then the endpoint.
  EXPECT_EQ("fp-a", m.interface_status(n - 4).interface_id());
  // A value missing from the listing stays unset in the reply instead of turning into 0.
  EXPECT_FALSE(m.interface_status(n - 4).has_mtu());
  EXPECT_EQ("fp-eth0", m.interface_status(n - 3).interface_id());
  EXPECT_EQ(1500u, m.interface_status(n - 3).mtu());
  EXPECT_EQ(evil, m.interface_status(n - 2).interface_id());
  EXPECT_EQ("vtep0", m.interface_status(n - 1).interface_id());
  EXPECT_EQ(167838211u, m.interface_status(n - 1).interface_alias(0).ip_address().ipv4());

  // Drops the calls logged for the status request, so the log read below holds only what the pull
  // ran.
  std::remove((dir + "/calls").c_str());
  auto poll = Stats(Ask(kOverwriteReq, agg::PullOverwriteStatsRequestMsg().SerializeAsString()));
  // The whole map is compared: a counter the tool doesn't give, such as rx_dropped, must be absent
  // and not 0.
  EXPECT_EQ((std::map<std::string, double>{
                {"rx_bytes", 10}, {"rx_packets", 20}, {"rx_errors", 30}, {"tx_bytes", 40}, {"tx_packets", 50}}),
            poll["fp-eth0"].first);
  EXPECT_EQ(1.0, poll[evil].first["rx_bytes"]);
  EXPECT_EQ(1u, poll.count("lo"));
  struct stat st;
  EXPECT_NE(0, stat(marker.c_str(), &st)) << "a port name ran as shell text";
  std::string calls = Slurp(dir + "/calls");
  // The log gives the argument count and then one argument per line: the 5 stands for -t, the
  // socket path, the command, the port and stats.
  EXPECT_NE(std::string::npos, calls.find("5\n-t\n/var/run/dravon/edge/dpd.ctl\nphysical_port/show\nfp-eth0\nstats\n"))
      << calls;
  // The name stands whole on one line, so it reached the tool as a single argument with its quotes
  // and semicolons intact.
  EXPECT_NE(std::string::npos, calls.find("\n" + evil + "\nstats\n")) << calls;

  // On demand, only the requested names are reported.
  auto od = Stats(OnDemand({"fp-eth0"}));
  EXPECT_EQ(1u, od.size());
  EXPECT_EQ(5u, od["fp-eth0"].first.size());
}

TEST(NodeProgramStart, AnUnknownNodeStopsBeforeRegistering) {
  orvtest::ZubAgentStandIn agent;
  Testbed::SyslogCollector syslog(5514);
  syslog.WriteRsyslogConf();
  // The first text has an equals sign where the accepted form has a colon; the null case leaves
  // the file absent. The casts give both elements one type, without which the loop's list can't be
  // deduced.
  for (const char *issue : {static_cast<const char *>("node-type=orv-edge\n"), static_cast<const char *>(nullptr)}) {
    std::remove("/etc/orv_issue");
    if (issue) {
      WriteFile("/etc/orv_issue", issue);
    }
    Program p({NODE_STATUS_PROGRAM});
    int status = p.Wait(10000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(255, WEXITSTATUS(status));
  }
  // The lookup throws when nothing has registered under the name in time, which shows that both
  // runs ended before reaching the agent.
  EXPECT_THROW(agent.ConnOf(kApp, 300), std::exception);
  int bad = syslog.WaitFor("unknown Node Type, shutting down", 0, 20000);
  ASSERT_GE(bad, 0);
  EXPECT_EQ("ZUB14009", Testbed::SyslogCollector::Param(syslog.Record(bad), "errorCode"));
  int missing = syslog.WaitFor("orv_issue file not found, shutting down", 0, 20000);
  ASSERT_GT(missing, bad);
  EXPECT_EQ("ZUB14010", Testbed::SyslogCollector::Param(syslog.Record(missing), "errorCode"));
  // The search starts at the second run's record, since the first run may have logged the same
  // closing line.
  int exiting = syslog.WaitFor("Could Not detect Node Type, Exiting", static_cast<size_t>(missing), 20000);
  EXPECT_GT(exiting, missing);
}

// Where the node type is read, only a regular file of bounded size is read:
// a link to a device that never ends, a FIFO nobody writes and a file past
// the bound each stop the start at once with the reason.
TEST(NodeProgramStart, ASpecialOrHugeNodeTypeFileIsRefusedAtOnce) {
  orvtest::ZubAgentStandIn agent;
  Testbed::SyslogCollector syslog(5514);
  syslog.WriteRsyslogConf();
  const struct {
    const char *make;
    const char *reason;
  } kCases[] = {
      {"ln -s /dev/zero /etc/orv_issue", "Failed to open file /etc/orv_issue: not a regular file"},
      {"mkfifo /etc/orv_issue", "Failed to open file /etc/orv_issue: not a regular file"},
      {"echo node-type: orv-kvm >/etc/orv_issue && truncate -s 64M /etc/orv_issue",
       "Failed to read file /etc/orv_issue: larger than"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.make);
    // The path may hold a link, a FIFO or a directory from an earlier case or test, so it is
    // cleared before the new one is made.
    ASSERT_EQ(0, std::system(("rm -rf /etc/orv_issue && " + std::string(c.make)).c_str()));
    // The first two cases expect the same text; starting from the present count keeps the second
    // from matching the first one's record.
    size_t from = syslog.Count();
    Program p({NODE_STATUS_PROGRAM});
    // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero never ends,
    // so a program that simply read the path would not exit within this limit.
    int status = p.Wait(10000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(255, WEXITSTATUS(status));
    int refused = syslog.WaitFor(c.reason, from, 20000);
    ASSERT_GE(refused, 0);
    EXPECT_EQ("ZUB14001", Testbed::SyslogCollector::Param(syslog.Record(refused), "errorCode"));
  }
  std::remove("/etc/orv_issue");
  EXPECT_THROW(agent.ConnOf(kApp, 300), std::exception);
}

// A directory where a file is read is refused as an unreadable file: the
// start stops with the reason, a pull is answered without that source.
TEST(NodeProgramStart, ADirectoryWhereAFileIsReadIsRefused) {
  orvtest::ZubAgentStandIn agent;
  Testbed::SyslogCollector syslog(5514);
  syslog.WriteRsyslogConf();
  ASSERT_EQ(0, std::system("rm -rf /etc/orv_issue && mkdir /etc/orv_issue"));
  {
    Program p({NODE_STATUS_PROGRAM});
    int status = p.Wait(10000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(255, WEXITSTATUS(status));
  }
  int refused = syslog.WaitFor("Failed to open file /etc/orv_issue", 0, 20000);
  ASSERT_GE(refused, 0);
  EXPECT_EQ("ZUB14001", Testbed::SyslogCollector::Param(syslog.Record(refused), "errorCode"));
  EXPECT_GT(syslog.WaitFor("Could Not detect Node Type, Exiting", static_cast<size_t>(refused), 20000), refused);

  // The node type is valid this time and the interfaces file is the directory, so the start
  // succeeds and the bad source is met only when the status is pulled.
  ASSERT_EQ(0, std::system("rmdir /etc/orv_issue && rm -rf /etc/network/interfaces && "
                           "mkdir -p /etc/network/interfaces"));
  WriteFile("/etc/orv_issue", "node-type: orv-kvm\n");
  Program p({NODE_STATUS_PROGRAM});
  int conn = agent.ConnOf(kApp, 10000);
  ASSERT_GE(conn, 0);
  agg::ClientDataRequestMsg req;
  req.add_data_request()->set_target_type(kStatusType);
  PushRequest(agent, conn, kApp, kDataReq, req.SerializeAsString(), "c1", "r");
  EXPECT_TRUE(agent.WaitFrames(conn, 2, 15000));
  nodepb::NodeStatusPropertiesMsg m;
  EXPECT_TRUE(m.ParseFromString(PayloadOf(agent, conn, 1)));
  // Memory and the kernel's interfaces come from other sources and must still be in the reply.
  EXPECT_TRUE(m.overall_status().has_mem_total());
  EXPECT_NE(nullptr, Find(m, "lo"));
  EXPECT_EQ(-1, p.Wait(0));  // still running
  // A directory left here would keep a later test from writing its interfaces file.
  std::system("rmdir /etc/network/interfaces");
}

}  // namespace
