// orv-da as a process, in the sandbox: against the bus-agent stand-in, with
// fake host tools, and libvirt's test driver as the host.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "inventory_discovery_message.pb.h"
#include "libvirtTestHost.h"
#include "syslogCollector.h"
#include "zubAgentStandIn.h"

namespace ida = com::dravon::orv::ida;
using orvtest::TestDomain;
using orvtest::TestNic;
using orvtest::ZubAgentStandIn;

namespace {

const char *kApp = "INVENTORY_DISCOVERY_APPLICATION";
const char *kHostId = "4F7A2C1E-9B3D-4E68-A5C0-7D21E9B60F38";
const char *kU1 = "0a1b2c3d-0000-4000-8000-000000000001";
const char *kU2 = "0a1b2c3d-0000-4000-8000-000000000002";

void WriteFile(const std::string &path, const std::string &body, mode_t mode = 0644) {
  std::string dir = path.substr(0, path.rfind('/'));
  std::string cmd = "mkdir -p '" + dir + "'";
  if (system(cmd.c_str()) != 0) {
    throw std::runtime_error("mkdir " + dir);
  }
  // In place, so that a file bind-mounted elsewhere shows the new text.
  std::ofstream(path, std::ios::trunc) << body;
  chmod(path.c_str(), mode);
}

std::string Fakes() {
  static std::string dir = [] {
    char d[] = "/tmp/orvda-tools-XXXXXX";
    std::string made = mkdtemp(d);
    chmod(made.c_str(), 0755);
    return made;
  }();
  return dir;
}

// Puts a script over a host tool for the rest of this sandbox's life.
void FakeTool(const std::string &target, const std::string &script) {
  std::string name = target.substr(target.rfind('/') + 1);
  std::string src = Fakes() + "/" + name;
  bool mounted = access(src.c_str(), F_OK) == 0;
  WriteFile(src, "#!/bin/sh\n" + script, 0755);
  if (!mounted && mount(src.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    throw std::runtime_error("bind mount over " + target);
  }
}

void FakeDistribution(const std::string &name, const std::string &version) {
  FakeTool("/usr/bin/python", "case \"$2\" in *'[0]'*) echo '" + name + "';; *) echo '" + version + "';; esac\n");
}

void FakeHostId(const std::string &reply) {
  WriteFile("/opt/dravon/orv-cli/bin/scripts/get_zub_node_uuid", "#!/bin/sh\nprintf '" + reply + "'\n", 0755);
}

void AddServiceUser() {
  static bool added = false;
  if (!added) {
    std::ofstream("/etc/passwd", std::ios::app) << "orv-da:x:4242:4242::/nonexistent:/usr/sbin/nologin\n";
    std::ofstream("/etc/group", std::ios::app) << "orv-da:x:4242:\n";
    added = true;
  }
}

// What a shell command prints on standard output.
std::string Output(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) {
    return out;
  }
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    out.append(buf, n);
  }
  pclose(p);
  return out;
}

void WriteConfig(const std::string &body) { WriteFile("/etc/dravon/orv-da/daConfig.ini", body); }

