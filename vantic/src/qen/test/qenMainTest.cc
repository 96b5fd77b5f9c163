// The encryption module: the rewriting of each item from the two local
// files, the update that reaches data-plane sink 4 and the key policer,
// the masked item dumps, and delivery through the pub/sub dispatcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cpDomain/pigeon/pigeonApp.h"
#include "framework/logger.h"
#include "framework/msgDispatcher.h"
#include "qen/qenKeyClient.h"
#include "qen/qenMain.h"
#include "qen_lcp.pb.h"
#include "qenTestLog.h"
#include "stateCache/stateCache.h"

namespace Vantic {
namespace {

using com::dravon::orv::qen::KeyPolicyConfigMsg;
using com::dravon::orv::qen::LcpQenMsg;
using com::dravon::orv::qen::LcpQenUpdateMsg;
using testing::HasSubstr;
using testing::Not;

// Count and HasSubstr look for this text as it stands, so it must match the module's log line
// character for character. The path in it is the fixed one, without the temporary root the module
// really reads under.
const char kAbsent[] =
    "[QEN]: No key-server file /etc/dravon/orv/qenkeyserver.txt: items keep the key manager they name";

// Takes the place of data-plane sink 4. It copies the bytes of each message, since the buffer
// belongs to the caller, and keeps them in order of arrival.
class Sink : public MsgSink {
 public:
  void Process(uint32_t, const void *data, uint32_t length) override {
    messages.emplace_back(static_cast<const char *>(data), length);
  }
  // Needs at least one message: back() on an empty vector is undefined, so tests that are unsure
  // assert the size first.
  LcpQenUpdateMsg Last() const {
    LcpQenUpdateMsg msg;
    EXPECT_TRUE(msg.ParseFromString(messages.back()));
    return msg;
  }
  std::vector<std::string> messages;
};

// An item with a rule going in and a policy of 'algo' expiring after 5.
LcpQenMsg Item(KeyPolicyConfigMsg::EncAlgType algo, uint32_t ruleId = 1) {
  LcpQenMsg msg;
  msg.mutable_dfw_msg()->mutable_rule()->set_id(ruleId);
  msg.mutable_dfw_msg()->mutable_rule()->set_direction(com::dravon::orv::firewall::RD_IN);
  // Rule and policy carry the same number, so items with different ids stay different after the
  // rewriting has made their direction, expiry and server alike.
  msg.mutable_key_policy()->mutable_id()->set_left(ruleId);
  msg.mutable_key_policy()->set_enc_algo(algo);
  msg.mutable_key_policy()->set_mac_algo(KeyPolicyConfigMsg::MAC_ALG_SHA_256);
  // Must differ from the 1000 that the rewriting sets, or an expiry left untouched would go
  // unnoticed.
  msg.mutable_key_policy()->set_expire(5);
  return msg;
}

// Gives each test its own directory, app and module, while the singletons made for the suite are
// shared. A test writes the two files below root_, passes serialized items to Update, and then
// checks the log that comes back and the bytes that reached sink_.
class QenMainTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Logged captures standard output, so without the console copy each log check would look at an
    // empty string.
    Logger::outputToConsole = true;
    // The notice in kAbsent is written at verbose level; a stricter level would suppress it.
    Logger::logLevel = LVL_VERBOSE;
    // Both singletons exist before SetUp builds the first QenMain; the vantic program, too, brings
    // up the key client ahead of the module.
    StateCache::createInstance();
    QenKeyClient::createInstance();
  }

  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/qen-test.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
    std::filesystem::create_directories(root_ + "/etc/dravon/orv");
    MsgDispatcher::getInstance()->RegisterSink(MsgDispatcher::kDataPlane, 4, &sink_);
    app_.reset(new PigeonApp());
    module_.reset(new QenMain(app_, QenFilePaths::Under(root_)));
  }
  void TearDown() override {
    app_.reset();
    module_.reset();
    // sink_ dies with the fixture, so the dispatcher has to give up its address here; the next
    // test registers its own sink under the same number.
    MsgDispatcher::getInstance()->UnregisterSink(MsgDispatcher::kDataPlane, 4);
    std::filesystem::remove_all(root_);
  }

  // The fixed paths are absolute, so appending one to root_ puts the file below the temporary
  // directory. Earlier content is replaced, and the temporary stream closes the file at the end of
  // the statement, so the next Update reads it whole.
  void Write(const char *fixedPath, const std::string &content) {
    std::ofstream(root_ + fixedPath, std::ios::binary) << content;
  }
  // Runs one update, added items first then removed ones.
  std::string Update(const std::vector<std::string> &added, const std::vector<std::string> &removed = {}) {
    PigeonUpdateContainer update;
    for (const std::string &a : added) update.InsertAdded(ItemRegistry::getInstance().Intern(a));
    for (const std::string &r : removed) update.InsertRemoved(ItemRegistry::getInstance().Intern(r));
    // The default version and Uuid are what the log shows as AtomicUpdate(0, 0) and the all-zero
    // id. OnUpdate reaches sink_ before it returns, so tests look at the messages without waiting.
    PigeonProto::AtomicUpdateVersionMsg version;
    return Logged([&] { module_->Receiver().OnUpdate(Uuid(), version, update); });
  }

  std::string root_;
  Sink sink_;
  boost::intrusive_ptr<PigeonApp> app_;
  boost::intrusive_ptr<QenMain> module_;
};

