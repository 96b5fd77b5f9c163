// The inventory schema's one required field, and the enum value names that
// travel as property values.
#include "inventory_discovery_message.pb.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace ida = com::dravon::orv::ida;

ida::IdaMessage InitWithOneInterface(bool withId) {
  ida::IdaMessage msg;
  msg.set_message_type(ida::MT_INIT);
  ida::InventoryObject *object = msg.add_inventory_object();
  object->set_object_type(ida::HOST);
  object->set_change_type(ida::CT_CREATE);
  ida::Interface *iface = object->mutable_host()->add_interface();
  iface->set_link_status(ida::UP);
  if (withId) iface->set_id("eth0");
  return msg;
}

// An interface without its id anywhere inside a message fails the whole
// parse; with the id the same message parses.
TEST(InventorySchema, InterfaceWithoutIdFailsTheWholeMessage) {
  const std::string withoutId = InitWithOneInterface(false).SerializePartialAsString();
  ida::IdaMessage parsed;
  EXPECT_FALSE(parsed.ParseFromString(withoutId));
  EXPECT_TRUE(parsed.ParsePartialFromString(withoutId));
  EXPECT_FALSE(parsed.IsInitialized());

  const std::string withId = InitWithOneInterface(true).SerializeAsString();
  ASSERT_TRUE(parsed.ParseFromString(withId));
  EXPECT_EQ(parsed.inventory_object(0).host().interface(0).id(), "eth0");
}

// HP_TYPE and VMP_POWER_STATE carry these names, taken from the descriptors.
TEST(InventorySchema, EnumNamesSentAsPropertyValues) {
  const std::vector<std::string> hostTypes = {"RHELKVM", "KRYI", "STUB", "UBUNTUKVM", "HYPERV"};
  const auto *hostType = ida::HostType_descriptor();
  ASSERT_EQ(hostType->value_count(), static_cast<int>(hostTypes.size()));
  for (int i = 0; i < hostType->value_count(); ++i) {
    EXPECT_EQ(hostType->FindValueByNumber(i)->name(), hostTypes[i]);
  }
  const std::vector<std::string> powerStates = {"VM_RUNNING", "VM_STOPPED", "VM_SUSPENDED"};
  const auto *power = ida::VmPowerState_descriptor();
  ASSERT_EQ(power->value_count(), static_cast<int>(powerStates.size()));
  for (int i = 0; i < power->value_count(); ++i) {
    EXPECT_EQ(power->FindValueByNumber(i)->name(), powerStates[i]);
  }
}

TEST(InventorySchema, FileShape) {
  const auto *file = ida::IdaMessage::descriptor()->file();
  EXPECT_EQ(file->name(), "inventory_discovery_message.proto");
  EXPECT_EQ(file->message_type_count(), 15);
  EXPECT_EQ(file->enum_type_count(), 16);
  EXPECT_EQ(file->dependency_count(), 0);
  // Received payloads are accepted under the full name only.
  EXPECT_EQ(ida::IdaMessage().GetTypeName(), "com.dravon.orv.ida.IdaMessage");
}

}  // namespace
