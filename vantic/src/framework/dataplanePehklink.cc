/*
 * Keeps a Unix-domain stream connection to a local peer and carries length-prefixed messages over
 * it both ways. SendMsg queues a message for the writer loop, while the reader loop rebuilds
 * messages from the byte stream and passes them to the owner's handler. Both loops sleep on one
 * condition variable until Connect publishes a socket, and each pass works on its own shared
 * reference to it. A loop that meets an error calls Disconnect and goes back to waiting, and the
 * timer's next round connects again. A traits table supplies the lengths, limits and log texts.
 */
#include "framework/dataplanePehklink.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "framework/logger.h"
#include "orvChannel/ioWorker.h"
#include "orvChannel/workGroup.h"

namespace Vantic {

using ORVChannel::LogArg;

namespace {

const char kFamily[] = "AF_UNIX";
const int32_t kReopenIntervalUs = 5000000;
const std::chrono::seconds kIdleWait(5);
const int kPollTimeoutMs = 1000;
const int kSocketBufferSize = 4096;
const uint32_t kQueueCapacity = 1024;

// The GNU strerror_r returns the address of the text, which may be a static string and not 'buf'
// at all, so the result is taken from the return value. It is copied into the std::string before
// 'buf' goes away.
std::string ErrorText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace

// One connected descriptor, shared by whichever loops use it; closed when
// the last of them lets go.
class DataplaneStreamLink::Socket {
 public:
  // Takes over 'fd'. The tag is kept as a pointer, not copied, so it must outlive the socket;
  // Connect passes one from the traits.
  Socket(int fd, const char *closeTag) : fd_(fd), closeTag_(closeTag) {}
  ~Socket() {
    // Linux releases the descriptor even when close is interrupted, so the
    // close is not repeated: a second one could close a descriptor that
    // another thread has just been given.
    if (close(fd_) != 0 && errno == EINTR) {
      VANTIC_LOG(LVL_ERROR, "Could not close netlink connection: %1, retry", LogArg::FromString(ErrorText(EINTR)))
          .AddTag(closeTag_);
    }
  }
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;

  int fd() const { return fd_; }

