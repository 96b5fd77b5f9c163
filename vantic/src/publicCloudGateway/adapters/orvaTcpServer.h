// The public cloud gateway's TCP server: remote host agents connect to port
// 5555 and exchange gateway frames (a 6-byte DpMsg header whose bytes 2-5
// hold the big-endian total length, then one serialized LcpDpMsg). The
// server numbers connections from 2, cuts each byte stream into frames and
// hands frames and connection changes to its listeners.
//
// Threads: one thread runs the gateway I/O service, and everything runs on
// it; Send may be called from any thread. The connection table and the slot
// table are guarded by the channel lock. Listeners hear of connection
// changes with the channel lock held, but of frames without it: a frame of
// up to 16 MiB is decoded and weighed on the I/O thread while the channel's
// other users go on, and a listener takes the lock for what it guards.
// Listeners are added before Start and never change.
#ifndef VANTIC_PUBLICCLOUDGATEWAY_ADAPTERS_ORVATCPSERVER_H
#define VANTIC_PUBLICCLOUDGATEWAY_ADAPTERS_ORVATCPSERVER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/logger.h"
#include "publicCloudGateway/adapters/gwLedger.h"
#include "publicCloudGateway/adapters/gwSlotPolicy.h"
#include "publicCloudGateway/tcpServer.h"

namespace Vantic {

class OrvaTcpConnection;

class OrvaTcpConnectionListener {
 public:
  // 'up' is true when the connection came up. A connection may be reported
  // down twice (a read and a write both failing).
  virtual void OnConnectionStatus(uint64_t &id, bool up) = 0;
  // One complete frame, header included; the bytes live for the call only.
  // Called on the server's I/O thread without the channel lock.
  virtual void OnData(uint64_t &id, const unsigned char *frame, size_t length) = 0;
  virtual ~OrvaTcpConnectionListener() = default;
};

// The policy of the allowedAgents setting's entries; logs entries that are
// not IPv4 addresses, and the warning of an empty list.
GwAcceptPolicy MakeGwAcceptPolicy(const std::vector<std::string> &allowedAgents);

class OrvaTcpServer : public TcpServer {
 public:
  static const unsigned short kPort = 5555;

  // Listens on 0.0.0.0 'port'; raises boost::system::system_error when the
  // port cannot be bound.
  explicit OrvaTcpServer(boost::asio::io_context &io, unsigned short port = kPort,
                         GwAcceptPolicy policy = GwAcceptPolicy());
  ~OrvaTcpServer() override;

  void Start();
  // Before Start.
  void AddListener(const std::shared_ptr<OrvaTcpConnectionListener> &listener);
  // Copies the frame and queues it on connection 'id'; dropped when no such
  // connection is open.
  void Send(uint64_t id, const unsigned char *frame, size_t length);
  // Closes connection 'id' when it is open (a peer that broke the protocol).
  void Close(uint64_t id);
  // Called by a listener during OnData: connection 'id' reads no further
  // frame until ResumeReading, so that the listener may hand the frame's
  // work out in slices and keep the connection's frames in order. What the
  // peer sends meanwhile waits in its socket.
  void HoldReading(uint64_t id);
  void ResumeReading(uint64_t id);
  void NotifyConnectionStatus(const std::shared_ptr<TcpConnection> &connection, bool up);
  void NotifyData(uint64_t id, const unsigned char *frame, size_t length);
  void CloseConnection(const std::shared_ptr<TcpConnection> &connection) override;

