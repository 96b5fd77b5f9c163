#include "publicCloudGateway/adapters/gwSlotPolicy.h"

#include <algorithm>

namespace Vantic {

namespace {

// True when 'a' is the better connection to give its slot up: one not in
// the middle of a frame before one that is, then one holding no stored
// state (whose closing withdraws nothing), then the one quiet longest, then
// the older id (a fixed order for equal times).
bool Quieter(uint64_t aId, const GwSlot &a, uint64_t bId, const GwSlot &b) {
  bool aBusy = a.state == GwSlotState::kInFrame;
  bool bBusy = b.state == GwSlotState::kInFrame;
  if (aBusy != bBusy) {
    return !aBusy;
  }
  if (a.holdsState != b.holdsState) {
    return !a.holdsState;
  }
  if (a.since != b.since) {
    return a.since < b.since;
  }
  return aId < bId;
}

// The quietest slot that 'eligible' admits; false when there is none.
template <typename Eligible>
bool Quietest(const GwSlotTable &table, Eligible eligible, uint64_t *id) {
  const GwSlot *best = nullptr;
  for (const auto &entry : table.Slots()) {
    if (eligible(entry.second) && (best == nullptr || Quieter(entry.first, entry.second, *id, *best))) {
      best = &entry.second;
      *id = entry.first;
    }
  }
  return best != nullptr;
}

GwSlotVerdict Refuse(std::string why) {
  GwSlotVerdict verdict;
  verdict.kind = GwSlotVerdict::kRefuse;
  verdict.why = std::move(why);
  return verdict;
}

GwSlotVerdict Evict(uint64_t id, std::string why) {
  GwSlotVerdict verdict;
  verdict.kind = GwSlotVerdict::kEvict;
  verdict.evict = id;
  verdict.why = std::move(why);
  return verdict;
}

std::string QuietFor(const GwSlot &slot, GwTime now) {
  return "quiet for " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - slot.since).count()) +
         " s";
}

}  // namespace

void GwSlotTable::Open(uint64_t id, const boost::asio::ip::address &peer, GwTime now) {
  if (slots_.count(id) > 0) {
    return;
  }
  GwSlot slot;
  slot.peer = peer;
  slot.since = now;
  slot.sinceBefore = now;
  slot.firstFrameBy = now + policy_.firstFrameTimeout;
  slot.hasDeadline = true;
  slot.deadline = slot.firstFrameBy;
  slots_.emplace(id, slot);
  ++addresses_[peer].slots;
}

void GwSlotTable::Close(uint64_t id) {
  auto found = slots_.find(id);
  if (found == slots_.end()) {
    return;
  }
  auto use = addresses_.find(found->second.peer);
  if (use != addresses_.end() && --use->second.slots == 0) {
    addresses_.erase(use);
  }
  slots_.erase(found);
}

void GwSlotTable::FrameBegun(uint64_t id, GwTime now) {
  auto found = slots_.find(id);
  if (found == slots_.end()) {
    return;
  }
  GwSlot &slot = found->second;
  slot.state = GwSlotState::kInFrame;
  // A header cut part-way holds its slot as a payload cut part-way does:
  // both count against the frame's deadline.
  GwTime by = now + policy_.frameTimeout;
  if (!slot.frameSeen && slot.firstFrameBy < by) {
    by = slot.firstFrameBy;
  }
  slot.hasDeadline = true;
  slot.deadline = by;
}

GwDeadlineVerdict GwSlotTable::CheckDeadline(uint64_t id, GwTime now) const {
  GwDeadlineVerdict verdict;
  const GwSlot *slot = Find(id);
  if (slot == nullptr || !slot->hasDeadline) {
    return verdict;
  }
  if (now >= slot->deadline) {
    verdict.close = true;
    verdict.what = slot->frameSeen ? "the rest of a frame" : "its first frame";
    return verdict;
  }
  verdict.askAgain = true;
  verdict.when = slot->deadline;
  return verdict;
}

void GwSlotTable::FrameDone(uint64_t id, GwTime now) {
  auto found = slots_.find(id);
  if (found != slots_.end()) {
    found->second.state = GwSlotState::kBetweenFrames;
    found->second.sinceBefore = found->second.since;
    found->second.since = now;
    found->second.frameSeen = true;
    found->second.hasDeadline = false;
  }
}

bool GwSlotTable::FrameCarriedNothing(uint64_t id, GwTime now, size_t bytes) {
  auto found = slots_.find(id);
  if (found == slots_.end()) {
    return true;
  }
  found->second.since = found->second.sinceBefore;
  // Each such frame costs emptyFrameEvery of the budget a unit, which
  // refills in real time up to emptyFrameBurst units' worth.
  size_t units = policy_.emptyFrameUnit > 0 ? 1 + (bytes > 0 ? (bytes - 1) / policy_.emptyFrameUnit : 0) : 1;
  GwTime &whole = addresses_[found->second.peer].emptyFramesWhole;
  GwTime next = std::max(whole, now) + policy_.emptyFrameEvery * static_cast<long>(units);
  if (next - now > policy_.emptyFrameEvery * static_cast<long>(policy_.emptyFrameBurst)) {
    return false;
  }
  whole = next;
  return true;
}