// Follows one item through the whole rewriting: the expiry goes from 5 to 1000, an ENC_NULL policy
// that came without an operation type becomes INTEGRITY_ONLY, and the server gets host and port
// from one file and its certificate from the other.
TEST_F(QenMainTest, ItemsAreRewrittenFromTheTwoFiles) {
  Write(QenFilePaths::kKeyServerFile, "10.1.1.1\n443\n");
  Write(QenFilePaths::kCertFile, "PEMTEXT");
  std::string log = Update({Item(KeyPolicyConfigMsg::ENC_NULL).SerializeAsString()});
  ASSERT_EQ(sink_.messages.size(), 1u);
  LcpQenUpdateMsg msg = sink_.Last();
  ASSERT_EQ(msg.added_size(), 1);
  EXPECT_EQ(msg.deleted_size(), 0);
  EXPECT_EQ(msg.added(0).dfw_msg().rule().direction(), 2);
  const KeyPolicyConfigMsg &policy = msg.added(0).key_policy();
  EXPECT_EQ(policy.expire(), 1000u);
  EXPECT_EQ(policy.op_type(), KeyPolicyConfigMsg::INTEGRITY_ONLY);
  EXPECT_EQ(policy.server().host(), "10.1.1.1");
  EXPECT_EQ(policy.server().port(), 443u);
  EXPECT_EQ(policy.server().servercert(), "PEMTEXT");
  EXPECT_THAT(log, HasSubstr("[QEN]: QenReceiver got PigeonUpdateContainer(num added=1, num removed=0) with "
                             "AtomicUpdate(0, 0) from 00000000-0000-0000-0000-000000000000"));
  EXPECT_THAT(log, HasSubstr("[QEN]... update Added message"));
  EXPECT_THAT(log, HasSubstr("[QEN]: New qen keypolicy"));
  EXPECT_THAT(log, HasSubstr("[QEN]: QenMain successfully updated config"));
  // The data plane hears of the update before the policer.
  EXPECT_LT(log.find("[QEN]: QENKvmRealizer end"), log.find("[QEN]: QenKeyPolicer::Handlemsg start"));
}

