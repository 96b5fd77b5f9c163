// Generic checks over every message of the schema files linked into this test
// program, plus the wire-vector tables of those files.
//
// The program is generated per schema set by orv_schema_test(), which writes
// schemaTestConfig.h with the file names (kSchemaFiles) and the vector files
// (kVectorFiles) and links the generated code whole, so every file registers.
#include "schemaTestConfig.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::TextFormat;
using google::protobuf::UnknownFieldSet;

// Writes seven bits a byte, lowest group first, with the top bit set on all bytes but the last:
// 150 (0x96) becomes 96 01. Values below 128, zero included, skip the loop and take one byte.
void AppendVarint(std::string *out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// The field number sits above three bits of wire type, so field 8 as a varint (type 0) gives 40.
// Widening before the shift keeps the largest field numbers from overflowing int.
void AppendTag(std::string *out, int number, int wireType) {
  AppendVarint(out, (static_cast<uint64_t>(number) << 3) | wireType);
}

std::string ToHex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  // Going through unsigned char keeps bytes above 0x7f from giving a negative index into digits.
  for (unsigned char c : bytes) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

// Reads hexadecimal digits, ignoring blanks; false on anything else.
bool FromHex(const std::string &text, std::string *bytes) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == '\t') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits.push_back(c);
  }
  // Checked once blanks are gone, so "0 8" counts as the one byte 08. Clearing comes after the
  // checks: on failure *bytes keeps its old content, and empty text succeeds with no bytes.
  if (digits.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    bytes->push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return true;
}

// Walks from the top-level messages down to nested ones with an explicit stack. An unregistered
// file fails the calling test, but the remaining files are still collected.
std::vector<const Descriptor *> AllMessages() {
  std::vector<const Descriptor *> out;
  std::vector<const Descriptor *> todo;
  for (const char *name : kSchemaFiles) {
    const FileDescriptor *file = DescriptorPool::generated_pool()->FindFileByName(name);
    EXPECT_NE(file, nullptr) << name << " is not registered under its bare name";
    if (file == nullptr) continue;
    for (int i = 0; i < file->message_type_count(); ++i) todo.push_back(file->message_type(i));
  }
  while (!todo.empty()) {
    const Descriptor *d = todo.back();
    todo.pop_back();
    // Protobuf itself makes these entry types for map fields; they are not messages declared in
    // the schema.
    if (d->options().map_entry()) continue;
    out.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i) todo.push_back(d->nested_type(i));
  }
  return out;
}

std::unique_ptr<Message> NewMessage(const Descriptor *d) {
  const Message *proto = MessageFactory::generated_factory()->GetPrototype(d);
  if (proto == nullptr) return nullptr;
  return std::unique_ptr<Message>(proto->New());
}

// Goes one above the highest number that a field, an extension range or a reserved range takes.
// Range ends are exclusive, hence the - 1: with fields 1 and 3 and "reserved 5 to 7" the end is 8,
// the highest is 7 and the result is 8.
int UnusedFieldNumber(const Descriptor *d) {
  int highest = 0;
  for (int i = 0; i < d->field_count(); ++i) highest = std::max(highest, d->field(i)->number());
  for (int i = 0; i < d->extension_range_count(); ++i) highest = std::max(highest, d->extension_range(i)->end - 1);
  for (int i = 0; i < d->reserved_range_count(); ++i) highest = std::max(highest, d->reserved_range(i)->end - 1);
  int n = highest + 1;
  // Protobuf keeps 19000 to 19999 for its own use, so a highest number of 18999 leads to 20000.
  if (n >= FieldDescriptor::kFirstReservedNumber && n <= FieldDescriptor::kLastReservedNumber)
    n = FieldDescriptor::kLastReservedNumber + 1;
  return n;
}

// Starting from INT_MIN makes enums with only negative values work too: a highest value of -3
// gives -2, and values 0, 1 and 5 give 6. When INT_MAX is declared, adding one would overflow, so
// INT_MIN is returned.
int UndeclaredEnumNumber(const EnumDescriptor *e) {
  int highest = INT_MIN;
  for (int i = 0; i < e->value_count(); ++i) highest = std::max(highest, e->value(i)->number());
  return highest < INT_MAX ? highest + 1 : INT_MIN;
}

TEST(Schema, EveryFileAndMessageIsRegistered) {
  auto all = AllMessages();
  EXPECT_FALSE(all.empty());
  for (const Descriptor *d : all) {
    EXPECT_NE(NewMessage(d), nullptr) << d->full_name() << " has no generated prototype";
    // The enum test below depends on proto2: its enums are closed, whereas a proto3 field would
    // hold an undeclared number as its value.
    EXPECT_EQ(d->file()->syntax(), FileDescriptor::SYNTAX_PROTO2) << d->file()->name();
  }
}

TEST(Schema, UndeclaredFieldNumbersSurviveRoundTrip) {
  for (const Descriptor *d : AllMessages()) {
    auto msg = NewMessage(d);
    ASSERT_NE(msg, nullptr);
    const int n = UnusedFieldNumber(d);
    std::string wire;
    // Builds one varint field and one length-delimited field. With n = 8 the bytes are 40 96 01
    // for 150, then 4a 03 61 62 63 for "abc".
    AppendTag(&wire, n, 0);
    AppendVarint(&wire, 150);
    AppendTag(&wire, n + 1, 2);
    AppendVarint(&wire, 3);
    wire += "abc";
    // The partial calls are needed because required fields are missing here, which the plain parse
    // would refuse.
    ASSERT_TRUE(msg->ParsePartialFromString(wire)) << d->full_name();
    const UnknownFieldSet &unknown = msg->GetReflection()->GetUnknownFields(*msg);
    EXPECT_EQ(unknown.field_count(), 2) << d->full_name();
    EXPECT_EQ(ToHex(msg->SerializePartialAsString()), ToHex(wire)) << d->full_name();
  }
}

