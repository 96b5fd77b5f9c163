// The logical-switch batcher and its acknowledgements, the full sync, the
// VTEP address fetch and the password generator, against a recording
// helper and a recording management-plane sender.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>

#include "BatchTaskThread.h"
#include "LogicalSwitchBatchMsgTask.h"
#include "LogicalSwitchFullSyncTask.h"
#include "LogicalSwitchMsgTask.h"
#include "Logger.h"
#include "QurHandler.h"
#include "UserUtils.h"
#include "Util.h"
#include "VtepIpFetchingTask.h"
#include "kryTestSupport.h"
#include "orvaLogLines.h"

namespace {

using orvatest::LinesWith;
using orvatest::Param;

// Answers every command with 'reply' (or, for a command holding 'refuse',
// with "no") and records it; function requests answer 'code' and 'text'.
class RecordingQur : public QurInvoker {
 public:
  // The command is recorded before it is judged, so a refused one still shows up in commands. The
  // result is 0 only when the reply equals what the caller expects, so a caller waiting for "ok"
  // sees -1 once refuse matches.
  int InvokeCommand(const std::string &command, const std::string &expected, std::string &reply) override {
    commands.push_back(command);
    reply = !refuse.empty() && command.find(refuse) != std::string::npos ? "no" : "ok";
    return reply == expected ? 0 : -1;
  }
  // The payload is copied by length, not up to a NUL, so binary messages are recorded whole, as
  // the function number, a colon and the raw bytes. An entry in answers whose key is exactly the
  // payload takes precedence over code and text.
  ErrorCode InvokeRPC(FunctionName fn, const void *payload, int length, std::string &error) override {
    std::string p(static_cast<const char *>(payload), static_cast<size_t>(length));
    rpcs.push_back(std::to_string(fn) + ":" + p);
    auto it = answers.find(p);
    if (it != answers.end()) {
      error = it->second.second;
      return it->second.first;
    }
    error = text;
    return code;
  }
  std::vector<std::string> commands;
  std::vector<std::string> rpcs;
  // Empty means refuse nothing. That needs its own check in InvokeCommand, because searching for
  // an empty string succeeds in every command.
  std::string refuse;
  ErrorCode code = SUCESS;
  std::string text;
  std::map<std::string, std::pair<ErrorCode, std::string>> answers;
};

// Acknowledgements may come from the acknowledgement thread.
class RecordingSender : public ZubMessageSender {
 public:
  void LogicalSwitchReply(const std::string &replyTo, const LogicalSwitchMsg &m) override {
    std::lock_guard<std::mutex> lock(mu);
    acks.emplace_back(replyTo, m);
  }
  // Lets a test poll while the acknowledgement thread may still be appending. Tests read acks
  // directly only where no such thread runs, or after it has been joined.
  size_t AckCount() {
    std::lock_guard<std::mutex> lock(mu);
    return acks.size();
  }
  // Guards acks only. The bulk and event lists are appended without it, which suits tests that
  // call Run() on their own thread.
  std::mutex mu;
  void LogicalSwitchFullSyncReply(const std::string &corr, const std::string &replyTo,
                                  const LogicalSwitchBulkMsg &m) override {
    bulk.push_back(corr + "|" + replyTo);
    bulkReplies.push_back(m);
  }
  void SendTransportNodeEventMsg(const std::string &, const TransportNodeEventMsg &m) override { events.push_back(m); }
  std::vector<std::pair<std::string, LogicalSwitchMsg>> acks;
  std::vector<std::string> bulk;
  std::vector<LogicalSwitchBulkMsg> bulkReplies;
  std::vector<TransportNodeEventMsg> events;
};

// The number is zero-padded to 12 digits, so text order equals numeric order, and the tests that
// expect UUID order rely on this. The fixed prefix is 24 characters, which makes 36 in all and
// fits the buffer with its NUL.
std::string Uuid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-0000-0000-%012d", n);
  return buf;
}
const std::string kTz = "a1921250-382c-995d-2ae4-56c5c6fbe601";

