/*
 * Starts the client's threads and answers bundle requests from the bus. A request is decoded and
 * handled by HandleBundleRequest against the shared WorkerInfo, and its answer goes back through
 * SendStatus under the request's own correlation id and reply address.
 */
#include "supportBundleClient.h"

#include <exception>

#include "bundleRequests.h"
#include "common/exception.h"
#include "sbLog.h"
#include "support_bundle.pb.h"

namespace OrvSb {

SupportBundleClient *SupportBundleClient::GetInstance() {
  static SupportBundleClient *inst = new SupportBundleClient(GlobalWorkerInfo());
  return inst;
}

// Keeps a reference to 'info', not a copy, so it must outlive this client, which is never deleted.
SupportBundleClient::SupportBundleClient(WorkerInfo &info)
    : _info(info), _workerThread(info), _statusCheckThread(info) {}

bool SupportBundleClient::Open() {
  SB_INFO("[%s] Starting ZUB client thread...\n", "Open");
  _shuttingDown = false;
  _lunClientThread->Start();
  _workerThread.Start();
  _statusCheckThread.Start();
  ConnectZubStateTrans();
  return true;
}

// Static, so that a plain function pointer can name it; the message finds its object through
// GetInstance.
void SupportBundleClient::ZubClientCallbackWrapper(lunClientMessage *msg) { GetInstance()->ZubClientRxCallback(msg); }

LUNNETCLIENT_CALLBACK_FN SupportBundleClient::GetCallbackWrapper() {
  return &SupportBundleClient::ZubClientCallbackWrapper;
}

void SupportBundleClient::ProcessReceiveMessages(const std::string &correlationId, const std::string &replyTo,
                                                 const std::string &typeId, const uint8_t *payload, size_t len) {
  const char *fn = "ProcessReceiveMessages";
  try {
    std::optional<BundleAnswer> a = HandleBundleRequest(_info, typeId, payload, len);
    // An empty result sends no reply.
    if (a) {
      SendStatus(a->generateId, a->status, a->info, correlationId, replyTo);
    }
  } catch (const Exception &e) {
    SB_ERROR(60008, "[%s] Exception while processing support bundle message: %s\n", fn, e.GetMsg().c_str());
  } catch (const std::exception &e) {
    SB_ERROR(60008, "[%s] std::exception while processing support bundle message: %s\n", fn, e.what());
  } catch (...) {
    SB_ERROR(60012, "[%s] caught unknown exception\n", fn);
    SB_VERBOSE("[%s] payload length %zu\n", fn, len);
  }
}

void SupportBundleClient::SendStatus(const std::string &generateId, BundleStatus status, const std::string &info,
                                     const std::string &correlationId, const std::string &replyTo) {
  com::dravon::orv::support_bundle::BundleStatusResponseMsg m;
  m.set_generateid(generateId);
  m.set_status(status);
  m.set_info(info);
  // Neither this string nor SendMsg's result is looked at, so callers don't learn whether the
  // reply went out.
  std::string ignored;
  SendMsg(m, correlationId, replyTo, ignored);
}

}  // namespace OrvSb
