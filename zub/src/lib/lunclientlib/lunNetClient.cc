#include "lunNetClient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agentPeer.h"
#include "busFrame.h"
#include "hashMap.h"

struct LUNNetClients {
  int32_t fd;
  char appId[LUN_MAX_NET_STRING];
  char appType[LUN_MAX_NET_STRING];
  OrvZub::BusFrameAssembler frames{lunnet_detail::kMaxFrameLen};
  LUNNETCLIENT_CALLBACK_FN callback;
  uint32_t clientType;
  OrvZub::BusFrameClock frameClock;
};

namespace {

const uint16_t kAgentPort = 9002;
const int kTableEntries = 12;
const int kSocketBuffer = 131072;
// A read between frames takes up to this much, each frame then copied once
// into its own block; a read while a frame's body is due lands in that
// block, up to the rest of the frame (at most kMaxBodyRead a turn, so that
// the other clients are read meanwhile), without a copy.
const size_t kRecvChunk = 16 * 1024;
const size_t kMaxBodyRead = 256 * 1024;
const int kMaxSendRetries = 3;
const useconds_t kSendPauseUs = 250;
const char kAppId[] = "orv";
const char kHostIdTool[] = "/sbin/krycfg-advcfg";

// The table lock guards the table, every client record, the master set, the
// highest descriptor and every write to a client socket. Nothing else is
// locked here, and callbacks run with it held.
pthread_mutex_t gTableMutex = PTHREAD_MUTEX_INITIALIZER;
HashMap *lunNETClients;  // null while no loop runs
fd_set gMasterSet;
int gFdMax;  // the largest descriptor ever added; never lowered
// Readable after a client was added or removed, so that the loop copies the
// master set again at once; -1 while no loop runs or none could be made.
int gWakeFd = -1;

// Whether a loop has made its table, for registrations made right after
// its thread was started: they wait for it (at most kLoopWait) instead of
// failing and retrying seconds later.
std::mutex gReadyMutex;
std::condition_variable gReadyCond;
bool gLoopReady;  // guarded by gReadyMutex
const std::chrono::seconds kLoopWait{1};

void SetLoopReady(bool ready) {
  std::lock_guard<std::mutex> lock(gReadyMutex);
  gLoopReady = ready;
  gReadyCond.notify_all();
}

void WaitForLoop() {
  std::unique_lock<std::mutex> lock(gReadyMutex);
  gReadyCond.wait_for(lock, kLoopWait, [] { return gLoopReady; });
}

std::atomic<lunnet_detail::SyslogSink> gSink{nullptr};
std::atomic<lunnet_detail::DroppedFrameHook> gDroppedHook{nullptr};

void LogText(int priority, const char *text) {
  lunnet_detail::SyslogSink sink = gSink.load();
  if (sink) {
    sink(priority, text);
  } else {
    syslog(priority, "%s", text);
  }
}

void Log(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Log(int priority, const char *format, ...) {
  if (!gSink.load() && !(setlogmask(0) & LOG_MASK(priority))) {
    return;
  }
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  LogText(priority, text);
}

// An error about a frame from the agent that was not delivered: to syslog
// like every line, and to the owner's hook, since the owner's own log is
// where an operator looks for lost management-plane messages.
void LogDropped(const char *format, ...) __attribute__((format(printf, 1, 2)));
void LogDropped(const char *format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (gSink.load() || (setlogmask(0) & LOG_MASK(LOG_ERR))) {
    LogText(LOG_ERR, text);
  }
  lunnet_detail::DroppedFrameHook hook = gDroppedHook.load();
  if (hook) {
    hook(text);
  }
}

class TableLock {
 public:
  TableLock() { pthread_mutex_lock(&gTableMutex); }
  ~TableLock() { pthread_mutex_unlock(&gTableMutex); }
  TableLock(const TableLock &) = delete;
  TableLock &operator=(const TableLock &) = delete;
};

// With the table lock held.
LUNNetClients *FindClient(int fd) {
  if (!lunNETClients) {
    return nullptr;
  }
  void *value = HashMap_Get(lunNETClients, &fd);
  // The map keeps values only 4-byte aligned.
  LUNNetClients *client = nullptr;
  if (value) {
    memcpy(&client, value, sizeof client);
  }
  return client;
}

bool HeadersUsable(const bson *headers) { return headers->finished && headers->err == 0; }

void lunClientCloseSocket(int fd) {
  if (fd < 1) {
    Log(LOG_WARNING, "[WARN] Trying to close invalid socket: %d", fd);
    return;
  }
  if (close(fd) != 0) {
    Log(LOG_WARNING, "[WARN] Socket close ErrNo: %d ErrStr: %s", errno, strerror(errno));
  }
}

void FreeClient(LUNNetClients *client) { delete client; }

// With the table lock held.
void WakeLoop() {
  if (gWakeFd < 0) {
    return;
  }
  uint64_t one = 1;
  // A full counter is still readable, which is all the loop needs.
  while (write(gWakeFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void DrainWake(int fd) {
  uint64_t count;
  while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

// With the table lock held; frees the record and closes its socket.
void lunClientRemoveNetClient(int fd, LUNNetClients *client) {
  if (fd <= 0) {
    return;
  }
  Log(LOG_DEBUG, "[DEBUG] Removing/Clearing Net Client  fd %d\n", fd);
  if (lunNETClients) {
    HashMap_Remove(lunNETClients, &fd);
  }
  Log(LOG_DEBUG, "[DEBUG] Successfully removed Net Client  fd %d\n", fd);
  if (client) {
    FreeClient(client);
  }
  FD_CLR(fd, &gMasterSet);
  lunClientCloseSocket(fd);
  WakeLoop();
}

// Writes 'doc' as one frame, with the table lock held; consumes the document.
// 'complete' is false when an append to it failed. Returns 0 or a negative
// code.
int lunClientSendBSON(LUNNetClients *client, bson *doc, bool complete = true) {
  if (!doc) {
    return -2004;
  }
  int size = bson_size(doc);
  // A document that lost an element is no document to send.
  if (size <= 0 || !complete || !doc->finished || doc->err != 0) {
    Log(LOG_ERR, "[ERROR] Invalid Len of BSON Object %d\n", size);
    bson_destroy(doc);
    return -2006;
  }
  const size_t total = static_cast<size_t>(size) + 4;
  const uint8_t prefix[4] = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                             static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  const uint8_t *body = reinterpret_cast<const uint8_t *>(bson_data(doc));

  size_t sent = 0;
  int retries = 0;
  while (sent < total) {
    // The prefix and the document go out gathered, without a frame copy.
    iovec parts[2];
    int count = 0;
    if (sent < 4) {
      parts[count].iov_base = const_cast<uint8_t *>(prefix + sent);
      parts[count++].iov_len = 4 - sent;
    }
    size_t bodySent = sent > 4 ? sent - 4 : 0;
    parts[count].iov_base = const_cast<uint8_t *>(body + bodySent);
    parts[count++].iov_len = static_cast<size_t>(size) - bodySent;
    msghdr msg = {};
    msg.msg_iov = parts;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = sendmsg(client->fd, &msg, 0);
    int err = errno;
    Log(LOG_DEBUG, "[DEBUG] Send returned %zd Err No %d, While Sending Len %zu\n", n, n < 0 ? err : 0, total - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      retries = 0;
    } else if ((n == 0 || err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) && retries < kMaxSendRetries) {
      retries++;
      usleep(kSendPauseUs);
    } else {
      break;
    }
  }
  // Documents carry management-plane payloads: they are never printed.
  bson_destroy(doc);
  if (sent < total) {
    Log(LOG_ERR, "[ERROR] Error Sending Data on Idx %d Status %d\n", client->fd, -2005);
    return -2005;
  }
  return 0;
}

// Returns 0, or one of the codes of lunClient_SendToMp.
int lunClientIsMessageValid(const lunClientMessage *message) {
  if (!message) {
    return -2004;
  }
  if (message->amqpPayload && message->amqpPayloadLen < 0) {
    return -2003;
  }
  if (message->cookieId < 1) {
    return -2002;
  }
  if (message->amqpHeaders && !HeadersUsable(static_cast<const bson *>(message->amqpHeaders))) {
    return -2012;
  }
  return 0;
}

// Builds the payload document of 'message' for 'client' with message type
// 'type'; 'alwaysPayload' writes the payload pair whenever a payload is given.
// Returns false when an element could not be appended.
bool BuildPayload(bson *doc, const LUNNetClients *client, const lunClientMessage *message, int64_t type,
                  bool alwaysPayload) {
  bson_init(doc);
  bool ok = bson_append_long(doc, "msg_type", type) == BSON_OK;
  ok = bson_append_string(doc, "app_type", client->appType) == BSON_OK && ok;
  ok = bson_append_string(doc, "app_id", client->appId) == BSON_OK && ok;
  if (message->amqpHeaders) {
    ok = bson_append_bson(doc, "amqp_headers", static_cast<const bson *>(message->amqpHeaders)) == BSON_OK && ok;
  }
  if (message->amqpContentType) {
    ok = bson_append_string(doc, "content_type", message->amqpContentType) == BSON_OK && ok;
  }
  if (message->amqpRoutingKey) {
    ok = bson_append_string(doc, "amqp_routing_key", message->amqpRoutingKey) == BSON_OK && ok;
  }
  if (message->amqpPayload && (alwaysPayload || message->amqpPayloadLen > 0)) {
    // A length beyond what a document holds makes the append fail.
    int len = message->amqpPayloadLen > INT32_MAX ? -1 : static_cast<int>(message->amqpPayloadLen);
    ok = bson_append_binary(doc, "amqp_payload", BSON_BIN_FUNC, reinterpret_cast<const char *>(message->amqpPayload),
                            len) == BSON_OK &&
         ok;
    ok = bson_append_long(doc, "payload_len", message->amqpPayloadLen) == BSON_OK && ok;
  }
  return bson_finish(doc) == BSON_OK && ok;
}

// Writes the payload document; on a failed write tells the owner and removes
// the client. With the table lock held.
int SendPayload(LUNNetClients *client, const lunClientMessage *message, int64_t type, bool alwaysPayload) {
  bson doc;
  bool complete = BuildPayload(&doc, client, message, type, alwaysPayload);
  int rc = lunClientSendBSON(client, &doc, complete);
  if (rc == -2005) {
    lunClientCloseCallback(client);
    lunClientRemoveNetClient(client->fd, client);
  }
  return rc;
}

// Hands one complete frame to the client's owner, with the table lock held.
// The frame buffer passes to the owner; a malformed frame is dropped.
void DeliverFrame(LUNNetClients *client, uint8_t *frame, uint32_t size) {
  int len = static_cast<int>(size);
  Log(LOG_DEBUG, "[DEBUG] Attempting to send data to client %d\n", client->fd);
  OrvZub::BusRecord record;
  switch (OrvZub::DecodeBusRecord(frame, size, &record)) {
    case OrvZub::BusRecordStatus::kMalformed:
      LogDropped("[ERROR] Dropped a frame of %d bytes from Client fd %d: not a well-formed document\n", len,
                 client->fd);
      free(frame);
      return;
    case OrvZub::BusRecordStatus::kPayloadLenMismatch:
      LogDropped(
          "[ERROR] Dropped a frame of %d bytes from Client fd %d: payload_len %lld is not the payload's "
          "length %d\n",
          len, client->fd, static_cast<long long>(record.announcedLen),
          static_cast<int>(record.message.amqpPayloadLen));
      free(frame);
      return;
    case OrvZub::BusRecordStatus::kOk:
      break;
  }
  lunClientMessage message = record.message;
  message.cookieId = client->fd;
  message.msgBuffer = frame;
  client->callback(&message);
  Log(LOG_DEBUG, "[DEBUG] Sent Data to Client %d\n", client->fd);
}

// Tells the owner and removes the client, with the table lock held.
void DropClient(LUNNetClients *client) {
  lunClientCloseCallback(client);
  lunClientRemoveNetClient(client->fd, client);
}

// Runs the bytes of one read through the client's frame assembly, with the
// table lock held. Returns 0, or -1 when the client was removed.
int lunclientProcessNETData(LUNNetClients *client, const uint8_t *data, int n) {
  size_t p = 0;
  const size_t total = static_cast<size_t>(n);
  while (p < total) {
    size_t used = 0;
    OrvZub::BusFrameStatus status = client->frames.Feed(data + p, total - p, &used);
    p += used;
    switch (status) {
      case OrvZub::BusFrameStatus::kFrame: {
        client->frameClock.Stop();
        uint32_t len = 0;
        uint8_t *frame = client->frames.TakeFrame(&len);
        DeliverFrame(client, frame, len);
        break;
      }
      case OrvZub::BusFrameStatus::kPrefixPending:
      case OrvZub::BusFrameStatus::kBodyPending:
        client->frameClock.Note(client->frames, &OrvZub::BusCoarseNow);
        return 0;
      case OrvZub::BusFrameStatus::kTooLong:
        // Past the bound the stream itself cannot be trusted any more.
        LogDropped("[ERROR] Frame length %u from Client fd %d exceeds the limit of %u bytes, closing it\n",
                   client->frames.BadLength(), client->fd, lunnet_detail::kMaxFrameLen);
        DropClient(client);
        return -1;
      case OrvZub::BusFrameStatus::kNoMemory:
        DropClient(client);
        return -1;
    }
  }
  return 0;
}

// One readable descriptor of the loop. The read happens under the table lock
// and only while the descriptor still belongs to a client: a client closed
// meanwhile may have handed its number to another socket of the process.
void ReadClient(int fd, uint8_t *buf) {
  TableLock lock;
  LUNNetClients *client = FindClient(fd);
  if (!client) {
    return;
  }
  size_t room = 0;
  uint8_t *body = client->frames.BodyRoom(&room);
  ssize_t n = body ? recv(fd, body, room < kMaxBodyRead ? room : kMaxBodyRead, 0) : recv(fd, buf, kRecvChunk, 0);
  if (n > 0) {
    Log(LOG_DEBUG, "[DEBUG] Received Data for Client %p length %zd from Client fd %d\n", static_cast<void *>(client), n,
        fd);
    Log(LOG_DEBUG, "[DEBUG] Client %d Received Len %zd \n", fd, n);
    if (!body) {
      lunclientProcessNETData(client, buf, static_cast<int>(n));
    } else if (client->frames.BodyFilled(static_cast<size_t>(n)) == OrvZub::BusFrameStatus::kFrame) {
      client->frameClock.Stop();
      uint32_t len = 0;
      uint8_t *frame = client->frames.TakeFrame(&len);
      DeliverFrame(client, frame, len);
    }
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return;
  }
  if (n == 0) {
    Log(LOG_DEBUG, "[DEBUG] selectserver: socket %d hung up\n", fd);
  } else {
    Log(LOG_ERR, "[ERROR] Socket Recv failed. [Err %d]- %s\n", errno, strerror(errno));
  }
  Log(LOG_DEBUG, "[DEBUG] Closing netClient %p index %d\n", static_cast<void *>(client), fd);
  DropClient(client);
}

// Drops every client whose frame in progress began more than the frame
// time-out before 'now': the agent writes each frame at once, so the rest
// is not coming, and the owner registers again after its close message.
// With the table lock held. Returns when the next frame in progress runs
// out, or time_point::max() when there is none.
std::chrono::steady_clock::time_point ExpireStalledFrames(std::chrono::steady_clock::time_point now) {
  std::chrono::steady_clock::time_point next = std::chrono::steady_clock::time_point::max();
  const int timeout = static_cast<int>(OrvZub::kBusFrameTimeout.count());
  for (int fd = 0; fd <= gFdMax; fd++) {
    LUNNetClients *client = FD_ISSET(fd, &gMasterSet) ? FindClient(fd) : nullptr;
    if (!client || !client->frameClock.Expired(now, next)) {
      continue;
    }
    if (client->frames.PendingLen() == 0) {
      LogDropped("[ERROR] Length prefix from Client fd %d incomplete after %d s, closing it\n", fd, timeout);
    } else {
      LogDropped("[ERROR] Frame of %u bytes from Client fd %d incomplete after %d s (%u bytes received), closing it\n",
                 client->frames.PendingLen(), fd, timeout, client->frames.PendingReceived());
    }
    DropClient(client);
  }
  return next;
}

// The loop's end: every client is closed and its owner told.
void CloseAllClients(int fdMax) {
  for (int fd = 0; fd <= fdMax; fd++) {
    LUNNetClients *client = nullptr;
    {
      TableLock lock;
      if (!FD_ISSET(fd, &gMasterSet)) {
        continue;
      }
      FD_CLR(fd, &gMasterSet);
      lunClientCloseSocket(fd);
      client = FindClient(fd);
      if (client) {
        Log(LOG_DEBUG, "[DEBUG] Removing HashMap entry for client fd %d\n", fd);
        HashMap_Remove(lunNETClients, &fd);
      }
    }
    if (client) {
      lunClientCloseCallback(client);
      Log(LOG_DEBUG, "[DEBUG] Removing/Closing Client fd %d\n", fd);
      FreeClient(client);
    }
  }
  TableLock lock;
  if (lunNETClients) {
    Log(LOG_DEBUG, "[DEBUG] Destroy lunNETClients HashMap\n");
    HashMap_DestroyMap(lunNETClients);
    lunNETClients = nullptr;
  }
}

int SetBuffer(int fd, int option, const char *name, const char *getFailed, const char *setDone, const char *setFailed) {
  int value = 0;
  socklen_t len = sizeof value;
  int rc = getsockopt(fd, SOL_SOCKET, option, &value, &len);
  if (rc == 0) {
    Log(LOG_DEBUG, "[DEBUG] Get %s Sock Opt For NET Fd %d Returned %d Value %d\n", name, fd, rc, value);
  } else {
    Log(LOG_ERR, getFailed, fd, errno, strerror(errno));
  }
  value = kSocketBuffer;
  rc = setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
  if (rc == 0) {
    Log(LOG_DEBUG, setDone, fd, rc, value);
  } else {
    Log(LOG_ERR, setFailed, fd, errno, strerror(errno));
  }
  return rc;
}

COOKIE_ID Register(const char *appType, CLIENT_TYPE clientType, const bson *headers, LUNNETCLIENT_CALLBACK_FN callback,
                   const netClientInitSettings_t *settings) {
  if (headers && !HeadersUsable(headers)) {
    return -1;
  }
  if (!appType || !callback) {
    Log(LOG_ERR, "[ERROR] Registration Init, Invalid Arguments\n");
    return -1;
  }
  WaitForLoop();
  {
    TableLock lock;
    if (!lunNETClients) {
      Log(LOG_WARNING, "[WARN] lunNETClients hashmap NULL, NETEventLoop thread not started fully\n");
      return -2024;
    }
  }
  uint16_t port = kAgentPort;
  if (settings) {
    Log(LOG_DEBUG, "[DEBUG] InitNETClient Custom: Custom Initalization settings are provided, using it.\n");
    port = settings->port;
    Log(LOG_DEBUG, "[DEBUG] InitNETClient Custom: Custom ZUB port %d was provided.\n", port);
  }
  Log(LOG_DEBUG, "[DEBUG] Registration init for app type: %s, app id: %s client type %d\n", appType, kAppId,
      clientType);
  if (clientType == 2 || clientType == 4) {
    Log(LOG_ERR, "[ERROR] No support for QPIPE in Brimwater release");
    return -1;
  }
  if (clientType != 1 && clientType != 3) {
    Log(LOG_ERR, "[ERROR] Invalid Connection Type Specified %d\n", clientType);
    return -2010;
  }

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    Log(LOG_ERR, "[ERROR] Failed to Open Socket. [Err %d]- %s\n", errno, strerror(errno));
    return -1;
  }
  // The loop watches its clients with select(), whose set ends here.
  if (fd >= FD_SETSIZE) {
    Log(LOG_ERR, "[ERROR] Socket %d is beyond the select() limit of %d descriptors\n", fd, FD_SETSIZE);
    lunClientCloseSocket(fd);
    return -1;
  }
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0) {
    Log(LOG_ERR, "[ERROR] Failed getting CLOEXEC for socket %d. [Err %d]- %s\n", fd, errno, strerror(errno));
    lunClientCloseSocket(fd);
    return -1;
  }
  if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
    Log(LOG_ERR, "[ERROR] Failed setting CLOEXEC for socket %d. [Err %d]- %s\n", fd, errno, strerror(errno));
    lunClientCloseSocket(fd);
    return -1;
  }
  Log(LOG_DEBUG, "[DEBUG] Set FD_CLOEXEC flag on socket %d succesfully", fd);
  int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    Log(LOG_ERR, "[ERROR] Failed to Set Socket TCPNO_DELAY. [Err %d]- %s\n", errno, strerror(errno));
    lunClientCloseSocket(fd);
    return -2007;
  }

  sockaddr_in agent;
  memset(&agent, 0, sizeof agent);
  agent.sin_family = AF_INET;
  agent.sin_port = htons(port);
  agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&agent), sizeof agent) != 0 && errno != EINPROGRESS) {
    int err = errno;
    lunClientCloseSocket(fd);
    Log(LOG_DEBUG, "[DEBUG] Socket Connect Failed. [Err %d]- %s\n", err, strerror(err));
    return -2008;
  }
  sockaddr_in local;
  socklen_t localLen = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLen) == 0 && local.sin_family == AF_INET &&
      ntohs(local.sin_port) == kAgentPort) {
    lunClientCloseSocket(fd);
    Log(LOG_ERR, "[ERROR] Using invalid ephemeral port %d. Client should reconnect", kAgentPort);
    return -2027;
  }
  // Controller lists and their certificates come over this connection:
  // only the bus agent, a root daemon, may be the peer.
  OrvZub::ListenerLookup listener = OrvZub::LookUpLoopbackListener(port);
  if (listener.fromProc) {
    Log(LOG_WARNING,
        "[WARN] The kernel's socket diagnostics could not be asked (%s); looked for the listener on 127.0.0.1:%d in "
        "/proc/net/tcp and /proc/net/tcp6\n",
        strerror(listener.diagError), port);
  }
  if (listener.owner != OrvZub::ListenerOwner::Root) {
    if (listener.procFailed) {
      Log(LOG_ERR, "[ERROR] /proc/net/tcp or /proc/net/tcp6 could not be read; not registering\n");
    } else if (listener.owner == OrvZub::ListenerOwner::NotRoot) {
      Log(LOG_ERR, "[ERROR] The listening socket on 127.0.0.1:%d belongs to uid %u, not root; not registering\n", port,
          listener.uid);
    } else {
      Log(LOG_ERR, "[ERROR] No listening socket of root found on 127.0.0.1:%d; not registering\n", port);
    }
    lunClientCloseSocket(fd);
    return -1;
  }
  flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    Log(LOG_ERR, "[ERROR] Failed to set socket NON BLOCKING Failed. [Err %d]- %s\n", errno, strerror(errno));
    lunClientCloseSocket(fd);
    return -2009;
  }
  Log(LOG_DEBUG, "[DEBUG] Non blocking socket created");
  SetBuffer(fd, SO_RCVBUF, "SO_RCVBUF", "[ERROR] Get SO_RCVBUF Sock Opt For NET Fd %d failed. Error(%d): %s\n",
            "[DEBUG] Set SO_RCVBUF Sock Opt For NET Fd %d Returned %d Value %d\n",
            "[ERROR] Set SO_RCVBUF Socket Option for NET Fd %d failed. Error(%d): %s");
  SetBuffer(fd, SO_SNDBUF, "SO_SNDBUF", "[ERROR] Get SO_SNDBUF Sock Opt For NET Fd %d failed. Error(%d): %s\n",
            "[DEBUG] Set SO_SNDBUF Socket Option For NET Fd %d Returned %d Value %d\n",
            "[ERROR] Set SO_SNDBUF Socket Option for NET Fd %d failed. Error(%d): %s");

  LUNNetClients *client = new (std::nothrow) LUNNetClients();
  if (!client) {
    Log(LOG_ERR, "[ERROR] Unable to Alloc memory for NetClient\n");
    lunClientCloseSocket(fd);
    return -2000;
  }
  client->fd = fd;
  memcpy(client->appId, kAppId, sizeof kAppId);
  client->clientType = static_cast<uint32_t>(clientType);
  client->callback = callback;
  size_t typeLen = strlen(appType);
  if (typeLen > LUN_MAX_NET_STRING - 1) {
    Log(LOG_ERR, "[ERROR] App_type length greater than LUN_MAX_NET_STRING (128 chars)\n");
    FreeClient(client);
    lunClientCloseSocket(fd);
    return -2003;
  }
  memcpy(client->appType, appType, typeLen + 1);

  Log(LOG_DEBUG, "[DEBUG] Adding ZUB client to HashMap");
  int rc;
  {
    TableLock lock;
    // The loop may have ended since the first look.
    if (!lunNETClients) {
      FreeClient(client);
      lunClientCloseSocket(fd);
      return -2024;
    }
    HashMap_Put(lunNETClients, &fd, &client);
    Log(LOG_DEBUG, "[DEBUG] netClient %p put NET TYPE in index %d\n", static_cast<void *>(client), fd);
    FD_SET(fd, &gMasterSet);
    if (fd > gFdMax) {
      gFdMax = fd;
    }
    WakeLoop();
    bson doc;
    bson_init(&doc);
    bool ok = bson_append_long(
                  &doc, "msg_type",
                  clientType == 3 ? LUN_HOST_CLIENT_REGISTRATION_REQUEST : LUN_CLIENT_REGISTRATION_REQUEST) == BSON_OK;
    ok = bson_append_string(&doc, "app_type", client->appType) == BSON_OK && ok;
    ok = bson_append_string(&doc, "app_id", client->appId) == BSON_OK && ok;
    if (headers) {
      ok = bson_append_bson(&doc, "amqp_headers", headers) == BSON_OK && ok;
    }
    ok = bson_finish(&doc) == BSON_OK && ok;
    rc = lunClientSendBSON(client, &doc, ok);
    if (rc != 0) {
      Log(LOG_DEBUG, "[DEBUG] Attempting to clear NET connection ret %d t %d", rc, clientType);
      lunClientRemoveNetClient(fd, client);
    }
  }
  if (rc != 0) {
    Log(LOG_ERR, "[ERROR] Unable to Send Data for Id %d , error %d, ret %d\n", fd, errno, rc);
    return rc;
  }
  Log(LOG_DEBUG, "[DEBUG] Sent registration msg for app type: %s, app id: %s via net client id: %d\n", appType, kAppId,
      fd);
  return fd;
}

}  // namespace

