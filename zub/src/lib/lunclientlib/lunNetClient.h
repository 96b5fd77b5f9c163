/*
 * The control-plane agent's own client of the bus protocol: the same frames
 * and plain functions as liblunclient64, in a smaller form that does not link
 * the library. One process-wide table of clients keyed by socket descriptor,
 * one select() loop that reads every client's socket and runs the receive
 * callbacks, and direct socket writes on the caller's thread. Adding or
 * removing a client wakes the loop through an eventfd, so that a new
 * client's first frame is read at once, not after the loop's 5-s time-out.
 *
 * Calling order: run lunClient_NETEventLoop() on a thread of its own first;
 * a registration waits up to 1 s for it to create the client table, and
 * returns -2024 when there is none by then. Then register, send and close
 * from any thread. Callbacks run on the loop's
 * thread (or on a sending thread after a failed write) with the table lock
 * held: they must not call any function of this module and should hand work
 * elsewhere quickly.
 *
 * Diagnostics go straight to syslog(3), each text beginning with its level
 * tag ("[ERROR]", "[WARN]", "[DEBUG]"); errors about dropped frames also go
 * to the owner's hook (lunnet_detail::SetDroppedFrameHook).
 */
#ifndef ZUB_LUN_NET_CLIENT_H
#define ZUB_LUN_NET_CLIENT_H

#include "bson.h"
#include "lunClientMsg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest application type plus its NUL. */
#define LUN_MAX_NET_STRING 128

/* One registered client; private to the module. */
typedef struct LUNNetClients LUNNetClients;

/* Runs the event loop on the calling thread; 'arg' is not used. Returns NULL
 * only when the loop ends (select() failed) or its table could not be made;
 * every client still open is then closed and its owner told. */
void *lunClient_NETEventLoop(void *arg);

/* Connects to the bus agent on 127.0.0.1 (port 9002, or the port of
 * 'settings' when given), checks that its listener belongs to root, and
 * sends the registration of 'appType' with 'headers' (a finished document, or
 * NULL). 'appId' is not used: the client always registers as "orv".
 * 'clientType' is 1 or 3. Returns the cookie id (the socket descriptor) or a
 * negative code; the agent's acknowledgement arrives later through
 * 'callback', which receives every message of this client. */
COOKIE_ID lunClient_InitNETClient_Custom(const char *appId, const char *appType, CLIENT_TYPE clientType,
                                         const bson *headers, LUNNETCLIENT_CALLBACK_FN callback,
                                         const netClientInitSettings_t *settings);
COOKIE_ID lunClient_InitNETClient(const char *appId, const char *appType, CLIENT_TYPE clientType,
                                  LUNNETCLIENT_CALLBACK_FN callback);
COOKIE_ID lunClient_InitNETClientWithHeaders(const char *appId, const char *appType, CLIENT_TYPE clientType,
                                             const bson *headers, LUNNETCLIENT_CALLBACK_FN callback);

/* Sends 'message' on the client of its cookieId: SendToMp as a payload of
 * the message's type, SendToYOM as a host payload (type 7). The record is
 * only read during the call. Returns 0 once the whole frame is written, else
 * a negative code; a failed write closes the client after telling its owner
 * through its callback (type 5). */
ZUB_STATUS lunClient_SendToMp(const lunClientMessage *message);
ZUB_STATUS lunClient_SendToYOM(const lunClientMessage *message);

/* Removes the client and closes its socket; its callback is not called. */
void lunClient_CloseClient(COOKIE_ID cookieId);

/* Calls the client's callback with a close message (type 5) for it. The
 * caller holds the table lock. */
void lunClientCloseCallback(LUNNetClients *client);

/* Reads the host's bus host id from the hypervisor's configuration tool into
 * 'buffer' (256 bytes). Returns 0, or -1 when the tool gave nothing or
 * "unset". */
int lunClientGetHostId(char *buffer);

#ifdef __cplusplus
}

namespace lunnet_detail {
/* Receives every diagnostic line meant for syslog(3) (priority, text); null
 * restores syslog(3). */
using SyslogSink = void (*)(int priority, const char *text);
void SetSyslogSink(SyslogSink sink);

/* Receives, besides syslog(3), the text of every error about a frame from
 * the agent that was dropped (malformed, or too long, which also closes the
 * client), so that the owner can log it too. It runs on the loop's thread
 * with the table lock held; null removes it. */
using DroppedFrameHook = void (*)(const char *text);
void SetDroppedFrameHook(DroppedFrameHook hook);

/* The longest frame document a client accepts from the agent. */
constexpr uint32_t kMaxFrameLen = 16u * 1024 * 1024;
}  // namespace lunnet_detail
#endif

#endif
