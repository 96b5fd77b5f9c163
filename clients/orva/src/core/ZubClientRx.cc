// The receive side of the management-plane client: everything here runs on
// the bus thread, one message at a time, except a close record that the
// library delivers on a thread whose send failed.
#include <boost/asio/post.hpp>
#include <cstring>
#include <memory>

#include "BusHeaders.h"
#include "HostConfigTask.h"
#include "LogicalSwitchFullSyncTask.h"
#include "LogicalSwitchMsgTask.h"
#include "Logger.h"
#include "OrvManager.h"
#include "OrvaUtil.h"
#include "QuardHandler.h"
#include "ZubClient.h"
#include "vif.pb.h"

using com::dravon::orv::switching::VifMsg;

// Prints rows of hex text followed by the same bytes as characters. It returns before any
// formatting unless the log level reaches trivia, so callers may hand it every payload; a null
// address or a size of zero or less prints nothing.
void Log_HexDump(const char *prefix, const uint8_t *addr, int32_t size) {
  if (orv::Logger::logLevel < orv::LVL_TRIVIA || size <= 0 || !addr) {
    return;
  }
  static const char digits[] = "0123456789abcdef";
  for (int32_t line = 0; line < size; line += 16) {
    // Each byte takes two digits and a blank, so 16 bytes need 48 characters plus the terminator;
    // the character column needs 16 plus one.
    char hex[49];
    char ascii[17];
    for (int i = 0; i < 16; i++) {
      // The last row is padded with blanks to keep the character column aligned. With size 20 the
      // second row starts at 16, shows 4 bytes and blanks the other 12 places.
      if (line + i < size) {
        uint8_t b = addr[line + i];
        // Byte 0x4f at i = 2 puts '4' in hex[6], 'f' in hex[7], a blank in hex[8] and 'O' in
        // ascii[2].
        hex[i * 3] = digits[b >> 4];
        hex[i * 3 + 1] = digits[b & 15];
        ascii[i] = (b >= 0x20 && b < 0x7f) ? static_cast<char>(b) : '.';
      } else {
        hex[i * 3] = hex[i * 3 + 1] = ' ';
        ascii[i] = ' ';
      }
      hex[i * 3 + 2] = ' ';
    }
    hex[48] = ascii[16] = '\0';
    ORVA_TRIVIA("%s: %s %s\n", prefix, hex, ascii);
  }
}

int WalkBusHeaders(const void *amqpHeaders, BusHeaders &headers) {
  const char *fn = "ZubClientRxCallback";
  // The library checked that the embedded document lies within the frame;
  // its own length bounds the walk.
  const uint8_t *doc = static_cast<const uint8_t *>(amqpHeaders);
  // The length is stored low byte first: 2c 01 00 00 gives 0x12c, or 300. Each byte is widened
  // before its shift, because a byte of 0x80 or more shifted by 24 would not fit a signed int.
  size_t docLen = static_cast<size_t>(doc[0]) | static_cast<size_t>(doc[1]) << 8 | static_cast<size_t>(doc[2]) << 16 |
                  static_cast<size_t>(doc[3]) << 24;
  ORVA_VERBOSE("[%s] Iterating headers ...\n", fn);
  int rc = DecodeBusHeaders(doc, docLen, headers);
  // The elements are logged before the result is looked at, so whatever was decoded from a
  // malformed document still shows up in the log.
  if (orv::Logger::logLevel >= orv::LVL_VERBOSE) {
    for (const BusHeaderElement &e : headers.elements) {
      if (e.type == 2) {
        ORVA_VERBOSE("BSON_STRING key:[%s] value:[%s]\n", e.key.c_str(), e.text.c_str());
      } else if (e.type == 18) {
        ORVA_VERBOSE("BSON_LONG key:[%s] value:[%lld]\n", e.key.c_str(), static_cast<long long>(e.number));
      } else {
        ORVA_VERBOSE("BSON Type [%d]\n", e.type);
      }
    }
  }
  if (rc == 0) {
    ORVA_VERBOSE("Iterating headers done\n");
  }
  return rc;
}

void ZubClient::ZubClientRxCallbackWrapper(lunClientMessage *msg) { GetInstance()->ZubClientRxCallback(msg); }

