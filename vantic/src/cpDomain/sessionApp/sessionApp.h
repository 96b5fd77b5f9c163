// The session app (app type 257, "Session"): the host's sessions with its
// controllers.
//
// Its master-session protocol is not built yet. It keeps one controller
// session open per configured controller, so that every configured
// controller is connected, marks the sessions up and down as the channel's
// connection events arrive, and follows the controller list.
#ifndef VANTIC_CPDOMAIN_SESSIONAPP_SESSIONAPP_H
#define VANTIC_CPDOMAIN_SESSIONAPP_SESSIONAPP_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include "cpDomain/standInApp.h"
#include "orvChannel/configuration.h"
#include "orvChannel/ctrlSession.h"

namespace com {
namespace dravon {
namespace orv {
class ProductVersionMsg;
}
}  // namespace dravon
}  // namespace com

namespace Vantic {

// Created once at start-up when "session" is enabled; lives until the
// process ends. Everything below runs under the channel lock (Start takes
// it itself).
class SessionApp : public StandInApp {
 public:
  // Creates the app from its "config" subtree, keeps a copy of 'version'
  // for its session messages and registers the app with the app manager; a
  // second call stops the process.
  static void createInstance(const boost::property_tree::ptree &config,
                             const com::dravon::orv::ProductVersionMsg &version);
  // The app; before createInstance the process stops.
  static boost::intrusive_ptr<SessionApp> getInstance();

  // "INIT", "OPEN", "OPEN_ACK", "READY" for 0 to 3; "" for any other value.
  static std::string CPSessionStateName(uint32_t state);

  // Opens a session to every controller configured so far.
  void Start() override;
  // Connection events mark the sessions of their controllers up or down.
  void HandleEvent(const boost::intrusive_ptr<ORVChannel::Event> &event) override;

  // Follows a new controller list (already handed to the channel): a
  // controller that left or changed (address, port, peer name, certificate)
  // is announced down to all apps; sessions are opened to new controllers
  // and closed for those that left. The result is not used.
  bool UpdateControllerList(const std::vector<ORVChannel::ConnConfig> &list);

 private:
  SessionApp();

  void OpenSessions();

  std::vector<ORVChannel::ConnConfig> controllers_;
  std::map<ORVChannel::ControllerKey, boost::intrusive_ptr<ORVChannel::CtrlSession>> sessions_;
};

}  // namespace Vantic

#endif
