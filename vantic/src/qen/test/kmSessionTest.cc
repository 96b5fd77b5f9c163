// The key-manager client and its sessions against the key-manager stand-in
// over real TLS: answers in chunks, the answers a key manager may give, a
// key manager with the wrong certificate, one that closes after the read,
// a full request queue and a session that ends idle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "ctrlStandin.h"
#include "framework/logger.h"
#include "kmStandin.h"
#include "qen/kmSession.h"
#include "qen/qenKeyClient.h"
#include "qen_km.pb.h"
#include "qenTestLog.h"

namespace Vantic {
namespace {

using com::dravon::orv::qen::KeyPolicyConfigMsg;
using std::chrono::milliseconds;
using Testbed::KeyManagerStandin;
using Testbed::KmAnswer;
using testing::HasSubstr;

const char kPolicyText[] = "00000000-0000-0051-0000-000000000052";

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The four tokens of one policy, version 1.
QenKeyList Tokens() {
  QenKeyList tokens(4);
  for (size_t i = 0; i < tokens.size(); ++i) {
    QenKey &t = tokens[i];
    t.keyId = QenKeyId{0x10 + i, 0x20 + i};
    t.spi = static_cast<int32_t>(100 + i);
    t.policyId = kPolicyText;
    t.version = 1;
    t.encAlgo = KeyPolicyConfigMsg::ENC_AES_GCM_128;
    t.macAlgo = KeyPolicyConfigMsg::MAC_ALG_SHA_256;
    t.ticket.mutable_key_id()->set_left(t.keyId.left);
    t.ticket.mutable_key_id()->set_right(t.keyId.right);
    t.ticket.set_signature("signed");
  }
  return tokens;
}

// Every list handed to a key callback, with the thread it came on.
class Answers {
 public:
  int Take(QenKeyList &keys) {
    std::lock_guard<std::mutex> lock(mu_);
    lists_.push_back(keys);
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
    return 0;
  }
  bool WaitFor(size_t n, milliseconds timeout = milliseconds(10000)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return lists_.size() >= n; });
  }
  std::vector<QenKeyList> Lists() {
    std::lock_guard<std::mutex> lock(mu_);
    return lists_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<QenKeyList> lists_;
  std::vector<std::thread::id> threads_;
};

// Certificates for the host, the key manager and an impostor, made once;
// the client, made once, with the host's.
class KmClientTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Logger::outputToConsole = true;
    Logger::logLevel = LVL_INFO;
    dir_ = Testbed::MakeTempDir();
    ASSERT_TRUE(Testbed::MakeCertificate(dir_, "host", &hostCert_, &hostKey_));
    ASSERT_TRUE(Testbed::MakeCertificate(dir_, "km", &kmCert_, &kmKey_));
    ASSERT_TRUE(Testbed::MakeCertificate(dir_, "other", &otherCert_, &otherKey_));
    QenKeyClient::createInstance();
    ASSERT_TRUE(QenKeyClient::getInstance()->UpdateSslContext(hostKey_, hostCert_));
  }
  static void TearDownTestSuite() { Testbed::RemoveTree(dir_); }

  void SetUp() override {
    client_ = QenKeyClient::getInstance();
    client_->SetKeyCallback([this](QenKeyList &keys) { return answers_.Take(keys); });
  }
  void TearDown() override { client_->SetKeyCallback(nullptr); }

  // A stand-in presenting the key manager's certificate (or the
  // impostor's), the key manager's filed for its address.
  std::unique_ptr<KeyManagerStandin> StandIn(bool impostor = false) {
    std::unique_ptr<KeyManagerStandin> km(impostor ? new KeyManagerStandin(otherCert_, otherKey_)
                                                   : new KeyManagerStandin(kmCert_, kmKey_));
    EXPECT_TRUE(client_->SetServerCertificate(Server(*km), ReadFile(kmCert_)));
    return km;
  }
  static KmServerKey Server(const KeyManagerStandin &km) { return KmServerKey{km.Address(), km.Port()}; }
  // A TLS context with the host's certificate, as the client makes it.
  static std::shared_ptr<boost::asio::ssl::context> HostContext() {
    std::shared_ptr<boost::asio::ssl::context> ssl =
        std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    ssl->use_certificate_chain_file(hostCert_);
    ssl->use_private_key_file(hostKey_, boost::asio::ssl::context::pem);
    return ssl;
  }

  static std::string dir_, hostCert_, hostKey_, kmCert_, kmKey_, otherCert_, otherKey_;
  boost::intrusive_ptr<QenKeyClient> client_;
  Answers answers_;
};

