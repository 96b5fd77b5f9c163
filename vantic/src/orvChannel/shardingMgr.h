// Sharding of element identifiers over the controllers: the 32-bit space of
// sharding ids is cut into equal slices, each owned by one controller. The
// sharding manager holds the slice table and runs the multi-controller apps'
// periodic pass every 5 seconds; a segment is one announced run of slices;
// a sharding element is the base of every element that apps place by it.
#ifndef VANTIC_ORVCHANNEL_SHARDINGMGR_H
#define VANTIC_ORVCHANNEL_SHARDINGMGR_H

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "orvChannel/refCounter.h"

namespace ORVChannel {

template <typename T>
class AsyncTimer;
class CtrlSession;

// The 32-bit multiplicative hash with the golden-ratio constant, which every
// concrete element's HashId uses: raw id * 0x9E3779B1 mod 2^32.
inline uint32_t ShardingGoldenHash(uint32_t rawId) { return rawId * 0x9E3779B1u; }

// One run of slices announced for one controller: slices startSliceId to
// startSliceId + numSlices - 1. Immutable once built.
class ShardingSegment : public RefCounter<ShardingSegment> {
 public:
  // 'controller' is the controller's dotted IPv4 text.
  ShardingSegment(const std::string &controller, uint32_t startSliceId, uint32_t numSlices)
      : controller_(controller), startSliceId_(startSliceId), numSlices_(numSlices) {}

  const std::string &GetController() const { return controller_; }
  uint32_t GetStartSliceId() const { return startSliceId_; }
  uint32_t GetNumSlices() const { return numSlices_; }
  // Whether 'slice' lies in the segment. The end is computed in 64 bits, so
  // a count near 2^32 cannot wrap round to a small range.
  bool Covers(uint32_t slice) const {
    return slice >= startSliceId_ && static_cast<uint64_t>(slice) < static_cast<uint64_t>(startSliceId_) + numSlices_;
  }

 private:
  const std::string controller_;
  const uint32_t startSliceId_;
  const uint32_t numSlices_;
};

typedef std::vector<boost::intrusive_ptr<ShardingSegment>> ShardingSegmentList;

// The base of every sharded element (a router, a virtual network). The
// element knows its sharding id and the controller session it is attached
// to; the session sets and clears that link (CtrlSession::AddUser,
// RemoveUser). Used under the channel lock only.
class ShardingElemID : public RefCounter<ShardingElemID> {
 public:
  // Releases the session reference.
  ~ShardingElemID() override;

  // True when the element has a session and the session is ready. A
  // concrete element may add a readiness of its own.
  virtual bool IsReady() const;
  // The sharding id of 'rawId'; the concrete element's constructor stores
  // it with SetShardingId.
  virtual uint32_t HashId(uint32_t rawId) const = 0;

  // With a session: whether its controller's address is exactly 'name'.
  // Without one: whether 'name' is empty.
  bool OnController(const std::string &name) const;

  uint32_t GetShardingId() const { return shardingId_; }
  const boost::intrusive_ptr<CtrlSession> &GetSession() const { return session_; }

  // 1 when the controller reported the element as not existing, another
  // non-zero value for other errors; the owning app sets it before it
  // detaches the element, the periodic pass reads and clears it.
  uint32_t GetRetryState() const { return retryState_; }
  void SetRetryState(uint32_t state) { retryState_ = state; }
  // Ticks of the 5-second timer counted while the element has no session.
  uint32_t GetRetryTicks() const { return retryTicks_; }
  void SetRetryTicks(uint32_t ticks) { retryTicks_ = ticks; }

 protected:
  ShardingElemID();
  void SetShardingId(uint32_t shardingId) { shardingId_ = shardingId; }

 private:
  friend class CtrlSession;

  uint32_t shardingId_ = 0;
  boost::intrusive_ptr<CtrlSession> session_;
  // Where the element stands in the users of the session that added it
  // last, so that removing it in any order costs the same. 'userOf_' only
  // names that session; it holds no reference.
  const CtrlSession *userOf_ = nullptr;
  std::list<boost::intrusive_ptr<ShardingElemID>>::iterator userPos_;
  uint32_t retryState_ = 0;
  uint32_t retryTicks_ = 0;
};

// The process-wide slice table. One instance, created by IOWorker::StartAll
// after the connection pool and never freed while the process runs. The
// manager has no lock of its own: every field is guarded by the channel
// lock, which callers hold (asserted) and the timer expiry and
// GetSliceTable take themselves. The timer completes on an I/O thread.
class ShardingMgr : public RefCounter<ShardingMgr> {
 public:
  // The smallest slice length accepted, 2^22: at most 1024 slices.
  static constexpr uint32_t kMinSliceLength = 0x400000;

  // A manager without a timer, no slice length and no slice table. The
  // process's own one comes from CreateInstance.
  ShardingMgr();
  ~ShardingMgr() override;

  // Creates the instance and arms its 5-second timer; a second call stops
  // the process.
  static boost::intrusive_ptr<ShardingMgr> CreateInstance();
  // The instance; before CreateInstance the process stops.
  static boost::intrusive_ptr<ShardingMgr> GetInstance();

  // Stops and drops the timer; called when the channel is stopped.
  void ResetTimer();

  // Puts a slice length from a controller's HELLO in force: a power of two
  // from 2^22 to 2^31. A new length empties the slice table. Returns
  // whether the length is in force (new or unchanged); a refused one is
  // logged and the old one kept. Channel lock held.
  bool SetSliceLength(uint32_t length);
  // The slice length in force, 0 before one was accepted.
  uint32_t GetSliceLength() const { return sliceLength_; }

  // Writes each segment's controller into its slices, in list order. A
  // segment that reaches past the table is refused (logged) and ends the
  // update: the segments before it stay applied. Returns whether every
  // segment was applied; false also without a table. Channel lock held.
  bool UpdateSegments(const ShardingSegmentList &segments);
  // The address of the controller that owns 'shardingId', "" when none does
  // or no table exists yet. Channel lock held.
  const std::string &GetController(uint32_t shardingId) const;
  // The slice of 'shardingId'.
  uint32_t GetSliceId(uint32_t shardingId) const { return shardingId >> sliceShift_; }
  // Whether the slice of 'elem' lies in a segment of 'segments' whose
  // controller is the one of the element's session; 'elem' must have a
  // session.
  bool InSegments(const ShardingSegmentList &segments, const ShardingElemID &elem) const;
  // Appends the controller of every slice, in slice order; nothing without
  // a table. Takes the channel lock (called from the command line).
  void GetSliceTable(std::vector<std::string> *out) const;
  // Logs every slice at trivia level. Channel lock held.
  void DumpSlices() const;

 private:
  // On an I/O thread: the periodic pass, then the next arming.
  void OnTimer();

  uint32_t sliceLength_ = 0;
  uint32_t sliceShift_ = 0;
  // Slice i's controller address, "" for none; empty until a length is in
  // force.
  std::vector<std::string> slices_;
  std::shared_ptr<AsyncTimer<ShardingMgr>> timer_;
};

}  // namespace ORVChannel

#endif