 private:
  const int fd_;
  const char *const closeTag_;
};

DataplaneLink::DataplaneLink(const MsgHandler &msgHandler, const StatusHandler &statusHandler,
                             const CheckHandler &checkHandler)
    : msgHandler_(msgHandler), statusHandler_(statusHandler), checkHandler_(checkHandler) {}

DataplaneLink::~DataplaneLink() {}

// The traits are kept by reference, so the table must outlive the link. Nothing is connected or
// started before Open.
DataplaneStreamLink::DataplaneStreamLink(const StreamLinkTraits &traits, const std::string &path,
                                         const MsgHandler &msgHandler, const StatusHandler &statusHandler,
                                         const CheckHandler &checkHandler, uid_t peerAccount)
    : DataplaneLink(msgHandler, statusHandler, checkHandler),
      traits_(traits),
      path_(path),
      peerAccount_(peerAccount),
      queue_(kQueueCapacity, true, true) {}

DataplaneStreamLink::~DataplaneStreamLink() {
  if (reopenTimer_) {
    reopenTimer_->Stop();
    reopenTimer_.reset();
  }
  // The queue frees what it still holds.
}

bool DataplaneStreamLink::IsConnected() {
  std::lock_guard<std::mutex> lock(stateMu_);
  return connected_;
}

// The reference returned keeps the descriptor open even if Disconnect runs right afterwards.
// Comparing it with an earlier reference tells whether that connection is still the current one.
DataplaneStreamLink::SocketRef DataplaneStreamLink::CurrentSocket() {
  std::lock_guard<std::mutex> lock(stateMu_);
  return connected_ ? socket_ : SocketRef();
}

void DataplaneStreamLink::LogSocketFailure(int fd, int err) {
  VANTIC_LOG(LVL_ERROR, traits_.socketFailed, LogArg::FromCStr(kFamily), LogArg::FromInt(fd),
             LogArg::FromString(ErrorText(err)))
      .AddTag(traits_.socketTag);
}

// A failed first Connect is not reported to the caller, because the timer tries again 5 seconds
// later and the loops simply wait until a connection appears.
bool DataplaneStreamLink::Open() {
  Connect();
  StartReopenTimer();
  // Each loop's work item is given its own counted reference, since the loops go on using the link
  // after Open has returned.
  boost::intrusive_ptr<DataplaneStreamLink> self(this);
  std::shared_ptr<ORVChannel::WorkGroup> group = ORVChannel::WorkGroup::GetInstance();
  group->Post(std::make_shared<ORVChannel::WorkItemImpl<DataplaneStreamLink>>(&DataplaneStreamLink::ReaderLoop, self));
  group->Post(std::make_shared<ORVChannel::WorkItemImpl<DataplaneStreamLink>>(&DataplaneStreamLink::WriterLoop, self));
  return true;
}

void DataplaneStreamLink::StartReopenTimer() {
  std::shared_ptr<ReopenTimer> timer =
      std::make_shared<ReopenTimer>(ORVChannel::IOWorker::GetIoService(), &DataplaneStreamLink::OnReopenTimer,
                                    boost::intrusive_ptr<DataplaneStreamLink>(this));
  {
    // An earlier timer is released, not stopped.
    std::lock_guard<std::mutex> lock(stateMu_);
    reopenTimer_ = timer;
  }
  // Started outside stateMu_, which the callback, OnReopenTimer, takes itself.
  timer->Start(kReopenIntervalUs);
}

void DataplaneStreamLink::Close() {
  std::shared_ptr<ReopenTimer> released;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    // Swapped into a local so that the timer, and the link reference it holds, are let go only on
    // return, with stateMu_ free.
    released.swap(reopenTimer_);
  }
  Disconnect();
}

void DataplaneStreamLink::ScheduleReopen() {
  StartReopenTimer();
  VANTIC_LOG(LVL_VERBOSE, traits_.reopenScheduled);
}

// Push comes before stateMu_ is taken because it may wait on a full queue, and the writer needs
// stateMu_ to see that there is something to remove; holding it here would block both.
bool DataplaneStreamLink::SendMsg(unsigned char *msg, int /*length*/) {
  if (!queue_.Push(msg)) {
    std::free(msg);
    VANTIC_LOG(LVL_ERROR, traits_.queueRefused).AddTag("errorCode:LCP00008");
    return false;
  }
  // The writer tests the queue under stateMu_. Without the lock here the notification could fall
  // between that test and its sleep, and the message would lie until the 5-second wait ran out.
  // The reader sleeps on the same variable, so notify_one might wake the wrong loop.
  std::lock_guard<std::mutex> lock(stateMu_);
  stateCv_.notify_all();
  return true;
}

// Fails closed: credentials that cannot be read count as a refusal. With peerAccount_ 990, uids 0
// and 990 pass and 1000 is refused; with peerAccount_ 0 both comparisons are the same, so only
// root passes.
bool DataplaneStreamLink::PeerAllowed(int fd) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    VANTIC_LOG(LVL_ERROR, "Could not read the credentials of %1 socket peer %2: %3", LogArg::FromCStr(kFamily),
               LogArg::FromString(path_), LogArg::FromString(ErrorText(errno)))
        .AddTag(traits_.connectTag);
    return false;
  }
  if (cred.uid != 0 && cred.uid != peerAccount_) {
    VANTIC_LOG(LVL_ERROR, "Refused %1 socket peer %2: uid %3 is neither root nor the configured account",
               LogArg::FromCStr(kFamily), LogArg::FromString(path_), LogArg::FromUInt(static_cast<uint32_t>(cred.uid)))
        .AddTag(traits_.connectTag);
    return false;
  }
  return true;
}

// A failure is only logged, and the connection is used with the size it has. The size logged on
// success is the one asked for; Linux itself doubles the value for its own bookkeeping.
void DataplaneStreamLink::SetBufferSize(int fd, int option, const char *done, const char *failed) {
  int size = kSocketBufferSize;
  if (setsockopt(fd, SOL_SOCKET, option, &size, sizeof size) == 0) {
    VANTIC_LOG(LVL_VERBOSE, done, LogArg::FromCStr(kFamily), LogArg::FromInt(size));
  } else {
    VANTIC_LOG(LVL_ERROR, failed, LogArg::FromCStr(kFamily), LogArg::FromString(ErrorText(errno)))
        .AddTag(traits_.bufferTag);
  }
}

