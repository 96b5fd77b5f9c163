/*
 * Opens one registered connection to the bus agent and carries length-prefixed BSON documents over
 * it in both directions. Init connects, checks who owns the agent's listener, sends the
 * registration and only then creates the session id and cookie, so it must succeed before messages
 * are sent. Outgoing documents, the registration as well as later messages, pass through SendBSON,
 * which keeps each frame whole. Incoming bytes go from OnMessageReceived through the frame
 * assembler to DoMsgCallback, which decodes a finished frame and hands its memory to the program's
 * callback. Closing resets the session id and may deliver a close record through the same
 * callback.
 */
#include "zubLibClient.h"

#include <atomic>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "agentPeer.h"
#include "busFrame.h"
#include "zubBson.h"
#include "zubException.h"
#include "zubLog.h"
#include "zubSocket.h"

namespace OrvZub {

namespace {

// Lock-free: every send of every client takes a number.
std::atomic<uint64_t> g_seqId{0};

// A peer that accepts nothing for this many retries (about 3.8 s of pauses)
// fails the send, so it cannot hold the connection's lock for ever.
const unsigned kMaxSendTries = 200;
// A read between frames takes up to this much, each frame then copied once
// into its own block; a read while a frame's body is due lands in that
// block, up to the rest of the frame, without a copy.
const size_t kRecvChunk = 16 * 1024;
// At most this much of a large body in one turn, so that the loop's other
// connections are read meanwhile.
const size_t kMaxBodyRead = 256 * 1024;
// Used as the session id while Init registers, after a failed Init and after a close, and in
// message ids built from an empty session id.
const char *const kNoSession = "no-session";

}  // namespace

// Relaxed ordering is enough because only the uniqueness of the number matters; no other data is
// published through the counter.
std::string GenerateSeqId() {
  return std::to_string(g_seqId.fetch_add(1, std::memory_order_relaxed) + 1);
}

// Session "ab" with sequence "7" gives "ab:7"; two empty parts give "no-session:no-seq".
std::string GenerateMsgId(const std::string &sessionId, const std::string &seqId) {
  return (sessionId.empty() ? kNoSession : sessionId) + ":" + (seqId.empty() ? "no-seq" : seqId);
}

// An interval above 5000 is replaced by 250, not clamped to 5000, and the factor stops growing at
// 100. Interval 250 with factor 3 gives 750 microseconds, and any factor from 100 up gives 25000;
// interval 6000 with factor 2 gives 500.
unsigned GetSafeUSleepTime(unsigned interval, unsigned factor) {
  if (interval == 0 || factor == 0) {
    return 250;
  }
  return (interval <= 5000 ? interval : 250) * std::min(factor, 100u);
}

ZubLibClient::ZubLibClient()
    : _prefix("ZUBLIBCLIENT: "),
      m_sessionId(kNoSession),
      buffer(nullptr),
      bufferLen(0),
      m_fnCallback(nullptr),
      m_clientType(1) {}

// The session id starts empty here and becomes a real one only when Init succeeds.
ZubLibClient::ZubLibClient(const std::string &appName, CLIENT_TYPE type, LUNNETCLIENT_CALLBACK_FN callback)
    : _prefix("ZUBLIBCLIENT: "),
      m_appName(appName),
      buffer(nullptr),
      bufferLen(0),
      m_fnCallback(callback),
      m_clientType(type) {}

// Frees only a frame that was never handed over: DoMsgCallback clears the pointer once the
// callback has taken the block.
ZubLibClient::~ZubLibClient() { std::free(buffer); }

void ZubLibClient::InitSocket() {
  std::lock_guard<std::recursive_mutex> lock(_clientMutex);
  m_socket = std::make_shared<Socket>();
}

// Needs a connected m_socket, which Init provides while holding both locks. Returns 0 only when
// the listener is found and belongs to root; every other outcome is -2001 or an exception that
// Init turns into a status.
int ZubLibClient::CheckAgent() {
  int fd = m_socket->GetDescriptor();
  // The listen loop puts this descriptor into an fd_set, and FD_SET on a number of FD_SETSIZE or
  // more would write outside the set.
  if (fd >= FD_SETSIZE) {
    ZUBLOG_E(122, "%sSocket %d of client (%s) is beyond the select() limit of %d descriptors; refusing it", _prefix, fd,
             m_appName.c_str(), FD_SETSIZE);
    return -2001;
  }
  sockaddr_in peer;
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0 || peer.sin_family != AF_INET) {
    throw SocketError("getpeername", errno, fd);
  }
  // The port comes from the connected socket rather than from Init's text argument, so the lookup
  // concerns the port that was really reached.
  unsigned port = ntohs(peer.sin_port);
  ListenerLookup listener = LookUpLoopbackListener(static_cast<uint16_t>(port));
  // Falling back to the /proc tables only earns a warning; the owner found there is judged by the
  // same switch below.
  if (listener.fromProc) {
    ZUBLOG_W(
        "%sThe kernel's socket diagnostics could not be asked (%s); looked for the listener on 127.0.0.1:%u in "
        "/proc/net/tcp and /proc/net/tcp6 for client (%s)",
        _prefix, std::strerror(listener.diagError), port, m_appName.c_str());
  }
  // With the tables unreadable the owner is unknown, which counts as a refusal and not as a pass.
  if (listener.procFailed) {
    ZUBLOG_E(122, "%s/proc/net/tcp or /proc/net/tcp6 could not be read; not registering client (%s)", _prefix,
             m_appName.c_str());
    return -2001;
  }
  switch (listener.owner) {
    case ListenerOwner::Root:
      return 0;
    case ListenerOwner::NotRoot:
      ZUBLOG_E(122, "%sThe listening socket on 127.0.0.1:%u belongs to uid %u, not root; not registering client (%s)",
               _prefix, port, listener.uid, m_appName.c_str());
      return -2001;
    case ListenerOwner::NotFound:
      break;
  }
  ZUBLOG_E(122, "%sNo listening socket of root found on 127.0.0.1:%u; not registering client (%s)", _prefix, port,
           m_appName.c_str());
  return -2001;
}