// Fills in every field a usable entry needs. Tests that want a refused entry start from this and
// spoil one field.
LogicalSwitchMsg::LogicalSwitchInfoMsg Info(int n, int rev, LogicalSwitchMsg::LogicalSwitchOp op,
                                            const std::string &name = "ls") {
  LogicalSwitchMsg::LogicalSwitchInfoMsg i;
  i.set_logical_switch_uuid(Uuid(n));
  i.set_transport_zone_uuid(kTz);
  i.set_revision(rev);
  i.set_logical_switch_name(name);
  i.set_operation(op);
  return i;
}

// Entries of an acknowledgement, as "uuid-tail:revision".
std::vector<std::string> Entries(const LogicalSwitchMsg &m) {
  // Dropping the first 24 characters leaves the padded number from Uuid(), so switch 7 at revision
  // 5 reads "000000000007:5". A shorter UUID would make substr throw.
  std::vector<std::string> out;
  for (const auto &i : m.logical_switches()) {
    out.push_back(i.logical_switch_uuid().substr(24) + ":" + std::to_string(i.revision()));
  }
  return out;
}

// Googletest builds a new fixture for each test, so the recorded commands and acknowledgements
// start empty. The log level and the host setting are made once for the suite.
class KryTasks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(krytest::CountHostAsKry("7.0.3"));
    // The tests count log lines, so the level has to let the detailed ones through.
    orv::Logger::logLevel = orv::LVL_VERBOSE;
  }
  // Many checks expect an exact number of matching lines, which lines left by an earlier test
  // would upset.
  void SetUp() override { zubtest::LogCapture::Clear(); }

  // Packs all entries into one message for one reply address. The result may be null, when no
  // entry is usable, and otherwise belongs to the caller; RunBatch deletes it.
  LogicalSwitchMsgTask *Task(const std::vector<LogicalSwitchMsg::LogicalSwitchInfoMsg> &infos,
                             const std::string &replyTo = "mp-1") {
    LogicalSwitchMsg m;
    for (const auto &i : infos) *m.add_logical_switches() = i;
    return LogicalSwitchMsgTask::CreateTask(m, &sender, replyTo);
  }
  // One batch window over 'tasks'.
  void RunBatch(LogicalSwitchMsgTask::Batcher &b, const std::vector<LogicalSwitchMsgTask *> &tasks) {
    // Takes over the tasks. Each is deleted right after AddTask and before Run, which works only
    // if the batcher keeps its own copy of what it needs. Reset comes first so that one batcher
    // can serve several windows in a test. A null task ends this helper before Run, but the
    // calling test goes on.
    b.SetQurInvoker(&qur);
    b.Reset();
    for (LogicalSwitchMsgTask *t : tasks) {
      ASSERT_NE(nullptr, t);
      b.AddTask(t);
      delete t;
    }
    b.Run();
  }

  zubtest::LogCapture capture;
  RecordingQur qur;
  RecordingSender sender;
};

// The entries are built from 2500 down to 1, so the ascending order in the commands must come from
// the batcher and not from the input. With no acknowledgement thread given, the acknowledgements
// are already in sender when Run returns.
TEST_F(KryTasks, RemovalsGoInChunksInUuidOrderEachAcknowledged) {
  std::vector<LogicalSwitchMsg::LogicalSwitchInfoMsg> infos;
  for (int i = 2500; i >= 1; i--) infos.push_back(Info(i, 1, LogicalSwitchMsg::REMOVE_SWITCH));
  LogicalSwitchMsgTask::Batcher b(nullptr);
  RunBatch(b, {Task(infos)});
  ASSERT_EQ(3u, qur.commands.size());
  size_t sizes[] = {1000, 1000, 500};
  // The first switch number expected in each chunk: 1, then 1001, then 2001.
  int next = 1;
  for (size_t c = 0; c < 3; c++) {
    const std::string &cmd = qur.commands[c];
    ASSERT_EQ(0u, cmd.find("deleteOpaqueNetwork(uuid=" + Uuid(next) + ","));
    // A removal entry holds a single "uuid=", so counting equals signs counts the switches in the
    // command.
    EXPECT_EQ(sizes[c], static_cast<size_t>(std::count(cmd.begin(), cmd.end(), '=')));
    next += static_cast<int>(sizes[c]);
    EXPECT_EQ(')', cmd.back());
  }
  ASSERT_EQ(3u, sender.acks.size());
  EXPECT_EQ(1000, sender.acks[0].second.logical_switches_size());
  EXPECT_EQ(500, sender.acks[2].second.logical_switches_size());
  // A removal is acknowledged with revision -1 instead of the revision 1 that was sent. On this
  // direct path the operation stays unset, while the acknowledgement thread sets it to ACK.
  EXPECT_EQ(-1, sender.acks[2].second.logical_switches(0).revision());
  EXPECT_FALSE(sender.acks[2].second.logical_switches(0).has_operation());
}

