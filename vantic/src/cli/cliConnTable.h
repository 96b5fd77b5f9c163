// The rules the command line applies to its connections, as a state with
// no sockets and no clock: the caller hands in the time and carries out
// the verdicts. Which connection a newcomer may take the place of, when a
// connection is closed for want of a request or of reading its reply, and
// whether a reply may be queued, are all decided here.
//
// Slots and reply bytes are bounded per local account (the peer's uid),
// so that one account's clients cannot take every slot or every byte from
// another's. A connection whose first request has not been read yet is
// never taken from before its short first-request deadline: a client that
// has only just connected cannot be made to fail by others connecting.
//
// Threads: one object per server, used on the server's thread only.
#ifndef VANTIC_CLI_CLICONNTABLE_H
#define VANTIC_CLI_CLICONNTABLE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace Vantic {

struct CliConnBounds {
  size_t maxConnections = 32;
  // Half of all: two accounts always find room beside each other.
  size_t maxConnectionsPerAccount = 16;
  // Time from the connect to a whole first request.
  long long firstRequestMs = 5000;
  // Idle time, and the time a queued reply may wait to be taken.
  long long idleTimeoutMs = 60000;
  // Reply bytes not yet taken (or reserved by replies being built): a reply
  // alone, one account's and all accounts' together.
  size_t maxReplyBytes = 32 * 1024 * 1024;
  size_t maxReplyBytesInAll = 64 * 1024 * 1024;
};

class CliConnTable {
 public:
  typedef uint64_t Id;

  enum class Admit { kAccept, kEvict, kRefuse };
  struct Admission {
    Admit verdict = Admit::kAccept;
    Id victim = 0;    // kEvict: the connection to close first
    std::string why;  // kRefuse
  };

  enum class Close { kKeep, kNoFirstRequest, kIdle, kReplyNotTaken };

  enum class Reply { kOk, kTooLong, kAccountFull, kAllFull };
  struct ReplyCheck {
    Reply verdict = Reply::kOk;
    size_t waiting = 0;  // kAccountFull, kAllFull: the bytes already held
  };

  explicit CliConnTable(const CliConnBounds &bounds) : bounds_(bounds) {}

  // Whether a newcomer of 'account' may have a slot at 'now', and whose.
  Admission Decide(uid_t account, long long now) const;
  // Enters a connection of 'account' opened at 'now'; returns its id.
  Id Add(uid_t account, long long now);
  void Remove(Id id);

  // Bytes of a request arrived.
  void Received(Id id, long long now);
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
  // The next time Check may change its verdict.
  long long Deadline(Id id) const;

  // Whether a reply of 'bytes' (or at least 'bytes', while it is being
  // built) may be held for connection 'id', beside what is held already;
  // the connection's own reservation is not counted twice.
  ReplyCheck CheckReply(Id id, size_t bytes) const;

  size_t Size() const { return conns_.size(); }
  size_t HeldBytes() const;
  size_t AccountConnections(uid_t account) const;
  const CliConnBounds &Bounds() const { return bounds_; }

 private:
  struct Conn {
    uid_t account;
    long long opened;
    long long lastActive;
    bool requestRead = false;
    bool building = false;
    size_t reserved = 0;      // building: bytes held for the reply
    size_t unsent = 0;        // queued and not taken
    long long replySince = 0; // when the unsent reply was queued
  };

  bool Evictable(const Conn &c, long long now) const;
  // The connection among those of accounts in 'pool' (all when 'any')
  // that makes room first; false when none may.
  bool Victim(long long now, bool any, uid_t account, size_t most, Id *victim) const;

  CliConnBounds bounds_;
  std::map<Id, Conn> conns_;
  Id next_ = 1;
};

}  // namespace Vantic

#endif