// Only ENC_NULL policies are given an operation type: the first GCM item keeps the one it has, the
// second stays without, and the item without a rule, being ENC_NULL, gets INTEGRITY_ONLY. The file
// names a host alone, so the port is the default 8992.
TEST_F(QenMainTest, WhatTheRewritingLeavesAlone) {
  Write(QenFilePaths::kKeyServerFile, "10.2.2.2");
  // No certificate file: an empty certificate.
  LcpQenMsg gcmWithOp = Item(KeyPolicyConfigMsg::ENC_AES_GCM_128, 1);
  gcmWithOp.mutable_key_policy()->set_op_type(KeyPolicyConfigMsg::ENCRYPTION_AND_INTEGRITY);
  LcpQenMsg gcmNoOp = Item(KeyPolicyConfigMsg::ENC_AES_GCM_128, 2);
  LcpQenMsg noRule;
  noRule.mutable_key_policy()->set_enc_algo(KeyPolicyConfigMsg::ENC_NULL);
  noRule.mutable_key_policy()->mutable_id()->set_left(3);
  Update({gcmWithOp.SerializeAsString(), gcmNoOp.SerializeAsString(), noRule.SerializeAsString()});
  LcpQenUpdateMsg msg = sink_.Last();
  ASSERT_EQ(msg.added_size(), 3);
  for (const LcpQenMsg &added : msg.added()) {
    const KeyPolicyConfigMsg &policy = added.key_policy();
    EXPECT_EQ(policy.expire(), 1000u);
    EXPECT_EQ(policy.server().host(), "10.2.2.2");
    EXPECT_EQ(policy.server().port(), 8992u);
    // Presence is checked apart from the value, because a missing certificate file must still
    // leave the field set, to an empty string.
    EXPECT_TRUE(policy.server().has_servercert());
    EXPECT_EQ(policy.server().servercert(), "");
    // Items are told apart by content and not by position: no rule means noRule, rule 1 is
    // gcmWithOp, and what remains is gcmNoOp.
    if (!added.has_dfw_msg()) {
      EXPECT_EQ(policy.op_type(), KeyPolicyConfigMsg::INTEGRITY_ONLY);
    } else if (added.dfw_msg().rule().id() == 1) {
      EXPECT_TRUE(policy.has_op_type());
    } else {
      EXPECT_FALSE(policy.has_op_type());
    }
  }

  // A rule without a key policy reads neither file, so the missing file
  // goes unnoticed; an empty key-server file gives both defaults.
  std::filesystem::remove(root_ + QenFilePaths::kKeyServerFile);
  LcpQenMsg ruleOnly;
  ruleOnly.mutable_dfw_msg()->mutable_rule()->set_id(9);
  std::string log = Update({ruleOnly.SerializeAsString()});
  EXPECT_THAT(log, Not(HasSubstr("Failed to open file")));
  ASSERT_EQ(sink_.Last().added_size(), 1);
  // ruleOnly came without a direction, so the rewriting sets one even where none was received.
  EXPECT_EQ(sink_.Last().added(0).dfw_msg().rule().direction(), 2);
  EXPECT_FALSE(sink_.Last().added(0).has_key_policy());
  Write(QenFilePaths::kKeyServerFile, "");
  Update({Item(KeyPolicyConfigMsg::ENC_NULL).SerializeAsString()});
  EXPECT_EQ(sink_.Last().added(0).key_policy().server().host(), "127.0.0.1");
  EXPECT_EQ(sink_.Last().added(0).key_policy().server().port(), 8992u);
}

