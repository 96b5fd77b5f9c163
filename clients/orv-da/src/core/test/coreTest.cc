// Host detection, the data sender and the collector store.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

#include "communicationHandler.h"
#include "dataCollector.h"
#include "dataSender.h"
#include "hostInfo.h"
#include "logCapture.h"
#include "zubClient.h"

namespace ida = com::dravon::orv::ida;

namespace {

using orvdatest::LogCapture;

bool Logged(const std::string &text) { return LogCapture::Logged(text); }

// Captures the log around each test, because many of the checks look for a logged line.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::Install(); }
  void TearDown() override { LogCapture::Remove(); }
};

// A tool's reply: its output and wait status.
struct Reply {
  Reply(const char *o) : out(o) {}  // NOLINT: a bare text is a reply of status 0
  // The status has the form used by wait: 256 means the program exited with code 1.
  Reply(std::string o, int st) : out(std::move(o)), status(st) {}
  std::string out;
  int status = 0;
};

// Answers the detection commands by program path.
OrvDa::CommandRunner FakeTools(std::map<std::string, Reply> replies, std::vector<std::string> *ran = nullptr) {
  // The replies are copied into the runner, so later changes to the caller's map have no effect on
  // it. The list behind 'ran' is not copied and must outlive the runner.
  return [replies, ran](const OrvDa::shellCommand &c, std::string &out) {
    // Both distribution commands run the same python path, so the last five characters of the
    // program text, ")[0];" or ")[1];", are added to tell them apart.
    std::string key = c.path == "/usr/bin/python" ? c.path + " " + c.argv[1].substr(c.argv[1].size() - 5) : c.path;
    if (ran) {
      ran->push_back(key);
    }
    auto it = replies.find(key);
    // A tool missing from the map behaves like a program that could not be started, so a case
    // tests that by leaving it out.
    if (it == replies.end()) {
      out = "popen failed: No such file or directory";
      return -1;
    }
    out = it->second.out;
    return it->second.status;
  };
}

// An os-release file for one case; none when 'text' is null.
std::string OsReleaseFile(const char *text) {
  // The process id and the counter make the path new on each call, so with a null text it names a
  // file that does not exist.
  static int n = 0;
  std::string path = ::testing::TempDir() + "/os-release-" + std::to_string(getpid()) + "-" + std::to_string(n++);
  if (text) {
    std::ofstream(path) << text;
  }
  return path;
}

// These keys must match what FakeTools builds from the commands, or the tool counts as missing.
const std::string kDist = "/usr/bin/python )[0];";
const std::string kVer = "/usr/bin/python )[1];";
const std::string kId = "/opt/dravon/orv-cli/bin/scripts/get_zub_node_uuid";
// Ends in a newline as a tool's output does; the tests expect the id without it, which checks the
// trimming.
const char *kUuid = "4F7A2C1E-9B3D-4E68-A5C0-7D21E9B60F38\n";

