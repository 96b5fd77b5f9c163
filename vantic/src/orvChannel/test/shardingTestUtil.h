// Helpers of the sharding, session and multi-controller app tests: an
// element as the apps build theirs, and the app frames a controller
// stand-in received.
#ifndef VANTIC_ORVCHANNEL_TEST_SHARDINGTESTUTIL_H
#define VANTIC_ORVCHANNEL_TEST_SHARDINGTESTUTIL_H

#include <chrono>
#include <cstdint>
#include <vector>

#include "ctrlStandin.h"
#include "orvChannel/shardingMgr.h"

namespace ORVChannel {
namespace TestUtil {

// Placed by the golden-ratio hash of its raw id, which it keeps.
class GoldenElem : public ShardingElemID {
 public:
  explicit GoldenElem(uint32_t id) : rawId(id) { SetShardingId(HashId(id)); }
  uint32_t HashId(uint32_t id) const override { return ShardingGoldenHash(id); }
  const uint32_t rawId;
};

// The frames of message type 'msgType' that 'standin' received so far.
inline std::vector<Testbed::Bytes> FramesOfType(Testbed::ControllerStandin &standin, uint16_t msgType) {
  std::vector<Testbed::Bytes> out;
  for (const Testbed::Frame &f : standin.Frames()) {
    if (f.MsgType() == msgType) {
      out.push_back(f.bytes);
    }
  }
  return out;
}

// Waits until 'standin' received 'n' frames of 'msgType'.
inline bool WaitForFramesOfType(Testbed::ControllerStandin &standin, uint16_t msgType, size_t n) {
  return standin.WaitFor(
      [msgType, n](const std::vector<Testbed::Frame> &frames) {
        size_t count = 0;
        for (const Testbed::Frame &f : frames) {
          count += f.MsgType() == msgType;
        }
        return count >= n;
      },
      std::chrono::milliseconds(30000));
}

}  // namespace TestUtil
}  // namespace ORVChannel

#endif
