/*
 * Each Run is one polling round: it pauses, sorts the devices by the helper's answer into found,
 * pending and failed, reports the found ones and passes the pending ones to a new task. Rounds
 * share no state; what the next one needs is copied into it.
 */
#include "VtepIpFetchingTask.h"

#include <unistd.h>

#include <map>

#include "Logger.h"
#include "OrvaUtil.h"
#include "QurHandler.h"

// 'retryRemains' counts follow-ups, not rounds: with 2, the tasks carry 2, 1 and 0, so a device is
// asked up to three times.
VtepIpFetchingTask::VtepIpFetchingTask(ZubMessageSender *sender, const std::string &correlationId,
                                       const std::string &replyTo, const std::vector<std::string> &vtepDeviceIds,
                                       const std::string &hostId, const std::string &tnId,
                                       const std::string &hostConfigId, int retryRemains)
    : ZubMessageTask<TransportNodeEventMsg>(sender, correlationId, replyTo),
      _vtepDeviceIds(vtepDeviceIds),
      _hostId(hostId),
      _tnId(tnId),
      _hostConfigId(hostConfigId),
      _retryRemains(retryRemains) {}

void VtepIpFetchingTask::Run() {
  ORVA_VERBOSE("VtepIpFetchingTask started");
  if (_vtepDeviceIds.empty()) {
    ORVA_VERBOSE("No vteps in the request, skip VtepIpFetchingTask.");
    return;
  }
  // Blocks the task's thread, in the first round as well as in follow-ups.
  usleep(static_cast<useconds_t>(_pauseMs) * 1000);
  std::map<std::string, std::string> found;
  std::vector<std::string> pending;
  QurInvoker *qur = QurOr(_qur);
  for (const std::string &device : _vtepDeviceIds) {
    // Preset so the error line has a reason when there is no helper to ask; otherwise the call
    // gets it as its reply buffer.
    std::string text = "QurHandler not initialized";
    ErrorCode code = qur ? qur->InvokeRPC(FETCHVTEPIP, device.data(), static_cast<int>(device.size()), text) : ERROR;
    // CUSTOM is the code that comes with an answer in 'text'; an empty or all-zero address means
    // no lease yet.
    if (code == CUSTOM && !text.empty() && text != "0.0.0.0") {
      ORVA_VERBOSE("Get the ip [%s] of vtep [%s].", text.c_str(), device.c_str());
      found[device] = text;
    } else if (code == CUSTOM) {
      ORVA_VERBOSE("The vtep [%s] does not have ip yet, retry later.", device.c_str());
      pending.push_back(device);
    } else {
      // Not added to 'pending', so a device whose query failed is dropped, unlike one that merely
      // has no address.
      ORVA_ERROR("42066", "Failed to fetch the ip of vtep [%s]. Error: %s", device.c_str(), text.c_str());
    }
  }
  // Addresses found are sent at once, without waiting for the pending devices. The map holds one
  // entry per device, even if the request named it twice.
  if (!found.empty()) {
    TransportNodeEventMsg event;
    event.set_host_id(_hostId);
    event.set_transport_node_id(_tnId);
    event.set_host_config_id(_hostConfigId);
    event.set_event_type(TransportNodeEventMsg::DHCP_IP_ACQUIRED);
    for (const auto &f : found) {
      auto *vtep = event.mutable_dhcp_ip_acquired_event_msg()->add_vteps();
      vtep->set_device(f.first);
      vtep->set_ip(f.second);
    }
    // Without a sender the report is dropped, but pending devices are still followed up.
    if (_zubMsgSender) {
      _zubMsgSender->SendTransportNodeEventMsg(_replyTo, event);
    } else {
      ORVA_VERBOSE("VtepIpFetchingTask reply skipped");
    }
  }
  if (pending.empty()) {
    return;
  }
  if (_retryRemains < 1) {
    ORVA_ERROR("42067", "The vtep ip fetching retry limit exceeded. Abort the task.");
    return;
  }
  VtepIpFetchingTask *next = new VtepIpFetchingTask(_zubMsgSender, _correlationId, _replyTo, pending, _hostId, _tnId,
                                                    _hostConfigId, _retryRemains - 1);
  // Both settings must be in place before the hand-over, as the new task may start on another
  // thread; it isn't touched here afterwards.
  next->_qur = _qur;
  next->_pauseMs = _pauseMs;
  OrvaUtil::DoVtepDhcpIpFetching(next);
}
