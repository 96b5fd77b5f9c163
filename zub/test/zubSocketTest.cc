// Sockets of the bus library over loopback, and the check of the agent's
// listener: the decoders of the kernel's socket diagnostics and of
// /proc/net/tcp, and the kernel itself, asked both ways.
#include "agentPeer.h"
#include "loopback.h"
#include "zubException.h"
#include "zubSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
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

  // Listening, connecting and accepting run in one thread, as the backlog completes the connect
  // before the accept. The client turns non-blocking last, so that RecvAll can report 0 for
  // nothing pending instead of waiting.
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
  // Lets loopback deliver, since a non-blocking read that comes too early gives 0.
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
  // The end of the stream is an exception, because 0 already means that nothing is pending.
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
  // Closing leaves -1 as the descriptor, and a repeated Close must not throw.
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
    // The entries point into the strings of texts, which must not grow or move from here on.
    parts.push_back({const_cast<char *>(t.data()), t.size()});
    want += t;
  }
  // Skip 3 falls between "abc" and the empty stretch, 5 inside "defgh", and 29 at the very end,
  // where the send has nothing to do. The same entries serve every round, so a call that left them
  // moved forward would spoil the next one.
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
    // The text carries the descriptor, the failing call, the system's wording and the number;
    // GetDescriptor must still give the same descriptor after the failure.
    std::string want = "SocketError on sd " + std::to_string(c.GetDescriptor()) +
                       ", in connect: " + std::strerror(ECONNREFUSED) + " (" + std::to_string(ECONNREFUSED) + ")";
    EXPECT_EQ(want, e.what());
    EXPECT_EQ(ECONNREFUSED, e.GetCode());
  }
  EXPECT_THROW(c.Connect(nullptr, "1"), std::invalid_argument);
  EXPECT_THROW(c.Connect("127.0.0.1", nullptr), std::invalid_argument);
}

// Replies of the kernel's socket diagnostics, built byte for byte.
using Bytes = std::vector<uint8_t>;

// nlmsg_len keeps the true length while the buffer is padded to a multiple of 4, as netlink aligns
// its messages: 71 payload bytes give a length of 87 in a buffer of 88. Without the padding, the
// messages joined by Cat would not start where a decoder looks for them.
Bytes NetlinkMessage(uint16_t type, uint32_t seq, const void *payload, size_t n) {
  nlmsghdr h;
  std::memset(&h, 0, sizeof h);
  h.nlmsg_len = static_cast<uint32_t>(sizeof h + n);
  h.nlmsg_type = type;
  h.nlmsg_seq = seq;
  Bytes b(NLMSG_ALIGN(h.nlmsg_len), 0);
  std::memcpy(b.data(), &h, sizeof h);
  // The payload may be null when n is 0, and memcpy must not get a null pointer.
  if (n) {
    std::memcpy(b.data() + sizeof h, payload, n);
  }
  return b;
}

// A reply for one socket, 16 bytes of header and 72 of body. The port goes in network order, as in
// the kernel's own replies, and fields not set here, such as the remote end, stay zero.
Bytes Socket(uint8_t family, const char *address, uint16_t port, uint8_t state, uint32_t uid, uint32_t seq = 1) {
  inet_diag_msg m;
  std::memset(&m, 0, sizeof m);
  m.idiag_family = family;
  m.idiag_state = state;
  m.id.idiag_sport = htons(port);
  inet_pton(family, address, m.id.idiag_src);
  m.idiag_uid = uid;
  m.idiag_inode = 4242;
  return NetlinkMessage(SOCK_DIAG_BY_FAMILY, seq, &m, sizeof m);
}

Bytes Done(uint32_t seq = 1, int32_t status = 0) { return NetlinkMessage(NLMSG_DONE, seq, &status, sizeof status); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &p : parts) {
    all.insert(all.end(), p.begin(), p.end());
  }
  return all;
}

