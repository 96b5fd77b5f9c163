// The header-document walk of received bus records, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zubClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string id = OrvDa::FindTypeId(data, size);
  if (id.size() > size) {
    abort();
  }
  return 0;
}
