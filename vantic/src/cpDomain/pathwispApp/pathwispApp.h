// The packet-trace app (app type 1026, "Pathwisp"): relays trace requests
// from the master controller to the data plane as raw bytes, and frames
// the data plane's trace results for the master, over the configuration
// app's session. It parses nothing.
#ifndef VANTIC_CPDOMAIN_PATHWISPAPP_PATHWISPAPP_H
#define VANTIC_CPDOMAIN_PATHWISPAPP_PATHWISPAPP_H

#include <cstdint>
#include <string>

#include <boost/intrusive_ptr.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include "orvChannel/app.h"

namespace Vantic {

// Built by start-up for the app name "pathwisp" and registered by it. Runs
// under the channel lock.
class PathwispApp : public ORVChannel::ExtendedApp {
 public:
  // 'config' is the app's "config" subtree, not read.
  explicit PathwispApp(const boost::property_tree::ptree &config);
  explicit PathwispApp(const ORVChannel::AppKey &key);

  // The app registered under (1026, 0); its absence stops the process.
  static boost::intrusive_ptr<PathwispApp> GetInstance();

  const std::string &GetName() const override { return name_; }
  void Start() override;
  void Stop() override;
  void HandleEvent(const boost::intrusive_ptr<ORVChannel::Event> &) override {}
  // An UPDATE from the master session goes to the data-plane sink 1.
  void ReceiveMsg(const uint8_t *msg, uint32_t length, const ORVChannel::ControllerKey &key) override;

  // The control-plane sink's target for traces from the data plane: one
  // frame to the master controller.
  void SendMsgToController(const void *data, uint32_t length);

 private:
  std::string name_ = "Pathwisp";
};

}  // namespace Vantic

#endif