void lunnet_detail::SetSyslogSink(SyslogSink sink) { gSink.store(sink); }

void lunnet_detail::SetDroppedFrameHook(DroppedFrameHook hook) { gDroppedHook.store(hook); }

void lunClientCloseCallback(LUNNetClients *client) {
  if (!client->callback) {
    Log(LOG_WARNING, "[WARN]  In lunClientCloseCallback netClientfnCallback is NULL");
    return;
  }
  lunClientMessage message;
  memset(&message, 0, sizeof message);
  message.messageType = LUN_CLIENT_CLOSE;
  message.appType = client->appType;
  message.appId = client->appId;
  message.cookieId = client->fd;
  client->callback(&message);
}

COOKIE_ID lunClient_InitNETClient_Custom(const char *appId, const char *appType, CLIENT_TYPE clientType,
                                         const bson *headers, LUNNETCLIENT_CALLBACK_FN callback,
                                         const netClientInitSettings_t *settings) {
  (void)appId;
  COOKIE_ID rc = Register(appType, clientType, headers, callback, settings);
  Log(LOG_DEBUG, "[DEBUG] Returning from lunClient_InitNETClient_Custom: %d", rc);
  return rc;
}

COOKIE_ID lunClient_InitNETClient(const char *appId, const char *appType, CLIENT_TYPE clientType,
                                  LUNNETCLIENT_CALLBACK_FN callback) {
  return lunClient_InitNETClient_Custom(appId, appType, clientType, nullptr, callback, nullptr);
}

