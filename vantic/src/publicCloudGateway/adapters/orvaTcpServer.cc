/*
 * Accepts remote agents over TCP, cuts each byte stream into length-prefixed frames and hands
 * whole frames to the listeners, while bounding what agents can make the gateway hold. A
 * connection reads a header, has the announced length weighed, then reads the payload, skips it or
 * is closed. Three ledgers, kept per address and in all, count output waiting to be written,
 * frames being read and heap being parsed; a connection's share returns when the work is done or
 * the connection goes. The connection table, slots and ledgers are guarded by the recursive
 * channel lock, which frame delivery releases. Listeners have to be added before Start.
 */
#include "publicCloudGateway/adapters/orvaTcpServer.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>

#include "dpMsg/dpMsg.h"
#include "framework/logger.h"
#include "orvChannel/ioWorker.h"

namespace Vantic {

using ORVChannel::LogArg;

namespace {

// Uses the overload that reports through an error code, so a socket whose peer has already gone
// gives "unknown" in a log line instead of an exception.
std::string PeerText(TcpConnection &connection) {
  boost::system::error_code error;
  boost::asio::ip::tcp::endpoint peer = connection.Socket().remote_endpoint(error);
  return error ? std::string("unknown") : peer.address().to_string();
}

}  // namespace

GwAcceptPolicy MakeGwAcceptPolicy(const std::vector<std::string> &allowedAgents) {
  GwAcceptPolicy policy;
  policy.restricted = !allowedAgents.empty();
  for (const std::string &text : allowedAgents) {
    boost::system::error_code error;
    boost::asio::ip::address_v4 address = boost::asio::ip::make_address_v4(text, error);
    if (error) {
      VANTIC_LOG(LVL_ERROR, "GW: allowedAgents entry [%1] is not an IPv4 address, it admits no agent",
                 LogArg::FromString(text));
      continue;
    }
    policy.allowed.push_back(address);
  }
  if (!policy.restricted) {
    VANTIC_LOG(LVL_WARNING, "GW: allowedAgents is empty, accepting remote agents from any address");
  }
  return policy;
}

OrvaTcpServer::OrvaTcpServer(boost::asio::io_context &io, unsigned short port, GwAcceptPolicy policy)
    : TcpServer(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), port),
                &OrvaTcpConnection::Create, &ORVChannel::IOWorker::GetMutex()),
      slots_(std::move(policy)) {
  // Read back through slots_, because the policy parameter was moved from in the initializer list.
  TcpSendBounds bounds;
  bounds.maxBytes = slots_.Policy().maxQueuedBytes;
  bounds.maxWait = slots_.Policy().writeTimeout;
  SetSendBounds(bounds);
}

// Drops the server's references. A connection with a read still pending lives on through the
// shared pointer that read's handler holds.
OrvaTcpServer::~OrvaTcpServer() {
  listeners_.clear();
  connectionTable_.clear();
}

void OrvaTcpServer::Start() {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  StartAccept();
}

// Has to happen before Start: NotifyData walks listeners_ without the lock, so adding one while
// frames arrive would change the vector under it.
void OrvaTcpServer::AddListener(const std::shared_ptr<OrvaTcpConnectionListener> &listener) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  listeners_.push_back(listener);
}

// Copies the frame, so the caller's buffer may go once this returns. Room is made before anything
// is queued, which may close other connections; if the verdict still is not kTake, it is this
// connection that is closed and the frame is dropped.
void OrvaTcpServer::Send(uint64_t id, const unsigned char *frame, size_t length) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  auto found = connectionTable_.find(id);
  if (found == connectionTable_.end()) {
    // A message queued before the controller heard of the loss.
    VANTIC_LOG(LVL_VERBOSE, "GW: frame of %1 bytes for closed connection %2 dropped", LogArg::FromULong(length),
               LogArg::FromULongLong(id));
    return;
  }
  // Keeps the connection alive to the end of the call, even if making room or closing removes its
  // entry from the table.
  std::shared_ptr<TcpConnection> held = found->second;
  auto &connection = static_cast<OrvaTcpConnection &>(*held);
  const boost::asio::ip::address peer = connection.Peer();
  GwQueueVerdict verdict = MakeQueueRoom(connection, length);
  if (verdict.kind != GwQueueVerdict::kTake) {
    uint64_t heldBack = 0;
    size_t ofPeer = queued_.Of(peer);
    if (deadlineLog_.Allow(&heldBack)) {
      if (verdict.pastInAll) {
        VANTIC_LOG(LVL_ERROR,
                   "GW: remote agents would have %1 bytes waiting to be written, past %2: remote agent %3 "
                   "(connection %4) has read nothing longest, closed (%5 more closed so since the last such line)",
                   LogArg::FromULong(queued_.inAll + length), LogArg::FromULong(Policy().maxQueuedBytesInAll),
                   LogArg::FromString(peer.to_string()), LogArg::FromULongLong(id), LogArg::FromULongLong(heldBack));
      } else {
        // The address's connections together: an agent that opens more
        // connections and reads none gets no more room for it.
        VANTIC_LOG(LVL_ERROR,
                   "GW: remote agent %1 (connection %2) would have %3 bytes waiting to be written over its "
                   "connections, past %4, closed (%5 more closed so since the last such line)",
                   LogArg::FromString(peer.to_string()), LogArg::FromULongLong(id), LogArg::FromULong(ofPeer + length),
                   LogArg::FromULong(Policy().maxQueuedBytes), LogArg::FromULongLong(heldBack));
      }
    }
    Release(connection);
    connection.CloseForSendBound();
    return;
  }
  // The ledger is charged with the growth of the connection's own queue, not with length, so both
  // go by the same figure whatever Send does with the frame at once.
  size_t before = connection.QueuedBytes();
  connection.Send(std::string(reinterpret_cast<const char *>(frame), length));
  Count(connection, connection.QueuedBytes() - before);
}