// Runs a whole detection for each table row and checks the result, the stored fields and one log
// line that shows which path was taken.
TEST_F(CoreTest, HostDetectionFromToolOutputs) {
  // The expected type and version also apply when 'ok' is false, since detection may store them
  // before it fails on the id.
  struct Case {
    const char *name;
    std::map<std::string, Reply> tools;
    bool ok;
    ida::HostType type;
    const char *version;
    const char *log;
    const char *osRelease = nullptr;  // the host's file, none when null
  };
  // Read from the file, this gives UBUNTUKVM with version 12, while the bare command reply
  // "Debian" in the table is refused.
  const char *debian12 = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                         "VERSION_ID=\"12\"\nID=debian\n";
  // The "ubuntu" row gets this file although its command answers: the expected version 18.04, not
  // 9.2, shows that the file is then left alone.
  const char *rhel9 = "NAME=\"Red Hat Enterprise Linux\"\nID=\"rhel\"\nVERSION_ID=\"9.2\"\n";
  // The rows that fail at the id ("unregistered", "empty id", "35 chars", "braces") keep type and
  // version. "hyperv short" has three words where the version needs the fourth. In "output that is
  // no name" the status is 0, so it is the line break inside the 45 bytes that refuses the text
  // and leads to the file.
  const Case cases[] = {
      {"ubuntu",
       {{"/bin/uname", "Linux 5.4\n"}, {kDist, "Ubuntu\n"}, {kVer, " 18.04\n"}, {kId, kUuid}},
       true,
       ida::UBUNTUKVM,
       "18.04",
       "Host distribution read with the command python -c",
       rhel9},
      {"rhel",
       {{"/bin/uname", "Linux 4.18"}, {kDist, "Red Hat Enterprise Linux Server"}, {kVer, "7.9"}, {kId, kUuid}},
       true,
       ida::RHELKVM,
       "7.9",
       "Found RHELKVM Host type"},
      {"kry", {{"/bin/uname", "Torvane 7.0.3"}, {kId, kUuid}}, true, ida::KRYI, "7.0.3", "Found KRY Host type"},
      {"hyperv",
       {{"/bin/uname", "x Windows 10 [19041]"}, {kId, kUuid}, {"/bin/hostname", " hv1\n"}},
       true,
       ida::HYPERV,
       "Windows19041",
       "Found HYPER-V Host type"},
      {"hyperv short", {{"/bin/uname", "x Windows 10"}, {kId, kUuid}}, false, ida::STUB, "", "ZUB20014"},
      {"one word",
       {{"/bin/uname", "Linux\n"}},
       false,
       ida::STUB,
       "",
       "Failed to get host information, could not determine type."},
      {"debian",
       {{"/bin/uname", "Linux 6.1"}, {kDist, "Debian"}},
       false,
       ida::STUB,
       "",
       "Unable to find host type, reply of getting host type Debian"},
      {"uname missing", {}, false, ida::STUB, "", "Failed to execute command uname -s -r with reply popen failed"},
      {"unregistered",
       {{"/bin/uname", "Linux 5.4"}, {kDist, "Ubuntu"}, {kVer, "18.04"}, {kId, "error: % Host is not registered\n"}},
       false,
       ida::UBUNTUKVM,
       "18.04",
       "Failed to get the ID for host, waiting for host registration to complete."},
      {"empty id",
       {{"/bin/uname", "Linux 5.4"}, {kDist, "Ubuntu"}, {kVer, "18.04"}, {kId, ""}},
       false,
       ida::UBUNTUKVM,
       "18.04",
       "ZUB20016"},
      {"35 chars",
       {{"/bin/uname", "Linux 5.4"},
        {kDist, "Ubuntu"},
        {kVer, "18.04"},
        {kId, "4F7A2C1E-9B3D-4E68-A5C0-7D21E9B60F3\n"}},
       false,
       ida::UBUNTUKVM,
       "18.04",
       "ZUB20015"},
      {"braces",
       {{"/bin/uname", "Linux 5.4"},
        {kDist, "Ubuntu"},
        {kVer, "18.04"},
        {kId, "{4F7A2C1E-9B3D-4E68-A5C0-7D21E9B60F3}"}},
       false,
       ida::UBUNTUKVM,
       "18.04",
       "is not valid UUID"},
      // Python 3 as python: a SyntaxError on standard error, status 1.
      {"python 3, debian 12",
       {{"/bin/uname", "Linux 6.1.0"}, {kDist, {"", 256}}, {kId, kUuid}},
       true,
       ida::UBUNTUKVM,
       "12",
       "Host distribution read from /",
       debian12},
      {"no python", {{"/bin/uname", "Linux 5.14"}, {kId, kUuid}}, true, ida::RHELKVM, "9.2", "Found RHELKVM", rhel9},
      {"output that is no name",
       {{"/bin/uname", "Linux 6.1.0"}, {kDist, "Traceback (most recent call last):\nNameError\n"}, {kId, kUuid}},
       true,
       ida::UBUNTUKVM,
       "12",
       "gave no distribution name (wait status 0, 45 bytes of output), reading the os-release file",
       debian12},
      {"fedora file",
       {{"/bin/uname", "Linux 6.5"}, {kDist, {"", 256}}},
       false,
       ida::STUB,
       "",
       "Unable to find host type, reply of getting host type Fedora Linux",
       "NAME=\"Fedora Linux\"\nID=fedora\nVERSION_ID=38\n"},
      {"no file",
       {{"/bin/uname", "Linux 6.1.0"}, {kDist, {"", 256}}},
       false,
       ida::STUB,
       "",
       "Unable to find host type, no distribution in the os-release file (/"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // A new object per row keeps a stored id from helping the next one. The wait of 0 lets
    // unregistered rows finish at once, and the single path keeps the test machine's own
    // os-release out.
    OrvDa::HostInfo info(FakeTools(c.tools), 0, {OsReleaseFile(c.osRelease)});
    EXPECT_EQ(info.GetHostInfo(), c.ok);
    EXPECT_EQ(info.GetHostType(), c.type);
    EXPECT_EQ(info.GetHostVersion(), c.version);
    // No row fails after its id was stored, so a failed row expects an empty one.
    EXPECT_EQ(info.GetHostId(), c.ok ? "4F7A2C1E-9B3D-4E68-A5C0-7D21E9B60F38" : "");
    EXPECT_TRUE(Logged(c.log)) << c.log;
  }
}

// Runs detection three times on one object: with an invalid id, with a valid one, and with another
// valid one that must be ignored.
TEST_F(CoreTest, HostIdIsKeptOnlyOnceValidAndNotQueriedAgain) {
  std::map<std::string, Reply> tools{
      {"/bin/uname", "Linux 5.4"}, {kDist, "Ubuntu"}, {kVer, "18.04"}, {kId, "not-a-uuid"}};
  std::vector<std::string> ran;
  auto runner = FakeTools(tools, &ran);
  std::string reply = "not-a-uuid";
  // FakeTools holds a fixed copy of its replies, so the id command is answered here from 'reply',
  // which the test changes between runs.
  OrvDa::HostInfo info(
      [&](const OrvDa::shellCommand &c, std::string &out) {
        if (c.path == kId) {
          ran.push_back(kId);
          out = reply;
          return 0;
        }
        return runner(c, out);
      },
      0);
  EXPECT_FALSE(info.GetHostInfo());
  EXPECT_EQ(info.GetHostId(), "");
  reply = kUuid;
  EXPECT_TRUE(info.GetHostInfo());
  // Differs from the stored id in its first character, so a repeated query would show up in the
  // check below.
  reply = "5F7A2C1E-9B3D-4E68-A5C0-7D21E9B60F38";
  EXPECT_TRUE(info.GetHostInfo());
  EXPECT_EQ(info.GetHostId(), "4F7A2C1E-9B3D-4E68-A5C0-7D21E9B60F38");
  // One query was refused and one accepted; the third run found the stored id and did not ask.
  EXPECT_EQ(std::count(ran.begin(), ran.end(), kId), 2);
}

// Records what the sender hands over and stops it streaming, as the
// handler's send does.
class FakePeer : public OrvDa::SenderPeer {
 public:
  // Must be set before the sender starts, as SendMsg uses it on the sender's thread.
  OrvDa::DataSender *sender = nullptr;
  void SendMsg(const OrvDa::IdaMessage &msg) override {
    // Comes before the message is published: a test that wakes on the message and sets a new state
    // would otherwise have it overwritten by WAITING.
    sender->setState(OrvDa::WAITING);
    std::lock_guard<std::mutex> lock(mu);
    sent.push_back(msg);
    cv.notify_all();
  }
  void RaiseSyncInitRequest() override {
    std::lock_guard<std::mutex> lock(mu);
    syncRequests++;
    cv.notify_all();
  }
  // The time limit turns a sender that never delivers into a failed test instead of a hang. The
  // condition runs with 'mu' held, so it may read the fields below but must not lock again.
  bool WaitFor(std::function<bool()> done) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), done);
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<OrvDa::IdaMessage> sent;
  int syncRequests = 0;
};