// linkMutex_ is held throughout, so two callers cannot both create a connection. stateMu_ is taken
// only for short moments, so the loops and senders are not held up by a slow connect.
void DataplaneStreamLink::Connect() {
  std::lock_guard<std::mutex> lock(linkMutex_);
  {
    std::lock_guard<std::mutex> state(stateMu_);
    if (connected_ && socket_) {
      VANTIC_LOG(LVL_TRIVIA, "Connection of %1 is OK", LogArg::FromCStr(kFamily));
      return;
    }
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LogSocketFailure(fd, errno);
    return;
  }
  struct sockaddr_un addr;
  // Also supplies the path's terminating zero, which the memcpy below does not copy.
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // A path that does not fit with its terminating zero is refused: a cut
  // path would name another socket.
  if (path_.size() >= sizeof addr.sun_path) {
    // On Linux sun_path has 108 bytes, so a path of 107 characters still fits and one of 108 is
    // refused.
    VANTIC_LOG(LVL_ERROR, "Could not connect to %1 socket (\"%2\"): the path is longer than %3 characters",
               LogArg::FromCStr(kFamily), LogArg::FromString(path_),
               LogArg::FromUInt(static_cast<uint32_t>(sizeof addr.sun_path - 1)))
        .AddTag(traits_.connectTag);
    close(fd);
    return;
  }
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
    // Saved at once, because the logging calls may change errno.
    int err = errno;
    VANTIC_LOG(LVL_ERROR, traits_.connectFailed, LogArg::FromCStr(kFamily), LogArg::FromString(path_),
               LogArg::FromString(ErrorText(err)))
        .AddTag(traits_.connectTag);
    close(fd);
    return;
  }
  // Checked before the socket is published, so neither loop exchanges a byte with a refused peer.
  // Until a Socket owns it, every early return must close 'fd' itself.
  if (!PeerAllowed(fd)) {
    close(fd);
    return;
  }
  VANTIC_LOG(LVL_VERBOSE, "connected to %1 socket %2", LogArg::FromCStr(kFamily), LogArg::FromString(path_));

  SetBufferSize(fd, SO_SNDBUF, "%1 send buffer set to %2 bytes", "Could not set %1 send buffer size: %2");
  SetBufferSize(fd, SO_RCVBUF, "%1 receive buffer set to %2 bytes", "Could not set %1 receive buffer size: %2");

  {
    std::lock_guard<std::mutex> state(stateMu_);
    // socket_ and connected_ change together under stateMu_, so a loop that sees connected_ also
    // finds a socket. Once notified, the loops may use the connection before the LinkUp handler
    // below has run.
    socket_ = std::make_shared<Socket>(fd, traits_.closeTag);
    connected_ = true;
    stateCv_.notify_all();
  }
  statusHandler_(this, LinkUp);
}

// 'expected' protects a newer connection from a late error. If both loops fail on connection A and
// the timer has already opened B, the second call finds that socket_ is not A and returns. The
// test of connected_ also keeps one connection from reporting LinkDown twice.
void DataplaneStreamLink::Disconnect(const SocketRef &expected) {
  std::lock_guard<std::mutex> lock(linkMutex_);
  SocketRef sock;
  {
    std::lock_guard<std::mutex> state(stateMu_);
    if (!connected_ || (expected && socket_ != expected)) {
      return;
    }
    sock.swap(socket_);
    connected_ = false;
    stateCv_.notify_all();
  }
  // Wakes a loop blocked on the socket; the descriptor closes when the last
  // reference goes, here or in that loop.
  shutdown(sock->fd(), SHUT_RDWR);
  sock.reset();
  statusHandler_(this, LinkDown);
}

void DataplaneStreamLink::OnReopenTimer() {
  SocketRef checked;
  bool failed = false;
  {
    std::lock_guard<std::mutex> lock(linkMutex_);
    checked = CurrentSocket();
    if (checked && checkHandler_) {
      failed = !checkHandler_(checked->fd());
    }
  }
  // Disconnect locks linkMutex_ itself, and std::mutex is not recursive, so the failed check is
  // acted on only after the block above has released it. Passing 'checked' spares a connection
  // made in between.
  if (failed) {
    Disconnect(checked);
  }
  // Does nothing while the link is up; after a failed check it reconnects in the same round.
  Connect();
  std::shared_ptr<ReopenTimer> timer;
  {
    std::lock_guard<std::mutex> state(stateMu_);
    timer = reopenTimer_;
  }
  // Null once Close has taken the timer, and then no further round is armed.
  if (timer) {
    timer->Start(kReopenIntervalUs);
  }
}