// Closes holders one at a time until the decision is to take the bytes or to refuse the asker. The
// holders are gathered afresh each round because a close changes the sums: with 90 bytes queued, a
// bound of 100 and 20 asked for, closing a holder of 30 leaves 60, and the next round weighs 80.
// The loop ends because Release brings the closed holder's count to zero, which keeps it out of
// the next round. The caller holds the lock.
GwQueueVerdict OrvaTcpServer::MakeQueueRoom(OrvaTcpConnection &asker, size_t length) {
  for (;;) {
    std::vector<GwQueueHolder> holders;
    for (const auto &entry : connectionTable_) {
      auto *connection = static_cast<OrvaTcpConnection *>(entry.second.get());
      if (connection->Counted() > 0) {
        GwQueueHolder holder;
        holder.id = entry.first;
        holder.queued = connection->Counted();
        holder.unreadSince = connection->UnreadSince();
        holders.push_back(holder);
      }
    }
    GwTime now = std::chrono::steady_clock::now();
    GwQueueVerdict verdict =
        DecideQueueRoom(holders, asker.Id(), queued_.Of(asker.Peer()), queued_.inAll, length, Policy().maxQueuedBytes,
                        Policy().maxQueuedBytesInAll, now);
    if (verdict.kind != GwQueueVerdict::kCloseHolder) {
      return verdict;
    }
    // The id must be one of the holders gathered above, which came from this table under the same
    // lock; for an unknown id operator[] would insert a null pointer that the next line
    // dereferences.
    std::shared_ptr<TcpConnection> held = connectionTable_[verdict.close];
    auto &closed = static_cast<OrvaTcpConnection &>(*held);
    uint64_t heldBack = 0;
    if (deadlineLog_.Allow(&heldBack)) {
      VANTIC_LOG(LVL_ERROR,
                 "GW: remote agents would have %1 bytes waiting to be written, past %2: remote agent %3 (connection "
                 "%4) has read nothing of its %5 bytes for %6 s, the longest, closed (%7 more closed so since the "
                 "last such line)",
                 LogArg::FromULong(queued_.inAll + length), LogArg::FromULong(Policy().maxQueuedBytesInAll),
                 LogArg::FromString(closed.Peer().to_string()), LogArg::FromULongLong(verdict.close),
                 LogArg::FromULong(verdict.closeBytes), LogArg::FromLongLong(verdict.unreadFor.count()),
                 LogArg::FromULongLong(heldBack));
    }
    // Its bytes leave the ledger now: the socket is closed, and the queue
    // goes with the connection once its last handler has run.
    Release(closed);
    closed.CloseForSendBound();
  }
}

// Starts the unread clock when the count leaves zero. Adding to a queue that already waits leaves
// the clock alone: 500 bytes counted at second 0 and 200 more at second 3 still date from second
// 0, so new output does not make a stalled reader look recent.
void OrvaTcpServer::Count(OrvaTcpConnection &connection, size_t bytes) {
  if (connection.Counted() == 0 && bytes > 0) {
    connection.SetUnreadSince(std::chrono::steady_clock::now());
  }
  connection.SetCounted(connection.Counted() + bytes);
  queued_.Add(connection.Peer(), bytes);
}

// Clamped to what is still counted, because a write can complete after Release has given
// everything back. With 300 counted, Release takes 300; a later Written(300) then takes min(300,
// 0) = 0. Without the clamp the unsigned count would wrap and the address would be credited twice.
void OrvaTcpServer::Uncount(OrvaTcpConnection &connection, size_t bytes) {
  bytes = bytes < connection.Counted() ? bytes : connection.Counted();
  connection.SetCounted(connection.Counted() - bytes);
  queued_.Sub(connection.Peer(), bytes);
}

