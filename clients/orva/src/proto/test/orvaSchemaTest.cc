// File-level facts of the host agent's schemas that the wire vectors do not
// show: options, the shared import and the text form's field names.
#include "host_config.pb.h"
#include "logical_switch.pb.h"
#include "vif.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FileDescriptor;
namespace sw = com::dravon::orv::switching;

void CollectMessages(const Descriptor *d, std::vector<const Descriptor *> *out) {
  out->push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) CollectMessages(d->nested_type(i), out);
}

std::vector<const Descriptor *> MessagesOf(const FileDescriptor *file) {
  std::vector<const Descriptor *> out;
  for (int i = 0; i < file->message_type_count(); ++i) CollectMessages(file->message_type(i), &out);
  return out;
}

// The one option of the three files is `deprecated` on ipfix_profile; any
// other option (a packed field, a file option) would change the wire or the
// generated code that the agent was written against.
TEST(OrvaSchema, OnlyIpfixProfileCarriesAnOption) {
  const FileDescriptor *files[] = {sw::HostConfigMsg::descriptor()->file(), sw::LogicalSwitchMsg::descriptor()->file(),
                                   sw::VifMsg::descriptor()->file()};
  int withOptions = 0;
  for (const FileDescriptor *file : files) {
    EXPECT_EQ(file->package(), "com.dravon.orv.switching");
    EXPECT_EQ(file->options().ByteSizeLong(), 0u) << file->name();
    for (const Descriptor *d : MessagesOf(file)) {
      EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->full_name();
      for (int i = 0; i < d->field_count(); ++i) {
        if (d->field(i)->options().ByteSizeLong() != 0) ++withOptions;
      }
    }
  }
  EXPECT_EQ(withOptions, 1);
  const auto *ipfix = sw::HostSwitchProfilesMsg::descriptor()->FindFieldByName("ipfix_profile");
  ASSERT_NE(ipfix, nullptr);
  EXPECT_TRUE(ipfix->options().deprecated());
}

TEST(OrvaSchema, FilesImportsAndMessageCounts) {
  const FileDescriptor *hostConfig = sw::HostConfigMsg::descriptor()->file();
  EXPECT_EQ(hostConfig->name(), "host_config.proto");
  ASSERT_EQ(hostConfig->dependency_count(), 1);
  EXPECT_EQ(hostConfig->dependency(0)->name(), "core_types.proto");
  EXPECT_EQ(sw::VtepMsg::descriptor()->FindFieldByName("mac")->message_type()->full_name(),
            "com.dravon.orv.MacAddressMsg");
  EXPECT_EQ(sw::IpfixCollectorMsg::descriptor()->FindFieldByName("ip_address")->message_type()->full_name(),
            "com.dravon.orv.IpAddressMsg");

  EXPECT_EQ(MessagesOf(hostConfig).size(), 20u);
  EXPECT_EQ(MessagesOf(sw::LogicalSwitchMsg::descriptor()->file()).size(), 5u);
  EXPECT_EQ(MessagesOf(sw::VifMsg::descriptor()->file()).size(), 4u);
  EXPECT_EQ(sw::LogicalSwitchMsg::descriptor()->file()->dependency_count(), 0);
  EXPECT_EQ(sw::VifMsg::descriptor()->file()->dependency_count(), 0);
}

// The agent logs whole messages in text form; the misspelt names are what
// log readers see.
TEST(OrvaSchema, TextFormKeepsTheSpelledNames) {
  sw::LagConfigMsg lag;
  lag.set_timout_type(sw::LagConfigMsg::FAST);
  std::string text;
  ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(lag, &text));
  EXPECT_EQ(text, "timout_type: FAST\n");

  sw::TransportNodeEventMsg event;
  event.set_host_config_id("c");
  ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(event, &text));
  EXPECT_EQ(text, "host_config_id: \"c\"\n");
}

TEST(OrvaSchema, TypeIdsAreTheFullNames) {
  EXPECT_EQ(sw::HostConfigMsg().GetTypeName(), "com.dravon.orv.switching.HostConfigMsg");
  EXPECT_EQ(sw::HostConfigAckMsg().GetTypeName(), "com.dravon.orv.switching.HostConfigAckMsg");
  EXPECT_EQ(sw::TransportNodeEventMsg().GetTypeName(), "com.dravon.orv.switching.TransportNodeEventMsg");
  EXPECT_EQ(sw::LogicalSwitchMsg().GetTypeName(), "com.dravon.orv.switching.LogicalSwitchMsg");
  EXPECT_EQ(sw::LogicalSwitchBulkMsg().GetTypeName(), "com.dravon.orv.switching.LogicalSwitchBulkMsg");
  EXPECT_EQ(sw::VifMsg().GetTypeName(), "com.dravon.orv.switching.VifMsg");
}

}  // namespace
