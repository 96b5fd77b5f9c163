// Requests to the kernel's XFRM netlink interface: a fixed request buffer,
// the transport it goes through (the kernel socket, or a test's fake
// kernel), and one request with its acknowledgement.
//
// No locks: the caller serialises every request on a transport and every
// use of the sequence counter (the key policer's mutex does).
#ifndef VANTIC_QEN_NETLINK_H
#define VANTIC_QEN_NETLINK_H

#include <linux/netlink.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "qen/netlinkReply.h"

namespace Vantic {

// Where requests go and acknowledgements come from.
class NetlinkTransport {
 public:
  // What a receive reports besides the bytes.
  struct Received {
    uint32_t senderPort = 0;
    uint32_t addressLength = 0;
    bool truncated = false;
  };

  virtual ~NetlinkTransport() = default;
  // 0, or -1 after logging why (the kernel socket's lines).
  virtual int Open() = 0;
  virtual void Close() = 0;
  // Sends 'size' bytes to the kernel; 0, or -1 with errno set.
  virtual int Send(const void *data, size_t size) = 0;
  // Receives one datagram into 'buffer'; its length, or -1 with errno set.
  virtual ssize_t Receive(uint8_t *buffer, size_t size, Received *received) = 0;
};

// The NETLINK_XFRM socket of this process.
class NetlinkSocket : public NetlinkTransport {
 public:
  ~NetlinkSocket() override { Close(); }
  int Open() override;
  void Close() override;
  int Send(const void *data, size_t size) override;
  ssize_t Receive(uint8_t *buffer, size_t size, Received *received) override;

 private:
  int fd_ = -1;
};

// One request: header, body and attribute area in one zero-filled buffer
// on the caller's stack. It may hold key bytes: they are wiped when the
// request goes.
class NetlinkMessage {
 public:
  static const size_t kCapacity = 2560;

  // A request of 'type' with a zeroed body of 'bodySize' bytes and flags
  // NLM_F_REQUEST.
  NetlinkMessage(uint16_t type, size_t bodySize);
  ~NetlinkMessage();
  NetlinkMessage(const NetlinkMessage &) = delete;
  NetlinkMessage &operator=(const NetlinkMessage &) = delete;

  nlmsghdr *header() { return reinterpret_cast<nlmsghdr *>(buffer_); }
  const nlmsghdr *header() const { return reinterpret_cast<const nlmsghdr *>(buffer_); }
  template <typename T>
  T *body() {
    return reinterpret_cast<T *>(buffer_ + NLMSG_HDRLEN);
  }
  const uint8_t *data() const { return buffer_; }
  size_t size() const { return header()->nlmsg_len; }

  // Appends attribute 'type' with 'length' bytes of 'payload' while the
  // request stays within 'bound' bytes. 0, or -1 (logged) with the request
  // unchanged.
  int AddAttribute(uint32_t bound, uint16_t type, const void *payload, int length);

 private:
  alignas(8) uint8_t buffer_[kCapacity];
};

// Numbers 'request' with the next sequence number, sends it with
// NLM_F_ACK and waits for the kernel's answer. 0 on an acknowledgement,
// else -1 (logged), with the kernel's error number in errno when the
// kernel refused.
int NetlinkRequest(NetlinkTransport &transport, NetlinkMessage &request);

// Sends 'request' as a dump (NLM_F_DUMP) and appends the policies and SAs
// the kernel lists to '*objects'. 0, or -1 (logged).
int NetlinkDump(NetlinkTransport &transport, NetlinkMessage &request, std::vector<XfrmObject> *objects);

// Sends 'request' for one object by its key and waits for the kernel's
// answer. 0 with the object in '*object'; else -1 with errno set: the
// kernel's ENOENT or ESRCH (not logged) when it has no such object, another
// refusal or a broken answer logged.
int NetlinkGet(NetlinkTransport &transport, NetlinkMessage &request, XfrmObject *object);

// The number the next request takes.
uint32_t NetlinkNextSeq();

}  // namespace Vantic

#endif