// Both tasks reply to the same address, so their four entries shrink to two switches in one
// command and one acknowledgement. Switch 2 keeps revision 5 because the later 4 is lower. Updates
// and additions alike go out as createOpaqueNetwork.
TEST_F(KryTasks, MergingInOneWindow) {
  LogicalSwitchMsgTask::Batcher b(nullptr);
  // Highest revision wins; on a tie the first name stays.
  RunBatch(
      b, {Task({Info(1, 3, LogicalSwitchMsg::ADD_SWITCH, "first"), Info(2, 5, LogicalSwitchMsg::ADD_SWITCH)}),
          Task({Info(1, 3, LogicalSwitchMsg::UPDATE_SWITCH, "second"), Info(2, 4, LogicalSwitchMsg::UPDATE_SWITCH)})});
  ASSERT_EQ(1u, qur.commands.size());
  EXPECT_EQ("createOpaqueNetwork(uuid=" + Uuid(1) + "|name=first|zone=" + kTz + "|revision=3,uuid=" + Uuid(2) +
                "|name=ls|zone=" + kTz + "|revision=5)",
            qur.commands[0]);
  ASSERT_EQ(1u, sender.acks.size());
  EXPECT_EQ((std::vector<std::string>{"000000000001:3", "000000000002:5"}), Entries(sender.acks[0].second));

  // A removal beats an update of the same switch in either order; two
  // addresses get their own calls, every removal before any apply.
  qur.commands.clear();
  sender.acks.clear();
  // Switch 3 is updated for one address and removed for the other, so a removal has to count
  // across addresses. Switch 4 is removed at revision 1 and added at revision 2, and the removal
  // still wins despite the lower revision.
  RunBatch(b, {Task({Info(3, 9, LogicalSwitchMsg::UPDATE_SWITCH)}, "mp-b"),
               Task({Info(3, 9, LogicalSwitchMsg::REMOVE_SWITCH)}, "mp-a"),
               Task({Info(4, 1, LogicalSwitchMsg::REMOVE_SWITCH), Info(5, 2, LogicalSwitchMsg::ADD_SWITCH)}, "mp-b"),
               Task({Info(4, 2, LogicalSwitchMsg::ADD_SWITCH)}, "mp-a")});
  ASSERT_EQ(3u, qur.commands.size());
  EXPECT_EQ("deleteOpaqueNetwork(uuid=" + Uuid(3) + ")", qur.commands[0]);
  EXPECT_EQ("deleteOpaqueNetwork(uuid=" + Uuid(4) + ")", qur.commands[1]);
  EXPECT_EQ(1u, LinesWith("Skip LS [" + Uuid(3) + ":9] because it was already deleted in the batch.").size());
  EXPECT_EQ(1u, LinesWith("Skip LS [" + Uuid(4) + ":2] because it was already deleted in the batch.").size());
  // mp-a's apply chunk held only a skipped switch: nothing to send.
  EXPECT_EQ("createOpaqueNetwork(uuid=" + Uuid(5) + "|name=ls|zone=" + kTz + "|revision=2)", qur.commands[2]);
  // The skipped updates of switches 3 and 4 get no acknowledgement. The address mp-a comes first
  // although a task for mp-b was added before it.
  ASSERT_EQ(3u, sender.acks.size());
  EXPECT_EQ("mp-a", sender.acks[0].first);
  EXPECT_EQ((std::vector<std::string>{"000000000003:-1"}), Entries(sender.acks[0].second));
  EXPECT_EQ("mp-b", sender.acks[1].first);
  EXPECT_EQ((std::vector<std::string>{"000000000004:-1"}), Entries(sender.acks[1].second));
  EXPECT_EQ((std::vector<std::string>{"000000000005:2"}), Entries(sender.acks[2].second));
}