void DataplaneStreamLink::WriterLoop() {
  while (writerRunning_) {
    SocketRef sock;
    {
      // A message leaves the queue only while the link is up, so a link that
      // stays down holds its 1024 messages and then holds up the senders.
      std::unique_lock<std::mutex> state(stateMu_);
      if (!stateCv_.wait_for(state, kIdleWait, [this] { return connected_ && !queue_.Empty(); })) {
        continue;
      }
      // Taken under the same lock that saw connected_, so it is never null here.
      sock = socket_;
    }
    // The writer is the queue's only consumer, so this does not wait.
    unsigned char *msg = queue_.Pop();
    if (msg != nullptr) {
      WriteOne(sock, msg);
      // Freed whether or not the write succeeded: a message that meets a broken connection is
      // lost, not queued again.
      std::free(msg);
    }
  }
}

void DataplaneStreamLink::WriteOne(const SocketRef &sock, unsigned char *msg) {
  VANTIC_LOG(LVL_VERBOSE, traits_.gotMessage);
  // The count comes from the message's own length field, so a sender must never put a larger value
  // there than its block holds.
  uint32_t left = traits_.lengthOf(msg);
  if (left < traits_.minSendLen) {
    VANTIC_ASSERT(!traits_.panicBelowMinLen);
    return;
  }
  uint32_t offset = 0;
  while (left > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which would
    // by default end the process. A send may take only part: of 300 bytes, 200 taken leaves offset
    // 200 and left 100 for the next turn.
    ssize_t n = send(sock->fd(), msg + offset, left, MSG_NOSIGNAL);
    if (n >= 0) {
      VANTIC_LOG(LVL_VERBOSE, traits_.sending, LogArg::FromLong(n));
      offset += static_cast<uint32_t>(n);
      left -= static_cast<uint32_t>(n);
    } else if (errno != EINTR) {
      VANTIC_LOG(traits_.writeFailedLevel, traits_.writeFailed).AddTag(traits_.writeFailedTag);
      // The peer may have received half a message, and continuing on this stream would make it
      // read the next header in the wrong place.
      Disconnect(sock);
      return;
    }
  }
}

