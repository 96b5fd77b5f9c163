/*
 * Configures the shared stream link for DpMsg frames: one constant table gives the header size,
 * the way to read a frame's length, the limits and the log texts, and the constructor passes it to
 * DataplaneStreamLink with the caller's path and handlers.
 */
#include "framework/orvaDPLink.h"

#include "dpMsg/dpMsg.h"
#include "framework/logger.h"

namespace Vantic {

const char OrvaDPLink::kDefaultPath[] = "/var/run/dravon/orv-agent/orva_link";

namespace {

uint32_t FrameLengthOf(const unsigned char *header) { return DpMsgTotalLenGet(header); }

// The values are matched to the members of StreamLinkTraits by position, so a change of order
// there must be mirrored here; two texts swapped by mistake may still compile.
const StreamLinkTraits kOrvaTraits = {
    kDpMsgHdrLen,
    FrameLengthOf,
    kDpMsgMaxLen,
    kDpMsgHdrLen,
    true,
    true,
    "Could not open %1 socket: %2",
    "errorCode:LCP00115",
    "Could not connect to %1 socket (\"%2\")",
    "errorCode:LCP00116",
    "errorCode:LCP00117",
    "errorCode:LCP00120",
    "OrvaDPLink reopen scheduled",
    "OrvaDPLink: failed to put a message into queue",
    "OrvaDPLink: get a message from controller",
    "OrvaDPLink: sending %1 bytes to kernel",
    "OrvaDPLink link down",
    LVL_VERBOSE,
    "",
    "OrvaDPLink %1: poll error: %2:%3",
    "OrvaDPLink %1: recv error: %2:%3",
    "errorCode:LCP00119",
    "OrvaDPLink %1: recv 0 byte header, the peer has performed an orderly shutdown",
    "OrvaDPLink %1: recv 0 byte body, the peer has performed an orderly shutdown",
    "OrvaDPLink %1: received %2 byte from kernel",
    "OrvaDPLink %1: invalid frame length %2",
};

}  // namespace

OrvaDPLink::OrvaDPLink(const std::string &path, const MsgHandler &msgHandler, const StatusHandler &statusHandler,
                       const CheckHandler &checkHandler, uid_t peerAccount)
    : DataplaneStreamLink(kOrvaTraits, path, msgHandler, statusHandler, checkHandler, peerAccount) {}

}  // namespace Vantic
