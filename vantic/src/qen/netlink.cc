/*
 * Sends XFRM requests to the Linux kernel over netlink and waits for the answers. A NetlinkMessage
 * is built attribute by attribute; NetlinkRequest, NetlinkDump or NetlinkGet then passes it to
 * Exchange, which numbers and sends it and receives datagrams until the decoder for that kind of
 * answer reports an end. NetlinkSocket is the transport over a real socket and must be opened
 * first. The sequence counter is shared by the whole process, so callers must hold their lock
 * across an exchange.
 */
#include "qen/netlink.h"

#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/logger.h"
#include "orvChannel/logArg.h"

namespace Vantic {

using ORVChannel::LogArg;

namespace {

const char kTag[] = "errorCode:LCP01308";
const int kSendBuffer = 32768;
const int kReceiveBuffer = 10485760;
// The most one Receive takes. A longer datagram is cut by the kernel and flagged with MSG_TRUNC,
// which NetlinkSocket::Receive passes on as 'truncated'.
const size_t kReceiveSize = 16384;

// One process-wide counter; the caller's lock serialises it.
uint32_t netlinkSeq = 0;

// Rounds up to the 4-byte boundary netlink attributes start on: 17 becomes 20, and 20 stays 20.
size_t Align4(size_t n) { return (n + 3) & ~size_t(3); }

// strerror keeps its text in a buffer that outlives the log statement.
LogArg ErrorText(int error) { return LogArg::FromCStr(std::strerror(error)); }

// Receives one datagram; its length, or -1 after logging. EAGAIN and EINTR
// receive again.
ssize_t ReceiveOnce(NetlinkTransport &transport, uint8_t *buffer, NetlinkTransport::Received *received) {
  for (;;) {
    *received = NetlinkTransport::Received();
    ssize_t got = transport.Receive(buffer, kReceiveSize, received);
    if (got < 0) {
      // Saved at once because logging may change errno, and put back below for the caller.
      int error = errno;
      if (error == EAGAIN || error == EINTR) {
        continue;
      }
      VANTIC_LOG(LVL_ERROR, "[QEN]: netlink receive error %1 (%2)", ErrorText(error), LogArg::FromInt(error))
          .AddTag(kTag);
      errno = error;
      return -1;
    }
    if (got == 0) {
      VANTIC_LOG(LVL_ERROR, std::string("[QEN]: EOF on netlink")).AddTag(kTag);
      return -1;
    }
    // With another address length the sender's port could not be relied on, and the decoders use
    // it to judge where a message came from.
    if (received->addressLength != sizeof(sockaddr_nl)) {
      VANTIC_LOG(LVL_ERROR, "[QEN]: sender address length == %1", LogArg::FromUInt(received->addressLength))
          .AddTag(kTag);
      return -1;
    }
    return got;
  }
}

int SendNumbered(NetlinkTransport &transport, NetlinkMessage &request, uint16_t flags) {
  nlmsghdr *header = request.header();
  // The number is used up even if the send fails, so no later request repeats it until the counter
  // wraps.
  header->nlmsg_seq = netlinkSeq++;
  header->nlmsg_pid = 0;
  // Added to the NLM_F_REQUEST that the message's constructor set.
  header->nlmsg_flags |= flags;
  if (transport.Send(request.data(), request.size()) != 0) {
    int error = errno;
    VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to send msg to netlink %1 %2", ErrorText(error), LogArg::FromInt(error))
        .AddTag(kTag);
    errno = error;
    return -1;
  }
  return 0;
}

}  // namespace

// Only looks at the number the next request will carry; it does not advance the counter.
uint32_t NetlinkNextSeq() { return netlinkSeq; }

// Call it on a closed socket, since fd_ is overwritten. After a failure fd_ is -1 again.
// SOCK_CLOEXEC keeps the descriptor out of programs the process executes.
int NetlinkSocket::Open() {
  fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_XFRM);
  if (fd_ < 0) {
    int error = errno;
    VANTIC_LOG(LVL_ERROR, "[QEN]: Cannot open netlink socket %1 %2", LogArg::FromInt(fd_), ErrorText(error))
        .AddTag(kTag);
    return -1;
  }
  if (setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer) < 0 ||
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer) < 0) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to set sockopt for netlink %1", ErrorText(errno)).AddTag(kTag);
    Close();
    return -1;
  }
  // The port id is left at 0, which lets the kernel assign a unique one at bind.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Cannot bind netlink socket reason %1", ErrorText(errno)).AddTag(kTag);
    Close();
    return -1;
  }
  VANTIC_LOG(LVL_INFO, "[QEN]: Opened netlink socket for qen %1", LogArg::FromInt(fd_));
  return 0;
}

