// The rules the command line applies to its connections, as a state with
// no sockets and no clock: the caller hands in the time and carries out
// the verdicts. Who waits and who is served, when a connection is closed
// for want of a request or of reading its reply, and whether a reply may
// be queued, are all decided here.
//
// A newcomer with a whole request is never closed to make room: when its
// account or the server is at its bound of served connections it waits,
// accepted and held unread, and is served in its turn (below) once its
// request has begun to arrive (a connection that says nothing never takes
// a slot). Whole small requests are served before those still arriving,
// and the last slot of an account and of all is kept for them: a flood of
// requests that never end cannot keep the operator's out. A slot frees
// only by its connection's own end or by a deadline that connection
// passed: a request not whole within the first-request time of its first
// byte, a reply of which nothing is taken for the stall time or that is
// not taken whole in the idle time, or, while others wait for the slot, a
// next request that did not come within the first-request time. A reply
// being taken is never cut for anyone. Every connection, held or served,
// has a deadline. The held ones are bounded in all; a newcomer past that
// bound takes the place of a held one without a whole request, from the
// peer that holds the most, oldest first; when every held one has its
// request whole, newcomers stay in the listen backlog.
//
// A peer is a local process (its uid and pid, known right after the
// accept): it holds at most its share of places, held and served, and a
// newcomer past it is closed at once, so that one process's flood of
// whole requests neither fills the held set nor keeps the backlog full.
// The turns go round the peers, the one with the fewest served first: a
// process of its own (the operator's) is served next, not behind another
// process's queue. Served slots and reply bytes are also bounded per local
// account (the peer's uid), so that one account's clients cannot take
// every slot or every byte from another's.
//
// A few served slots and held places are kept for the operator (uid 0):
// the other accounts together never take them, however many processes
// they run, so the operator's connect is accepted and served beside any
// crowd of theirs. Past what they may hold, another account's newcomer
// takes the place of one of theirs without a whole request, or is closed
// at once after the accept: the listener keeps accepting, and the
// operator's connect is not left in the backlog behind theirs. A queued
// reply's whole time is bounded by its size (the stall time and its bytes
// at a least rate), so a client that takes a large reply a trickle at a
// time frees its slot within seconds, not the idle time.
//
// Threads: one object per server, used on the server's thread only.
#ifndef VANTIC_CLI_CLICONNTABLE_H
#define VANTIC_CLI_CLICONNTABLE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace Vantic {

// A local client process, as the kernel tells it for a connection.
struct CliPeer {
  uid_t uid;
  pid_t pid;
  bool operator<(const CliPeer &o) const { return uid != o.uid ? uid < o.uid : pid < o.pid; }
  bool operator==(const CliPeer &o) const { return uid == o.uid && pid == o.pid; }
};

struct CliConnBounds {
  // Connections served at once, in all and per account.
  size_t maxConnections = 32;
  // Half of all: two accounts always find room beside each other.
  size_t maxConnectionsPerAccount = 16;
  // Connections accepted and held unread until a slot frees.
  size_t maxWaiting = 256;
  // Places, held or served, of one process: half an account's served
  // slots, so that another process of the operator's account always finds
  // room beside it.
  size_t maxPlacesPerPeer = 8;
  // Served slots and held places kept for the operator's account (uid 0),
  // of the bounds above, that the other accounts together never take.
  size_t operatorConnections = 2;
  size_t operatorWaiting = 2;
  // Time from the connect to the first bytes of a request, and from a
  // request's first byte to its last, held or served; while others wait
  // for its slot, also the time a served connection may take for its next
  // request.
  long long firstRequestMs = 5000;
  // Idle time, the time a queued reply may take to be taken whole, and the
  // time a whole request may wait for a slot.
  long long idleTimeoutMs = 60000;
  // Time a queued reply may go without any of its bytes being taken: a
  // client that stopped reading frees its slot within it.
  long long replyStallMs = 2000;
  // The least rate a queued reply is taken at: its whole time is the stall
  // time and its bytes at this rate, at most the idle time (0: the idle
  // time alone). A local client reads far faster.
  size_t minReplyBytesPerSecond = 256 * 1024;
  // Reply bytes not yet taken (or reserved by replies being built): a reply
  // alone, one account's and all accounts' together.
  size_t maxReplyBytes = 32 * 1024 * 1024;
  size_t maxReplyBytesInAll = 64 * 1024 * 1024;
};

class CliConnTable {
 public:
  typedef uint64_t Id;

  enum class Close { kKeep, kNoFirstRequest, kRequestNotWhole, kNotServed, kIdle, kReplyNotTaken, kReplyStalled };

  enum class Reply { kOk, kTooLong, kAccountFull, kAllFull };
  struct ReplyCheck {
    Reply verdict = Reply::kOk;
    size_t waiting = 0;  // kAccountFull, kAllFull: the bytes already held
  };

  // Who is served now, and the idle connections whose slots they take.
  struct Turn {
    std::vector<Id> serve;
    std::vector<Id> makeRoom;
  };

  // What becomes of a newcomer.
  struct Entry {
    // 0: closed at once: its peer holds its share, or (noRoom) the held
    // places the other accounts may take are all taken by whole requests.
    Id id = 0;
    bool noRoom = false;
    Id victim = 0;  // a held one that gave its place, removed from the table
  };

  // The account whose places are kept.
  static const uid_t kOperator = 0;

  explicit CliConnTable(const CliConnBounds &bounds) : bounds_(bounds) {}

