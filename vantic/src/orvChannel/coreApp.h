// The core app (app type 0): the HELLO that both ends of every controller
// connection send once to agree on version, parameters and app features,
// and the keepalive that keeps an idle connection alive and finds a dead
// one.
#ifndef VANTIC_ORVCHANNEL_COREAPP_H
#define VANTIC_ORVCHANNEL_COREAPP_H

#include <cstdint>
#include <memory>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "framework/textUtil.h"
#include "orvChannel/app.h"
#include "orvChannel/helloMsg.h"

namespace ORVChannel {

class AppManager;
struct LogArg;
class CtrlConnPool;
template <typename T>
class AsyncTimer;

// The HELLO's values, starting from those in force.
struct HelloParams {
  uint16_t maxPktLen = 0;
  uint16_t announcedMaxPktLen = 0;  // this controller's own value, 0 when not sent
  uint16_t keepAlive = 0;
  uint32_t msgFrequency = 0;
  uint32_t sliceLength = 0;
  Vantic::Uuid nodeUuid;
  const HelloItem *features = nullptr;  // the last feature container
};

// Protocol ids of the core app's messages.
const uint16_t kCoreProtoHello = 1;
const uint16_t kCoreProtoKeepAlive = 2;

// Created once by IOWorker::StartAll, last of the channel singletons, and
// registered under (0, 0). Every operation runs under the channel lock:
// the message, event and connection paths call it with the lock held, and
// the keepalive tick takes it itself.
class CoreApp : public App {
 public:
  // Creates the core app and registers it; a second call stops the
  // process.
  static boost::intrusive_ptr<CoreApp> CreateInstance();
  // The core app; before CreateInstance the process stops.
  static boost::intrusive_ptr<CoreApp> GetInstance();

  ~CoreApp() override;

  const std::string &GetName() const override { return name_; }
  // Arms the keepalive tick (once).
  void Start() override;
  // Lets the tick already armed run once more, without re-arming.
  void Stop() override;
  void HandleEvent(const boost::intrusive_ptr<Event> &event) override;
  void ReceiveMsg(const uint8_t *msg, uint32_t length, const ControllerKey &key) override;

  // Queues this host's HELLO on the connection of 'key' (which has just
  // come up); a refusal resets the connection.
  void SendHello(const ControllerKey &key);
  // Decodes a controller's HELLO, logs each TLV and applies it when every
  // part is valid.
  void HandleHello(const uint8_t *msg, uint32_t length, const ControllerKey &key);
  // Puts the values of an accepted HELLO in force and marks the exchange.
  void ApplyHello(const HelloParams &params, const ControllerKey &key);
  // Posts the ready event once both HELLOs of 'key' are through.
  void OnControllerReady(const ControllerKey &key);
  // The keepalive tick, on an I/O thread.
  void CheckKeepAlive();

  // New messages, owned by the caller.
  uint8_t *BuildHelloMsg(uint32_t instance);
  uint8_t *BuildKeepAliveMsg();

  // Microseconds between two keepalive ticks.
  uint32_t GetCheckInterval() const { return checkInterval_; }

 private:
  CoreApp();
  // The error line of a TLV of 'type' whose value is too short.
  static void LogShortHelloValue(uint16_t type, const LogArg &name, const LogArg &peer);

  const std::string name_;
  uint32_t checkInterval_;
  const uint8_t ticksPerInterval_;
  boost::intrusive_ptr<AppManager> appManager_;
  boost::intrusive_ptr<CtrlConnPool> pool_;
  std::shared_ptr<AsyncTimer<CoreApp>> checkConnectionTimer_;
};

}  // namespace ORVChannel

#endif
