// Sockets of the bus library over loopback, and the check of the agent's
// listener against the kernel's TCP tables.
#include "agentPeer.h"
#include "loopback.h"
#include "zubException.h"
#include "zubSocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A connected pair over 127.0.0.1: 'client' is an OrvZub::Socket, 'peer' a
// plain descriptor.
struct Pair {
  OrvZub::ServerSocket server;
  OrvZub::Socket client;
  std::shared_ptr<OrvZub::Socket> peer;
  std::string port;

  Pair() {
    port = zubtest::ListenOnLoopback(server);
    client.Connect("127.0.0.1", port.c_str(), true, true);
    peer = server.Accept();
    client.SetNonBlocking();
  }
  ~Pair() { server.Close(); }
};

TEST(Socket, RecvAllReturnsWhatIsPending) {
  Pair p;
  ASSERT_EQ(3, write(p.peer->GetDescriptor(), "abc", 3));
  usleep(20000);
  char buf[2000];
  EXPECT_EQ(3u, p.client.RecvAll(buf, sizeof buf));
  EXPECT_EQ(0u, p.client.RecvAll(buf, sizeof buf)) << "nothing more: would block";
  EXPECT_EQ(0u, p.client.RecvAll(buf, 0));
}

TEST(Socket, BytesBeforeThePeerClosedComeFirst) {
  Pair p;
  ASSERT_EQ(4, write(p.peer->GetDescriptor(), "tail", 4));
  p.peer->Close();
  usleep(20000);
  char buf[2000];
  EXPECT_EQ(4u, p.client.RecvAll(buf, sizeof buf));
  EXPECT_EQ(0, std::memcmp(buf, "tail", 4));
  EXPECT_THROW(p.client.RecvAll(buf, sizeof buf), OrvZub::SocketShutdown);
}

TEST(Socket, SendAllAndClose) {
  Pair p;
  EXPECT_EQ(0u, p.client.SendAll("x", 0));
  EXPECT_EQ(5u, p.client.SendAll("hello", 5));
  char buf[8];
  EXPECT_EQ(5, read(p.peer->GetDescriptor(), buf, sizeof buf));
  // Gathered: the head, then the body, as one stream.
  EXPECT_EQ(7u, p.client.SendAll("abc", 3, "defg", 4));
  EXPECT_EQ(4u, p.client.SendAll("", 0, "wxyz", 4));
  char gathered[16] = {};
  EXPECT_EQ(11, recv(p.peer->GetDescriptor(), gathered, 11, MSG_WAITALL));
  EXPECT_STREQ("abcdefgwxyz", gathered);
  p.client.Close();
  EXPECT_EQ(-1, p.client.GetDescriptor());
  EXPECT_NO_THROW(p.client.Close());
}

// Gathered stretches sent from any byte on, as a send that stopped short
// goes on: what arrives is exactly the rest, empty stretches and more
// stretches than one call takes included.
TEST(Socket, SendAllGoesOnFromAnyByte) {
  Pair p;
  std::string want;
  std::vector<std::string> texts = {"abc", "", "defgh", "i"};
  for (int i = 0; i < 20; i++) {
    texts.push_back(std::string(1, static_cast<char>('k' + i)));
  }
  std::vector<iovec> parts;
  for (std::string &t : texts) {
    parts.push_back({const_cast<char *>(t.data()), t.size()});
    want += t;
  }
  for (size_t skip = 0; skip <= want.size(); skip++) {
    SCOPED_TRACE(skip);
    EXPECT_EQ(want.size() - skip, p.client.SendAll(parts.data(), parts.size(), skip));
    std::string got(want.size() - skip, 0);
    if (!got.empty()) {
      ASSERT_EQ(static_cast<ssize_t>(got.size()), recv(p.peer->GetDescriptor(), &got[0], got.size(), MSG_WAITALL));
    }
    EXPECT_EQ(want.substr(skip), got);
  }
}

