// Stored L2 values and routing-domain ids from arbitrary bytes. The first
// byte picks the mapping type; the rest is the value. What decodes must
// encode back to bytes that decode to the same value and key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core_types.pb.h"
#include "framework/logger.h"
#include "framework/textUtil.h"
#include "stateCache/l2Value.h"

namespace pb = com::dravon::orv::l2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Vantic::Logger::logLevel = Vantic::LVL_NONE;
  if (size == 0) {
    return 0;
  }
  const uint32_t type = data[0] % 6;
  const std::string value(reinterpret_cast<const char *>(data + 1), size - 1);

  pb::L2UpdateMappingItemMsg item;
  if (Vantic::DecodeL2PropertyValue(type, value, &item)) {
    std::string again;
    if (!Vantic::EncodeL2PropertyValue(type, item, &again)) {
      abort();
    }
    pb::L2UpdateMappingItemMsg second;
    std::string third;
    if (!Vantic::DecodeL2PropertyValue(type, again, &second) || !Vantic::EncodeL2PropertyValue(type, second, &third) ||
        third != again || Vantic::L2PropertyValueKey(type, item) != Vantic::L2PropertyValueKey(type, second)) {
      abort();
    }
  } else if (item.ByteSizeLong() != 0) {
    abort();  // a failed decode leaves the item alone
  }

  std::string text;
  if (Vantic::RoutingDomainIdText(value, &text)) {
    com::dravon::orv::UuidMsg id;
    Vantic::Uuid back;
    if (!id.ParseFromString(value) || text.size() != 36 || !Vantic::UuidFromString(&back, text) ||
        back.left != id.left() || back.right != id.right()) {
      abort();
    }
  } else if (!text.empty()) {
    abort();
  }
  return 0;
}