void GwSlotTable::SetHoldsState(uint64_t id, bool holds) {
  auto found = slots_.find(id);
  if (found != slots_.end()) {
    found->second.holdsState = holds;
  }
}

size_t GwSlotTable::HeldBy(const boost::asio::ip::address &peer) const {
  auto found = addresses_.find(peer);
  return found == addresses_.end() ? 0 : found->second.slots;
}

const GwSlot *GwSlotTable::Find(uint64_t id) const {
  auto found = slots_.find(id);
  return found == slots_.end() ? nullptr : &found->second;
}

GwSlotVerdict Decide(const GwNewcomer &peer, const GwSlotTable &table, GwTime now) {
  const GwAcceptPolicy &policy = table.Policy();
  if (policy.restricted) {
    bool listed = peer.known && peer.peer.is_v4() &&
                  std::find(policy.allowed.begin(), policy.allowed.end(), peer.peer.to_v4()) != policy.allowed.end();
    if (!listed) {
      return Refuse("not in allowedAgents");
    }
  }
  if (!peer.known) {
    return Refuse("its address is unknown (" + peer.unknownWhy + ")");
  }
  GwTime quietBy = now - policy.idleTimeout;
  auto quietPastIdle = [quietBy](const GwSlot &slot) {
    return slot.state == GwSlotState::kBetweenFrames && slot.since <= quietBy;
  };
  size_t own = table.HeldBy(peer.peer);
  uint64_t victim = 0;
  if (own >= policy.maxPerAddress) {
    // Only its own address pays for it.
    if (Quietest(
            table, [&](const GwSlot &slot) { return slot.peer == peer.peer && quietPastIdle(slot); }, &victim)) {
      return Evict(victim, QuietFor(*table.Find(victim), now));
    }
    return Refuse(std::to_string(policy.maxPerAddress) + " connections from that address already open");
  }
  if (table.Size() < policy.maxConnections) {
    GwSlotVerdict accept;
    return accept;
  }
  size_t most = 0;
  for (const auto &use : table.Addresses()) {
    most = std::max(most, use.second.slots);
  }
  if (own + 1 < most) {
    // After the move the address holding the most still holds at least as
    // many as the newcomer's: no two addresses take a slot back and forth.
    Quietest(
        table, [&](const GwSlot &slot) { return table.HeldBy(slot.peer) == most; }, &victim);
    return Evict(victim,
                 "holding one of the " + std::to_string(most) + " slots of its address, the most any address holds");
  }
  // An agent that has said all it has and whose reports the gateway stores
  // is not closed for a newcomer: closing it would withdraw them.
  if (Quietest(
          table,
          [&](const GwSlot &slot) {
            return quietPastIdle(slot) && !slot.holdsState && (slot.peer == peer.peer || table.HeldBy(slot.peer) > own);
          },
          &victim)) {
    return Evict(victim, QuietFor(*table.Find(victim), now));
  }
  return Refuse(std::to_string(policy.maxConnections) + " remote agents already connected");
}

GwQueueVerdict DecideQueueRoom(const std::vector<GwQueueHolder> &holders, uint64_t asker, size_t ofAddress,
                               size_t inAll, size_t length, size_t maxPerAddress, size_t maxInAll, GwTime now) {
  auto closeAsker = [](bool pastInAll) {
    GwQueueVerdict asked;
    asked.kind = GwQueueVerdict::kCloseAsker;
    asked.pastInAll = pastInAll;
    return asked;
  };
  if (ofAddress + length > maxPerAddress) {
    return closeAsker(false);
  }
  if (inAll + length <= maxInAll) {
    return GwQueueVerdict();
  }
  // The asker with nothing waiting reads as of now.
  GwTime askerSince = now;
  const GwQueueHolder *stalest = nullptr;
  for (const GwQueueHolder &holder : holders) {
    if (holder.queued == 0) {
      continue;
    }
    if (holder.id == asker) {
      askerSince = holder.unreadSince;
      continue;
    }
    if (stalest == nullptr || holder.unreadSince < stalest->unreadSince ||
        (holder.unreadSince == stalest->unreadSince &&
         (holder.queued > stalest->queued || (holder.queued == stalest->queued && holder.id < stalest->id)))) {
      stalest = &holder;
    }
  }
  if (length > maxInAll || stalest == nullptr || stalest->unreadSince >= askerSince) {
    return closeAsker(true);
  }
  GwQueueVerdict verdict;
  verdict.kind = GwQueueVerdict::kCloseHolder;
  verdict.close = stalest->id;
  verdict.closeBytes = stalest->queued;
  verdict.unreadFor = std::chrono::duration_cast<std::chrono::seconds>(now - stalest->unreadSince);
  return verdict;
}

}  // namespace Vantic
