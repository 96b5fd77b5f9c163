/*
 * Fetches rule counters from the managed bridge's switch over a Unix stream socket. A successful
 * open leaves a connection whose hellos are already exchanged. The caller then asks for rule
 * statistics on that descriptor, passing the same transaction id back until it returns to 0, and
 * closes the descriptor at the end. The handshake and the dump both read through
 * openflow_receive_by, which consumes whole messages so that the next read begins at a header. A
 * socket path found by discovery replaces the default one for later opens.
 */
#include "ovsIpcOpenflow.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "crestolLog.h"
#include "dakpSocket.h"
#include "orv_app_ctl.h"

namespace {

// The largest OpenFlow message and its statistics reply header.
constexpr size_t kReplyBufferSize = 65560;
// Replies of earlier transactions that one read skips before giving up: a
// peer answering only stale ids must not hold the poll thread for ever.
constexpr int kMaxStaleReplies = 64;

// Incremented before use, so the first statistics request carries 2; the hello has its own fixed
// id.
uint32_t xid = 1;
// Lets the default path be copied in only once; copying it on each open would discard a path found
// by discovery.
bool pathSet = false;
char ovsSocketPath[128];
char discoveryCommand[256];

// Asks OVSDB for the managed bridge's name. Returns true with its socket
// path in 'path'. Only a plain name is taken: one holding "/" or too long
// for a socket path would lead somewhere else.
bool DiscoverBridgeSocket(char *path, size_t size) {
  // The command must have been built already; ovsIpcOpenflowOpen does so before each connection
  // attempt.
  FILE *out = popen(discoveryCommand, "r");
  if (!out) {
    CLOG_W("Failed to invoke OVS bridge script.");
    return false;
  }
  char text[256] = "";
  size_t n = fread(text, 1, sizeof text - 1, out);
  text[n] = '\0';
  pclose(out);

  char name[64] = "";
  bool ok = false;
  char *word = strtok(text, " \t\r\n");
  // No output gives a null word. A name of 64 characters or more is refused, not cut, so the copy
  // below always holds the full name.
  if (word && strlen(word) < sizeof name && !strchr(word, '/') && strcmp(word, ".") != 0 && strcmp(word, "..") != 0) {
    snprintf(name, sizeof name, "%s", word);
    ok = GetOvsBridgeSocket(path, size, name);
  }
  if (!ok) {
    CLOG_W("Failed to discover OVS bridge interface.");
  }
  return ok;
}

bool openflow_open(int *fd, const char *path) {
  int s = make_unix_client_socket(SOCK_STREAM, path);
  if (s < 0) {
    CLOG_W("Opening socket %s failed.\n", path);
    return false;
  }
  CLOG_V("Opening socket %s ok.\n", path);
  uint8_t hello[OF_HEADER_LEN];
  openflow_encode_hello(hello);
  uint8_t answer[OF_HEADER_LEN];
  size_t stored = 0;
  // The answer buffer holds just a header, so the body of a longer hello is drained: of 16 bytes,
  // the last 8 are dropped.
  if (!socket_send(s, hello, sizeof hello) || !openflow_receive(s, answer, sizeof answer, 0, &stored)) {
    CLOG_E(11006, "openflow_receive failed.\n");
    close(s);
    return false;
  }
  of_header h = openflow_decode_header(answer);
  if (h.type != OFPT10_HELLO) {
    CLOG_E(11006, "Controller sent wrong message type: %d\n", h.type);
    close(s);
    return false;
  }
  *fd = s;
  return true;
}

}  // namespace

bool openflow_receive(int fd, uint8_t *buf, size_t size, uint32_t expectedXid, size_t *stored) {
  const le_deadline d = le_deadline_after(le_monotonic_ms(), LE_SWITCH_BUDGET_MS);
  return openflow_receive_by(fd, buf, size, expectedXid, stored, &d);
}

