// The link to the host's Open vSwitch agent orv-agent: DpMsg frames (a 6-byte
// header and one serialized LcpDpMsg, common/dpMsg) over a Unix-domain stream
// socket, in both directions.
#ifndef VANTIC_FRAMEWORK_ORVADPLINK_H
#define VANTIC_FRAMEWORK_ORVADPLINK_H

#include <string>

#include "framework/dataplanePehklink.h"

namespace Vantic {

// Works as the kernel link does (DataplaneStreamLink) with the DpMsg header:
// the message handler gets each frame whole, header included, and finds the
// payload at byte 6 (DpMsgPayloadLenGet bytes). A frame handed to SendMsg
// must carry a total length of at least 6.
class OrvaDPLink : public DataplaneStreamLink {
 public:
  // The socket orv-agent listens on.
  static const char kDefaultPath[];

  // Opens nothing. 'peerAccount' is the uid besides root that orv-agent may
  // run as (0: root only).
  OrvaDPLink(const std::string &path, const MsgHandler &msgHandler, const StatusHandler &statusHandler,
             const CheckHandler &checkHandler, uid_t peerAccount = 0);
};

}  // namespace Vantic

#endif
