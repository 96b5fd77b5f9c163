/*
 * Holds the listener and registry behind the client API and routes registering, sending and
 * closing through them. StartLib creates both under _initLock and runs the listener's loop;
 * InitClient then connects a client and files it under its cookie id, by which SendToORV and
 * CloseClient find it again. Those three return -2018 unless both objects exist and the listener
 * reports that it is running. _initLock is recursive because its holders call the health checks,
 * which take it again.
 */
#include "zubLib.h"

#include <exception>

#include "lunClientLib.h"
#include "zubException.h"
#include "zubLibClient.h"
#include "zubLibListener.h"
#include "zubLibRegistry.h"
#include "zubLog.h"

namespace OrvZub {

ZubLib::ZubLib(bool OldAPI) : _prefix("ZUBLIB: "), _BCMode(OldAPI) {}

ZubLib::~ZubLib() {
  StopLib(false);
  _registry.reset();
  _listener.reset();
}

int ZubLib::SetListener() { return 0; }

void ZubLib::SetRegistry() {}

ZubLibRegistry *ZubLib::GetRegistry() { return nullptr; }

int ZubLib::InitClient() { return 0; }

std::shared_ptr<ZubLibClient> ZubLib::CreateClient(const std::string &name, CLIENT_TYPE type,
                                                   LUNNETCLIENT_CALLBACK_FN callback) {
  return std::make_shared<ZubLibClient>(name, type, callback);
}

// Both pointers must be set, so a registry left over from a start that failed before the listener
// existed does not count, and the next StartLib replaces it.
bool ZubLib::IsLibInit() {
  std::lock_guard<std::recursive_mutex> lock(_initLock);
  return _listener && _registry;
}

bool ZubLib::IsListening() {
  std::lock_guard<std::recursive_mutex> lock(_initLock);
  return _listener && _listener->IsRunning();
}

// The lock is taken twice in turn, so the two answers describe the same moment only if the caller
// already holds _initLock.
bool ZubLib::IsHealthy() { return IsLibInit() && IsListening(); }

void ZubLib::StartLib() {
  ZUBLOG_I("%sInitializing ZubLib: Creating registry and listener\n", _prefix);
  ZUBLOG_V("%sStarting in BC mode: %s", _prefix, _BCMode ? "true" : "false");
  // A unique_lock, since the BC branch has to release it before entering the loop; otherwise other
  // threads' calls would wait on it.
  std::unique_lock<std::recursive_mutex> lock(_initLock);
  if (IsLibInit()) {
    ZUBLOG_W("%sLibrary already initialized, no-op\n", _prefix);
    return;
  }
  try {
    _registry = std::make_shared<ZubLibRegistry>();
    _listener = std::make_shared<ZubLibListener>(_BCMode, _registry);
    if (_BCMode) {
      // The loop keeps its own reference: once it has ended, the
      // stopping thread may delete this object at any moment, so
      // nothing below touches it any more.
      std::shared_ptr<ZubLibListener> listener = _listener;
      lock.unlock();
      // Ready only once the listener counts as listening, so that a
      // registration woken by it finds the library healthy.
      listener->StartLoop(&SignalBCLibReady);
      return;
    }
    _listener->StartLoop();
  } catch (const std::exception &e) {
    ZUBLOG_E(101, "%s%s", _prefix, e.what());
    // StartLoop can throw with the lock released (BC mode) or still held. Locking a unique_lock
    // that already owns its mutex throws, hence the test.
    if (!lock.owns_lock()) {
      lock.lock();
    }
    StopLib(false);
  }
}

void ZubLib::StopLib(bool willCloseClients) {
  ZUBLOG_V("%sStopping ZubLib\n", _prefix);
  std::lock_guard<std::recursive_mutex> lock(_initLock);
  if (!IsLibInit()) {
    ZUBLOG_W("%sZubLib is already stopped", _prefix);
    return;
  }
  // The lock stays held during StopLoop, so other threads' registrations and sends wait for it. On
  // failure both members stay set: StartLib remains a no-op and StopLib can be tried again.
  if (_listener->StopLoop(willCloseClients)) {
    _listener.reset();
    _registry.reset();
    ZUBLOG_I("%sZubLib has been stopped\n", _prefix);
  } else {
    ZUBLOG_W("%sZubLib Listener thread failed to join", _prefix);
  }
}

COOKIE_ID ZubLib::InitClient(const char *appType, CLIENT_TYPE type, const bson *headers,
                             LUNNETCLIENT_CALLBACK_FN callback, const NETClientInitSettings *settings) {
  const char *address = "127.0.0.1";
  std::string port = "9002";
  if (type != 1) {
    ZUBLOG_E(129, "%sInvalid client type: %d\n", _prefix, type);
    return -2010;
  }
  if (settings) {
    // Accepts 2 to 65534, so 0 does not select the default but gives -2003, as does 65535. Only
    // null settings keep port 9002.
    if (settings->port < 2 || settings->port > 65534) {
      ZUBLOG_E(2, "%sUnable to initialize client with invalid port: %d", _prefix, settings->port);
      return -2003;
    }
    ZUBLOG_V("%sCustom port: %d", _prefix, settings->port);
    port = std::to_string(settings->port);
  }
  ZUBLOG_V("Initializing client: %s (%s:%s)", appType, address, port.c_str());
  std::shared_ptr<ZubLibClient> client = CreateClient(appType, 1, callback);
  if (!client) {
    return -2025;
  }

  COOKIE_ID result;
  // Held from the health check through Init and Add, so that StopLib cannot drop the registry in
  // between.
  std::lock_guard<std::recursive_mutex> lock(_initLock);
  try {
    if (!IsHealthy()) {
      ZUBLOG_E(141, "%sUnable to create client; library not initialized\n", _prefix);
      return -2018;
    }
    COOKIE_ID cookie;
    int status = client->Init(address, port.c_str(), headers, cookie);
    if (status < 0) {
      if (status == -2001) {
        ZUBLOG_V("%sError creating client, returned error code %d\n", _prefix, status);
      } else {
        ZUBLOG_E(101, "%sCreating client returned error code %d\n", _prefix, status);
      }
      return status;
    }
    // The inner handler gives a full registry its own code, -2022; other exceptions reach the
    // outer one and become -2101.
    try {
      if (_registry->Add(cookie, client) != 0) {
        ZUBLOG_E(139, "%sClient with same socket fd exists in registry\n", _prefix);
        result = -2015;
      } else {
        ZUBLOG_I("%s ZubLibClient initialized with cookie id %d\n", _prefix, cookie);
        result = cookie;
      }
    } catch (const RegistrySizeError &e) {
      if (orv::Logger::logLevel >= orv::LVL_ERROR) {
        orv::Logger(orv::LVL_ERROR)
            .subcomp("zublib")
            .tag("errorCode:ZUBERR_LUNCLIENTLIB_NUM_CLIENTS_EXCEEDED")
            .put("%s%s", _prefix, e.what());
      }
      result = -2022;
    }
  } catch (const std::exception &e) {
    ZUBLOG_E(101, "%s%s", _prefix, e.what());
    result = -2101;
  }
  return result;
}

int ZubLib::CloseClient(COOKIE_ID id, bool sendCloseMsg) {
  ClosedClients closed;
  int status;
  {
    std::lock_guard<std::recursive_mutex> lock(_initLock);
    if (!IsHealthy()) {
      ZUBLOG_E(141, "%sFailed to close client; ZubLib not fully initialized/unhealthy", _prefix);
      return -2018;
    }
    status = _registry->Remove(id, sendCloseMsg, &closed);
    ZUBLOG_I("%sClient %d closed", _prefix, id);
  }
  // Runs after this method's lock scope has ended, so delivering the records does not hold up
  // other threads that need _initLock.
  DeliverCloseRecords(closed);
  return status;
}

// Null counts as invalid here, so callers with optional headers must test for null first, as
// IsMessageValid does.
int ZubLib::IsBsonObjectValid(const bson *doc) { return (!doc || doc->err != 0 || !doc->finished) ? -2012 : 0; }

int ZubLib::IsMessageValid(const lunClientMessage *msg) {
  if (!msg) {
    return -2004;
  }
  // The length matters only with a payload: null with -1 passes, as does a payload of length 0.
  // The first failed check decides, so length -1 with cookie 0 gives -2023, not -2002.
  if (msg->amqpPayload && msg->amqpPayloadLen < 0) {
    ZUBLOG_E(125, "%sFailed to send message with invalid payload", _prefix);
    return -2023;
  }
  if (msg->cookieId <= 0) {
    ZUBLOG_E(125, "%sFailed to send message with invalid cookie Id %d", _prefix, msg->cookieId);
    return -2002;
  }
  if (msg->amqpHeaders) {
    return IsBsonObjectValid(static_cast<const bson *>(msg->amqpHeaders));
  }
  return 0;
}

int ZubLib::SendToORV(const lunClientMessage *msg, char *msgId) {
  int valid = IsMessageValid(msg);
  if (valid < 0) {
    ZUBLOG_E(125, "%sInvalid message - check returned error code %d", _prefix, valid);
    return valid;
  }
  ZUBLOG_V("%sSending message with cookie id %d", _prefix, msg->cookieId);
  // This reference keeps the client alive once the lock is released, even if another thread
  // removes it from the registry during the send.
  std::shared_ptr<ZubLibClient> client;
  {
    std::lock_guard<std::recursive_mutex> lock(_initLock);
    if (!IsHealthy()) {
      ZUBLOG_E(141, "%sUnable to send message; library not started\n", _prefix);
      return -2018;
    }
    client = _registry->Get(msg->cookieId);
  }
  if (!client) {
    ZUBLOG_E(142, "%sCould not find client with cookieId %d", _prefix, msg->cookieId);
    return -2001;
  }
  int status = client->SendMessage(msg, client->GetSessionId(), msgId);
  if (status < 0) {
    ZUBLOG_E(125, "%sClient returned error code %d when sending message\n", _prefix, status);
    // Any failed send also closes the client. The result of the close is ignored, so the caller
    // gets the send's own error code.
    CloseClient(msg->cookieId, true);
  }
  return status;
}

}  // namespace OrvZub