// Returns a non-negative status with 'cookie' set to the descriptor, or a negative status after
// closing whatever was opened. Socket failures end as -2001 and failures to build the document as
// -2012. Both locks are held throughout, so no other thread can send on or close a half-registered
// connection.
int ZubLibClient::Init(const char *addr, const char *port, const bson *headers, COOKIE_ID &cookie) {
  // In the order every send takes them.
  std::lock_guard<std::recursive_mutex> sending(_sendMutex);
  // Both mutexes have to be recursive: InitSocket, SendBSON and Close lock them again on this same
  // thread.
  std::lock_guard<std::recursive_mutex> lock(_clientMutex);
  ZUBLOG_V("Initializing client at %s:%s with context %p", addr ? addr : "(null)", port ? port : "(null)",
           static_cast<const void *>(headers));
  // Set before the first check, so that the early returns below leave the caller with an invalid
  // id.
  cookie = -1;
  if (!addr || !port) {
    ZUBLOG_W("%sUnable to initialize client with null IP or port", _prefix);
    return -2003;
  }
  // Types 2 and 4 are valid numbers but refused here, so after the range check below only 1 and 3
  // go on to connect.
  if (m_clientType == 2 || m_clientType == 4) {
    ZUBLOG_E(122, "%sQPIPE is not supported in this release", _prefix);
    return -1;
  }
  if (m_clientType < 1 || m_clientType > 4) {
    ZUBLOG_E(129, "%sInvalid client connection type specified %d\n", _prefix, m_clientType);
    return -2010;
  }

  int status = 0;
  bool connected = false;
  try {
    InitSocket();
    // SendRegMessage writes this value into the document, so a registration always carries
    // "no-session"; the real session id is made only once the registration has been sent.
    m_sessionId = kNoSession;
    m_socket->Connect(addr, port, true, true);
    // Separates the two kinds of socket failure in the handler below: a failed connect is logged
    // only at verbose level, a failure after it as an error.
    connected = true;
    status = CheckAgent();
    if (status == 0) {
      ZUBLOG_V("Sent registration msg for app type: %s via net client id: %d\n", m_appName.c_str(),
               m_socket->GetDescriptor());
      status = SendRegMessage(headers);
      if (status < 0) {
        ZUBLOG_E(125, "%sFailed to send client registration message to MP", _prefix);
      } else {
        // The cookie is the descriptor itself, which is how the listen loop gets from a readable
        // descriptor to its client.
        cookie = m_socket->GetDescriptor();
        m_sessionId = GenerateSessionId();
        ZUBLOG_I("%sGot cookie id (%d) for client(%s). session: %s", _prefix, cookie, m_appName.c_str(),
                 m_sessionId.c_str());
        // Done after the registration has gone out and before the client is handed back. From here
        // on a full send buffer shows up as EAGAIN, which the retry loop in SendBSON absorbs.
        m_socket->SetNonBlocking();
        return status;
      }
    }
  } catch (const SocketException &e) {
    if (!connected) {
      ZUBLOG_V("%sSocket exception while connecting client (%s) to ZUB: %s.\n", _prefix, m_appName.c_str(), e.what());
    } else {
      ZUBLOG_E(101, "%sSocket Exception while sending Host registration for client (%s): %s\n", _prefix,
               m_appName.c_str(), e.what());
    }
    status = -2001;
  } catch (const BsonException &e) {
    ZUBLOG_E(101, "%sBSON Exception while sending Host registration for client (%s): %s\n", _prefix, m_appName.c_str(),
             e.what());
    status = -2012;
  }

  m_sessionId = kNoSession;
  // Failures with -2001 were already logged where they arose, so only the other statuses get a
  // line here.
  if (status != -2001) {
    ZUBLOG_W("%s: Couldn't get a valid cookie id: err[%d]", _prefix, status);
  }
  // No close record is delivered: the caller learns of the failure from the returned status, and
  // the client was never registered.
  Close(false);
  return status;
}

