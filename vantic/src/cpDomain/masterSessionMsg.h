// What the apps on the physical master session share: routing a received
// message by its protocol id, and sending over the master session.
#ifndef VANTIC_CPDOMAIN_MASTERSESSIONMSG_H
#define VANTIC_CPDOMAIN_MASTERSESSIONMSG_H

#include <cstdint>
#include <functional>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "orvChannel/appKey.h"

namespace ORVChannel {
class CtrlSession;
}

namespace Vantic {

// Protocol 4 goes to 'sessionCtrl', 7 to 'update' (after the verbose
// "Recvd UPDATE" line); any other is logged and dropped. 'name' is the
// app's. Channel lock held.
void RouteMasterSessionMsg(const std::string &name, const uint8_t *msg, const ORVChannel::ControllerKey &key,
                           const std::function<void()> &sessionCtrl, const std::function<void()> &update);

// Sends the frame 'msg' over 'session' with its session id written, and
// takes it in every case. Without a ready session logs "Session is not
// ready" with 'tag' and frees it; a refused send resets the connection.
bool SendOverMasterSession(const boost::intrusive_ptr<ORVChannel::CtrlSession> &session, uint8_t *msg,
                           const std::string &name, const char *tag);

}  // namespace Vantic

#endif