// Each of the four entries is spoiled in its own way, and together they account for four log
// lines: one ZUB42035, two ZUB42037 and one about targeted hosts.
TEST_F(KryTasks, RefusedEntriesMakeNoTaskAndReachNoCommand) {
  LogicalSwitchMsg::LogicalSwitchInfoMsg noRev = Info(1, 1, LogicalSwitchMsg::ADD_SWITCH);
  noRev.clear_revision();
  LogicalSwitchMsg::LogicalSwitchInfoMsg badUuid = Info(1, 1, LogicalSwitchMsg::ADD_SWITCH);
  // Commas separate entries in a helper command, so this text would add a second switch to it. In
  // the same way, the bar in the next bad name would add a second zone field.
  badUuid.set_logical_switch_uuid(Uuid(1) + ",uuid=" + Uuid(2));
  LogicalSwitchMsg::LogicalSwitchInfoMsg badName = Info(1, 1, LogicalSwitchMsg::ADD_SWITCH, "x|zone=evil");
  LogicalSwitchMsg::LogicalSwitchInfoMsg other = Info(1, 1, LogicalSwitchMsg::ADD_SWITCH);
  other.add_target_hosts("another-host");
  // The entry aimed at another-host can be told apart only when this host has an id. The id
  // outlives the test's objects, so it is unset again right after the call.
  ASSERT_EQ(0, Util::SetHostId("this-host"));
  EXPECT_EQ(nullptr, Task({noRev, badUuid, badName, other}));
  Util::UnsetHostId();
  EXPECT_EQ(1u, LinesWith("errorCode=\"ZUB42035\"").size());
  EXPECT_EQ(2u, LinesWith("errorCode=\"ZUB42037\"").size());
  EXPECT_EQ(1u, LinesWith("not a targeted hosts for this LS update").size());
  EXPECT_EQ(1u, LinesWith("no LS update is detected").size());
}

// The refusal matches on the UUID inside the command text, which makes InvokeCommand return -1 for
// that chunk. An acknowledgement would tell the sender that the switch had been realised, so none
// may go out.
TEST_F(KryTasks, FailedChunkIsNotAcknowledgedAndNoSenderSkipsAck) {
  qur.refuse = Uuid(1);
  LogicalSwitchMsgTask::Batcher b(nullptr);
  RunBatch(b, {Task({Info(1, 1, LogicalSwitchMsg::ADD_SWITCH)})});
  EXPECT_TRUE(sender.acks.empty());
  EXPECT_EQ(1u, LinesWith("errorCode=\"ZUB42033\"").size());
  // A local batch (no sender) realises and logs the skipped acknowledgement.
  qur.refuse.clear();
  LogicalSwitchMsg m;
  *m.add_logical_switches() = Info(2, 1, LogicalSwitchMsg::ADD_SWITCH);
  // A null sender with an empty reply address marks the batch as local. Since refuse has been
  // cleared, the command itself succeeds and only the acknowledgement is left out.
  LogicalSwitchMsgTask *local = LogicalSwitchMsgTask::CreateTask(m, nullptr, "");
  RunBatch(b, {local});
  EXPECT_EQ(1u, LinesWith("skipped ACK on [1] LS").size());
}