// Appends that fail throw BsonException, which Init maps to -2012, while a failed send is reported
// by status. It reads m_sessionId without locking and so relies on Init holding _clientMutex.
int ZubLibClient::SendRegMessage(const bson *headers) {
  BSON doc;
  // Client type 3 registers as a host; the other type that Init lets through registers as an
  // ordinary client.
  int64_t type = m_clientType == 3 ? LUN_HOST_CLIENT_REGISTRATION_REQUEST : LUN_CLIENT_REGISTRATION_REQUEST;
  ZUBLOG_V("%sSending registration message - type %d", _prefix, static_cast<int>(type));
  if (doc.Append("msg_type", type) != 0) {
    throw BsonException("BSON exception while appending message type.");
  }
  if (doc.Append("app_type", m_appName.c_str()) != 0) {
    throw BsonException("BSON exception while appending apptype.");
  }
  if (doc.Append("app_id", "orv") != 0) {
    throw BsonException("BSON exception while appending app id.");
  }
  if (headers && doc.Append("amqp_headers", headers) != 0) {
    throw BsonException("BSON exception while appending custom headers.");
  }
  std::string seqId = GenerateSeqId();
  if (doc.Append("amqp-message-id", seqId.c_str()) != 0 || doc.Append("session-id", m_sessionId.c_str()) != 0) {
    throw BsonException("BSON exception while appending seq Id.");
  }
  ZUBLOG_V("%sSuccessfully set context for registration", _prefix);
  if (doc.Done() != 0) {
    return -2012;
  }
  ZUBLOG_V("Sending message id: %s for client %s", GenerateMsgId(m_sessionId, seqId).c_str(), m_appName.c_str());
  return SendBSON(doc);
}