COOKIE_ID lunClient_InitNETClientWithHeaders(const char *appId, const char *appType, CLIENT_TYPE clientType,
                                             const bson *headers, LUNNETCLIENT_CALLBACK_FN callback) {
  return lunClient_InitNETClient_Custom(appId, appType, clientType, headers, callback, nullptr);
}

ZUB_STATUS lunClient_SendToMp(const lunClientMessage *message) {
  int rc = lunClientIsMessageValid(message);
  if (rc == 0) {
    Log(LOG_DEBUG, "[DEBUG] Looking up Client %d\n", message->cookieId);
    TableLock lock;
    LUNNetClients *client = FindClient(message->cookieId);
    rc = client ? SendPayload(client, message, message->messageType, false) : -2001;
  }
  if (rc != 0) {
    Log(LOG_ERR, "[ERROR] Error %d while sending payload to ORV \n", rc);
    return rc;
  }
  Log(LOG_DEBUG, "[DEBUG] Sent payload to ORV for session id %d", message->cookieId);
  return 0;
}

ZUB_STATUS lunClient_SendToYOM(const lunClientMessage *message) {
  if (!message) {
    return -2003;
  }
  int rc = -2002;
  if (message->cookieId > 0) {
    Log(LOG_DEBUG, "[DEBUG] Looking up Client %d\n", message->cookieId);
    TableLock lock;
    LUNNetClients *client = FindClient(message->cookieId);
    if (!client) {
      return -2001;
    }
    rc = SendPayload(client, message, LUN_HOST_PAYLOAD, true);
  }
  Log(LOG_DEBUG, "[DEBUG] Error %d While Sending YOM Payload for Session Id %d\n", rc, message->cookieId);
  return rc;
}