void DataplaneStreamLink::ReaderLoop() {
  while (readerRunning_) {
    SocketRef sock;
    {
      std::unique_lock<std::mutex> state(stateMu_);
      if (!stateCv_.wait_for(state, kIdleWait, [this] { return connected_; })) {
        continue;
      }
      sock = socket_;
    }
    struct pollfd pfd;
    pfd.fd = sock->fd();
    pfd.events = POLLIN;
    pfd.revents = 0;
    // The timeout brings the loop back at least once a second on a silent link to fetch the
    // current socket again.
    int r = poll(&pfd, 1, kPollTimeoutMs);
    if (r < 0) {
      int err = errno;
      if (err != EINTR) {
        VANTIC_LOG(LVL_ERROR, traits_.pollFailed, LogArg::FromString(path_), LogArg::FromInt(r),
                   LogArg::FromString(ErrorText(err)))
            .AddTag(traits_.readTag);
        Disconnect(sock);
      }
      continue;
    }
    // A hang-up or an error without POLLIN is read as well, so that the
    // receive reports it instead of poll returning at once for ever.
    if (r == 0 || (pfd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      continue;
    }
    ReadOne(sock);
  }
}

// A 'result' of 0 means the peer closed the stream, and 'err' is then 0 too. Where the traits have
// no text for that case, as for the kernel link, it is logged through recvFailed like an error.
void DataplaneStreamLink::ReceiveFailed(const SocketRef &sock, ssize_t result, int err, bool inHeader) {
  // After this link's own disconnect the shut-down socket reads as closed;
  // that is no news.
  if (CurrentSocket() != sock) {
    return;
  }
  const char *zeroText = inHeader ? traits_.recvZeroHeader : traits_.recvZeroBody;
  if (result == 0 && zeroText != nullptr) {
    if (inHeader) {
      VANTIC_LOG(LVL_ERROR, zeroText, LogArg::FromString(path_)).AddTag(traits_.readTag);
    } else {
      VANTIC_LOG(LVL_VERBOSE, zeroText, LogArg::FromString(path_));
    }
  } else {
    VANTIC_LOG(LVL_ERROR, traits_.recvFailed, LogArg::FromString(path_), LogArg::FromLong(static_cast<long>(result)),
               LogArg::FromString(ErrorText(err)))
        .AddTag(traits_.readTag);
  }
  Disconnect(sock);
}

void DataplaneStreamLink::ReadOne(const SocketRef &sock) {
  // Bounds headerLen: a traits table may not ask for more than 16 bytes.
  unsigned char header[16];
  uint32_t got = 0;
  while (got < traits_.headerLen) {
    // Asks for no more than the rest of the header, so the bytes of a following message stay in
    // the socket for the next call.
    ssize_t n = recv(sock->fd(), header + got, traits_.headerLen - got, 0);
    if (n > 0) {
      got += static_cast<uint32_t>(n);
      continue;
    }
    int err = n < 0 ? errno : 0;
    if (n < 0 && err == EINTR && traits_.retryHeaderEintr) {
      continue;
    }
    ReceiveFailed(sock, n, err, true);
    return;
  }

  // The length comes from the peer: it is checked before anything is
  // allocated, and one that cannot describe a message closes the link.
  uint32_t total = traits_.lengthOf(header);
  // The lower bound also protects the memcpy below, which copies headerLen bytes into a block of
  // 'total'. For the 4-byte kernel header a length of 3 is refused, while 4 is a message without a
  // body and skips the second receive loop.
  if (total < traits_.headerLen || total > traits_.maxLen) {
    if (CurrentSocket() == sock) {
      VANTIC_LOG(LVL_ERROR, traits_.badLength, LogArg::FromString(path_), LogArg::FromUInt(total))
          .AddTag(traits_.readTag);
      Disconnect(sock);
    }
    return;
  }
  unsigned char *block = static_cast<unsigned char *>(std::malloc(total));
  if (block == nullptr) {
    ExitOnAllocFailure();
  }
  std::memcpy(block, header, traits_.headerLen);
  while (got < total) {
    ssize_t n = recv(sock->fd(), block + got, total - got, 0);
    if (n > 0) {
      got += static_cast<uint32_t>(n);
      continue;
    }
    int err = n < 0 ? errno : 0;
    if (n < 0 && err == EINTR) {
      continue;
    }
    std::free(block);
    ReceiveFailed(sock, n, err, false);
    return;
  }
  VANTIC_LOG(LVL_VERBOSE, traits_.received, LogArg::FromString(path_), LogArg::FromUInt(total));
  msgHandler_(block, static_cast<int>(total));
  std::free(block);
}

namespace {

// Big-endian length in bytes 2 and 3: 0x01 0x2C gives 256 + 44 = 300. Serves both directions, for
// received headers and for queued messages in WriteOne.
uint32_t PehkLengthOf(const unsigned char *header) { return static_cast<uint32_t>(header[2]) << 8 | header[3]; }

// Filled by position, so the entries must keep the order of StreamLinkTraits. The minimum send
// length of 1 means that only a message with length 0 is skipped, silently because the assertion
// is off.
const StreamLinkTraits kPehkTraits = {
    4,
    PehkLengthOf,
    0xFFFF,
    1,
    false,
    false,
    "Could not open %1 socket: %2, error: %3",
    "errorCode:LCP00121",
    "Could not connect to %1 socket (\"%2\"), error: %3",
    "errorCode:LCP00122",
    "errorCode:LCP00123",
    "errorCode:LCP00126",
    "dataplane pehklink reopen scheduled",
    "PehkLink: failed to put a message into queue",
    "PehkLink: get a message from controller",
    "PehkLink: sending %1 bytes to kernel",
    "PehkLink link down",
    LVL_ERROR,
    "errorCode:LCP00127",
    "pehklink %1: poll error: %2:%3",
    "pehklink %1: recv error: %2:%3",
    "errorCode:LCP00125",
    nullptr,
    nullptr,
    "pehkLink %1: received %2 byte from kernel",
    "pehklink %1: invalid message length %2",
};

}  // namespace

DataplanePehklink::DataplanePehklink(const std::string &path, const MsgHandler &msgHandler,
                                     const StatusHandler &statusHandler, const CheckHandler &checkHandler, bool mock,
                                     uid_t peerAccount)
    : DataplaneStreamLink(kPehkTraits, path, msgHandler, statusHandler, checkHandler, peerAccount), mock_(mock) {}

// The mock wording gives only the descriptor and leaves out the error text.
void DataplanePehklink::LogSocketFailure(int fd, int err) {
  if (mock_) {
    VANTIC_LOG(LVL_ERROR, "Could not open unix socket for datapath mock: %1", LogArg::FromInt(fd))
        .AddTag("errorCode:LCP00121");
  } else {
    DataplaneStreamLink::LogSocketFailure(fd, err);
  }
}

}  // namespace Vantic