TEST(AgentListener, JudgesTheListenersThatServeLoopback) {
  // The kernel's number for TCP_LISTEN; the case of a mere connection uses 1, which is
  // TCP_ESTABLISHED.
  const uint8_t listen = 10;
  struct Case {
    const char *what;
    Bytes reply;
    OrvZub::ListenerOwner want;
    unsigned wantUid;
  } cases[] = {
      {"root on 127.0.0.1", Socket(AF_INET, "127.0.0.1", 9002, listen, 0), OrvZub::ListenerOwner::Root, 0},
      {"root on every address", Socket(AF_INET, "0.0.0.0", 9002, listen, 0), OrvZub::ListenerOwner::Root, 0},
      {"root on IPv6 every address", Socket(AF_INET6, "::", 9002, listen, 0), OrvZub::ListenerOwner::Root, 0},
      {"root on mapped 127.0.0.1", Socket(AF_INET6, "::ffff:127.0.0.1", 9002, listen, 0), OrvZub::ListenerOwner::Root,
       0},
      {"another user on 127.0.0.1", Socket(AF_INET, "127.0.0.1", 9002, listen, 1000), OrvZub::ListenerOwner::NotRoot,
       1000},
      {"another user on a dual-stack socket beside root",
       Cat({Socket(AF_INET, "127.0.0.1", 9002, listen, 0), Socket(AF_INET6, "::", 9002, listen, 65534)}),
       OrvZub::ListenerOwner::NotRoot, 65534},
      {"other port only", Socket(AF_INET, "127.0.0.1", 9003, listen, 0), OrvZub::ListenerOwner::NotFound, 0},
      {"another address only", Socket(AF_INET, "127.0.0.2", 9002, listen, 0), OrvZub::ListenerOwner::NotFound, 0},
      {"IPv6 loopback only", Socket(AF_INET6, "::1", 9002, listen, 0), OrvZub::ListenerOwner::NotFound, 0},
      {"a connection, not a listener", Socket(AF_INET, "127.0.0.1", 9002, 1, 1000), OrvZub::ListenerOwner::NotFound, 0},
      {"nothing", Bytes(), OrvZub::ListenerOwner::NotFound, 0},
  };
  for (const Case &c : cases) {
    std::vector<OrvZub::DiagSocket> sockets;
    int error = 0;
    // The closing message makes the decoder answer kDone; in the last case it is the whole reply.
    Bytes reply = Cat({c.reply, Done()});
    ASSERT_EQ(OrvZub::DiagReplyStatus::kDone,
              OrvZub::DecodeSockDiagReply(reply.data(), reply.size(), 1, &sockets, &error))
        << c.what;
    unsigned uid = 0;
    EXPECT_EQ(c.want, OrvZub::JudgeListeners(sockets, 9002, uid)) << c.what;
    EXPECT_EQ(c.wantUid, uid) << c.what;
  }
}

