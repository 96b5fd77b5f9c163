// The key policer against a recording key-manager client and policy agent:
// policies and their versions, the four tokens of a request, answers with
// their SPIs, and deletions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/text_format.h>

#include "framework/logger.h"
#include "orvChannel/ioWorker.h"
#include "netlinkFakeKernel.h"
#include "qen/qenIPSecAgent.h"
#include "qen/qenKeyPolicer.h"
#include "qen_lcp.pb.h"
#include "qenTestLog.h"

namespace Vantic {
namespace {

using com::dravon::orv::qen::KeyPolicyConfigMsg;
using com::dravon::orv::qen::LcpQenMsg;
using com::dravon::orv::qen::LcpQenUpdateMsg;
using testing::HasSubstr;
using testing::Not;

// The text form of the id that Policy() sets: left 7 fills the first three groups (hence 0007 in
// the third), right 8 the last two. Log lines and GetPolicy() use this form.
const char kPolicyText[] = "00000000-0000-0007-0000-000000000008";

// A key client that never answers by itself: it records what the policer asks for, and a test
// plays the key manager by calling 'callback' with an answer of its own making.
struct FakeService : QenKeyService {
  void SetKeyCallback(const KeyCallback &cb) override { callback = cb; }
  bool GetKeys(const KmServerKey &server, const QenKeyList &tokens) override {
    // Recorded before the result is decided, so a request refused with 'queue' false is in the
    // list too.
    requests.push_back({server, tokens});
    return queue;
  }
  // One fixed text passes as a certificate; any other stands for an unreadable one.
  bool SetServerCertificate(const KmServerKey &, const std::string &pem) override { return pem == "GOODPEM"; }
  void WithdrawKeys(const KmServerKey &server, const std::string &policyId) override {
    withdrawn.push_back(server.ToString() + " " + policyId);
  }
  std::vector<std::string> withdrawn;
  struct Request {
    KmServerKey server;
    QenKeyList tokens;
  };
  KeyCallback callback;
  std::vector<Request> requests;
  bool queue = true;
};

// Like the IPsec agent, a successful apply records the VTEP pair it used.
struct FakeAgent : QenPolicyAgent {
  // Kept outside the agent because the policer owns its agent and SetUp() replaces both: a record
  // inside the agent would vanish with it.
  struct Log {
    std::vector<QenKeyPolicy> applied, deleted;
    // An entry gets " installed" appended if the policy held a VTEP pair at the time of the call,
    // and reads "none" in place of the SPI if it held no keys.
    std::vector<std::string> events;  // "apply <spi>", "delete <spi>"
    int applyResult = 0;
    std::function<void()> retry;
  };
  explicit FakeAgent(Log *log) : log(log) {}
  int Open() override { return 0; }
  int Close() override { return 0; }
  int DeleteAllKeyPolicies() override { return 0; }
  int ApplyKeyPolicy(QenKeyPolicy &p) override {
    log->applied.push_back(p);
    log->events.push_back("apply " + Spi(p));
    // Only success leaves a pair in the policy. After a pending or failed apply it stays as it
    // was, so a later delete can tell installed keys from keys that never went in.
    if (log->applyResult == 0) {
      p.localVtep = 1;
      p.remoteVtep = 2;
    }
    return log->applyResult;
  }
  int DeleteKeyPolicy(QenKeyPolicy &p) override {
    log->deleted.push_back(p);
    // Written before the pair is cleared below; the other way round no delete could ever read "
    // installed".
    log->events.push_back("delete " + Spi(p));
    p.localVtep = p.remoteVtep = 0;
    return 0;
  }
  void SetRetryCallback(const std::function<void()> &retry) override { log->retry = retry; }
  static std::string Spi(const QenKeyPolicy &p) {
    // The first key stands for the whole policy. As the policer sorts keys by SPI before it
    // applies them, tokens 1 to 4 show up as "10".
    if (p.keys.empty()) return "none";
    return std::to_string(p.keys.front().spi) + (p.localVtep != 0 ? " installed" : "");
  }
  Log *log;
};

// The id is the same for each call, so two calls with different correlation ids describe one
// policy that has changed, not two policies.
KeyPolicyConfigMsg Policy(uint64_t correlation,
                          KeyPolicyConfigMsg::RekeyType rekey = KeyPolicyConfigMsg::REKEY_ROTATE) {
  KeyPolicyConfigMsg p;
  p.mutable_id()->set_left(7);
  p.mutable_id()->set_right(8);
  p.set_enc_algo(KeyPolicyConfigMsg::ENC_AES_GCM_128);
  p.set_mac_algo(KeyPolicyConfigMsg::MAC_ALG_SHA_256);
  p.set_rekey_type(rekey);
  p.mutable_correlation_id()->set_left(correlation);
  p.mutable_server()->set_host("127.0.0.1");
  p.mutable_server()->set_port(8992);
  return p;
}

// An item with tokens 'from' .. 'to' - 1 of the policy, SPI = 10 * id.
LcpQenMsg Tokens(uint64_t from, uint64_t to) {
  // The range is half open: Tokens(1, 5) gives ids 1, 2, 3, 4 with SPIs 10, 20, 30, 40. The item
  // names the policy in each token but carries no policy itself, so it can also bring tokens for a
  // policy sent earlier.
  LcpQenMsg item;
  for (uint64_t id = from; id < to; ++id) {
    com::dravon::orv::qen::LcpKeyMsg *key = item.add_key();
    key->mutable_id()->set_left(id);
    key->set_spi(static_cast<uint32_t>(10 * id));
    key->mutable_policy_id()->set_left(7);
    key->mutable_policy_id()->set_right(8);
    key->mutable_ticket()->mutable_key_id()->set_left(id);
    key->mutable_ticket()->mutable_hv_id()->set_left(1);
    key->mutable_ticket()->set_expire(60);
    key->mutable_ticket()->set_signature("SIGNATURE");
  }
  return item;
}

// Items keep their order, which matters: a policy has to come before the items whose tokens refer
// to it.
LcpQenUpdateMsg Added(const std::vector<LcpQenMsg> &items) {
  LcpQenUpdateMsg update;
  for (const LcpQenMsg &item : items) *update.add_added() = item;
  return update;
}

LcpQenMsg WithPolicy(const KeyPolicyConfigMsg &policy, LcpQenMsg item = LcpQenMsg()) {
  *item.mutable_key_policy() = policy;
  // The item was taken by value, so the caller's tokens can be used again unchanged.
  return item;
}

// The answer to 'tokens': one delivered 16-byte key each.
QenKeyList Answer(const QenKeyList &tokens) {
  // The SPI is left out on purpose of the keys built here: an answer is matched to its tokens by
  // key id, and the policer must take the SPI from the token. The version is copied because an
  // answer to another version is ignored.
  QenKeyList keys;
  for (const QenKey &token : tokens) {
    QenKey key;
    key.keyId = token.keyId;
    key.policyId = token.policyId;
    key.version = token.version;
    // Sixteen bytes are the key size of AES-128, the algorithm that Policy() asks for.
    key.keyData.Assign("0123456789abcdef", 16);
    keys.push_back(key);
  }
  return keys;
}

// Each test drives one policer between the two fakes: updates go in through Handle(), requests
// come out in 'service_', answers go back through its callback, and the outcome is read from
// 'agent_' and Cached().
class QenKeyPolicerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Logger::outputToConsole = true;
    Logger::logLevel = LVL_VERBOSE;
  }
  // Tests also call this in mid-test for a policer with an empty cache. The fakes are not reset
  // with it: recorded requests and events, 'queue' and 'applyResult' carry over, so a test clears
  // what it counts.
  void SetUp() override {
    // The old one goes first: it withdraws the callback.
    policer_.reset();
    policer_.reset(new QenKeyPolicer(&service_, std::unique_ptr<QenPolicyAgent>(new FakeAgent(&agent_))));
  }
  // The result is a copy, so it has to be fetched again after each step. EXPECT is used because
  // ASSERT cannot return from a function with a value; for an unknown policy the test fails and
  // goes on with a default one.
  QenKeyPolicy Cached() {
    QenKeyPolicy p;
    EXPECT_TRUE(policer_->GetPolicy(kPolicyText, &p));
    return p;
  }
  // Returns what was logged while the update was handled. An 'expected' of -1 means that some part
  // of the update failed, not that the rest was skipped.
  std::string Handle(const LcpQenUpdateMsg &update, int expected = 0) {
    return Logged([&] { EXPECT_EQ(policer_->HandleMsg(update), expected); });
  }

