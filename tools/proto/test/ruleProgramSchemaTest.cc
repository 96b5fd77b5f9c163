// The message-type enumeration's values and declaration order, the two
// explicit defaults and the required fields of the assertion tree.
#include "cmessage_version.pb.h"
#include "executable.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>

namespace {

namespace exe = controller::virt::executable;

TEST(RuleProgramSchema, CVersionTypeValuesAndOrder) {
  const google::protobuf::EnumDescriptor *e = CVersionType_descriptor();
  EXPECT_EQ(e->full_name(), "CVersionType");
  // The ASSERT form ends the test here on a mismatch, because the lines below index values by
  // position.
  ASSERT_EQ(e->value_count(), 189);
  EXPECT_EQ(e->value(0)->name(), "CTEST_MESSAGE");
  EXPECT_EQ(e->value(0)->number(), 10000);

  // Apart from the first value and IP_VALUE_MSG, which follows
  // ENTITY_DATABASE_MSG, the declaration order is ascending.
  int ipValue = -1;
  for (int i = 1; i < e->value_count(); ++i) {
    if (e->value(i)->name() == "IP_VALUE_MSG") ipValue = i;
  }
  // Above 1 means that ipValue - 1 is a valid index and not the first value; a missing name, left
  // at -1, stops the test here.
  ASSERT_GT(ipValue, 1);
  EXPECT_EQ(e->value(ipValue)->number(), 3244);
  EXPECT_EQ(e->value(ipValue - 1)->name(), "ENTITY_DATABASE_MSG");
  EXPECT_EQ(e->value(ipValue - 1)->number(), 3262);
  int previous = 0;
  for (int i = 1; i < e->value_count(); ++i) {
    // Skipping it leaves previous at 3262, so the value after it must exceed 3262 rather than
    // 3244.
    if (i == ipValue) continue;
    EXPECT_GT(e->value(i)->number(), previous) << e->value(i)->name();
    previous = e->value(i)->number();
  }
  EXPECT_EQ(e->value(1)->name(), "AUTOPATH_ACTION");
  EXPECT_EQ(e->value(e->value_count() - 1)->name(), "VANTIC_MESSAGE");

  struct Case {
    int number;
    bool valid;
  };
  // Valid means declared, not merely within the range: 3100 lies between the declared 3001 and
  // 3341, yet has no name.
  for (const Case &c :
       {Case{3001, true}, Case{10000, true}, Case{3244, true}, Case{3341, true}, Case{3000, false}, Case{10001, false},
        Case{3100, false}, Case{3248, false}, Case{3699, false}, Case{3039, false}, Case{3600, false}}) {
    EXPECT_EQ(CVersionType_IsValid(c.number), c.valid) << c.number;
  }
}

TEST(RuleProgramSchema, FileShape) {
  const google::protobuf::FileDescriptor *version = CVersionType_descriptor()->file();
  EXPECT_EQ(version->name(), "cmessage_version.proto");
  EXPECT_EQ(version->package(), "");
  EXPECT_EQ(version->options().java_package(), "com.belune.tesk.cmessage_version");
  EXPECT_EQ(version->message_type_count(), 0);

  const google::protobuf::FileDescriptor *file = exe::ExecutableMsg::descriptor()->file();
  EXPECT_EQ(file->name(), "executable.proto");
  EXPECT_EQ(file->package(), "controller.virt.executable");
  ASSERT_EQ(file->dependency_count(), 1);
  // Compares addresses: generated files share one descriptor pool, which holds a single descriptor
  // per file.
  EXPECT_EQ(file->dependency(0), version);
  EXPECT_EQ(file->message_type_count(), 14);
  // An options message of zero bytes has no option set, so this file has no java_package, unlike
  // the version file.
  EXPECT_EQ(file->options().ByteSizeLong(), 0u);
}

TEST(RuleProgramSchema, DefaultsOfUnsetFields) {
  exe::ExecutableMsg program;
  EXPECT_FALSE(program.has_message_type());
  // An unset proto2 enum without an explicit default reads as its first declared value, which
  // would be CTEST_MESSAGE here.
  EXPECT_EQ(program.message_type(), EXECUTABLE_MSG);
  EXPECT_EQ(program.message_version(), 0u);
  EXPECT_EQ(program.ByteSizeLong(), 0u);
  EXPECT_EQ(exe::TableMsg().type(), exe::TableMsg::UNSPECIFIED);
  EXPECT_EQ(exe::OperatorMsg().type(), exe::OperatorMsg::RESTRICT);
  EXPECT_EQ(exe::TermMsg().type(), exe::TermMsg::CONSTANT);
  EXPECT_EQ(exe::AssertMsg().type(), exe::AssertMsg::ATOMIC);

  // A set tag prints as its name.
  program.set_message_type(EXECUTABLE_MSG);
  std::string text;
  ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(program, &text));
  EXPECT_EQ(text, "message_type: EXECUTABLE_MSG\n");
}

// Only the assertion tree holds required fields: a term without its type
// deep inside makes the whole program incomplete.
TEST(RuleProgramSchema, TermWithoutTypeMakesTheProgramIncomplete) {
  exe::ExecutableMsg program;
  program.add_query()->add_op();
  program.add_table()->add_column();
  program.add_fact()->add_argument("1");
  EXPECT_TRUE(program.IsInitialized());

  exe::AssertMsg *assertion = program.add_assertion();
  // With the assertion's own type set, the operand's type is the only required field missing, so
  // the error string below names one path.
  assertion->set_type(exe::AssertMsg::ATOMIC);
  exe::TermMsg *term = assertion->mutable_atom()->add_operand();
  const std::string wire = program.SerializePartialAsString();

  exe::ExecutableMsg parsed;
  EXPECT_FALSE(parsed.ParseFromString(wire));
  // Accepting the same bytes shows that they are well formed and that the refusal above came from
  // the missing field. Both calls clear parsed first, so the index stays at 0.
  EXPECT_TRUE(parsed.ParsePartialFromString(wire));
  EXPECT_EQ(parsed.InitializationErrorString(), "assertion[0].atom.operand[0].type");

  // term still points into program, so setting its type completes the tree that is serialized
  // next.
  term->set_type(exe::TermMsg::CONSTANT);
  EXPECT_TRUE(parsed.ParseFromString(program.SerializeAsString()));
}

}  // namespace