class Agent {
 public:
  // 'stderrPath', when given, takes the agent's standard error.
  explicit Agent(const char *logLevel = "VERBOSE", const char *stderrPath = nullptr) {
    pid_ = fork();
    if (pid_ == 0) {
      if (stderrPath) {
        int fd = open(stderrPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDERR_FILENO);
      }
      setenv("ORV_LOG_LEVEL", logLevel, 1);
      execl(ORVDA_PATH, ORVDA_PATH, static_cast<char *>(nullptr));
      _exit(127);
    }
  }
  ~Agent() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void Signal(int sig) { kill(pid_, sig); }
  bool Running() {
    if (status_ >= 0) {
      return false;
    }
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    return true;
  }
  // The exit status, or -1 when it did not end in time.
  int Wait(int timeoutMs = 15000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Running()) {
      if (std::chrono::steady_clock::now() > end) {
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

std::string Frame(const std::vector<uint8_t> &payload, const char *typeId = "com.dravon.orv.ida.IdaMessage") {
  return std::string("{\"msg_type\": {\"$numberLong\": \"3\"}, \"amqp_headers\": {\"__TypeId__\": \"") + typeId +
         "\"}, \"amqp_payload\": " + ZubAgentStandIn::BinaryJson(payload) + "}";
}

const std::vector<uint8_t> kSyncInit = {0x08, 0x02, 0x18, 0x01};
const std::vector<uint8_t> kAck = {0x08, 0x02, 0x18, 0x02};

ida::IdaMessage Sent(ZubAgentStandIn &zub, int conn, int frame) {
  std::string v = zub.Ok("get " + std::to_string(conn) + " " + std::to_string(frame) + " amqp_payload");
  // "binary 00:HEX"
  std::string hex = v.substr(v.find(':') + 1);
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  ida::IdaMessage msg;
  EXPECT_TRUE(msg.ParseFromString(bytes)) << v;
  return msg;
}

// The manager answers in the same instant the agent's frame arrives.
void AnswerPromptly(ZubAgentStandIn &zub) {
  zub.Ok("auto-reply 08021800 " + Frame(kSyncInit));
  zub.Ok("auto-reply 0800 " + Frame(kAck));
  zub.Ok("auto-reply 0801 " + Frame(kAck));
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = std::make_unique<Testbed::SyslogCollector>(5514);
    logs_->WriteRsyslogConf();
    if (fakePython_) {
      FakeDistribution("Red Hat Enterprise Linux Server", "7.9");
    }
    FakeHostId(std::string(kHostId) + "\\n");
    char dir[] = "/tmp/orvda-host-XXXXXX";
    dir_ = mkdtemp(dir);
    chmod(dir_.c_str(), 0755);
    node_ = dir_ + "/host.xml";
    orvtest::WriteNodeFile(node_, TwoDomains());
    chmod(node_.c_str(), 0644);
  }

  static std::vector<TestDomain> TwoDomains() {
    return {TestDomain{"vm1", kU1, true, {TestNic{"52:54:00:aa:bb:01", 3, "br-int", "", kU2, "vnet0", true}}},
            TestDomain{"vm2", kU2, true, {TestNic{"52:54:00:aa:bb:02", 3, "", "default", "", "", true}}}};
  }
  void WriteHost(const std::vector<TestDomain> &domains) {
    orvtest::WriteNodeFile(node_, domains);
    chmod(node_.c_str(), 0644);
  }
  // Acknowledgements that never expire, a collection every second.
  void WritePromptConfig() {
    WriteConfig("[CommunicationHandler]\nackTimeout=600\n[DataCollector]\nupdateCheckFrequency=1\nlibvirtUri=test://" +
                node_ + "\n");
  }
  bool Logged(const std::string &text, int timeoutMs = 10000) { return logs_->WaitFor(text, 0, timeoutMs) >= 0; }
  // Starts the agent, with its service user, against a manager that answers
  // at once. The connection once the complete inventory (frame 2) was
  // sent, or -1.
  int StartWithPromptManager(ZubAgentStandIn &zub, std::unique_ptr<Agent> &agent, const char *stderrPath = nullptr) {
    AddServiceUser();
    WritePromptConfig();
    AnswerPromptly(zub);
    agent = std::make_unique<Agent>("VERBOSE", stderrPath);
    int c = zub.ConnOf(kApp, 10000);
    if (!zub.WaitFrames(c, 3, 15000)) {
      return -1;
    }
    EXPECT_TRUE(Logged("Switched to user orv-da with uid = 4242"));
    return c;
  }

  bool fakePython_ = true;
  std::unique_ptr<Testbed::SyslogCollector> logs_;
  std::string dir_;
  std::string node_;
};

TEST_F(AgentTest, StubInventoryOverTheWire) {
  WriteConfig("[CommunicationHandler]\nackTimeout=600\n[DataCollector]\ntype=STUB\nupdateCheckFrequency=1\n");
  ZubAgentStandIn zub;
  Agent agent;
  int c = zub.ConnOf(kApp, 10000);
  ASSERT_TRUE(zub.WaitFrames(c, 2, 10000));
  std::string cs = std::to_string(c);
  EXPECT_EQ(zub.Ok("get " + cs + " 1 msg_type"), "int64 10");
  EXPECT_EQ(zub.Ok("get " + cs + " 1 content_type"), "utf8 application/protobuf");
  EXPECT_EQ(zub.Ok("get " + cs + " 1 amqp_routing_key"), "utf8 ");
  EXPECT_EQ(zub.Ok("get " + cs + " 1 amqp_headers"),
            "document { \"amqp_correlationId\" : \"INVENTORY_DISCOVERY_APPLICATION-0\", \"__TypeId__\" : "
            "\"com.dravon.orv.ida.InventoryDiscoveryMessage.IdaMessage\" }");
  EXPECT_EQ(zub.Ok("get " + cs + " 1 amqp_payload"), "binary 00:08021800");

  // The sent type name is not accepted on receipt.
  zub.Ok("push " + cs + " " + Frame(kSyncInit, "com.dravon.orv.ida.InventoryDiscoveryMessage.IdaMessage"));
  EXPECT_TRUE(Logged("Communication Handler received MT_INIT or MT_UPDATES. Should not ever receive these."));
  EXPECT_TRUE(Logged("ZUB20020"));
  // A payload that does not parse is dropped; the agent goes on.
  zub.Ok("push " + cs + " " + Frame({0xff, 0xff, 0xff}));
  EXPECT_TRUE(Logged("Failed to parse IdaMessage"));

  zub.Ok("push " + cs + " " + Frame(kSyncInit));
  ASSERT_TRUE(zub.WaitFrames(c, 3, 15000));
  ida::IdaMessage init = Sent(zub, c, 2);
  EXPECT_EQ(init.message_type(), ida::MT_INIT);
  ASSERT_EQ(init.inventory_object_size(), 6);
  const ida::Host &host = init.inventory_object(0).host();
  EXPECT_EQ(host.id(), "4f7a2c1e-9b3d-4e68-a5c0-7d21e9b60f38");
  ASSERT_EQ(host.entry_size(), 3);
  EXPECT_EQ(host.entry(0).value(), "host-1");
  EXPECT_EQ(host.entry(1).value(), "RHELKVM");
  EXPECT_EQ(host.entry(2).value(), "11.11");
  for (int i = 0; i < 5; i++) {
    const ida::VirtualMachine &vm = init.inventory_object(i + 1).virtual_machine();
    ASSERT_EQ(vm.vm_identifier().kry_entry_size(), 2);
    EXPECT_EQ(vm.vm_identifier().kry_entry(0).value(), "4f7a2c1e-9b3d-4e68-a5c0-7d21e9b60f38");
    EXPECT_EQ(vm.vm_identifier().kry_entry(1).value(), std::to_string(i));
    EXPECT_EQ(vm.entry(0).value(), "vm-" + std::to_string(i));
    EXPECT_EQ(vm.entry(1).value(), "VM_RUNNING");
  }
  // Nothing more until the acknowledgement.
  ASSERT_TRUE(Logged(" Pushed MODIFY HOST message to queue.", 10000));
  EXPECT_EQ(zub.FrameCount(c), 3);
  zub.Ok("push " + cs + " " + Frame(kAck));
  ASSERT_TRUE(zub.WaitFrames(c, 4, 15000));
  ida::IdaMessage upd = Sent(zub, c, 3);
  EXPECT_EQ(upd.message_type(), ida::MT_UPDATES);
  ASSERT_GE(upd.inventory_object_size(), 1);
  for (const auto &o : upd.inventory_object()) {
    EXPECT_EQ(o.change_type(), ida::CT_MODIFY);
  }

  agent.Signal(SIGUSR1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(agent.Running());
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_TRUE(Logged("Shutting down Discovery Agent - Complete"));
}

TEST_F(AgentTest, LibvirtHostWithPromptManager) {
  ZubAgentStandIn zub;
  std::unique_ptr<Agent> agent;
  int c = StartWithPromptManager(zub, agent);
  ASSERT_GE(c, 0);
  ida::IdaMessage init = Sent(zub, c, 2);
  EXPECT_EQ(init.message_type(), ida::MT_INIT);
  ASSERT_EQ(init.inventory_object_size(), 5);
  std::vector<ida::ObjectType> kinds;
  for (const auto &o : init.inventory_object()) {
    kinds.push_back(o.object_type());
  }
  EXPECT_EQ(kinds, (std::vector<ida::ObjectType>{ida::HOST, ida::VM, ida::VNI, ida::VM, ida::VNI}));
  EXPECT_EQ(init.inventory_object(0).host().id(), kHostId);

  std::vector<TestDomain> host = TwoDomains();
  host[1].running = false;
  WriteHost(host);
  ASSERT_TRUE(zub.WaitFrames(c, 4, 15000));
  ida::IdaMessage off = Sent(zub, c, 3);
  EXPECT_EQ(off.message_type(), ida::MT_UPDATES);
  ASSERT_EQ(off.inventory_object_size(), 1);
  EXPECT_EQ(off.inventory_object(0).change_type(), ida::CT_MODIFY);
  EXPECT_EQ(off.inventory_object(0).virtual_machine().entry(0).value(), "VM_STOPPED");

  host.pop_back();
  WriteHost(host);
  ASSERT_TRUE(zub.WaitFrames(c, 5, 15000));
  ida::IdaMessage gone = Sent(zub, c, 4);
  ASSERT_EQ(gone.inventory_object_size(), 1);
  EXPECT_EQ(gone.inventory_object(0).change_type(), ida::CT_DELETE);
  EXPECT_EQ(gone.inventory_object(0).virtual_machine().vm_identifier().kvm_entry(0).value(), kU2);

  // The prompt acknowledgements counted: nothing was dropped as out of order.
  int seen = -1;
  for (int i = 0; i < 3; i++) {
    seen = logs_->WaitFor("Received ACK for sent data.", static_cast<size_t>(seen + 1), 5000);
    ASSERT_GE(seen, 0) << "acknowledgement " << i;
  }
  EXPECT_EQ(logs_->CountContaining("Received ACK out of order"), 0u);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

// A stop that comes while the agent reads a large host ends it at once: while
// libvirt opens the host (seconds for 1,000 domains, no interruption point)
// and during the pass over the domains. At the production log level: a
// record per domain is not what is timed.
TEST_F(AgentTest, StopDuringACollectionOfManyDomains) {
  AddServiceUser();
  std::vector<TestDomain> many;
  for (unsigned i = 0; i < 1000; i++) {
    many.push_back(TestDomain{"vm" + std::to_string(i),
                              orvtest::TestUuid(i),
                              true,
                              {TestNic{orvtest::TestMac(i), 3, "br-int", "", "", "vnet" + std::to_string(i), true}}});
  }
  WriteHost(many);
  WritePromptConfig();
  for (bool inThePass : {false, true}) {
    SCOPED_TRACE(inThePass ? "in the pass over the domains" : "while libvirt opens the host");
    // The pass lists the neighbour table once, just before it reads the
    // domains: the listing tells the test that the pass has begun. The
    // agent runs it as its service user, who may write in /tmp only.
    std::string listed = Fakes() + "-listed";
    unlink(listed.c_str());
    if (inThePass) {
      FakeTool("/sbin/ip", "touch '" + listed + "'\n");
    }
    ZubAgentStandIn zub;
    AnswerPromptly(zub);
    Agent agent("INFO");
    int c = zub.ConnOf(kApp, 10000);
    ASSERT_GE(c, 0);
    // The synchronisation request is answered at once, which starts the collection.
    ASSERT_TRUE(zub.WaitFrames(c, 2, 15000));
    if (inThePass) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      bool began = false;
      while (!(began = access(listed.c_str(), F_OK) == 0) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ASSERT_TRUE(began) << "the pass over the domains never began";
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    auto t0 = std::chrono::steady_clock::now();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(15000), 0);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, 1.0);
    EXPECT_EQ(2, zub.FrameCount(c)) << "the stop came after the whole collection";
  }
}

TEST_F(AgentTest, SilentManagerGetsARequestEveryAckTimeout) {
  WriteConfig("[CommunicationHandler]\nackTimeout=2\n[DataCollector]\nlibvirtUri=test://" + node_ + "\n");
  ZubAgentStandIn zub;
  auto t0 = std::chrono::steady_clock::now();
  Agent agent;
  int c = zub.ConnOf(kApp, 10000);
  ASSERT_TRUE(zub.WaitFrames(c, 2, 10000));
  // An acknowledgement while the agent waits for SYNC_INIT changes nothing.
  zub.Ok("push " + std::to_string(c) + " " + Frame(kAck));
  EXPECT_TRUE(Logged("Received ACK out of order or ACK received during waiting for SYNC_INIT, ignoring."));
  ASSERT_TRUE(zub.WaitFrames(c, 3, 30000));
  auto t2 = std::chrono::steady_clock::now();
  ASSERT_TRUE(zub.WaitFrames(c, 4, 30000));
  auto t3 = std::chrono::steady_clock::now();
  // Each request waits out one time-out after the one before, the first
  // after the start.
  EXPECT_GE(t2 - t0, std::chrono::milliseconds(2000));
  EXPECT_GE(t3 - t0, std::chrono::milliseconds(4000));
  // Both came from the expiring acknowledgement timer.
  int expired = logs_->WaitFor("Ack Thread timedout.", 0, 10000);
  ASSERT_GE(expired, 0);
  EXPECT_GE(logs_->WaitFor("Ack Thread timedout.", static_cast<size_t>(expired + 1), 10000), 0);
  for (int f = 2; f <= 3; f++) {
    EXPECT_EQ(zub.Ok("get " + std::to_string(c) + " " + std::to_string(f) + " amqp_payload"), "binary 00:08021800");
  }
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

TEST_F(AgentTest, ZeroAckTimeoutWaitsOneSecond) {
  WriteConfig("[CommunicationHandler]\nackTimeout=0\n[DataCollector]\nlibvirtUri=test://" + node_ + "\n");
  ZubAgentStandIn zub;
  auto t0 = std::chrono::steady_clock::now();
  Agent agent;
  int c = zub.ConnOf(kApp, 10000);
  ASSERT_TRUE(zub.WaitFrames(c, 5, 30000));
  // A request about every second, not a burst: the first after the start,
  // each next one a second later at the soonest.
  int requests = zub.FrameCount(c) - 1;
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(requests, 4);
  EXPECT_GE(took, requests - 1.05) << requests << " requests";
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

TEST_F(AgentTest, RegistrationIsRetriedAndRenewedAfterADrop) {
  WriteConfig("[DataCollector]\nlibvirtUri=test://" + node_ + "\n");
  auto t0 = std::chrono::steady_clock::now();
  Agent agent;
  const char *refused = "Failed to connect to ZUB. [ConnectToZub] got cookieId";
  int first = logs_->WaitFor(refused, 0, 10000);
  ASSERT_GE(first, 0);
  ASSERT_GE(logs_->WaitFor(refused, static_cast<size_t>(first + 1), 30000), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5000)) << "the retry waits 5 s";
  ZubAgentStandIn zub;
  int c = zub.ConnOf(kApp, 30000);
  ASSERT_TRUE(zub.WaitFrames(c, 2, 30000));
  int connected = logs_->WaitFor("Connected to ZUB.", 0, 10000);
  ASSERT_GE(connected, 0);
  size_t refusals = logs_->CountContaining(refused);
  zub.Drop(c);
  zub.Ok("wait-reg 2 30000");
  int c2 = zub.ConnOf(kApp);
  EXPECT_NE(c2, c);
  ASSERT_TRUE(zub.WaitFrames(c2, 2, 30000));
  // Registered again by its first try after the drop, without the retry wait.
  EXPECT_GE(logs_->WaitFor("Connected to ZUB.", static_cast<size_t>(connected + 1), 10000), 0);
  EXPECT_EQ(refusals, logs_->CountContaining(refused));
  EXPECT_EQ(zub.Ok("get " + std::to_string(c2) + " 1 amqp_payload"), "binary 00:08021800");
  // No SYNC_INIT came: collector and sender were never started.
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_TRUE(Logged("Shutting down Discovery Agent - Complete"));
}

// No bus agent listens: each termination signal ends the agent in its wait
// between registration attempts, with status 0 and its orderly shutdown.
TEST_F(AgentTest, TerminationSignalsEndItWithoutABusAgent) {
  WriteConfig("[DataCollector]\nlibvirtUri=test://" + node_ + "\n");
  for (int sig : {SIGTERM, SIGINT, SIGABRT}) {
    SCOPED_TRACE(sig);
    logs_->Clear();
    Agent agent;
    ASSERT_GE(logs_->WaitFor("Failed to connect to ZUB. [ConnectToZub] got cookieId", 0, 60000), 0);
    agent.Signal(sig);
    // Bounded for a loaded machine; the next attempt alone would be 5 s
    // away, and before this change the agent never ended at all.
    EXPECT_EQ(agent.Wait(60000), 0);
    EXPECT_TRUE(Logged("Shutting down Discovery Agent - Complete", 2000));
  }
}

// Whether a process of 'cmdline' (its words joined by NULs) runs in the
// sandbox.
bool Runs(const std::string &cmdline) {
  const std::string all = Output("cat /proc/[0-9]*/cmdline 2>/dev/null; echo");
  return all.find(cmdline) != std::string::npos;
}

// A termination signal in each phase of start-up before the bus: a host id
// script that hangs (with a child of its own), and the pause after an
// unregistered host. Each ends the agent at once with status 0 and the
// lines of an orderly shutdown, and the script with all it started.
TEST_F(AgentTest, EveryStartUpPhaseObeysAStop) {
  const std::string started = dir_ + "/host-id-started";
  struct Case {
    const char *name;
    std::string hostId;  // the host id script
    std::function<bool()> reached;
  } cases[] = {
      {"host id script hangs",
       "#!/bin/sh\n/bin/sleep 3600 &\ntouch '" + started + "'\nwait\n",
       [&] { return access(started.c_str(), F_OK) == 0; }},
      {"unregistered host", "#!/bin/sh\nprintf '%% Host is not registered\\n'\n",
       [&] { return logs_->WaitFor("Failed to get the ID for host, waiting for host registration", 0, 100) >= 0; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    logs_->Clear();
    unlink(started.c_str());
    WriteConfig("[DataCollector]\nlibvirtUri=test://" + node_ + "\n");
    WriteFile("/opt/dravon/orv-cli/bin/scripts/get_zub_node_uuid", Output("printf \"" + c.hostId + "\""), 0755);
    Agent agent;
    bool reached = false;
    for (int waited = 0; !reached && waited < 60000; waited += 100) {
      reached = c.reached();
      if (!reached) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    ASSERT_TRUE(reached);
    agent.Signal(SIGTERM);
    // Bounded for a loaded machine: before, the first case never ended and
    // the second ended with 255 once its 10 s pause was over.
    EXPECT_EQ(agent.Wait(30000), 0);
    EXPECT_TRUE(Logged("Shutting down Discovery Agent - Complete", 2000));
    EXPECT_FALSE(Logged("Host information could not be loaded", 0));
    EXPECT_FALSE(Runs(std::string("/bin/sleep") + '\0' + "3600")) << "the script's child outlived the agent";
  }
}

// The host as it is: Debian 12, whose python is Python 3, so that the
// distribution command fails and the os-release file answers.
class DebianHostTest : public AgentTest {
 protected:
  void SetUp() override {
    fakePython_ = false;
    AgentTest::SetUp();
  }
};

TEST_F(DebianHostTest, StartsWithItsOwnPython3AndReportsTheHost) {
  std::string python = Output("/usr/bin/python --version 2>&1");
  ASSERT_EQ(python.rfind("Python 3.", 0), 0u) << python;
  std::string release = Output(". /etc/os-release && echo \"$ID $VERSION_ID\"");
  ASSERT_EQ(release, "debian 12\n");
  ZubAgentStandIn zub;
  std::unique_ptr<Agent> agent;
  const std::string stderrPath = dir_ + "/stderr";
  int c = StartWithPromptManager(zub, agent, stderrPath.c_str());
  ASSERT_GE(c, 0);
  EXPECT_TRUE(Logged("gave no distribution name (wait status 256, 0 bytes of output), reading the os-release file"));
  // One line says so where the interpreter's traceback stood.
  std::ifstream err(stderrPath);
  std::string said((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_EQ(said,
            "orv-da: the Python 2 distribution command failed (wait status 256, 0 bytes of output); reading "
            "/etc/os-release\n");
  EXPECT_TRUE(Logged("Host distribution read from /etc/os-release: ID=debian VERSION_ID=12, taken as Ubuntu"));
  EXPECT_TRUE(Logged("Found UBUNTUKVM Host type"));
  ida::IdaMessage init = Sent(zub, c, 2);
  EXPECT_EQ(init.message_type(), ida::MT_INIT);
  ASSERT_EQ(init.inventory_object_size(), 5);
  const ida::Host &host = init.inventory_object(0).host();
  EXPECT_EQ(host.id(), kHostId);
  ASSERT_EQ(host.entry_size(), 3);
  EXPECT_EQ(host.entry(2).key(), ida::HP_VERSION);
  EXPECT_EQ(host.entry(2).value(), "12");
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

// Without /etc/os-release the file of the operating system answers, and
// standard error names it.
TEST_F(DebianHostTest, NamesTheOsReleaseFileItRead) {
  char link[256] = {};
  ASSERT_GT(readlink("/etc/os-release", link, sizeof link - 1), 0) << "Debian's /etc/os-release is a link";
  ASSERT_EQ(0, unlink("/etc/os-release"));
  ZubAgentStandIn zub;
  std::unique_ptr<Agent> agent;
  const std::string stderrPath = dir_ + "/stderr";
  ASSERT_GE(StartWithPromptManager(zub, agent, stderrPath.c_str()), 0);
  std::ifstream err(stderrPath);
  std::string said((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_EQ(said,
            "orv-da: the Python 2 distribution command failed (wait status 256, 0 bytes of output); reading "
            "/usr/lib/os-release\n");
  EXPECT_TRUE(Logged("Host distribution read from /usr/lib/os-release: ID=debian VERSION_ID=12, taken as Ubuntu"));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
  EXPECT_EQ(0, symlink(link, "/etc/os-release"));
}

TEST_F(AgentTest, StartUpFailuresEndTheProcess) {
  struct Case {
    const char *name;
    std::function<void()> arrange;
    int status;
    const char *log;
  };
  const Case cases[] = {
      {"no properties", [] { unlink("/etc/dravon/orv-da/daConfig.ini"); }, 1,
       "Error occurred while loading properties file /etc/dravon/orv-da/daConfig.ini"},
      {"invalid properties", [] { WriteConfig("[DataCollector\n"); }, 1, "ZUB20008"},
      {"debian", [] { FakeDistribution("Debian GNU/Linux", "12"); }, 255,
       "Unable to find host type, reply of getting host type Debian"},
      {"unregistered", [] { FakeHostId("%% Host is not registered\\n"); }, 255,
       "Host information could not be loaded, exiting."},
      {"35 characters", [] { FakeHostId("4F7A2C1E-9B3D-4E68-A5C0-7D21E9B60F3\\n"); }, 255, "ZUB20015"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    logs_->Clear();
    WriteConfig("[DataCollector]\nlibvirtUri=test://" + node_ + "\n");
    FakeDistribution("Red Hat Enterprise Linux", "8.6");
    FakeHostId(std::string(kHostId) + "\\n");
    c.arrange();
    Agent agent;
    EXPECT_EQ(agent.Wait(20000), c.status);
    EXPECT_TRUE(Logged(c.log, 2000)) << c.log;
  }
}

}  // namespace