  FakeService service_;
  FakeAgent::Log agent_;
  // Declared last so that it is destroyed first: its destructor still calls into 'service_', and
  // its agent writes to 'agent_'.
  std::unique_ptr<QenKeyPolicer> policer_;
};

TEST_F(QenKeyPolicerTest, FourTokensMakeOneRequestAndShortDeliveriesWait) {
  // The constructor has to register the callback, or no answer could reach the policer.
  ASSERT_TRUE(service_.callback);
  std::string log = Handle(Added({WithPolicy(Policy(1), Tokens(1, 5))}));
  ASSERT_EQ(service_.requests.size(), 1u);
  EXPECT_EQ(service_.requests[0].tokens.size(), 4u);
  EXPECT_EQ(service_.requests[0].server.ToString(), "127.0.0.1:8992");
  EXPECT_THAT(
      log, HasSubstr(std::string("[QEN]: Queued key request for policy ") + kPolicyText + " version 1 successfully"));
  EXPECT_EQ(Cached().state, KP_STATE_KEYS_REQUESTED);
  // The algorithm is not part of the token message; the policer copies it from the policy into
  // each token it sends.
  EXPECT_EQ(service_.requests[0].tokens[0].encAlgo, KeyPolicyConfigMsg::ENC_AES_GCM_128);
  EXPECT_EQ(service_.requests[0].tokens[0].ticket.signature(), "SIGNATURE");
  // The signature goes to the key manager but must not show up in a log.
  EXPECT_THAT(log, Not(HasSubstr("SIGNATURE")));

  // The same correlation id changes nothing.
  log = Handle(Added({WithPolicy(Policy(1))}));
  EXPECT_THAT(log, HasSubstr(std::string("[QEN]: Keypolicy received, no update required ") + kPolicyText));
  EXPECT_EQ(Cached().version, 1u);

  // A new correlation id: a new version waiting for tokens; three are not
  // enough, and wait for the next four.
  log = Handle(Added({WithPolicy(Policy(2), Tokens(11, 14))}), -1);
  EXPECT_THAT(log, HasSubstr(std::string("[QEN]: Couldnt get enough keys for policy ") + kPolicyText));
  EXPECT_EQ(service_.requests.size(), 1u);
  EXPECT_EQ(Cached().version, 2u);
  EXPECT_EQ(Cached().state, KP_STATE_NEW);
  // This item has no policy, so its tokens find theirs by policy id. The three held tokens and
  // these four leave in one request of seven: the limit that five tokens in one item break does
  // not count tokens held from before.
  Handle(Added({Tokens(21, 25)}));
  ASSERT_EQ(service_.requests.size(), 2u);
  EXPECT_EQ(service_.requests[1].tokens.size(), 7u);
  EXPECT_EQ(service_.requests[1].tokens[0].version, 2u);
}

