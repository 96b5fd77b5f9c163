// The firewall module of the publish/subscribe app: each delivery for
// module 1 becomes one LcpFirewallUpdateMsg on data-plane sink 3.
#ifndef VANTIC_DFW_DFWMAIN_H
#define VANTIC_DFW_DFWMAIN_H

#include <cstdarg>
#include <cstdint>
#include <string>

#include "cpDomain/pigeon/pigeonModule.h"
#include "cpDomain/pigeon/pigeonReceiver.h"

namespace Vantic {

class DfwMain;

// Lives inside DfwMain; its count stays 0.
class DfwReceiver : public PigeonReceiver, public RefCounter<DfwReceiver> {
 public:
  explicit DfwReceiver(DfwMain *owner) : owner_(owner) {}
  virtual ~DfwReceiver() = default;

  void OnUpdate(const Uuid &publisher, const PigeonProto::AtomicUpdateVersionMsg &version,
                const PigeonUpdateContainer &changes) override;
  std::string GetName() const override { return name_; }
  uint32_t GetReceiverModuleId() const override { return kPigeonModuleFirewall; }

 private:
  DfwMain *owner_;
  const std::string name_ = "DfwReceiver";
};

class DfwRealizer {
 public:
  // Sends the changes to the data plane; false when an item was left out
  // because it does not parse.
  bool Realize(const PigeonUpdateContainer &changes);
};

// Created once by start-up with the app; attaches its receiver to the
// app's dispatcher.
class DfwMain : public PigeonModule<DfwMain> {
 public:
  bool Realize(const PigeonUpdateContainer &changes) { return realizer_.Realize(changes); }
  DfwReceiver &Receiver() { return receiver_; }

 private:
  friend class PigeonModule<DfwMain>;
  explicit DfwMain(const boost::intrusive_ptr<PigeonApp> &pigeon);

  DfwReceiver receiver_;
  DfwRealizer realizer_;
};

// The module's printf-style log bridge; texts of 1024 bytes or more are
// replaced by a bad-length line.
void DfwLog(int32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void DfwLogV(int32_t level, const char *format, va_list ap) __attribute__((format(printf, 2, 0)));

}  // namespace Vantic

#endif
