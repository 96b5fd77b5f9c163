// Polls the hypervisor, through the helper, for the addresses of tunnel
// endpoints that take theirs by DHCP, reports those found in one
// DHCP_IP_ACQUIRED event and hands the rest to a follow-up task while
// retries remain. Runs once on whichever task thread it was given.
#ifndef ORVA_KRY_VTEP_IP_FETCHING_TASK_H
#define ORVA_KRY_VTEP_IP_FETCHING_TASK_H

#include <string>
#include <vector>

#include "ZubMessageTask.h"

class QurInvoker;

class VtepIpFetchingTask : public ZubMessageTask<TransportNodeEventMsg> {
 public:
  VtepIpFetchingTask(ZubMessageSender *sender, const std::string &correlationId, const std::string &replyTo,
                     const std::vector<std::string> &vtepDeviceIds, const std::string &hostId, const std::string &tnId,
                     const std::string &hostConfigId, int retryRemains);
  void Run() override;
  const std::vector<std::string> &GetVtepDeviceIds() const { return _vtepDeviceIds; }
  int GetRetryRemains() const { return _retryRemains; }
  // The helper asked (also by follow-ups); null: the process's driver.
  void SetQurInvoker(QurInvoker *qur) { _qur = qur; }
  // The pause before asking, 5 s on the hypervisor.
  void SetPauseMs(int ms) { _pauseMs = ms; }

 private:
  std::vector<std::string> _vtepDeviceIds;
  std::string _hostId;
  std::string _tnId;
  std::string _hostConfigId;
  int _retryRemains;
  QurInvoker *_qur = nullptr;
  int _pauseMs = 5000;
};

#endif
