// The publish/subscribe app (app type 1027, instance 0, "Pigeon"): takes
// the physical master controller's pigeon messages to its dispatcher, and
// follows the master session with its dispatcher and publisher. The
// firewall, edge-service and encryption modules attach to its dispatcher.
#ifndef VANTIC_CPDOMAIN_PIGEON_PIGEONAPP_H
#define VANTIC_CPDOMAIN_PIGEON_PIGEONAPP_H

#include <cstdint>
#include <string>

#include <boost/intrusive_ptr.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include "cpDomain/pigeon/pigeonDispatcher.h"
#include "cpDomain/pigeon/publisher.h"
#include "orvChannel/app.h"
#include "orvChannel/ctrlSession.h"

namespace Vantic {

// Built by start-up for the app name "pigeon" and registered by it. Runs
// under the channel lock; its master-session pointer has no other guard.
class PigeonApp : public ORVChannel::ExtendedApp {
 public:
  // Deduplication off.
  PigeonApp();
  // 'config' is the app's "config" subtree; "deduplicate" (a boolean,
  // false otherwise) goes to the dispatcher.
  explicit PigeonApp(const boost::property_tree::ptree &config);
  // For tests: the publisher sends through 'sender'.
  PigeonApp(const boost::property_tree::ptree &config, const Publisher::FrameSender &sender);
  ~PigeonApp() override;

  const std::string &GetName() const override { return name_; }
  void Start() override;
  void HandleEvent(const boost::intrusive_ptr<ORVChannel::Event> &event) override;
  void ReceiveMsg(const uint8_t *msg, uint32_t length, const ORVChannel::ControllerKey &key) override;
  uint8_t GetFeatureVersion() override { return 1; }

  // Registered with the control-plane domain manager: 0 up, 1 down.
  void OnPhysicalMasterSessionStatus(const boost::intrusive_ptr<ORVChannel::CtrlSession> &session, uint32_t status);

  PigeonDispatcher &Dispatcher() { return dispatcher_; }
  Publisher &GetPublisher() { return publisher_; }

 private:
  const std::string name_ = "Pigeon";
  PigeonDispatcher dispatcher_;
  Publisher publisher_;
  boost::intrusive_ptr<ORVChannel::CtrlSession> master_;
};

}  // namespace Vantic

#endif
