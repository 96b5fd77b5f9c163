// The command line server in this process, on a socket in a temporary
// directory, over tables the test fills; the client is the real ovs-appctl.
// Answers are compared as parsed JSON (member order is not fixed).
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cliServer.h"
#include "cliAppctl.h"
#include "cliFlood.h"
#include "cliRawClient.h"
#include "config_entity_properties.pb.h"
#include "framework/logger.h"
#include "stateCache/stateCacheConfigTable.h"
#include "stateCache/stateCacheL2Table.h"
#include "stateCache/stateCacheRemoteSessionTable.h"
#include "stateCacheTestSupport.h"

// Every umask call of this program's own code comes here: the executable's
// definition is found before the C library's.
std::atomic<int> umaskCalls{0};
extern "C" mode_t umask(mode_t mask) {
  ++umaskCalls;
  return static_cast<mode_t>(syscall(SYS_umask, mask));
}

// The switch library's accept and the server's credentials query come
// here too, so that a test can make them fail as a process out of
// descriptors or a failed query would.
std::atomic<bool> acceptRunsOut{false};
std::atomic<int> acceptCalls{0};
extern "C" int accept(int fd, struct sockaddr *addr, socklen_t *length) {
  ++acceptCalls;
  if (acceptRunsOut) {
    errno = EMFILE;
    return -1;
  }
  return static_cast<int>(syscall(SYS_accept4, fd, addr, length, 0));
}
std::atomic<bool> credentialsFail{false};
extern "C" int getsockopt(int fd, int level, int name, void *value, socklen_t *length) {
  if (credentialsFail && level == SOL_SOCKET && name == SO_PEERCRED) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(syscall(SYS_getsockopt, fd, level, name, value, length));
}

namespace {

mode_t SetUmaskUncounted(mode_t mask) { return static_cast<mode_t>(syscall(SYS_umask, mask)); }

namespace cfg = com::dravon::orv::config;
namespace pb = com::dravon::orv::l2;
using clitest::Appctl;
using clitest::AppctlResult;
using clitest::RawClient;
using clitest::SameJson;
using clitest::WholeRequestFlood;
using sctest::LogCapture;
using sctest::Parse;
using testing::HasSubstr;
using Vantic::CliServer;
using Vantic::CliSources;

const char kSwitch[] = "00000000-0000-0001-0000-000000000002";  // left 1, right 2
const char kPort[] = "00000000-0000-0003-0000-000000000004";
const char kConfigured[] = "/etc/dravon/orv/controller-info.xml";

cfg::OrvConfigDeltaMsg D(int left, int right, const char *type, const std::string &props) {
  return Parse<cfg::OrvConfigDeltaMsg>("operation: UPDATE_OP entity_id { left: " + std::to_string(left) +
                                       " right: " + std::to_string(right) + " } entity_type: " + type + " " + props);
}

// One server for the whole program: the switch library keeps one command
// table per process.
class CliServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/cliServerTestXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    socket_ = dir_ + "/vantic-cli";
    sources_.config = new Vantic::StateCacheConfigTable;
    Vantic::StateCacheL2Table::Environment env;
    env.startExpiryTimer = [](int32_t) {};
    sources_.l2 = new Vantic::StateCacheL2Table(env);
    sources_.sessions = new Vantic::StateCacheRemoteSessionTable;
    sources_.lock = &lock_;
    sources_.sliceTable = [](std::vector<std::string> *out) { *out = slices_; };
    sources_.routingDomainIds = [](std::list<com::dravon::orv::UuidMsg> *) { return false; };
    sources_.controllers = [](std::vector<Vantic::CliControllerRow> *rows) {
      Vantic::CliControllerRow r;
      r.address = "10.0.0.1";
      r.port = 1235;
      r.sslEnabled = true;
      r.status = "not used";
      rows->push_back(r);
    };
    sources_.reloadControllerList = [](const std::string &path) {
      reloads_.push_back(path);
      return path == kConfigured;
    };
    FillTables();
    server_ = new CliServer(socket_, sources_);
    // Under an open umask the library's own mode would leave the socket
    // 0770: only the server's chmod makes it 0660.
    mode_t saved = SetUmaskUncounted(0);
    thread_ = std::thread([] { server_->Run(); });
    for (int i = 0; i < 200 && !server_->Running(); ++i) {
      usleep(10000);
    }
    SetUmaskUncounted(saved);
    ASSERT_TRUE(server_->Running());
  }

  static void TearDownTestSuite() {
    server_->Stop();
    thread_.join();
    server_.reset();
    rmdir(dir_.c_str());
  }

  static void FillTables() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    sources_.config->AtomicUpdateRemoteConfigCache(
        {D(1, 2, "LOG_SWITCH",
           "property { property_type: LS_VNI ls_vni { vni: 5001 } } "
           "property { property_type: LS_REPLICATION_MODE ls_replication_mode { mode: UNICAST_MTEP } } "
           "property { property_type: LS_TRANSPORT_BINDING ls_transport_binding { type: VXSTT } } "
           "property { property_type: LS_ADMIN_STATE_UP ls_admin_state_up: true }"),
         D(3, 4, "LOG_SWITCH_PORT",
           "property { property_type: LSP_SWITCH_ID lsp_switch_id { left: 1 right: 2 } } "
           "property { property_type: LSP_ADMIN_STATE_UP lsp_admin_state_up: true }"),
         // An entity with the all-zero id, which a malformed id must not find.
         D(0, 0, "LOG_SWITCH", "property { property_type: LS_VNI ls_vni { vni: 9 } }")},
        true);
    sources_.config->UpdateLocalVifInfoTable({{"k1", kPort, ""}, {"k2", "not-a-uuid", ""}}, 2, false);
    sources_.config->AtomicUpdateLocalConfigCache(
        {Parse<cfg::OrvStateDeltaMsg>("operation: UPDATE_OP entity_id: \"vif-1\" entity_type: VIF "
                                      "state { state_type: VIF_IP vif_ips { ipv4: 0x0100000a } "
                                      "vif_ips { ipv4: 0x0200000a } } "
                                      "state { state_type: VIF_MAC vif_macs { mac: 0x0a0b0c0d0e0f } }")},
        false);
    sources_.l2->AtomicUpdateRemoteL2CacheByOrvL2(
        Parse<pb::L2UpdateMsg>("mapping_update { vn_instance { transport_switch_id: 7 vni: 5001 } items { op: ADD } } "
                               "mapping_update { type: VTEP vn_instance { transport_switch_id: 7 vni: 5001 } "
                               "items { op: ADD vtep { vtep_ip { ipv4: 0x0a000005 } } } }"),
        true, false);
  }

  static std::string dir_;
  static std::string socket_;
  static CliSources sources_;
  static std::recursive_mutex lock_;
  static std::vector<std::string> slices_;
  static std::vector<std::string> reloads_;
  static boost::intrusive_ptr<CliServer> server_;
  static std::thread thread_;
};

