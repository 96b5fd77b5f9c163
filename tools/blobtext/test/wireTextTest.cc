// The straight-from-bytes printer: the text it gives is the library's, and
// it declines every input it cannot vouch for; bounded random inputs from
// the seeds through the differential fuzz entry.
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executable.pb.h"
#include "toolTestKit.h"
#include "wireText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

using controller::virt::executable::ExecutableMsg;

std::string Encode(const std::string &text) {
  return tooltest::ProtocEncode(ORV_RULE_PROTO_ROOT, "executable.proto", "controller.virt.executable.ExecutableMsg",
                                text);
}

bool Fast(const std::string &bytes, std::string *text) {
  text->clear();
  return blobtext::AppendWireText(ExecutableMsg::descriptor(), reinterpret_cast<const uint8_t *>(bytes.data()),
                                  bytes.size(), text);
}

TEST(WireText, CanonicalBytesPrintAsProtocDecodes) {
  const std::string raw = Encode(
      "query { id: 18446744073709551615 event_column: -1 rank: -9223372036854775808 op { type: JOIN } op { } }\n"
      "table { name: 'q\\'\"\\\\\\001\\177\\200\\n\\r\\t' column { } type: INTERNAL }\n"
      "fact { name: 'f' argument: '' argument: 'x' }\n"
      "assertion { type: ATOMIC atom { operand { type: FUNCTION function { operand { type: CONSTANT } } } } }\n"
      "message_type: CTEST_MESSAGE message_version: 4294967295\n");
  std::string text;
  ASSERT_TRUE(Fast(raw, &text));
  EXPECT_EQ(text, tooltest::ProtocDecode(ORV_RULE_PROTO_ROOT, "executable.proto",
                                         "controller.virt.executable.ExecutableMsg", raw));
}

TEST(WireText, DeclinesWhatItCannotVouchFor) {
  const std::string table = Encode("table { name: 't' }\n");
  const std::string fact = Encode("fact { name: 't' }\n");
  struct Case {
    const char *what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"fields out of number order", fact + table},
      {"an optional field twice", Encode("message_version: 1\n") + Encode("message_version: 2\n")},
      {"an optional message twice", std::string("\x2a\x06\x08\x01\x12\x00\x12\x00", 8)},
      {"unknown field before a known one", std::string("\x30\x01", 2) + table},  // field 6
      {"unknown group", std::string("\x33\x34", 2)},
      {"message_type 3000", std::string("\xc0\x3e\xb8\x17", 4)},
      {"group inside an unknown field", std::string("\x32\x02\x0b\x0c", 4)},
      {"enum value outside the enum", std::string("\x1a\x02\x18\x07", 4)},  // table type 7
      {"packed repeated int32", std::string("\x12\x04\x1a\x02\x01\x02", 6)},
      {"wrong wire type", std::string("\x1a\x02\x0d\x00", 4)},  // table name as fixed32
      {"missing required type", std::string("\x2a\x02\x22\x00", 4)},
      {"length past the end", std::string("\x22\x05\x0a\x01", 4)},
      {"varint cut short", std::string("\x88", 1)},
      {"eleven-byte varint", std::string("\x08") + std::string(10, '\xff') + "\x01"},
      {"field number 0", std::string("\x00\x01", 2)},
      // The library reads a tag as five bytes at most and refuses this one.
      {"six-byte tag", std::string("\x8a\x80\x80\x80\x80\x00\x00", 7)},
      // So is a length of six bytes or more, even one that says 0.
      {"ten-byte length", std::string("\x12\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00", 11)},
  };
  for (const Case &c : cases) {
    std::string text;
    EXPECT_FALSE(Fast(c.bytes, &text)) << c.what;
  }
}

