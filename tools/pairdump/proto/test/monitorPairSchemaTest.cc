// The monitor-pair schemas' registration names, the VersionType values and
// what a reader of the log sees for absent and required fields.
#include "proto/message_version.pb.h"
#include "proto/monitor_pairs.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

namespace {

namespace mp = controller::monitor_proto;

TEST(MonitorPairSchema, FilesAndVersionType) {
  const google::protobuf::EnumDescriptor *e = VersionType_descriptor();
  const google::protobuf::FileDescriptor *version = e->file();
  EXPECT_EQ(version->name(), "proto/message_version.proto");
  EXPECT_EQ(version->package(), "");
  EXPECT_EQ(version->options().java_package(), "com.belune.tesk.proto");

  const google::protobuf::FileDescriptor *pairs = mp::MonitorKey::descriptor()->file();
  EXPECT_EQ(pairs->name(), "proto/monitor_pairs.proto");
  EXPECT_EQ(pairs->package(), "controller.monitor_proto");
  ASSERT_EQ(pairs->dependency_count(), 1);
  // Compared by address: the generated pool holds one descriptor per file, so equality means the
  // very file that declares VersionType.
  EXPECT_EQ(pairs->dependency(0), version);
  EXPECT_EQ(pairs->message_type_count(), 7);

  ASSERT_EQ(e->value_count(), 122);
  EXPECT_EQ(e->value(0)->name(), "TEST_MESSAGE");
  EXPECT_EQ(e->value(0)->number(), 10000);
  EXPECT_EQ(e->value(1)->name(), "INT_64_MSG");
  EXPECT_EQ(e->value(1)->number(), 0);
  // Starts at 2 because the first value, 10000, stands before the second, 0. From there the
  // numbers must rise strictly, up to the 505 checked below, so no two names share a number.
  for (int i = 2; i < e->value_count(); ++i) {
    EXPECT_GT(e->value(i)->number(), e->value(i - 1)->number()) << e->value(i)->name();
  }
  EXPECT_EQ(e->value(e->value_count() - 1)->name(), "CONTROLLER_RECORD");
  EXPECT_EQ(e->value(e->value_count() - 1)->number(), 505);
  EXPECT_EQ(e->FindValueByName("MONITOR_KEY")->number(), 381);
  EXPECT_EQ(e->FindValueByName("BATCH_DELIMITER")->number(), 382);
}

TEST(MonitorPairSchema, AbsentFieldsReadTheirDefaults) {
  mp::MonitorKey key;
  EXPECT_EQ(key.message_type(), MONITOR_KEY);
  EXPECT_EQ(key.message_version(), 0u);
  // An absent value reads as its default instance, so AppendValue prints such a key as an integer
  // of zeros with empty units.
  EXPECT_EQ(key.value().type(), mp::MonitorValue::INTEGER);
  EXPECT_EQ(key.value().integer().value(), 0);
  EXPECT_EQ(key.value().integer().units(), "");
  EXPECT_EQ(mp::BatchDelimiter().message_type(), BATCH_DELIMITER);
}

// A value record without its type fails the check that the extractor runs
// after each merge, also inside a key.
TEST(MonitorPairSchema, ValueWithoutTypeIsIncomplete) {
  mp::MonitorKey key;
  key.set_key("k");
  // Setting epoch makes the value present. A required field is checked only inside a present
  // submessage, so a key with no value at all would be complete.
  key.mutable_value()->set_epoch(1);
  EXPECT_FALSE(key.IsInitialized());
  mp::MonitorKey parsed;
  // The partial form serializes without the completeness check, leaving the parse to reject the
  // bytes.
  EXPECT_FALSE(parsed.ParseFromString(key.SerializePartialAsString()));
  // INTEGER is what type() already reads here; what completes the record is that the field is now
  // set.
  key.mutable_value()->set_type(mp::MonitorValue::INTEGER);
  EXPECT_TRUE(parsed.ParseFromString(key.SerializeAsString()));
}

}  // namespace