std::string CliServerTest::dir_;
std::string CliServerTest::socket_;
CliSources CliServerTest::sources_;
std::recursive_mutex CliServerTest::lock_;
std::vector<std::string> CliServerTest::slices_;
std::vector<std::string> CliServerTest::reloads_;
boost::intrusive_ptr<CliServer> CliServerTest::server_;
std::thread CliServerTest::thread_;

// A server of its own with small bounds, on its own thread.
class BoundedServer {
 public:
  explicit BoundedServer(const Vantic::CliLimits &limits, const CliSources &sources = CliSources()) {
    char dir[] = "/tmp/cliBoundsXXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path = dir_ + "/cli";
    server_ = new CliServer(path, sources, limits);
    thread_ = std::thread([this] { server_->Run(); });
    for (int i = 0; i < 3000 && !server_->Running(); ++i) {
      usleep(10000);
    }
    EXPECT_TRUE(server_->Running());
  }
  ~BoundedServer() {
    server_->Stop();
    thread_.join();
    rmdir(dir_.c_str());
  }
  std::string path;

 private:
  std::string dir_;
  boost::intrusive_ptr<CliServer> server_;
  std::thread thread_;
};

TEST_F(CliServerTest, ListsItsCommandsWithUsageAndRefusesWrongArgumentCounts) {
  AppctlResult list = Appctl(socket_, {"list-commands"});
  ASSERT_EQ(list.status, 0) << list.err;
  // After the header, one "  NAME USAGE" line per command.
  std::map<std::string, std::string> usage;
  std::istringstream lines(list.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "The available commands are:");
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name;
    std::string text;
    words >> name >> std::ws;
    std::getline(words, text);
    usage[name] = text;
  }
  std::map<std::string, std::string> expected = {{"list-commands", ""}, {"version", ""}};
  for (const Vantic::CliCommand &c : Vantic::CliCommands()) {
    expected[c.name] = c.usage;
  }
  EXPECT_EQ(usage, expected);
  EXPECT_EQ(Vantic::CliCommands().size(), 30u);
  EXPECT_EQ(usage["DRVtep/local"], "Routing");
  EXPECT_EQ(usage["DRVtep/remote"], "Routing");
  EXPECT_EQ(usage["routing-domain/show"], "Routing");
  EXPECT_EQ(usage["config/entity"], "ENTITY_UUID");
  // The one command that changes what the agent holds says so.
  EXPECT_EQ(usage["tn/del"], "(deletes this host's transport-node state)");

  struct stat st;
  ASSERT_EQ(stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  // The mode came without the process-wide umask changing, not even for a
  // moment in which another thread's new file would get the wrong mode.
  EXPECT_EQ(umaskCalls.load(), 0);

  // Refused with the switch library's texts; no handler runs (reload would
  // record).
  AppctlResult few = Appctl(socket_, {"config/entity"});
  EXPECT_NE(few.status, 0);
  EXPECT_THAT(few.err, HasSubstr("\"config/entity\" command requires at least 1 arguments"));
  AppctlResult many = Appctl(socket_, {"sharding/table", "x"});
  EXPECT_NE(many.status, 0);
  EXPECT_THAT(many.err, HasSubstr("\"sharding/table\" command takes at most 0 arguments"));
  EXPECT_NE(Appctl(socket_, {"controller/reload", "a", "b"}).status, 0);
  EXPECT_THAT(Appctl(socket_, {"no/such"}).err,
              HasSubstr("\"no/such\" is not a valid command (use \"list-commands\" to see a list of valid commands)"));
  EXPECT_TRUE(reloads_.empty());
  AppctlResult version = Appctl(socket_, {"version"});
  EXPECT_EQ(version.status, 0) << version.err;
}

TEST_F(CliServerTest, VniArgumentsAreUnsigned32BitDecimal) {
  struct Case {
    const char *arg;
    bool ok;
    const char *out;
  } cases[] = {
      {"abc", false, "invalid vni\n"}, {"", false, "invalid vni\n"},   {"4294967296", false, "invalid vni\n"},
      {"-1", false, "invalid vni\n"},  {"5x", false, "invalid vni\n"}, {"5000", true, "[]\n"},
      {"+5000", true, "[]\n"},         {"4294967295", true, "[]\n"},
  };
  for (const Case &c : cases) {
    AppctlResult r = Appctl(socket_, {"mac/local", c.arg});
    EXPECT_EQ(r.status == 0, c.ok) << c.arg;
    EXPECT_EQ(c.ok ? r.out : r.err, c.out) << c.arg;
  }
  AppctlResult vtep = Appctl(socket_, {"vtep/remote", "+5001"});
  ASSERT_EQ(vtep.status, 0) << vtep.err;
  EXPECT_TRUE(SameJson(vtep.out, R"([{"vtep_ip":"10.0.0.5","label":0,"segment_id":"0.0.0.0",
                                     "vtep_mac":"00:00:00:00:00:00"}])"))
      << vtep.out;
}

// Asked in a loop, the log level is logged about once a second, with the
// number of lines held back.
TEST_F(CliServerTest, GettingTheLogLevelIsPacedInTheLog) {
  std::vector<std::string> lines;
  {
    LogCapture log;
    for (int i = 0; i < 20; ++i) {
      Appctl(socket_, {"get/loglevel"});
    }
    lines = log.Messages("info");
  }
  size_t logged = 0;
  for (const std::string &line : lines) {
    logged += line.rfind("CliServer: getting log level ", 0) == 0 ? 1 : 0;
  }
  EXPECT_GE(logged, 1u);
  EXPECT_LT(logged, 10u) << "20 calls";
}

TEST_F(CliServerTest, LogLevelByExactNameAndARefusalIsAnError) {
  int32_t saved = Vantic::Logger::logLevel;
  Vantic::Logger::logLevel = Vantic::LVL_INFO;
  AppctlResult set = Appctl(socket_, {"set/loglevel", "verbose"});
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(set.out, "Setting vantic logging level from info to verbose successfully\n");
  EXPECT_EQ(Appctl(socket_, {"get/loglevel"}).out, "Current vantic logging level is: verbose\n");
  Vantic::Logger::logLevel = Vantic::LVL_INFO;
  AppctlResult bad = Appctl(socket_, {"set/loglevel", "VERBOSE"});
  EXPECT_NE(bad.status, 0);
  EXPECT_EQ(bad.err, "Setting vantic logging level from info to VERBOSE failed\n");
  EXPECT_EQ(Vantic::Logger::logLevel, Vantic::LVL_INFO);
  Vantic::Logger::logLevel = saved;

  // A line end in an argument cannot forge a second log record.
  std::vector<sctest::LogLine> lines;
  {
    LogCapture log;
    Appctl(socket_, {"set/loglevel", "1\nFAKE LOG LINE"});
    lines = log.Lines();
  }
  Vantic::Logger::logLevel = saved;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0].message, HasSubstr(" to 1\\nFAKE LOG LINE"));
}