TEST(AgentListener, DecoderChecksEveryLength) {
  const Bytes one = Socket(AF_INET, "127.0.0.1", 9002, 10, 0);
  Bytes shortHeader = one;
  shortHeader[0] = 8;  // nlmsg_len below the header's own size
  Bytes longHeader = one;
  // The length becomes 92 in a datagram of 88 bytes, and still fits the low byte, which comes
  // first on a little-endian host.
  longHeader[0] = static_cast<uint8_t>(one.size() + 4);  // past the datagram
  inet_diag_msg m;
  std::memset(&m, 0, sizeof m);
  // The length says 87, one byte short of a whole socket message, though padding fills the buffer
  // to 88; the decoder must go by the length.
  const Bytes truncatedSocket = NetlinkMessage(SOCK_DIAG_BY_FAMILY, 1, &m, sizeof m - 1);
  // An error message begins with a negative errno, which the decoder hands back as positive.
  const int32_t refused[2] = {-ENOENT, 0};
  const uint8_t tiny = 0;
  // INT32_MIN cannot be negated, so it becomes EPROTO. Messages with sequence 7 are skipped when 1
  // is asked for, their end message too, so that reply stays at kMore. Sockets decoded before a
  // malformed tail remain in the vector.
  struct Case {
    const char *what;
    Bytes reply;
    OrvZub::DiagReplyStatus want;
    size_t sockets;
    int error;
  } cases[] = {
      {"one socket, more to come", one, OrvZub::DiagReplyStatus::kMore, 1, 0},
      {"sockets then the end", Cat({one, one, Done()}), OrvZub::DiagReplyStatus::kDone, 2, 0},
      {"an old kernel's empty end", NetlinkMessage(NLMSG_DONE, 1, nullptr, 0), OrvZub::DiagReplyStatus::kDone, 0, 0},
      {"a dump that ended in error", Done(1, -EINTR), OrvZub::DiagReplyStatus::kError, 0, EINTR},
      {"a status no errno has", Done(1, INT32_MIN), OrvZub::DiagReplyStatus::kError, 0, EPROTO},
      {"a refused request", NetlinkMessage(NLMSG_ERROR, 1, refused, sizeof refused), OrvZub::DiagReplyStatus::kError, 0,
       ENOENT},
      {"an error without its code", NetlinkMessage(NLMSG_ERROR, 1, &tiny, 1), OrvZub::DiagReplyStatus::kMalformed, 0,
       0},
      {"another request's messages", Cat({Socket(AF_INET, "127.0.0.1", 9002, 10, 0, 7), Done(7), one}),
       OrvZub::DiagReplyStatus::kMore, 1, 0},
      {"a length below the header", shortHeader, OrvZub::DiagReplyStatus::kMalformed, 0, 0},
      {"a length past the datagram", longHeader, OrvZub::DiagReplyStatus::kMalformed, 0, 0},
      {"a socket message cut short", truncatedSocket, OrvZub::DiagReplyStatus::kMalformed, 0, 0},
      {"bytes too few for a header", Cat({one, Bytes(5, 0)}), OrvZub::DiagReplyStatus::kMalformed, 1, 0},
      {"an empty datagram", Bytes(), OrvZub::DiagReplyStatus::kMore, 0, 0},
  };
  for (const Case &c : cases) {
    std::vector<OrvZub::DiagSocket> sockets;
    int error = 0;
    EXPECT_EQ(c.want, OrvZub::DecodeSockDiagReply(c.reply.data(), c.reply.size(), 1, &sockets, &error)) << c.what;
    EXPECT_EQ(c.sockets, sockets.size()) << c.what;
    EXPECT_EQ(c.error, error) << c.what;
  }
  std::vector<OrvZub::DiagSocket> sockets;
  int error = 0;
  OrvZub::DecodeSockDiagReply(one.data(), one.size(), 1, &sockets, &error);
  ASSERT_EQ(1u, sockets.size());
  EXPECT_EQ(9002, sockets[0].port);
  EXPECT_EQ(4242u, sockets[0].inode);
  EXPECT_EQ(127, sockets[0].address[0]);
}

// A listener on 127.0.0.1 of a child running as 'uid'; its port, or 0.
class ForeignListener {
 public:
  // Needs root, since the child has to change its user. The parent blocks on the pipe until the
  // child reports its port, so after construction the socket is already listening; 0 means that
  // some step failed.
  explicit ForeignListener(uid_t uid) {
    int ready[2];
    if (pipe(ready) != 0) {
      return;
    }
    child_ = fork();
    if (child_ == 0) {
      close(ready[0]);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      uint16_t port = 0;
      // The user changes before the socket is made, because the kernel records the owner at
      // creation.
      int fd = setuid(uid) == 0 ? socket(AF_INET, SOCK_STREAM, 0) : -1;
      // Binding to port 0 lets the kernel choose, and getsockname finds out what it chose. If a
      // step fails, port stays 0 and is still written, so the parent does not wait in vain.
      if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 1) == 0 &&
          getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
      }
      (void)!write(ready[1], &port, sizeof port);
      // Holds the listener open until the destructor kills the child.
      pause();
      _exit(0);
    }
    // With the parent's write end closed, a child that dies early ends the read instead of leaving
    // it to wait forever.
    close(ready[1]);
    if (child_ > 0 && read(ready[0], &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_)) {
      port_ = 0;
    }
    close(ready[0]);
  }
  ~ForeignListener() {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
  }
  uint16_t Port() const { return port_; }

 private:
  // The value -1 also stands for a failed fork. The destructor must test for it, as kill with -1
  // would signal every process it may.
  pid_t child_ = -1;
  uint16_t port_ = 0;
};

