// The RPC server on an ephemeral loopback port with a test service: calls
// and their replies, what is refused or dropped without ending the server,
// the body-length bound, failed calls, and replies in completion order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "cpDomain/rpc/rpcServer.h"
#include "rpc_test_service.pb.h"

namespace {

using com::dravon::orv::Frame;
using com::dravon::orv::Headers;
using com::dravon::orv::RPCError;
using orvtest::rpc::EchoMsg;

// Echo answers at once, Fail marks the call failed, Later keeps the closure
// until the test releases it.
class TestServiceImpl : public orvtest::rpc::TestService {
 public:
  // Runs the closure before returning, so the reply is sent from inside the call on the thread
  // that dispatched it.
  void Echo(google::protobuf::RpcController *, const EchoMsg *request, EchoMsg *response,
            google::protobuf::Closure *done) override {
    response->set_text(request->text());
    done->Run();
  }
  void Fail(google::protobuf::RpcController *controller, const EchoMsg *, EchoMsg *,
            google::protobuf::Closure *done) override {
    // The closure must still run after SetFailed: it is what sends the reply, and the text set
    // here becomes the reply's error text.
    controller->SetFailed("no such thing");
    done->Run();
  }
  void Later(google::protobuf::RpcController *, const EchoMsg *request, EchoMsg *response,
             google::protobuf::Closure *done) override {
    // The response is filled before the closure is stored, so whoever runs the closure later sends
    // a complete reply.
    response->set_text(request->text());
    // This runs on the fixture's I/O thread while the test body reads held from its own, hence the
    // mutex.
    std::lock_guard<std::mutex> guard(mu);
    // There is one slot: a second Later call before the first is released would overwrite its
    // closure.
    held = done;
  }
  std::mutex mu;
  google::protobuf::Closure *held = nullptr;
};

// A blocking socket client that speaks the length-prefixed protocol by hand, so the tests can also
// send bytes that are no valid request.
class Client {
 public:
  explicit Client(unsigned short port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    // Reads give up after 5 seconds, so a reply that never comes fails the test instead of hanging
    // it.
    struct timeval tv = {5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  }
  ~Client() { close(fd_); }
  bool Connected() const { return connected_; }

  // ASSERT_EQ returns from this function only, so the calling test runs on after a short write.
  void SendRaw(const std::string &bytes) { ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  void SendBody(const std::string &body) { SendRaw(Vantic::RpcLengthPrefixed(body)); }
  // Wraps the text in an EchoMsg payload and the names in the headers. Passing another type makes
  // a Frame that parses but is no request.
  void Call(int32_t id, const std::string &service, const std::string &method, const std::string &text,
            Headers::Type type = Headers::RPC_REQUEST) {
    Frame f;
    f.mutable_headers()->set_type(type);
    f.mutable_headers()->set_correlationid(id);
    f.mutable_headers()->set_servicename(service);
    f.mutable_headers()->set_methodname(method);
    EchoMsg m;
    m.set_text(text);
    f.set_serialized_payload(m.SerializeAsString());
    SendBody(f.SerializeAsString());
  }
  // The next reply Frame; false on time-out or end of stream.
  bool Read(Frame *reply) {
    std::string len;
    if (!ReadN(4, &len)) {
      return false;
    }
    std::string body;
    // The body is read even when the caller expects a refusal, which keeps the stream aligned on
    // the next length prefix.
    return ReadN(Vantic::RpcBodyLength(reinterpret_cast<const uint8_t *>(len.data())), &body) &&
           reply->ParseFromString(body);
  }
  // True when the server closed the connection.
  bool Closed() {
    char c;
    // Only an orderly end of stream gives 0; a time-out gives -1 and a stray byte gives 1, and
    // both count as not closed.
    return read(fd_, &c, 1) == 0;
  }

 private:
  bool ReadN(size_t n, std::string *out) {
    out->resize(n);
    size_t got = 0;
    // TCP may split a reply anywhere: for n = 10 a first read of 4 bytes leaves got at 4, and the
    // next read asks for the remaining 6.
    while (got < n) {
      ssize_t r = read(fd_, &(*out)[got], n - got);
      // End of stream and time-out both land here; a partly filled buffer is then useless to the
      // caller.
      if (r <= 0) {
        return false;
      }
      got += static_cast<size_t>(r);
    }
    return true;
  }
  int fd_;
  bool connected_ = false;
};

class RpcServerTest : public testing::Test {
 protected:
  // The work guard keeps io_.run() from returning whenever no handler is pending. The registry is
  // filled before the server is built, port 0 lets the kernel pick a free port, and the thread
  // starts last, when all it touches exists.
  RpcServerTest() : work_(boost::asio::make_work_guard(io_)) {
    service_ = new TestServiceImpl;
    registry_.RegisterService(service_);
    server_.reset(new Vantic::RpcTcpServer(io_, &registry_, &lock_,
                                           boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RpcServerTest() override {
    // The loop is stopped and its thread joined before the server goes, so no handler can run
    // while the server is being destroyed.
    work_.reset();
    io_.stop();
    thread_.join();
    server_.reset();
  }

  // Reads the next reply on the connection and checks that it is a successful Echo answer; the
  // order of calls to this is therefore part of what a test asserts.
  void ExpectEcho(Client &c, int32_t id, const std::string &text) {
    Frame reply;
    ASSERT_TRUE(c.Read(&reply));
    EXPECT_EQ(reply.headers().type(), Headers::RPC_RESPONSE);
    EXPECT_EQ(reply.headers().correlationid(), id);
    EXPECT_EQ(reply.headers().payloadtype(), Headers::PROTOBUF);
    EXPECT_EQ(reply.headers().status().error_code(), RPCError::SUCCESS);
    EXPECT_FALSE(reply.headers().status().has_error_text());
    EchoMsg m;
    ASSERT_TRUE(m.ParseFromString(reply.serialized_payload()));
    EXPECT_EQ(m.text(), text);
  }

  // Declared first because work_ is built from it in the initializer list and the server refers to
  // it.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::recursive_mutex lock_;
  Vantic::RpcServiceRegistry registry_;
  // Owned by registry_; this pointer only lets a test reach the held closure.
  TestServiceImpl *service_;
  std::unique_ptr<Vantic::RpcTcpServer> server_;
  std::thread thread_;
};

TEST_F(RpcServerTest, AnswersACallWithItsCorrelationId) {
  Client c(server_->Port());
  ASSERT_TRUE(c.Connected());
  c.Call(7, "TestService", "Echo", "hello");
  ExpectEcho(c, 7, "hello");
  // The reply's length prefix is that of the Frame after it.
  std::string reply = Vantic::EncodeRpcReply(7, RPCError::SUCCESS, "", "x");
  // The prefix counts the body alone, without its own 4 bytes.
  EXPECT_EQ(Vantic::RpcBodyLength(reinterpret_cast<const uint8_t *>(reply.data())), reply.size() - 4);
}

TEST_F(RpcServerTest, BadFramesLeaveTheServerAnsweringTheNextCall) {
  Client c(server_->Port());
  ASSERT_TRUE(c.Connected());
  c.SendBody("");                                        // no headers: dropped
  // Each byte has its continuation bit set, so the first field tag never ends and parsing fails.
  c.SendBody("\xff\xff\xff");                            // not a Frame: dropped
  c.Call(1, "TestService", "Echo", "x", Headers::PING);  // not a request: dropped
  c.Call(2, "NoService", "Echo", "x");
  c.Call(3, "TestService", "NoMethod", "x");
  c.Call(4, "TestService", "Fail", "x");
  c.Call(5, "TestService", "Echo", "after");
  struct Refusal {
    int32_t id;
    RPCError::Error code;
    const char *text;
  } refusals[] = {{2, RPCError::UNKNOWN_SERVICE, "unknown service NoService"},
                  {3, RPCError::UNKNOWN_METHOD, "unknown method NoMethod"},
                  {4, RPCError::SERVICE_ERROR, "no such thing"}};
  // The three dropped frames must leave no reply behind: the first reply read has to be the one
  // for id 2.
  for (const Refusal &r : refusals) {
    Frame reply;
    ASSERT_TRUE(c.Read(&reply)) << r.id;
    EXPECT_EQ(reply.headers().correlationid(), r.id);
    EXPECT_EQ(reply.headers().type(), Headers::RPC_RESPONSE);
    EXPECT_EQ(reply.headers().status().error_code(), r.code);
    EXPECT_EQ(reply.headers().status().error_text(), r.text);
  }
  ExpectEcho(c, 5, "after");
}

TEST_F(RpcServerTest, ABodyAbove16MiBClosesTheConnectionOnly) {
  Client big(server_->Port());
  ASSERT_TRUE(big.Connected());
  // One byte over the bound, in network order. No body follows, so the server must decide on the
  // length alone.
  uint32_t n = htonl(Vantic::kRpcMaxBody + 1);
  big.SendRaw(std::string(reinterpret_cast<const char *>(&n), 4));
  EXPECT_TRUE(big.Closed());
  // A fresh connection shows that only the offending one was ended.
  Client next(server_->Port());
  ASSERT_TRUE(next.Connected());
  next.Call(8, "TestService", "Echo", "still here");
  ExpectEcho(next, 8, "still here");
}

TEST_F(RpcServerTest, RepliesLeaveInTheOrderTheServiceCompletes) {
  Client c(server_->Port());
  ASSERT_TRUE(c.Connected());
  c.Call(10, "TestService", "Later", "first");
  c.Call(11, "TestService", "Echo", "second");
  // The reply to 11 also shows that Later has already run, as frames of one connection are handled
  // in turn; held can be read without waiting.
  ExpectEcho(c, 11, "second");
  google::protobuf::Closure *held;
  {
    std::lock_guard<std::mutex> guard(service_->mu);
    held = service_->held;
  }
  // Stops the test here, since running a null closure would crash it.
  ASSERT_NE(held, nullptr);
  // Completed from this thread, as a service's own thread would.
  held->Run();
  ExpectEcho(c, 10, "first");
}

TEST(RpcServiceRegistry, KeepsTheFirstServiceOfANameAndRefusesNull) {
  Vantic::RpcServiceRegistry registry;
  registry.RegisterService(new TestServiceImpl);
  registry.RegisterService(new TestServiceImpl);  // destroyed (the leak checker sees it)
  // Null is refused by exception even though the registry already holds a service.
  EXPECT_THROW(registry.RegisterService(nullptr), std::invalid_argument);
  EXPECT_EQ(Vantic::RpcTcpServer::DefaultEndpoint().address().to_string(), "127.0.0.1");
  EXPECT_EQ(Vantic::RpcTcpServer::DefaultEndpoint().port(), 20248);
}

}  // namespace