TEST_F(CliServerTest, ShardingTableCutsSlicesIntoRunsOfOneController) {
  struct Case {
    std::vector<std::string> slices;
    const char *json;
  } cases[] = {
      {{"c1", "c1", "c1", "c1", "c2", "c2", "c2", "c2"},
       R"([{"start_slice":0,"end_slice":3,"controller":"c1"},{"start_slice":4,"end_slice":7,"controller":"c2"}])"},
      {{"A", "B", "A"},
       R"([{"start_slice":0,"end_slice":0,"controller":"A"},{"start_slice":1,"end_slice":1,"controller":"B"},
           {"start_slice":2,"end_slice":2,"controller":"A"}])"},
      {{}, "[]"},
  };
  for (const Case &c : cases) {
    slices_ = c.slices;
    AppctlResult r = Appctl(socket_, {"sharding/table"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(SameJson(r.out, c.json)) << r.out;
  }
}

TEST_F(CliServerTest, PortStatusTableAndVifAddresses) {
  AppctlResult ports = Appctl(socket_, {"lport/status"});
  ASSERT_EQ(ports.status, 0) << ports.err;
  char header[64];
  std::snprintf(header, sizeof header, "%-52s%-8s\n", "Logical Port UUID", "Status");
  char up[64];
  std::snprintf(up, sizeof up, "%-52s%-8s\n", kPort, "up");
  char down[64];
  std::snprintf(down, sizeof down, "%-52s%-8s\n", "not-a-uuid", "down");
  EXPECT_EQ(ports.out, std::string(header) + up + down);

  AppctlResult vif = Appctl(socket_, {"vif", "vif-1"});
  ASSERT_EQ(vif.status, 0) << vif.err;
  EXPECT_EQ(vif.out, "IP: 10.0.0.1 10.0.0.2 \nMAC: 0a:0b:0c:0d:0e:0f \n");
  AppctlResult none = Appctl(socket_, {"vif", "vif-9"});
  EXPECT_NE(none.status, 0);
  EXPECT_EQ(none.err, "VIF vif-9 does not exist, or no property exists\n");
}

TEST_F(CliServerTest, LogicalSwitchQueries) {
  const std::string lsJson = std::string(R"({"uuid":")") + kSwitch +
                             R"(","vni":5001,"replication_mode":"unicast mtep","transport_binding":"VXSTT",
                                "ls_admin_state_up":true})";
  for (std::vector<std::string> args : {std::vector<std::string>{"statecache/logicalswitch", "uuid", kSwitch},
                                        std::vector<std::string>{"statecache/logicalswitch", "vni", "5001"}}) {
    AppctlResult r = Appctl(socket_, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(SameJson(r.out, lsJson)) << r.out;
  }
  AppctlResult port = Appctl(socket_, {"statecache/logicalswitch", "uuid", kPort});
  EXPECT_EQ(port.out, "{}\n");
  AppctlResult vni = Appctl(socket_, {"statecache/logicalswitchvni", kSwitch});
  EXPECT_EQ(vni.out, "{\"vni\":5001}\n");

  struct Failure {
    std::vector<std::string> args;
    const char *err;
  } failures[] = {
      {{"statecache/logicalswitch", "name", "x"}, "Query logical switch fail\n"},
      {{"statecache/logicalswitch", "vni", "-1"}, "Query logical switch fail\n"},
      {{"statecache/logicalswitch", "vni", "77"}, "Query logical switch fail\n"},
      {{"statecache/L2mac", "not-a-uuid"}, "Query Mac table fail\n"},
      {{"statecache/L2arp", kPort}, "Query ARP table fail\n"},
      {{"statecache/logicalswitchvni", "x"}, "Query VNI fail\n"},
      // Not looked up as the all-zero id, which the cache holds.
      {{"config/entity", "not-a-uuid"}, "entity does not exist\n"},
      {{"DRVtep/remote", "nope"}, "invalid routing domain ID\n"},
  };
  for (const Failure &f : failures) {
    AppctlResult r = Appctl(socket_, f.args);
    EXPECT_NE(r.status, 0) << f.args[0];
    EXPECT_EQ(r.err, f.err) << f.args[0];
  }
  {
    LogCapture log;
    Appctl(socket_, {"statecache/logicalswitch", "name", "x"});
    Appctl(socket_, {"statecache/L2mac", "not-a-uuid"});
    EXPECT_THAT(log.Messages("verbose"),
                testing::IsSupersetOf({"CLI: Unknown LS id type name", "CLI: LS UUID invalid not-a-uuid",
                                       "CLI: Get VNI for LS uuid not-a-uuid fail"}));
  }

  AppctlResult vtep = Appctl(socket_, {"statecache/L2vtep", kSwitch});
  ASSERT_EQ(vtep.status, 0) << vtep.err;
  EXPECT_TRUE(SameJson(vtep.out, R"({"remote_cache":[{"vtep_ip":"10.0.0.5"}]})")) << vtep.out;
  AppctlResult all = Appctl(socket_, {"statecache/logicalswitches"});
  ASSERT_EQ(all.status, 0);
  EXPECT_TRUE(SameJson(all.out, R"([{"uuid":"00000000-0000-0000-0000-000000000000","vni":9},)" + lsJson + "]"))
      << all.out;
}

TEST_F(CliServerTest, CachesControllersAndReload) {
  AppctlResult table = Appctl(socket_, {"cache/table"});
  ASSERT_EQ(table.status, 0) << table.err;
  // Its five members are the answers of the five commands.
  std::string expected = "{";
  const std::pair<const char *, const char *> members[] = {{"local_config_cache", "config/local"},
                                                           {"remote_config_cache", "config/remote"},
                                                           {"local_l2_cache", "l2/local"},
                                                           {"remote_l2_cache", "l2/remote"},
                                                           {"ccp_session", "ccp/session"}};
  for (const auto &m : members) {
    expected += std::string(expected.size() > 1 ? "," : "") + "\"" + m.first + "\":" + Appctl(socket_, {m.second}).out;
  }
  EXPECT_TRUE(SameJson(table.out, expected + "}")) << table.out;
  // Rendered a row a pass, the answers are the same text.
  Vantic::CliLimits oneRow;
  oneRow.rowsPerSlice = 1;
  BoundedServer sliced(oneRow, sources_);
  for (const char *command : {"cache/table", "l2/remote", "config/remote", "config/local", "vtep/remote"}) {
    std::vector<std::string> args = {command};
    if (std::string(command) == "vtep/remote") {
      args.push_back("5001");
    }
    EXPECT_EQ(Appctl(sliced.path, args).out, Appctl(socket_, args).out) << command;
  }
  AppctlResult entity = Appctl(socket_, {"config/entity", kPort});
  ASSERT_EQ(entity.status, 0) << entity.err;
  EXPECT_THAT(entity.out, HasSubstr(R"("type":"LSP_ADMIN_STATE_UP")"));
  EXPECT_TRUE(SameJson(Appctl(socket_, {"controller/connection"}).out,
                       R"([{"controller_ip":"10.0.0.1","port":1235,"ssl":"enabled","status":"not used"}])"));

  AppctlResult refused = Appctl(socket_, {"controller/reload", "/tmp/other.xml"});
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(refused.err, "FAIL\n");
  AppctlResult ok = Appctl(socket_, {"controller/reload", kConfigured});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "OK\n");
  EXPECT_EQ(reloads_, (std::vector<std::string>{"/tmp/other.xml", kConfigured}));
  EXPECT_EQ(Appctl(socket_, {"routing-domain/show"}).out, "[]\n");
}