TEST(Schema, UndeclaredEnumNumbersStayUnsetAndAreKept) {
  int enumFields = 0;
  for (const Descriptor *d : AllMessages()) {
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor *f = d->field(i);
      if (f->type() != FieldDescriptor::TYPE_ENUM) continue;
      ++enumFields;
      const int value = UndeclaredEnumNumber(f->enum_type());
      std::string wire;
      AppendTag(&wire, f->number(), 0);
      // Enum numbers are sign-extended to 64 bits on the wire, so a negative one takes ten bytes.
      // The unknown field set returns it in the same widened form, which is why the comparison
      // below repeats the casts.
      AppendVarint(&wire, static_cast<uint64_t>(static_cast<int64_t>(value)));
      auto msg = NewMessage(d);
      ASSERT_TRUE(msg->ParsePartialFromString(wire)) << f->full_name();
      const auto *refl = msg->GetReflection();
      // Reflection's HasField is not allowed on repeated fields, so their size is checked instead.
      if (f->is_repeated()) {
        EXPECT_EQ(refl->FieldSize(*msg, f), 0) << f->full_name();
      } else {
        EXPECT_FALSE(refl->HasField(*msg, f)) << f->full_name();
      }
      const UnknownFieldSet &unknown = refl->GetUnknownFields(*msg);
      // Stops the test here on a wrong count, since field(0) is read next.
      ASSERT_EQ(unknown.field_count(), 1) << f->full_name();
      EXPECT_EQ(unknown.field(0).number(), f->number()) << f->full_name();
      EXPECT_EQ(unknown.field(0).varint(), static_cast<uint64_t>(static_cast<int64_t>(value))) << f->full_name();
      EXPECT_EQ(ToHex(msg->SerializePartialAsString()), ToHex(wire)) << f->full_name();
    }
  }
  // Puts the count into the test report, where a schema set without enum fields shows up as 0
  // instead of passing unnoticed.
  RecordProperty("enum_fields", enumFields);
}

// One parsed row. At most one of 'text' and 'in' is filled; both stay empty when the middle column
// is empty, which stands for a message with no fields set.
struct Vector {
  std::string where;  // file:line, for failure messages
  std::string type;
  std::string text;  // text format; empty for decode rows
  std::string in;    // wire bytes parsed (decode rows)
  std::string out;   // wire bytes expected
};

std::string Trim(const std::string &s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Row forms, one a line ('#' starts a comment line):
//   full.Type | text format | hex        text encodes to hex, hex reads back
//   full.Type | <hex in | hex out        hex in parses and writes hex out
std::vector<Vector> LoadVectors() {
  std::vector<Vector> rows;
  for (const char *path : kVectorFiles) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::string line;
    for (int lineNo = 1; std::getline(in, line); ++lineNo) {
      if (Trim(line).empty() || Trim(line)[0] == '#') continue;
      // The middle column runs from the first separator to the last, so text format may itself
      // contain " | ". Equal positions mean a single separator; such a row is reported and
      // skipped, and reading goes on.
      const auto first = line.find(" | ");
      const auto last = line.rfind(" | ");
      Vector v;
      v.where = std::string(path) + ":" + std::to_string(lineNo);
      if (first == std::string::npos || first == last) {
        ADD_FAILURE() << v.where << ": not a vector row";
        continue;
      }
      v.type = Trim(line.substr(0, first));
      std::string middle = Trim(line.substr(first + 3, last - first - 3));
      EXPECT_TRUE(FromHex(line.substr(last + 3), &v.out)) << v.where << ": bad hex";
      if (!middle.empty() && middle[0] == '<') {
        EXPECT_TRUE(FromHex(middle.substr(1), &v.in)) << v.where << ": bad hex";
      } else {
        v.text = middle;
      }
      rows.push_back(v);
    }
  }
  return rows;
}

TEST(Schema, WireVectors) {
  for (const Vector &v : LoadVectors()) {
    const Descriptor *d = DescriptorPool::generated_pool()->FindMessageTypeByName(v.type);
    ASSERT_NE(d, nullptr) << v.where << ": unknown type " << v.type;
    auto msg = NewMessage(d);
    // Decode rows may leave out required fields. Text rows may not, because
    // TextFormat::ParseFromString rejects an incomplete message.
    if (v.text.empty() && !v.in.empty()) {
      ASSERT_TRUE(msg->ParsePartialFromString(v.in)) << v.where;
    } else {
      ASSERT_TRUE(TextFormat::ParseFromString(v.text, msg.get())) << v.where;
      auto back = NewMessage(d);
      ASSERT_TRUE(back->ParsePartialFromString(v.out)) << v.where;
      // Checks the reverse direction: the expected bytes must parse and serialize to themselves,
      // before the text's own encoding is compared below.
      EXPECT_EQ(back->SerializePartialAsString(), v.out) << v.where << ": does not read back";
    }
    EXPECT_EQ(ToHex(msg->SerializePartialAsString()), ToHex(v.out)) << v.where;
  }
}

}  // namespace