void NetlinkSocket::Close() {
  if (fd_ != -1) {
    close(fd_);
    fd_ = -1;
  }
}

// Returns 0 rather than a byte count, and leaves errno from sendmsg for the caller. A destination
// port id of 0 addresses the kernel. The const_cast is needed because iovec has no const form;
// sendmsg only reads the data.
int NetlinkSocket::Send(const void *data, size_t size) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  iovec iov{const_cast<void *>(data), size};
  msghdr msg{};
  msg.msg_name = &kernel;
  msg.msg_namelen = sizeof kernel;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  return sendmsg(fd_, &msg, 0) < 0 ? -1 : 0;
}

ssize_t NetlinkSocket::Receive(uint8_t *buffer, size_t size, Received *received) {
  sockaddr_nl sender{};
  iovec iov{buffer, size};
  msghdr msg{};
  msg.msg_name = &sender;
  msg.msg_namelen = sizeof sender;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t got = recvmsg(fd_, &msg, 0);
  // 'received' is filled only on success. msg_namelen was the space offered and now holds the
  // sender address's real length, which ReceiveOnce checks.
  if (got >= 0) {
    received->senderPort = sender.nl_pid;
    received->addressLength = msg.msg_namelen;
    received->truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  }
  return got;
}

NetlinkMessage::NetlinkMessage(uint16_t type, size_t bodySize) {
  // Zeroes the whole buffer, so that body fields nobody sets and the padding between attributes go
  // out as zeros.
  std::memset(buffer_, 0, sizeof buffer_);
  header()->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(bodySize));
  header()->nlmsg_type = type;
  header()->nlmsg_flags = NLM_F_REQUEST;
}

// A plain memset just before the buffer's end of life could be optimised away; OPENSSL_cleanse is
// not.
NetlinkMessage::~NetlinkMessage() { OPENSSL_cleanse(buffer_, sizeof buffer_); }

// Appends one attribute at the next 4-byte boundary. With a message of 36 bytes and a payload of
// 5, the attribute takes Align4(4 + 5) = 12 bytes from offset 36 and the message grows to 48,
// while the attribute's own length field says 9, without padding.
int NetlinkMessage::AddAttribute(uint32_t bound, uint16_t type, const void *payload, int length) {
  size_t attribute = Align4(NLA_HDRLEN + static_cast<size_t>(length < 0 ? 0 : length));
  size_t old = header()->nlmsg_len;
  size_t start = Align4(old);
  // 'bound' is the caller's limit and kCapacity the buffer's; both must hold. A negative length
  // was counted as 0 above, so it cannot turn into a huge size, and is refused here. A refused
  // attribute leaves the message as it was.
  if (length < 0 || start + attribute > bound || start + attribute > kCapacity) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: addattr ERROR: message exceeded bound of %1 %2 %3 %4", LogArg::FromUInt(bound),
               LogArg::FromULong(attribute), LogArg::FromULong(start), LogArg::FromULong(old))
        .AddTag(kTag);
    return -1;
  }
  nlattr attr{static_cast<uint16_t>(NLA_HDRLEN + length), type};
  std::memcpy(buffer_ + start, &attr, sizeof attr);
  // An attribute without payload is allowed, and 'payload' may then be null.
  if (length > 0) {
    std::memcpy(buffer_ + start + NLA_HDRLEN, payload, static_cast<size_t>(length));
  }
  header()->nlmsg_len = static_cast<uint32_t>(start + attribute);
  return 0;
}

namespace {

// Sends 'request' with 'flags' added and hands each datagram of the
// answer to 'handle', which returns 1 to receive again, else the result.
template <typename Handle>
int Exchange(NetlinkTransport &transport, NetlinkMessage &request, uint16_t flags, Handle handle) {
  if (SendNumbered(transport, request, flags) != 0) {
    return -1;
  }
  // Read back from the message, because the counter has already moved on to the next number.
  const uint32_t seq = request.header()->nlmsg_seq;
  uint8_t buffer[kReceiveSize];
  for (;;) {
    NetlinkTransport::Received received;
    ssize_t got = ReceiveOnce(transport, buffer, &received);
    if (got < 0) {
      return -1;
    }
    // The buffer is reused for the next datagram, so 'handle' must take what it needs before it
    // returns.
    int step = handle(buffer, static_cast<size_t>(got), seq, received);
    if (step != 1) {
      return step;
    }
  }
}

int Refused(int error) {
  VANTIC_LOG(LVL_ERROR, "[QEN]: NETLINK answers: %1", ErrorText(error)).AddTag(kTag);
  // Set after logging, so that the caller finds the kernel's error in errno.
  errno = error;
  return -1;
}

}  // namespace

