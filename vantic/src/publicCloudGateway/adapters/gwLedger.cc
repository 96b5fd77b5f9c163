/*
 * Decides whether a peer may take more bytes of a shared, bounded resource, keeps the per-address
 * counts such a decision rests on, derives frame limits from the store's bounds, and tabulates
 * current use against the bounds. DecideRoom changes nothing: it reads a map and total of the
 * shape GwRoomLedger holds, so bytes are recorded or released by separate Add and Sub calls.
 * GwLedger only reads, drawing its counts from the store, the server and one figure passed in.
 */
#include "publicCloudGateway/adapters/gwLedger.h"

#include "dpMsg/dpMsg.h"
#include "publicCloudGateway/adapters/gwAgentStore.h"
#include "publicCloudGateway/adapters/orvaTcpServer.h"

namespace Vantic {

GwRoomVerdict DecideRoom(const std::map<boost::asio::ip::address, size_t> &queued, size_t inAll,
                         const boost::asio::ip::address &peer, size_t length, size_t maxPerAddress, size_t maxInAll) {
  GwRoomVerdict verdict;
  auto own = queued.find(peer);
  size_t ofPeer = own == queued.end() ? 0 : own->second;
  // The address's own bound comes first, so a peer past it is closed without costing another
  // address its share; pastInAll stays false to tell the two cases apart.
  if (ofPeer + length > maxPerAddress) {
    verdict.kind = GwRoomVerdict::kCloseSender;
    return verdict;
  }
  if (inAll + length <= maxInAll) {
    return verdict;
  }
  // The first of equal holders in address order: a fixed choice.
  auto largest = queued.end();
  for (auto it = queued.begin(); it != queued.end(); ++it) {
    if (largest == queued.end() || it->second > largest->second) {
      largest = it;
    }
  }
  // Closing another address must be able to help and be fair. A length above maxInAll would not
  // fit even with all else gone, and a tie goes against the asker. With maxPerAddress 100,
  // maxInAll 250 and A 90, B 100, C 60 held, C asking for 10 gets kCloseLargest for B, while B
  // asking for even 1 fails its own bound above.
  if (length > maxInAll || largest == queued.end() || largest->second == 0 || largest->first == peer ||
      largest->second <= ofPeer) {
    verdict.kind = GwRoomVerdict::kCloseSender;
    verdict.pastInAll = true;
    return verdict;
  }
  verdict.kind = GwRoomVerdict::kCloseLargest;
  verdict.largest = largest->first;
  verdict.largestBytes = largest->second;
  return verdict;
}

void GwRoomLedger::Add(const boost::asio::ip::address &peer, size_t bytes) {
  // Indexing the map would create an entry holding 0, while Sub erases entries that reach 0.
  if (bytes == 0) {
    return;
  }
  byAddress[peer] += bytes;
  inAll += bytes;
}

void GwRoomLedger::Sub(const boost::asio::ip::address &peer, size_t bytes) {
  auto found = byAddress.find(peer);
  if (found == byAddress.end()) {
    return;
  }
  // Clamped so that neither unsigned count wraps and inAll stays the sum of the addresses: Sub of
  // 50 from an address holding 30 takes 30 from both.
  bytes = bytes < found->second ? bytes : found->second;
  found->second -= bytes;
  inAll -= bytes;
  if (found->second == 0) {
    byAddress.erase(found);
  }
}

size_t GwRoomLedger::Of(const boost::asio::ip::address &peer) const {
  auto found = byAddress.find(peer);
  return found == byAddress.end() ? 0 : found->second;
}

size_t GwLongestFrame(const PublicCloud::GwStoreBounds &bounds, size_t storedBytes) {
  // With a bound of 4 MiB and 1 MiB stored, framing is 1 MiB + 64 KiB and the result 6 MiB + 64
  // KiB, unless kDpMsgMaxLen is smaller.
  size_t framing = bounds.maxBytesPerAgent / 4 + (64u << 10);
  size_t longest = storedBytes + bounds.maxBytesPerAgent + framing;
  return longest < kDpMsgMaxLen ? longest : kDpMsgMaxLen;
}

size_t GwMostL2Elements(const PublicCloud::GwStoreBounds &bounds, size_t storedEntries) {
  size_t most = storedEntries + bounds.maxEntriesPerAgent;
  // 1000 stored under a bound of 3000 gives 4000 + 1000 + 1024 = 6024.
  return most + most / 4 + 1024;
}

std::vector<GwLedgerRow> GwLedger(const PublicCloud::GwAgentStore &store, OrvaTcpServer &server, size_t waitingForEnd) {
  const PublicCloud::GwStoreBounds &bounds = store.Bounds();
  const GwAcceptPolicy &policy = server.Policy();
  std::vector<GwLedgerRow> rows;
  // Rows are filled by position: count, bound per peer, bound for the gateway. Swapping the two
  // bounds would still compile.
  rows.push_back({"stored entries", "entries", store.EntriesInAll(), bounds.maxEntriesPerAgent, bounds.maxEntriesInAll,
                  "the update is refused", "at its down report"});
  rows.push_back({"stored bytes", "bytes", store.BytesInAll(), bounds.maxBytesPerAgent, bounds.maxBytesInAll,
                  "the update is refused", "at its down report"});
  rows.push_back({"stored heap", "bytes", store.HeapInAll(), bounds.maxHeapPerAgent, bounds.maxHeapInAll,
                  "the update is refused", "at its down report"});
  rows.push_back({"waiting for an atomic end", "bytes of heap", waitingForEnd, bounds.maxHeapPerAgent,
                  bounds.maxHeapInAll, "counts with what its agent stores: its next update is refused",
                  "flushed at its down report"});
  rows.push_back({"send queues", "bytes", server.QueuedInAll(), policy.maxQueuedBytes, policy.maxQueuedBytesInAll,
                  "the peer is closed; past the gateway's bound what has read nothing longest", "at its down report"});
  rows.push_back({"slots", "connections", server.Slots().Size(), policy.maxPerAddress, policy.maxConnections,
                  "the newcomer is refused, or a quiet slot taken back", "at its close"});
  rows.push_back({"frames being read", "bytes", server.ReadingInAll(), policy.maxFrameBytes, policy.maxFrameBytesInAll,
                  "the peer is closed at the header; past the gateway's bound the address holding the most",
                  "when its frame's work is done, or at its down report"});
  // The count is the server's, but the bounds are the store's heap bounds, not the policy's.
  rows.push_back({"frames being parsed", "bytes of heap", server.ParsingInAll(), bounds.maxHeapPerAgent,
                  bounds.maxHeapInAll,
                  "weighed as the parse grows, before each part is made: the peer is closed; past the gateway's bound "
                  "the address parsing the most",
                  "when its frame's work is done, or at its down report"});
  // The zeros mean that no bound is reported for this row.
  rows.push_back({"receive buffers", "bytes", server.ReceiveBytesInAll(), 0, 0,
                  "a buffer above 4 KiB is freed after its frame", "with the connection"});
  return rows;
}

}  // namespace Vantic
