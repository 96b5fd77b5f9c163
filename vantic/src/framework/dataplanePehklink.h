// The local data-plane links of the agent: the reference-counted base
// DataplaneLink, the stream-socket machinery both local links share
// (DataplaneStreamLink), and the kernel link DataplanePehklink to the kernel
// router module.
#ifndef VANTIC_FRAMEWORK_DATAPLANEPEHKLINK_H
#define VANTIC_FRAMEWORK_DATAPLANEPEHKLINK_H

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "orvChannel/msgQueue.h"
#include "orvChannel/refCounter.h"

namespace ORVChannel {
template <typename T>
class AsyncTimer;
}

namespace Vantic {

// A link to one local data-plane peer, seen by its owner through four
// operations and the three handlers the owner supplies. Held through
// boost::intrusive_ptr.
class DataplaneLink : public RefCounter<DataplaneLink> {
 public:
  enum LinkStatus {
    LinkUp = 0,    // the link has just connected
    LinkDown = 1,  // the link has just been closed
  };
  // A received message, lent for the call only.
  typedef std::function<void(const unsigned char *data, int length)> MsgHandler;
  typedef std::function<void(DataplaneLink *link, LinkStatus status)> StatusHandler;
  // Returns false when the connection on 'socket' (-1: none) is unusable.
  typedef std::function<bool(int socket)> CheckHandler;

  // Copies the handlers; the check handler may be empty.
  DataplaneLink(const MsgHandler &msgHandler, const StatusHandler &statusHandler, const CheckHandler &checkHandler);
  ~DataplaneLink() override;

  DataplaneLink(const DataplaneLink &) = delete;
  DataplaneLink &operator=(const DataplaneLink &) = delete;

  // Connects, then keeps the link connected for the life of the process.
  // Returns true. Called once per link.
  virtual bool Open() = 0;
  // Drops the reconnect timer's reference and closes the connection.
  virtual void Close() = 0;
  // Arms a fresh reconnect timer.
  virtual void ScheduleReopen() = 0;
  // Takes ownership of the malloc block 'msg' holding one whole message and
  // queues it for the writer, waiting while the queue is full; returns true.
  // When the queue refuses it, frees it and returns false. 'length' is not
  // used: the message's own length field says how much is written.
  virtual bool SendMsg(unsigned char *msg, int length) = 0;

 protected:
  MsgHandler msgHandler_;
  StatusHandler statusHandler_;
  CheckHandler checkHandler_;
  // Serialises connecting, disconnecting and the periodic check; the status
  // and check handlers run under it, so they must not call Open or Close.
  std::mutex linkMutex_;
};

// What tells the two stream links apart: their header, their length field,
// their bounds and the texts and tags of their log lines.
struct StreamLinkTraits {
  uint32_t headerLen;
  // The total message length, header included, from a received header.
  uint32_t (*lengthOf)(const unsigned char *header);
  // The largest length accepted from the peer.
  uint32_t maxLen;
  // A queued message shorter than this is not written; below the header size
  // it is a sender's programming error when 'panicBelowMinLen' is set.
  uint32_t minSendLen;
  bool panicBelowMinLen;
  // Whether an interrupted receive of the header is repeated.
  bool retryHeaderEintr;

