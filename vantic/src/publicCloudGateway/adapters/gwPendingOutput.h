// What waits for one destination until the update it belongs to ends: the
// configurations the controller sent it since the last atomic end, as one
// message. A VTEP or VM MAC item replaces what waits for its key in its VNI,
// so that what waits is the net change (an agent that adds and deletes the
// same MACs round after round leaves one item a MAC), not a growing
// concatenation; every other configuration is appended as it came.
//
// The L2 updates keep the order a reader applies them in: the net change of
// a VNI's items stands where its first item came, and a VNI's own join or
// leave between them starts a new one, so that a reader that leaves a VNI
// (and with it every row of it) and joins again ends where the updates in
// turn would. A deletion of a VNI's item that comes after the VNI's leave
// (a source's withdrawal goes VNI first) stands before the leave: after it
// the reader would find nothing to delete.
//
// Threads: the gateway thread's, under the channel lock, like the pending
// table that holds it.
#ifndef VANTIC_PUBLICCLOUDGATEWAY_ADAPTERS_GWPENDINGOUTPUT_H
#define VANTIC_PUBLICCLOUDGATEWAY_ADAPTERS_GWPENDINGOUTPUT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "publicCloudGateway/adapters/gwTypes.h"

namespace com {
namespace dravon {
namespace orv {
namespace l2 {
class L2MappingUpdateMsg;
}
namespace lcp {
class LcpDpMsg;
}
}  // namespace orv
}  // namespace dravon
}  // namespace com

namespace Vantic {
namespace PublicCloud {

class GwPendingOutput {
 public:
  GwPendingOutput();
  ~GwPendingOutput();
  GwPendingOutput(const GwPendingOutput &) = delete;
  GwPendingOutput &operator=(const GwPendingOutput &) = delete;

  // Adds 'config' as EncodeConfiguration_ appends it to a message, or nets
  // its VTEP or VM MAC items into what waits.
  void Add(const google::protobuf::Message &config, bool remove);
  // About the encoded bytes of what waits (never less).
  size_t Bytes() const { return bytes_; }
  // About the heap what waits takes (never less): ten to twenty times its
  // bytes for L2 items.
  size_t Heap() const { return heap_; }
  // Moves what waits into 'out' (which it replaces) and is empty after.
  void Take(com::dravon::orv::lcp::LcpDpMsg &out);

 private:
  struct Netted;

  // A VNI left, since when no join of it came: where its leave stands
  // among the L2 updates of 'msg_', and the netted update of each type that
  // stands before it.
  struct Left {
    size_t at = 0;
    std::map<int, size_t> before;
  };
  // The netted update of (type, VNI) that stands at L2 update 'at' of
  // 'msg_' (before what is there), made when it is first needed.
  Netted &SlotAt(std::map<int, size_t> &slots, int type, const com::dravon::orv::l2::L2MappingUpdateMsg &update,
                 size_t at);
  // Drops what waits for 'key' in 'netted' ('addsOnly': unless it is a
  // deletion); false when nothing waits for it.
  bool Drop(Netted &netted, uint64_t key, bool addsOnly);

  std::unique_ptr<com::dravon::orv::lcp::LcpDpMsg> msg_;
  // Netted L2 updates in the order they were made, each with its place.
  std::vector<std::unique_ptr<Netted>> netted_;
  // The netted update of each (type, VNI) since the VNI's last join or
  // leave.
  std::map<uint32_t, std::map<int, size_t>> slotOf_;
  std::map<uint32_t, Left> left_;
  size_t bytes_ = 0;
  size_t heap_ = 0;
};

// Cuts 'msg' (left empty) into messages of at most 'limit' encoded bytes
// each, into 'frames', keeping its order: every list of items is shared out
// among them, an L2 update too long for one by its items, and whatever else
// is set goes with the first. Returns how many items were dropped because
// alone they exceed 'limit'. A message that fits stays whole.
size_t SplitForFrames(com::dravon::orv::lcp::LcpDpMsg &msg, size_t limit,
                      std::vector<com::dravon::orv::lcp::LcpDpMsg> &frames);

}  // namespace PublicCloud
}  // namespace Vantic

#endif
