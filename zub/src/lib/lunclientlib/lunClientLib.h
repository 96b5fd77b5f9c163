/*
 * The exported plain functions of liblunclient64.
 *
 * A program runs lunClient_NETEventLoop() on a thread of its own (it blocks
 * there and runs every receive callback), registers from any thread with
 * lunClient_InitNETClient() (retrying while the result is negative), waits
 * for LUN_CLIENT_REGISTRATION_ACK through its callback, then sends. A record
 * of type LUN_CLIENT_CLOSE means the library dropped that connection.
 */
#ifndef ZUB_LUN_CLIENT_LIB_H
#define ZUB_LUN_CLIENT_LIB_H

#include "bson.h"
#include "lunClientMsg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the bus event loop on the calling thread until it is stopped; the
 * argument is ignored. Returns NULL. */
void *lunClient_NETEventLoop(void *unused);
void lunClient_StopNETEventLoop(void);

/* Connects to the agent and registers 'app_type'; returns the cookie id or a
 * negative code. 'app_id' is not used. */
COOKIE_ID lunClient_InitNETClient(const char *app_id, const char *app_type, CLIENT_TYPE client_type,
                                  LUNNETCLIENT_CALLBACK_FN fnCallback);
COOKIE_ID lunClient_InitNETClientWithHeaders(const char *app_id, const char *app_type, CLIENT_TYPE client_type,
                                             const bson *amqpHeaders, LUNNETCLIENT_CALLBACK_FN fnCallback);

/* Sends one record on the connection of its cookieId; 0 once the frame is
 * written. SendToMp also copies the message id into 'msgId' (at least 64
 * bytes) when it is not NULL. */
ZUB_STATUS lunClient_SendToYOM(const LUNCLIENT_Message *clientMessage);
ZUB_STATUS lunClient_SendToMp(const LUNCLIENT_Message *clientMessage, char *msgId);
ZUB_STATUS lunClient_SendToHost(const LUNCLIENT_Message *clientMessage);

/* Ends a connection; no close record follows. */
void lunClient_CloseClient(COOKIE_ID idx);

#ifdef __cplusplus
}

COOKIE_ID lunClient_InitNETClient_Custom(const char *app_id, const char *app_type, CLIENT_TYPE client_type,
                                         const bson *amqpHeaders, LUNNETCLIENT_CALLBACK_FN fnCallback,
                                         const NETClientInitSettings *customSettings);
bool SignalBCLibReady();
bool WaitForBCLibReady(unsigned timeout_sec);

namespace OrvZub {
class ZubLib;
}
OrvZub::ZubLib *GetLib();
#endif

#endif
