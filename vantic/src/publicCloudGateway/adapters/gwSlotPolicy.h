// The gateway's choice of slots for remote agents' connections: whether a
// newcomer may have one, and whose connection gives its slot up for it; and
// what the gateway counts of each open connection to make that choice. No
// socket, no clock, no log: the server hands in the time and carries out
// the verdict.
#ifndef VANTIC_PUBLICCLOUDGATEWAY_ADAPTERS_GWSLOTPOLICY_H
#define VANTIC_PUBLICCLOUDGATEWAY_ADAPTERS_GWSLOTPOLICY_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

namespace Vantic {

typedef std::chrono::steady_clock::time_point GwTime;

// Which remote agents may connect, how many slots they may hold and the
// deadlines of a slot. Empty allow-list: every address.
struct GwAcceptPolicy {
  std::vector<boost::asio::ip::address_v4> allowed;
  // Set when allowedAgents named entries, also ones that were not addresses:
  // a list of nothing but typing errors refuses every agent.
  bool restricted = false;
  // Remote connections open at once; one more is closed at accept unless
  // an open one gives its slot up.
  size_t maxConnections = 1024;
  // Remote connections open at once from one address, so that one peer
  // cannot hold every slot.
  size_t maxPerAddress = 32;
  // How long a frame may take from its first byte (header or payload) to
  // its last; past it the connection is closed and the frame's buffer freed.
  std::chrono::milliseconds frameTimeout{30000};
  // How long after the accept the first whole frame may take: a peer that
  // sends nothing, or part of a header, gives its slot back.
  std::chrono::milliseconds firstFrameTimeout{30000};
  // How long a connection may stay quiet between frames before its slot
  // may be taken back for a newcomer that finds none free (Decide). The
  // protocol has no keep-alive and a closed agent's reports are withdrawn,
  // so a quiet agent is not closed otherwise.
  std::chrono::milliseconds idleTimeout{300000};
  // Bytes that may wait to be written to one address over all its
  // connections (the largest frame fits twice), and how long one frame may
  // take to be written whole; past either, the connection is closed.
  size_t maxQueuedBytes = 32u << 20;
  // Bytes that may wait to be written to all remote agents together; past
  // it the connection that has read nothing longest is closed
  // (DecideQueueRoom), so that agents that do not read cannot make the
  // gateway hold their bound each, nor cost a reader that reads slowly.
  size_t maxQueuedBytesInAll = 128u << 20;
  std::chrono::milliseconds writeTimeout{60000};
  // Bytes of frames being read or applied, as their headers announce them,
  // of one address over its connections (two of the largest frames) and
  // of all: decided at the header, before anything is allocated; past
  // either the connection is closed, or the address holding the most.
  size_t maxFrameBytes = 32u << 20;
  size_t maxFrameBytesInAll = 256u << 20;
  // Frames that carry no configuration item: one address may send
  // emptyFrameBurst of them at once and one more every emptyFrameEvery;
  // past that its connection that sent one is closed as misbehaving. A
  // frame counts once for every emptyFrameUnit bytes it began (its parse
  // cost what its length says), so the burst is also one of bytes.
  size_t emptyFrameBurst = 64;
  std::chrono::milliseconds emptyFrameEvery{1000};
  size_t emptyFrameUnit = 256u << 10;
};

// Where an open connection is in its stream.
enum class GwSlotState {
  kFirstFrame,     // no whole frame yet
  kBetweenFrames,  // has sent whole frames, none in progress
  kInFrame,        // part of a frame (header or payload) has come
};

// One open connection as the slot choice sees it.
struct GwSlot {
  boost::asio::ip::address peer;
  GwSlotState state = GwSlotState::kFirstFrame;
  // The accept, or the end of the last frame that carried something: how
  // long the connection has been quiet.
  GwTime since{};
  // 'since' before the frame last done, put back when that frame turns out
  // to have carried nothing.
  GwTime sinceBefore{};
  // The gateway stores reports of the connection beyond VNI declarations:
  // closing it withdraws them, and an agent that has said all it has is
  // quiet.
  bool holdsState = false;
  // Its slot's deadline: the first whole frame by 'firstFrameBy', a frame
  // begun by its frame time-out; none while quiet between frames.
  GwTime firstFrameBy{};
  bool frameSeen = false;
  bool hasDeadline = false;
  GwTime deadline{};
};

// What a slot's deadline asks of the connection at a moment: to be closed
// ('what' it did not send in time), or to be asked again at 'when', or
// nothing while it has no deadline.
struct GwDeadlineVerdict {
  bool close = false;
  const char *what = "";
  bool askAgain = false;
  GwTime when{};
};

// What one address holds.
struct GwAddressUse {
  size_t slots = 0;
  // When its budget of frames that carry nothing is whole again.
  GwTime emptyFramesWhole{};
};

// The open connections, with what every address holds. Connections enter
// at their start and leave at their first close; a second close, or a
// frame for a connection not in the table, changes nothing.
class GwSlotTable {
 public:
  explicit GwSlotTable(GwAcceptPolicy policy = GwAcceptPolicy()) : policy_(std::move(policy)) {}