  // Whether another connection may be accepted and held, if need be in
  // the place of one held without a whole request; false: leave it in the
  // listen backlog.
  bool MayAccept() const { return waiting_ < bounds_.maxWaiting || WaitingVictim() != 0; }
  // Room for one more held connection: 0 when there is room, else the id of
  // the held one that gives its place (removed from the table on return):
  // one without a whole request, of the peer that holds the most, the
  // silent before those whose request is arriving, the oldest first.
  Id MakeWaitingRoom();
  // Enters a connection of 'peer' accepted at 'now', waiting, after making
  // room for it; or, when the peer holds its share or there is no room its
  // account may take, nothing (id 0) and no one's place is taken. Ids grow
  // in arrival order.
  Entry Add(const CliPeer &peer, long long now);
  void Remove(Id id);

  // Bytes of a request arrived (for a waiting one: bytes wait to be read);
  // the request's time runs from the first.
  void Received(Id id, long long now);
  // A waiting connection's request has arrived whole, and is small.
  void Whole(Id id);
  // The waiting ones to serve at 'now', round the peers (the one with the
  // fewest served first, then arrival order), and the idle ones past their
  // time that make room for them; the first are served and the second
  // removed from the table on return.
  Turn Admit(long long now);
  // Whether the connection waits to be served.
  bool Waiting(Id id) const;

  // A whole request was read.
  void RequestRead(Id id, long long now);
  // The connection's reply is being built; 'reservedBytes' are held for
  // it meanwhile.
  void Building(Id id, size_t reservedBytes);
  // The reply was queued whole, 'unsent' bytes of it not yet taken: its
  // deadline runs from 'now'.
  void Queued(Id id, size_t unsent, long long now);
  // The client has taken all but 'unsent' bytes; 0: the reply is taken.
  void Unsent(Id id, size_t unsent, long long now);

  // Whether the connection is to be closed at 'now'.
  Close Check(Id id, long long now) const;
  // The whole time the connection's queued reply may take (kReplyNotTaken).
  long long ReplyTimeMs(Id id) const;
  // The next time after 'now' at which Check or Admit may change its
  // verdict for the connection; -1 for none.
  long long Deadline(Id id, long long now) const;

  // Whether a reply of 'bytes' (or at least 'bytes', while it is being
  // built) may be held for connection 'id', beside what is held already;
  // the connection's own reservation is not counted twice.
  ReplyCheck CheckReply(Id id, size_t bytes) const;

  size_t Size() const { return conns_.size(); }
  size_t Served() const { return served_; }
  size_t HeldBytes() const;
  size_t AccountConnections(uid_t account) const;
  // Places of the peer, held or served.
  size_t PeerPlaces(const CliPeer &peer) const;
  const CliConnBounds &Bounds() const { return bounds_; }

 private:
  struct Conn {
    CliPeer peer;
    uid_t account;
    long long opened;
    long long lastActive;
    bool waiting = true;
    bool ready = false;       // waiting: bytes wait to be read
    bool whole = false;       // waiting: the request is whole and small
    long long requestFrom = -1;  // the first byte of the request, -1: none
    long long servedAt = 0;
    bool requestRead = false;
    bool building = false;
    size_t reserved = 0;      // building: bytes held for the reply
    size_t unsent = 0;        // queued and not taken
    size_t replyBytes = 0;    // unsent when the reply was queued
    long long replySince = 0; // when the unsent reply was queued
    long long progressAt = 0; // when bytes of it were last taken
  };

  // When the connection is to be closed and why; -1 and kKeep for never.
  long long Due(const Conn &c, Close *why) const;
  // Whether 'c' may be served, once 'victim' (0: none) has made room.
  bool Fits(const Conn &c, Id victim) const;
  // 'othersOnly': of the accounts but the operator's.
  Id WaitingVictim(bool othersOnly = false) const;
  // The time a reply of 'bytes' unsent when queued may take.
  long long ReplyTime(size_t bytes) const;
  static bool Operator(const Conn &c) { return c.account == kOperator; }

  // Served, between requests, with nothing held for it and no next request
  // arriving.
  static bool Idle(const Conn &c) {
    return !c.waiting && c.requestRead && !c.building && c.unsent == 0 && c.requestFrom < 0;
  }
  // The idle connection waiting longest for its next request, past the
  // first-request time, whose slot lets 'c' be served; false when none is.
  bool RoomFrom(long long now, const Conn &c, Id *victim) const;
  // Serves the ready waiting ones, whole ('whole') or not, that fit.
  void AdmitSome(long long now, bool whole, Turn *turn);
  // The ready waiting one, whole ('whole') or not, of the peer with the
  // fewest served, not of 'stuck'; end() for none.
  std::map<Id, Conn>::iterator NextInTurn(bool whole, const std::set<CliPeer> &stuck);
  void Erase(std::map<Id, Conn>::iterator it);

  CliConnBounds bounds_;
  std::map<Id, Conn> conns_;
  Id next_ = 1;
  size_t waiting_ = 0;
  size_t operatorWaiting_ = 0;  // of waiting_, the operator's account's
  size_t readyWaiting_ = 0;
  size_t served_ = 0;
  std::map<uid_t, size_t> servedBy_;
  struct PeerCount {
    size_t places = 0;
    size_t served = 0;
  };
  std::map<CliPeer, PeerCount> peers_;
};

}  // namespace Vantic

#endif