// Sorts one bus record by its message type. A close record goes straight to HandleClose; any other
// has its headers decoded first, since the type name, correlation id and reply address that
// ProcessReceiveMessages needs come from there.
void ZubClient::ZubClientRxCallback(lunClientMessage *msg) {
  const char *fn = "ZubClientRxCallback";
  // The callback owns the frame buffer, whatever happens below.
  std::unique_ptr<uint8_t, void (*)(void *)> frame(msg->msgBuffer, free);
  ORVA_INFO("[%s] Received Message from ZUB [%d]\n", fn, static_cast<int>(msg->messageType));
  if (msg->messageType == LUN_CLIENT_CLOSE) {
    HandleClose(msg->cookieId);
    return;
  }
  // The library may leave these strings null, and a null argument for %s is undefined, so an empty
  // string stands in.
  ORVA_INFO("[%s] Got Message in app_type:[%s] app_id:[%s]\n", fn, msg->appType ? msg->appType : "",
            msg->appId ? msg->appId : "");
  if (msg->amqpRoutingKey) {
    ORVA_VERBOSE("[%s] Message Routing Key %s\n", fn, msg->amqpRoutingKey);
  }
  if (msg->amqpContentType) {
    ORVA_VERBOSE("[%s] Message Content Type %s\n", fn, msg->amqpContentType);
  }
  if (msg->amqpPayloadLen != 0) {
    ORVA_VERBOSE("[%s] Message Payload Len %lld\n", fn, static_cast<long long>(msg->amqpPayloadLen));
  }
  if (msg->amqpPayload) {
    Log_HexDump("Payload", msg->amqpPayload, static_cast<int32_t>(msg->amqpPayloadLen));
  }

  BusHeaders headers;
  // A message without a header document passes with the fields of a fresh BusHeaders. A malformed
  // one drops the message whatever its type, so even a registration acknowledgement would then
  // leave _zubConnected unchanged.
  if (msg->amqpHeaders && WalkBusHeaders(msg->amqpHeaders, headers) != 0) {
    ORVA_ERROR("41523", "[%s] Malformed headers of message type [%d], dropped\n", fn,
               static_cast<int>(msg->messageType));
    return;
  }

  switch (msg->messageType) {
    case LUN_CLIENT_REGISTRATION_ACK:
      ORVA_INFO("Received client registration ACK from ZUB, sending/receiving messages is enabled\n");
      // The flag is atomic, so IsZubConnected can read it from other threads without _rwStateLock.
      _zubConnected = true;
      break;
    case LUN_CLIENT_PAYLOAD:
    case LUN_MP_RPC_REQUEST:
    case LUN_MP_RPC_RESPONSE:
    case LUN_CLIENT_RPC_RESPONSE:
    case LUN_MP_PUBLISH:
      // All five message types share this path: the type name in the headers, not the message
      // type, picks the handler. Session "s1" and message "42" give the id "s1:42".
      ProcessReceiveMessages(headers.sessionId + ":" + headers.messageId, headers.typeId.c_str(), msg->amqpPayload,
                             static_cast<int32_t>(msg->amqpPayloadLen), headers.correlationId, headers.replyTo);
      break;
    default:
      ORVA_ERROR("41520",
                 "[%s] Unrecognized LUN messageType [%d] from ZUB. Disconnect from zub due to unrecognized "
                 "message. CookieId :%d\n",
                 fn, static_cast<int>(msg->messageType), GetCookieId());
      // DisconnectZub takes _rwStateLock exclusively, so this thread must not hold it here. The
      // timer is then started with 1000000 microseconds, one second, rather than the 5 s of
      // CONNECT_ZUB_INTERVAL.
      DisconnectZub();
      StartWaitZubTimer(WAIT_ZUB_INTERVAL);
      break;
  }
}

namespace {

// Handles both directions of VIF traffic: a RESPONSE is matched by operation id to a pending RPC,
// while any other type is taken as a request, of which only a detach is accepted and queued.
void HandleVif(const char *fn, const uint8_t *msg, int32_t msgLen) {
  VifMsg vif;
  if (!vif.ParseFromArray(msg, msgLen)) {
    ORVA_ERROR("41514", "[%s] Failed to parse vif message\n", fn);
    return;
  }
  // An unset enum field reads as its default value, so presence is tested before the value is
  // trusted to choose a branch.
  if (!vif.has_type()) {
    ORVA_ERROR("41507", "MP sent a VifMsg with unset type\n");
    return;
  }
  VifMsg::LogicalPortAttachmentInfo pa = vif.port_attachment();
  if (vif.type() == VifMsg::RESPONSE) {
    if (!pa.has_host_operation_id()) {
      ORVA_ERROR("41510", "[%s] Error: operation id not found in VIF response\n", fn);
      return;
    }
    PortAttached *result = new PortAttached();
    result->opId = pa.host_operation_id();
    // Only fields present in the message are copied; the others keep what PortAttached was
    // constructed with.
    if (pa.has_logical_port_uuid()) result->portUuid = pa.logical_port_uuid();
    if (pa.has_vif_uuid()) result->vifUuid = pa.vif_uuid();
    if (pa.has_logical_switch_uuid()) result->lsUuid = pa.logical_switch_uuid();
    if (pa.has_transport_zone_uuid()) result->tzUuid = pa.transport_zone_uuid();
    if (pa.has_prev_logical_switch_uuid()) result->priorLogicalSwitchUuid = pa.prev_logical_switch_uuid();
    if (pa.has_prev_logical_port_uuid()) result->priorLogicalPortUuid = pa.prev_logical_port_uuid();
    if (pa.has_prev_transport_zone_uuid()) result->priorTransportZoneUuid = pa.prev_transport_zone_uuid();
    // A reported failure is handed over like a success, with the error text set, so the pending
    // RPC still gets its result.
    if (pa.has_error_message()) {
      result->error = pa.error_message();
      ORVA_ERROR("41511", "[%s] VIF response returned operation failure: %s\n", fn, result->error.c_str());
    }
    OrvManager *manager = OrvManager::GetInstance();
    // Until the hand-over below the result belongs to this function, so without a manager it must
    // be deleted here.
    if (!manager) {
      delete result;
      return;
    }
    manager->SetResultToPendingRPC(pa.host_operation_id(), result);
    return;
  }
  if (!vif.has_operation()) {
    ORVA_ERROR("41508", "Ignored a REQUEST VifMsg from MP that has unset operation.");
    return;
  }
  if (vif.operation() != VifMsg::DETACH_VIF_FROM_PORT) {
    ORVA_ERROR("41509", "[%s] Ignored a REQUEST VifMsg from MP that has unknown operation [%d]", fn,
               static_cast<int>(vif.operation()));
    return;
  }
  std::string opId = pa.host_operation_id();
  ORVA_VERBOSE("[%s] Received a detach-port REQUEST VifMsg [%s] from MP...\n", fn, opId.c_str());
  auto request =
      std::make_shared<VifRequest>(opId, pa.logical_port_uuid(), pa.logical_switch_uuid(), pa.transport_zone_uuid());
  QuardHandler::GetInstance()->AddNewRequest(request);
}

}  // namespace

