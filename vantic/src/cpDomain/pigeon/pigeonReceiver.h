// The subscriber interface of the publish/subscribe app. Module ids: 1
// firewall, 2 network encryption, 3 edge services.
#ifndef VANTIC_CPDOMAIN_PIGEON_PIGEONRECEIVER_H
#define VANTIC_CPDOMAIN_PIGEON_PIGEONRECEIVER_H

#include <cstdint>
#include <string>

#include "cpDomain/pigeon/pigeonUpdateContainer.h"
#include "framework/logger.h"
#include "framework/textUtil.h"
#include "orvChannel/logArg.h"

namespace Vantic {

const uint32_t kPigeonModuleFirewall = 1;
const uint32_t kPigeonModuleEncryption = 2;
const uint32_t kPigeonModuleServices = 3;

// The dispatcher never owns or deletes a receiver.
class PigeonReceiver {
 public:
  // One delivery; 'update' is valid only during the call. Runs under the
  // channel lock and the dispatcher's mutex.
  virtual void OnUpdate(const Uuid &publisher, const PigeonProto::AtomicUpdateVersionMsg &version,
                        const PigeonUpdateContainer &update) = 0;
  virtual std::string GetName() const = 0;
  virtual uint32_t GetReceiverModuleId() const = 0;

 protected:
  ~PigeonReceiver() = default;
};

// Parses every item into a new element of 'list' (a repeated field of
// Msg). An item that does not parse is left out with an error line: a
// half-read entry may ask for more than the sender meant. False when one
// was left out.
template <typename Msg, typename List>
bool ParseItemsInto(const ItemMultiset &items, List *list, const char *module, const char *what) {
  bool allParsed = true;
  for (const Item &item : items) {
    Msg parsed;
    if (!parsed.ParseFromString(item.GetBytes())) {
      VANTIC_LOG(LVL_ERROR, "%1: skipping %2 item of %3 bytes that does not parse",
                 ORVChannel::LogArg::FromCStr(module), ORVChannel::LogArg::FromCStr(what),
                 ORVChannel::LogArg::FromUInt(item.Buffer().Length()))
          .AddTag("errorCode:LCP00005");
      allParsed = false;
      continue;
    }
    list->Add()->Swap(&parsed);
  }
  return allParsed;
}

}  // namespace Vantic

#endif