TEST(AgentListener, AsksTheKernel) {
  OrvZub::ServerSocket s;
  uint16_t port = static_cast<uint16_t>(std::stoi(zubtest::ListenOnLoopback(s)));
  unsigned uid = 12345;
  // The listener belongs to whoever runs the tests, so the answer depends on the effective user.
  OrvZub::ListenerOwner want = geteuid() == 0 ? OrvZub::ListenerOwner::Root : OrvZub::ListenerOwner::NotRoot;
  EXPECT_EQ(want, OrvZub::FindLoopbackListenerOwner(port, uid));
  s.Close();
  EXPECT_EQ(OrvZub::ListenerOwner::NotFound, OrvZub::FindLoopbackListenerOwner(port, uid)) << "closed";

  // A dual-stack listener on every address serves 127.0.0.1 too.
  int v6 = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(v6, 0);
  // A zeroed address is :: with a port of the kernel's choosing. IPV6_V6ONLY is left at the
  // system's default, on which IPv4 service through this socket depends.
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  socklen_t len = sizeof any;
  ASSERT_EQ(0, bind(v6, reinterpret_cast<sockaddr *>(&any), sizeof any));
  ASSERT_EQ(0, listen(v6, 1));
  ASSERT_EQ(0, getsockname(v6, reinterpret_cast<sockaddr *>(&any), &len));
  EXPECT_EQ(want, OrvZub::FindLoopbackListenerOwner(ntohs(any.sin6_port), uid)) << "dual stack";
  close(v6);

  if (geteuid() != 0) {
    GTEST_SKIP() << "a listener of another user needs root to make";
  }
  ForeignListener foreign(65534);
  ASSERT_NE(0, foreign.Port());
  // Cleared, so that 65534 can come from the lookup alone.
  uid = 0;
  EXPECT_EQ(OrvZub::ListenerOwner::NotRoot, OrvZub::FindLoopbackListenerOwner(foreign.Port(), uid));
  EXPECT_EQ(65534u, uid);
}

// Lines of /proc/net/tcp and tcp6 as the kernel prints them: each 32-bit
// word of the address in host order.
std::string ProcLine(uint8_t family, const char *address, uint16_t port, uint8_t state, uint32_t uid) {
  uint8_t bytes[16] = {};
  inet_pton(family, address, bytes);
  std::string local;
  char word[16];
  for (size_t i = 0; i < (family == AF_INET ? 1u : 4u); i++) {
    uint32_t w;
    std::memcpy(&w, bytes + 4 * i, sizeof w);
    std::snprintf(word, sizeof word, "%08X", w);
    local += word;
  }
  std::string remote(local.size(), '0');
  char line[256];
  std::snprintf(line, sizeof line,
                "%4d: %s:%04X %s:0000 %02X 00000000:00000000 00:00000000 00000000 %5u        0 4242 1 "
                "0000000000000000 100 0 0 10 0\n",
                0, local.c_str(), port, remote.c_str(), state, uid);
  return line;
}