// Bytes that end inside a field or give a length past its message are no
// serialization: refused at once, however long the stream goes on.
TEST(WireText, RefusesWhatTheLibraryRefuses) {
  const std::vector<std::string> cases = {
      std::string("\x22\x05\x0a\x01", 4),                       // length past the end
      std::string("\x88", 1),                                   // tag cut short
      std::string("\x1a\x02\x0a\x05", 4) + std::string(64, 'x'),  // name longer than its table
      std::string("\x1a\x03\x18", 3),                            // value cut short
  };
  for (const std::string &bytes : cases) {
    std::string text;
    google::protobuf::io::ArrayInputStream in(bytes.data(), static_cast<int>(bytes.size()), 1);
    EXPECT_EQ(blobtext::PrintWireText(ExecutableMsg::descriptor(), &in, bytes.size(), &text, [] { return true; }),
              blobtext::WireText::kInvalid)
        << testing::PrintToString(bytes);
    EXPECT_FALSE(ExecutableMsg().ParseFromString(bytes)) << testing::PrintToString(bytes);
  }
}

// Field 'tag' holding 'payload', with a varint length.
std::string Delimited(char tag, const std::string &payload) {
  std::string out(1, tag);
  for (size_t v = payload.size();; v >>= 7) {
    out += static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0));
    if (v < 0x80) break;
  }
  return out + payload;
}

// Assertions nested 'levels' deep (two messages a level), as a program.
std::string Nested(int levels) {
  std::string a = "\x08\x01";  // type: ATOMIC
  for (int i = 0; i < levels; ++i) a = "\x08\x02" + Delimited('\x1a', Delimited('\x12', a));
  return Delimited('\x2a', a);
}

// Unknown fields after the known ones print as they are read, as the
// library prints them: numbers, hexadecimal fixed values, and a
// length-delimited value as a message when its bytes parse as one (up to
// the library's depth), else as a string.
TEST(WireText, UnknownFieldsPrintAsProtocDecodes) {
  const std::string table = Encode("table { name: 't' }\n");
  std::string deep = "\x08\x01";
  for (int i = 0; i < 12; ++i) deep = Delimited('\x0a', deep);
  const std::vector<std::string> cases = {
      table + std::string("\x30\x96\x01", 3),
      table + "\x31" + std::string("\x01\x02\x03\x04\x05\x06\x07\x88", 8) + "\x35" + std::string("\x2a\0\0\0", 4),
      table + Delimited('\x32', "abc") + Delimited('\x32', "") + Delimited('\x32', "\x08\x01\x12\x01z"),
      Delimited('\x32', deep),
      Delimited('\x32', Delimited('\x0a', "\x08") + "\x10\x01"),
      Delimited('\x1a', "\x0a\x01t" + std::string("\x48\x05\x52\x02\x08\x07", 6)) + table,
      Delimited('\x32', std::string(1000, '\0')),
  };
  for (const std::string &bytes : cases) {
    std::string text;
    EXPECT_TRUE(Fast(bytes, &text)) << testing::PrintToString(bytes);
    EXPECT_EQ(text, tooltest::ProtocDecode(ORV_RULE_PROTO_ROOT, "executable.proto",
                                           "controller.virt.executable.ExecutableMsg", bytes))
        << testing::PrintToString(bytes);
    // Without a plan, a length-delimited one asks for it.
    std::string unplanned;
    google::protobuf::io::ArrayInputStream in(bytes.data(), static_cast<int>(bytes.size()));
    const blobtext::WireText r =
        blobtext::PrintWireText(ExecutableMsg::descriptor(), &in, bytes.size(), &unplanned, [] { return true; });
    EXPECT_TRUE(r == blobtext::WireText::kPrinted || r == blobtext::WireText::kNeedsPlan);
  }
}

TEST(WireText, NestingUpToTheLibraryLimit) {
  std::string text;
  EXPECT_TRUE(Fast(Nested(10), &text));
  EXPECT_EQ(text, tooltest::ProtocDecode(ORV_RULE_PROTO_ROOT, "executable.proto",
                                         "controller.virt.executable.ExecutableMsg", Nested(10)));
  EXPECT_FALSE(Fast(Nested(60), &text));
}

TEST(WireText, BoundedRandomInputs) {
  tooltest::RunMutations(tooltest::ReadSeeds(ORV_CORPUS), 4101, 6000, &LLVMFuzzerTestOneInput);
}

}  // namespace