void ZubClient::ProcessReceiveMessages(const std::string &msgId, const char *TypeId, const uint8_t *msg, int32_t msgLen,
                                       const std::string &correlationId, const std::string &replyTo) {
  const char *fn = "ProcessReceiveMessages";
  ORVA_VERBOSE("[%s] msgId:[%s] typeId:[%s], msgLen:[%d], corrId:[%s], replyTo:[%s]\n", fn, msgId.c_str(), TypeId,
               msgLen, correlationId.c_str(), replyTo.c_str());
  // An empty array can parse successfully as a message with no field set, so it is refused before
  // any handler sees it.
  if (msgLen <= 0 || !msg) {
    ORVA_ERROR("41519", "[%s] NULL/empty payload of length [%d]\n", fn, msgLen);
    return;
  }
  if (std::strcmp(TypeId, "com.dravon.orv.switching.LogicalSwitchMsg") == 0) {
    LogicalSwitchMsg ls;
    if (!ls.ParseFromArray(msg, msgLen)) {
      ORVA_ERROR("41513", "[%s] Failed to parse logical switch message\n", fn);
      return;
    }
    LogicalSwitchMsgTask *task = LogicalSwitchMsgTask::CreateTask(ls, this, replyTo);
    if (task) {
      OrvaUtil::ProcessLogicalSwitchMsg(task);
    }
  } else if (std::strcmp(TypeId, "com.dravon.orv.switching.LogicalSwitchBulkMsg") == 0) {
    // The bulk message is passed on as raw bytes, unparsed here.
    OrvaUtil::DoLogicalSwitchFullSync(new LogicalSwitchFullSyncTask(this, correlationId, replyTo, msg, msgLen));
  } else if (std::strcmp(TypeId, "com.dravon.orv.switching.VifMsg") == 0) {
    HandleVif(fn, msg, msgLen);
  } else if (std::strcmp(TypeId, "com.dravon.orv.switching.HostConfigMsg") == 0) {
    HostConfigTask *task = OrvaUtil::CreateHostConfigTask(this, correlationId, replyTo);
    if (!task) {
      return;
    }
    // Parsing goes directly into the task's own message, which saves a copy; until
    // ProcessHostConfigMsg takes the task, a failure has to delete it here.
    if (!task->getMessage().ParseFromArray(msg, msgLen)) {
      delete task;
      ORVA_ERROR("41512", "[%s] Failed to parse HostConfigMsg message\n", fn);
      return;
    }
    // This reference points into the task, so the log line and the ids for the acknowledgement are
    // taken before the task is handed over.
    const HostConfigMsg &m = task->getMessage();
    ORVA_INFO("[%s] HostConfigMsg [%s]\n", fn, m.DebugString().c_str());
    HostConfigAckMsg ack;
    ack.set_host_id(m.host_id());
    ack.set_transport_node_id(m.transport_node_id());
    ack.set_host_config_msg_id(m.host_config_msg_id());
    // The acknowledgement is sent from the I/O thread and tells of receipt, not of the outcome, as
    // it is posted before the task is processed. The address and message are captured by value
    // because this call may have returned by then; the client itself is never destroyed.
    boost::asio::post(GetGlobalIOService(), [this, replyTo, ack] { SendHostConfigAckMsg(replyTo, ack); });
    OrvaUtil::ProcessHostConfigMsg(task);
  } else {
    ORVA_ERROR("41521", "[%s] Unsupported message type [%s] from ZUB\n", fn, TypeId);
  }
}
