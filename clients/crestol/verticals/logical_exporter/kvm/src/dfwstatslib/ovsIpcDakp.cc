/*
 * Runs request and reply exchanges with the firewall data path over a connected stream socket.
 * Both queries build a header and go through transact, which sends it, checks the reply header and
 * only then allocates and reads the payload. The payload buffer passes to the caller, even when a
 * query rejects its contents, and is released with ovsIpcFreeData.
 */
#include "ovsIpcDakp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "crestolLog.h"
#include "dakpSocket.h"

int ovsIpcInit(const char *path) { return make_unix_client_socket(SOCK_STREAM, path); }

int ovsIpcDeinit(int fd) {
  if (fd >= 0) {
    close(fd);
  }
  return 0;
}

void ovsIpcFreeData(void *payload) { free(payload); }

const char *sock_strerror(int error) { return strerror(error); }
// Nothing to release, because the text from strerror does not belong to the caller.
void sock_free_strerror(const char *) {}

int transact(int fd, unix_socket_msg *request, const void *payload, unix_socket_msg *reply, uint8_t **payloadOut) {
  request->status = 0;
  *payloadOut = nullptr;
  *reply = unix_socket_msg{};

  uint64_t padded = dakp_padded_length(request->length);
  // The zero fill supplies the padding bytes. A flow request is 12 + 16 = 28 bytes; a filter
  // request is the header alone.
  std::vector<uint8_t> out(sizeof *request + padded, 0);
  memcpy(out.data(), request, sizeof *request);
  // The filter request passes a null payload, which must not reach memcpy.
  if (request->length > 0) {
    memcpy(out.data() + sizeof *request, payload, request->length);
  }
  // A failed send shows as the failed receive that follows.
  (void)socket_send(fd, out.data(), out.size());

  // The whole reply, header and payload, within one budget.
  const le_deadline deadline = le_deadline_after(le_monotonic_ms(), LE_SWITCH_BUDGET_MS);
  // Read apart from the payload, since its length field says how much more to expect.
  uint8_t header[sizeof(unix_socket_msg)];
  if (!socket_receive_by(fd, header, sizeof header, &deadline)) {
    CLOG_E(11006, "socket_receive failed.");
    return -1;
  }
  switch (dakp_check_reply(header, sizeof header, request->command, reply)) {
    case DAKP_REPLY_OK:
      break;
    case DAKP_REPLY_INVALID_REQUEST:
      CLOG_E(11006, "INVALID REQUEST.");
      return -1;
    case DAKP_REPLY_VNIC_NOT_FOUND:
      CLOG_E(11006, "VNIC UUID not found.");
      return -1;
    case DAKP_REPLY_BAD_STATUS:
      CLOG_E(11006, "Invalid status on reply.");
      return -1;
    case DAKP_REPLY_BAD_COMMAND:
      CLOG_E(11006, "Invalid command on reply.");
      return -1;
    case DAKP_REPLY_TOO_LONG:
      CLOG_E(11006, "Invalid length on reply: %u.", reply->length);
      return -1;
  }
  // The padding is read too, so that the next reply on this descriptor starts at its header. A
  // length of 238 reads 240 bytes.
  uint64_t want = dakp_padded_length(reply->length);
  // One byte at least, so that an empty payload is still a buffer.
  auto *buf = static_cast<uint8_t *>(calloc(1, want ? want : 1));
  if (!buf) {
    CLOG_E(11008, "No Memory.");
    return -1;
  }
  // For an empty payload this asks for 0 bytes and succeeds at once.
  if (!socket_receive_by(fd, buf, want, &deadline)) {
    free(buf);
    CLOG_E(11006, "socket_receive (for data) failed.");
    return -1;
  }
  *payloadOut = buf;
  return 0;
}

int ovsIpcGetInterfaces(int fd, int *count, uuid **uuids) {
  unix_socket_msg request{DAKP_CMD_GET_FILTERS, 0, 0, 0};
  unix_socket_msg reply;
  uint8_t *payload = nullptr;
  // When this fails the payload is null, but the length of a refused header may still give a
  // count, so the return code has to be tested first.
  int rc = transact(fd, &request, nullptr, &reply, &payload);
  *uuids = reinterpret_cast<uuid *>(payload);
  *count = int(reply.length / DAKP_UUID_LEN);
  // A reply without payload is turned into a failure although the transaction worked; its one-byte
  // buffer still has to be released.
  if (rc == 0 && reply.length == 0) {
    rc = -1;
  }
  return rc;
}

int ovsIpcGetFlows(int fd, const uuid *filter, int *count, uint8_t **records) {
  unix_socket_msg request{DAKP_CMD_GET_FLOWS, 0, DAKP_UUID_LEN, 0};
  unix_socket_msg reply;
  *count = 0;
  // The UUID goes out as the 16-byte payload, and the reply must begin with the same bytes.
  int rc = transact(fd, &request, filter->parts, &reply, records);
  if (rc != 0) {
    return rc;
  }
  // The padded length can stand for the bytes received, because transact succeeds only after
  // reading that many. On a mismatch or a bad length the records pointer stays set and the count
  // stays 0.
  switch (dakp_check_flows_payload(*records, reply.length, dakp_padded_length(reply.length), *filter, count)) {
    case DAKP_FLOWS_OK:
      return 0;
    case DAKP_FLOWS_UUID_MISMATCH:
      CLOG_E(11006, "Mismatching UUID on reply.\n");
      return -1;
    case DAKP_FLOWS_BAD_LENGTH:
      return -1;
  }
  return -1;
}