// Can be repeated: a second call finds a count of zero and takes nothing. Send releases before it
// closes, and the loss notice releases again.
void OrvaTcpServer::Release(OrvaTcpConnection &connection) { Uncount(connection, connection.Counted()); }

size_t OrvaTcpServer::QueuedFor(const boost::asio::ip::address &peer) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return queued_.Of(peer);
}

size_t OrvaTcpServer::QueuedInAll() {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return queued_.inAll;
}

// With no callback set the limit is the protocol's maximum, so a length that passed the validity
// check is not skipped for being too long.
size_t OrvaTcpServer::LongestFrameOf(const boost::asio::ip::address &peer) {
  return longestFrame_ ? longestFrame_(peer) : kDpMsgMaxLen;
}

size_t OrvaTcpServer::ReadingInAll() {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return reading_.inAll;
}

// Weighs length against the address's bound and the common one, closing the largest holder until
// the verdict is something else. The ledger is a reference that closeOf shrinks through the loss
// notice, so each round sees the new sums: 900 held, 200 asked for and a bound of 1000 is past it;
// once a holder of 400 is closed, 500 + 200 = 700 is weighed.
GwRoomVerdict OrvaTcpServer::MakeRoom(const GwRoomLedger &ledger, const boost::asio::ip::address &peer, size_t length,
                                      size_t perAddress, size_t inAll, const char *what,
                                      const std::function<size_t(const boost::asio::ip::address &)> &closeOf) {
  for (;;) {
    GwRoomVerdict verdict = DecideRoom(ledger.byAddress, ledger.inAll, peer, length, perAddress, inAll);
    if (verdict.kind != GwRoomVerdict::kCloseLargest) {
      return verdict;
    }
    uint64_t heldBack = 0;
    if (deadlineLog_.Allow(&heldBack)) {
      VANTIC_LOG(LVL_ERROR,
                 "GW: remote agents would have %1 %2, past %3: remote agent %4 holds the most (%5 bytes), closed (%6 "
                 "more closed so since the last such line)",
                 LogArg::FromULong(ledger.inAll + length), LogArg::FromCStr(what), LogArg::FromULong(inAll),
                 LogArg::FromString(verdict.largest.to_string()), LogArg::FromULong(verdict.largestBytes),
                 LogArg::FromULongLong(heldBack));
    }
    // Zero freed means the ledger did not change, so another round would reach the same verdict
    // and the loop would not end.
    if (closeOf(verdict.largest) == 0) {
      // Nothing was freed: the peer asking goes instead.
      verdict.kind = GwRoomVerdict::kCloseSender;
      // Makes TakeRoom's log line quote the common sum and bound, which is what was exceeded here,
      // rather than the address's own.
      verdict.pastInAll = true;
      return verdict;
    }
  }
}

// On success the bytes are in the ledger, but the connection's own share is not yet recorded: the
// caller must set it, or ReleaseFrame could not give the bytes back. On refusal nothing is
// reserved and the connection is still open. 'held' has to be the accessor that belongs to
// 'ledger', since it picks which connections are closed to make room.
bool OrvaTcpServer::TakeRoom(OrvaTcpConnection &connection, GwRoomLedger &ledger, size_t bytes, size_t perAddress,
                             size_t inAll, const char *what, size_t (OrvaTcpConnection::*held)() const) {
  const boost::asio::ip::address peer = connection.Peer();
  GwRoomVerdict verdict = MakeRoom(ledger, peer, bytes, perAddress, inAll, what,
                                   [this, held](const boost::asio::ip::address &of) { return CloseHoldersOf(of, held); });
  if (verdict.kind == GwRoomVerdict::kTake) {
    ledger.Add(peer, bytes);
    return true;
  }
  uint64_t heldBack = 0;
  if (deadlineLog_.Allow(&heldBack)) {
    VANTIC_LOG(LVL_ERROR,
               "GW: remote agent %1 (connection %2) would have %3 %4, past %5, closed (%6 more closed so since the "
               "last such line)",
               LogArg::FromString(peer.to_string()), LogArg::FromULongLong(connection.Id()),
               LogArg::FromULong((verdict.pastInAll ? ledger.inAll : ledger.Of(peer)) + bytes), LogArg::FromCStr(what),
               LogArg::FromULong(verdict.pastInAll ? inAll : perAddress), LogArg::FromULongLong(heldBack));
  }
  return false;
}

// Sets the share instead of adding to it, because a connection has one frame in hand at a time:
// the share goes back before the next header is read. The length weighed includes the header.
bool OrvaTcpServer::ReserveFrame(OrvaTcpConnection &connection, size_t length) {
  if (!TakeRoom(connection, reading_, length, Policy().maxFrameBytes, Policy().maxFrameBytesInAll,
                "bytes of frames being read", &OrvaTcpConnection::Reserved)) {
    return false;
  }
  connection.SetReserved(length);
  return true;
}

