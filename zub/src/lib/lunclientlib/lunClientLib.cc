// The plain functions of liblunclient64 over the one library object.
#include "lunClientLib.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "zubLib.h"
#include "zubLog.h"

namespace {

// The library object; null while no event loop exists. Programs must not
// stop the loop while other calls are in flight, so the pointer needs no
// lock, only safe publication to the threads that read it.
std::atomic<OrvZub::ZubLib *> gLib{nullptr};

// Set by the first start of a caller-thread loop; never cleared.
bool gBCLibReady;
std::mutex gBCLibLock;  // guards gBCLibReady
std::condition_variable gBCLibInitCond;

}  // namespace

bool SignalBCLibReady()
{
    std::lock_guard<std::mutex> lock(gBCLibLock);
    gBCLibReady = true;
    gBCLibInitCond.notify_one();
    return true;
}

bool WaitForBCLibReady(unsigned timeout_sec)
{
    std::unique_lock<std::mutex> lock(gBCLibLock);
    if (!gBCLibReady) {
        gBCLibInitCond.wait_for(lock, std::chrono::seconds(timeout_sec));
    }
    return gBCLibReady;
}

OrvZub::ZubLib *GetLib()
{
    OrvZub::ZubLib *lib = gLib.load();
    if (!lib) {
        ZUBLOG_E(128, "LUNCLIENTLIB: No running NETEventLoop\n");
    }
    return lib;
}

void *lunClient_NETEventLoop(void *unused)
{
    (void)unused;
    if (gLib.load()) {
        ZUBLOG_E(128, "LUNCLIENTLIB: Existing NETEventLoop already running\n");
        return nullptr;
    }
    ZUBLOG_V("Initializing NET event loop");
    OrvZub::ZubLib *lib = new OrvZub::ZubLib(true);
    gLib.store(lib);
    // Returns once the loop has ended; the object then belongs to whoever
    // stops it and is not touched here again.
    lib->StartLib();
    ZUBLOG_E(128, "LUNCLIENTLIB: NETEventLoop unexpected break\n");
    return nullptr;
}

void lunClient_StopNETEventLoop(void)
{
    OrvZub::ZubLib *lib = gLib.load();
    if (!lib) {
        ZUBLOG_E(128, "LUNCLIENTLIB: No NETEventLoop running");
        return;
    }
    lib->StopLib(false);
    gLib.store(nullptr);
    delete lib;
    ZUBLOG_V("LUNCLIENTLIB: NETEventLoop stopped");
}

COOKIE_ID lunClient_InitNETClient_Custom(const char *app_id, const char *app_type, CLIENT_TYPE client_type,
                                         const bson *amqpHeaders, LUNNETCLIENT_CALLBACK_FN fnCallback,
                                         const NETClientInitSettings *customSettings)
{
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
    return lib->InitClient(app_type, client_type, amqpHeaders, fnCallback, customSettings);
}

COOKIE_ID lunClient_InitNETClient(const char *app_id, const char *app_type, CLIENT_TYPE client_type,
                                  LUNNETCLIENT_CALLBACK_FN fnCallback)
{
    return lunClient_InitNETClient_Custom(app_id, app_type, client_type, nullptr, fnCallback, nullptr);
}

COOKIE_ID lunClient_InitNETClientWithHeaders(const char *app_id, const char *app_type, CLIENT_TYPE client_type,
                                             const bson *amqpHeaders, LUNNETCLIENT_CALLBACK_FN fnCallback)
{
    return lunClient_InitNETClient_Custom(app_id, app_type, client_type, amqpHeaders, fnCallback, nullptr);
}

ZUB_STATUS lunClient_SendToMp(const LUNCLIENT_Message *clientMessage, char *msgId)
{
    OrvZub::ZubLib *lib = gLib.load();
    if (!lib) {
        ZUBLOG_E(128, "LUNCLIENTLIB: No running NETEventLoop\n");
        return -2024;
    }
    return lib->SendToORV(clientMessage, msgId);
}

ZUB_STATUS lunClient_SendToYOM(const LUNCLIENT_Message *clientMessage)
{
    return lunClient_SendToMp(clientMessage, nullptr);
}

ZUB_STATUS lunClient_SendToHost(const LUNCLIENT_Message *clientMessage)
{
    (void)clientMessage;
    ZUBLOG_E(2, "LUNCLIENTLIB: SendToHost not supported; no-op\n");
    return -2010;
}

void lunClient_CloseClient(COOKIE_ID idx)
{
    OrvZub::ZubLib *lib = gLib.load();
    if (!lib) {
        ZUBLOG_E(128, "LUNCLIENTLIB: No running NETEventLoop\n");
        return;
    }
    lib->CloseClient(idx, false);
}
