/*
 * Keeps the agent registered with the bus and turns the bus library's callbacks into protobuf
 * messages for CommunicationHandler. The library calls in through a static wrapper; the callback
 * copies what it needs into a record, queues it and frees the library's buffer. A detached thread,
 * one per registration, pops the records: an acknowledgement starts the handler, a payload is
 * parsed and handed on, and a close stops the handler and ends the thread, with a reconnect unless
 * the client is shutting down. Init must run before a callback arrives, and Connect before
 * Disconnect, which waits for that thread to finish.
 */
#include "zubClient.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "communicationHandler.h"
#include "daConstants.h"
#include "daLog.h"
#include "hostInfo.h"
#include "lunClientLib.h"

namespace OrvDa {

namespace ida = com::dravon::orv::ida;

std::shared_ptr<ZubClient> ZubClient::s_inst;

namespace {

const char *kAcceptedTypeId = "com.dravon.orv.ida.IdaMessage";
const char *kSentTypeId = "com.dravon.orv.ida.InventoryDiscoveryMessage.IdaMessage";

// Releases a record together with its payload, which must come from new[]. A record without a
// payload holds null, which delete[] accepts.
void FreeRecord(lunClientMessage *rec) {
  delete[] const_cast<uint8_t *>(rec->amqpPayload);
  delete rec;
}

std::shared_ptr<lunClientMessage> NewRecord(lunClientMsgType type) {
  std::shared_ptr<lunClientMessage> rec(new lunClientMessage(), FreeRecord);
  rec->messageType = type;
  return rec;
}

uint32_t ReadLe32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// Steps over each element by type byte, key and value until it meets a string under TYPE_ID. pos
// never passes end, so the unsigned end - pos in the checks below cannot wrap around.
std::string FindTypeId(const uint8_t *data, size_t size) {
  // Walks the elements by hand, every length checked against what is left.
  if (size < 5) {
    return "";
  }
  size_t docLen = ReadLe32(data);
  if (docLen < 5 || docLen > size) {
    return "";
  }
  size_t pos = 4;
  // The length counts its own four bytes and the closing byte, so a 5-byte document is empty: pos
  // and end are both 4 and the loop is skipped.
  size_t end = docLen - 1;
  while (pos < end) {
    uint8_t type = data[pos++];
    const void *nul = std::memchr(data + pos, 0, end - pos);
    if (!nul) {
      return "";
    }
    size_t keyLen = static_cast<const uint8_t *>(nul) - (data + pos);
    std::string key(reinterpret_cast<const char *>(data + pos), keyLen);
    pos += keyLen + 1;
    size_t valueLen;
    switch (type) {
      case 0x01:
      case 0x09:
      case 0x11:
      case 0x12:
        valueLen = 8;
        break;
      case 0x10:
        valueLen = 4;
        break;
      case 0x08:
        valueLen = 1;
        break;
      case 0x0A:
      case 0x06:
      case 0x7F:
      case 0xFF:
        valueLen = 0;
        break;
      case 0x07:
        valueLen = 12;
        break;
      case 0x13:
        valueLen = 16;
        break;
      case 0x02:
      case 0x0D:
      case 0x0E:
        if (end - pos < 4) {
          return "";
        }
        // A string's length prefix counts its terminating zero. For "abc" the prefix is 4, so
        // valueLen is 8 and the returned text is 8 - 5 = 3 bytes long.
        valueLen = 4 + static_cast<size_t>(ReadLe32(data + pos));
        if (valueLen < 5 || valueLen > end - pos) {
          return "";
        }
        if (type == 0x02 && key == TYPE_ID) {
          if (data[pos + valueLen - 1] != 0) {
            return "";
          }
          return std::string(reinterpret_cast<const char *>(data + pos + 4), valueLen - 5);
        }
        break;
      case 0x03:
      case 0x04:
        if (end - pos < 4) {
          return "";
        }
        // An embedded document or array counts its own four length bytes, so nothing is added
        // here.
        valueLen = ReadLe32(data + pos);
        break;
      case 0x05:
        if (end - pos < 4) {
          return "";
        }
        // Binary data has four length bytes and a subtype byte ahead of its content, so a 10-byte
        // blob takes 15.
        valueLen = 5 + static_cast<size_t>(ReadLe32(data + pos));
        break;
      default:
        // Without a known size the next element cannot be found, so the walk gives up.
        return "";
    }
    if (valueLen > end - pos) {
      return "";
    }
    pos += valueLen;
  }
  return "";
}

void LunClientThread::Run() {
  DA_LOG_I("Started LUN Client thread.");
  lunClient_NETEventLoop(nullptr);
  boost::this_thread::interruption_point();
  DA_LOG_I("Ending LUN Client thread.");
}

bool ZubClient::Init() {
  if (s_inst) {
    std::abort();
  }
  s_inst = std::make_shared<ZubClient>();
  return true;
}

bool ZubClient::Sleep(int seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return true;
}

bool ZubClient::Connect(const Pause &pause) {
  if (m_isConnected) {
    std::abort();
  }
  m_lunClientThread.Start();
  DA_LOG_I("Created LUN Client thread.");
  return ConnectToZub(pause);
}

bool ZubClient::ConnectToZub(const Pause &pause) {
  if (m_isConnected) {
    DA_LOG_W("Connect: Already connected to ZUB.");
    return true;
  }
  std::shared_ptr<HostInfo> host = HostInfo::GetInstance();
  if (host) {
    host->GetHostInfo();
  }
  // Started ahead of registration, so that the acknowledgement finds a reader. It also outlives a
  // false return below, waiting in Pop until Disconnect queues a close.
  std::thread([this]() { ProcessZubMessage(); }).detach();
  DA_LOG_I("Created message processing thread.");
  m_cookieId = -1;
  std::string appId = host ? host->GetHostId() : "";
  for (;;) {
    int cookie;
    {
      // The lock spans both the call and the store. An acknowledgement handled between them would
      // otherwise read -1 and be ignored.
      std::lock_guard<std::mutex> lock(m_registerMutex);
      cookie = lunClient_InitNETClient(appId.c_str(), APPLICATION_TYPE, 1, ZubClientCallbackWrapper);
      m_cookieId = cookie;
    }
    if (cookie >= 0) {
      break;
    }
    DA_LOG_I("Failed to connect to ZUB. [%s] got cookieId [%d]. Retrying in some time.", "ConnectToZub", cookie);
    if (!pause(ZUB_RECONNECT_WAIT)) {
      DA_LOG_I("Not connecting to ZUB: shutting down.");
      return false;
    }
  }
  DA_LOG_I("Connected to ZUB.");
  return true;
}

void ZubClient::ReconnectToZub() {
  // The new thread holds its own reference to the client. It retries with the default Sleep, which
  // always returns true, so it goes on until a cookie comes, and the old processing thread can end
  // meanwhile.
  std::shared_ptr<ZubClient> self = s_inst;
  std::thread([self]() { self->ConnectToZub(); }).detach();
  DA_LOG_I("Created thread to reconnect to ZUB.");
}

void ZubClient::ZubClientCallbackWrapper(lunClientMessage *msg) {
  std::shared_ptr<ZubClient> self = s_inst;
  if (!self) {
    std::abort();
  }
  self->ZubClientCallback(msg);
}

void ZubClient::ZubClientCallback(lunClientMessage *msg) {
  if (msg->messageType != LUN_CLIENT_CLOSE) {
    std::string typeId;
    if (msg->amqpHeaders && msg->msgBuffer) {
      // The library handed over an embedded document of a frame it
      // checked, so its own length prefix bounds it.
      const uint8_t *h = static_cast<const uint8_t *>(msg->amqpHeaders);
      typeId = FindTypeId(h, ReadLe32(h));
      if (!typeId.empty()) {
        DA_LOG_V("Found typeId of: %s", typeId.c_str());
      }
    }
    DA_LOG_I("Received CLIENT_PAYLOAD/LUN_MP_RPC_REQUEST message. TypeId %s", typeId.c_str());
    // A record is queued for every message type but close. It carries bytes only for an accepted
    // payload, and those are copied because msgBuffer is freed below, perhaps before the
    // processing thread gets to them.
    std::shared_ptr<lunClientMessage> rec = NewRecord(msg->messageType);
    if ((msg->messageType == LUN_CLIENT_PAYLOAD || msg->messageType == LUN_MP_RPC_REQUEST) &&
        typeId == kAcceptedTypeId && msg->amqpPayload && msg->amqpPayloadLen > 0) {
      // amqpPayloadLen is the binary element's own length (the library
      // checks it against the frame).
      size_t len = static_cast<size_t>(msg->amqpPayloadLen);
      uint8_t *copy = new uint8_t[len];
      std::memcpy(copy, msg->amqpPayload, len);
      rec->amqpPayload = copy;
      rec->amqpPayloadLen = msg->amqpPayloadLen;
    }
    m_zubMessageQueue.Push(rec);
  } else if (msg->cookieId == m_cookieId) {
    // A close for an earlier cookie is dropped, so it cannot tear down the current registration.
    AddClientCloseToQueue();
  }
  if (msg->msgBuffer) {
    free(msg->msgBuffer);
  }
}

void ZubClient::AddClientCloseToQueue() { m_zubMessageQueue.Push(NewRecord(LUN_CLIENT_CLOSE)); }

void ZubClient::ProcessZubMessage() {
  std::shared_ptr<CommunicationHandler> handler = CommunicationHandler::GetInstance();
  bool closed = false;
  while (!closed) {
    std::shared_ptr<lunClientMessage> rec = m_zubMessageQueue.Pop();
    switch (rec->messageType) {
      case LUN_CLIENT_REGISTRATION_ACK: {
        DA_LOG_I("Received CLIENT_REGISTRATION_ACK message.");
        { std::lock_guard<std::mutex> wait(m_registerMutex); }
        int cookie = m_cookieId;
        if (cookie >= 0) {
          m_isConnected = true;
          if (handler) {
            handler->GetCollector()->setBlockedState(false);
            handler->GetCollector()->setSyncInitState(true);
            handler->Start();
          }
        } else {
          DA_LOG_W(
              "Connection to ZUB was closed, current ZUB cookieId is %d. Ignoring "
              "LUN_CLIENT_REGISTRATION_ACK",
              cookie);
        }
        break;
      }
      case LUN_CLIENT_PAYLOAD:
      case LUN_MP_RPC_REQUEST: {
        DA_LOG_V("Processing Message");
        IdaMessage msg;
        if (!msg.ParseFromArray(rec->amqpPayload, static_cast<int>(rec->amqpPayloadLen))) {
          DA_LOG_E("ZUB20019", "Failed to parse IdaMessage");
        } else if (handler) {
          handler->HandleMsg(msg);
        }
        break;
      }
      case LUN_CLIENT_CLOSE:
        DA_LOG_I("Received CLIENT_CLOSE message.");
        DA_LOG_I("Received CLIENT_CLOSE. Disconnecting from ZUB.");
        m_isConnected = false;
        m_cookieId = -1;
        if (handler) {
          handler->GetCollector()->setBlockedState(true);
          // Stopped before reconnecting, so that this Stop cannot end
          // the timer of the next registration's request.
          handler->Stop();
        }
        // Disconnect sets the state before it closes the client, so that close is not answered by
        // a new registration.
        if (m_stateZubClient != SHUTTING_DOWN) {
          ReconnectToZub();
        }
        closed = true;
        break;
      default:
        break;
    }
  }
  DA_LOG_I("Ending message processing thread.");
  if (m_stateZubClient == SHUTTING_DOWN) {
    m_stateZubClient = SHUTDOWN;
  }
}

bool ZubClient::Disconnect() {
  m_stateZubClient = SHUTTING_DOWN;
  if (m_isConnected) {
    lunClient_CloseClient(m_cookieId);
  } else {
    DA_LOG_W("Disconnect: Not connected to ZUB.");
  }
  // Queued even when not connected: the processing thread may be blocked in Pop, and only a close
  // ends its loop. That thread alone sets SHUTDOWN, so without one the wait below would not
  // finish.
  AddClientCloseToQueue();
  while (m_stateZubClient != SHUTDOWN) {
    DA_LOG_V("Message processing thread still running. Waiting for it to end.");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (m_lunClientThread.IsStarted()) {
    m_lunClientThread.Stop();
  }
  DA_LOG_I("Disconnected from ZUB.");
  return true;
}

void ZubClient::SendMsg(const IdaMessage &msg) {
  lunClientMessage rec;
  std::memset(&rec, 0, sizeof rec);
  rec.messageType = LUN_CLIENT_RPC_REQUEST;
  rec.cookieId = m_cookieId;
  rec.amqpContentType = "application/protobuf";
  rec.amqpRoutingKey = "";
  std::string payload;
  if (!msg.SerializeToString(&payload)) {
    DA_LOG_E("ZUB20017", "Error occurred while serializing to protobuf.");
  }
  // rec only borrows payload and headers, so both must stay alive until lunClient_SendToYOM has
  // returned.
  rec.amqpPayload = reinterpret_cast<const uint8_t *>(payload.data());
  rec.amqpPayloadLen = static_cast<int64_t>(payload.size());
  char correlationId[LUN_CLIENT_MAX_STRING];
  std::snprintf(correlationId, sizeof correlationId, LUN_CORRELATION_ID_FORMAT, APPLICATION_TYPE, 0);
  DA_LOG_V("Generated Correlation Id is : %s", correlationId);
  bson headers;
  bson_init(&headers);
  bson_append_string(&headers, "amqp_correlationId", correlationId);
  bson_append_string(&headers, TYPE_ID, kSentTypeId);
  bson_finish(&headers);
  rec.amqpHeaders = &headers;
  DA_LOG_V("Sending message with cookie id (%d)", rec.cookieId);
  int rc = lunClient_SendToYOM(&rec);
  if (rc != 0) {
    DA_LOG_E("ZUB20018", "Failed to send message to ORV Manager. Error code : %d", rc);
  }
  bson_destroy(&headers);
}

}  // namespace OrvDa
