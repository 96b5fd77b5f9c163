// Reading what the kernel sends back on an XFRM netlink socket: the
// acknowledgement of one request, and the objects of a policy or SA dump.
// Pure functions from bytes to a result; every length is checked against
// what is left, nothing is logged (the caller does).
#ifndef VANTIC_QEN_NETLINKREPLY_H
#define VANTIC_QEN_NETLINKREPLY_H

#include <linux/xfrm.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Vantic {

// What one received datagram says about the request numbered 'seq'.
struct NetlinkAck {
  enum Kind {
    kAcked,             // NLMSG_ERROR with error 0
    kRefused,           // NLMSG_ERROR with a kernel error: 'error' (positive errno)
    kWaiting,           // nothing for the request in it: receive again
    kMalformed,         // a message length below a header or beyond what is left: 'length'
    kTruncated,         // the same, in a datagram the receive reported truncated
    kErrorTruncated,    // an error record shorter than 20 bytes
    kRemnant,           // 'length' bytes left behind the last whole message
    kMessageTruncated,  // every message walked, but the datagram was truncated: receive again
  };
  Kind kind = kWaiting;
  int error = 0;
  uint32_t length = 0;
  // Messages for the request that are not error records (walked past).
  uint32_t unexpected = 0;
};

// Decodes the 'size' bytes at 'data', received from port id 'senderPort'
// ('truncated' when the receive reported MSG_TRUNC). Only messages of the
// kernel (port id 0) numbered 'seq' count.
NetlinkAck DecodeNetlinkAck(const uint8_t *data, size_t size, uint32_t seq, uint32_t senderPort, bool truncated);

// One object of a dump, as far as a delete needs it.
struct XfrmObject {
  bool policy = false;  // else an SA
  // A policy's selector and direction; for an SA its id and source.
  xfrm_selector selector{};
  uint8_t dir = 0;
  xfrm_address_t daddr{};
  xfrm_address_t saddr{};
  uint32_t spi = 0;  // network order
  uint8_t proto = 0;
  uint16_t family = 0;
  // The SA's reqid, or the first template's for a policy.
  uint32_t reqid = 0;
  bool hasTemplate = false;
  bool hasMark = false;
  xfrm_mark mark{};
};

struct XfrmDump {
  enum Kind {
    kMore,       // objects appended, the dump goes on: receive again
    kDone,       // NLMSG_DONE seen
    kRefused,    // the kernel refused the dump: 'error'
    kMalformed,  // a length that does not fit: the dump is unusable
  };
  Kind kind = kMore;
  int error = 0;
};

// Appends to '*out' the policies (XFRM_MSG_NEWPOLICY) and SAs
// (XFRM_MSG_NEWSA) of one datagram of the dump numbered 'seq'.
XfrmDump DecodeXfrmDump(const uint8_t *data, size_t size, uint32_t seq, uint32_t senderPort,
                        std::vector<XfrmObject> *out);

// What one datagram says about a request for one object by its key
// (XFRM_MSG_GETPOLICY or XFRM_MSG_GETSA without NLM_F_DUMP).
struct XfrmGet {
  enum Kind {
    kFound,      // the object, in '*out'
    kRefused,    // the kernel refused: 'error' (ENOENT or ESRCH when it has none)
    kWaiting,    // nothing for the request in it: receive again
    kMalformed,  // a length that does not fit, or a dump's end that answers no such request
  };
  Kind kind = kWaiting;
  int error = 0;
};

// Reads the kernel's answer numbered 'seq' to such a request; the first
// object it holds goes to '*out'.
XfrmGet DecodeXfrmGet(const uint8_t *data, size_t size, uint32_t seq, uint32_t senderPort, XfrmObject *out);

}  // namespace Vantic

#endif