TEST_F(QenKeyPolicerTest, TokensThatFailThePolicy) {
  struct Case {
    const char *name;
    std::vector<LcpQenMsg> items;
    // KP_STATE_FAILED where the tokens break a rule of the policy as a whole, KP_STATE_NEW where a
    // single token was turned away and the policy can still wait for good ones.
    QenKeyPolicyState state;
    size_t requests;
    const char *logged;
  };
  LcpQenMsg invalid = Tokens(1, 5);
  // Index 2 is the token of id 3, the id that the log line must name. The three valid tokens
  // beside it are too few for a request.
  invalid.mutable_key(2)->mutable_ticket()->clear_signature();
  // ESP reserves SPI 0: such a token is as invalid as one without an SPI.
  LcpQenMsg spiZero = Tokens(1, 5);
  spiZero.mutable_key(1)->set_spi(0);
  LcpQenMsg otherPolicy = Tokens(1, 2);
  // Right half 9 instead of 8: the token belongs to a policy that was never sent, and the known
  // policy must stay untouched.
  otherPolicy.mutable_key(0)->mutable_policy_id()->set_right(9);
  const std::vector<Case> cases = {
      {"five tokens", {Tokens(1, 6)}, KP_STATE_FAILED, 0, "Received more than supported keys per policy"},
      {"a duplicate id", {Tokens(1, 3), Tokens(2, 5)}, KP_STATE_FAILED, 0, "BUG!!, duplicate key uuid received"},
      {"an invalid token", {invalid}, KP_STATE_NEW, 0, "Invalid key message received 00000000-0000-0003-0000-"},
      {"a token of SPI 0", {spiZero}, KP_STATE_NEW, 0, "Invalid key message received 00000000-0000-0002-0000-"},
      {"an unknown policy", {otherPolicy}, KP_STATE_NEW, 0, "Couldnt find policy id"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh policer for each row; otherwise the second row would meet a failed policy and token
    // ids already in the cache.
    SetUp();
    service_.requests.clear();
    std::vector<LcpQenMsg> items = {WithPolicy(Policy(1))};
    // The policy comes first and the tokens follow as items of their own, so the duplicate row
    // (ids 1, 2 and then 2, 3, 4) spreads the repeated id over two items.
    items.insert(items.end(), c.items.begin(), c.items.end());
    std::string log = Handle(Added(items), -1);
    EXPECT_THAT(log, HasSubstr(c.logged));
    EXPECT_THAT(log, Not(HasSubstr("SIGNATURE")));
    EXPECT_EQ(Cached().state, c.state);
    EXPECT_EQ(service_.requests.size(), c.requests);
  }
  // A request the client does not queue fails the policy.
  SetUp();
  service_.queue = false;
  std::string log = Handle(Added({WithPolicy(Policy(1), Tokens(1, 5))}), -1);
  EXPECT_THAT(log, HasSubstr("[QEN]: Failed to queue key request message for policy"));
  // The state is what counts here, as the fake records even a request that it refuses.
  EXPECT_EQ(Cached().state, KP_STATE_FAILED);
}

TEST_F(QenKeyPolicerTest, AnswersAreAppliedLowestSignedSpiFirst) {
  LcpQenMsg item = Tokens(1, 5);
  // Read as a signed 32-bit number, 0x80000000 is -2147483648, so the expected order is
  // 0x80000000, 3, 5. An unsigned sort would put it last.
  const uint32_t spis[] = {5, 0x80000000u, 3};
  for (int i = 0; i < 3; ++i) item.mutable_key(i)->set_spi(spis[i]);
  Handle(Added({WithPolicy(Policy(1), item)}));
  // A reference into the recorded requests: it holds only as long as no further request is added
  // to that vector.
  const QenKeyList &tokens = service_.requests.back().tokens;
  // Three of the four requested keys are enough to apply. The token of id 4 goes unanswered and
  // must stay in the cache, which the count of one below checks.
  QenKeyList answer = Answer({tokens[0], tokens[1], tokens[2]});
  std::string log = Logged([&] { EXPECT_EQ(service_.callback(answer), 0); });
  ASSERT_EQ(agent_.applied.size(), 1u);
  const QenKeyPolicy &applied = agent_.applied[0];
  ASSERT_EQ(applied.keys.size(), 3u);
  EXPECT_EQ(static_cast<uint32_t>(applied.keys[0].spi), 0x80000000u);
  EXPECT_EQ(applied.keys[1].spi, 3);
  EXPECT_EQ(applied.keys[2].spi, 5);
  EXPECT_EQ(applied.keys[0].keyLen(), 16);
  EXPECT_EQ(Cached().state, KP_STATE_APPLIED);
  EXPECT_EQ(Cached().tokens.size(), 1u);
  EXPECT_THAT(log, HasSubstr("[QEN]: Applied key policy to dataplane successfully"));
}

TEST_F(QenKeyPolicerTest, AnswersThatApplyNothing) {
  struct Case {
    const char *name;
    KeyPolicyConfigMsg::RekeyType rekey;
    // Spoils an otherwise correct answer. Most rows alter a single key, which shows that one bad
    // key decides the fate of the whole answer.
    std::function<void(QenKeyList &)> change;
    QenKeyPolicyState state;
    // An ignored answer leaves all four tokens, since the right one may still come; an answer that
    // is taken or refused uses them up.
    size_t tokensLeft;
    const char *logged;
  };
  const std::vector<Case> cases = {
      {"revoke", KeyPolicyConfigMsg::REKEY_REVOKE, [](QenKeyList &) {}, KP_STATE_KEYS_RECEIVED, 0, "Fetched the key"},
      {"stale version", KeyPolicyConfigMsg::REKEY_ROTATE, [](QenKeyList &k) { k[0].version = 99; },
       KP_STATE_KEYS_REQUESTED, 4, "Ignore stale key response"},
      {"a refused key", KeyPolicyConfigMsg::REKEY_ROTATE, [](QenKeyList &k) { k[1].status = -1; }, KP_STATE_FAILED, 0,
       "res=-1"},
      {"a key not asked for", KeyPolicyConfigMsg::REKEY_ROTATE, [](QenKeyList &k) { k[3].keyId.left = 77; },
       KP_STATE_FAILED, 0, "refused: it names a key that was not requested"},
      // The copies of one key would have no token, and so SPI 0.
      {"one key answered four times", KeyPolicyConfigMsg::REKEY_ROTATE,
       [](QenKeyList &k) { k[1] = k[2] = k[3] = k[0]; }, KP_STATE_FAILED, 0,
       "refused: it names one key more than once"},
      {"unknown policy", KeyPolicyConfigMsg::REKEY_ROTATE,
       [](QenKeyList &k) { k[0].policyId = "00000000-0000-0000-0000-000000000001"; }, KP_STATE_KEYS_REQUESTED, 4,
       "not found for key"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Both lists outlive SetUp(), and the checks below rely on this row's request being number 0.
    agent_.applied.clear();
    service_.requests.clear();
    Handle(Added({WithPolicy(Policy(1, c.rekey), Tokens(1, 5))}));
    QenKeyList answer = Answer(service_.requests[0].tokens);
    c.change(answer);
    std::string log = Logged([&] { service_.callback(answer); });
    EXPECT_THAT(log, HasSubstr(c.logged));
    EXPECT_EQ(agent_.applied.size(), 0u);
    EXPECT_EQ(Cached().state, c.state);
    EXPECT_EQ(Cached().tokens.size(), c.tokensLeft);
    // Holds for the revoke row too, whose keys were fetched: none of these outcomes may leave key
    // material in the cache.
    EXPECT_EQ(Cached().keys.size(), 0u);
  }
}

TEST_F(QenKeyPolicerTest, DeletionsGoThroughTheAgentBeforeAdditions) {
  // Leaves a request under way and four tokens cached, so the deletion has something to clear.
  Handle(Added({WithPolicy(Policy(1), Tokens(1, 5))}));
  LcpQenUpdateMsg update;
  *update.add_deleted() = WithPolicy(Policy(1));
  KeyPolicyConfigMsg unknown = Policy(1);
  // 70 is 0x46, which is the 0046 in the log line expected below.
  unknown.mutable_id()->set_left(70);
  *update.add_deleted() = WithPolicy(unknown);
  *update.add_added() = WithPolicy(Policy(3));
  // The result is -1 because of the unknown id alone; the other deletion and the addition are
  // still carried out. Were additions handled first, the deletion would take the new policy with
  // it and Cached() would find nothing.
  std::string log = Handle(update, -1);
  // An unknown policy is reported without reaching the agent.
  ASSERT_EQ(agent_.deleted.size(), 1u);
  EXPECT_EQ(agent_.deleted[0].id, kPolicyText);
  EXPECT_THAT(log, HasSubstr("[QEN]: Could not delete unknown key policy 00000000-0000-0046-0000-000000000008 "));
  EXPECT_THAT(log, HasSubstr("[QEN]: Deleted key(4) id"));
  // Re-added as new: its old token ids left the key cache with it.
  EXPECT_EQ(Cached().state, KP_STATE_NEW);
  // The same ids 1 to 4 again: had they stayed in the key cache, they would count as duplicates
  // and fail the policy.
  Handle(Added({Tokens(1, 5)}));
  EXPECT_EQ(Cached().state, KP_STATE_KEYS_REQUESTED);
  // An unreadable certificate is only logged.
  KeyPolicyConfigMsg withCert = Policy(4);
  withCert.mutable_server()->set_servercert("PEMTEXT");
  // Handle() expects 0 here, so the refused certificate does not fail the update.
  log = Handle(Added({WithPolicy(withCert)}));
  EXPECT_THAT(log, HasSubstr("[QEN]: Invalid server certificate for policy"));
  EXPECT_THAT(log, HasSubstr("errorCode=\"LCP01310\""));
}

TEST_F(QenKeyPolicerTest, APendingApplyIsRetriedWhenTheAgentSaysSo) {
  ASSERT_TRUE(agent_.retry);
  // Pending is neither success nor failure: the callback returns 0, the policy stays in
  // KP_STATE_KEYS_RECEIVED and its keys are kept for the next try.
  agent_.applyResult = QenPolicyAgent::kPending;
  Handle(Added({WithPolicy(Policy(1), Tokens(1, 5))}));
  QenKeyList answer = Answer(service_.requests[0].tokens);
  std::string log = Logged([&] { EXPECT_EQ(service_.callback(answer), 0); });
  EXPECT_THAT(log, HasSubstr(std::string("[QEN]: Key policy ") + kPolicyText + " waits for its local and remote VTEP"));
  EXPECT_EQ(Cached().state, KP_STATE_KEYS_RECEIVED);
  EXPECT_EQ(Cached().keys.size(), 4u);

  // Still no pair: still pending. Then the pair arrives.
  agent_.retry();
  EXPECT_EQ(Cached().state, KP_STATE_KEYS_RECEIVED);
  agent_.applyResult = 0;
  agent_.retry();
  EXPECT_EQ(Cached().state, KP_STATE_APPLIED);
  // One apply came from the answer and two from the retries. The retry after this must add none,
  // as nothing is pending any more.
  EXPECT_EQ(agent_.applied.size(), 3u);
  agent_.retry();
  EXPECT_EQ(agent_.applied.size(), 3u);

  // A failed retry fails the policy, and a deleted pending policy is not
  // retried.
  SetUp();
  agent_.applied.clear();
  agent_.applyResult = QenPolicyAgent::kPending;
  Handle(Added({WithPolicy(Policy(1), Tokens(11, 15))}));
  answer = Answer(service_.requests.back().tokens);
  service_.callback(answer);
  // A real error, unlike kPending, ends the waiting: the policy fails and drops its keys.
  agent_.applyResult = -1;
  agent_.retry();
  EXPECT_EQ(Cached().state, KP_STATE_FAILED);
  EXPECT_EQ(Cached().keys.size(), 0u);
  // A failed policy is usable again once it arrives with a new correlation id and new tokens.
  Handle(Added({WithPolicy(Policy(2), Tokens(21, 25))}));
  agent_.applyResult = QenPolicyAgent::kPending;
  answer = Answer(service_.requests.back().tokens);
  service_.callback(answer);
  LcpQenUpdateMsg removal;
  *removal.add_deleted() = WithPolicy(Policy(2));
  Handle(removal);
  // Counted after the deletion, so any apply by the retry below would show.
  const size_t applies = agent_.applied.size();
  agent_.applyResult = 0;
  agent_.retry();
  EXPECT_EQ(agent_.applied.size(), applies);
}

TEST_F(QenKeyPolicerTest, AChangedPolicyDeletesWhatItHadOnceTheNewKeysAreIn) {
  Handle(Added({WithPolicy(Policy(1), Tokens(1, 5))}));
  QenKeyList answer = Answer(service_.requests.back().tokens);
  service_.callback(answer);
  ASSERT_EQ(Cached().state, KP_STATE_APPLIED);

  // The change alone removes nothing: the old keys keep the traffic
  // encrypted until the new ones are in.
  Handle(Added({WithPolicy(Policy(2), Tokens(11, 15))}));
  EXPECT_TRUE(agent_.deleted.empty());
  answer = Answer(service_.requests.back().tokens);
  service_.callback(answer);
  // The new keys go in before the old ones go out, so there is no gap without keys. SPI 110
  // belongs to token 11, the first of the second version.
  EXPECT_THAT(agent_.events, testing::ElementsAre("apply 10", "apply 110", "delete 10 installed"));
  EXPECT_EQ(Cached().state, KP_STATE_APPLIED);

  // Changed again and deleted before its keys came: both what the policy
  // holds and what it had go.
  Handle(Added({WithPolicy(Policy(3), Tokens(21, 25))}));
  LcpQenUpdateMsg removal;
  *removal.add_deleted() = WithPolicy(Policy(3));
  Handle(removal);
  // The current version has no keys yet, hence "none"; the version before it is still installed
  // under SPI 110 and needs a deletion of its own.
  EXPECT_THAT(agent_.events, testing::ElementsAre("apply 10", "apply 110", "delete 10 installed", "delete none",
                                                  "delete 110 installed"));
  QenKeyPolicy gone;
  EXPECT_FALSE(policer_->GetPolicy(kPolicyText, &gone));

  // New keys under the SPI of the installed ones: the old ones go first,
  // or the kernel would refuse the new.
  SetUp();
  agent_.events.clear();
  Handle(Added({WithPolicy(Policy(4), Tokens(31, 35))}));
  service_.callback(answer = Answer(service_.requests.back().tokens));
  LcpQenMsg sameSpis = Tokens(41, 45);
  // Tokens 41 to 44 get SPIs 310 to 340, those of tokens 31 to 34. The ids are new; only the SPIs
  // collide.
  for (int i = 0; i < 4; ++i) sameSpis.mutable_key(i)->set_spi(static_cast<uint32_t>(10 * (31 + i)));
  Handle(Added({WithPolicy(Policy(5), sameSpis)}));
  service_.callback(answer = Answer(service_.requests.back().tokens));
  EXPECT_THAT(agent_.events, testing::ElementsAre("apply 310", "delete 310 installed", "apply 310"));
}

// The whole road of a pending apply with the IPsec agent on a fake kernel:
// keys for a host without VTEPs wait, and go in when the L2 table has both.
TEST(QenKeyPolicerWithIPsecAgent, KeysWaitForTheVtepPair) {
  Logger::outputToConsole = true;
  boost::intrusive_ptr<StateCacheL2Table> table(new StateCacheL2Table);
  // The agent takes ownership below; the raw pointer stays usable for as long as 'policer' lives.
  test::FakeKernel *kernel = new test::FakeKernel;
  FakeService service;
  QenKeyPolicer policer(
      &service, std::unique_ptr<QenPolicyAgent>(new QenIPSecAgent(std::unique_ptr<NetlinkTransport>(kernel), table)));
  policer.HandleMsg(Added({WithPolicy(Policy(1), Tokens(1, 5))}));
  QenKeyList answer = Answer(service.requests.back().tokens);
  EXPECT_EQ(service.callback(answer), 0);
  QenKeyPolicy cached;
  ASSERT_TRUE(policer.GetPolicy(kPolicyText, &cached));
  EXPECT_EQ(cached.state, KP_STATE_KEYS_RECEIVED);
  // What the kernel was sent before any key went in. Later counts are taken relative to it.
  const size_t flush = kernel->requests.size();

  for (int side = 0; side < 2; ++side) {
    com::dravon::orv::l2::L2UpdateMsg msg;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        "mapping_update { vn_instance { transport_switch_id: 10 vni: 1 } items { op: ADD } }"
        " mapping_update { type: VTEP vn_instance { transport_switch_id: 10 vni: 1 }"
        " items { op: ADD vtep { vtep_ip { ipv4: " +
            std::to_string(0x0a000001 + side) + " } } } }",
        &msg));
    if (side == 0) {
      table->AtomicUpdateLocalL2CacheByOrvL2(msg, true);
      // One side alone must not send anything to the kernel.
      EXPECT_EQ(kernel->requests.size(), flush);
    } else {
      // This completes the pair. The test makes no retry call, so the table's own notice to the
      // agent has to set off the waiting apply.
      table->AtomicUpdateRemoteL2CacheByOrvL2(msg, true, false);
    }
  }
  ASSERT_TRUE(policer.GetPolicy(kPolicyText, &cached));
  EXPECT_EQ(cached.state, KP_STATE_APPLIED);
  EXPECT_EQ(cached.localVtep, 0x0a000001u);
  EXPECT_EQ(kernel->requests.size(), flush + 4);
}