// The session id is an argument, so the document can be built without taking _clientMutex. The
// first failing append ends the call with its status before anything is sent; a socket exception
// becomes -2005.
int ZubLibClient::SendMessage(const lunClientMessage *msg, const std::string &sessionId, char *msgId) {
  if (!msg) {
    return -2003;
  }
  BSON doc;
  int rc;
  // Each failed append ends the send with its own status and log line.
  auto failed = [this, &rc](int status, const char *what) {
    rc = status;
    if (rc != 0) {
      ZUBLOG_E(1501, "%sFailed in appending bson %s", _prefix, what);
    }
    return rc != 0;
  };
  // The || chain stops at the first failure, so rc still holds that append's status when it is
  // returned.
  if (failed(doc.Append("msg_type", static_cast<int64_t>(msg->messageType)), "messageType") ||
      failed(doc.Append("app_type", m_appName.c_str()), "appName") || failed(doc.Append("app_id", true), "appID")) {
    return rc;
  }
  if (msg->amqpHeaders &&
      failed(doc.Append("amqp_headers", static_cast<const bson *>(msg->amqpHeaders)), "amqpHeaders")) {
    return rc;
  }
  if (msg->amqpContentType && failed(doc.Append("content_type", msg->amqpContentType), "amqpContentType")) {
    return rc;
  }
  if (msg->amqpRoutingKey && (rc = doc.Append("amqp_routing_key", msg->amqpRoutingKey)) != 0) {
    ZUBLOG_E(108, "%sFailed in appending bson amqpRoutingKey", _prefix);
    return rc;
  }
  // A null payload, or a length of zero or less, leaves out both amqp_payload and payload_len, so
  // a length is never sent without its data.
  if (msg->amqpPayload && msg->amqpPayloadLen > 0) {
    // The caller's payload stays in place until the send below is done.
    if (failed(doc.AppendRef("amqp_payload", msg->amqpPayload, static_cast<uint64_t>(msg->amqpPayloadLen)),
               "amqpPayload") ||
        failed(doc.Append("payload_len", msg->amqpPayloadLen), "amqpPayloadLen")) {
      return rc;
    }
  }
  std::string seqId = GenerateSeqId();
  if (failed(doc.Append("amqp-message-id", seqId.c_str()), "sequence id") ||
      failed(doc.Append("session-id", sessionId.c_str()), "session id")) {
    return rc;
  }
  // The result is not examined because SendBSON returns -2012 for a document that is not done.
  doc.Done();
  ZUBLOG_V("%sClient %s sending message", _prefix, m_appName.c_str());
  // Made only for a caller or a log line that wants it.
  std::string messageId;
  if (msgId || orv::Logger::logLevel >= orv::LVL_VERBOSE) {
    messageId = GenerateMsgId(sessionId, seqId);
  }
  ZUBLOG_V("Sending message id: %s for client %s", messageId.c_str(), m_appName.c_str());

  int status;
  try {
    status = SendBSON(doc);
  } catch (const SocketException &e) {
    ZUBLOG_E(122, "%sSocket Send exception for client (%s): %s\n", _prefix, m_appName.c_str(), e.what());
    return -2005;
  }
  if (msgId) {
    // Copying at most 63 characters into 64 zeroed bytes guarantees a terminator. A 36-character
    // UUID, the colon and a sequence number of up to 20 digits make 57, so generated ids are not
    // cut. The id is written even when SendBSON returned a negative status, so callers must look
    // at the status.
    std::memset(msgId, 0, 64);
    std::strncpy(msgId, messageId.c_str(), 63);
  }
  return status;
}

