// Fuzz entry for the event-file reader: the input is a file of records,
// decoded one after the other until a record is refused. Every accepted
// record must encode back to bytes that decode to the same record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cpDomain/pigeon/pigeonEventFile.h"
#include "framework/logger.h"
#include "fuzzCheck.h"

namespace {

using orvfuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Vantic::Logger::outputToConsole = false;
  while (size > 0) {
    Vantic::PigeonEvent event;
    size_t used = 0;
    Vantic::PigeonEventStatus status = Vantic::DecodePigeonEvent(data, size, &event, &used);
    if (status != Vantic::PigeonEventStatus::OK) {
      Check(used == 0 && event.kind == Vantic::PigeonEvent::NONE);
      break;
    }
    Check(used >= Vantic::kPigeonEventHeaderLen && used <= size);
    std::string again = Vantic::EncodePigeonEvent(event);
    Vantic::PigeonEvent decoded;
    size_t usedAgain = 0;
    Check(Vantic::DecodePigeonEvent(reinterpret_cast<const uint8_t *>(again.data()), again.size(), &decoded,
                                    &usedAgain) == Vantic::PigeonEventStatus::OK);
    Check(usedAgain == again.size() && decoded.kind == event.kind);
    Check(Vantic::EncodePigeonEvent(decoded) == again);
    data += used;
    size -= used;
  }
  return 0;
}