void lunClient_CloseClient(COOKIE_ID cookieId) {
  Log(LOG_DEBUG, "[DEBUG] Closing Net client: %d", cookieId);
  TableLock lock;
  if (!lunNETClients) {
    Log(LOG_WARNING, "[WARN] No hashmap found");
    return;
  }
  LUNNetClients *client = FindClient(cookieId);
  if (client) {
    lunClientRemoveNetClient(cookieId, client);
  }
}

void *lunClient_NETEventLoop(void *arg) {
  Log(LOG_DEBUG, "[DEBUG] Starting lunClient_NETEventLoop Using Unused Arg %p\n", arg);
  {
    TableLock lock;
    // A second loop would orphan the clients of the first.
    if (lunNETClients) {
      Log(LOG_ERR, "[ERROR] lunClient_NETEventLoop is already running\n");
      return nullptr;
    }
    lunNETClients = HashMap_AllocMap(kTableEntries, sizeof(int32_t), sizeof(LUNNetClients *));
    if (!lunNETClients) {
      fputs("Failed to alloc hashMap.\n", stderr);
      Log(LOG_ERR, "[ERROR] Failed to allocate lunNETClients hashMap\n");
      return nullptr;
    }
    FD_ZERO(&gMasterSet);
    gFdMax = 0;
    gWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (gWakeFd >= FD_SETSIZE) {
      close(gWakeFd);
      gWakeFd = -1;
    }
    if (gWakeFd < 0) {
      Log(LOG_WARNING, "[WARN] No wake-up descriptor; new clients are watched from the next time-out\n");
    }
  }
  Log(LOG_DEBUG, "[DEBUG] Successfully allocated lunNETClients hashmap\n");
  SetLoopReady(true);

  // Only this thread reads, so one area serves every client.
  static uint8_t buf[kRecvChunk];
  int err = 0;
  // Set once above and cleared only after the loop, so read without the lock.
  const int wake = gWakeFd;
  for (;;) {
    fd_set readSet;
    int fdMax;
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point due;
    {
      TableLock lock;
      due = ExpireStalledFrames(now);
      // Drained before the copy: a change after it leaves the descriptor
      // readable and the select() below returns at once.
      if (wake >= 0) {
        DrainWake(wake);
      }
      readSet = gMasterSet;
      fdMax = gFdMax;
    }
    if (wake < 0 && fdMax == 0) {
      sleep(1);
      continue;
    }
    if (wake >= 0) {
      FD_SET(wake, &readSet);
    }
    // A frame in progress shortens the wait to the moment it runs out.
    const long waitMs = OrvZub::BusWaitMs(now, due, 5000);
    timeval timeout = {waitMs / 1000, waitMs % 1000 * 1000};
    int n = select((wake > fdMax ? wake : fdMax) + 1, &readSet, nullptr, nullptr, &timeout);
    if (n == 0) {
      continue;
    }
    if (n < 0) {
      if (errno == EINTR) {
        Log(LOG_WARNING, "[WARN] SELECT was interrupted with EINTR,Ignoring and Continuing");
        continue;
      }
      // A client closed between the copy of the set and the select():
      // the next pass no longer watches it.
      if (errno == EBADF) {
        Log(LOG_DEBUG, "[DEBUG] SELECT met a socket closed meanwhile, Continuing");
        continue;
      }
      err = errno;
      break;
    }
    Log(LOG_DEBUG, "[DEBUG] Received Message on Socket fdmax = %d\n", fdMax);
    for (int fd = 0;; fd++) {
      {
        TableLock lock;
        if (fd > gFdMax) {
          break;
        }
      }
      if (fd != wake && FD_ISSET(fd, &readSet)) {
        ReadClient(fd, buf);
      }
    }
  }

  Log(LOG_WARNING, "[WARN] Exiting SELECT loop in lunClient_NETEventLoop\n");
  Log(LOG_WARNING, "[WARN] ErrStr: %s ErrNo:%d", strerror(err), err);
  Log(LOG_DEBUG, "[DEBUG] Closing all sockets and exiting lunClient_NETEventLoop thread\n");
  SetLoopReady(false);
  int fdMax;
  {
    TableLock lock;
    fdMax = gFdMax;
  }
  CloseAllClients(fdMax);
  {
    TableLock lock;
    if (gWakeFd >= 0) {
      close(gWakeFd);
      gWakeFd = -1;
    }
  }
  return nullptr;
}

