#include "publicCloudGateway/adapters/gwItemPlanner.h"

#include <google/protobuf/io/coded_stream.h>

#include "lcp_dp.pb.h"
#include "publicCloudGateway/adapters/gwCodec.h"

namespace Vantic {
namespace PublicCloud {

using com::dravon::orv::l2::L2MappingUpdateMsg;
using com::dravon::orv::l3::L3ConfigMsg;
using com::dravon::orv::l3::L3EntityUpdateMsg;
using google::protobuf::Message;
using google::protobuf::io::CodedOutputStream;

namespace {

// L2 mappings: the merge plan matches incoming items with stored ones by
// key, as MergeL2Mapping does.
class L2Planner : public GwItemPlanner {
 public:
  GwItemPlan Plan(const Message &incoming, const GwStoredItem &stored) override {
    static const L2MappingUpdateMsg kEmpty;
    const auto &in = static_cast<const L2MappingUpdateMsg &>(incoming);
    PlanL2Merge(in, stored.copy != nullptr ? static_cast<const L2MappingUpdateMsg &>(*stored.copy) : kEmpty, plan_);
    GwItemPlan plan;
    plan.entries = plan_.entries;
    plan.bytes = stored.bytes + plan_.addedBytes - plan_.removedBytes;
    plan.empties = plan_.entries == 0;
    return plan;
  }
  void Apply(const Message &incoming, std::shared_ptr<Message> &copy) override {
    if (!copy) {
      copy = std::make_shared<L2MappingUpdateMsg>();
    }
    ApplyL2Merge(static_cast<const L2MappingUpdateMsg &>(incoming), plan_, static_cast<L2MappingUpdateMsg &>(*copy));
  }

 private:
  L2MergePlan plan_;
};

// The encoded bytes of a length-delimited field 'number' holding 'part'
// (none when the field is not set).
size_t FieldBytes(int number, bool has, const Message &part) {
  if (!has) {
    return 0;
  }
  size_t size = part.ByteSizeLong();
  return CodedOutputStream::VarintSize32(static_cast<uint32_t>(number) << 3) + CodedOutputStream::VarintSize64(size) +
         size;
}

// Router configurations: MergeL3Configuration replaces whole parts, so the
// merged size is the stored size less each replaced part plus its
// replacement, and only the parts the update carries are sized.
class RouterPlanner : public GwItemPlanner {
 public:
  GwItemPlan Plan(const Message &incoming, const GwStoredItem &stored) override {
    const auto &in = static_cast<const L3ConfigMsg &>(incoming);
    const L3ConfigMsg *old = static_cast<const L3ConfigMsg *>(stored.copy);
    GwItemPlan plan;
    plan.entries = 1;
    if (old == nullptr || !old->has_router_id()) {
      // The merge takes the update whole.
      plan.bytes = in.ByteSizeLong();
      plan.empties = !in.has_entity_update() && in.has_entity_uuid();
      return plan;
    }
    size_t bytes = stored.bytes;
    auto replace = [&bytes](int number, bool hasNew, const Message &part, bool hasOld, const Message &oldPart) {
      bytes = bytes - FieldBytes(number, hasOld, oldPart) + FieldBytes(number, hasNew, part);
    };
    if (in.has_dhcp_update()) {
      replace(L3ConfigMsg::kDhcpUpdateFieldNumber, true, in.dhcp_update(), old->has_dhcp_update(), old->dhcp_update());
    }
    if (in.has_subnet_update()) {
      replace(L3ConfigMsg::kSubnetUpdateFieldNumber, true, in.subnet_update(), old->has_subnet_update(),
              old->subnet_update());
    }
    if (in.has_tunable_update()) {
      replace(L3ConfigMsg::kTunableUpdateFieldNumber, true, in.tunable_update(), old->has_tunable_update(),
              old->tunable_update());
    }
    bool entityUpdate = old->has_entity_update();
    if (in.has_entity_update() && SameL3Entity(in, *old)) {
      entityUpdate = in.entity_update().operation() == L3EntityUpdateMsg::UPDATE_OP;
      replace(L3ConfigMsg::kEntityUpdateFieldNumber, entityUpdate, in.entity_update(), old->has_entity_update(),
              old->entity_update());
    }
    plan.bytes = bytes;
    plan.empties = !entityUpdate && old->has_entity_uuid();
    return plan;
  }
  void Apply(const Message &incoming, std::shared_ptr<Message> &copy) override {
    if (!copy) {
      copy = std::make_shared<L3ConfigMsg>();
    }
    // In place: the plan has already said the result fits.
    MergeL3Configuration(static_cast<const L3ConfigMsg &>(incoming), static_cast<L3ConfigMsg &>(*copy));
  }
};

// Firewall items replace their copy; every other item is a record of its
// size, kept by vantic's state cache or the other agents.
class WholePlanner : public GwItemPlanner {
 public:
  WholePlanner(ConfigurationType type, bool copied) : type_(type), copied_(copied) {}
  GwItemPlan Plan(const Message &incoming, const GwStoredItem &) override {
    GwItemPlan plan;
    plan.entries = 1;
    plan.bytes = incoming.ByteSizeLong();
    return plan;
  }
  void Apply(const Message &incoming, std::shared_ptr<Message> &copy) override {
    if (!copied_) {
      return;
    }
    if (!copy) {
      copy.reset(NewConfigurationMessage(type_));
    }
    copy->CopyFrom(incoming);
  }

 private:
  ConfigurationType type_;
  bool copied_;
};

}  // namespace

std::unique_ptr<GwItemPlanner> NewItemPlanner(ConfigurationType type) {
  if (type >= CONFIG_TYPE_L2_VNI && type <= CONFIG_TYPE_L2_DLT) {
    return std::unique_ptr<GwItemPlanner>(new L2Planner());
  }
  if (type == CONFIG_TYPE_L3_GOMB_JOIN || type == CONFIG_TYPE_L3_GOMB) {
    return std::unique_ptr<GwItemPlanner>(new RouterPlanner());
  }
  bool firewall = type >= CONFIG_TYPE_DFW_RULE && type <= CONFIG_TYPE_DFW_SPAN;
  return std::unique_ptr<GwItemPlanner>(new WholePlanner(type, firewall));
}

}  // namespace PublicCloud
}  // namespace Vantic
