#include "orvChannel/asyncTcpSession.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <openssl/pem.h>

#include "channelTestUtil.h"
#include "ctrlStandin.h"
#include "orvChannel/ioWorker.h"

namespace ORVChannel {
namespace {

using std::chrono::milliseconds;
using Testbed::Bytes;
using Testbed::ControllerStandin;

// Records what the session reports; a test waits on it.
class Owner : public RefCounter<Owner> {
 public:
  typedef AsyncTcpSession<Owner> Session;
  typedef Session::ErrorCode ErrorCode;

  // Has no count to report, so the value is 1 for success and 0 for failure.
  void OnConnect(const ErrorCode &e) { Note("connect", e, e ? 0 : 1); }
  // The flag and the error are kept apart because a handshake can fail without a transport error,
  // as when the pinned certificate does not match.
  void OnHandshake(bool ok, const ErrorCode &e) { Note("handshake", e, ok); }
  void OnRead(const ErrorCode &e, size_t n) { Note("read", e, n); }
  void OnWrite(const ErrorCode &e, size_t n) { Note("write", e, n); }

  // The value is a success flag for connect and handshake, and a byte count for read and write.
  struct Event {
    std::string what;
    ErrorCode error;
    size_t value;
  };

  // Waits for the next event and returns it; "timeout" when none came.
  Event Next(milliseconds timeout = milliseconds(30000)) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is tested before waiting, so an event that came earlier is not missed, and a
    // spurious wakeup does not end the wait.
    if (!cv_.wait_for(lock, timeout, [this] { return !events_.empty(); })) {
      return Event{"timeout", ErrorCode(), 0};
    }
    Event e = events_.front();
    events_.erase(events_.begin());
    return e;
  }

  // Hands the session a counted reference to this owner, so the Owner must live on the heap and be
  // held by an intrusive_ptr, as SetUp() does.
  std::shared_ptr<Session> NewSession() {
    return std::make_shared<Session>(IOWorker::GetIoService(), boost::intrusive_ptr<Owner>(this), &Owner::OnConnect,
                                     &Owner::OnHandshake, &Owner::OnRead, &Owner::OnWrite);
  }

 private:
  void Note(const char *what, const ErrorCode &e, size_t value) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(Event{what, e, value});
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Returns null when the file can't be opened or holds no readable PEM certificate. The caller owns
// the result and must release it with X509_free.
X509 *LoadCert(const std::string &file) {
  FILE *f = std::fopen(file.c_str(), "r");
  if (!f) {
    return nullptr;
  }
  X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return cert;
}

class AsyncTcpSessionTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The callbacks run on these threads; without them no event would arrive and each Next() would
    // time out.
    io_ = new TestUtil::IoThreads;
    TestUtil::Logs();
    dir_ = Testbed::MakeTempDir();
    ASSERT_TRUE(Testbed::MakeCertificate(dir_, "controller", &ctrlCert_, &ctrlKey_));
    ASSERT_TRUE(Testbed::MakeCertificate(dir_, "other", &otherCert_, &otherKey_));
    ASSERT_TRUE(Testbed::MakeCertificate(dir_, "host", &hostCert_, &hostKey_));
  }
  static void TearDownTestSuite() {
    // Deleting the threads stops the I/O service and joins them, so no callback is still running
    // when the directory goes.
    delete io_;
    Testbed::RemoveTree(dir_);
  }

  void SetUp() override { owner_ = new Owner; }

  // The client context the channel uses: TLS 1.2 at least, the host's own
  // certificate, no verification by authorities.
  static std::unique_ptr<boost::asio::ssl::context> ClientContext() {
    std::unique_ptr<boost::asio::ssl::context> ctx(
        new boost::asio::ssl::context(boost::asio::ssl::context::tls_client));
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->use_certificate_chain_file(hostCert_);
    // The key comes after the certificate, so OpenSSL can check that the two belong together.
    ctx->use_private_key_file(hostKey_, boost::asio::ssl::context::pem);
    return ctx;
  }

  // Connects a new session to 'standin' and waits for the result.
  std::shared_ptr<Owner::Session> Connected(ControllerStandin &standin) {
    std::shared_ptr<Owner::Session> s = owner_->NewSession();
    // True means just that the attempt has started; whether the connection came up is told by the
    // event.
    EXPECT_TRUE(s->Connect(standin.Address(), standin.Port()));
    Owner::Event e = owner_->Next();
    EXPECT_EQ(e.what, "connect");
    EXPECT_FALSE(e.error) << e.error.message();
    return s;
  }

  static TestUtil::IoThreads *io_;
  static std::string dir_, ctrlCert_, ctrlKey_, otherCert_, otherKey_, hostCert_, hostKey_;
  boost::intrusive_ptr<Owner> owner_;
};