int lunClientGetHostId(char *buffer) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int errp[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0) {
    int *ends[] = {&in[0], &in[1], &out[0], &out[1], &errp[0], &errp[1]};
    for (int *fd : ends) {
      if (*fd >= 0) {
        close(*fd);
      }
    }
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (dup2(in[0], STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 || dup2(errp[1], STDERR_FILENO) < 0) {
      _exit(255);
    }
    char *const argv[] = {const_cast<char *>("krycfg-advcfg"), const_cast<char *>("-q"), const_cast<char *>("-g"),
                          const_cast<char *>("/UserVars/LunHostId"), nullptr};
    execv(kHostIdTool, argv);
    _exit(1);
  }
  close(in[0]);
  close(out[1]);
  close(errp[1]);
  char text[256];
  ssize_t got = 0;
  if (pid > 0) {
    // Read before reaping, so that a talkative tool cannot stall on a
    // full pipe while we wait for it.
    while (got < static_cast<ssize_t>(sizeof text)) {
      ssize_t n = read(out[0], text + got, sizeof text - static_cast<size_t>(got));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      got += n;
    }
    close(out[0]);
    out[0] = -1;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close(in[1]);
  if (out[0] >= 0) {
    close(out[0]);
  }
  close(errp[0]);
  if (got <= 0) {
    return -1;
  }
  text[got - 1] = '\0';  // the line end
  if (strcasecmp(text, "unset") == 0) {
    return -1;
  }
  memcpy(buffer, text, static_cast<size_t>(got));
  return 0;
}