  const char *socketFailed;  // %1 family, %2 descriptor, %3 error text
  const char *socketTag;
  const char *connectFailed;  // %1 family, %2 path, %3 error text
  const char *connectTag;
  const char *bufferTag;
  const char *closeTag;
  const char *reopenScheduled;
  const char *queueRefused;
  const char *gotMessage;
  const char *sending;  // %1 bytes
  const char *writeFailed;
  int32_t writeFailedLevel;
  const char *writeFailedTag;  // "" for none
  const char *pollFailed;      // %1 path, %2 result, %3 error text
  const char *recvFailed;      // %1 path, %2 result, %3 error text
  const char *readTag;
  const char *recvZeroHeader;  // %1 path; null: recvFailed
  const char *recvZeroBody;    // %1 path, verbose and untagged; null: recvFailed
  const char *received;        // %1 path, %2 length
  const char *badLength;       // %1 path, %2 length
};

// A link over a Unix-domain stream socket: a send queue of 1024 messages
// emptied by a writer loop, a reader loop that cuts the byte stream into
// whole messages, and a timer that every 5 seconds checks the link and
// reconnects it when it is down.
//
// Threads: Open runs the first Connect on its caller's thread; the reader and
// the writer each keep a work-group thread for the life of the process;
// OnReopenTimer runs on an I/O thread; SendMsg on any thread. The message
// handler runs on the reader's thread with no lock held.
//
// Locks, in the order they may nest: linkMutex_, stateMu_, the queue's own.
// stateMu_ guards socket_, connected_ and reopenTimer_ and is never held
// while a handler runs. The link never takes the channel lock.
//
// The socket is shared by the loops: Disconnect shuts it down, which wakes
// a loop still blocked on it, and the descriptor is closed only when the
// last loop has let go of it, so no loop ever reads or writes a descriptor
// number that a later connection has reused.
class DataplaneStreamLink : public DataplaneLink {
 public:
  bool Open() override;
  void Close() override;
  void ScheduleReopen() override;
  bool SendMsg(unsigned char *msg, int length) override;

  // For tests: true while the link is connected.
  bool IsConnected();

 protected:
  // 'peerAccount' is the one uid besides root that the peer may run as
  // (0: root only).
  DataplaneStreamLink(const StreamLinkTraits &traits, const std::string &path, const MsgHandler &msgHandler,
                      const StatusHandler &statusHandler, const CheckHandler &checkHandler, uid_t peerAccount);
  ~DataplaneStreamLink() override;

  // Logs a failed socket creation.
  virtual void LogSocketFailure(int fd, int err);

 private:
  class Socket;
  typedef std::shared_ptr<Socket> SocketRef;
  typedef ORVChannel::AsyncTimer<DataplaneStreamLink> ReopenTimer;

  void Connect();
  // Closes the current connection, or only 'expected' when it is given and
  // still the current one.
  void Disconnect(const SocketRef &expected = SocketRef());
  void OnReopenTimer();
  void ReaderLoop();
  void WriterLoop();

  void StartReopenTimer();
  bool PeerAllowed(int fd);
  // Sets SO_SNDBUF or SO_RCVBUF to 4096 bytes; logs either outcome.
  void SetBufferSize(int fd, int option, const char *done, const char *failed);
  // The current connection, or null while the link is down.
  SocketRef CurrentSocket();
  // Reads one whole message from 'sock' and hands it to the message handler;
  // on any failure logs (unless 'sock' is no longer current) and disconnects.
  void ReadOne(const SocketRef &sock);
  // Reports a failed receive on 'sock' with 'result' and disconnects it.
  void ReceiveFailed(const SocketRef &sock, ssize_t result, int err, bool inHeader);
  void WriteOne(const SocketRef &sock, unsigned char *msg);

  const StreamLinkTraits &traits_;
  const std::string path_;
  const uid_t peerAccount_;
  const bool readerRunning_ = true;
  const bool writerRunning_ = true;
  ORVChannel::MsgQueue<unsigned char *> queue_;

  std::mutex stateMu_;
  std::condition_variable stateCv_;  // connected_ or the queue changed
  SocketRef socket_;
  bool connected_ = false;
  std::shared_ptr<ReopenTimer> reopenTimer_;
};

// The kernel link: a Unix-domain stream socket to the kernel router module
// carrying messages with a 4-byte header (2 bytes of message type, 2 bytes of
// total length, both big-endian); the router bridge's format lies inside.
class DataplanePehklink : public DataplaneStreamLink {
 public:
  // Opens nothing. 'mock' only changes the wording of a failed socket
  // creation.
  DataplanePehklink(const std::string &path, const MsgHandler &msgHandler, const StatusHandler &statusHandler,
                    const CheckHandler &checkHandler, bool mock, uid_t peerAccount = 0);

 protected:
  void LogSocketFailure(int fd, int err) override;

 private:
  const bool mock_;
};

}  // namespace Vantic

#endif