// Gives back both the frame's bytes and the heap its parse reserved. Zeroing the shares makes a
// repeated call subtract nothing, as when a listener closes the connection during NotifyData and
// ReadCallback releases again afterwards.
void OrvaTcpServer::ReleaseFrame(OrvaTcpConnection &connection) {
  reading_.Sub(connection.Peer(), connection.Reserved());
  connection.SetReserved(0);
  parsing_.Sub(connection.Peer(), connection.ParseReserved());
  connection.SetParseReserved(0);
}

// Adds up over a frame, unlike ReserveFrame: reserving 100 and then 50 leaves a share of 150,
// which ReleaseFrame returns in one go. False means the caller must not go on with the parse; a
// connection refused for lack of room is not closed here.
bool OrvaTcpServer::ReserveParse(uint64_t id, size_t bytes) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  auto found = connectionTable_.find(id);
  if (found == connectionTable_.end()) {
    // Closed meanwhile: what it parses goes with it.
    return false;
  }
  std::shared_ptr<TcpConnection> held = found->second;
  auto &connection = static_cast<OrvaTcpConnection &>(*held);
  if (!TakeRoom(connection, parsing_, bytes, maxParsePerAddress_, maxParseInAll_,
                "bytes of heap of frames being parsed", &OrvaTcpConnection::ParseReserved)) {
    return false;
  }
  connection.SetParseReserved(connection.ParseReserved() + bytes);
  return true;
}

size_t OrvaTcpServer::ParsingInAll() {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return parsing_.inAll;
}


// Collects the connections before closing them, because CloseConnection erases from
// connectionTable_ and would invalidate the loop's iterator. The vector's shared pointers also
// keep them alive meanwhile.
size_t OrvaTcpServer::CloseHoldersOf(const boost::asio::ip::address &peer, size_t (OrvaTcpConnection::*held)() const) {
  std::vector<std::shared_ptr<TcpConnection>> of;
  for (const auto &entry : connectionTable_) {
    auto *connection = static_cast<OrvaTcpConnection *>(entry.second.get());
    if (connection->Peer() == peer && (connection->*held)() > 0) {
      of.push_back(entry.second);
    }
  }
  size_t freed = 0;
  for (const std::shared_ptr<TcpConnection> &connection : of) {
    // Read before the close, which sets the share to zero; read after it, the sum would be 0 and
    // MakeRoom would take it that nothing was freed.
    freed += (static_cast<OrvaTcpConnection &>(*connection).*held)();
    CloseConnection(connection);
  }
  return freed;
}

// Sums buffer capacities, not frame lengths, so idle connections count with the buffer they keep.
size_t OrvaTcpServer::ReceiveBytesInAll() {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  size_t bytes = 0;
  for (const auto &entry : connectionTable_) {
    bytes += static_cast<OrvaTcpConnection *>(entry.second.get())->BufferCapacity();
  }
  return bytes;
}

void OrvaTcpServer::Close(uint64_t id) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  auto found = connectionTable_.find(id);
  if (found != connectionTable_.end()) {
    // A copy, not a reference to the table's pointer: CloseConnection erases that entry first and
    // still needs the connection afterwards.
    std::shared_ptr<TcpConnection> connection = found->second;
    CloseConnection(connection);
  }
}

// Meant to be called from within a listener's OnData. ReadCallback clears the hold just before it
// delivers a frame and looks at it just after, so a hold set earlier would be lost.
void OrvaTcpServer::HoldReading(uint64_t id) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  auto found = connectionTable_.find(id);
  if (found != connectionTable_.end()) {
    static_cast<OrvaTcpConnection *>(found->second.get())->Hold();
  }
}

// An unknown id is ignored, so work on a frame may finish after its connection has closed; the
// loss notice has by then returned the frame's share.
void OrvaTcpServer::ResumeReading(uint64_t id) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  auto found = connectionTable_.find(id);
  if (found != connectionTable_.end()) {
    static_cast<OrvaTcpConnection *>(found->second.get())->Resume();
  }
}

size_t OrvaTcpServer::OpenConnections() {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return connectionTable_.size();
}

// Gives -1 for an unknown id as well as for a closed socket. The descriptor still belongs to the
// socket and may be closed once the lock is released.
int OrvaTcpServer::NativeHandleOf(uint64_t id) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  auto found = connectionTable_.find(id);
  return found == connectionTable_.end() || !found->second->Socket().is_open()
             ? -1
             : static_cast<int>(found->second->Socket().native_handle());
}

// Answers from the address stored at acceptance, so it does not depend on the socket still being
// connected.
std::string OrvaTcpServer::PeerOf(uint64_t id) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  auto found = connectionTable_.find(id);
  return found == connectionTable_.end() ? std::string()
                                         : static_cast<OrvaTcpConnection *>(found->second.get())->Peer().to_string();
}

