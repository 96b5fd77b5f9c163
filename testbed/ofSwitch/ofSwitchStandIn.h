// A stand-in for the managed bridge's OpenFlow management socket: answers
// the hello and every flow-statistics request with crafted extension
// flow-statistics replies (register 7, connection-tracking state, counts,
// idle age, the "more" flag, bad lengths, stale transaction ids). Listens
// on a Unix socket path; one thread serves one connection at a time. It
// can also play a hung switch: silent, answering only the hello, or
// dripping its answers a byte at a time, or one that keeps sending.
#ifndef TESTBED_OF_SWITCH_STAND_IN_H
#define TESTBED_OF_SWITCH_STAND_IN_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "unixStreamServer.h"

namespace Testbed {

struct OfEntry {
  std::optional<uint32_t> reg7;
  std::optional<std::pair<uint32_t, uint32_t>> ctState;  // value, mask
  uint64_t packets = 0;
  uint64_t bytes = 0;
  uint16_t idleAge = 1;
  std::vector<uint8_t> extraMatch;  // raw match bytes after the fields above
  int lengthDelta = 0;              // added to the entry's length field only
};

struct OfReply {
  std::vector<OfEntry> entries;
  bool more = false;
  uint32_t xidOffset = 0;  // non-zero: a reply of another transaction
  uint16_t statsType = 0xFFFF;
  std::vector<uint8_t> raw;  // when set, sent as it is instead
};

// One extension flow-statistics entry, 8-byte aligned, without actions.
std::vector<uint8_t> EncodeOfEntry(const OfEntry &entry);
// A whole statistics reply message for 'xid'.
std::vector<uint8_t> EncodeOfReply(uint32_t xid, const OfReply &reply);

// How the stand-in answers.
enum class OfMode {
  kServe,      // the hello, and each flow-statistics request with the replies
  kSilent,     // reads everything, writes nothing
  kHelloOnly,  // answers the hello, then nothing more
  kDrip,       // the hello at once; then each barrier and flow-statistics
               // request answered, one byte per drip interval
  kFlood,      // the hello at once; after the next request, echo requests
               // of another transaction without pause until the peer goes
};

class OfSwitchStandIn {
 public:
  // Listens on 'path' (an old socket there is removed) and serves at once.
  explicit OfSwitchStandIn(const std::string &path);
  ~OfSwitchStandIn();  // a drip in progress ends at once
  OfSwitchStandIn(const OfSwitchStandIn &) = delete;
  OfSwitchStandIn &operator=(const OfSwitchStandIn &) = delete;

  // The messages sent, in order, after each flow-statistics request.
  void SetReplies(std::vector<OfReply> replies);
  // The type of the answer to a hello (0: a hello).
  void SetHelloType(uint8_t type);
  // Hang up after the replies to a flow-statistics request.
  void SetHangUpAfterReplies(bool hangUp);
  void SetMode(OfMode mode, int dripIntervalMs = 2000);
  // Waits until 'n' connections have ended (the peer hung up); false after
  // 'timeoutMs'.
  bool WaitConnectionsEnded(int n, int timeoutMs);
  // Every message received, whole, in order.
  std::vector<std::vector<uint8_t>> Received();
  int Connections() const { return server_->Connections(); }

 private:
  void ServeConnection(UnixStreamServer &server, int fd);
  // Writes 'bytes' one at a time, 'intervalMs' apart; false when the peer
  // went or the stand-in is stopping.
  bool Drip(int fd, const std::vector<uint8_t> &bytes, int intervalMs);
  // Writes echo requests as fast as the peer reads them, until it goes or
  // the stand-in is stopping.
  void Flood(int fd);

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  int ended_ = 0;
  OfMode mode_ = OfMode::kServe;
  int dripMs_ = 2000;
  std::vector<OfReply> replies_;
  uint8_t helloType_ = 0;
  bool hangUp_ = false;
  std::vector<std::vector<uint8_t>> received_;
  std::unique_ptr<UnixStreamServer> server_;  // last: stops first
};

}  // namespace Testbed

#endif