// Returns 0 once the whole frame has been accepted by the socket. An empty, unfinished or
// zero-sized document is refused before any byte goes out; a closed socket, a hard error or too
// many retries gives -2005. Socket exceptions are logged and passed on, and both SendMessage and
// Init catch them.
int ZubLibClient::SendBSON(const BSON &doc) {
  if (!doc.HasData()) {
    return -2004;
  }
  if (!doc.IsDone()) {
    return -2012;
  }
  int size = doc.GetSize();
  if (size < 1) {
    ZUBLOG_E(1506, "%sInvalid Len of BSON Object %d\n", _prefix, size);
    return -2006;
  }
  // The prefix goes out with the document's pieces in one gathered send: no
  // copy of the document into a frame buffer, nor of a referenced payload
  // into the document.
  const uint32_t be = htonl(static_cast<uint32_t>(size));
  BsonPiece pieces[kBsonMaxPieces];
  const size_t count = doc.Pieces(pieces);
  iovec parts[kBsonMaxPieces + 1];
  // The prefix counts the document without itself: a document of 300 bytes carries 300 in network
  // byte order, and the total below is 304.
  parts[0] = {const_cast<uint32_t *>(&be), 4};
  for (size_t i = 0; i < count; i++) {
    parts[i + 1] = {const_cast<uint8_t *>(pieces[i].data), pieces[i].len};
  }
  const size_t total = static_cast<size_t>(size) + 4;
  size_t partCount = count + 1;
  // A small frame goes out as one block: copying a few hundred bytes costs
  // less than the kernel's walk of a gathered list.
  uint8_t small[1024];
  // A document of 1020 bytes just fits with its prefix; one of 1021 is sent as a gathered list.
  if (total <= sizeof small) {
    size_t at = 0;
    for (size_t i = 0; i < partCount; i++) {
      std::memcpy(small + at, parts[i].iov_base, parts[i].iov_len);
      at += parts[i].iov_len;
    }
    // Replaced only after the loop, which still reads the prefix through parts[0].
    parts[0] = {small, total};
    partCount = 1;
  }

  int status = 0;
  // _sendMutex keeps the frame whole against other senders; _clientMutex is
  // taken only around each socket call, so that the pause between retries
  // holds up neither reception nor a close on this connection.
  std::lock_guard<std::recursive_mutex> sending(_sendMutex);
  try {
    size_t sent = 0;
    unsigned tries = 0;
    // 'sent' is an offset into the whole frame, prefix included, and SendAll resumes from it, so a
    // partial send never repeats or skips bytes.
    while (status == 0 && sent < total) {
      size_t n = 0;
      int err = 0;
      {
        std::lock_guard<std::recursive_mutex> lock(_clientMutex);
        // Checked on every pass, because _clientMutex is free during the pauses and a close on
        // another thread can come in between.
        if (!m_socket || m_socket->GetDescriptor() < 0) {
          status = -2005;
          break;
        }
        n = m_socket->SendAll(parts, partCount, sent);
        // Saved at once, since unlocking and logging may overwrite errno.
        err = errno;
      }
      ZUBLOG_V("%sSend returned %d Err No %d, While Sending Len %d after %d tries\n", _prefix, static_cast<int>(n), err,
               static_cast<int>(total - sent), static_cast<int>(tries));
      if (n > 0) {
        sent += n;
        // Any progress resets the count, so the limit applies to consecutive fruitless tries and a
        // slow but moving peer is not cut off.
        tries = 0;
      } else if ((err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) && tries < kMaxSendTries) {
        // Incremented before the call: the first pause is 250 microseconds, the second 500, and
        // from the hundredth on each is 25 milliseconds.
        usleep(GetSafeUSleepTime(250, ++tries));
      } else {
        status = -2005;
      }
    }
  } catch (const SocketException &e) {
    ZUBLOG_E(101, "%sSocketException: While Sending  %s\n", _prefix, e.what());
    throw;
  }
  if (status != 0) {
    ZUBLOG_E(125, "%sError Sending Data for AppName %s Status %d\n", _prefix, m_appName.c_str(), status);
  }
  return status;
}

