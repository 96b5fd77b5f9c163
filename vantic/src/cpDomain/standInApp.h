// The shared body of the controller apps whose own message handling is not
// built yet: each keeps its app type and name (instance 0), logs the events
// that reach it and drops its messages. Runs under the channel lock like
// every app.
#ifndef VANTIC_CPDOMAIN_STANDINAPP_H
#define VANTIC_CPDOMAIN_STANDINAPP_H

#include <cstdint>
#include <string>

#include "orvChannel/app.h"

namespace Vantic {

class StandInApp : public ORVChannel::ExtendedApp {
 public:
  StandInApp(uint16_t appType, const char *name) : ExtendedApp(appType, 0), name_(name) {}

  const std::string &GetName() const override { return name_; }
  void HandleEvent(const boost::intrusive_ptr<ORVChannel::Event> &event) override;
  void ReceiveMsg(const uint8_t *msg, uint32_t length, const ORVChannel::ControllerKey &key) override;

 private:
  std::string name_;
};

}  // namespace Vantic

#endif
