// The channel's process-wide settings: the sizes of the thread pool.
#ifndef VANTIC_ORVCHANNEL_CONFIGURATION_H
#define VANTIC_ORVCHANNEL_CONFIGURATION_H

#include <cstdint>

namespace ORVChannel {

// Static fields, touched only with the channel lock held or available
// (asserted by every operation).
class Configuration {
 public:
  // Both counts must be at least 1. Called by start-up before StartAll.
  static void SetWorkGroupConfig(int32_t ioThreads, int32_t workThreads);
  // The I/O threads (at program load the number of hardware threads) and
  // the work threads (32 at program load).
  static void GetWorkGroupConfig(int32_t *ioThreads, int32_t *workThreads);

 private:
  static int32_t ioThreads_;
  static int32_t workThreads_;
};

}  // namespace ORVChannel

#endif
