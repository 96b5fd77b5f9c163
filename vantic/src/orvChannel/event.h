// Events that the channel delivers to apps through AppManager::PostEvent.
// Shared through intrusive pointers; the last reference frees the event.
// Fields are set by the poster before posting and only read afterwards.
#ifndef VANTIC_ORVCHANNEL_EVENT_H
#define VANTIC_ORVCHANNEL_EVENT_H

#include <cstdint>
#include <memory>

#include "orvChannel/appKey.h"
#include "orvChannel/refCounter.h"

namespace ORVChannel {

// Values of Event::Category.
const uint32_t kEventCtrlConn = 0;  // a CtrlConnEvent
const uint32_t kEventSupport = 2;   // a SupportEvent

// Values of CtrlConnEvent's status.
const uint32_t kCtrlConnReady = 0;  // both HELLOs exchanged
const uint32_t kCtrlConnDown = 1;

class Event : public RefCounter<Event> {
 public:
  // An event for every app ('target' null) or for the app 'target' names.
  Event(uint32_t category, uint32_t eventStatus, const AppKey *eventTarget = nullptr)
      : Category(category),
        target(eventTarget ? new AppKey(*eventTarget) : nullptr),
        IsAllApp(eventTarget == nullptr),
        status(eventStatus) {}

  uint32_t Category;
  std::unique_ptr<AppKey> target;  // present when IsAllApp is false
  bool IsAllApp;
  uint32_t status;
};

// The support dump: for every app, status 0.
class SupportEvent : public Event {
 public:
  SupportEvent() : Event(kEventSupport, 0) {}
};

// A controller connection became ready (kCtrlConnReady) or went down
// (kCtrlConnDown).
class CtrlConnEvent : public Event {
 public:
  // For every app.
  CtrlConnEvent(const ControllerKey &key, uint32_t connStatus) : Event(kEventCtrlConn, connStatus), ctrlKey(key) {}
  // For the app 'app' alone.
  CtrlConnEvent(const ControllerKey &key, uint32_t connStatus, const AppKey &app)
      : Event(kEventCtrlConn, connStatus, &app), ctrlKey(key) {}

  ControllerKey ctrlKey;
};

}  // namespace ORVChannel

#endif