TestUtil::IoThreads *AsyncTcpSessionTest::io_;
std::string AsyncTcpSessionTest::dir_, AsyncTcpSessionTest::ctrlCert_, AsyncTcpSessionTest::ctrlKey_,
    AsyncTcpSessionTest::otherCert_, AsyncTcpSessionTest::otherKey_, AsyncTcpSessionTest::hostCert_,
    AsyncTcpSessionTest::hostKey_;

TEST_F(AsyncTcpSessionTest, MovesBytesBothWaysOverTcp) {
  ControllerStandin standin(ControllerStandin::Options{});
  std::shared_ptr<Owner::Session> s = Connected(standin);
  EXPECT_NE(s->GetLocalPort(), 0);
  EXPECT_FALSE(s->GetLocalAddress().empty());

  Bytes hello = Testbed::HelloFrame(1, Testbed::Tlv(2, Testbed::U16(4096)));
  ASSERT_TRUE(s->Write(hello.data(), static_cast<uint32_t>(hello.size())));
  // The test keeps hello in place beyond this event, so the bytes stay valid for the whole write.
  Owner::Event w = owner_->Next();
  EXPECT_EQ(w.what, "write");
  EXPECT_EQ(w.value, hello.size());
  // The write event says that the local socket took the bytes, not that they arrived, hence the
  // separate wait for the frame.
  ASSERT_TRUE(standin.WaitFor([](const std::vector<Testbed::Frame> &f) { return !f.empty(); }, milliseconds(30000)));
  EXPECT_EQ(standin.Frames()[0].bytes, hello);

  uint8_t buf[64];
  // The read is pending before the controller sends, and its buffer is larger than the keepalive,
  // so the count reported is that of the data and not of the buffer.
  ASSERT_TRUE(s->Read(buf, sizeof buf));
  Bytes keepalive = Testbed::KeepaliveFrame();
  ASSERT_TRUE(standin.Send(keepalive));
  Owner::Event r = owner_->Next();
  EXPECT_EQ(r.what, "read");
  ASSERT_EQ(r.value, keepalive.size());
  EXPECT_EQ(Bytes(buf, buf + r.value), keepalive);

  // The peer closing reads as 0 bytes without error.
  ASSERT_TRUE(s->Read(buf, sizeof buf));
  standin.CloseConnection();
  r = owner_->Next();
  EXPECT_EQ(r.what, "read");
  EXPECT_EQ(r.value, 0u);
  EXPECT_FALSE(r.error) << r.error.message();
  s->Close();
}

TEST_F(AsyncTcpSessionTest, RefusesAddressesThatAreNoDottedIpv4) {
  // A host name, an IPv6 address, three parts instead of four, and nothing at all.
  for (const char *address : {"localhost", "::1", "127.0.0", ""}) {
    SCOPED_TRACE(address);
    TestUtil::Logs().Clear();
    std::shared_ptr<Owner::Session> s = owner_->NewSession();
    EXPECT_FALSE(s->Connect(address, 9));
    EXPECT_TRUE(TestUtil::Logs().WaitFor(
        "Connect to host failed, ip: " + std::string(address) + ", port: 9, error: Invalid argument", "LCP00102"));
  }
  // Connect() already reported the failure by returning false, so no connect event may follow. The
  // short wait leaves time for a late one from any of the four sessions.
  EXPECT_EQ(owner_->Next(milliseconds(200)).what, "timeout");
}

TEST_F(AsyncTcpSessionTest, RefusedConnectReachesTheOwner) {
  uint16_t port;
  {
    ControllerStandin gone(ControllerStandin::Options{});
    port = gone.Port();
  }
  TestUtil::Logs().Clear();
  std::shared_ptr<Owner::Session> s = owner_->NewSession();
  // A well-formed address is accepted here even though nobody listens; the refusal comes later
  // through the callback.
  ASSERT_TRUE(s->Connect("127.0.0.2", port));
  Owner::Event e = owner_->Next();
  EXPECT_EQ(e.what, "connect");
  EXPECT_EQ(e.error, boost::asio::error::connection_refused);
  EXPECT_TRUE(TestUtil::Logs().WaitForPrefix("socket async connect callback failed. Error code: "));
}

