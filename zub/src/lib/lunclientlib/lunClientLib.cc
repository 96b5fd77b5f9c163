// The plain functions of liblunclient64 over the one library object.
#include "lunClientLib.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <exception>
#include <mutex>
#include <new>

#include "zubLib.h"
#include "zubLog.h"

namespace {

// The library object; null while no event loop exists. Programs must not
// stop the loop while other calls are in flight, so the pointer needs no
// lock, only safe publication to the threads that read it.
std::atomic<OrvZub::ZubLib *> gLib{nullptr};

// Set once a caller-thread loop listens, cleared when it is stopped: a
// registration right after a program started the loop's thread waits for
// that loop, not for whichever loop ran first in the process.
bool gBCLibReady;
std::mutex gBCLibLock;  // guards gBCLibReady
std::condition_variable gBCLibInitCond;

void ClearBCLibReady() {
  std::lock_guard<std::mutex> lock(gBCLibLock);
  gBCLibReady = false;
}

// No C++ exception may leave a C entry point: runs 'body' and maps an
// allocation failure to -2000 and any other exception to 'otherCode',
// logging what was caught.
template <typename Body>
int Guarded(const char *what, int otherCode, Body body) {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    ZUBLOG_E(128, "LUNCLIENTLIB: %s: out of memory\n", what);
    return -2000;
  } catch (const std::exception &e) {
    ZUBLOG_E(128, "LUNCLIENTLIB: %s: %s\n", what, e.what());
  } catch (...) {
    ZUBLOG_E(128, "LUNCLIENTLIB: %s: unknown exception\n", what);
  }
  return otherCode;
}

}  // namespace

bool SignalBCLibReady() {
  std::lock_guard<std::mutex> lock(gBCLibLock);
  gBCLibReady = true;
  // Every registration waiting for the start, not only one.
  gBCLibInitCond.notify_all();
  return true;
}

bool WaitForBCLibReady(unsigned timeout_sec) {
  std::unique_lock<std::mutex> lock(gBCLibLock);
  return gBCLibInitCond.wait_for(lock, std::chrono::seconds(timeout_sec), [] { return gBCLibReady; });
}

OrvZub::ZubLib *GetLib() {
  OrvZub::ZubLib *lib = gLib.load();
  if (!lib) {
    ZUBLOG_E(128, "LUNCLIENTLIB: No running NETEventLoop\n");
  }
  return lib;
}

void *lunClient_NETEventLoop(void *unused) {
  (void)unused;
  Guarded("NETEventLoop", -1, [] {
    if (gLib.load()) {
      ZUBLOG_E(128, "LUNCLIENTLIB: Existing NETEventLoop already running\n");
      return 0;
    }
    ZUBLOG_V("Initializing NET event loop");
    std::unique_ptr<OrvZub::ZubLib> fresh(new OrvZub::ZubLib(true));
    // The check and the store are one step, so that two loops started
    // at once cannot both run.
    OrvZub::ZubLib *expected = nullptr;
    if (!gLib.compare_exchange_strong(expected, fresh.get())) {
      ZUBLOG_E(128, "LUNCLIENTLIB: Existing NETEventLoop already running\n");
      return 0;
    }
    // Returns once the loop has ended; the object then belongs to
    // whoever stops it and is not touched here again.
    fresh.release()->StartLib();
    ZUBLOG_E(128, "LUNCLIENTLIB: NETEventLoop unexpected break\n");
    return 0;
  });
  return nullptr;
}

void lunClient_StopNETEventLoop(void) {
  OrvZub::ZubLib *lib = gLib.load();
  if (!lib) {
    ZUBLOG_E(128, "LUNCLIENTLIB: No NETEventLoop running");
    return;
  }
  ClearBCLibReady();
  Guarded("StopNETEventLoop", 0, [lib] {
    lib->StopLib(false);
    return 0;
  });
  gLib.store(nullptr);
  delete lib;
  ZUBLOG_V("LUNCLIENTLIB: NETEventLoop stopped");
}

COOKIE_ID lunClient_InitNETClient_Custom(const char *app_id, const char *app_type, CLIENT_TYPE client_type,
                                         const bson *amqpHeaders, LUNNETCLIENT_CALLBACK_FN fnCallback,
                                         const NETClientInitSettings *customSettings) {
  (void)app_id;
  if (!app_type || !fnCallback) {
    ZUBLOG_E(2, "Registration Init, Invalid Arguments\n");
    return -2003;
  }
  WaitForBCLibReady(1);
  OrvZub::ZubLib *lib = gLib.load();
  if (!lib) {
    return -2024;
  }
  return Guarded("InitNETClient", -2001,
                 [&] { return lib->InitClient(app_type, client_type, amqpHeaders, fnCallback, customSettings); });
}

COOKIE_ID lunClient_InitNETClient(const char *app_id, const char *app_type, CLIENT_TYPE client_type,
                                  LUNNETCLIENT_CALLBACK_FN fnCallback) {
  return lunClient_InitNETClient_Custom(app_id, app_type, client_type, nullptr, fnCallback, nullptr);
}

COOKIE_ID lunClient_InitNETClientWithHeaders(const char *app_id, const char *app_type, CLIENT_TYPE client_type,
                                             const bson *amqpHeaders, LUNNETCLIENT_CALLBACK_FN fnCallback) {
  return lunClient_InitNETClient_Custom(app_id, app_type, client_type, amqpHeaders, fnCallback, nullptr);
}

ZUB_STATUS lunClient_SendToMp(const LUNCLIENT_Message *clientMessage, char *msgId) {
  OrvZub::ZubLib *lib = gLib.load();
  if (!lib) {
    ZUBLOG_E(128, "LUNCLIENTLIB: No running NETEventLoop\n");
    return -2024;
  }
  return Guarded("SendToMp", -2005, [&] { return lib->SendToORV(clientMessage, msgId); });
}

ZUB_STATUS lunClient_SendToYOM(const LUNCLIENT_Message *clientMessage) {
  return lunClient_SendToMp(clientMessage, nullptr);
}

ZUB_STATUS lunClient_SendToHost(const LUNCLIENT_Message *clientMessage) {
  (void)clientMessage;
  ZUBLOG_E(2, "LUNCLIENTLIB: SendToHost not supported; no-op\n");
  return -2010;
}

void lunClient_CloseClient(COOKIE_ID idx) {
  OrvZub::ZubLib *lib = gLib.load();
  if (!lib) {
    ZUBLOG_E(128, "LUNCLIENTLIB: No running NETEventLoop\n");
    return;
  }
  Guarded("CloseClient", 0, [&] {
    lib->CloseClient(idx, false);
    return 0;
  });
}