// Item 1 names km.example and port 7000 and keeps both; item 2 names no server and ends up with
// one that is present but empty.
TEST_F(QenMainTest, AMissingKeyServerFileKeepsTheReceivedServer) {
  LcpQenMsg a = Item(KeyPolicyConfigMsg::ENC_NULL, 1), b = Item(KeyPolicyConfigMsg::ENC_NULL, 2);
  a.mutable_key_policy()->mutable_server()->set_host("km.example");
  a.mutable_key_policy()->mutable_server()->set_port(7000);
  // The file is optional: its absence is no error, and is told once.
  std::string log = Update({a.SerializeAsString(), b.SerializeAsString()});
  // Removed items are rewritten like added ones, so this second update needs the file again and
  // would repeat the notice if it were given per update.
  log += Update({}, {a.SerializeAsString()});
  EXPECT_EQ(Count(log, kAbsent), 1u);
  EXPECT_THAT(log, HasSubstr("level=\"verbose\"] " + std::string(kAbsent)));
  EXPECT_THAT(log, Not(HasSubstr("Failed to open file")));
  LcpQenUpdateMsg msg;
  // Last() could return the answer to the removal, so the first message is decoded here.
  ASSERT_TRUE(msg.ParseFromString(sink_.messages.front()));
  ASSERT_EQ(msg.added_size(), 2);
  for (const LcpQenMsg &added : msg.added()) {
    EXPECT_TRUE(added.key_policy().has_server());
    if (added.dfw_msg().rule().id() == 1) {
      EXPECT_EQ(added.key_policy().server().host(), "km.example");
      EXPECT_EQ(added.key_policy().server().port(), 7000u);
    } else {
      // Zero bytes also rules out a certificate set to an empty string, which would still take up
      // room in the encoding.
      EXPECT_EQ(added.key_policy().server().ByteSizeLong(), 0u);
    }
    EXPECT_EQ(added.key_policy().expire(), 1000u);
  }
}

