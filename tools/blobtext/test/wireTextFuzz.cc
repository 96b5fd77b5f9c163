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
  // Unknown fields that need a plan get one from a first pass.
  blobtext::UnknownPlan plan;
  const blobtext::UnknownPlan *using_ = nullptr;
  std::string text;
  google::protobuf::io::ArrayInputStream whole(data, static_cast<int>(size));
  WireText r = blobtext::PrintWireText(type, &whole, size, &text, [] { return true; });
  if (r == WireText::kNeedsPlan) {
    google::protobuf::io::ArrayInputStream first(data, static_cast<int>(size), 1 + static_cast<int>(size % 7));
    const WireText planned = blobtext::PlanUnknownFields(type, &first, size, &plan);
    if (planned == WireText::kNeedsPlan) std::abort();
    if (planned != WireText::kPrinted) {
      // Bytes the plan pass calls invalid, the library refuses.
      if (planned == WireText::kInvalid && ExecutableMsg().ParseFromArray(data, static_cast<int>(size))) std::abort();
      return 0;
    }
    using_ = &plan;
    text.clear();
    google::protobuf::io::ArrayInputStream again(data, static_cast<int>(size));
    r = blobtext::PrintWireText(type, &again, size, &text, [] { return true; }, using_);
    if (r == WireText::kNeedsPlan) std::abort();
  }
  std::string pieces;
  google::protobuf::io::ArrayInputStream small(data, static_cast<int>(size), 1 + static_cast<int>(size % 5));
  if (blobtext::PrintWireText(type, &small, size, &pieces, [] { return true; }, using_) != r) std::abort();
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