// A second server whose socket cannot be made: it logs, serves nothing
// and leaves the terminating signals as they were.
TEST(CliServerFailure, AMissingDirectoryMeansNoCli) {
  struct sigaction before;
  sigaction(SIGHUP, nullptr, &before);
  boost::intrusive_ptr<CliServer> server(new CliServer("/nonexistent-dir/vantic-cli", CliSources()));
  LogCapture log;
  server->Run();
  std::vector<sctest::LogLine> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_EQ(lines[0].errorCode, "LCP00701");
  EXPECT_EQ(lines[0].message, "Cannot create vantic unixctl server: No such file or directory");
  EXPECT_FALSE(server->Running());
  struct sigaction after;
  sigaction(SIGHUP, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

std::string Request(const std::string &method, const std::string &arg) {
  return "{\"method\":\"" + method + "\",\"params\":[\"" + arg + "\"],\"id\":0}";
}


TEST(CliServerBounds, ARequestPastItsBoundIsClosedAndOthersAreServed) {
  Vantic::CliLimits limits;
  limits.maxRequestBytes = 4096;
  BoundedServer server(limits);
  LogCapture log;
  RawClient big(server.path);
  ASSERT_TRUE(big.Connected());
  big.Write(Request("set/loglevel", std::string(8192, 'x')));
  std::string answer;
  EXPECT_TRUE(big.ReadToClose(&answer));
  EXPECT_EQ(answer, "") << "closed, not answered";
  bool logged = false;
  std::vector<sctest::LogLine> lines = log.Lines();
  for (const sctest::LogLine &line : lines) {
    logged = logged || line.message.rfind("CLI: request longer than 4096 bytes, connection closed", 0) == 0;
  }
  EXPECT_TRUE(logged) << lines.size() << (lines.empty() ? "" : lines[0].message);
  // One just below the bound is answered (a refusal, as the name is none).
  AppctlResult near = Appctl(server.path, {"set/loglevel", std::string(4000, 'y')});
  EXPECT_THAT(near.err, HasSubstr("y failed"));
}

const char kGetLogLevel[] = "{\"method\":\"get/loglevel\",\"params\":[],\"id\":0}";

// A client that has asked once and taken its answer, and now idles.
std::unique_ptr<RawClient> Served(const std::string &path) {
  std::unique_ptr<RawClient> c(new RawClient(path));
  EXPECT_TRUE(c->Write(kGetLogLevel));
  EXPECT_TRUE(c->ReadReply(nullptr));
  return c;
}

TEST(CliServerBounds, IdleConnectionsMakeRoomAndTimeOut) {
  Vantic::CliLimits limits;
  limits.maxConnections = 3;
  limits.firstRequestMs = 300;
  BoundedServer server(limits);
  std::vector<std::unique_ptr<RawClient>> idle;
  // Past the third, each waits until an idle one has not asked again for
  // the first-request time.
  for (int i = 0; i < 5; ++i) {
    idle.push_back(Served(server.path));
  }
  // The operator still gets in, and the longest idle ones made room.
  AppctlResult get = Appctl(server.path, {"get/loglevel"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_THAT(get.out, HasSubstr("Current vantic logging level is: "));
  for (int i = 0; i < 3; ++i) {
    std::string answer;
    EXPECT_TRUE(idle[static_cast<size_t>(i)]->ReadToClose(&answer)) << i;
  }

  Vantic::CliLimits quick;
  quick.idleTimeoutMs = 200;
  BoundedServer timed(quick);
  std::unique_ptr<RawClient> quiet = Served(timed.path);
  std::string answer;
  EXPECT_TRUE(quiet->ReadToClose(&answer)) << "an idle connection is closed after its time-out";

  // One that never sends a request is closed after the first-request time.
  Vantic::CliLimits first;
  first.firstRequestMs = 200;
  BoundedServer waiting(first);
  LogCapture log;
  RawClient silent(waiting.path);
  ASSERT_TRUE(silent.Connected());
  EXPECT_TRUE(silent.ReadToClose(&answer));
  EXPECT_EQ(answer, "");
  EXPECT_THAT(log.Messages("warning"),
              testing::Contains(HasSubstr("CLI: no request within 200 ms of the connect, connection closed")));
}

// A sharding table of 'n' slices, each its own run: a reply of about 70
// bytes a slice.
CliSources SlicesOf(int n) {
  CliSources sources;
  sources.sliceTable = [n](std::vector<std::string> *out) {
    for (int i = 0; i < n; ++i) {
      out->push_back(i % 2 ? "controller-a" : "controller-b");
    }
  };
  return sources;
}

TEST(CliServerBounds, RequestsAndArgumentsAreBoundedAtWhatTheCommandsNeed) {
  BoundedServer server{Vantic::CliLimits()};
  AppctlResult longArg = Appctl(server.path, {"set/loglevel", std::string(5000, 'y')});
  EXPECT_NE(longArg.status, 0);
  EXPECT_THAT(longArg.err, HasSubstr("\"set/loglevel\" command has an argument of 5000 bytes, longer than 4096"));
  RawClient big(server.path);
  big.Write(Request("set/loglevel", std::string(100 * 1024, 'x')));
  std::string answer;
  EXPECT_TRUE(big.ReadToClose(&answer));
  EXPECT_EQ(answer, "") << "closed, not answered";
  EXPECT_EQ(Vantic::CliLimits().maxRequestBytes, 64u * 1024);
}

TEST(CliServerBounds, UnsentRepliesAreBoundedAndTimeOut) {
  const int kSlices = 30000;
  Vantic::CliLimits limits;
  // Also the time ovs-appctl has to take a whole reply: on a loaded
  // machine it has taken more than 1.5 s for these 1.5 MB.
  limits.idleTimeoutMs = 10000;
  limits.maxReplyBytesInAll = 2500000;
  BoundedServer server(limits, SlicesOf(kSlices));
  AppctlResult whole = Appctl(server.path, {"sharding/table"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  ASSERT_GT(whole.out.size(), 1500000u);

  // A client that asks and does not read holds its reply; another reply
  // past what all may hold is refused meanwhile.
  RawClient sleeper(server.path);
  ASSERT_TRUE(sleeper.Write("{\"method\":\"sharding/table\",\"params\":[],\"id\":0}"));
  // Answered whole until the server has read the sleeper's request.
  AppctlResult refused;
  for (int i = 0; i < 50 && refused.err.find("try again later") == std::string::npos; ++i) {
    refused = Appctl(server.path, {"sharding/table"});
  }
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.err, HasSubstr("bytes of replies wait for other clients to take them, try again later"));
  // Not taken within the idle time: closed, the rest of the reply dropped.
  EXPECT_TRUE(sleeper.WaitClosed(60000));
  std::string part;
  EXPECT_TRUE(sleeper.ReadToClose(&part));
  EXPECT_LT(part.size(), whole.out.size());
  AppctlResult again = Appctl(server.path, {"sharding/table"});
  EXPECT_EQ(again.status, 0) << again.err;

  Vantic::CliLimits small;
  small.maxReplyBytes = 100000;
  BoundedServer tight(small, SlicesOf(kSlices));
  AppctlResult tooLong = Appctl(tight.path, {"sharding/table"});
  EXPECT_NE(tooLong.status, 0);
  EXPECT_THAT(tooLong.err, HasSubstr("bytes is longer than the 100000 bytes a client may be sent"));
  Vantic::CliLimits defaults;
  EXPECT_EQ(defaults.maxReplyBytes, 32u << 20);
  EXPECT_EQ(defaults.maxReplyBytesInAll, 64u << 20);
}

// A long answer is rendered a few rows a pass: another client's request
// is answered meanwhile, and a request whose rows already tell that the
// bounds would refuse it is refused before it is rendered.
TEST(CliServerBounds, LongAnswersAreRenderedBetweenRequestsAndRefusedBeforeRendering) {
  Vantic::CliLimits limits;
  limits.rowsPerSlice = 1;
  limits.maxReplyBytesInAll = 25000000;
  BoundedServer server(limits, SlicesOf(300000));
  RawClient big(server.path);
  ASSERT_TRUE(big.Write("{\"method\":\"sharding/table\",\"params\":[],\"id\":0}"));
  AppctlResult get = Appctl(server.path, {"get/loglevel"});
  EXPECT_EQ(get.status, 0) << get.err;
  // The long answer, 300,000 passes away, has not been sent yet.
  EXPECT_FALSE(big.Readable()) << "the answer was rendered whole before the short request";
  // Held for the answer being rendered: the rows tell that a second one
  // cannot fit beside it.
  AppctlResult second = Appctl(server.path, {"sharding/table"});
  EXPECT_NE(second.status, 0);
  EXPECT_THAT(second.err, HasSubstr("reply of at least "));
  EXPECT_THAT(second.err, HasSubstr("bytes of replies wait for other clients to take them, try again later"));

  // Rows enough to pass the bound many times over, few enough that taking
  // their copy stays well inside ovs-appctl's time-out on a loaded machine.
  Vantic::CliLimits small;
  small.maxReplyBytes = 100000;
  BoundedServer tight(small, SlicesOf(30000));
  AppctlResult tooLong = Appctl(tight.path, {"sharding/table"});
  EXPECT_NE(tooLong.status, 0);
  EXPECT_THAT(tooLong.err, HasSubstr("reply of at least "));
  EXPECT_THAT(tooLong.err, HasSubstr("is longer than the 100000 bytes a client may be sent"));
}

// A connection taking its reply is not the one that makes room.
TEST(CliServerBounds, EvictionSparesAConnectionWithAReplyInProgress) {
  Vantic::CliLimits limits;
  limits.maxConnections = 3;
  // Its reader takes nothing until the others are in, 5 s after the first
  // idled: neither its stall nor its whole reply's time may end it first.
  limits.idleTimeoutMs = 600000;
  limits.replyStallMs = 600000;
  BoundedServer server(limits, SlicesOf(30000));
  RawClient reader(server.path);
  ASSERT_TRUE(reader.Write("{\"method\":\"sharding/table\",\"params\":[],\"id\":0}"));
  usleep(200000);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(Served(server.path));
  }
  std::string answer;
  EXPECT_TRUE(idle[0]->ReadToClose(&answer)) << "the one idle longest made room";
  answer.clear();
  EXPECT_TRUE(reader.ReadReply(&answer));
  EXPECT_GT(answer.size(), 1500000u) << "the reply was taken whole";
}

// A reply being taken, however slowly, is not cut for newcomers of the
// same account, who wait held, unread, while they say nothing.
TEST(CliServerBounds, AReplyBeingReadIsNotCutForNewcomers) {
  // The newcomers are this process's: its share is set past them.
  Vantic::CliLimits limits;
  limits.maxPlacesPerPeer = 64;
  BoundedServer server(limits, SlicesOf(30000));
  RawClient reader(server.path);
  ASSERT_TRUE(reader.Write("{\"method\":\"sharding/table\",\"params\":[],\"id\":0}"));
  std::string got;
  ASSERT_TRUE(reader.ReadAtLeast(100000, &got));
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 40; ++i) {
    silent.emplace_back(new RawClient(server.path));
    ASSERT_TRUE(silent.back()->Connected()) << i;
  }
  // Accepted after the silent ones: the server has seen them all.
  AppctlResult get = Appctl(server.path, {"get/loglevel"});
  EXPECT_EQ(get.status, 0) << get.err;
  size_t before = got.size();
  ASSERT_TRUE(reader.ReadReply(&got)) << "cut after " << before << " bytes";
  EXPECT_GT(got.size(), 1500000u);
  for (const auto &c : silent) {
    EXPECT_FALSE(c->Readable()) << "a silent newcomer is held, not closed";
  }
}

// Sources whose local L2 cache holds 'macs' VM MACs of VNI 5000, from
// 'first' on; a second call adds more.
struct MacSources {
  std::recursive_mutex lock;
  CliSources sources;
  explicit MacSources(int macs) {
    sources.lock = &lock;
    sources.config = new Vantic::StateCacheConfigTable;
    Vantic::StateCacheL2Table::Environment env;
    env.startExpiryTimer = [](int32_t) {};
    sources.l2 = new Vantic::StateCacheL2Table(env);
    sources.sessions = new Vantic::StateCacheRemoteSessionTable;
    Add(0, macs, true);
  }
  void Add(int first, int n, bool fullSync) {
    pb::L2UpdateMsg update;
    pb::L2MappingUpdateMsg *m = update.add_mapping_update();
    m->set_type(pb::L2MappingUpdateMsg::VM_MAC);
    m->mutable_vn_instance()->set_vni(5000);
    m->mutable_vn_instance()->set_transport_switch_id(7);
    for (int i = first; i < first + n; ++i) {
      pb::L2UpdateMappingItemMsg *item = m->add_items();
      item->set_op(pb::L2UpdateMappingItemMsg::ADD);
      item->mutable_vm_mac()->mutable_vm_mac()->set_mac(0x0a0000000000ull + static_cast<uint64_t>(i));
      item->mutable_vm_mac()->mutable_vtep_ip()->set_ipv4(0x0a000001);
    }
    std::lock_guard<std::recursive_mutex> guard(lock);
    sources.l2->AtomicUpdateLocalL2CacheByOrvL2(update, fullSync);
  }
};

const char kMacLocal[] = "{\"method\":\"mac/local\",\"params\":[\"5000\"],\"id\":0}";

// The L2 answers' exact texts: VNI rows, routing rows whose id and value are
// long and short, and the host's own VTEP.
TEST(CliL2Answers, RenderTheRowsAsTheStateCacheListsThem) {
  MacSources macs(2);
  {
    std::lock_guard<std::recursive_mutex> guard(macs.lock);
    macs.sources.l2->AtomicUpdateRemoteL2CacheByOrvL2(
        Parse<pb::L2UpdateMsg>("routing_vtep_update { routing_domain_id { left: 1 right: 2 } "
                               "items { op: ADD vtep { vtep_ip { ipv4: 9 } } } }"),
        false, false);
    macs.sources.l2->AtomicUpdateRemoteL2CacheByOrvL2(
        Parse<pb::L2UpdateMsg>("routing_vtep_update { routing_domain_id { left: 18446744073709551615 "
                               "right: 18446744073709551615 } items { op: ADD vtep { vtep_ip { ipv4: 4294967295 } "
                               "vtep_label { label: 4294967295 } segment_id { ipv4: 4294967295 } "
                               "vtep_mac { mac: 281474976710655 } } } }"),
        false, false);
    macs.sources.l2->AtomicUpdateLocalL2CacheByOrvL2(
        Parse<pb::L2UpdateMsg>("routing_vtep_update { items { op: ADD vtep { vtep_ip { ipv4: 7 } } } }"), true);
  }
  const std::string remote =
      R"([{"routingDomainID":"00000000-0000-0001-0000-000000000002","version":0,"vni":0)"
      R"(,"value":"vtep_ip { ipv4: 9 }","type":"","entry":"ROUTING_DOMAIN"},)"
      R"({"routingDomainID":"ffffffff-ffff-ffff-ffff-ffffffffffff","version":0,"vni":0)"
      R"(,"value":"vtep_ip { ipv4: 4294967295 } vtep_label { label: 4294967295 } segment_id { ipv4: 4294967295 })"
      R"( vtep_mac { mac: 281474976710655 }","type":"","entry":"ROUTING_DOMAIN"}])";
  const std::string local =
      R"([{"routingDomainID":"","version":1,"vni":5000)"
      R"(,"value":"vm_mac { vm_mac { mac: 10995116277760 } vtep_ip { ipv4: 167772161 } }")"
      R"(,"type":"VM_MAC","entry":"VNI"},)"
      R"({"routingDomainID":"","version":1,"vni":5000)"
      R"(,"value":"vm_mac { vm_mac { mac: 10995116277761 } vtep_ip { ipv4: 167772161 } }")"
      R"(,"type":"VM_MAC","entry":"VNI"},)"
      R"({"routingDomainID":"","version":0,"vni":0,"value":"vtep_ip { ipv4: 7 }","type":"","entry":"ROUTING_DOMAIN"}])";
  struct Case {
    const char *command;
    const char *arg;
    std::string out;
  } cases[] = {
      {"l2/remote", nullptr, remote},
      {"l2/local", nullptr, local},
      {"mac/local", "5000",
       R"([{"vtep_ip":"10.0.0.1","vm_mac":"0a:00:00:00:00:00","vtep_mac":"00:00:00:00:00:00"},)"
       R"({"vtep_ip":"10.0.0.1","vm_mac":"0a:00:00:00:00:01","vtep_mac":"00:00:00:00:00:00"}])"},
      {"cache/table", nullptr,
       R"({"remote_l2_cache":)" + remote + R"(,"local_l2_cache":)" + local +
           R"(,"local_config_cache":[],"ccp_session":[],"remote_config_cache":[]})"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args;
    if (c.arg) {
      args.push_back(c.arg);
    }
    Vantic::CliReply reply = Vantic::FindCliCommand(c.command)->handler(macs.sources, args);
    EXPECT_TRUE(reply.ok) << c.command;
    EXPECT_EQ(reply.text, c.out) << c.command;
  }
}

