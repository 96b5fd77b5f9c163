/*
 * Turns a sharding id into a controller address with a right shift and one table lookup.
 * SetSliceLength comes first, since it sizes the table; UpdateSegments then fills in owners, and
 * GetController reads them. Changing the table moves no element by itself: the apps do that, and
 * the timer armed in CreateInstance drives their regular pass. Elements compare their session's
 * address with a table entry to learn whether they are in place.
 */
#include "orvChannel/shardingMgr.h"

#include "framework/logger.h"
#include "orvChannel/appManager.h"
#include "orvChannel/ctrlSession.h"
#include "orvChannel/ioWorker.h"

namespace ORVChannel {

namespace {

const int32_t kPassIntervalUs = 5000000;

boost::intrusive_ptr<ShardingMgr> &Instance() {
  static boost::intrusive_ptr<ShardingMgr> instance;
  return instance;
}

// GetController returns a reference, so the empty answer needs a string that outlives the call;
// this one is never destroyed, even at exit.
const std::string &NoController() {
  static const std::string *none = new std::string;
  return *none;
}

}  // namespace

ShardingElemID::ShardingElemID() {}

ShardingElemID::~ShardingElemID() {}

bool ShardingElemID::IsReady() const { return session_ && session_->IsReady(); }

bool ShardingElemID::OnController(const std::string &name) const {
  return session_ ? session_->GetKey().address == name : name.empty();
}

ShardingMgr::ShardingMgr() {}

ShardingMgr::~ShardingMgr() {}

boost::intrusive_ptr<ShardingMgr> ShardingMgr::CreateInstance() {
  VANTIC_ASSERT(!Instance());
  boost::intrusive_ptr<ShardingMgr> mgr(new ShardingMgr);
  // Held until the instance is stored: OnTimer takes the same lock, so an expiry cannot run
  // against a half-built manager.
  std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
  mgr->timer_ = std::make_shared<AsyncTimer<ShardingMgr>>(IOWorker::GetIoService(), &ShardingMgr::OnTimer, mgr);
  mgr->timer_->Start(kPassIntervalUs);
  Instance() = mgr;
  return mgr;
}

boost::intrusive_ptr<ShardingMgr> ShardingMgr::GetInstance() {
  VANTIC_ASSERT(Instance());
  return Instance();
}

void ShardingMgr::ResetTimer() {
  std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
  // An expiry that gets the lock only after this still runs its pass, then finds timer_ null and
  // does not arm again.
  if (timer_) {
    timer_->Stop();
    timer_.reset();
  }
}

bool ShardingMgr::SetSliceLength(uint32_t length) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  if (length == sliceLength_) {
    return true;
  }
  if (length < kMinSliceLength) {
    VANTIC_LOG(Vantic::LVL_VERBOSE, "sharding slice length %1 is too small, the min length is %2",
               LogArg::FromUInt(length), LogArg::FromUInt(kMinSliceLength));
    return false;
  }
  // A power of two shares no bit with its predecessor: 0x400000 & 0x3FFFFF is 0, but 0x600000 &
  // 0x5FFFFF is 0x400000, so that length is refused.
  if ((length & (length - 1)) != 0) {
    VANTIC_LOG(Vantic::LVL_VERBOSE, "sharding slice length %1 is not power of 2", LogArg::FromUInt(length));
    return false;
  }
  uint32_t shift = 0;
  while ((1u << shift) != length) {
    ++shift;
  }
  sliceLength_ = length;
  sliceShift_ = shift;
  // For 2^22 the shift is 22 and the table gets 2^10 = 1024 entries; for 2^31 it gets 2. Old
  // owners are dropped because a slice number means another id range under a new length.
  slices_.assign(static_cast<size_t>(1) << (32 - shift), std::string());
  VANTIC_LOG(Vantic::LVL_VERBOSE, "sharding slice length is set to %1", LogArg::FromUInt(length));
  return true;
}

bool ShardingMgr::UpdateSegments(const ShardingSegmentList &segments) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  if (slices_.empty()) {
    VANTIC_LOG(Vantic::LVL_VERBOSE, "update sharding before slice array is created");
    return false;
  }
  const uint64_t count = slices_.size();
  for (const boost::intrusive_ptr<ShardingSegment> &segment : segments) {
    uint32_t start = segment->GetStartSliceId();
    uint32_t num = segment->GetNumSlices();
    // In 64 bits: a count that wraps a 32-bit sum round to a small end
    // would pass the check and write far past the table.
    if (static_cast<uint64_t>(start) + num > count) {
      VANTIC_LOG(Vantic::LVL_VERBOSE, "sharding segment (startID %1/num %2) exceeds the slice array boundary(len %3)",
                 LogArg::FromUInt(start), LogArg::FromUInt(num),
                 LogArg::FromULongLong(static_cast<unsigned long long>(count)));
      return false;
    }
    // With 1024 slices, start 1020 and count 4 fit, count 5 does not. A count of 0 writes nothing,
    // and where segments overlap the later one wins.
    for (uint32_t i = 0; i < num; ++i) {
      slices_[start + i] = segment->GetController();
    }
  }
  return true;
}

const std::string &ShardingMgr::GetController(uint32_t shardingId) const {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  if (slices_.empty()) {
    return NoController();
  }
  // At slice length 2^22, id 0x9E3779B1 falls in slice 632. The reference points into the table,
  // so a caller that needs the name across a table change must copy it.
  return slices_[shardingId >> sliceShift_];
}

bool ShardingMgr::InSegments(const ShardingSegmentList &segments, const ShardingElemID &elem) const {
  const boost::intrusive_ptr<CtrlSession> &session = elem.GetSession();
  VANTIC_ASSERT(session);
  uint32_t slice = GetSliceId(elem.GetShardingId());
  const std::string &controller = session->GetKey().address;
  for (const boost::intrusive_ptr<ShardingSegment> &segment : segments) {
    // Compares with the session's controller, not the table's, which may already name another
    // owner.
    if (segment->GetController() == controller && segment->Covers(slice)) {
      return true;
    }
  }
  return false;
}

void ShardingMgr::GetSliceTable(std::vector<std::string> *out) const {
  std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
  out->insert(out->end(), slices_.begin(), slices_.end());
}

void ShardingMgr::DumpSlices() const {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  for (size_t i = 0; i < slices_.size(); ++i) {
    unsigned long long first = static_cast<unsigned long long>(i) * sliceLength_;
    VANTIC_LOG(Vantic::LVL_TRIVIA, "slice %1(sid %2-%3), controller %4 ", LogArg::FromULongLong(i),
               LogArg::FromULongLong(first), LogArg::FromULongLong(first + sliceLength_ - 1),
               LogArg::FromString(slices_[i]));
  }
}

void ShardingMgr::OnTimer() {
  std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
  AppManager::GetInstance()->TimerUpdateSessions();
  // Armed after the pass, so the interval counts from its end and a slow pass does not overlap the
  // next.
  if (timer_) {
    timer_->Start(kPassIntervalUs);
  }
}

}  // namespace ORVChannel