// Makes one read per call and leaves the rest for the loop's next pass, so one busy connection
// cannot starve the others. The bytes go either straight into the unfinished frame's block or into
// the shared read area, and the matching Process method delivers what they complete.
int ZubLibClient::OnMessageReceived() {
  ZUBLOG_V("%sReceived New Message for AppName %s\n", _prefix, m_appName.c_str());
  if (!m_readArea) {
    m_readArea.reset(new (std::nothrow) uint8_t[kRecvChunk]);
    if (!m_readArea) {
      return -2000;
    }
  }
  size_t room = 0;
  // Null when no frame body is due; the read then goes to m_readArea and may hold several frames
  // or only part of one.
  uint8_t *body = m_frames.BodyRoom(&room);
  uint8_t *into = body ? body : m_readArea.get();
  const size_t want = body ? std::min(room, kMaxBodyRead) : kRecvChunk;
  size_t got;
  {
    std::lock_guard<std::recursive_mutex> lock(_clientMutex);
    // Another thread may have closed the connection after select() reported it readable.
    if (!m_socket || m_socket->GetDescriptor() < 0) {
      ZUBLOG_W("%sSocket of client (%s) is not open or is already closed.\n", _prefix, m_appName.c_str());
      return -1;
    }
    try {
      got = m_socket->RecvAll(into, want);
    } catch (const SocketException &e) {
      ZUBLOG_E(122, "%sSocket Exception while processing recvall on socket %d, for AppName %s: Reason %s\n", _prefix,
               m_socket->GetDescriptor(), m_appName.c_str(), e.what());
      return -1;
    }
  }
  // The loop calls this only for a socket that select() found readable, so a read of zero bytes is
  // taken as the end of the connection.
  if (got == 0) {
    ZUBLOG_E(131, "%sSocket returned %lu bytes read", _prefix, got);
    return -2020;
  }
  std::vector<int> results = body ? ProcessBody(got) : ProcessMessage(into, got);
  ZUBLOG_V("%sProcessing %lu message(s)", _prefix, results.size());
  int rc = 0;
  // Every result is examined, so one failure among several frames still counts: 0, -2026, 0
  // returns -1 although the third frame was delivered.
  for (size_t i = 0; i < results.size(); i++) {
    if (results[i] < 0) {
      ZUBLOG_E(131, "%sReturned error code %d when receiving message - chunk index: %d\n", _prefix, results[i],
               static_cast<int>(i));
      rc = -1;
    }
  }
  return rc;
}

// Feeds the chunk to the assembler piece by piece until it is used up or a frame stays incomplete.
// A delivered or dropped frame adds 0, a partial prefix also adds 0, and a partial body adds
// nothing, so an empty list is no error.
std::vector<int> ZubLibClient::ProcessMessage(const uint8_t *bytes, size_t n) {
  std::vector<int> results;
  if (!bytes) {
    results.push_back(-2004);
    return results;
  }
  ZUBLOG_V("%sClient %s Received Len %lu \n", _prefix, m_appName.c_str(), n);
  size_t p = 0;
  while (p < n) {
    ZUBLOG_V("Processed %d Bytes  out of %lu\n", static_cast<int>(p), n);
    size_t used = 0;
    BusFrameStatus status = m_frames.Feed(bytes + p, n - p, &used);
    p += used;
    switch (status) {
      case BusFrameStatus::kFrame:
        // Stopped before delivery, so time spent in the callback does not count against the
        // frame's time limit.
        m_frameClock.Stop();
        // One allocation for the results of a chunk of small frames (a frame
        // is at least 5 bytes after its 4-byte prefix); none for the many
        // chunks that only carry part of a large one.
        if (results.empty()) {
          // With 90 bytes left this reserves 12: ten more frames of the smallest size, the current
          // one, and one entry to spare for a partial prefix.
          results.reserve((n - p) / 9 + 2);
        }
        // Ownership of the block passes from the assembler to 'buffer'; DoMsgCallback then frees
        // it or gives it to the callback.
        buffer = m_frames.TakeFrame(&bufferLen);
        results.push_back(DoMsgCallback());
        break;
      case BusFrameStatus::kPrefixPending:
        results.push_back(0);
        m_frameClock.Note(m_frames, &BusCoarseNow);
        return results;
      case BusFrameStatus::kBodyPending:
        m_frameClock.Note(m_frames, &BusCoarseNow);
        return results;
      // Without a usable length the start of the next frame cannot be found, so the connection is
      // given up; frames delivered earlier in the chunk stay delivered.
      case BusFrameStatus::kTooLong:
        ZUBLOG_E(131, "%sFrame length %u for client %s exceeds the limit of %u bytes; dropping the connection", _prefix,
                 m_frames.BadLength(), m_appName.c_str(), kMaxFrameLen);
        results.push_back(-1);
        return results;
      case BusFrameStatus::kNoMemory:
        results.push_back(-2000);
        return results;
    }
  }
  return results;
}

