// The sharding manager: spreads element identifiers over the controllers and
// runs the multi-controller apps' periodic pass every 5 seconds.
#ifndef VANTIC_ORVCHANNEL_SHARDINGMGR_H
#define VANTIC_ORVCHANNEL_SHARDINGMGR_H

#include <memory>

#include <boost/intrusive_ptr.hpp>

#include "orvChannel/refCounter.h"

namespace ORVChannel {

template <typename T>
class AsyncTimer;

// One instance, created by IOWorker::StartAll after the connection pool and
// never freed while the process runs. timer_ is guarded by the channel lock.
class ShardingMgr : public RefCounter<ShardingMgr> {
 public:
  ~ShardingMgr() override;

  // Creates the instance and arms its 5-second timer; a second call stops
  // the process.
  static boost::intrusive_ptr<ShardingMgr> CreateInstance();
  // The instance; before CreateInstance the process stops.
  static boost::intrusive_ptr<ShardingMgr> GetInstance();

  // Stops and drops the timer; called when the channel is stopped.
  void ResetTimer();

 private:
  ShardingMgr();
  // On an I/O thread: the periodic pass, then the next arming.
  void OnTimer();

  std::shared_ptr<AsyncTimer<ShardingMgr>> timer_;
};

}  // namespace ORVChannel

#endif