bool openflow_receive_by(int fd, uint8_t *buf, size_t size, uint32_t expectedXid, size_t *stored,
                         const le_deadline *d) {
  *stored = 0;
  if (!socket_receive_by(fd, buf, OF_HEADER_LEN, d)) {
    CLOG_E(11006, "openflow_receive: Initial socket_receive failed.\n");
    return false;
  }
  of_header h = openflow_decode_header(buf);
  // A smaller length would wrap the unsigned subtraction below and make the drain loop wait for a
  // huge body.
  if (h.length < OF_HEADER_LEN) {
    return false;
  }
  *stored = OF_HEADER_LEN;
  size_t left = h.length - OF_HEADER_LEN;
  // With a matching id, a 100-byte message and a 64-byte buffer store 8 + 56 bytes and leave 36 to
  // drain. With another id all 92 body bytes are drained and '*stored' stays 8.
  if (h.xid == expectedXid) {
    size_t body = left < size - OF_HEADER_LEN ? left : size - OF_HEADER_LEN;
    if (!socket_receive_by(fd, buf + OF_HEADER_LEN, body, d)) {
      CLOG_E(11006, "openflow_receive: socket_receive failed.\n");
      return false;
    }
    *stored += body;
    left -= body;
  }
  uint8_t drain[512];
  while (left > 0) {
    size_t chunk = left < sizeof drain ? left : sizeof drain;
    if (!socket_receive_by(fd, drain, chunk, d)) {
      CLOG_E(11006, "openflow_receive: socket_receive for overflow failed.\n");
      return false;
    }
    left -= chunk;
  }
  return true;
}

bool ovsIpcOpenflowOpen(int *fd) {
  if (!pathSet) {
    snprintf(ovsSocketPath, sizeof ovsSocketPath, "%s", GetOrvDefaultBridgeSocket());
    pathSet = true;
  }
  snprintf(discoveryCommand, sizeof discoveryCommand,
           "%s/ovs-vsctl --columns=name find Bridge external_ids:bridge-id=orv-managed | awk '{FS=\":\"}{print $3;}'",
           GetOvsBinDir());
  *fd = -1;
  if (openflow_open(fd, ovsSocketPath)) {
    return true;
  }
  char found[sizeof ovsSocketPath];
  if (!DiscoverBridgeSocket(found, sizeof found)) {
    return false;
  }
  // The path in use is replaced only after discovery succeeds; both arrays have the same size, so
  // the copy fits.
  memcpy(ovsSocketPath, found, sizeof found);
  return openflow_open(fd, ovsSocketPath);
}

int ovsIpcGetRuleStats(int fd, rule_stats *stats, int capacity, int *count, uint32_t *txid) {
  if (!stats || !count || !txid) {
    return -1;
  }
  *count = 0;
  // A nonzero id means the dump is under way: nothing is sent and the next reply is read.
  if (*txid == 0) {
    *txid = ++xid;
    uint8_t request[OF_FLOW_STATS_REQUEST_LEN];
    openflow_encode_flow_stats_request(request, *txid);
    if (!socket_send(fd, request, sizeof request)) {
      CLOG_E(11006, "openflow_dump_rule_stats: request send failed.\n");
      *txid = 0;
      return -1;
    }
  }
  std::vector<uint8_t> buf(kReplyBufferSize);
  size_t stored = 0;
  // A reply of another transaction was drained unread; the next message is
  // read instead of decoding what an earlier reply left in the buffer.
  int stale = 0;
  bool ok;
  // Stale replies do not earn the read more time.
  const le_deadline deadline = le_deadline_after(le_monotonic_ms(), LE_SWITCH_BUDGET_MS);
  // After 64 stale replies one more read is allowed; if that is stale too, the count reaches 65
  // and the dump fails.
  while ((ok = openflow_receive_by(fd, buf.data(), buf.size(), *txid, &stored, &deadline)) &&
         openflow_decode_header(buf.data()).xid != *txid && ++stale <= kMaxStaleReplies) {
  }
  if (!ok || stale > kMaxStaleReplies) {
    CLOG_E(11006, "openflow_dump_rule_stats: openflow_receive failed.\n");
    *txid = 0;
    return -1;
  }
  // Decoding is bounded by the bytes stored, not by the length in the header. A negative capacity
  // becomes 0 instead of a huge size_t.
  of_rule_stats_result r = openflow_decode_rule_stats(buf.data(), stored, stats, capacity > 0 ? size_t(capacity) : 0);
  // A refused reply ends the dump as an empty success: the result is 0, with both count and id 0.
  if (!r.accepted) {
    CLOG_E(11006, "openflow_dump_rule_stats: Malformed stats response.\n");
    *txid = 0;
    return 0;
  }
  for (int i = 0; i < r.truncatedMatches; i++) {
    CLOG_E(11006, "Truncated NXM.\n");
  }
  // Entries decoded before the malformed one are kept and still counted below.
  if (r.malformedEntry) {
    CLOG_E(11006, "openflow_dump_rule_stats: Malformed stats entry.\n");
  }
  if (!r.more) {
    *txid = 0;
  }
  *count = int(r.count);
  CLOG_I("Received %d entries from OVS stats table.", *count);
  return 0;
}

bool ovsIpcOpenflowClose(int fd) {
  close(fd);
  return true;
}