std::string KmClientTest::dir_, KmClientTest::hostCert_, KmClientTest::hostKey_, KmClientTest::kmCert_,
    KmClientTest::kmKey_, KmClientTest::otherCert_, KmClientTest::otherKey_;

TEST_F(KmClientTest, AnswerInChunksGivesOneCallbackOnTheClientThread) {
  std::unique_ptr<KeyManagerStandin> km = StandIn();
  KmAnswer chunks;
  chunks.chunks = {1, 3, 40};
  km->Script({chunks});
  ASSERT_TRUE(client_->GetKeys(Server(*km), Tokens()));
  ASSERT_TRUE(answers_.WaitFor(1));
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_EQ(answers_.Lists().size(), 1u);
  EXPECT_NE(answers_.Threads()[0], std::this_thread::get_id());
  const QenKeyList keys = answers_.Lists()[0];
  QenKeyList tokens = Tokens();
  ASSERT_EQ(keys.size(), 4u);
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].status, 0);
    EXPECT_EQ(keys[i].keyLen(), 16);
    EXPECT_EQ(keys[i].keyId, tokens[i].keyId);
    EXPECT_EQ(keys[i].policyId, kPolicyText);
    EXPECT_EQ(keys[i].version, 1u);
  }
  EXPECT_EQ(km->Requests().size(), 1u);
  bool exists = false;
  EXPECT_TRUE(client_->IsConnected(Server(*km), &exists));
  EXPECT_EQ(client_->GetDisconnectReason(Server(*km)), "");
}

// What reaches the key callback for each kind of first answer, with a
// second request queued behind the first (answered late, so that the
// second is surely queued by then).
TEST_F(KmClientTest, EachAnswerEndsItsRequestAndTheNextGoesOut) {
  struct Callback {
    uint32_t version;
    int status;  // of every key
  };
  struct Case {
    KmAnswer::Kind first;
    std::vector<Callback> callbacks;
    size_t accepts;
  };
  const Case cases[] = {
      {KmAnswer::kFailure, {{1, -1}, {2, 0}}, 1},
      // An answer without keys fails its request too: its policy must not
      // wait for ever.
      {KmAnswer::kEmpty, {{1, -1}, {2, 0}}, 1},
      // A key nobody asked for fails the whole request, and so do copies
      // of one key (which would have no SPI) and keys of another policy
      // (which would leave this one waiting).
      {KmAnswer::kForeignKey, {{1, -1}, {2, 0}}, 1},
      {KmAnswer::kDuplicateKey, {{1, -1}, {2, 0}}, 1},
      {KmAnswer::kOtherPolicy, {{1, -1}, {2, 0}}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.first);
    Answers answers;
    client_->SetKeyCallback([&answers](QenKeyList &keys) { return answers.Take(keys); });
    std::unique_ptr<KeyManagerStandin> km = StandIn();
    KmAnswer first, then;
    first.kind = c.first;
    first.delay = milliseconds(300);
    km->Script({first, then});
    ASSERT_TRUE(client_->GetKeys(Server(*km), Tokens()));
    ASSERT_TRUE(km->WaitForRequests(1, milliseconds(10000)));
    QenKeyList second = Tokens();
    for (QenKey &k : second) {
      k.version = 2;
    }
    ASSERT_TRUE(client_->GetKeys(Server(*km), second));
    ASSERT_TRUE(answers.WaitFor(c.callbacks.size()));
    std::this_thread::sleep_for(milliseconds(200));
    std::vector<QenKeyList> lists = answers.Lists();
    ASSERT_EQ(lists.size(), c.callbacks.size());
    for (size_t i = 0; i < lists.size(); ++i) {
      ASSERT_EQ(lists[i].size(), 4u);
      for (const QenKey &k : lists[i]) {
        EXPECT_EQ(k.version, c.callbacks[i].version);
        EXPECT_EQ(k.policyId, kPolicyText);
        EXPECT_EQ(k.status, c.callbacks[i].status);
        EXPECT_EQ(k.keyLen(), c.callbacks[i].status == 0 ? 16 : 0);
      }
    }
    EXPECT_EQ(km->AcceptTimes().size(), c.accepts);
    client_->SetKeyCallback(nullptr);
  }
}