int NetlinkRequest(NetlinkTransport &transport, NetlinkMessage &request) {
  // NLM_F_ACK makes the kernel answer on success too; otherwise a request that worked would leave
  // the loop waiting.
  return Exchange(
      transport, request, NLM_F_ACK,
      [](const uint8_t *data, size_t size, uint32_t seq, const NetlinkTransport::Received &received) {
        NetlinkAck ack = DecodeNetlinkAck(data, size, seq, received.senderPort, received.truncated);
        for (uint32_t i = 0; i < ack.unexpected; ++i) {
          VANTIC_LOG(LVL_ERROR, std::string("[QEN]: Unexpected reply!!!")).AddTag(kTag);
        }
        switch (ack.kind) {
          case NetlinkAck::kAcked:
            return 0;
          case NetlinkAck::kRefused:
            return Refused(ack.error);
          case NetlinkAck::kMalformed:
            VANTIC_LOG(LVL_ERROR, "[QEN]: !!!malformed message: len=%1", LogArg::FromUInt(ack.length)).AddTag(kTag);
            return -1;
          case NetlinkAck::kTruncated:
            VANTIC_LOG(LVL_ERROR, std::string("[QEN]: Truncated message")).AddTag(kTag);
            return -1;
          case NetlinkAck::kErrorTruncated:
            VANTIC_LOG(LVL_ERROR, std::string("[QEN]: ERROR truncated")).AddTag(kTag);
            return -1;
          case NetlinkAck::kRemnant:
            VANTIC_LOG(LVL_ERROR, "[QEN]: !!!Remnant of size %1", LogArg::FromUInt(ack.length)).AddTag(kTag);
            return -1;
          case NetlinkAck::kMessageTruncated:
            VANTIC_LOG(LVL_ERROR, std::string("[QEN]: Message truncated")).AddTag(kTag);
            // Unlike the other truncation cases, this one is logged and the wait for the
            // acknowledgement goes on.
            return 1;
          case NetlinkAck::kWaiting:
            break;
        }
        return 1;
      });
}

int NetlinkDump(NetlinkTransport &transport, NetlinkMessage &request, std::vector<XfrmObject> *objects) {
  // A dump can span several datagrams. Each is decoded into the same vector, so after a failure it
  // may hold objects from earlier ones.
  return Exchange(
      transport, request, NLM_F_DUMP,
      [objects](const uint8_t *data, size_t size, uint32_t seq, const NetlinkTransport::Received &received) {
        XfrmDump dump = DecodeXfrmDump(data, size, seq, received.senderPort, objects);
        switch (dump.kind) {
          case XfrmDump::kDone:
            return 0;
          case XfrmDump::kRefused:
            return Refused(dump.error);
          case XfrmDump::kMalformed:
            VANTIC_LOG(LVL_ERROR, "[QEN]: !!!malformed dump message of %1 bytes", LogArg::FromULong(size)).AddTag(kTag);
            return -1;
          case XfrmDump::kMore:
            break;
        }
        return 1;
      });
}

int NetlinkGet(NetlinkTransport &transport, NetlinkMessage &request, XfrmObject *object) {
  // No extra flags are needed, as the object itself is the answer.
  return Exchange(
      transport, request, 0,
      [object](const uint8_t *data, size_t size, uint32_t seq, const NetlinkTransport::Received &received) {
        XfrmGet get = DecodeXfrmGet(data, size, seq, received.senderPort, object);
        switch (get.kind) {
          case XfrmGet::kFound:
            return 0;
          case XfrmGet::kRefused:
            // Not finding the object is an ordinary outcome of a lookup, so it gets no error line;
            // the caller tells it from other failures by errno.
            if (get.error == ENOENT || get.error == ESRCH) {
              errno = get.error;
              return -1;
            }
            return Refused(get.error);
          case XfrmGet::kMalformed:
            VANTIC_LOG(LVL_ERROR, "[QEN]: !!!malformed answer of %1 bytes", LogArg::FromULong(size)).AddTag(kTag);
            return -1;
          case XfrmGet::kWaiting:
            break;
        }
        return 1;
      });
}

}  // namespace Vantic