// The name is stored as the value of the object's first entry, by which the tests recognise a
// record later. An empty name leaves the record without an object.
OrvDa::DcMessage Record(ida::DcMessageType type, const std::string &vm = "") {
  OrvDa::DcMessage m;
  m.set_dc_message_type(type);
  if (!vm.empty()) {
    ida::InventoryObject *o = m.mutable_inventory_object();
    o->set_object_type(ida::VM);
    o->mutable_virtual_machine()->add_entry()->set_value(vm);
  }
  return m;
}

TEST_F(CoreTest, SenderBatchTakesTheRecordsCountedAtItsStart) {
  auto q = std::make_shared<OrvDa::DcQueue>();
  // Outlives the sender, whose last log lines still reach the hook below.
  std::atomic<bool> pushed{false};
  // Has no object on purpose: the line logged for it marks a moment inside the running batch at
  // which the hook can push another record.
  q->Push(Record(ida::DMT_UPDATE));
  q->Push(Record(ida::DMT_UPDATE, "b"));
  q->Push(Record(ida::DMT_UPDATE, "c"));
  OrvDa::DataSender sender("DataSenderThread", q, OrvDa::WAITING_FOR_DATA, 20);
  FakePeer peer;
  peer.sender = &sender;
  sender.SetPeer(&peer);
  // The first record has no object: while the batch runs, a fourth arrives.
  LogCapture::OnLine([&](const std::string &line) {
    // The flag limits the hook to one extra record.
    if (!pushed && line.find("Fetched message do not have inventory object") != std::string::npos) {
      pushed = true;
      q->Push(Record(ida::DMT_UPDATE, "d"));
    }
  });
  sender.Start();
  ASSERT_TRUE(peer.WaitFor([&]() { return !peer.sent.empty(); }));
  sender.Stop();
  sender.Join();
  // Three records were counted at the start and taken; the first had no object, so the one message
  // holds "b" and "c".
  ASSERT_EQ(peer.sent.size(), 1u);
  EXPECT_EQ(peer.sent[0].message_type(), ida::MT_UPDATES);
  ASSERT_EQ(peer.sent[0].inventory_object_size(), 2);
  EXPECT_EQ(peer.sent[0].inventory_object(1).virtual_machine().entry(0).value(), "c");
  // The record "d" is still queued: it came after the count, and the peer's WAITING state kept the
  // sender from starting another batch.
  EXPECT_EQ(q->Size(), 1u);
  EXPECT_TRUE(Logged("Size of chunk message being sent to MP [2]"));
}