// A changed or deleted policy takes back its request still waiting at its
// key manager: only the current version's may wait.
TEST_F(QenKeyPolicerTest, AChangedOrDeletedPolicyWithdrawsItsWaitingRequest) {
  const std::string withdrawal = std::string("127.0.0.1:8992 ") + kPolicyText;
  Handle(Added({WithPolicy(Policy(1), Tokens(1, 5))}));
  EXPECT_TRUE(service_.withdrawn.empty());
  KeyPolicyConfigMsg moved = Policy(2);
  // Another port means another key manager, so the test can tell whether the withdrawal goes to
  // the old or the new one.
  moved.mutable_server()->set_port(9000);
  Handle(Added({WithPolicy(moved, Tokens(11, 15))}));
  ASSERT_EQ(service_.requests.size(), 2u);
  EXPECT_EQ(service_.requests[1].server.ToString(), "127.0.0.1:9000");
  // Taken back where the old version was asked.
  EXPECT_EQ(service_.withdrawn, std::vector<std::string>({withdrawal}));
  LcpQenUpdateMsg update;
  *update.add_deleted() = WithPolicy(moved);
  Handle(update);
  EXPECT_EQ(service_.withdrawn, std::vector<std::string>({withdrawal, std::string("127.0.0.1:9000 ") + kPolicyText}));
}

