// What a remote agent knows of the VM MACs the gateway sent it: each frame
// it received, decoded and applied in order (an ADD item adds its MAC to its
// VNI, a DEL item takes it away), as an agent would.
#ifndef VANTIC_PUBLICCLOUDGATEWAY_TEST_GWAGENTVIEW_H
#define VANTIC_PUBLICCLOUDGATEWAY_TEST_GWAGENTVIEW_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "lcp_dp.pb.h"
#include "remoteAgentStandIn.h"

namespace Vantic {
namespace PublicCloud {

class GwAgentView {
 public:
  // Applies the frames 'agent' received since the last call; false when
  // one does not decode.
  bool Update(orvtest::RemoteAgentStandIn &agent) {
    for (int n = agent.Count(); seen_ < n; ++seen_) {
      com::dravon::orv::lcp::LcpDpMsg msg;
      if (!msg.ParseFromString(agent.Get(seen_).payload)) {
        return false;
      }
      Apply(msg);
    }
    return true;
  }
  void Apply(const com::dravon::orv::lcp::LcpDpMsg &msg) {
    using com::dravon::orv::l2::L2MappingUpdateMsg;
    using com::dravon::orv::l2::L2UpdateMappingItemMsg;
    for (const L2MappingUpdateMsg &update : msg.l2_update().mapping_update()) {
      if (update.type() != L2MappingUpdateMsg::VM_MAC) {
        continue;
      }
      std::set<uint64_t> &macs = macs_[update.vn_instance().vni()];
      for (const L2UpdateMappingItemMsg &item : update.items()) {
        if (item.op() == L2UpdateMappingItemMsg::DEL) {
          macs.erase(item.vm_mac().vm_mac().mac());
          deleted_.insert(std::make_pair(update.vn_instance().vni(), item.vm_mac().vm_mac().mac()));
        } else {
          macs.insert(item.vm_mac().vm_mac().mac());
        }
      }
    }
  }
  // The MACs it holds of 'vni'.
  std::set<uint64_t> MacSet(uint32_t vni) const {
    auto found = macs_.find(vni);
    return found == macs_.end() ? std::set<uint64_t>() : found->second;
  }
  size_t Macs(uint32_t vni) const {
    auto found = macs_.find(vni);
    return found == macs_.end() ? 0 : found->second.size();
  }
  // Whether a deletion of 'mac' has come.
  bool SawDeleted(uint32_t vni, uint64_t mac) const { return deleted_.count(std::make_pair(vni, mac)) > 0; }
  int Frames() const { return seen_; }
  bool Knows(uint32_t vni, uint64_t mac) const {
    auto found = macs_.find(vni);
    return found != macs_.end() && found->second.count(mac) > 0;
  }

 private:
  int seen_ = 0;
  std::map<uint32_t, std::set<uint64_t>> macs_;
  std::set<std::pair<uint32_t, uint64_t>> deleted_;
};

}  // namespace PublicCloud
}  // namespace Vantic

#endif