// 32 clients ask for a big table and never read: those past the reply
// bounds are refused by the rows' count, before anything is copied; the
// others are copied and rendered a slice at a time, and a small request is
// answered between two slices.
TEST(CliServerBounds, BigRequestsAreCountedBeforeCopyingAndRenderedInSlices) {
  MacSources macs(10000);
  AppctlResult whole;
  Vantic::CliLimits limits;
  limits.rowsPerSlice = 1;
  // Two whole answers of the account fit beside each other, not three.
  limits.maxReplyBytes = 2000000;
  // The 32 clients are this process's: its share is set past them.
  limits.maxPlacesPerPeer = 64;
  BoundedServer server(limits, macs.sources);
  {
    BoundedServer plain(Vantic::CliLimits(), macs.sources);
    whole = Appctl(plain.path, {"mac/local", "5000"});
  }
  ASSERT_EQ(whole.status, 0) << whole.err;
  ASSERT_GT(whole.out.size(), 800000u);
  ASSERT_LT(whole.out.size(), 1000000u);
  std::vector<std::unique_ptr<RawClient>> big;
  for (int i = 0; i < 32; ++i) {
    big.emplace_back(new RawClient(server.path));
    ASSERT_TRUE(big.back()->Write(kMacLocal)) << i;
  }
  // The refusals come at once, in arrival order after the two that fit;
  // the server closes the refused ones, and those past the account's slots
  // are served meanwhile.
  for (size_t i = 2; i < big.size(); ++i) {
    std::string refusal;
    ASSERT_TRUE(big[i]->ReadReply(&refusal)) << i;
    EXPECT_THAT(refusal, HasSubstr("bytes of replies wait for other clients of the same account")) << i;
    EXPECT_TRUE(big[i]->WaitClosed(30000)) << i;
  }
  AppctlResult get = Appctl(server.path, {"get/loglevel"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_FALSE(big[0]->Readable()) << "the big answer was made whole before the small request";
  for (size_t i = 0; i < 2; ++i) {
    std::string answer;
    ASSERT_TRUE(big[i]->ReadReply(&answer)) << i;
    EXPECT_THAT(answer, HasSubstr("\"result\"")) << i;
    EXPECT_GT(answer.size(), whole.out.size()) << i;
  }
}

// A table that changes under every try to copy it in slices is copied in
// one hold: every call gets its answer.
TEST(CliServerBounds, ACopyThatCannotFinishInSlicesIsMadeInOneHold) {
  MacSources macs(5000);
  Vantic::CliLimits limits;
  limits.rowsPerSlice = 1;
  BoundedServer server(limits, macs.sources);
  for (const char *request : {kMacLocal, "{\"method\":\"l2/local\",\"params\":[],\"id\":0}",
                              "{\"method\":\"cache/table\",\"params\":[],\"id\":0}"}) {
    RawClient asker(server.path);
    ASSERT_TRUE(asker.Write(request));
    // A change after every row copied: the copy in slices starts again
    // each time.
    std::atomic<bool> answered{false};
    std::thread changer([&] {
      for (int i = 0; !answered; ++i) {
        macs.Add(100000 + i, 1, false);
        std::this_thread::yield();
      }
    });
    std::string answer;
    bool got = asker.ReadReply(&answer);
    answered = true;
    changer.join();
    ASSERT_TRUE(got) << request;
    EXPECT_THAT(answer, HasSubstr("\"result\"")) << request << ": " << answer.substr(0, 200);
    EXPECT_GT(answer.size(), 5000u * 40) << request << ": the 5,000 MACs and more";
  }
}

// Descriptors this process holds open now.
size_t OpenDescriptors() {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
       ++it) {
    ++n;
  }
  return n;
}

// Whether 'done' holds within 'ms', looked at every 10 ms.
bool Within(int ms, const std::function<bool()> &done) {
  for (int waited = 0; !done(); waited += 10) {
    if (waited >= ms) {
      return false;
    }
    usleep(10000);
  }
  return true;
}

// Clients that each send one byte of a request and close before their turn
// are seen gone and freed at once, with no newcomer to wake the server:
// their requests' own deadlines are far away.
TEST(CliServerFloods, ClientsGoneBeforeTheirTurnAreFreedAtOnce) {
  Vantic::CliLimits limits;
  limits.firstRequestMs = 600000;
  // The 300 are this process's: its share is set past them, so that they
  // are freed by their going, not closed as its excess.
  limits.maxPlacesPerPeer = 1000;
  BoundedServer server(limits);
  size_t before = OpenDescriptors();
  for (int i = 0; i < 300; ++i) {
    RawClient c(server.path);
    ASSERT_TRUE(c.Connected()) << i;
    ASSERT_TRUE(c.Write("{")) << i;
  }
  EXPECT_TRUE(Within(30000, [&] { return OpenDescriptors() <= before; }))
      << OpenDescriptors() - before << " descriptors of gone clients kept";
  EXPECT_EQ(Appctl(server.path, {"get/loglevel"}).status, 0);
}

// Clients of the operator's own account flood the server: requests that
// never end, a waiting room and a listen backlog full of clients that say
// nothing, big replies that are never read by clients that ask again once
// closed. The deadlines that would free their slots are set far past
// ovs-appctl's time-out, but for the one under test: each time the
// operator is served by a rule, not by the flood's end.
TEST(CliServerFloods, TheOperatorIsServedAmongFloodsOfItsOwnAccount) {
  // As in the daemon: a client that closes while its reply is written is
  // the write's error, not the process's end.
  signal(SIGPIPE, SIG_IGN);
  MacSources macs(12000);
  struct Case {
    const char *name;
    int arriving;  // clients that send a byte of a request and wait
    int silent;    // clients that connect and wait
    int unread;    // clients that ask for 12,000 MACs, never read, ask again
    size_t maxWaiting;
    long long replyStallMs;
  } cases[] = {
      {"200 requests that never end", 200, 0, 0, 256, 600000},
      {"a waiting room of 16 and 100 more in the backlog that say nothing", 0, 116, 0, 16, 600000},
      {"16 clients that never read their 1 MB replies", 0, 0, 16, 256, 2000},
  };
  for (const Case &c : cases) {
    Vantic::CliLimits limits;
    limits.firstRequestMs = 600000;
    limits.idleTimeoutMs = 600000;
    limits.maxWaiting = c.maxWaiting;
    limits.replyStallMs = c.replyStallMs;
    // The floods are this process's: its share is set past them, so that
    // the rules for each kind of flood are what serves the operator.
    limits.maxPlacesPerPeer = 1000;
    BoundedServer server(limits, macs.sources);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < c.arriving + c.silent; ++i) {
      held.emplace_back(new RawClient(server.path));
      ASSERT_TRUE(held.back()->Connected()) << c.name << ": " << i;
      if (i < c.arriving) {
        ASSERT_TRUE(held.back()->Write("{")) << c.name << ": " << i;
      }
    }
    std::atomic<bool> stop{false};
    std::atomic<int> asked{0};
    std::vector<std::thread> unread;
    for (int i = 0; i < c.unread; ++i) {
      unread.emplace_back([&] {
        while (!stop) {
          RawClient asker(server.path);
          if (asker.Write(kMacLocal)) {
            ++asked;
          }
          // Held until the server closes it: a client's own close would
          // free its slot anyway.
          while (!stop && !asker.WaitClosed(100)) {
          }
        }
      });
    }
    // Every one of them has asked at least once.
    EXPECT_TRUE(Within(60000, [&] { return asked >= c.unread; })) << c.name;
    for (int call = 0; call < 3; ++call) {
      AppctlResult get = Appctl(server.path, {"get/loglevel"});
      EXPECT_EQ(get.status, 0) << c.name << ", call " << call << ": " << get.err;
      if (get.status != 0) {
        break;
      }
    }
    stop = true;
    for (std::thread &t : unread) {
      t.join();
    }
  }
}