TEST_F(KmClientTest, ImpostorIsRetriedEveryFiveSecondsAndGetsNoRequest) {
  std::unique_ptr<KeyManagerStandin> km = StandIn(true);
  std::string log = Logged([&] {
    ASSERT_TRUE(client_->GetKeys(Server(*km), Tokens()));
    std::this_thread::sleep_for(milliseconds(16000));
  });
  std::vector<KeyManagerStandin::Clock::time_point> accepts = km->AcceptTimes();
  // Each refusal names the key manager.
  EXPECT_EQ(Count(log, "[QEN]: Key manager " + Server(*km).ToString() +
                           " refused: its certificate is not the one filed for it"),
            accepts.size());
  EXPECT_GE(accepts.size(), 3u);
  EXPECT_LE(accepts.size(), 4u);
  for (size_t i = 1; i < accepts.size(); ++i) {
    EXPECT_GE(accepts[i] - accepts[i - 1], milliseconds(4500));
  }
  EXPECT_TRUE(km->Requests().empty());
  EXPECT_EQ(client_->GetDisconnectReason(Server(*km)), "host_rejected_controller_cert");
  EXPECT_TRUE(answers_.Lists().empty());
}

// A connection that ends before it carried an answer, or an attempt whose
// connect or handshake does not end within its deadline, is a failed
// attempt: the next one comes after the 5-s retry (one retry line, and no
// other connection, in between), and the request goes out on it. All
// key managers at once, each with its own stand-in.
TEST_F(KmClientTest, ConnectionsWithoutAnAnswerAreFailedAttempts) {
  using Testbed::KmConnection;
  struct Case {
    const char *name;
    KmConnection first;
    KmAnswer::Kind answer;  // to the first request
    const char *logged;     // by the failed attempt
    size_t requests;        // the stand-in read
  };
  const std::vector<Case> cases = {
      {"close right after the handshake", KmConnection::kCloseAfterHandshake, KmAnswer::kKeys,
       "[QEN]: Async read failed on connection", 1},
      {"close after the read", KmConnection::kServe, KmAnswer::kClose, "[QEN]: Async read failed on connection", 2},
      {"a length below 4", KmConnection::kServe, KmAnswer::kShortHeader, "Invalid frame length received", 2},
      {"a plaintext TLS alert", KmConnection::kAlert, KmAnswer::kKeys, "[QEN]: Async read failed on connection", 2},
      {"a stalled handshake", KmConnection::kStallHandshake, KmAnswer::kKeys,
       "TLS handshake to key manager 127.0.0.1:", 1},
      {"one byte a second", KmConnection::kDripHandshake, KmAnswer::kKeys, "did not complete within 5 s", 1},
  };
  const int level = Logger::logLevel;
  Logger::logLevel = LVL_VERBOSE;
  std::vector<std::unique_ptr<KeyManagerStandin>> kms;
  std::string log = Logged([&] {
    for (const Case &c : cases) {
      kms.push_back(StandIn());
      KmAnswer first, then;
      first.kind = c.answer;
      kms.back()->Script({first, then});
      kms.back()->ScriptConnections({c.first, KmConnection::kServe});
      ASSERT_TRUE(client_->GetKeys(Server(*kms.back()), Tokens()));
    }
    ASSERT_TRUE(answers_.WaitFor(cases.size(), milliseconds(30000)));
  });
  Logger::logLevel = level;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.name);
    const KeyManagerStandin &km = *kms[i];
    const std::string name = Server(km).ToString();
    EXPECT_EQ(kms[i]->AcceptTimes().size(), 2u);
    EXPECT_EQ(Count(log, "[QEN]: TCP connection retry: " + name + "."), 1u);
    EXPECT_THAT(log, HasSubstr(c.logged));
    std::vector<Testbed::KmBytes> requests = kms[i]->Requests();
    ASSERT_EQ(requests.size(), c.requests);
    // The request that went out again is the same.
    EXPECT_EQ(requests.front(), requests.back());
  }
  std::vector<QenKeyList> lists = answers_.Lists();
  ASSERT_EQ(lists.size(), cases.size());
  for (const QenKeyList &list : lists) {
    EXPECT_EQ(list.front().status, 0);
  }
}

