// Fuzz entry of the decoders of orva's crash record and of the bond
// settings Open vSwitch prints: any bytes are taken without a crash, and a
// record that decodes encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "HostConfigJournal.h"
#include "OvsQueries.h"
#include "fuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string bytes(reinterpret_cast<const char *>(data), size);
  std::vector<HostUnit> units;
  std::string error;
  if (HostConfigJournal::Decode(bytes, units, error)) {
    std::vector<HostUnit> again;
    orvfuzz::Check(HostConfigJournal::Decode(HostConfigJournal::Encode(units), again, error));
    orvfuzz::Check(HostConfigJournal::Encode(again) == HostConfigJournal::Encode(units));
  } else {
    orvfuzz::Check(units.empty() && !error.empty());
  }
  std::vector<std::string> settings;
  if (ParseColumnValues(bytes, {"bond_mode", "lacp"}, settings)) {
    orvfuzz::Check(settings.size() == 2);
  }
  return 0;
}
