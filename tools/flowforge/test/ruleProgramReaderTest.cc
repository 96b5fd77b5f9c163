// The rule-program reader on its own: compression headers, the size limit
// and the library default it stands for, and bounded random inputs built
// from the fuzz seeds.
#include <gtest/gtest.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <climits>
#include <string>
#include <vector>

#include "ruleProgramReader.h"
#include "toolTestKit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

using controller::virt::executable::ExecutableMsg;

bool Header(const std::string &s) {
  return flowforge::HasCompressionHeader(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

TEST(RuleProgramReader, CompressionHeaders) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"\x1f", false},
      {"\x1f\x8b", true},
      {"\x8b\x1f", false},
      {"\x78\x9c", true},                   // zlib, default level
      {"\x78\x01", true},                   // zlib, fastest
      {"\x78\xda", true},                   // zlib, best
      {"\x08\x1d", true},                   // zlib, 256-byte window
      {"\x78\x9d", false},                  // header check off by one
      {"\x88\x98", false},                  // window above 32 KiB
      {"\x79\x9c", false},                  // not deflate
      {"\x78\xbb", false},                  // preset dictionary
      {std::string("\x0a\x03", 2), false},  // a serialized program
  };
  for (const Case &c : cases) EXPECT_EQ(Header(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(RuleProgramReader, LimitIsTheCodedStreamDefault) {
  // This library's coded streams report no total limit of their own until
  // one is set below INT_MAX: their default is INT_MAX bytes.
  const uint8_t none = 0;
  google::protobuf::io::CodedInputStream coded(&none, 0);
  EXPECT_EQ(coded.BytesUntilTotalBytesLimit(), -1);
  coded.SetTotalBytesLimit(INT_MAX - 1);
  EXPECT_EQ(coded.BytesUntilTotalBytesLimit(), INT_MAX - 1);
  EXPECT_EQ(flowforge::kMaxProgramBytes, size_t{INT_MAX});
}

TEST(RuleProgramReader, OutputCap) {
  const std::string plain =
      tooltest::ProtocEncode(ORV_RULE_PROTO_ROOT, "executable.proto", "controller.virt.executable.ExecutableMsg",
                             "fact { name: 't' argument: '1' }\nmessage_version: 7\n");
  const std::string packed = tooltest::Zlib(plain);
  const auto *p = reinterpret_cast<const uint8_t *>(packed.data());
  ExecutableMsg program;
  ASSERT_TRUE(flowforge::DecodeRuleProgram(p, packed.size(), &program, plain.size()));
  EXPECT_EQ(program.fact_size(), 1);
  EXPECT_EQ(program.message_version(), 7u);
  EXPECT_FALSE(flowforge::DecodeRuleProgram(p, packed.size(), &program, plain.size() - 1));
  EXPECT_EQ(program.fact_size(), 0);
}

// Members one after another are one program; a second member cut short, a
// gzip member whose check does not match, or a damaged second member fail.
TEST(RuleProgramReader, MembersAndChecks) {
  const std::string a =
      tooltest::ProtocEncode(ORV_RULE_PROTO_ROOT, "executable.proto", "controller.virt.executable.ExecutableMsg",
                             "fact { name: 'a' argument: '1' }\n");
  const std::string b =
      tooltest::ProtocEncode(ORV_RULE_PROTO_ROOT, "executable.proto", "controller.virt.executable.ExecutableMsg",
                             "fact { name: 'b' argument: '2' }\n");
  std::string badCheck = tooltest::Gzip(b);
  badCheck[badCheck.size() - 6] ^= 1;  // a CRC byte
  struct Case {
    const char *what;
    std::string bytes;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"gzip then zlib", tooltest::Gzip(a) + tooltest::Zlib(b), true},
      {"second member cut short", tooltest::Gzip(a) + tooltest::Gzip(b).substr(0, 12), false},
      {"second member's check wrong", tooltest::Gzip(a) + badCheck, false},
      {"trailing zero bytes", tooltest::Gzip(a) + std::string(4, '\0'), false},
  };
  for (const Case &c : cases) {
    ExecutableMsg program;
    const bool ok =
        flowforge::DecodeRuleProgram(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size(), &program);
    EXPECT_EQ(ok, c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(program.fact_size(), 2) << c.what;
    }
    std::string inflated;
    EXPECT_EQ(
        flowforge::InflateRuleProgram(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size(), &inflated),
        c.ok)
        << c.what;
    if (c.ok) {
      EXPECT_EQ(inflated, a + b) << c.what;
    }
  }
}

// The reader over a stream, the way a pipe hands bytes out: in pieces of
// any size, the header among them; its refusals name their reason.
TEST(RuleProgramReader, StreamsInPieces) {
  const std::string plain =
      tooltest::ProtocEncode(ORV_RULE_PROTO_ROOT, "executable.proto", "controller.virt.executable.ExecutableMsg",
                             "fact { name: 't' argument: '1' }\n");
  const std::string packed = tooltest::Gzip(plain);
  using flowforge::Refusal;
  struct Case {
    const char *what;
    std::string bytes;
    size_t inputLimit;
    bool ok;
    Refusal refusal;
  };
  const std::vector<Case> cases = {
      {"a program", packed, packed.size(), true, Refusal::kNone},
      {"no bytes", "", 0, true, Refusal::kNone},
      {"one byte of a header", packed.substr(0, 1), 1, false, Refusal::kNoHeader},
      {"no header", plain, plain.size(), false, Refusal::kNoHeader},
      {"a header cut short", packed.substr(0, 2), 2, false, Refusal::kNone},
      {"a byte past the input bound", packed, packed.size() - 1, false, Refusal::kFileSize},
  };
  for (const Case &c : cases) {
    for (const int piece : {1, 2, 3, 1 << 16}) {
      google::protobuf::io::ArrayInputStream in(c.bytes.data(), static_cast<int>(c.bytes.size()), piece);
      flowforge::InflateStream stream(&in, flowforge::kMaxProgramBytes, c.inputLimit);
      std::string out;
      const void *chunk;
      int n;
      while (stream.Next(&chunk, &n)) out.append(static_cast<const char *>(chunk), static_cast<size_t>(n));
      EXPECT_EQ(!stream.Failed(), c.ok) << c.what << ", pieces of " << piece;
      EXPECT_EQ(stream.Refused(), c.refusal) << c.what << ", pieces of " << piece;
      if (c.ok) {
        EXPECT_EQ(out, c.bytes.empty() ? "" : plain) << c.what << ", pieces of " << piece;
      }
    }
  }
}

// Mutations of the seeds (bit flips, cuts, inserted and repeated bytes) and
// plain random bytes, through the fuzz entry and its invariants.
TEST(RuleProgramReader, BoundedRandomInputs) {
  tooltest::RunMutations(tooltest::ReadSeeds(ORV_CORPUS), 20261216, 4000, &LLVMFuzzerTestOneInput);
}

}  // namespace