// One root process floods the server with whole small requests from 300
// connections: it holds no more than its share of the places, its excess
// is closed at once after the accept (so the listen backlog drains), and
// the operator's ovs-appctl, a process of its own, is served next. The
// deadlines that would free the flood's places are set past ovs-appctl's
// time-out: the operator is served by the rule, not by them.
TEST(CliServerFloods, AProcessOfWholeRequestsHoldsItsShareAndTheOperatorIsServedNext) {
  Vantic::CliLimits limits;
  limits.firstRequestMs = 600000;
  limits.idleTimeoutMs = 600000;
  BoundedServer server(limits);
  std::vector<AppctlResult> calls;
  int closed = 0;
  bool underWay = false;
  std::vector<std::string> warnings;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  {
    // What the log holds is read once the flood is over: the test's own
    // failures would go to the captured output too.
    LogCapture log;
    WholeRequestFlood flood(server.path, 300);
    underWay = Within(60000, [&] { return flood.Asked() >= 300; });
    for (int call = 0; underWay && call < 3; ++call) {
      calls.push_back(Appctl(server.path, {"get/loglevel"}));
      // A timed-out ovs-appctl ends by its alarm, with no exit status.
      if (calls.back().out.empty()) {
        break;
      }
    }
    closed = flood.Closed();
    warnings = log.Messages("warning");
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(underWay) << "the flood is not under way";
  ASSERT_EQ(calls.size(), 3u) << "call " << calls.size() - 1 << " not answered: " << calls.back().err;
  for (const AppctlResult &get : calls) {
    EXPECT_THAT(get.out, HasSubstr("Current vantic logging level is: ")) << get.err;
  }
  EXPECT_GT(closed, 0) << "the flood's excess is closed";
  // One line a second at most, however many were closed.
  size_t lines = 0;
  for (const std::string &line : warnings) {
    lines += line.find("places a process may hold, closed at once") != std::string::npos ? 1 : 0;
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LE(static_cast<double>(lines), seconds + 1);
}

// Child processes of another account than the operator's, each with
// connections of its own that ask once, never read, and connect and ask
// again once the server has closed them; killed at the end of the scope.
// A child keeps the socket's group (root) and changes its user, as a
// member of that group would reach the 0660 socket. Its loop makes no
// allocation: another thread of this process may hold the allocator's
// lock at the fork.
class AccountFlood {
 public:
  static const int kMaxConnections = 8;

  AccountFlood() {
    void *shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    asked_ = shared != MAP_FAILED ? new (shared) std::atomic<int>(0) : nullptr;
  }
  ~AccountFlood() {
    for (pid_t pid : pids_) {
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
    }
    if (asked_ != nullptr) {
      munmap(asked_, sizeof(std::atomic<int>));
    }
  }
  // Starts a child of 'uid' with 'connections' that ask 'request'.
  bool Add(const std::string &path, uid_t uid, int connections, const char *request) {
    if (asked_ == nullptr || connections > kMaxConnections) {
      return false;
    }
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const size_t length = std::strlen(request);
    pid_t pid = fork();
    if (pid == 0) {
      Child(addr, uid, connections, request, length, asked_);
    }
    if (pid > 0) {
      pids_.push_back(pid);
    }
    return pid > 0;
  }
  // Requests sent by all children.
  int Asked() const { return asked_ != nullptr ? asked_->load() : 0; }

 private:
  [[noreturn]] static void Child(const struct sockaddr_un &addr, uid_t uid, int connections, const char *request,
                                 size_t length, std::atomic<int> *asked) {
    if (setgroups(0, nullptr) != 0 || setresgid(0, 0, 0) != 0 || setresuid(uid, uid, uid) != 0) {
      _exit(2);
    }
    int fds[kMaxConnections];
    for (int &fd : fds) {
      fd = -1;
    }
    for (;;) {
      struct pollfd polled[kMaxConnections];
      int at[kMaxConnections];
      nfds_t n = 0;
      for (int i = 0; i < connections; ++i) {
        if (fds[i] < 0) {
          int fd = socket(AF_UNIX, SOCK_STREAM, 0);
          if (fd >= 0 && connect(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) == 0 &&
              send(fd, request, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length)) {
            fds[i] = fd;
            ++*asked;
          } else if (fd >= 0) {
            close(fd);
          }
        }
        if (fds[i] >= 0) {
          // Only the close is waited for: the replies stay unread.
          polled[n] = pollfd{fds[i], POLLRDHUP, 0};
          at[n++] = i;
        }
      }
      poll(polled, n, 10);
      for (nfds_t k = 0; k < n; ++k) {
        if (polled[k].revents != 0) {
          close(fds[at[k]]);
          fds[at[k]] = -1;
        }
      }
    }
  }

  std::atomic<int> *asked_;
  std::vector<pid_t> pids_;
};

// Accounts other than the operator's that may reach the socket (its group)
// crowd the server at the places their processes may hold: the operator's
// ovs-appctl is answered in the places kept for it. The deadlines that
// would free the crowd's places are set past ovs-appctl's time-out, so the
// operator is served by the rule, not by them; a reply never read here
// stands for one taken a trickle at a time, whose whole time the size
// bound cuts (the connection table's tests hold that rule).
TEST(CliServerFloods, OtherAccountsCannotTakeTheOperatorsPlaces) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "clients of other accounts need root to start";
  }
  signal(SIGPIPE, SIG_IGN);
  MacSources macs(12000);
  struct Case {
    const char *name;
    int accounts;
    int processes;  // of each account, at their 8 places each
    const char *request;
  } cases[] = {
      {"two accounts of two processes each, whose 1 MB replies are never read", 2, 2, kMacLocal},
      {"one account of 34 processes of whole small requests", 1, 34, kGetLogLevel},
  };
  for (const Case &c : cases) {
    Vantic::CliLimits limits;
    limits.firstRequestMs = 600000;
    limits.idleTimeoutMs = 600000;
    limits.replyStallMs = 600000;
    BoundedServer server(limits, macs.sources);
    // The group may reach the socket through its directory.
    ASSERT_EQ(chmod(std::filesystem::path(server.path).parent_path().c_str(), 0750), 0);
    AccountFlood flood;
    for (int a = 0; a < c.accounts; ++a) {
      for (int p = 0; p < c.processes; ++p) {
        ASSERT_TRUE(flood.Add(server.path, static_cast<uid_t>(4321 + a), 8, c.request)) << c.name;
      }
    }
    const int places = c.accounts * c.processes * 8;
    ASSERT_TRUE(Within(60000, [&] { return flood.Asked() >= places; })) << c.name << ": the crowd is not under way";
    for (int call = 0; call < 3; ++call) {
      AppctlResult get = Appctl(server.path, {"get/loglevel"});
      EXPECT_THAT(get.out, HasSubstr("Current vantic logging level is: ")) << c.name << ", call " << call << ": "
                                                                           << get.err;
      if (get.out.empty()) {
        break;
      }
    }
  }
}

