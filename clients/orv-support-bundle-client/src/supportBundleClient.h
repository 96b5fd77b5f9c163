// The support bundle client's only bus client: it owns the worker and
// status-check threads and answers the management plane's generation,
// status and cancellation requests, all on the bus listen-loop thread.
#ifndef SBUNDLE_SUPPORT_BUNDLE_CLIENT_H
#define SBUNDLE_SUPPORT_BUNDLE_CLIENT_H

#include "workerInfo.h"
#include "workerThreads.h"
#include "zubClient.h"

namespace OrvSb {

class SupportBundleClient : public ZubClient {
 public:
  // Created on first call (from main) and never deleted.
  static SupportBundleClient *GetInstance();

  bool Open() override;
  LUNNETCLIENT_CALLBACK_FN GetCallbackWrapper() override;
  void ProcessReceiveMessages(const std::string &correlationId, const std::string &replyTo, const std::string &typeId,
                              const uint8_t *payload, size_t len) override;
  virtual void SendStatus(const std::string &generateId, BundleStatus status, const std::string &info,
                          const std::string &correlationId, const std::string &replyTo);

 protected:
  explicit SupportBundleClient(WorkerInfo &info);

 private:
  static void ZubClientCallbackWrapper(lunClientMessage *msg);

  WorkerInfo &_info;
  SupportBundleWorkerThread _workerThread;
  SupportBundleStatusCheckThread _statusCheckThread;
};

}  // namespace OrvSb

#endif
