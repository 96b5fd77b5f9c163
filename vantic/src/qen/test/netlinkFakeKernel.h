// A kernel on the other side of a NetlinkTransport, for tests and
// benchmarks: it keeps every request's bytes and answers each with an
// NLMSG_ERROR record (0, or the errno scripted for it), after any datagrams
// a test puts before it; a dump request gets the listed objects and
// NLMSG_DONE, a get the one listed object of its key. The objects listed
// are those a test scripts and those the requests it acknowledged made; an
// acknowledged delete takes the objects it names off the list.
#ifndef VANTIC_QEN_TEST_NETLINKFAKEKERNEL_H
#define VANTIC_QEN_TEST_NETLINKFAKEKERNEL_H

#include <linux/netlink.h>
#include <linux/xfrm.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "qen/netlink.h"
#include "qen/netlinkReply.h"

namespace Vantic {
namespace test {

typedef std::vector<uint8_t> Bytes;

// One netlink message of 'type' numbered 'seq' with 'body' as payload.
inline Bytes NetlinkBytes(uint16_t type, uint32_t seq, const void *body, size_t size) {
  Bytes out(NLMSG_ALIGN(NLMSG_LENGTH(size)), 0);
  nlmsghdr header{static_cast<uint32_t>(NLMSG_LENGTH(size)), type, 0, seq, 0};
  std::memcpy(out.data(), &header, sizeof header);
  if (size != 0) std::memcpy(out.data() + NLMSG_HDRLEN, body, size);
  return out;
}

// Appends attribute 'type' to the message in 'bytes'.
inline void AppendAttribute(Bytes &bytes, uint16_t type, const void *payload, size_t size) {
  nlattr attr{static_cast<uint16_t>(NLA_HDRLEN + size), type};
  size_t at = NLMSG_ALIGN(bytes.size());
  bytes.resize(at + NLA_ALIGN(NLA_HDRLEN + size), 0);
  std::memcpy(bytes.data() + at, &attr, sizeof attr);
  std::memcpy(bytes.data() + at + NLA_HDRLEN, payload, size);
  uint32_t length = static_cast<uint32_t>(bytes.size());
  std::memcpy(bytes.data(), &length, sizeof length);
}

// The answer record to a request whose header is 'request': error 'error'
// (0 or a negative errno).
inline Bytes ErrorBytes(const nlmsghdr &request, int error) {
  nlmsgerr record{};
  record.error = error;
  record.msg = request;
  return NetlinkBytes(NLMSG_ERROR, request.nlmsg_seq, &record, sizeof record);
}

// A request as the fake kernel saw it: header, body, attributes in order.
struct SeenRequest {
  nlmsghdr header{};
  Bytes body;
  std::vector<std::pair<uint16_t, Bytes>> attributes;