// A connection that carried an answer and then broke is followed at once.
TEST_F(KmClientTest, AfterAnAnswerABrokenConnectionIsFollowedAtOnce) {
  std::unique_ptr<KeyManagerStandin> km = StandIn();
  KmAnswer keys, close;
  close.kind = KmAnswer::kClose;
  km->Script({keys, close, keys});
  const int level = Logger::logLevel;
  Logger::logLevel = LVL_VERBOSE;
  std::string log = Logged([&] {
    ASSERT_TRUE(client_->GetKeys(Server(*km), Tokens()));
    ASSERT_TRUE(answers_.WaitFor(1));
    QenKeyList second = Tokens();
    for (QenKey &k : second) {
      k.version = 2;
    }
    ASSERT_TRUE(client_->GetKeys(Server(*km), second));
    ASSERT_TRUE(answers_.WaitFor(2));
  });
  Logger::logLevel = level;
  EXPECT_EQ(km->AcceptTimes().size(), 2u);
  EXPECT_EQ(km->Requests().size(), 3u);
  EXPECT_EQ(Count(log, "[QEN]: TCP connection retry: "), 0u);
  EXPECT_EQ(answers_.Lists()[1].front().version, 2u);
  EXPECT_EQ(answers_.Lists()[1].front().status, 0);
  // The connection's line names its local port.
  EXPECT_THAT(log, testing::ContainsRegex("TCP connection established: [0-9.]+:[0-9]+, local addr: "
                                          "127\\.0\\.0\\.1:[0-9]+\\."));
}

// The waiting requests of a withdrawn policy leave the queue, and those
// of others keep their order; the one on the wire is answered.
TEST_F(KmClientTest, WithdrawnRequestsLeaveTheQueue) {
  std::unique_ptr<KeyManagerStandin> km = StandIn();
  KmAnswer slow, keys;
  slow.delay = milliseconds(500);
  km->Script({slow, keys});
  auto Version = [](uint32_t version, const char *policy) {
    QenKeyList tokens = Tokens();
    for (QenKey &k : tokens) {
      k.version = version;
      k.policyId = policy;
      k.keyId.left += version * 0x100;
    }
    return tokens;
  };
  const char kOther[] = "00000000-0000-0061-0000-000000000062";
  ASSERT_TRUE(client_->GetKeys(Server(*km), Version(1, kPolicyText)));
  ASSERT_TRUE(km->WaitForRequests(1, milliseconds(10000)));
  for (uint32_t v = 2; v <= 50; ++v) {
    ASSERT_TRUE(client_->GetKeys(Server(*km), Version(v, kPolicyText)));
  }
  ASSERT_TRUE(client_->GetKeys(Server(*km), Version(1, kOther)));
  std::string log = Logged([&] { client_->WithdrawKeys(Server(*km), kPolicyText); });
  EXPECT_THAT(log, HasSubstr(std::string("[QEN]: Withdrew 49 waiting key requests of policy ") + kPolicyText));
  ASSERT_TRUE(client_->GetKeys(Server(*km), Version(51, kPolicyText)));
  ASSERT_TRUE(answers_.WaitFor(3));
  std::vector<QenKeyList> lists = answers_.Lists();
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0].front().version, 1u);
  EXPECT_EQ(lists[1].front().policyId, kOther);
  EXPECT_EQ(lists[2].front().version, 51u);
  EXPECT_EQ(km->Requests().size(), 3u);
  // A key manager with no session has nothing to withdraw, and gets none.
  client_->WithdrawKeys(KmServerKey{"127.0.0.1", 1}, kPolicyText);
  bool exists = true;
  client_->IsConnected(KmServerKey{"127.0.0.1", 1}, &exists);
  EXPECT_FALSE(exists);
}

