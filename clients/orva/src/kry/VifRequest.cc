/*
 * Fills a VifRequest from one of three sources and renders it as text for logs. The constructor
 * used fixes _opCode, which afterwards tells where the request came from. Only the host-daemon
 * form interprets its input, marking what it can't use through NO_OP or _error; the other two copy
 * their arguments unchecked.
 */
#include "VifRequest.h"

#include <map>

VifRequest::VifRequest(const std::shared_ptr<QuardRequest> &request) : _quardRequest(request) {
  // Set before the early returns, so a rejected request can still be identified. 'request' must
  // not be null.
  _opId = OpIdText(request->_msg);
  uint32_t op = request->_msg.opCode;
  if (op != ATTACH_PORT && op != DETACH_PORT && op != ATTACH_PORT_TO_VIF_UUID) {
    _opCode = NO_OP;
    return;
  }
  // The wire number is kept as it is, so OpName finds it only while the QUARD_ values equal the
  // wire constants.
  _opCode = static_cast<int>(op);
  if (request->_payload.empty()) {
    // _opCode still names the real operation here and the UUIDs stay empty, so _error is the only
    // sign that the request can't be carried out.
    _error = "missing payload in a vif request";
    return;
  }
  VnicUpdateRequest vnic = DecodeVnicUpdateRequest(request->_payload.data(), request->_payload.size());
  _vifUuid = vnic.vNicUUID;
  _logicalSwitchUuid = vnic.onId;
  // This default applies to host-daemon messages only; a resynchronisation item keeps an empty
  // path.
  _jexPath = vnic.jexPath.empty() ? "pehknic" : vnic.jexPath;
}

// Identified by logical port: _vifUuid and _jexPath stay empty. All four arguments are strings, so
// a swapped order would still compile.
VifRequest::VifRequest(const std::string &opId, const std::string &logicalPortUuid,
                       const std::string &logicalSwitchUuid, const std::string &transportZoneUuid)
    : _opId(opId),
      _opCode(MP_DETACH_PORT),
      _logicalSwitchUuid(logicalSwitchUuid),
      _logicalPortUuid(logicalPortUuid),
      _transportZoneUuid(transportZoneUuid) {}

VifRequest::VifRequest(const std::string &opId, bool attach, const std::string &vifUuid,
                       const std::string &logicalSwitchUuid, const std::string &jexPath,
                       const std::string &logicalPortUuid)
    : _opId(opId),
      _opCode(attach ? SYNC_ATTACH_PORT : SYNC_DETACH_PORT),
      _vifUuid(vifUuid),
      _logicalSwitchUuid(logicalSwitchUuid),
      _jexPath(jexPath),
      _logicalPortUuid(logicalPortUuid) {}

std::string VifRequest::OpName(int opCode) {
  static const std::map<int, std::string> names = {{QUARD_ATTACH_PORT_TO_VIF_UUID, "QUARD_ATTACH_PORT_TO_VIF_UUID"},
                                                   {QUARD_ATTACH_PORT, "QUARD_ATTACH_PORT"},
                                                   {QUARD_DETACH_PORT, "QUARD_DETACH_PORT"},
                                                   {SYNC_ATTACH_PORT, "SYNC_ATTACH_PORT"},
                                                   {SYNC_DETACH_PORT, "SYNC_DETACH_PORT"},
                                                   {MP_DETACH_PORT, "MP_DETACH_PORT"},
                                                   {NO_OP, "NO_OP"}};
  auto it = names.find(opCode);
  // A number outside the table, such as 7, gives "unknown opCode: 7".
  return it != names.end() ? it->second : "unknown opCode: " + std::to_string(opCode);
}

std::string VifRequest::ToString() const {
  return "opId:[" + _opId + "] op:[" + OpName(_opCode) + "(" + std::to_string(_opCode) + ")] vif:[" + _vifUuid +
         "] ls:[" + _logicalSwitchUuid + "] jex:[" + _jexPath + "] lp:[" + _logicalPortUuid + "]";
}
