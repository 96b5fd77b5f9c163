/*
 * Logs an event's category, or a message's length and sender, at verbose level and does nothing
 * more with either, so an app built on it changes no state here.
 */
#include "cpDomain/standInApp.h"

#include "framework/logger.h"
#include "orvChannel/event.h"

namespace Vantic {

using ORVChannel::LogArg;

void StandInApp::HandleEvent(const boost::intrusive_ptr<ORVChannel::Event> &event) {
  VANTIC_LOG(LVL_VERBOSE, "%1: got event category %2", LogArg::FromString(name_), LogArg::FromUInt(event->Category));
}

void StandInApp::ReceiveMsg(const uint8_t *, uint32_t length, const ORVChannel::ControllerKey &key) {
  VANTIC_LOG(LVL_VERBOSE, "%1: message of %2 bytes from %3 dropped", LogArg::FromString(name_),
             LogArg::FromUInt(length), LogArg::FromString(key.ToString()));
}

}  // namespace Vantic