size_t OrvaTcpServer::ReceiveBufferOf(uint64_t id) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  auto found = connectionTable_.find(id);
  return found == connectionTable_.end() ? 0 : static_cast<OrvaTcpConnection *>(found->second.get())->BufferCapacity();
}

// Judges a newcomer against the policy and the slots. No slot is taken here: that happens in
// NotifyConnectionStatus once the connection starts. A peer whose address cannot be read is passed
// on as not known, with the socket's error text as the reason.
bool OrvaTcpServer::AcceptAllowed(const std::shared_ptr<TcpConnection> &connection) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  boost::system::error_code error;
  boost::asio::ip::tcp::endpoint peer = connection->Socket().remote_endpoint(error);
  GwNewcomer newcomer;
  newcomer.known = !error;
  newcomer.peer = peer.address();
  newcomer.unknownWhy = error.message();
  GwTime now = std::chrono::steady_clock::now();
  GwSlotVerdict verdict = Decide(newcomer, slots_, now);
  if (verdict.kind == GwSlotVerdict::kRefuse) {
    uint64_t heldBack = 0;
    if (refusalLog_.Allow(&heldBack)) {
      VANTIC_LOG(LVL_ERROR, "GW: refused remote agent %1: %2 (%3 more refused since the last such line)",
                 LogArg::FromString(error ? std::string("unknown") : peer.address().to_string()),
                 LogArg::FromString(verdict.why), LogArg::FromULongLong(heldBack));
    }
    return false;
  }
  // The evicted connection is closed before the newcomer is let in, so its slot is already free
  // when the new one opens. If its id has left the table there is nothing to close, and the
  // newcomer is admitted all the same.
  if (verdict.kind == GwSlotVerdict::kEvict) {
    auto found = connectionTable_.find(verdict.evict);
    if (found != connectionTable_.end()) {
      std::shared_ptr<TcpConnection> evicted = found->second;
      uint64_t heldBack = 0;
      if (deadlineLog_.Allow(&heldBack)) {
        VANTIC_LOG(LVL_ERROR,
                   "GW: remote agent %1 (connection %2) %3, closed to free a slot for a new connection (%4 more closed "
                   "so since the last such line)",
                   LogArg::FromString(static_cast<OrvaTcpConnection *>(evicted.get())->Peer().to_string()),
                   LogArg::FromULongLong(verdict.evict), LogArg::FromString(verdict.why),
                   LogArg::FromULongLong(heldBack));
      }
      CloseConnection(evicted);
    }
  }
  // Set before the connection starts: the slots and the ledgers are keyed by this address, and
  // opening the slot reads it.
  static_cast<OrvaTcpConnection *>(connection.get())->SetPeer(peer.address());
  return true;
}

// The slots keep the budget of such frames and return true while it lasts. Past it the close is
// posted with the id rather than the connection, so if the connection has gone by the time it
// runs, Close finds nothing and does nothing.
void OrvaTcpServer::FrameCarriedNothing(uint64_t id) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  auto found = connectionTable_.find(id);
  size_t bytes = found == connectionTable_.end() ? 0 : static_cast<OrvaTcpConnection *>(found->second.get())->FrameLength();
  if (slots_.FrameCarriedNothing(id, std::chrono::steady_clock::now(), bytes)) {
    return;
  }
  if (found == connectionTable_.end()) {
    return;
  }
  uint64_t heldBack = 0;
  if (deadlineLog_.Allow(&heldBack)) {
    VANTIC_LOG(LVL_ERROR,
               "GW: remote agent %1 (connection %2) sends frames that carry nothing, past %3 at once and one a %4 ms, "
               "closed (%5 more closed so since the last such line)",
               LogArg::FromString(static_cast<OrvaTcpConnection *>(found->second.get())->Peer().to_string()),
               LogArg::FromULongLong(id), LogArg::FromULong(Policy().emptyFrameBurst),
               LogArg::FromLongLong(Policy().emptyFrameEvery.count()), LogArg::FromULongLong(heldBack));
  }
  // The listener is still handling this connection's frame.
  boost::asio::post(acceptor_.get_executor(), [this, id] { Close(id); });
}

