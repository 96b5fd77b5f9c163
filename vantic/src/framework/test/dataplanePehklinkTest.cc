/*
 * Runs one end of a Unix stream socket against a real DataplanePehklink at the other, checking
 * framing, sending and loss of the connection. The peer must be listening before the link opens,
 * so each test builds a KernelPeer first and then calls Connected. Bytes the peer writes come back
 * as messages in the shared probe, which also collects status changes; bytes the link sends are
 * read straight from the socket. Tests wait on probe counts instead of fixed delays, since the
 * results arrive asynchronously.
 */
#include "framework/dataplanePehklink.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "linkTestSupport.h"

namespace Vantic {
namespace {

using linktest::LinkProbe;
using linktest::LogCapture;

typedef boost::intrusive_ptr<DataplanePehklink> LinkRef;

// The kernel router module's end of the link: one listening socket, one
// accepted connection, raw bytes either way.
class KernelPeer {
 public:
  explicit KernelPeer(const std::string &path) {
    listenFd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The copy stops one byte short of the array, so the zero from memset still ends the path; a
    // longer path would be cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(listenFd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listenFd_, 4), 0);
  }
  ~KernelPeer() {
    Close();
    close(listenFd_);
  }

  // The wait is bounded, so a link that never connects fails the test and does not hang it in
  // accept.
  bool Accept() {
    struct pollfd p = {listenFd_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) {
      return false;
    }
    connFd_ = accept(listenFd_, nullptr, nullptr);
    return connFd_ >= 0;
  }

  // Writes 'bytes' in pieces of 'piece', a moment apart.
  void Write(const std::string &bytes, size_t piece) {
    for (size_t off = 0; off < bytes.size(); off += piece) {
      size_t n = std::min(piece, bytes.size() - off);
      // MSG_NOSIGNAL turns a write to a closed link into a failed assertion where SIGPIPE would
      // kill the test process. A failed ASSERT leaves only Write, not the calling test.
      ASSERT_EQ(send(connFd_, bytes.data() + off, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Reads exactly 'n' bytes, or what came before 10 seconds passed.
  std::string Read(size_t n) {
    std::string got;
    while (got.size() < n) {
      struct pollfd p = {connFd_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) {
        break;
      }
      char buf[4096];
      // Asking for no more than is still missing leaves later bytes in the socket for the next
      // Read.
      ssize_t r = recv(connFd_, buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) {
        break;
      }
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }

  // Resetting the descriptor lets a test close early and the destructor call this again without
  // closing a reused number.
  void Close() {
    if (connFd_ >= 0) {
      close(connFd_);
      connFd_ = -1;
    }
  }

 private:
  int listenFd_ = -1;
  int connFd_ = -1;
};

// A kernel message: type, total length, both big-endian, then the body.
std::string KernelMsg(uint16_t type, const std::string &body, int length = -1) {
  // A negative 'length' means the true one: a 40-byte body gives 44, sent as 00 2C. Zero or more
  // goes into the header as given, so a test can make header and body disagree.
  uint16_t total = static_cast<uint16_t>(length < 0 ? 4 + body.size() : length);
  std::string m = {static_cast<char>(type >> 8), static_cast<char>(type & 0xFF), static_cast<char>(total >> 8),
                   static_cast<char>(total & 0xFF)};
  return m + body;
}

// The block comes from malloc because SendMsg takes it over; the tests never free it.
unsigned char *Owned(const std::string &bytes) {
  unsigned char *block = static_cast<unsigned char *>(std::malloc(bytes.size()));
  std::memcpy(block, bytes.data(), bytes.size());
  return block;
}

class DataplanePehklinkTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = linktest::TempDir() + "/pehk"; }

  // A link opened to 'peer', with its connection accepted.
  LinkRef Connected(KernelPeer &peer) {
    LinkRef link(new DataplanePehklink(path_, LinkProbe::MsgHandlerOf(probe_), LinkProbe::StatusHandlerOf(probe_),
                                       DataplaneLink::CheckHandler(), false));
    EXPECT_TRUE(link->Open());
    EXPECT_TRUE(peer.Accept());
    // Consumes the status for coming up, so a later drop is the second entry.
    EXPECT_TRUE(probe_->WaitStatuses(1));
    return link;
  }

  std::string path_;
  std::shared_ptr<LinkProbe> probe_ = LinkProbe::Make();
};

TEST_F(DataplanePehklinkTest, MessagesInPiecesReachTheHandlerOnceWhole) {
  KernelPeer peer(path_);
  LinkRef link = Connected(peer);

  struct Case {
    const char *what;
    std::string msg;
    size_t piece;
  } cases[] = {
      {"header alone", KernelMsg(7, ""), 1},
      {"header 2 + 2, body in threes", KernelMsg(0x0102, std::string(40, 'b')), 2},
      {"longest message", KernelMsg(9, std::string(0xFFFF - 4, 'k')), 1000},
  };
  size_t n = 0;
  for (const Case &c : cases) {
    peer.Write(c.msg, c.piece);
    ++n;
    ASSERT_TRUE(probe_->WaitMsgs(n)) << c.what;
    // The exact count catches a piece delivered as a message of its own.
    ASSERT_EQ(probe_->Msgs().size(), n) << c.what;
    EXPECT_EQ(probe_->Msgs().back(), c.msg) << c.what;
  }
}

TEST_F(DataplanePehklinkTest, QueuedMessageOfLengthZeroIsFreedUnwritten) {
  KernelPeer peer(path_);
  LinkRef link = Connected(peer);

  std::string written = KernelMsg(3, "written");
  // The block really holds 9 bytes, 4 of header and 5 of body, while its header says 0. Had it
  // been written, the Read below would start with its bytes and the comparison would fail.
  EXPECT_TRUE(link->SendMsg(Owned(KernelMsg(3, "never", 0)), 9));
  EXPECT_TRUE(link->SendMsg(Owned(written), static_cast<int>(written.size())));
  EXPECT_EQ(peer.Read(written.size()), written);
}

TEST_F(DataplanePehklinkTest, LengthBelowTheHeaderOrPeerClosingTakesTheLinkDown) {
  struct Case {
    const char *what;
    std::string bytes;  // empty: the peer closes
    const char *logged;
  } cases[] = {
      {"length 3", KernelMsg(1, "", 3), ": invalid message length 3"},
      {"length 0", KernelMsg(1, "", 0), ": invalid message length 0"},
      {"peer closes", "", ": recv error: 0:"},
  };
  for (const Case &c : cases) {
    path_ = linktest::TempDir() + "/pehk";
    // A new probe restarts the counts, so the waits and the empty message list concern this case
    // alone.
    probe_ = LinkProbe::Make();
    KernelPeer peer(path_);
    LinkRef link = Connected(peer);

    // Marked before the trigger, so the line it causes cannot be missed.
    size_t mark = LogCapture::Mark();
    if (c.bytes.empty()) {
      peer.Close();
    } else {
      peer.Write(c.bytes, c.bytes.size());
    }
    ASSERT_TRUE(probe_->WaitStatuses(2)) << c.what;
    EXPECT_EQ(probe_->Statuses()[1], DataplaneLink::LinkDown) << c.what;
    EXPECT_TRUE(
        LogCapture::WaitLine(mark, {"pehklink " + path_ + c.logged, "errorCode=\"LCP00125\"", "level=\"error\""}))
        << c.what;
    EXPECT_TRUE(probe_->Msgs().empty()) << c.what;
  }
}

}  // namespace
}  // namespace Vantic
