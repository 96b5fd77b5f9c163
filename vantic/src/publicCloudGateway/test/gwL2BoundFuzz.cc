// The gateway adapter past its frame codec: arbitrary bytes become a run of
// decoded L2 updates (VTEP, VM MAC, VM IP or untyped; ADD or DEL items over
// a few keys and VNIs), firewall rules and VIF states (added or deleted,
// over a few ids, with tags of a few sizes) from a few remote connections
// of two agents, and connections that go down. After every step what the bounds count equals
// what is stored, and no agent, VNI or the gateway (beyond each agent's
// exempt part) holds more than its bound.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <chrono>
#include <string>

#include "framework/logger.h"
#include "fuzzCheck.h"
#include "lcp_dp.pb.h"
#include "orvChannel/ioWorker.h"
#include "publicCloudGateway/adapters/gwTypes.h"
#include "publicCloudGateway/adapters/orvaGWAdapter.h"
#include "publicCloudGateway/controller/gwController.h"
#include "stateCache/stateCacheConfigTable.h"

namespace {

using com::dravon::orv::l2::L2MappingUpdateMsg;
using com::dravon::orv::l2::L2UpdateMappingItemMsg;
using com::dravon::orv::lcp::LcpDpMsg;
using Vantic::PublicCloud::ConfigurationType;
using Vantic::PublicCloud::OrvaGWAdapter;

const size_t kPerVni = 6;
const size_t kPerAgent = 10;
const size_t kInAll = 16;
// What the gateway-wide count leaves out of each agent's entries.
const size_t kExempt = 2;
const size_t kBytesPerAgent = 400;
// Connections 2 and 3 are one agent's, 4 another's, 5 one the server does
// not know.
const uint64_t kSources[] = {2, 3, 4, 5};
const char *const kAgents[] = {"10.0.0.1", "10.0.0.1", "10.0.0.2", nullptr};

struct Rig {
  Rig() {
    Vantic::PublicCloud::GwAdapterSettings settings;
    settings.linkPath = "/nonexistent/orva_link";
    settings.port = 0;
    settings.store.maxL2EntriesPerVni = kPerVni;
    settings.store.maxEntriesPerAgent = kPerAgent;
    settings.store.maxEntriesInAll = kInAll;
    settings.store.exemptEntries = kExempt;
    settings.store.maxBytesPerAgent = kBytesPerAgent;
    settings.store.refusalLogPeriod = std::chrono::milliseconds(0);
    adapter = std::make_shared<OrvaGWAdapter>([](const LcpDpMsg &) {}, settings, &controller, &table);
    controller.RegisterAdapter(adapter);
  }
  Vantic::PublicCloud::GWController controller;
  Vantic::StateCacheConfigTable table;
  std::shared_ptr<OrvaGWAdapter> adapter;
};

void BindAll(OrvaGWAdapter &adapter) {
  for (size_t i = 0; i < 4; ++i) {
    if (kAgents[i] != nullptr) {
      adapter.BindAgent(kSources[i], kAgents[i]);
    }
  }
}

ConfigurationType TypeOf(int kind) {
  static const ConfigurationType kTypes[] = {
      Vantic::PublicCloud::CONFIG_TYPE_L2_VNI, Vantic::PublicCloud::CONFIG_TYPE_L2_VM_IP,
      Vantic::PublicCloud::CONFIG_TYPE_L2_VM_MAC, Vantic::PublicCloud::CONFIG_TYPE_L2_VTEP};
  return kTypes[kind];
}

void CheckBounds(OrvaGWAdapter &adapter) {
  size_t inAll = 0;
  for (const char *agent : {"10.0.0.1", "10.0.0.2", "connection 5"}) {
    size_t ofAgent = adapter.Store().EntriesOfAgent(agent);
    orvfuzz::Check(ofAgent <= kPerAgent);
    orvfuzz::Check(adapter.Store().BytesOfAgent(agent) <= kBytesPerAgent);
    size_t perVniSum = 0;
    for (int kind = 0; kind < 4; ++kind) {
      for (int vni = 0; vni < 4; ++vni) {
        size_t n = adapter.L2EntriesOfAgentVni(agent, TypeOf(kind), std::to_string(5000 + vni));
        orvfuzz::Check(n <= kPerVni);
        perVniSum += n;
      }
    }
    orvfuzz::Check(perVniSum <= ofAgent);
    inAll += ofAgent > kExempt ? ofAgent - kExempt : 0;
  }
  size_t stored = 0;
  size_t storedL2 = 0;
  for (uint64_t source : kSources) {
    stored += adapter.Store().CountEntries(source);
    storedL2 += adapter.CountL2Entries(source);
  }
  size_t ofAgents = 0;
  size_t l2OfAgents = 0;
  for (const char *agent : {"10.0.0.1", "10.0.0.2", "connection 5"}) {
    ofAgents += adapter.Store().EntriesOfAgent(agent);
    for (int kind = 0; kind < 4; ++kind) {
      for (int vni = 0; vni < 4; ++vni) {
        l2OfAgents += adapter.L2EntriesOfAgentVni(agent, TypeOf(kind), std::to_string(5000 + vni));
      }
    }
  }
  orvfuzz::Check(ofAgents == stored);
  orvfuzz::Check(l2OfAgents == storedL2);
  orvfuzz::Check(adapter.L2EntriesInAll() == inAll);
  orvfuzz::Check(inAll <= kInAll);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Vantic::Logger::logLevel = Vantic::LVL_NONE;
  static Rig *rig = new Rig();
  OrvaGWAdapter &adapter = *rig->adapter;
  std::lock_guard<std::recursive_mutex> guard(ORVChannel::IOWorker::GetMutex());
  // Each input starts from nothing stored.
  for (uint64_t source : kSources) {
    uint64_t id = source;
    adapter.OnConnectionStatus(id, false);
  }
  BindAll(adapter);
  size_t at = 0;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  while (at < size) {
    uint8_t head = next();
    uint64_t source = kSources[head & 3];
    if ((head >> 2) == 63) {
      // The connection goes down; its id comes back as a new one would.
      adapter.OnConnectionStatus(source, false);
      BindAll(adapter);
      CheckBounds(adapter);
      continue;
    }
    if ((head >> 2) == 62) {
      // b: bit 0 a VIF state (else a firewall rule), bits 1-3 its id, bit 4
      // a delete, bits 5-7 the tag's length in 16 bytes.
      uint8_t b = next();
      int id = (b >> 1) & 7;
      bool remove = (b & 0x10) != 0;
      std::string tag(static_cast<size_t>(b >> 5) * 16, 't');
      LcpDpMsg msg;
      if (b & 1) {
        auto *vif = msg.add_local_config_update();
        vif->set_entity_id("vif-" + std::to_string(id) + tag);
        vif->set_operation(remove ? com::dravon::orv::config::OrvStateDeltaMsg::DELETE_OP
                                  : com::dravon::orv::config::OrvStateDeltaMsg::UPDATE_OP);
      } else {
        auto *rule = (remove ? msg.mutable_dfw_update()->add_deleted() : msg.mutable_dfw_update()->add_added())
                         ->mutable_rule();
        rule->set_id(static_cast<uint32_t>(id));
        rule->set_tag(tag);
      }
      msg.set_atomic_update_end(true);
      adapter.HandleMsg_(msg, source);
      CheckBounds(adapter);
      continue;
    }
    int kind = (head >> 2) & 3;
    int vni = (head >> 4) & 3;
    LcpDpMsg msg;
    L2MappingUpdateMsg *update = msg.mutable_l2_update()->add_mapping_update();
    if (kind != 0) {
      // 1 VM_IP, 2 VM_MAC, 3 VTEP.
      update->set_type(static_cast<L2MappingUpdateMsg::Type>(kind));
    }
    update->mutable_vn_instance()->set_vni(static_cast<uint32_t>(5000 + vni));
    int items = next() & 15;
    for (int i = 0; i < items; ++i) {
      uint8_t item = next();
      L2UpdateMappingItemMsg *added = update->add_items();
      added->set_op((item & 0x80) ? L2UpdateMappingItemMsg::DEL : L2UpdateMappingItemMsg::ADD);
      uint32_t key = item & 7;
      switch (kind) {
        case 1:
          added->mutable_vm_ip()->mutable_vm_ip()->set_ipv4(key);
          break;
        case 2:
          added->mutable_vm_mac()->mutable_vm_mac()->set_mac(key);
          break;
        case 3:
          added->mutable_vtep()->mutable_vtep_label()->set_label(key);
          break;
        default:
          break;
      }
    }
    msg.set_atomic_update_end(true);
    adapter.HandleMsg_(msg, source);
    CheckBounds(adapter);
  }
  return 0;
}