// On the way up the table and the slot are filled before the listeners hear of it, so they can
// already send to the id. On the way down the shares and the slot go back once, guarded by erase
// finding the entry. The listeners are told even when it was already gone, so a repeated loss
// notice has to be harmless to them.
void OrvaTcpServer::NotifyConnectionStatus(const std::shared_ptr<TcpConnection> &connection, bool up) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  uint64_t id = static_cast<OrvaTcpConnection *>(connection.get())->Id();
  if (up) {
    connectionTable_[id] = connection;
    slots_.Open(id, static_cast<OrvaTcpConnection *>(connection.get())->Peer(), std::chrono::steady_clock::now());
  } else if (connectionTable_.erase(id) > 0) {
    // What still waits for it is no longer written, nor its frame read.
    Release(*static_cast<OrvaTcpConnection *>(connection.get()));
    ReleaseFrame(*static_cast<OrvaTcpConnection *>(connection.get()));
    slots_.Close(id);
  }
  for (const std::shared_ptr<OrvaTcpConnectionListener> &listener : listeners_) {
    listener->OnConnectionStatus(id, up);
  }
}

// The bytes belong to a local copy in ReadCallback and are gone when it returns; a listener that
// needs them longer has to copy them.
void OrvaTcpServer::NotifyData(uint64_t id, const unsigned char *frame, size_t length) {
  // Without the channel lock: the listeners are fixed once the server has
  // started, and each takes the lock for what it guards.
  for (const std::shared_ptr<OrvaTcpConnectionListener> &listener : listeners_) {
    listener->OnData(id, frame, length);
  }
}

// The notice comes first, so the table, ledgers and listeners have let go of the id before the
// base class closes the connection. The nested locking works because the mutex is recursive.
// Callers pass a pointer of their own, not the table's, which the notice erases.
void OrvaTcpServer::CloseConnection(const std::shared_ptr<TcpConnection> &connection) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  NotifyConnectionStatus(connection, false);
  TcpServer::CloseConnection(connection);
}

TcpConnection *OrvaTcpConnection::Create(boost::asio::io_context *io, TcpServer *server, std::recursive_mutex *lock) {
  return new OrvaTcpConnection(io, server, lock);
}

// The server must be an OrvaTcpServer, as the cast is unchecked. The id is taken at construction,
// ahead of the acceptance check, so a refused connection uses one up too.
OrvaTcpConnection::OrvaTcpConnection(boost::asio::io_context *io, TcpServer *server, std::recursive_mutex *lock)
    : TcpConnection(io, server, lock),
      connectionId_(static_cast<OrvaTcpServer *>(server)->TakeConnectionId()),
      deadline_(*io) {}

OrvaTcpConnection::~OrvaTcpConnection() = default;

// The counterpart of Count: written bytes leave the ledger here, so the bounds weigh what still
// waits.
void OrvaTcpConnection::Written(size_t bytes) {
  TcpConnection::Written(bytes);
  Server()->Uncount(*this, bytes);
}

// Makes room for 'needed' bytes, preserves the first 'kept' and returns the place just after them.
// Capacity doubles from 1024: a need of 5000 goes through 2048 and 4096 to 8192. If the present
// buffer is large enough it stays in place; otherwise pointers into the old one become invalid.
// GrowBuffer(0, 0) without a buffer allocates the 1024 bytes that header reads rely on.
unsigned char *OrvaTcpConnection::GrowBuffer(size_t kept, size_t needed) {
  size_t capacity = buffer_ ? capacity_ : 1024;
  while (capacity < needed) {
    capacity *= 2;
  }
  if (buffer_ && capacity == capacity_) {
    return buffer_.get() + kept;
  }
  std::unique_ptr<unsigned char[]> grown(new unsigned char[capacity]);
  if (kept > 0) {
    std::memcpy(grown.get(), buffer_.get(), kept);
  }
  buffer_ = std::move(grown);
  capacity_ = capacity;
  return buffer_.get() + kept;
}

// Reads what is missing of the header: with 2 of 6 bytes there, it asks for 4 at offset 2. It uses
// async_read_some so that a frame's first byte is seen as soon as it arrives and can start the
// frame's deadline, instead of after the whole header.
void OrvaTcpConnection::ReadHeader() {
  readingHeader_ = true;
  std::shared_ptr<TcpConnection> self = shared_from_this();
  socket_.async_read_some(
      boost::asio::buffer(buffer_.get() + headerHave_, kDpMsgHdrLen - headerHave_),
      [self](const boost::system::error_code &error, size_t bytes) { self->ReadCallback(error, bytes); });
}

void OrvaTcpConnection::Start() {
  VANTIC_LOG(LVL_VERBOSE, "TcpConnection::Start()");
  {
    std::lock_guard<std::recursive_mutex> guard(*lock_);
    // The gateway writes whole frames: a frame's last segment is not held
    // back for the peer's delayed acknowledgement of the one before it.
    boost::system::error_code noDelayError;
    socket_.set_option(boost::asio::ip::tcp::no_delay(true), noDelayError);
    if (noDelayError) {
      VANTIC_LOG(LVL_WARNING, "GW: connection %1 could not set TCP_NODELAY: %2", LogArg::FromULongLong(connectionId_),
                 LogArg::FromString(noDelayError.message()));
    }
    // The buffer has to exist before ReadHeader hands part of it to the socket.
    GrowBuffer(0, 0);
    ReadHeader();
  }
  // The slot, with its first frame's deadline, is opened here.
  Server()->NotifyConnectionStatus(shared_from_this(), true);
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  // Has to follow the notice, since the deadline is looked up by the id whose slot the notice
  // opens.
  AskDeadline();
}

