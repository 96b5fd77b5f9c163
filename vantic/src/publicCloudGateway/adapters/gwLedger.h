// The gateway's ledger: every container it fills for its remote peers, with
// what it holds now over all of them, its bound per peer (the peer's
// address) and for the gateway, and what happens at the bound. README.md
// holds the same table in words; a row added here is added there.
//
// And the one decision of the ledger that is not the store's or the slot
// table's own: whether a peer may take 'length' more bytes of a row that is
// bounded per address and for the gateway (what waits to be written to it,
// the frames being read from it), or whose share goes to make room. No
// socket, no log: the server carries out the verdict.
#ifndef VANTIC_PUBLICCLOUDGATEWAY_ADAPTERS_GWLEDGER_H
#define VANTIC_PUBLICCLOUDGATEWAY_ADAPTERS_GWLEDGER_H

#include <cstddef>
#include <map>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace Vantic {

class OrvaTcpServer;

namespace PublicCloud {
class GwAgentStore;
struct GwStoreBounds;
}  // namespace PublicCloud

struct GwRoomVerdict {
  enum Kind {
    kTake,          // it fits
    kCloseSender,   // the peer asking is closed, and what it asked for dropped
    kCloseLargest,  // the address holding the most is closed first
  };
  Kind kind = kTake;
  // kCloseSender: the gateway's bound was passed (not the address's own).
  bool pastInAll = false;
  // kCloseLargest: that address and what it holds.
  boost::asio::ip::address largest;
  size_t largestBytes = 0;
};

// Whether 'peer' may take 'length' more bytes, given what each address and
// all hold. Past the address's own bound the peer is closed. Past the
// gateway's bound the address holding the most gives its share up, unless
// that is the peer itself (or it holds no more than the peer), in which
// case the peer is closed: the peer that holds the most pays for it, not
// the others. The caller asks again after a kCloseLargest.
GwRoomVerdict DecideRoom(const std::map<boost::asio::ip::address, size_t> &held, size_t inAll,
                         const boost::asio::ip::address &peer, size_t length, size_t maxPerAddress, size_t maxInAll);

// What each address and all hold of one such row.
struct GwRoomLedger {
  std::map<boost::asio::ip::address, size_t> byAddress;
  size_t inAll = 0;
  void Add(const boost::asio::ip::address &peer, size_t bytes);
  // No more than the address holds.
  void Sub(const boost::asio::ip::address &peer, size_t bytes);
  size_t Of(const boost::asio::ip::address &peer) const;
};

// The longest frame an agent that stores 'storedBytes' may send: all it
// stores restated or withdrawn, all it may still store, and room for the
// framing the store does not count. A longer one could only be refused,
// and its parse alone would cost more than any frame the agent needs.
size_t GwLongestFrame(const PublicCloud::GwStoreBounds &bounds, size_t storedBytes);
// The most L2 mapping updates and items a frame of an agent that stores
// 'storedEntries' may hold, on the same reasoning: all it stores restated
// or withdrawn, all it may still store, and a quarter more for the updates
// that carry them. A frame of more could only be refused item by item.
size_t GwMostL2Elements(const PublicCloud::GwStoreBounds &bounds, size_t storedEntries);

// One row of the ledger, as it stands.
struct GwLedgerRow {
  const char *name;
  const char *unit;
  // Over every remote peer; for the store, what its gateway-wide bound
  // counts (beyond each agent's exempt part).
  size_t inAll = 0;
  size_t perPeer = 0;  // the bound of one address
  size_t gateway = 0;  // the bound of all together
  const char *atBound;
  const char *freed;  // when the peer goes
};

// The rows, read from the store and the server; 'waitingForEnd' is what
// the adapter's updates waiting for their atomic end hold, in bytes of
// heap. The
// caller holds the channel lock and runs on the gateway thread.
std::vector<GwLedgerRow> GwLedger(const PublicCloud::GwAgentStore &store, OrvaTcpServer &server, size_t waitingForEnd);

}  // namespace Vantic

#endif
