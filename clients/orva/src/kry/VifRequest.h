// One received host-daemon message (QuardRequest) and the unit of work of
// the back-end's pool (VifRequest): a VIF attach or detach from the host
// daemon, the management plane or the resynchronisation.
//
// A QuardRequest is shared by the reader, the VifRequest built from it and
// the worker that replies; the worker fills in the reply in place.
#ifndef ORVA_KRY_VIF_REQUEST_H
#define ORVA_KRY_VIF_REQUEST_H

#include <memory>
#include <string>
#include <vector>

#include "KryWire.h"

class QuardRequest {
 public:
  virtual ~QuardRequest() = default;
  // Empty when the message has none; the reply replaces it.
  std::vector<uint8_t> _payload;
  OpaqueNetworkMsg _msg;
};

class VifRequest {
 public:
  enum OpCode {
    QUARD_ATTACH_PORT = 1,
    QUARD_DETACH_PORT = 2,
    QUARD_ATTACH_PORT_TO_VIF_UUID = 8,
    SYNC_ATTACH_PORT = 1001,
    SYNC_DETACH_PORT = 1002,
    MP_DETACH_PORT = 1003,
    NO_OP = -1,
  };

  // From a host-daemon message.
  explicit VifRequest(const std::shared_ptr<QuardRequest> &request);
  // A management-plane detach.
  VifRequest(const std::string &opId, const std::string &logicalPortUuid, const std::string &logicalSwitchUuid,
             const std::string &transportZoneUuid);
  // A resynchronisation item.
  VifRequest(const std::string &opId, bool attach, const std::string &vifUuid, const std::string &logicalSwitchUuid,
             const std::string &jexPath, const std::string &logicalPortUuid);
  virtual ~VifRequest() = default;

  std::string ToString() const;
  static std::string OpName(int opCode);

  std::shared_ptr<QuardRequest> _quardRequest;
  std::string _opId;
  int _opCode = NO_OP;
  std::string _vifUuid;
  std::string _logicalSwitchUuid;
  std::string _jexPath;
  std::string _logicalPortUuid;
  std::string _transportZoneUuid;
  std::string _error;
  std::string _result;
};

#endif