// Follows the change from updates to a complete inventory, with the test setting the states that
// let the sender go on.
TEST_F(CoreTest, SenderAsksForSyncWhenACompleteCollectionBegins) {
  auto q = std::make_shared<OrvDa::DcQueue>();
  q->Push(Record(ida::DMT_UPDATE, "old"));
  q->Push(Record(ida::DMT_INIT_START, "host"));
  q->Push(Record(ida::DMT_INIT, "vm1"));
  q->Push(Record(ida::DMT_INIT_END));
  OrvDa::DataSender sender("DataSenderThread", q, OrvDa::WAITING_FOR_DATA, 20);
  FakePeer peer;
  peer.sender = &sender;
  sender.SetPeer(&peer);
  sender.Start();
  // The change ahead of the start goes alone; the start stays queued.
  ASSERT_TRUE(peer.WaitFor([&]() { return !peer.sent.empty(); }));
  // Four records were counted, but the batch ended at the start record after taking "old".
  EXPECT_EQ(peer.sent[0].inventory_object_size(), 1);
  // The fake peer left the sender in WAITING, so it must be released before it can look at the
  // start record.
  sender.setState(OrvDa::WAITING_FOR_DATA);
  ASSERT_TRUE(peer.WaitFor([&]() { return peer.syncRequests == 1; }));
  // Can be checked without a further wait, because the sender sets this state before it raises the
  // request.
  EXPECT_EQ(sender.getState(), OrvDa::WAITING);
  // The start, "vm1" and end records are untouched, since asking for a sync removes nothing from
  // the queue.
  EXPECT_EQ(q->Size(), 3u);

  // An update queued ahead of the start is dropped with the old working set.
  q->Push(Record(ida::DMT_UPDATE, "late"));
  sender.setState(OrvDa::DO_SYNC_INIT);
  ASSERT_TRUE(peer.WaitFor([&]() { return peer.sent.size() == 2; }));
  sender.Stop();
  sender.Join();
  const OrvDa::IdaMessage &init = peer.sent[1];
  EXPECT_EQ(init.message_type(), ida::MT_INIT);
  // The start record and "vm1" bring one object each; the end record has none and just triggers
  // the send.
  ASSERT_EQ(init.inventory_object_size(), 2);
  EXPECT_EQ(init.inventory_object(0).virtual_machine().entry(0).value(), "host");
  EXPECT_EQ(init.inventory_object(1).virtual_machine().entry(0).value(), "vm1");
  // "late" came after the end record and waits for the next batch.
  EXPECT_EQ(q->Size(), 1u);
}

// Begins in DO_SYNC_INIT, so "stale" is popped and added to the working message first, then
// cleared away when the start record is read.
TEST_F(CoreTest, SenderInSyncDiscardsChangesQueuedBeforeTheStart) {
  auto q = std::make_shared<OrvDa::DcQueue>();
  q->Push(Record(ida::DMT_UPDATE, "stale"));
  q->Push(Record(ida::DMT_INIT_START, "host"));
  q->Push(Record(ida::DMT_INIT_END, "vm"));
  OrvDa::DataSender sender("DataSenderThread", q, OrvDa::DO_SYNC_INIT, 20);
  FakePeer peer;
  peer.sender = &sender;
  sender.SetPeer(&peer);
  sender.Start();
  ASSERT_TRUE(peer.WaitFor([&]() { return !peer.sent.empty(); }));
  sender.Stop();
  sender.Join();
  // Here the end record has an object of its own, which must be part of the message: "host" and
  // "vm" make two.
  ASSERT_EQ(peer.sent[0].inventory_object_size(), 2);
  EXPECT_EQ(peer.sent[0].inventory_object(0).virtual_machine().entry(0).value(), "host");
  EXPECT_TRUE(Logged("Data Sender thread interrupted."));
}

