// Fuzz entry of the straight-from-bytes printer: whenever it vouches for a
// text, the bytes must parse and the library must print that same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "executable.pb.h"
#include "wireText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using controller::virt::executable::ExecutableMsg;
  std::string text;
  if (!blobtext::AppendWireText(ExecutableMsg::descriptor(), data, size, &text)) return 0;
  ExecutableMsg program;
  if (!program.ParseFromArray(data, static_cast<int>(size))) std::abort();
  if (program.DebugString() != text) std::abort();
  return 0;
}