TEST_F(KryTasks, BatchedAcknowledgements) {
  // The batcher hands one task per switch to the acknowledgement thread,
  // whose window sends one message per address, last value per switch.
  BatchTaskThread ackThread("lsBatchAckThread", 2, 1, new LogicalSwitchBatchMsgTask());
  ackThread.Start();
  LogicalSwitchMsgTask::Batcher b(&ackThread);
  RunBatch(b, {Task({Info(7, 7, LogicalSwitchMsg::ADD_SWITCH)}, "mp-b")});
  // Switch 7 was acknowledged at revision 7 by the batch before and now comes at 5. The
  // acknowledgement window keeps the value that arrived last, not the highest, so 5 is expected.
  // Both batches must fall into one window for mp-b to get a single message.
  RunBatch(b, {Task({Info(7, 5, LogicalSwitchMsg::ADD_SWITCH), Info(8, 1, LogicalSwitchMsg::REMOVE_SWITCH)}, "mp-b"),
               Task({Info(9, 2, LogicalSwitchMsg::ADD_SWITCH)}, "mp-a")});
  // Waits up to 30 seconds (3000 times 10 ms) and reads the count under the lock, since the other
  // thread may be adding to it.
  for (int i = 0; i < 3000 && sender.AckCount() < 2; i++) usleep(10000);
  ackThread.Stop();
  // After Join nothing else touches sender, so the checks below can read acks without the lock.
  ackThread.Join();
  ackThread.Clear();
  ASSERT_EQ(2u, sender.acks.size());
  EXPECT_EQ("mp-a", sender.acks[0].first);
  EXPECT_EQ((std::vector<std::string>{"000000000009:2"}), Entries(sender.acks[0].second));
  EXPECT_EQ("mp-b", sender.acks[1].first);
  EXPECT_EQ((std::vector<std::string>{"000000000007:5", "000000000008:-1"}), Entries(sender.acks[1].second));
  for (const auto &i : sender.acks[1].second.logical_switches()) {
    EXPECT_EQ(LogicalSwitchMsg::ACK, i.operation());
  }
  // Without a sender an acknowledgement is logged and skipped.
  LogicalSwitchBatchMsgTask batch;
  // This task lives on the stack, so it stays owned by the test and must not be deleted by the
  // batch.
  LogicalSwitchAckTask orphan(Uuid(1), 1, "mp-a", nullptr);
  batch.Reset();
  batch.AddTask(&orphan);
  batch.Run();
  EXPECT_EQ(0, batch.GetBatchSize());
  EXPECT_EQ(1u, LinesWith("ACK has no sender, skipped").size());
}

// Any result other than SUCESS becomes an ERROR status that carries the helper's text. CUSTOM
// counts as a failure here, whereas the VTEP fetch takes it as the answer that carries an address.
TEST_F(KryTasks, FullSyncReplies) {
  const uint8_t bulk[] = {0x08, 0x00};
  struct Case {
    ErrorCode code;
    std::string text;
    LogicalSwitchBulkMsg::LSBulkOpStatus status;
  } cases[] = {{SUCESS, "", LogicalSwitchBulkMsg::SUCCESS},
               {CUSTOM, "odd", LogicalSwitchBulkMsg::ERROR},
               {ERROR, "bad", LogicalSwitchBulkMsg::ERROR}};
  for (const Case &c : cases) {
    qur.code = c.code;
    qur.text = c.text;
    LogicalSwitchFullSyncTask task(&sender, "corr", "mp-1", bulk, sizeof bulk);
    task.SetQurInvoker(&qur);
    task.Run();
    ASSERT_FALSE(sender.bulkReplies.empty());
    // The sender keeps the replies of earlier cases too, so the newest one belongs to this case.
    const LogicalSwitchBulkMsg &r = sender.bulkReplies.back();
    EXPECT_EQ(LogicalSwitchBulkMsg::SET_SWITCH_LIST_REPLY, r.operation());
    EXPECT_EQ(c.status, r.status());
    EXPECT_EQ(c.code == SUCESS ? "" : c.text, r.error_msg());
  }
  // The length is given because the payload contains a NUL, at which a plain literal would end.
  // The match shows that the bytes reach the helper unchanged.
  EXPECT_EQ("11:" + std::string("\x08\x00", 2), qur.rpcs.back());
  EXPECT_EQ("corr|mp-1", sender.bulk.back());
}

