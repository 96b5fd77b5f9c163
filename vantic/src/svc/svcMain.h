// The edge-services module of the publish/subscribe app: each delivery for
// module 3 becomes one LcpEdgeServicesUpdateMsg on data-plane sink 5.
#ifndef VANTIC_SVC_SVCMAIN_H
#define VANTIC_SVC_SVCMAIN_H

#include <cstdint>
#include <string>

#include "cpDomain/pigeon/pigeonModule.h"
#include "cpDomain/pigeon/pigeonReceiver.h"

namespace Vantic {

class SvcMain;

class SvcReceiver : public PigeonReceiver {
 public:
  explicit SvcReceiver(SvcMain *owner) : owner_(owner) {}

  void OnUpdate(const Uuid &publisher, const PigeonProto::AtomicUpdateVersionMsg &version,
                const PigeonUpdateContainer &changes) override;
  std::string GetName() const override { return name_; }
  uint32_t GetReceiverModuleId() const override { return kPigeonModuleServices; }

 private:
  SvcMain *owner_;
  const std::string name_ = "SvcReceiver";
};

class SvcRealizer {
 public:
  virtual ~SvcRealizer() = default;
  // Sends the changes to the data plane; 0 for success, 1 when an item
  // was left out because it does not parse.
  int Realize(const PigeonUpdateContainer &changes);
};

// Created once by start-up with the app; attaches its receiver to the
// app's dispatcher.
class SvcMain : public PigeonModule<SvcMain> {
 public:
  virtual ~SvcMain() = default;
  int Realize(const PigeonUpdateContainer &changes) { return realizer_.Realize(changes); }
  SvcReceiver &Receiver() { return receiver_; }

 private:
  friend class PigeonModule<SvcMain>;
  explicit SvcMain(const boost::intrusive_ptr<PigeonApp> &pigeon);

  SvcReceiver receiver_;
  SvcRealizer realizer_;
};

}  // namespace Vantic

#endif