  uint64_t TakeConnectionId() { return nextConnectionId_++; }
  // Bytes waiting to be written to connections from 'peer', and to all.
  size_t QueuedFor(const boost::asio::ip::address &peer);
  size_t QueuedInAll();
  // The receive buffers' capacities of every open connection.
  size_t ReceiveBytesInAll();
  // What a connection counts of the waiting bytes: 'bytes' more, 'bytes'
  // written (no more than it counts), all of it gone. The channel lock held.
  void Count(OrvaTcpConnection &connection, size_t bytes);
  void Uncount(OrvaTcpConnection &connection, size_t bytes);
  void Release(OrvaTcpConnection &connection);
  // Bytes of frames being read or applied, of all; and whether connection
  // 'connection' may read a frame of 'length' bytes (false: it is to be
  // closed, with a line written), and the frame done. The channel lock
  // held.
  size_t ReadingInAll();
  // The longest frame 'peer' may send now; a longer one is read past
  // unparsed, as a frame that carried nothing. Set before Start; by default
  // the largest frame. Called on the I/O thread.
  void SetLongestFrame(std::function<size_t(const boost::asio::ip::address &)> longest) {
    longestFrame_ = std::move(longest);
  }
  size_t LongestFrameOf(const boost::asio::ip::address &peer);
  LogRateLimiter &LongFrameLog() { return longFrameLog_; }
  bool ReserveFrame(OrvaTcpConnection &connection, size_t length);
  void ReleaseFrame(OrvaTcpConnection &connection);
  // What a frame's parse takes of the heap, weighed as it grows against the
  // bounds of one address and of all (set before Start; none by default):
  // whether connection 'id' may take 'bytes' more (false: past its
  // address's bound, or past the gateway's when closing the addresses that
  // parse the most made no room; a line is written and the caller closes
  // it). Released with the frame. Takes the channel lock; the I/O thread.
  void SetParseBounds(size_t perAddress, size_t inAll) {
    maxParsePerAddress_ = perAddress;
    maxParseInAll_ = inAll;
  }
  bool ReserveParse(uint64_t id, size_t bytes);
  size_t ParsingInAll();
  size_t OpenConnections();
  // The receive buffer's capacity of connection 'id' (0: not open).
  size_t ReceiveBufferOf(uint64_t id);
  // The address connection 'id' came from ("" when it is not open).
  std::string PeerOf(uint64_t id);
  // The descriptor of connection 'id''s socket (-1 when it is not open),
  // for a look at its options; the server keeps it.
  int NativeHandleOf(uint64_t id);
  const GwAcceptPolicy &Policy() const { return slots_.Policy(); }
  // The open connections as the slot choice sees them; the caller holds
  // the channel lock.
  GwSlotTable &Slots() { return slots_; }
  // Called by a listener, during OnData, when the frame carried no
  // configuration item: past its address's budget of such frames the
  // connection is closed (once the listener has returned).
  void FrameCarriedNothing(uint64_t id);
  // Paces the lines of connections refused at accept and of connections
  // closed for their deadlines: a burst of peers writes one line a second.
  LogRateLimiter &RefusalLog() { return refusalLog_; }

 protected:
  bool AcceptAllowed(const std::shared_ptr<TcpConnection> &connection) override;

 private:
  std::unordered_map<uint64_t, std::shared_ptr<TcpConnection>> connectionTable_;
  std::vector<std::shared_ptr<OrvaTcpConnectionListener>> listeners_;
  uint64_t nextConnectionId_ = 2;
  GwSlotTable slots_;
  // Asks DecideRoom of 'ledger' whether 'peer' may take 'length' more, and
  // closes the largest holders ('closeOf' returns what it freed) with a
  // paced line naming 'what' until it may (kTake) or it is to be closed
  // itself (kCloseSender). The channel lock held.
  GwRoomVerdict MakeRoom(const GwRoomLedger &ledger, const boost::asio::ip::address &peer, size_t length,
                         size_t perAddress, size_t inAll, const char *what,
                         const std::function<size_t(const boost::asio::ip::address &)> &closeOf);
  // Asks DecideQueueRoom whether connection 'asker' may have 'length' more
  // bytes waiting, and closes, with a paced line, those that have read
  // nothing longest until it may (kTake) or it is to be closed itself
  // (kCloseAsker). The channel lock held.
  GwQueueVerdict MakeQueueRoom(OrvaTcpConnection &asker, size_t length);
  // Carries out MakeRoom for 'bytes' more of 'ledger' (the row 'what',
  // which connections hold by 'held'): adds them (true), or writes the line
  // of the connection to be closed (false). The channel lock held.
  bool TakeRoom(OrvaTcpConnection &connection, GwRoomLedger &ledger, size_t bytes, size_t perAddress, size_t inAll,
                const char *what, size_t (OrvaTcpConnection::*held)() const);
  // Closes every connection of 'peer' that holds some of a row ('held':
  // the frame it reads, or its parse); returns what they held.
  size_t CloseHoldersOf(const boost::asio::ip::address &peer, size_t (OrvaTcpConnection::*held)() const);