TEST_F(QenKeyPolicerTest, ADestroyedPolicerWithdrawsItsCallback) {
  policer_.reset();
  // A callback left behind would let a late answer run into a destroyed policer.
  EXPECT_FALSE(service_.callback);
}

// A client that answers on its own thread, as the real one does, and an
// agent that takes the channel lock while it applies, as the IPsec agent's
// state-cache queries do.
struct ThreadedService : QenKeyService {
  void SetKeyCallback(const KeyCallback &cb) override {
    std::lock_guard<std::mutex> lock(mu);
    callback = cb;
  }
  // Called from HandleMsg() while the test holds the channel lock, so it only queues and never
  // waits for an answer.
  bool GetKeys(const KmServerKey &, const QenKeyList &tokens) override {
    std::lock_guard<std::mutex> lock(mu);
    pending.push_back(tokens);
    ready.notify_one();
    return true;
  }
  bool SetServerCertificate(const KmServerKey &, const std::string &) override { return true; }
  // Nothing is taken back, so requests of replaced versions are answered as well and the policer
  // has to cope with late answers.
  void WithdrawKeys(const KmServerKey &, const std::string &) override {}
  // Answers requests until 'stop'; the callback runs with no lock of ours.
  void Serve(const std::atomic<bool> &stop) {
    while (!stop) {
      QenKeyList tokens;
      KeyCallback cb;
      {
        std::unique_lock<std::mutex> lock(mu);
        // The 10 ms limit lets the loop notice 'stop' although nobody signals it; a request wakes
        // it at once.
        if (!ready.wait_for(lock, std::chrono::milliseconds(10), [this] { return !pending.empty(); })) continue;
        tokens = pending.front();
        pending.pop_front();
        cb = callback;
      }
      // 'mu' is released by now, and has to be. The callback ends in an apply that wants the
      // channel lock, while the updating thread holds that lock and wants 'mu' in GetKeys():
      // holding 'mu' here would block both for good.
      QenKeyList answer = Answer(tokens);
      if (cb) cb(answer);
    }
  }
  std::mutex mu;
  std::condition_variable ready;
  std::deque<QenKeyList> pending;
  KeyCallback callback;
};