// The decoder must pass over this heading, yet a text without it is read too.
const char kHeading4[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

struct ProcResult {
  bool ok;
  // Bytes the decoder is finished with; a caller reading in pieces keeps the rest for the next
  // call.
  size_t used;
  std::vector<OrvZub::DiagSocket> sockets;
};

// The port asked for is fixed at 9002, and the text counts as the whole file unless atEnd is
// false.
ProcResult DecodeProc(const std::string &text, uint8_t family, bool atEnd = true) {
  ProcResult r;
  r.ok = OrvZub::DecodeProcNetTcp(reinterpret_cast<const uint8_t *>(text.data()), text.size(), atEnd, family, 9002,
                                  &r.sockets, &r.used);
  return r;
}

TEST(AgentListener, ProcNetTcpDecoderKeepsTheListenersOnThePort) {
  const uint8_t listen = 10;
  struct Case {
    const char *what;
    uint8_t family;
    std::string text;
    OrvZub::ListenerOwner want;
    unsigned wantUid;
  } cases[] = {
      {"root on 127.0.0.1", AF_INET, kHeading4 + ProcLine(AF_INET, "127.0.0.1", 9002, listen, 0),
       OrvZub::ListenerOwner::Root, 0},
      {"root on every address, beside other sockets", AF_INET,
       kHeading4 + ProcLine(AF_INET, "127.0.0.1", 9003, listen, 1000) +
           ProcLine(AF_INET, "127.0.0.1", 9002, 1, 1000) + ProcLine(AF_INET, "0.0.0.0", 9002, listen, 0),
       OrvZub::ListenerOwner::Root, 0},
      {"another user on 127.0.0.1", AF_INET, kHeading4 + ProcLine(AF_INET, "127.0.0.1", 9002, listen, 65534),
       OrvZub::ListenerOwner::NotRoot, 65534},
      {"another address only", AF_INET, kHeading4 + ProcLine(AF_INET, "127.0.0.2", 9002, listen, 0),
       OrvZub::ListenerOwner::NotFound, 0},
      {"root dual-stack", AF_INET6, kHeading4 + ProcLine(AF_INET6, "::", 9002, listen, 0),
       OrvZub::ListenerOwner::Root, 0},
      {"another user on mapped 127.0.0.1", AF_INET6,
       kHeading4 + ProcLine(AF_INET6, "::ffff:127.0.0.1", 9002, listen, 1000), OrvZub::ListenerOwner::NotRoot, 1000},
      {"IPv6 loopback only", AF_INET6, kHeading4 + ProcLine(AF_INET6, "::1", 9002, listen, 0),
       OrvZub::ListenerOwner::NotFound, 0},
      {"the last line without its end", AF_INET,
       kHeading4 + ProcLine(AF_INET, "127.0.0.1", 9002, listen, 0).substr(0, ProcLine(AF_INET, "127.0.0.1", 9002, listen, 0).size() - 1),
       OrvZub::ListenerOwner::Root, 0},
      {"nothing", AF_INET, "", OrvZub::ListenerOwner::NotFound, 0},
  };
  for (const Case &c : cases) {
    ProcResult r = DecodeProc(c.text, c.family);
    ASSERT_TRUE(r.ok) << c.what;
    // At the file's end everything is consumed, a last line without its newline included.
    EXPECT_EQ(c.text.size(), r.used) << c.what;
    unsigned uid = 0;
    EXPECT_EQ(c.want, OrvZub::JudgeListeners(r.sockets, 9002, uid)) << c.what;
    EXPECT_EQ(c.wantUid, uid) << c.what;
  }
  ProcResult one = DecodeProc(ProcLine(AF_INET, "127.0.0.1", 9002, listen, 7), AF_INET);
  ASSERT_EQ(1u, one.sockets.size());
  // The address is back in network order, whatever order the line was printed in.
  EXPECT_EQ(127, one.sockets[0].address[0]);
  EXPECT_EQ(1, one.sockets[0].address[3]);
  EXPECT_EQ(4242u, one.sockets[0].inode);
}

TEST(AgentListener, ProcNetTcpDecoderChecksEveryField) {
  const std::string good = ProcLine(AF_INET, "127.0.0.1", 9002, 10, 0);
  // The edits go by column: the slot number and its colon take 0 to 4, the address 6 to 13, the
  // colon and port 14 to 18, and the state begins at 34.
  auto edit = [&good](size_t at, size_t n, const std::string &with) {
    std::string s = good;
    return s.replace(at, n, with);
  };
  // The uid cases replace 14 characters, the uid with its padding and the timeout after it.
  // 4294967296 is 2 to the power of 32, one more than the field can hold.
  struct Case {
    const char *what;
    std::string text;
  } refused[] = {
      {"no slot number", edit(0, 5, "    :")},
      {"a short address", edit(6, 1, "")},
      {"a letter in the address", edit(6, 1, "G")},
      {"no port", edit(14, 5, "     ")},
      {"an IPv6 address in the IPv4 file", ProcLine(AF_INET6, "::", 9002, 10, 0)},
      {"no state", good.substr(0, 34) + "\n"},
      {"a uid beyond 32 bits", edit(good.find("    0        0"), 14, "4294967296 0   ")},
      {"a uid that is no number", edit(good.find("    0        0"), 14, "  root        0")},
      {"no inode", good.substr(0, good.find(" 4242")) + "\n"},
      {"an empty line", "\n"},
      {"a line past the bound", std::string(OrvZub::kProcNetMaxLine + 1, ' ') + "\n"},
  };
  for (const Case &c : refused) {
    EXPECT_FALSE(DecodeProc(c.text, AF_INET).ok) << c.what;
  }

  // Without the file's end, a line cut short waits for the next read; one
  // already past the bound does not.
  std::string two = good + good;
  // Twenty characters of the second line are in; the first line is decoded and counted in used,
  // and the second is neither an error nor a socket yet.
  ProcResult partial = DecodeProc(two.substr(0, good.size() + 20), AF_INET, false);
  ASSERT_TRUE(partial.ok);
  EXPECT_EQ(good.size(), partial.used);
  EXPECT_EQ(1u, partial.sockets.size());
  EXPECT_FALSE(DecodeProc(std::string(OrvZub::kProcNetMaxLine + 1, '1'), AF_INET, false).ok);
}

// The lookup with the kernel's socket diagnostics unavailable: /proc is read
// instead, and says the same of real listeners.
int Unavailable(uint16_t, std::vector<OrvZub::DiagSocket> *) { return EPROTONOSUPPORT; }

TEST(AgentListener, FallsBackToProcWhenTheKernelCannotBeAsked) {
  // Replaces the query behind the lookup until null is passed below. The errno it returns must
  // come back in diagError, while procFailed stays false because /proc could be read.
  OrvZub::agentpeer_detail::SetSockDiagQuery(&Unavailable);
  OrvZub::ServerSocket s;
  uint16_t port = static_cast<uint16_t>(std::stoi(zubtest::ListenOnLoopback(s)));
  OrvZub::ListenerOwner want = geteuid() == 0 ? OrvZub::ListenerOwner::Root : OrvZub::ListenerOwner::NotRoot;
  OrvZub::ListenerLookup found = OrvZub::LookUpLoopbackListener(port);
  EXPECT_TRUE(found.fromProc);
  EXPECT_EQ(EPROTONOSUPPORT, found.diagError);
  EXPECT_FALSE(found.procFailed);
  EXPECT_EQ(want, found.owner);
  EXPECT_EQ(geteuid() == 0 ? 0u : geteuid(), found.uid);
  s.Close();
  EXPECT_EQ(OrvZub::ListenerOwner::NotFound, OrvZub::LookUpLoopbackListener(port).owner) << "closed";

  int v6 = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(v6, 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  socklen_t len = sizeof any;
  ASSERT_EQ(0, bind(v6, reinterpret_cast<sockaddr *>(&any), sizeof any));
  ASSERT_EQ(0, listen(v6, 1));
  ASSERT_EQ(0, getsockname(v6, reinterpret_cast<sockaddr *>(&any), &len));
  EXPECT_EQ(want, OrvZub::LookUpLoopbackListener(ntohs(any.sin6_port)).owner) << "dual stack";
  close(v6);
  OrvZub::agentpeer_detail::SetSockDiagQuery(nullptr);

  EXPECT_FALSE(OrvZub::LookUpLoopbackListener(port).fromProc) << "the kernel asked again";
}

}  // namespace
