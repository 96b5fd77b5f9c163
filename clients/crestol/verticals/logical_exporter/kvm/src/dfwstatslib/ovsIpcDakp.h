// The client of the firewall data path's socket: the filter list and the
// flow records of one filter. No state and no locks: the caller runs one
// transaction at a time on a descriptor.
#ifndef DFWSTATSLIB_OVS_IPC_DAKP_H
#define DFWSTATSLIB_OVS_IPC_DAKP_H

#include <cstdint>

#include "dakpProtocol.h"

// Connects to the data path at 'path'. Returns the descriptor, or minus a
// system error number.
int ovsIpcInit(const char *path);
// Closes 'fd' when it is 0 or above. Returns 0.
int ovsIpcDeinit(int fd);

// Asks for the filter list. Returns 0 with '*uuids' the reply payload and
// '*count' the number of UUIDs in it, or -1 (an empty list too). The caller
// releases '*uuids' with ovsIpcFreeData whatever the result.
int ovsIpcGetInterfaces(int fd, int *count, uuid **uuids);

// Asks for the flows of 'filter'. Returns 0 with '*records' the reply
// payload (the UUID, then '*count' records of DAKP_FLOW_RECORD_LEN bytes),
// or -1. The caller releases '*records' with ovsIpcFreeData whatever the
// result.
int ovsIpcGetFlows(int fd, const uuid *filter, int *count, uint8_t **records);

// Releases a payload handed out above; nothing for null.
void ovsIpcFreeData(void *payload);

// Sends 'request' (its status set to 0) with 'request->length' bytes of
// 'payload' and reads the reply header into 'reply' and its payload into a
// new buffer at '*payloadOut'. Returns 0 or -1.
int transact(int fd, unix_socket_msg *request, const void *payload, unix_socket_msg *reply, uint8_t **payloadOut);

// The system's text for 'error'; sock_free_strerror releases nothing.
const char *sock_strerror(int error);
void sock_free_strerror(const char *text);

#endif