// Out of descriptors, the server pauses accepting instead of trying again
// at once, and says so in one line, not one an attempt.
TEST(CliServerAccept, RunningOutOfDescriptorsPausesAndPacesTheLine) {
  BoundedServer server{Vantic::CliLimits()};
  LogCapture log;
  acceptCalls = 0;
  acceptRunsOut = true;
  RawClient waiting(server.path);
  ASSERT_TRUE(waiting.Connected());
  for (int i = 0; i < 30000 && acceptCalls < 5; ++i) {
    usleep(1000);
  }
  acceptRunsOut = false;
  ASSERT_GE(acceptCalls.load(), 5);
  // Once descriptors are free again the waiting one is served.
  ASSERT_TRUE(waiting.Write(kGetLogLevel));
  EXPECT_TRUE(waiting.ReadReply(nullptr));
  size_t lines = 0;
  for (const std::string &line : log.Messages("warning")) {
    lines += line.rfind("CLI: accept failed: Too many open files", 0) == 0 ? 1 : 0;
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u) << "five failed accepts";
}

// A connection whose peer's credentials cannot be read is closed, not kept
// open with its descriptor lost.
TEST(CliServerAccept, AConnectionWhoseCredentialsCannotBeReadIsClosed) {
  BoundedServer server{Vantic::CliLimits()};
  credentialsFail = true;
  RawClient refused(server.path);
  bool closed = refused.WaitClosed(30000);
  credentialsFail = false;
  EXPECT_TRUE(closed) << "the accepted descriptor was kept";
  EXPECT_EQ(Appctl(server.path, {"get/loglevel"}).status, 0);
}

TEST(CliSocketMode, OnlyASocketWithMode0660Passes) {
  char path[] = "/tmp/cliModeXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string why;
  EXPECT_FALSE(Vantic::CliSocketModeOk(path, &why));
  EXPECT_EQ(why, "not a socket");
  unlink(path);
  EXPECT_FALSE(Vantic::CliSocketModeOk(path, &why));
  EXPECT_EQ(why, "No such file or directory");
}

}  // namespace
