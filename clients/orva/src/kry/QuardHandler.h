// The handler of the second platform's host-daemon requests, and the
// management-plane detach request it takes. Only the second platform acts
// on these requests; on any other host they are logged and dropped.
#ifndef ORVA_KRY_QUARD_HANDLER_H
#define ORVA_KRY_QUARD_HANDLER_H

#include <atomic>
#include <memory>
#include <string>

class VifRequest {
 public:
  static const int MP_DETACH_PORT = 1003;

  VifRequest(const std::string &opId, const std::string &logicalPortUuid, const std::string &logicalSwitchUuid,
             const std::string &transportZoneUuid)
      : opCode(MP_DETACH_PORT),
        opId(opId),
        logicalPortUuid(logicalPortUuid),
        logicalSwitchUuid(logicalSwitchUuid),
        transportZoneUuid(transportZoneUuid) {}

  int opCode;
  std::string opId;
  std::string logicalPortUuid;
  std::string logicalSwitchUuid;
  std::string transportZoneUuid;
  std::string vifUuid;
  std::string jexPath;
  std::string error;
  std::string result;
};

class QuardHandler {
 public:
  // Exists from program load on.
  static QuardHandler *GetInstance();
  // Returns at once.
  void AddNewRequest(const std::shared_ptr<VifRequest> &request);
  // Requests received so far, for diagnosis and tests.
  int RequestCount() const { return _requests; }

 private:
  std::atomic<int> _requests{0};
};

#endif