// BodyRoom limits the read to the current frame, so at most one frame can complete here. An
// unfinished body returns an empty list and leaves the clock untouched, so trickling bytes do not
// extend the time limit.
std::vector<int> ZubLibClient::ProcessBody(size_t n) {
  std::vector<int> results;
  ZUBLOG_V("%sClient %s Received Len %lu \n", _prefix, m_appName.c_str(), n);
  if (m_frames.BodyFilled(n) == BusFrameStatus::kFrame) {
    m_frameClock.Stop();
    buffer = m_frames.TakeFrame(&bufferLen);
    results.push_back(DoMsgCallback());
  }
  return results;
}

bool ZubLibClient::FrameStalled(std::chrono::steady_clock::time_point now,
                                std::chrono::steady_clock::time_point &deadline) {
  if (!m_frameClock.Expired(now, deadline)) {
    return false;
  }
  ZUBLOG_E(131, "%sFrame of %u bytes for client %s incomplete after %d s (%u bytes received); dropping the connection",
           _prefix, m_frames.PendingLen(), m_appName.c_str(), static_cast<int>(kBusFrameTimeout.count()),
           m_frames.PendingReceived());
  return true;
}

// Forgets 'buffer' without freeing it, so the block must already have been freed or handed to the
// callback.
void ZubLibClient::ClearRecvMsgBuffers() {
  m_frames.Reset();
  m_frameClock.Stop();
  buffer = nullptr;
  bufferLen = 0;
}

// Returns 0 because the frame's full length has been consumed: the next prefix follows directly
// and the stream can go on. The block is freed before the clear, which would lose the pointer.
int ZubLibClient::DropFrame(const char *why) {
  ZUBLOG_E(131, "%sDropped a frame of %d bytes for client %s: %s", _prefix, static_cast<int>(bufferLen),
           m_appName.c_str(), why);
  std::free(buffer);
  ClearRecvMsgBuffers();
  return 0;
}

// Each path gives up 'buffer': it is freed when there is no callback or the record is bad, and
// otherwise passed on. A missing callback returns -2026, which makes the loop drop the connection,
// while a bad record returns 0 and keeps it.
int ZubLibClient::DoMsgCallback() {
  if (!buffer) {
    ZUBLOG_E(131, "%sNo message received for callback", _prefix);
    return -1;
  }
  if (!m_fnCallback) {
    ZUBLOG_E(130, "%sNo function callback found for client:%s", _prefix, m_appName.c_str());
    std::free(buffer);
    ClearRecvMsgBuffers();
    return -2026;
  }
  BusRecord record;
  BusRecordStatus status = DecodeBusRecord(buffer, bufferLen, &record);
  if (status == BusRecordStatus::kMalformed) {
    return DropFrame("not a well-formed document of the frame's length");
  }
  ZUBLOG_V("%sCalling callback for client:%s", _prefix, m_appName.c_str());
  for (const BusIgnoredField &f : record.ignored) {
    switch (f.type) {
      case BSON_STRING:
        ZUBLOG_W("%sUnsupported string key:%s and value:%s in BSON, ignoring", _prefix, f.key, f.text);
        break;
      case BSON_LONG:
        ZUBLOG_W("%sUnsupported long Key %s and value %d in BSON, ignoring.\n", _prefix, f.key,
                 static_cast<int>(f.number));
        break;
      case BSON_OBJECT:
        ZUBLOG_E(108, "%sUnsupported Key %s of type BSON, ignoring.\n", _prefix, f.key);
        break;
      case BSON_BINDATA:
        ZUBLOG_E(108, "%sUnexpected Key = %s of Raw type and len %lu.\n", _prefix, f.key, f.length);
        break;
      default:
        ZUBLOG_W("%sNonsupported type %d", _prefix, static_cast<int>(MapBsonType(f.type)));
    }
  }
  // Tested after the loop above, so the unsupported fields of a mismatched record are logged
  // before the frame is dropped.
  if (status == BusRecordStatus::kPayloadLenMismatch) {
    return DropFrame("payload_len disagrees with the length of amqp_payload");
  }
  lunClientMessage rec = record.message;
  rec.cookieId = GetSocketHandle();
  rec.msgBuffer = buffer;
  m_fnCallback(&rec);
  ZUBLOG_V("%sSend message using callback for client:%s.\n", _prefix, m_appName.c_str());
  // The callback received the block through msgBuffer and now owns it, so the pointer is dropped
  // here and not freed.
  ClearRecvMsgBuffers();
  return 0;
}