  template <typename T>
  T Body() const {
    T value{};
    std::memcpy(&value, body.data(), std::min(sizeof value, body.size()));
    return value;
  }
  size_t Count(uint16_t type) const {
    size_t n = 0;
    for (const auto &a : attributes) n += a.first == type;
    return n;
  }
};

inline SeenRequest ParseRequest(const Bytes &bytes) {
  SeenRequest seen;
  std::memcpy(&seen.header, bytes.data(), sizeof seen.header);
  size_t bodySize = 0;
  switch (seen.header.nlmsg_type) {
    case XFRM_MSG_NEWPOLICY:
      bodySize = sizeof(xfrm_userpolicy_info);
      break;
    case XFRM_MSG_DELPOLICY:
    case XFRM_MSG_GETPOLICY:
      bodySize = sizeof(xfrm_userpolicy_id);
      break;
    case XFRM_MSG_NEWSA:
      bodySize = sizeof(xfrm_usersa_info);
      break;
    case XFRM_MSG_DELSA:
    case XFRM_MSG_GETSA:
      bodySize = sizeof(xfrm_usersa_id);
      break;
    default:
      bodySize = 0;
  }
  size_t end = std::min<size_t>(seen.header.nlmsg_len, bytes.size());
  size_t at = NLMSG_HDRLEN + bodySize;
  seen.body.assign(bytes.begin() + NLMSG_HDRLEN, bytes.begin() + std::min(at, end));
  at = NLMSG_ALIGN(at);
  while (at + NLA_HDRLEN <= end) {
    nlattr attr;
    std::memcpy(&attr, bytes.data() + at, sizeof attr);
    if (attr.nla_len < NLA_HDRLEN || at + attr.nla_len > end) break;
    seen.attributes.emplace_back(attr.nla_type,
                                 Bytes(bytes.begin() + at + NLA_HDRLEN, bytes.begin() + at + attr.nla_len));
    at += NLA_ALIGN(attr.nla_len);
  }
  return seen;
}

class FakeKernel : public NetlinkTransport {
 public:
  int Open() override { return openResult; }
  void Close() override {}
  int Send(const void *data, size_t size) override {
    if (sendError != 0) {
      errno = sendError;
      return -1;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    if (keepRequests) requests.emplace_back(bytes, bytes + size);
    nlmsghdr header;
    std::memcpy(&header, data, sizeof header);
    for (Bytes &noise : before) {
      Datagram d{noise, 0};
      // A placeholder sequence number takes the request's.
      nlmsghdr *h = reinterpret_cast<nlmsghdr *>(d.bytes.data());
      if (h->nlmsg_seq == kRequestSeq) h->nlmsg_seq = header.nlmsg_seq;
      d.senderPort = noiseSender;
      queue_.push_back(d);
    }
    before.clear();
    if (header.nlmsg_flags & NLM_F_DUMP) {
      const std::vector<Bytes> &objects = header.nlmsg_type == XFRM_MSG_GETPOLICY ? dumpPolicies : dumpSas;
      Datagram d;
      for (Bytes object : objects) {
        nlmsghdr *h = reinterpret_cast<nlmsghdr *>(object.data());
        h->nlmsg_seq = header.nlmsg_seq;
        h->nlmsg_flags = NLM_F_MULTI;
        d.bytes.insert(d.bytes.end(), object.begin(), object.end());
      }
      Bytes done = NetlinkBytes(NLMSG_DONE, header.nlmsg_seq, "\0\0\0\0", 4);
      d.bytes.insert(d.bytes.end(), done.begin(), done.end());
      queue_.push_back(d);
      return 0;
    }
    if (header.nlmsg_type == XFRM_MSG_GETPOLICY || header.nlmsg_type == XFRM_MSG_GETSA) {
      // Answered from the list, as the kernel does: the one object of the
      // key asked for, or the error it gives for none.
      const SeenRequest seen = ParseRequest(Bytes(bytes, bytes + size));
      std::vector<Bytes> &list = header.nlmsg_type == XFRM_MSG_GETPOLICY ? dumpPolicies : dumpSas;
      auto named = std::find_if(list.begin(), list.end(), [&](const Bytes &b) { return Names(seen, Decode(b)); });
      if (named == list.end()) {
        queue_.push_back(Datagram{ErrorBytes(header, header.nlmsg_type == XFRM_MSG_GETPOLICY ? -ENOENT : -ESRCH), 0});
      } else {
        Bytes object = *named;
        reinterpret_cast<nlmsghdr *>(object.data())->nlmsg_seq = header.nlmsg_seq;
        queue_.push_back(Datagram{object, 0});
      }
      return 0;
    }
    int error = 0;
    if (!errors.empty()) {
      error = errors.front();
      errors.pop_front();
    }
    queue_.push_back(Datagram{ErrorBytes(header, -error), 0});
    if (error == 0) Keep(Bytes(bytes, bytes + size));
    return 0;
  }
  ssize_t Receive(uint8_t *buffer, size_t size, Received *received) override {
    if (queue_.empty()) return 0;  // nothing more: "EOF"
    Datagram d = queue_.front();
    queue_.pop_front();
    size_t n = std::min(size, d.bytes.size());
    std::memcpy(buffer, d.bytes.data(), n);
    answered += n;
    received->senderPort = d.senderPort;
    received->addressLength = sizeof(sockaddr_nl);
    received->truncated = n < d.bytes.size();
    return static_cast<ssize_t>(n);
  }

  std::vector<SeenRequest> Seen() const {
    std::vector<SeenRequest> out;
    for (const Bytes &b : requests) out.push_back(ParseRequest(b));
    return out;
  }

  static const uint32_t kRequestSeq = 0xfffffffe;

  // One listed object as the agent's dump reader sees it.
  static XfrmObject Decode(Bytes entry) {
    reinterpret_cast<nlmsghdr *>(entry.data())->nlmsg_seq = 0;
    std::vector<XfrmObject> out;
    DecodeXfrmDump(entry.data(), entry.size(), 0, 0, &out);
    return out.empty() ? XfrmObject() : out.front();
  }

  int openResult = 0;
  int sendError = 0;
  bool keepRequests = true;
  std::vector<Bytes> requests;
  std::deque<int> errors;     // per request: 0 acknowledges, else that errno
  std::vector<Bytes> before;  // datagrams ahead of the next answer
  uint32_t noiseSender = 0;   // their sender's port id
  std::vector<Bytes> dumpPolicies, dumpSas;
  size_t answered = 0;  // bytes received from it so far

 private:
  struct Datagram {
    Bytes bytes;
    uint32_t senderPort = 0;
  };
  // What an acknowledged request 'request' does to the listed objects.
  void Keep(const Bytes &request) {
    const SeenRequest seen = ParseRequest(request);
    const uint16_t type = seen.header.nlmsg_type;
    if (type == XFRM_MSG_NEWPOLICY) dumpPolicies.push_back(request);
    if (type == XFRM_MSG_NEWSA) dumpSas.push_back(request);
    if (type != XFRM_MSG_DELPOLICY && type != XFRM_MSG_DELSA) return;
    std::vector<Bytes> &list = type == XFRM_MSG_DELPOLICY ? dumpPolicies : dumpSas;
    for (auto it = list.begin(); it != list.end();) {
      it = Names(seen, Decode(*it)) ? list.erase(it) : it + 1;
    }
  }
  // Whether the get or delete 'seen' names listed object 'o': by selector,
  // direction and mark for a policy; by destination, SPI, protocol and mark
  // for an SA (no mark asked for names an unmarked object).
  static bool Names(const SeenRequest &seen, const XfrmObject &o) {
    xfrm_mark mark{};
    for (const auto &a : seen.attributes) {
      if (a.first == XFRMA_MARK) std::memcpy(&mark, a.second.data(), std::min(sizeof mark, a.second.size()));
    }
    bool sameMark = o.hasMark ? o.mark.v == mark.v && o.mark.m == mark.m : mark.v == 0 && mark.m == 0;
    const uint16_t type = seen.header.nlmsg_type;
    if (type == XFRM_MSG_DELPOLICY || type == XFRM_MSG_GETPOLICY) {
      xfrm_userpolicy_id id = seen.Body<xfrm_userpolicy_id>();
      return o.policy && sameMark && o.dir == id.dir && std::memcmp(&o.selector, &id.sel, sizeof id.sel) == 0;
    }
    xfrm_usersa_id id = seen.Body<xfrm_usersa_id>();
    return !o.policy && sameMark && std::memcmp(&o.daddr, &id.daddr, sizeof id.daddr) == 0 && o.spi == id.spi &&
           o.proto == id.proto;
  }

  std::deque<Datagram> queue_;
};

}  // namespace test
}  // namespace Vantic

#endif