struct LockingAgent : QenPolicyAgent {
  int Open() override { return 0; }
  int Close() override { return 0; }
  int DeleteAllKeyPolicies() override { return 0; }
  int ApplyKeyPolicy(QenKeyPolicy &) override {
    // Taken on the client's thread. If the policer called this while holding a lock that
    // HandleMsg() also needs, the two threads would wait for each other.
    std::lock_guard<std::recursive_mutex> channel(ORVChannel::IOWorker::GetMutex());
    ++applied;
    return 0;
  }
  int DeleteKeyPolicy(QenKeyPolicy &) override { return 0; }
  std::atomic<int> applied{0};
};

// Updates under the channel lock against answers applied on the client's
// thread: the two lock orders must not meet.
TEST(QenKeyPolicerStress, UpdatesAndAnswersDoNotDeadlock) {
  Logger::outputToConsole = false;
  Logger::logLevel = LVL_ERROR;
  ThreadedService service;
  LockingAgent *agent = new LockingAgent;
  // Declared after 'service' so that it is destroyed before it, as its destructor withdraws the
  // callback there.
  QenKeyPolicer policer(&service, std::unique_ptr<QenPolicyAgent>(agent));
  std::atomic<bool> stop{false};
  std::thread client([&] { service.Serve(stop); });
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  uint64_t round = 0;
  while (std::chrono::steady_clock::now() < end) {
    // Counting starts at 1: round 1 uses ids 4 to 7, round 2 ids 8 to 11. A round 0 would include
    // id 0, whose SPI 0 is refused.
    ++round;
    // A changed policy each round, with four tokens never seen before.
    LcpQenUpdateMsg update = Added({WithPolicy(Policy(round), Tokens(round * 4, round * 4 + 4))});
    // The lock is held across the whole update, which sets up one of the two lock orders; the
    // client's thread supplies the other. A deadlock shows as a test that hangs, not as a failed
    // check.
    std::lock_guard<std::recursive_mutex> channel(ORVChannel::IOWorker::GetMutex());
    EXPECT_EQ(policer.HandleMsg(update), 0);
  }
  // Set before the join, which would otherwise never return. The join in turn has to come before
  // 'policer' goes, as the client's thread calls into it.
  stop = true;
  client.join();
  // Without a single applied answer the two locks never met, and the run would prove nothing.
  EXPECT_GT(agent->applied.load(), 0);
  // These settings are global, so they are put back for tests that run later in the same process.
  Logger::outputToConsole = true;
  Logger::logLevel = LVL_VERBOSE;
}

}  // namespace
}  // namespace Vantic