// One handler for three kinds of read, told apart by readingHeader_ and skipping_: part of a
// header, a piece of a payload being skipped, or a whole payload. Each path that keeps the
// connection ends by starting exactly one further read, or leaves that to Resume when a listener
// holds the connection.
void OrvaTcpConnection::ReadCallback(const boost::system::error_code &error, size_t bytes) {
  VANTIC_LOG(LVL_VERBOSE, "OrvaTcpConnection::ReadCallback error=%1, bytes=%2", LogArg::FromString(error.message()),
             LogArg::FromULong(bytes));
  std::unique_lock<std::recursive_mutex> guard(*lock_);
  // A read cut short because the server closed the socket also ends here. Closing again is
  // harmless for the ledgers, as the id is no longer in the table.
  if (error || !socket_.is_open()) {
    deadline_.cancel();
    server_->CloseConnection(shared_from_this());
    return;
  }
  if (readingHeader_) {
    // Just the first bytes of a new frame start its deadline; later parts of the same header do
    // not extend it, so a header trickled in byte by byte gains no time.
    if (headerHave_ == 0 && bytes > 0) {
      Server()->Slots().FrameBegun(connectionId_, std::chrono::steady_clock::now());
      AskDeadline();
    }
    headerHave_ += bytes;
    if (headerHave_ < kDpMsgHdrLen) {
      ReadHeader();
      return;
    }
    headerHave_ = 0;
    uint32_t total = DpMsgTotalLenGet(buffer_.get());
    if (!DpMsgTotalLenValid(total)) {
      // Checked before anything is allocated: a peer cannot make the
      // gateway reserve up to 4 GiB, nor read a negative payload.
      uint64_t heldBack = 0;
      if (Server()->DeadlineLog().Allow(&heldBack)) {
        VANTIC_LOG(LVL_ERROR,
                   "GW: frame length %1 from remote agent %2 (connection %3) is outside 6..%4, closed (%5 more closed "
                   "since the last such line)",
                   LogArg::FromUInt(total), LogArg::FromString(PeerText(*this)), LogArg::FromULongLong(connectionId_),
                   LogArg::FromUInt(kDpMsgMaxLen), LogArg::FromULongLong(heldBack));
      }
      server_->CloseConnection(shared_from_this());
      return;
    }
    size_t longest = Server()->LongestFrameOf(peer_);
    if (total > longest) {
      // Its parse would cost more than anything the peer may still store
      // could need: the frame is read past, unparsed.
      uint64_t heldBack = 0;
      if (Server()->LongFrameLog().Allow(&heldBack)) {
        VANTIC_LOG(LVL_ERROR,
                   "GW: frame of %1 bytes from remote agent %2 (connection %3) is longer than the %4 bytes it may "
                   "send now, dropped unread (%5 more since the last such line)",
                   LogArg::FromUInt(total), LogArg::FromString(peer_.to_string()), LogArg::FromULongLong(connectionId_),
                   LogArg::FromULong(longest), LogArg::FromULongLong(heldBack));
      }
      readingHeader_ = false;
      frameLength_ = total;
      // The announced length includes the header, so a total of 5006 leaves 5000 bytes to skip.
      // Nothing is reserved for them, because the buffer does not grow.
      skipLeft_ = total - kDpMsgHdrLen;
      SkipPayload();
      return;
    }
    // Weighed against what the peer and all peers have in frames before
    // the buffer grows for it.
    if (!Server()->ReserveFrame(*this, total)) {
      server_->CloseConnection(shared_from_this());
      return;
    }
    readingHeader_ = false;
    frameLength_ = total;
    // Keeps the header in front of the payload, because the listeners get the frame with its
    // header. async_read completes with the whole payload or an error, so no progress has to be
    // tracked as it is for the header.
    unsigned char *payload = GrowBuffer(kDpMsgHdrLen, total);
    std::shared_ptr<TcpConnection> self = shared_from_this();
    boost::asio::async_read(
        socket_, boost::asio::buffer(payload, total - kDpMsgHdrLen),
        [self](const boost::system::error_code &readError, size_t n) { self->ReadCallback(readError, n); });
    return;
  }
  if (skipping_) {
    skipLeft_ -= bytes;
    if (skipLeft_ > 0) {
      SkipPayload();
      return;
    }
    skipping_ = false;
    Server()->Slots().FrameDone(connectionId_, std::chrono::steady_clock::now());
    AskDeadline();
    // It applied nothing, and spends the peer's budget of such frames.
    Server()->FrameCarriedNothing(connectionId_);
    if (socket_.is_open()) {
      ReadHeader();
    }
    return;
  }
  Server()->Slots().FrameDone(connectionId_, std::chrono::steady_clock::now());
  AskDeadline();
  // Copied while the lock is still held: the listeners run without it, and the receive buffer may
  // be replaced just below.
  std::string frame(reinterpret_cast<const char *>(buffer_.get()), frameLength_);
  if (capacity_ > kKeptCapacity) {
    // Freed first, because GrowBuffer keeps a buffer that is already large enough; after the reset
    // it starts again at 1024 bytes, so one large frame does not leave an idle connection with a
    // large buffer.
    buffer_.reset();
    GrowBuffer(0, 0);
  }
  // Cleared before delivery so that the check afterwards sees just a hold made for this frame.
  held_ = false;
  guard.unlock();
  Server()->NotifyData(connectionId_, reinterpret_cast<const unsigned char *>(frame.data()), frame.size());
  // The next header is read once the listeners are done with this frame,
  // unless one of them holds the connection until it is.
  guard.lock();
  // A held frame keeps its share of the ledgers until Resume, so frames still being worked on
  // count against the bounds.
  if (!held_) {
    Server()->ReleaseFrame(*this);
  }
  if (!held_ && socket_.is_open()) {
    ReadHeader();
  }
}