  const GwAcceptPolicy &Policy() const { return policy_; }

  // Opens the slot with its first frame's deadline.
  void Open(uint64_t id, const boost::asio::ip::address &peer, GwTime now);
  void Close(uint64_t id);
  // The first byte of a frame (header or payload) has come: the frame has
  // its time-out, and a first frame no more than the rest of its own.
  void FrameBegun(uint64_t id, GwTime now);
  // A whole frame has come; it counts as activity until FrameCarriedNothing
  // says otherwise. The slot has no deadline until the next frame begins.
  void FrameDone(uint64_t id, GwTime now);
  // Whether connection 'id' has passed its deadline at 'now', and if not
  // when to ask again.
  GwDeadlineVerdict CheckDeadline(uint64_t id, GwTime now) const;
  // The frame just done, of 'bytes', carried no configuration item: it is
  // not activity, and it spends its address's budget of such frames, once a
  // unit it began. Returns false when that budget could not hold it: the
  // peer misbehaves.
  bool FrameCarriedNothing(uint64_t id, GwTime now, size_t bytes = 0);
  // Whether the gateway stores anything the connection reported.
  void SetHoldsState(uint64_t id, bool holds);

  size_t Size() const { return slots_.size(); }
  // Slots held by connections from 'peer'.
  size_t HeldBy(const boost::asio::ip::address &peer) const;
  // Null when 'id' is not open.
  const GwSlot *Find(uint64_t id) const;
  const std::unordered_map<uint64_t, GwSlot> &Slots() const { return slots_; }
  // Every address that holds a slot; an address is forgotten, with its
  // budget, when its last slot goes.
  const std::map<boost::asio::ip::address, GwAddressUse> &Addresses() const { return addresses_; }

 private:
  GwAcceptPolicy policy_;
  std::unordered_map<uint64_t, GwSlot> slots_;
  std::map<boost::asio::ip::address, GwAddressUse> addresses_;
};

// A connection that has come in, before anything is read from it.
struct GwNewcomer {
  // False when its address could not be read; 'unknownWhy' says why.
  bool known = true;
  boost::asio::ip::address peer;
  std::string unknownWhy;
};

struct GwSlotVerdict {
  enum Kind { kAccept, kRefuse, kEvict };
  Kind kind = kAccept;
  // kRefuse: why the newcomer is refused; kEvict: why connection 'evict'
  // gives its slot up, after which the newcomer is accepted.
  std::string why;
  uint64_t evict = 0;
};

// The slot choice for 'peer' against the open connections of 'table' at
// 'now'. Every refusal is decided before any eviction: a newcomer that is
// refused costs no one a slot. Among the slots a rule may take, one not in
// the middle of a frame goes first, then one whose reports the gateway does
// not store, then the one quiet longest. In order:
//  - refused: not in the allow-list, or its address is unknown;
//  - its address at the per-address limit: its own connection quiet between
//    frames for the idle time the longest gives its slot up, else refused;
//  - the gateway full: when some address holds at least two slots more
//    than the newcomer's, the quietest connection of the address holding
//    the most gives its slot up (so a fresh address is served while any
//    address holds more than one slot); else a connection quiet between
//    frames for the idle time whose reports the gateway does not store, of
//    the newcomer's address or of one holding more than it, the quietest
//    first; else refused;
//  - otherwise accepted.
GwSlotVerdict Decide(const GwNewcomer &peer, const GwSlotTable &table, GwTime now);

// A connection with bytes waiting to be written to it, as the gateway-wide
// bound of those bytes sees it.
struct GwQueueHolder {
  uint64_t id = 0;
  size_t queued = 0;
  // Since when it has read nothing: the last write to it that went on, or
  // when its queue last began from empty.
  GwTime unreadSince{};
};

struct GwQueueVerdict {
  enum Kind {
    kTake,         // it fits
    kCloseAsker,   // the connection asking is closed, and its frame dropped
    kCloseHolder,  // connection 'close' is closed first; then ask again
  };
  Kind kind = kTake;
  // kCloseAsker: the gateway's bound was passed (not its address's own).
  bool pastInAll = false;
  uint64_t close = 0;
  // kCloseHolder: what it holds, and how long it has read nothing.
  size_t closeBytes = 0;
  std::chrono::seconds unreadFor{0};
};

// Whether connection 'asker', whose address has 'ofAddress' bytes waiting
// over its connections, may have 'length' more waiting, when all remote
// agents have 'inAll' and 'holders' are the connections with bytes waiting.
// Past the address's own bound the asker is closed. Past the gateway's
// bound the connection that has read nothing longest goes first (the
// earliest 'unreadSince', then the most bytes, then the lower id), unless
// that is the asker or it has read nothing for no longer than the asker:
// then the asker is closed. A connection that does not read so goes before
// one that reads, however slowly and however much waits for it.
GwQueueVerdict DecideQueueRoom(const std::vector<GwQueueHolder> &holders, uint64_t asker, size_t ofAddress,
                               size_t inAll, size_t length, size_t maxPerAddress, size_t maxInAll, GwTime now);

}  // namespace Vantic

#endif
