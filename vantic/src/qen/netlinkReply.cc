/*
 * Walks the messages packed into one netlink datagram and turns them into an acknowledgement, a
 * list of XFRM objects or a single object. The two walking decoders share one loop: check the
 * header's length against the bytes left, act only on messages from port 0 with the awaited
 * sequence number, then step to the next one. In a dump, ReadObject takes the fixed body and hands
 * what follows to ReadAttributes. DecodeXfrmGet runs the dump decoder over a list of its own and
 * translates the outcome.
 */
#include "qen/netlinkReply.h"

#include <linux/netlink.h>

#include <cstring>

namespace Vantic {

namespace {

const size_t kHeader = sizeof(nlmsghdr);
// The error number and the offending request's header.
const size_t kErrorRecord = sizeof(nlmsgerr);
const size_t kAttrHeader = 4;

// Netlink lengths leave out the padding up to a multiple of four: 37 becomes 40, 40 stays 40.
size_t Align4(size_t n) { return (n + 3) & ~size_t(3); }

// The errno of a kernel error record (negative there); INT_MIN has no
// positive twin.
int KernelError(int error) { return error == INT32_MIN ? INT32_MAX : (error < 0 ? -error : error); }

// The step from one message or attribute to the next; never beyond 'left'.
size_t Step(size_t length, size_t left) { return Align4(length) > left ? left : Align4(length); }

// Copies the value out, so 'at' needs no alignment; the caller must have checked that sizeof(T)
// bytes are there.
template <typename T>
T Read(const uint8_t *at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Reads the attributes of one dump object; false when one does not fit.
bool ReadAttributes(const uint8_t *at, size_t left, XfrmObject *object) {
  while (left >= kAttrHeader) {
    uint16_t length = Read<uint16_t>(at);
    uint16_t type = Read<uint16_t>(at + 2);
    // A length below the header would make the payload size wrap, and a length of 0 would never
    // advance the loop.
    if (length < kAttrHeader || length > left) {
      return false;
    }
    const uint8_t *payload = at + kAttrHeader;
    size_t size = length - kAttrHeader;
    if (type == XFRMA_MARK && size >= sizeof(xfrm_mark)) {
      object->hasMark = true;
      object->mark = Read<xfrm_mark>(payload);
    } else if (type == XFRMA_TMPL && size >= sizeof(xfrm_user_tmpl) && !object->hasTemplate) {
      // Only the first template counts. A policy's own body has no SPI or protocol, so both come
      // from here.
      xfrm_user_tmpl tmpl = Read<xfrm_user_tmpl>(payload);
      object->hasTemplate = true;
      object->reqid = tmpl.reqid;
      object->proto = tmpl.id.proto;
      object->spi = tmpl.id.spi;
    }
    size_t step = Step(length, left);
    at += step;
    left -= step;
  }
  return true;
}

// One dump object of 'size' payload bytes; false when it does not fit.
bool ReadObject(uint16_t type, const uint8_t *payload, size_t size, XfrmObject *object) {
  // Any other type is read as an SA, so callers must pass only the two object types.
  if (type == XFRM_MSG_NEWPOLICY) {
    if (size < sizeof(xfrm_userpolicy_info)) {
      return false;
    }
    xfrm_userpolicy_info info = Read<xfrm_userpolicy_info>(payload);
    object->policy = true;
    object->selector = info.sel;
    object->dir = info.dir;
    object->family = info.sel.family;
    size_t body = Align4(sizeof info);
    // Testing 'body' first keeps the subtraction from wrapping; an object without attributes is
    // complete.
    return body >= size || ReadAttributes(payload + body, size - body, object);
  }
  if (size < sizeof(xfrm_usersa_info)) {
    return false;
  }
  xfrm_usersa_info info = Read<xfrm_usersa_info>(payload);
  object->daddr = info.id.daddr;
  object->spi = info.id.spi;
  object->proto = info.id.proto;
  object->saddr = info.saddr;
  object->family = info.family;
  object->reqid = info.reqid;
  size_t body = Align4(sizeof info);
  return body >= size || ReadAttributes(payload + body, size - body, object);
}

}  // namespace

NetlinkAck DecodeNetlinkAck(const uint8_t *data, size_t size, uint32_t seq, uint32_t senderPort, bool truncated) {
  NetlinkAck ack;
  size_t left = size;
  const uint8_t *at = data;
  while (left >= kHeader) {
    nlmsghdr header = Read<nlmsghdr>(at);
    if (header.nlmsg_len < kHeader || header.nlmsg_len > left) {
      // The length reported is the one the header claims, not the bytes received.
      ack.kind = truncated ? NetlinkAck::kTruncated : NetlinkAck::kMalformed;
      ack.length = header.nlmsg_len;
      return ack;
    }
    if (senderPort == 0 && header.nlmsg_seq == seq) {
      if (header.nlmsg_type == NLMSG_ERROR) {
        // Cannot wrap, as the length was checked above; a full record needs 16 + 20 = 36 bytes.
        if (header.nlmsg_len - kHeader < kErrorRecord) {
          ack.kind = NetlinkAck::kErrorTruncated;
          return ack;
        }
        int error = Read<int>(at + kHeader);
        if (error == 0) {
          ack.kind = NetlinkAck::kAcked;
          return ack;
        }
        ack.kind = NetlinkAck::kRefused;
        // A record holding -17 is reported as 17, EEXIST.
        ack.error = KernelError(error);
        return ack;
      }
      ++ack.unexpected;
    }
    size_t step = Step(header.nlmsg_len, left);
    at += step;
    left -= step;
  }
  // Truncation wins over leftover bytes, which it would explain. With neither, the kind stays
  // kWaiting.
  if (truncated) {
    ack.kind = NetlinkAck::kMessageTruncated;
  } else if (left != 0) {
    ack.kind = NetlinkAck::kRemnant;
    ack.length = static_cast<uint32_t>(left);
  }
  return ack;
}

XfrmDump DecodeXfrmDump(const uint8_t *data, size_t size, uint32_t seq, uint32_t senderPort,
                        std::vector<XfrmObject> *out) {
  XfrmDump dump;
  size_t left = size;
  const uint8_t *at = data;
  while (left >= kHeader) {
    nlmsghdr header = Read<nlmsghdr>(at);
    if (header.nlmsg_len < kHeader || header.nlmsg_len > left) {
      dump.kind = XfrmDump::kMalformed;
      return dump;
    }
    if (senderPort == 0 && header.nlmsg_seq == seq) {
      const uint8_t *payload = at + kHeader;
      size_t payloadSize = header.nlmsg_len - kHeader;
      if (header.nlmsg_type == NLMSG_DONE) {
        dump.kind = XfrmDump::kDone;
        return dump;
      }
      if (header.nlmsg_type == NLMSG_ERROR) {
        // Unlike the acknowledgement, this needs only the error number, not the whole record.
        if (payloadSize < sizeof(int)) {
          dump.kind = XfrmDump::kMalformed;
          return dump;
        }
        int error = Read<int>(payload);
        // An error of 0 does not end the dump; the walk goes on.
        if (error != 0) {
          dump.kind = XfrmDump::kRefused;
          dump.error = KernelError(error);
          return dump;
        }
      } else if (header.nlmsg_type == XFRM_MSG_NEWPOLICY || header.nlmsg_type == XFRM_MSG_NEWSA) {
        XfrmObject object;
        if (!ReadObject(header.nlmsg_type, payload, payloadSize, &object)) {
          dump.kind = XfrmDump::kMalformed;
          return dump;
        }
        // Objects appended before a later message fails stay in '*out'.
        out->push_back(object);
      }
    }
    size_t step = Step(header.nlmsg_len, left);
    at += step;
    left -= step;
  }
  if (left != 0) {
    dump.kind = XfrmDump::kMalformed;
  }
  return dump;
}

XfrmGet DecodeXfrmGet(const uint8_t *data, size_t size, uint32_t seq, uint32_t senderPort, XfrmObject *out) {
  // Collected apart, so '*out' changes only when an object is found.
  std::vector<XfrmObject> objects;
  XfrmDump dump = DecodeXfrmDump(data, size, seq, senderPort, &objects);
  XfrmGet get;
  switch (dump.kind) {
    case XfrmDump::kRefused:
      get.kind = XfrmGet::kRefused;
      get.error = dump.error;
      return get;
    case XfrmDump::kMalformed:
    case XfrmDump::kDone:
      get.kind = XfrmGet::kMalformed;
      return get;
    case XfrmDump::kMore:
      break;
  }
  // An empty list leaves kWaiting, so the caller receives again.
  if (!objects.empty()) {
    *out = objects.front();
    get.kind = XfrmGet::kFound;
  }
  return get;
}

}  // namespace Vantic
