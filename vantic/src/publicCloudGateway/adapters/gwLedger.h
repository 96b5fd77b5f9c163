// The gateway's ledger: every container it fills for its remote peers, with
// what it holds now over all of them, its bound per peer (the peer's
// address) and for the gateway, and what happens at the bound. README.md
// holds the same table in words; a row added here is added there.
//
// And the one decision of the ledger that is not the store's or the slot
// table's own: whether a frame for a peer may wait to be written, or whose
// queue goes to make room for it. No socket, no log: the server carries out
// the verdict.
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
}

struct GwQueueVerdict {
  enum Kind {
    kQueue,         // it waits behind what is queued
    kCloseSender,   // the peer it is for is closed and the frame dropped
    kCloseLargest,  // the address holding the most waiting bytes is closed first
  };
  Kind kind = kQueue;
  // kCloseSender: the gateway's bound was passed (not the address's own).
  bool pastInAll = false;
  // kCloseLargest: that address and what waits for it.
  boost::asio::ip::address largest;
  size_t largestBytes = 0;
};

// Whether 'length' more bytes may wait for 'peer', given what waits for
// each address and for all. Past the address's own bound the peer is
// closed. Past the gateway's bound the address holding the most gives its
// queue up, unless that is the peer itself (or nothing would be freed), in
// which case the peer is closed: a peer that does not read pays for it, not
// the ones that do. The caller asks again after a kCloseLargest.
GwQueueVerdict DecideQueue(const std::map<boost::asio::ip::address, size_t> &queued, size_t inAll,
                           const boost::asio::ip::address &peer, size_t length, size_t maxPerAddress,
                           size_t maxInAll);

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
};

// The rows, read from the store and the server; 'waitingForEnd' is what
// the adapter's updates waiting for their atomic end hold, in bytes. The
// caller holds the channel lock and runs on the gateway thread.
std::vector<GwLedgerRow> GwLedger(const PublicCloud::GwAgentStore &store, OrvaTcpServer &server,
                                  size_t waitingForEnd);

}  // namespace Vantic

#endif
