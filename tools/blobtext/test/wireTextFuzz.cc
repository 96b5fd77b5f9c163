// Fuzz entry of the straight-from-bytes printer: whenever it vouches for a
// text, the bytes must parse and the library must print that same text;
// whenever it calls them invalid, the library must refuse them. Read in
// small buffers it must say and print the same as over the whole bytes.
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "executable.pb.h"
#include "wireText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using blobtext::WireText;
  using controller::virt::executable::ExecutableMsg;
  if (size > INT_MAX) return 0;
  const auto *type = ExecutableMsg::descriptor();
  std::string text;
  google::protobuf::io::ArrayInputStream whole(data, static_cast<int>(size));
  const WireText r = blobtext::PrintWireText(type, &whole, size, &text, [] { return true; });
  std::string pieces;
  google::protobuf::io::ArrayInputStream small(data, static_cast<int>(size), 1 + static_cast<int>(size % 5));
  if (blobtext::PrintWireText(type, &small, size, &pieces, [] { return true; }) != r) std::abort();
  if (r == WireText::kDeclined) return 0;
  if (pieces != text) std::abort();
  ExecutableMsg program;
  const bool parsed = program.ParseFromArray(data, static_cast<int>(size));
  if (r == WireText::kInvalid) {
    if (parsed) std::abort();
    return 0;
  }
  if (!parsed || program.DebugString() != text) std::abort();
  return 0;
}