TEST_F(QenMainTest, BadKeyServerFilesAreRefusedWithAnErrorLine) {
  struct Case {
    std::string content;
    std::string logged;
    std::string host;
    uint32_t port;
  };
  // A bad port costs only the port, the host is still used. 65979 is 65536 + 443, so cut to 16
  // bits it would pass for 443. The last content is 12 + 4096 = 4108 bytes, over the limit of
  // 4096, and there the host is not taken either.
  const std::vector<Case> cases = {
      {"10.1.1.1 0", "Invalid key-manager port 0 in /etc/dravon/orv/qenkeyserver.txt, using 8992", "10.1.1.1", 8992},
      {"10.1.1.1 65979", "Invalid key-manager port 65979", "10.1.1.1", 8992},
      {"10.1.1.1 https", "Invalid key-manager port https", "10.1.1.1", 8992},
      // Too large to be read: the item keeps what it had, as without a file.
      {"10.1.1.1 443" + std::string(4096, ' '), "is larger than 4096 bytes, not read", "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.logged);
    Write(QenFilePaths::kKeyServerFile, c.content);
    std::string log = Update({Item(KeyPolicyConfigMsg::ENC_NULL).SerializeAsString()});
    EXPECT_THAT(log, HasSubstr(c.logged));
    EXPECT_THAT(log, HasSubstr("errorCode=\"LCP01306\""));
    EXPECT_EQ(sink_.Last().added(0).key_policy().server().host(), c.host);
    EXPECT_EQ(sink_.Last().added(0).key_policy().server().port(), c.port);
  }
}

TEST_F(QenMainTest, ARemovedAndAnAddedItemThatRewriteAlikeCancel) {
  Write(QenFilePaths::kKeyServerFile, "10.1.1.1 443");
  // They differ only in what the rewriting overwrites.
  LcpQenMsg before = Item(KeyPolicyConfigMsg::ENC_NULL), after = Item(KeyPolicyConfigMsg::ENC_NULL);
  after.mutable_key_policy()->set_expire(77);
  after.mutable_dfw_msg()->mutable_rule()->set_direction(com::dravon::orv::firewall::RD_OUT);
  // The two differ as bytes (expiry 77 against 5, direction out against in), so both enter the
  // update; they become equal only through the rewriting, and the comparison has to come after it.
  std::string log = Update({after.SerializeAsString()}, {before.SerializeAsString()});
  ASSERT_EQ(sink_.messages.size(), 1u);
  // The update is still sent: with nothing added or deleted it encodes to zero bytes, and the
  // policer runs on it as well.
  EXPECT_EQ(sink_.messages[0].size(), 0u);
  EXPECT_EQ(Count(log, "[QEN]: QenKeyPolicer::Handlemsg start"), 1u);
  EXPECT_THAT(log, Not(HasSubstr("keypolicy")));
}

TEST_F(QenMainTest, ItemsThatDoNotParseAreDropped) {
  Write(QenFilePaths::kKeyServerFile, "10.1.1.1 443");
  std::string good = Item(KeyPolicyConfigMsg::ENC_NULL).SerializeAsString();
  // Three ways to break the encoding: a lone byte that announces a continuation, a good item short
  // of its last byte, and a field header that promises five bytes with none behind it.
  std::string log = Update({"\xff", good.substr(0, good.size() - 1)}, {std::string("\x12\x05", 2)});
  EXPECT_EQ(Count(log, "[QEN]: Dropping added item of"), 2u);
  EXPECT_EQ(Count(log, "[QEN]: Dropping removed item of 2 bytes that does not parse"), 1u);
  EXPECT_EQ(Count(log, "errorCode=\"LCP01306\""), 3u);
  // Dropping items does not stop the update; what is left of it, here nothing, still goes out.
  ASSERT_EQ(sink_.messages.size(), 1u);
  EXPECT_EQ(sink_.messages[0].size(), 0u);
}

TEST_F(QenMainTest, ItemDumpsHideTicketSignatures) {
  Write(QenFilePaths::kKeyServerFile, "10.1.1.1 443");
  LcpQenMsg msg = Item(KeyPolicyConfigMsg::ENC_AES_GCM_128);
  msg.add_key()->mutable_ticket()->set_signature("TICKET-SIGNATURE-1");
  LcpQenMsg gone = Item(KeyPolicyConfigMsg::ENC_AES_GCM_128, 2);
  gone.add_key()->mutable_ticket()->set_signature("TICKET-SIGNATURE-2");
  // One item goes in and one goes out because the two kinds are dumped under separate headings,
  // and both dumps have to mask.
  std::string log = Update({msg.SerializeAsString()}, {gone.SerializeAsString()});
  EXPECT_THAT(log, HasSubstr("[QEN]... update Added message"));
  EXPECT_THAT(log, HasSubstr("[QEN]... update Removed message"));
  // The field name must appear, or the next check would also pass on a dump that left the keys out
  // altogether.
  EXPECT_THAT(log, HasSubstr("signature: "));
  EXPECT_THAT(log, Not(HasSubstr("TICKET-SIGNATURE")));
  // The signature still reaches the data plane.
  EXPECT_EQ(sink_.Last().added(0).key(0).ticket().signature(), "TICKET-SIGNATURE-1");
}

TEST_F(QenMainTest, UpdatesForModuleTwoArriveThroughTheDispatcher) {
  EXPECT_EQ(module_->Receiver().GetName(), "QenReceiver");
  EXPECT_EQ(module_->Receiver().GetReceiverModuleId(), 2u);
  Write(QenFilePaths::kKeyServerFile, "10.1.1.1 443");
  PigeonProto::PigeonMsg reset, update, barrier;
  // Calling the accessor is enough: it marks the submessage as present, though it stays empty. The
  // barrier below works the same way.
  reset.mutable_reset();
  update.mutable_update()->set_pub_id(20);
  // Has to equal what GetReceiverModuleId returns, as that is how the dispatcher finds the
  // receiver.
  update.mutable_update()->set_receiver_module_id(2);
  update.mutable_update()->add_added_items(Item(KeyPolicyConfigMsg::ENC_NULL).SerializeAsString());
  barrier.mutable_barrier();
  PigeonDispatcher &dispatcher = app_->Dispatcher();
  std::string log = Logged([&] {
    // The session is set up first, then reset, update and barrier follow in that order; the whole
    // exchange yields a single message at the sink.
    dispatcher.OnMasterSessionEstablished(Uuid());
    for (const PigeonProto::PigeonMsg *msg : {&reset, &update, &barrier}) dispatcher.HandleControllerMsg(*msg);
  });
  ASSERT_EQ(sink_.messages.size(), 1u);
  ASSERT_EQ(sink_.Last().added_size(), 1);
  EXPECT_EQ(sink_.Last().added(0).key_policy().server().port(), 443u);
  EXPECT_THAT(log, HasSubstr("[QEN]: QenMain successfully updated config"));
}

}  // namespace
}  // namespace Vantic