// No invoker is set on the task, so its request goes to the real QurHandler, which has been
// initialised but not started. The sender must still get a reply, with the error text in it.
TEST_F(KryTasks, FullSyncBeforeTheHelperStarted) {
  QurHandler::Init();
  const uint8_t bulk[] = {0x08, 0x00};
  LogicalSwitchFullSyncTask task(&sender, "corr", "mp-1", bulk, sizeof bulk);
  task.Run();
  ASSERT_EQ(1u, sender.bulkReplies.size());
  EXPECT_EQ(LogicalSwitchBulkMsg::ERROR, sender.bulkReplies[0].status());
  EXPECT_EQ("QurHandler not initialized", sender.bulkReplies[0].error_msg());
  std::string reply;
  EXPECT_EQ(-1, QurHandler::GetInstance()->InvokeCommand("ping", "", reply));
  EXPECT_EQ("QurHandler not initialized", reply);
  // One line comes from the task's request and one from the direct command.
  EXPECT_EQ(2u, LinesWith("errorCode=\"ZUB42065\"").size());
}

TEST_F(KryTasks, VtepAddresses) {
  qur.answers["vmk2"] = {CUSTOM, "10.0.0.2"};
  qur.answers["vmk1"] = {CUSTOM, "10.0.0.1"};
  qur.answers["vmk3"] = {CUSTOM, "0.0.0.0"};
  qur.answers["vmk4"] = {SUCESS, "what"};
  VtepIpFetchingTask task(&sender, "c", "mp-1", {"vmk2", "vmk3", "vmk1", "vmk4"}, "h", "tn", "hc", 0);
  task.SetQurInvoker(&qur);
  // Without this the task would pause for its normal interval and slow the test.
  task.SetPauseMs(0);
  task.Run();
  // The addresses that were found are sent even though vmk3 is still pending and no retry is left.
  ASSERT_EQ(1u, sender.events.size());
  const TransportNodeEventMsg &e = sender.events[0];
  EXPECT_EQ("h", e.host_id());
  EXPECT_EQ(TransportNodeEventMsg::DHCP_IP_ACQUIRED, e.event_type());
  ASSERT_EQ(2, e.dhcp_ip_acquired_event_msg().vteps_size());
  EXPECT_EQ("vmk1", e.dhcp_ip_acquired_event_msg().vteps(0).device());
  EXPECT_EQ("10.0.0.1", e.dhcp_ip_acquired_event_msg().vteps(0).ip());
  EXPECT_EQ("vmk2", e.dhcp_ip_acquired_event_msg().vteps(1).device());
  EXPECT_EQ(1u, LinesWith("Failed to fetch the ip of vtep [vmk4]. Error: what").size());
  std::string limit = orvatest::WaitLine("retry limit exceeded", 0);
  EXPECT_EQ("ZUB42067", Param(limit, "errorCode"));
  EXPECT_NE(std::string::npos, limit.find("The vtep ip fetching retry limit exceeded. Abort the task."));
  // With retries left the pending device goes to a follow-up task.
  VtepIpFetchingTask again(&sender, "c", "mp-1", {"vmk3"}, "h", "tn", "hc", 2);
  again.SetQurInvoker(&qur);
  again.SetPauseMs(0);
  again.Run();
  EXPECT_EQ(1u, LinesWith("ignored VtepIpFetchingTask").size());
}

TEST(Passwords, FortyCharactersOfEachClass) {
  std::set<std::string> seen;
  for (int run = 0; run < 1000; run++) {
    std::string pw = GeneratePassword(40);
    ASSERT_EQ(40u, pw.size());
    bool digit = false, upper = false, lower = false;
    for (char c : pw) {
      // The cast matters because the character functions are undefined for negative values, which
      // a plain char can hold.
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << pw;
      digit |= std::isdigit(static_cast<unsigned char>(c)) != 0;
      upper |= std::isupper(static_cast<unsigned char>(c)) != 0;
      lower |= std::islower(static_cast<unsigned char>(c)) != 0;
    }
    ASSERT_TRUE(digit && upper && lower) << pw;
    seen.insert(pw);
  }
  // A set drops duplicates, so the full size means that no password came up twice.
  EXPECT_EQ(1000u, seen.size());
  EXPECT_EQ(3u, GeneratePassword(3).size());
}

}  // namespace