// The cookie is read first because the descriptor is gone after the close. Testing and closing
// under one lock keeps two threads from closing the same open socket twice. A failed close returns
// -1 with 'wasOpen' true, so a close record is still due.
int ZubLibClient::CloseSocket(COOKIE_ID &cookie, bool &wasOpen) {
  cookie = GetSocketHandle();
  std::lock_guard<std::recursive_mutex> lock(_clientMutex);
  m_sessionId = kNoSession;
  wasOpen = m_socket && m_socket->GetDescriptor() >= 0;
  if (!wasOpen) {
    ZUBLOG_W("%sSocket of client (%s) is not open or is already closed.\n", _prefix, m_appName.c_str());
    return 0;
  }
  try {
    m_socket->Close();
  } catch (const SocketException &e) {
    ZUBLOG_E(101, "%sSocket Close Exception for client(%s): %s.\n", _prefix, m_appName.c_str(), e.what());
    return -1;
  }
  return 0;
}

// Call it without holding library locks, since the callback may call back into the library. The
// zeroed record has no msgBuffer, so there is nothing for the receiver to free, and appType points
// into this client and lasts only as long as it does.
int ZubLibClient::NotifyClosed(COOKIE_ID cookie) {
  if (!m_fnCallback) {
    ZUBLOG_E(130, "%sInvalid callback for client(%s) ", _prefix, m_appName.c_str());
    return -2026;
  }
  ZUBLOG_V("%sSending LUN_CLIENT_CLOSE msg for client(%s) with cookie(%d)", _prefix, m_appName.c_str(), cookie);
  lunClientMessage rec;
  std::memset(&rec, 0, sizeof rec);
  rec.messageType = LUN_CLIENT_CLOSE;
  rec.appType = m_appName.c_str();
  rec.appId = "orv";
  rec.cookieId = cookie;
  m_fnCallback(&rec);
  return 0;
}

// Closing a client that is already closed returns 0 and sends no record. When a record is due but
// no callback exists, -2026 takes the place of the close status.
int ZubLibClient::Close(bool sendCloseMsg) {
  COOKIE_ID cookie;
  bool wasOpen;
  int status = CloseSocket(cookie, wasOpen);
  if (!wasOpen) {
    return 0;
  }
  if (sendCloseMsg) {
    int rc = NotifyClosed(cookie);
    if (rc < 0) {
      return rc;
    }
  } else {
    ZUBLOG_V("%sClient triggered close, not sending LUN_CLIENT_CLOSE msg", _prefix);
  }
  return status;
}

int ZubLibClient::GetSocketHandle() {
  std::lock_guard<std::recursive_mutex> lock(_clientMutex);
  if (!m_socket) {
    ZUBLOG_E(132, "%s Bad socket for app: %s", _prefix, m_appName.c_str());
    return -1;
  }
  return m_socket->GetDescriptor();
}

// Takes no lock, so the caller must make sure that no other thread is replacing or closing the
// socket meanwhile.
int ZubLibClient::GetUnsafeSocketHandle() {
  if (!m_socket) {
    ZUBLOG_E(132, "%sSocket missing for app: %s", _prefix, m_appName.c_str());
    return -1;
  }
  return m_socket->GetDescriptor();
}

// Returns a copy made under the lock, so a close that resets the id cannot change the text the
// caller holds.
std::string ZubLibClient::GetSessionId() {
  std::lock_guard<std::recursive_mutex> lock(_clientMutex);
  return m_sessionId;
}

std::string ZubLibClient::GenerateSessionId() {
  std::lock_guard<std::mutex> lock(_sessionIdMutex);
  boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

}  // namespace OrvZub