// The least a collector needs to be created through a proxy. The default argument serves the
// CreateObject without a queue, and the thread body is empty because the test does not need it.
class NamedCollector final : public OrvDa::DataCollector {
 public:
  explicit NamedCollector(std::shared_ptr<OrvDa::DcQueue> q = nullptr) : DataCollector("Named", std::move(q)) {}
  std::string GetHostId() override { return ""; }
  std::string GetHostVersion() override { return ""; }

 protected:
  void Run() override {}
};

TEST_F(CoreTest, StoreReturnsTheFirstProxyOfTheType) {
  OrvDa::DataCollectorProxy<NamedCollector> stub([]() { return ida::STUB; });
  ida::HostType detected = ida::STUB;
  // Reads 'detected' through a reference at each question, so the test can change the type this
  // proxy reports after registering it.
  OrvDa::DataCollectorProxy<NamedCollector> libvirt([&]() { return detected; });
  OrvDa::DataCollectorStore &store = OrvDa::DataCollectorStore::GetInstance();
  store.RegisterDCProxy(&stub);
  store.RegisterDCProxy(&libvirt);
  // Both proxies report STUB at this point, so the result shows that the earlier registration
  // wins.
  EXPECT_EQ(store.GetDCProxy(ida::STUB), &stub);
  detected = ida::RHELKVM;
  EXPECT_EQ(store.GetDCProxy(ida::RHELKVM), &libvirt);
  // Neither proxy reports this type, so the store returns null and logs the type by its number, 4.
  EXPECT_EQ(store.GetDCProxy(ida::HYPERV), nullptr);
  EXPECT_TRUE(Logged("Error while getting DC Proxy for 4"));

  auto q = std::make_shared<OrvDa::DcQueue>();
  std::shared_ptr<OrvDa::DataCollector> dc = libvirt.CreateObject(q);
  orv::Logger::logLevel = orv::LVL_ERROR;
  // Fills the queue to its limit, so that the next record is the one refused.
  for (size_t i = 0; i < OrvDa::MAX_QUEUE_SIZE; i++) {
    q->Push(Record(ida::DMT_UPDATE));
  }
  EXPECT_FALSE(dc->getSyncInitState());
  EXPECT_FALSE(dc->AddMessageToQueue(Record(ida::DMT_UPDATE)));
  // The refusal has raised the request for a complete resend, which was still false just before.
  EXPECT_TRUE(dc->getSyncInitState());
}

TEST_F(CoreTest, TypeIdOfHeaderDocuments) {
  // Builds one BSON string element: type byte 2, the key with its ending zero, a four-byte length
  // that counts the value's own ending zero, then the value. The value "x" therefore has length 2.
  auto str = [](const std::string &k, const std::string &v) {
    std::string e = "\x02" + k + std::string(1, '\0');
    uint32_t n = static_cast<uint32_t>(v.size() + 1);
    e += std::string(reinterpret_cast<const char *>(&n), 4) + v + std::string(1, '\0');
    return e;
  };
  auto doc = [](const std::string &body) {
    // The total counts itself and the closing zero as well: 4 + 1 = 5 bytes more than the body.
    uint32_t n = static_cast<uint32_t>(body.size() + 5);
    return std::string(reinterpret_cast<const char *>(&n), 4) + body + std::string(1, '\0');
  };
  auto id = [](const std::string &d) {
    return OrvDa::FindTypeId(reinterpret_cast<const uint8_t *>(d.data()), d.size());
  };
  // The wanted key comes second, so the search has to step over another element by its length.
  std::string good = doc(str("amqp_correlationId", "x") + str("__TypeId__", "com.dravon.orv.ida.IdaMessage"));
  EXPECT_EQ(id(good), "com.dravon.orv.ida.IdaMessage");
  // The key must match in upper and lower case too.
  EXPECT_EQ(id(doc(str("__typeid__", "a"))), "");
  // With three bytes cut off, the document's own length exceeds the data given, and the result
  // must be empty.
  EXPECT_EQ(id(good.substr(0, good.size() - 3)), "");
  std::string lying = good;
  // Skips the document length (4), the type byte (1) and "amqp_correlationId" with its zero (19)
  // to reach byte 24, the low byte of the first string's length. It turns 2 into 100, in a
  // document of 77 bytes.
  lying[4 + 1 + 19] = 100;  // string length past the document
  EXPECT_EQ(id(lying), "");
}

}  // namespace
