// The os-release decoder and the distribution mapping, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "osRelease.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  OrvDa::OsReleaseFields fields;
  std::string error;
  if (!OrvDa::DecodeOsRelease(reinterpret_cast<const char *>(data), size, fields, error)) {
    return 0;
  }
  size_t total = 0;
  for (const auto &f : fields) {
    total += f.first.size() + f.second.size();
  }
  // Keys and values are pieces of the input: together never longer.
  if (total > size) {
    abort();
  }
  std::string name, version;
  if (OrvDa::DistributionOf(fields, name, version) && name.empty()) {
    abort();
  }
  return 0;
}