TEST_F(KmClientTest, FullQueueRefusesTheRequestAfterTheLimit) {
  // A port nobody listens on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
  KmServerKey server{"127.0.0.1", ntohs(sa.sin_port)};
  QenKeyList tokens = Tokens();
  for (uint32_t i = 0; i < KmSession::kQueueLimit; ++i) {
    ASSERT_TRUE(client_->GetKeys(server, tokens)) << i;
  }
  bool queued = true;
  std::string log = Logged([&] { queued = client_->GetKeys(server, tokens); });
  close(fd);
  EXPECT_FALSE(queued);
  EXPECT_THAT(log, HasSubstr("Msg Queue is full!"));
  EXPECT_THAT(log, HasSubstr("errorCode=\"LCP00008\""));
  EXPECT_THAT(log, HasSubstr("[QEN]: Failed to put keylist to queue"));
  EXPECT_THAT(log, HasSubstr("errorCode=\"LCP01304\""));
}

// The reason recorded by the first failed attempt, before any request
// goes out.
TEST_F(KmClientTest, FailedAttemptsRecordTheirReason) {
  std::unique_ptr<KeyManagerStandin> km(new KeyManagerStandin(kmCert_, kmKey_));
  struct Case {
    KmServerKey server;
    const char *reason;
  };
  const Case cases[] = {
      // Listening, but no certificate filed for it.
      {Server(*km), "incomplete_controller_cert"},
      // No name lookup: only an IPv4 address text connects.
      {KmServerKey{"localhost", km->Port()}, "connection_refused"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    ASSERT_TRUE(client_->GetKeys(c.server, Tokens()));
    for (int i = 0; i < 100 && client_->GetDisconnectReason(c.server).empty(); ++i) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_EQ(client_->GetDisconnectReason(c.server), c.reason);
  }
  EXPECT_TRUE(km->Requests().empty());
  EXPECT_TRUE(answers_.Lists().empty());
}

// A request that cannot be encoded comes back failed and holds nothing
// up; an answer with no callback registered is logged and dropped.
TEST_F(KmClientTest, UnencodableRequestFailsAndAnswersNeedACallback) {
  std::unique_ptr<KeyManagerStandin> km = StandIn();
  QenKeyList bad = Tokens();
  for (QenKey &k : bad) {
    k.policyId = "not a uuid";
  }
  ASSERT_TRUE(client_->GetKeys(Server(*km), bad));
  ASSERT_TRUE(answers_.WaitFor(1));
  ASSERT_EQ(answers_.Lists()[0].size(), 4u);
  EXPECT_EQ(answers_.Lists()[0][0].status, -1);
  EXPECT_TRUE(km->Requests().empty());

  client_->SetKeyCallback(nullptr);
  std::string log = Logged([&] {
    ASSERT_TRUE(client_->GetKeys(Server(*km), Tokens()));
    ASSERT_TRUE(km->WaitForRequests(1, milliseconds(10000)));
    std::this_thread::sleep_for(milliseconds(300));
  });
  EXPECT_THAT(log, HasSubstr("[QEN]: Callback is empty"));
  EXPECT_EQ(answers_.Lists().size(), 1u);
}

// A host key that cannot be loaded leaves the client without a TLS
// context: sessions made then cannot connect. A good one reconnects the
// connected sessions.
TEST_F(KmClientTest, TlsContextUpdates) {
  std::unique_ptr<KeyManagerStandin> connected = StandIn();
  ASSERT_TRUE(client_->GetKeys(Server(*connected), Tokens()));
  ASSERT_TRUE(answers_.WaitFor(1));

  bool updated = true;
  std::string log = Logged([&] { updated = client_->UpdateSslContext(dir_ + "/absent.pem", hostCert_); });
  EXPECT_FALSE(updated);
  EXPECT_THAT(log, HasSubstr("[QEN]: Create SSL context from file failed: use_private_key_file"));
  std::unique_ptr<KeyManagerStandin> km = StandIn();
  ASSERT_TRUE(client_->GetKeys(Server(*km), Tokens()));
  for (int i = 0; i < 100 && client_->GetDisconnectReason(Server(*km)).empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(client_->GetDisconnectReason(Server(*km)), "incomplete_host_cert");
  EXPECT_TRUE(km->Requests().empty());

  ASSERT_TRUE(client_->UpdateSslContext(hostKey_, hostCert_));
  EXPECT_TRUE(connected->WaitForAccepts(2, milliseconds(5000)));
  for (int i = 0; i < 100 && connected->Handshakes() < 2; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(connected->Handshakes(), 2u);
}

// A session on its own I/O thread with a host that records, and an idle
// end after one second.
class IdleHost : public KmSessionHost {
 public:
  explicit IdleHost(const std::string &pem) : pem_(pem) {}
  X509 *GetCertificate(const KmServerKey &) override { return QenKeyClient::ParseCertificate(pem_); }
  void SetDisconnectReason(const KmServerKey &, const std::string &) override {}
  void InvokeKeyCallback(QenKeyList &keys) override { answers.Take(keys); }
  void RemoveSession(const KmServerKey &, KmSession *session) override {
    removed.fetch_add(1);
    session->Close();
  }
  Answers answers;
  std::atomic<int> removed{0};

 private:
  std::string pem_;
};

// An I/O service run by a thread of its own until Stop.
struct IoThread {
  std::shared_ptr<boost::asio::io_context> io = std::make_shared<boost::asio::io_context>();
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(*io);
  std::thread thread{[io = io] { io->run(); }};
  void Stop() {
    work.reset();
    thread.join();
  }
};

TEST_F(KmClientTest, IdleEndFailsTheRequestOnTheWireAndTheQueuedOnes) {
  std::unique_ptr<KeyManagerStandin> km(new KeyManagerStandin(kmCert_, kmKey_));
  KmAnswer silent;
  silent.kind = KmAnswer::kSilent;
  km->Script({silent});
  IdleHost host(ReadFile(kmCert_));
  IoThread io;
  {
    boost::intrusive_ptr<KmSession> session(new KmSession(Server(*km), HostContext(), io.io, 1, &host, 1000000));
    session->Start();
    QenKeyList first = Tokens(), second = Tokens();
    second[0].version = 2;
    ASSERT_TRUE(session->QueueKeys(first));
    ASSERT_TRUE(km->WaitForRequests(1, milliseconds(10000)));
    ASSERT_TRUE(session->QueueKeys(second));
    ASSERT_TRUE(host.answers.WaitFor(2, milliseconds(5000)));
  }
  std::this_thread::sleep_for(milliseconds(200));
  io.Stop();
  std::vector<QenKeyList> lists = host.answers.Lists();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0][0].version, 1u);
  EXPECT_EQ(lists[1][0].version, 2u);
  for (const QenKeyList &list : lists) {
    for (const QenKey &k : list) {
      EXPECT_EQ(k.status, -1);
    }
  }
  EXPECT_EQ(host.removed.load(), 1);
  EXPECT_EQ(km->Requests().size(), 1u);
}

// An answer let out a byte at a time keeps its idle deadline from its
// first read: the session ends idle, failing the request, before the
// dripping answer is complete.
TEST_F(KmClientTest, ADrippingAnswerEndsIdle) {
  std::unique_ptr<KeyManagerStandin> km(new KeyManagerStandin(kmCert_, kmKey_));
  KmAnswer drip;
  drip.chunks.assign(60, 1);  // 30 ms apart: 1.8 s
  km->Script({drip});
  IdleHost host(ReadFile(kmCert_));
  IoThread io;
  {
    boost::intrusive_ptr<KmSession> session(new KmSession(Server(*km), HostContext(), io.io, 1, &host, 1000000));
    session->Start();
    ASSERT_TRUE(session->QueueKeys(Tokens()));
    ASSERT_TRUE(host.answers.WaitFor(1, milliseconds(10000)));
  }
  // The rest of the drip has gone by.
  std::this_thread::sleep_for(milliseconds(1500));
  io.Stop();
  std::vector<QenKeyList> lists = host.answers.Lists();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0][0].status, -1);
  EXPECT_EQ(host.removed.load(), 1);
}

}  // namespace
}  // namespace Vantic