// Reads the payload in pieces to the start of the present buffer, each overwriting the last, so a
// long frame costs no extra memory. With 2500 bytes left and a capacity of 1024 the pieces are at
// most 1024, 1024 and 452, or more and smaller ones if the socket delivers less.
void OrvaTcpConnection::SkipPayload() {
  skipping_ = true;
  if (skipLeft_ == 0) {
    // A 6-byte frame has no payload to read past.
    std::shared_ptr<TcpConnection> self = shared_from_this();
    // Posted rather than called, since ReadCallback is the caller and still holds the lock. With
    // skipping_ set and nothing left, the posted call goes straight to the end of the skipped
    // frame.
    boost::asio::post(socket_.get_executor(), [self] { self->ReadCallback(boost::system::error_code(), 0); });
    return;
  }
  size_t piece = std::min(skipLeft_, capacity_);
  std::shared_ptr<TcpConnection> self = shared_from_this();
  socket_.async_read_some(boost::asio::buffer(buffer_.get(), piece),
                          [self](const boost::system::error_code &error, size_t n) { self->ReadCallback(error, n); });
}

// Does nothing unless the connection is held, so a second call cannot start another header read
// beside the first. On a closed socket the shares are still given back, but no read begins.
void OrvaTcpConnection::Resume() {
  if (held_) {
    // The frame's work is done.
    Server()->ReleaseFrame(*this);
  }
  if (held_ && socket_.is_open()) {
    held_ = false;
    ReadHeader();
  }
}

// Asks the slots what is due now: close the connection, wait until a given time, or wait for
// nothing. It is called again after each event that moves the deadline, and by the timer itself.
void OrvaTcpConnection::AskDeadline() {
  if (!socket_.is_open()) {
    return;
  }
  GwDeadlineVerdict verdict = Server()->Slots().CheckDeadline(connectionId_, std::chrono::steady_clock::now());
  if (verdict.close) {
    uint64_t heldBack = 0;
    if (Server()->DeadlineLog().Allow(&heldBack)) {
      VANTIC_LOG(LVL_ERROR,
                 "GW: remote agent %1 (connection %2) did not send %3 in time, closed (%4 more closed so since the "
                 "last such line)",
                 LogArg::FromString(PeerText(*this)), LogArg::FromULongLong(connectionId_),
                 LogArg::FromCStr(verdict.what), LogArg::FromULongLong(heldBack));
    }
    server_->CloseConnection(shared_from_this());
    return;
  }
  if (!verdict.askAgain) {
    deadline_.cancel();
    return;
  }
  // A weak reference: a closed connection is not kept alive until the
  // timer would have fired.
  std::weak_ptr<TcpConnection> weak = weak_from_this();
  // Setting a new expiry cancels the wait still pending, whose handler then sees an error and
  // returns, so a moved deadline leaves one wait in force.
  deadline_.expires_at(verdict.when);
  deadline_.async_wait([weak](const boost::system::error_code &error) {
    std::shared_ptr<TcpConnection> self = weak.lock();
    if (error || !self) {
      return;
    }
    auto *connection = static_cast<OrvaTcpConnection *>(self.get());
    std::lock_guard<std::recursive_mutex> guard(*connection->lock_);
    // Asks again instead of closing outright: a handler already queued when the timer was moved
    // runs without an error, and by then the deadline may be a later one.
    connection->AskDeadline();
  });
}

}  // namespace Vantic
