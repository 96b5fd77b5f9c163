// Fuzz entry of the rule-program reader: any bytes decode or are refused,
// alike whether held whole or streamed in small pieces (as from a pipe); a
// decoded program goes through grouping and the emitter, and its own
// serialization, compressed again, decodes to the same program.
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <zlib.h>

#include <climits>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "ruleCompiler.h"
#include "ruleProgramReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using controller::virt::executable::ExecutableMsg;
  // A small output cap keeps each run fast; the cap logic is the same.
  const size_t kCap = 1 << 20;
  if (size > INT_MAX) return 0;
  ExecutableMsg program;
  bool tooLarge = false;
  const bool decoded = flowforge::DecodeRuleProgram(data, size, &program, kCap, &tooLarge);
  google::protobuf::io::ArrayInputStream pieces(data, static_cast<int>(size), 1 + static_cast<int>(size % 7));
  ExecutableMsg streamed;
  flowforge::Refusal refusal;
  if (flowforge::DecodeRuleProgram(&pieces, &streamed, kCap, &refusal) != decoded) std::abort();
  if ((refusal == flowforge::Refusal::kInflatedSize) != tooLarge) std::abort();
  const bool headerless = size > 0 && !flowforge::HasCompressionHeader(data, size);
  if ((refusal == flowforge::Refusal::kNoHeader) != headerless) std::abort();
  if (!decoded) return 0;
  if (streamed.SerializeAsString() != program.SerializeAsString()) std::abort();
  if (size != 0 && !flowforge::HasCompressionHeader(data, size)) std::abort();

  std::vector<flowforge::TableFacts> tables;
  if (flowforge::GroupAndCheck(program, &tables).empty()) {
    std::ostringstream out;
    flowforge::WriteTables(out, tables, "this");
    const std::string text = out.str();
    if (!text.empty() && (text.back() != '\n' || text.compare(0, 4, "  {\n") != 0)) std::abort();
  }

  std::string bytes = program.SerializeAsString();
  uLongf packedSize = compressBound(bytes.size());
  std::vector<uint8_t> packed(packedSize);
  if (compress(packed.data(), &packedSize, reinterpret_cast<const Bytef *>(bytes.data()), bytes.size()) != Z_OK) {
    std::abort();
  }
  ExecutableMsg again;
  if (!flowforge::DecodeRuleProgram(packed.data(), packedSize, &again, kCap)) std::abort();
  if (again.SerializeAsString() != bytes) std::abort();
  return 0;
}
