// Walks, describes and dumps arbitrary bytes as a received kernel router
// message: the walk must end, stay inside the bytes and describe only what
// it accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cpDomain/gombb/gombbMsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Vantic::GombbParsed parsed = Vantic::ParseGombbMsg(data, size);
  if (!parsed.ok) {
    if (parsed.error.empty() || !parsed.items.empty()) abort();
    return 0;
  }
  if (parsed.length != size) abort();
  size_t next = Vantic::kGombbHdrLen;
  for (const Vantic::GombbItemView &it : parsed.items) {
    // Items follow one another without gaps and end inside the message.
    if (it.offset != next || it.length < Vantic::kGombbItemHdrLen || it.offset + it.length > size) abort();
    next += it.length;
  }
  if (!parsed.items.empty() && next != size) abort();
  std::string text = Vantic::DescribeGombbMsg(data, parsed);
  if (text.size() > 13 + 499) abort();
  if (Vantic::HexDumpGombbMsg(data, size).size() != (size + 15) / 16) abort();
  return 0;
}
