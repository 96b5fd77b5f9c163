/*
 * The bus record and its types: what programs hand to the bus client and
 * receive from it. Plain C, shared by every client of the bus protocol.
 */
#ifndef ZUB_LUN_CLIENT_MSG_H
#define ZUB_LUN_CLIENT_MSG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Message types, carried in "msg_type". */
typedef enum lunClientMsgType
#ifdef __cplusplus
    : int32_t
#endif
{ LUN_UNKNOWN_MESSAGE_TYPE = 0,
  LUN_CLIENT_REGISTRATION_REQUEST = 1,
  LUN_CLIENT_REGISTRATION_ACK = 2,
  LUN_CLIENT_PAYLOAD = 3,
  LUN_YOM_PAYLOAD = 4,
  LUN_CLIENT_CLOSE = 5,
  LUN_HOST_CLIENT_REGISTRATION_REQUEST = 6,
  LUN_HOST_PAYLOAD = 7,
  LUN_MP_RPC_REQUEST = 8,
  LUN_MP_RPC_RESPONSE = 9,
  LUN_CLIENT_RPC_REQUEST = 10,
  LUN_CLIENT_RPC_RESPONSE = 11,
  LUN_CLIENT_PUBLISH = 12,
  LUN_MP_PUBLISH = 13 } lunClientMsgType;
typedef lunClientMsgType LUNCLIENT_MsgType;

/* The socket descriptor of a connection. */
typedef int32_t COOKIE_ID;
/* 0 or more for success, negative codes for failures. */
typedef int32_t ZUB_STATUS;
/* Connection types: 1 and 3 TCP to the agent, 2 and 4 the host-guest pipe. */
typedef int32_t CLIENT_TYPE;
typedef int FILE_DESC;

/*
 * One bus message. Senders zero it, then fill it; the library only reads it
 * during the send call. On receive the record is valid only during the
 * callback, while 'msgBuffer' passes to the callee, which frees it with
 * free(); every other pointer of a received record points into 'msgBuffer'.
 */
typedef struct lunClientMessage {
  LUNCLIENT_MsgType messageType;
  const char *appType;
  const char *appId;
  COOKIE_ID cookieId;
  /* On send a finished bson document (bson.h) or NULL; on receive the raw
   * bytes of the embedded headers document or NULL. */
  void *amqpHeaders;
  const char *amqpRoutingKey;
  const char *amqpContentType;
  int64_t amqpPayloadLen;
  const uint8_t *amqpPayload;
  uint8_t *msgBuffer;
} lunClientMessage;
typedef lunClientMessage LUNCLIENT_Message;

typedef void (*LUNNETCLIENT_CALLBACK_FN)(lunClientMessage *msg);

/* Registration settings: the agent's TCP port instead of 9002. */
typedef struct netClientInitSettings_t {
  uint16_t port;
} netClientInitSettings_t;
typedef netClientInitSettings_t NETClientInitSettings;

#ifdef __cplusplus
}
#endif

#endif