TEST_F(AsyncTcpSessionTest, CloseCancelsWithoutCallingTheOwner) {
  ControllerStandin::Options quiet;
  quiet.answerKeepalive = false;
  ControllerStandin standin(quiet);
  // Observes the session without keeping it alive, so the test can see when the last reference is
  // gone.
  std::weak_ptr<Owner::Session> weak;
  {
    std::shared_ptr<Owner::Session> s = Connected(standin);
    weak = s;
    uint8_t buf[16];
    // Leaves a read pending for Close() to abort, since the controller has nothing to send.
    ASSERT_TRUE(s->Read(buf, sizeof buf));
    TestUtil::Logs().Clear();
    s->Close();
    // Closing twice must be harmless.
    s->Close();
    EXPECT_EQ(s->GetLocalPort(), 0);
    EXPECT_EQ(s->GetLocalAddress(), "");
    // After Close() each operation is refused by its return value and logged once, as the counts
    // at the end check, and none of them queues an event.
    EXPECT_FALSE(s->Write(buf, 1));
    EXPECT_FALSE(s->Read(buf, 1));
    EXPECT_FALSE(s->DoSSLHandShake(*ClientContext(), nullptr));
  }
  // The aborted read ends the last reference; the owner hears nothing.
  EXPECT_TRUE(TestUtil::Logs().WaitForPrefix("OnReadCallback: socket "));
  // Waits up to 3000 times 10 ms, or 30 seconds, as the aborted read lets go of the session on an
  // I/O thread.
  for (int i = 0; i < 3000 && !weak.expired(); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(owner_->Next(milliseconds(200)).what, "timeout");
  EXPECT_EQ(TestUtil::Logs().CountPrefix("Write: socket "), 1u);
  EXPECT_EQ(TestUtil::Logs().CountPrefix("Read: socket "), 1u);
  EXPECT_EQ(TestUtil::Logs().CountPrefix("DoSSLHandShake: socket "), 1u);
  EXPECT_EQ(TestUtil::Logs().CountPrefix("socket 0x"), 2u);
}

// Here ok is the flag the owner receives, and error tells whether an error code comes with it. A
// pin mismatch gives neither; a rejection by the controller gives an error.
struct TlsCase {
  const char *name;
  bool pinOther;    // the configured certificate is not the controller's
  bool rejectHost;  // the controller refuses the host's certificate
  bool ok;
  bool error;
};

TEST_F(AsyncTcpSessionTest, HandshakeChecksThePinnedCertificate) {
  const TlsCase cases[] = {
      {"matching certificate", false, false, true, false},
      {"different certificate", true, false, false, false},
      {"controller rejects the host", false, true, false, true},
  };
  // Loaded once for the three cases and freed after the last of these sessions is closed, because
  // the handshake is given bare pointers.
  X509 *controller = LoadCert(ctrlCert_);
  X509 *other = LoadCert(otherCert_);
  ASSERT_TRUE(controller && other);
  std::unique_ptr<boost::asio::ssl::context> ctx = ClientContext();
  for (const TlsCase &c : cases) {
    SCOPED_TRACE(c.name);
    TestUtil::Logs().Clear();
    ControllerStandin::Options o;
    o.certFile = ctrlCert_;
    o.keyFile = ctrlKey_;
    o.requestClientCert = true;
    o.rejectClientCert = c.rejectHost;
    // Under TLS 1.3 a client learns of the rejection only at its first
    // read, after its handshake completed.
    o.tls12Only = c.rejectHost;
    ControllerStandin standin(o);
    std::shared_ptr<Owner::Session> s = Connected(standin);
    // The controller presents the same certificate in each case; what changes is the one the host
    // expects.
    ASSERT_TRUE(s->DoSSLHandShake(*ctx, c.pinOther ? other : controller));
    Owner::Event h = owner_->Next();
    ASSERT_EQ(h.what, "handshake");
    EXPECT_EQ(h.value != 0, c.ok);
    EXPECT_EQ(static_cast<bool>(h.error), c.error) << h.error.message();
    if (c.ok) {
      // Each of the three outcomes has its own log line, so a handshake that fails for the wrong
      // reason does not pass.
      EXPECT_TRUE(TestUtil::Logs().WaitFor("certificate verifying successfully"));
      // Bytes go through the TLS stream.
      Bytes ka = Testbed::KeepaliveFrame();
      ASSERT_TRUE(s->Write(ka.data(), static_cast<uint32_t>(ka.size())));
      EXPECT_EQ(owner_->Next().what, "write");
      uint8_t buf[32];
      ASSERT_TRUE(s->Read(buf, sizeof buf));
      Owner::Event r = owner_->Next();
      EXPECT_EQ(r.what, "read");
      EXPECT_EQ(Bytes(buf, buf + r.value), ka);
    } else if (!c.error) {
      EXPECT_TRUE(TestUtil::Logs().WaitFor("certificate verifying failed", "LCP00107"));
    } else {
      EXPECT_TRUE(TestUtil::Logs().WaitForPrefix("socket async handshake callback failed. Error: "));
    }
    s->Close();
  }
  X509_free(controller);
  X509_free(other);

  // No pinned certificate at all: refused before any handshake.
  ControllerStandin plain(ControllerStandin::Options{});
  std::shared_ptr<Owner::Session> s = Connected(plain);
  EXPECT_FALSE(s->DoSSLHandShake(*ctx, nullptr));
  EXPECT_TRUE(TestUtil::Logs().WaitFor("certificate is empty", "LCP00106"));
  s->Close();
}

}  // namespace
}  // namespace ORVChannel