TEST(Socket, ErrorTextsNameTheCall) {
  OrvZub::ServerSocket s;
  std::string port = zubtest::ListenOnLoopback(s);
  s.Close();  // nothing listens there any more

  OrvZub::Socket c;
  try {
    c.Connect("127.0.0.1", port.c_str());
    FAIL() << "connect to a closed port succeeded";
  } catch (const OrvZub::SocketError &e) {
    std::string want = "SocketError on sd " + std::to_string(c.GetDescriptor()) +
                       ", in connect: " + std::strerror(ECONNREFUSED) + " (" + std::to_string(ECONNREFUSED) + ")";
    EXPECT_EQ(want, e.what());
    EXPECT_EQ(ECONNREFUSED, e.GetCode());
  }
  EXPECT_THROW(c.Connect(nullptr, "1"), std::invalid_argument);
  EXPECT_THROW(c.Connect("127.0.0.1", nullptr), std::invalid_argument);
}

class AgentListener : public testing::Test {
 protected:
  std::string Write(const std::string &name, const std::string &rows) {
    std::string path = testing::TempDir() + "agentPeer-" + name + "-" + std::to_string(getpid());
    std::ofstream(path) << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                           "timeout inode\n"
                        << rows;
    paths_.push_back(path);
    return path;
  }
  ~AgentListener() override {
    for (const std::string &p : paths_) {
      std::remove(p.c_str());
    }
  }
  std::vector<std::string> paths_;
};

std::string Row4(const char *local, const char *state, unsigned uid) {
  char line[256];
  std::snprintf(line, sizeof line,
                "   0: %s 00000000:0000 %s 00000000:00000000 00:00000000 00000000 %5u        0 1234 1 0 100 0 0 10 0\n",
                local, state, uid);
  return line;
}

TEST_F(AgentListener, FindsTheListenerThatServesLoopback) {
  struct Case {
    const char *what;
    std::string tcp;
    std::string tcp6;
    OrvZub::ListenerOwner want;
    unsigned wantUid;
  };
  const std::string v6any = "00000000000000000000000000000000";
  const std::vector<Case> cases = {
      {"root on 127.0.0.1", Row4("0100007F:232A", "0A", 0), "", OrvZub::ListenerOwner::Root, 0},
      {"root on every address", Row4("00000000:232A", "0A", 0), "", OrvZub::ListenerOwner::Root, 0},
      {"another user on 127.0.0.1", Row4("0100007F:232A", "0A", 1000), "", OrvZub::ListenerOwner::NotRoot, 1000},
      {"another user on a dual-stack socket", Row4("0100007F:232A", "0A", 0),
       Row4((v6any + ":232A").c_str(), "0A", 65534), OrvZub::ListenerOwner::NotRoot, 65534},
      {"other port only", Row4("0100007F:232B", "0A", 0), "", OrvZub::ListenerOwner::NotFound, 0},
      {"another address only", Row4("0200007F:232A", "0A", 0), "", OrvZub::ListenerOwner::NotFound, 0},
      {"a connection, not a listener", Row4("0100007F:232A", "01", 1000), "", OrvZub::ListenerOwner::NotFound, 0},
  };
  for (const Case &c : cases) {
    unsigned uid = 0;
    std::string tcp = Write("tcp", c.tcp);
    std::string tcp6 = Write("tcp6", c.tcp6);
    EXPECT_EQ(c.want, OrvZub::FindLoopbackListenerOwner(9002, uid, tcp.c_str(), tcp6.c_str())) << c.what;
    EXPECT_EQ(c.wantUid, uid) << c.what;
  }
}

TEST_F(AgentListener, ReadsTheKernelTables) {
  OrvZub::ServerSocket s;
  uint16_t port = static_cast<uint16_t>(std::stoi(zubtest::ListenOnLoopback(s)));
  unsigned uid = 12345;
  OrvZub::ListenerOwner want = geteuid() == 0 ? OrvZub::ListenerOwner::Root : OrvZub::ListenerOwner::NotRoot;
  EXPECT_EQ(want, OrvZub::FindLoopbackListenerOwner(port, uid));
  s.Close();
}

}  // namespace