  GwRoomLedger queued_;
  GwRoomLedger reading_;
  GwRoomLedger parsing_;
  size_t maxParsePerAddress_ = SIZE_MAX;
  size_t maxParseInAll_ = SIZE_MAX;
  LogRateLimiter refusalLog_;
  LogRateLimiter deadlineLog_;
  LogRateLimiter longFrameLog_;
  std::function<size_t(const boost::asio::ip::address &)> longestFrame_;

 public:
  LogRateLimiter &DeadlineLog() { return deadlineLog_; }
};

class OrvaTcpConnection : public TcpConnection {
 public:
  static TcpConnection *Create(boost::asio::io_context *io, TcpServer *server, std::recursive_mutex *lock);

  OrvaTcpConnection(boost::asio::io_context *io, TcpServer *server, std::recursive_mutex *lock);
  ~OrvaTcpConnection() override;

  void Start() override;
  void ReadCallback(const boost::system::error_code &error, size_t bytes) override;

  uint64_t Id() const { return connectionId_; }
  // The length of the frame last begun.
  size_t FrameLength() const { return frameLength_; }
  size_t BufferCapacity() const { return capacity_; }
  // The peer's address, set when the accept is let through.
  const boost::asio::ip::address &Peer() const { return peer_; }
  void SetPeer(const boost::asio::ip::address &peer) { peer_ = peer; }
  // The channel lock held.
  void Hold() { held_ = true; }
  void Resume();
  // The bytes of its queue the server's totals count.
  size_t Counted() const { return counted_; }
  void SetCounted(size_t bytes) { counted_ = bytes; }
  // Since when it has read nothing of what waits for it: the last write
  // that went on, or when its queue began from empty. The lock held.
  GwTime UnreadSince() const { return unreadSince_; }
  void SetUnreadSince(GwTime since) { unreadSince_ = since; }
  // The bytes of the frame it reads or has applied that the server counts.
  size_t Reserved() const { return reserved_; }
  void SetReserved(size_t bytes) { reserved_ = bytes; }
  // The heap its frame's parse takes that the server counts.
  size_t ParseReserved() const { return parseReserved_; }
  void SetParseReserved(size_t bytes) { parseReserved_ = bytes; }

  // Above this the receive buffer goes back to its first size once the
  // frame has been handed on: one large frame does not pin its buffer for
  // the connection's life, and a thousand quiet agents hold a few MiB, not
  // what their largest frames needed. A frame's buffer grows once, at its
  // header.
  static const size_t kKeptCapacity = 4 * 1024;

 private:
  // Keeps the first 'kept' bytes and makes room for 'needed'; returns the
  // place just past the kept bytes. Capacity doubles from 1024.
  unsigned char *GrowBuffer(size_t kept, size_t needed);
  // Reads what is missing of the header, as it comes: its first byte
  // starts the frame's deadline.
  void ReadHeader();
  // Reads past what is left of a frame that is not to be parsed.
  void SkipPayload();
  // Asks the slot table about this connection's deadline and carries out
  // its verdict: closes the connection, or waits until it asks to be asked
  // again. The channel lock held.
  void AskDeadline();
  OrvaTcpServer *Server() { return static_cast<OrvaTcpServer *>(server_); }
  void Written(size_t bytes) override;
  void WentOn() override { unreadSince_ = std::chrono::steady_clock::now(); }

  bool readingHeader_ = false;
  // A listener applies the last frame still; no read is pending.
  bool held_ = false;
  size_t headerHave_ = 0;
  std::unique_ptr<unsigned char[]> buffer_;
  size_t capacity_ = 0;
  uint32_t frameLength_ = 0;
  size_t counted_ = 0;
  GwTime unreadSince_{};
  size_t reserved_ = 0;
  size_t parseReserved_ = 0;
  bool skipping_ = false;
  size_t skipLeft_ = 0;
  uint64_t connectionId_;
  boost::asio::ip::address peer_;
  // Fires when the slot table asked to be asked again.
  boost::asio::steady_timer deadline_;
};

}  // namespace Vantic

#endif
