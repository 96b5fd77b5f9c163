// The byte formats of the second platform's local peers, as pure functions:
// the host daemon's opaque-network messages, the helper process's request
// and reply records, and the resynchronisation script's output. Nothing
// here logs, allocates beyond its result or trusts a length it has not
// checked against the bytes it was given; callers log and act.
#ifndef ORVA_KRY_KRY_WIRE_H
#define ORVA_KRY_KRY_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// --- Host daemon socket: OpaqueNetworkMsg (native byte order, no padding).

enum OpaqueNetworkOp : uint32_t {
  ATTACH_PORT = 1,
  DETACH_PORT = 2,
  ADD_NETWORK = 3,
  REMOVE_NETWORK = 4,
  SET_NETWORK = 5,
  UPDATE_NETWORK = 6,
  VNIC_UUID_CHANGE = 7,
  ATTACH_PORT_TO_VIF_UUID = 8,
  MAX_OP_NUM = 9,
};

enum OpaqueNetworkOpResult : int32_t {
  NETWORK_OP_SUCCESS = 0,
  NETWORK_OP_FAILURE = 1,
  NETWORK_OP_NOT_SUPPORTED = 2,
  NETWORK_OP_IPC_VERSION_MISMATCHED = 3,
  NETWORK_OP_TIMEOUT = 4,
  NETWORK_OP_PENDING = -1,
};

struct OpaqueNetworkMsg {
  static const size_t kSize = 284;
  static const uint32_t kMagic = 0x35AE;
  static const uint32_t kVersion = 1;
  static const size_t kOpIdSize = 256;

  uint32_t magic = 0;
  uint32_t version = 0;
  uint64_t ttl = 0;
  // Kept byte for byte so that a reply echoes it unchanged.
  char opId[kOpIdSize] = {};
  uint32_t opCode = 0;
  int32_t opResult = 0;
  uint32_t dataLen = 0;
};

// Decodes the 284-byte header at 'data'. Returns 0, or -1 when fewer than
// 284 bytes are given ('msg' is then untouched).
int DecodeOpaqueNetworkMsg(const uint8_t *data, size_t len, OpaqueNetworkMsg &msg);
// Writes the 284-byte header into 'out'.
void EncodeOpaqueNetworkMsg(const OpaqueNetworkMsg &msg, uint8_t out[OpaqueNetworkMsg::kSize]);
// The op id as text: up to its first NUL, never beyond its 256 bytes.
std::string OpIdText(const OpaqueNetworkMsg &msg);
// The largest payload accepted for 'opCode': one VnicUpdateRequest for the
// port operations, a few KiB for the rest. A longer one ends the connection.
uint32_t MaxOpaqueNetworkPayload(uint32_t opCode);

// The payload of the port operations: fixed-width NUL-terminated texts.
struct VnicUpdateRequest {
  static const size_t kSize = 970;
  std::string vNicUUID;        // offset 0, 138 bytes
  std::string portAttachMode;  // offset 138, 64 bytes
  std::string onName;          // offset 202, 256 bytes
  std::string onId;            // offset 458, 128 bytes: logical switch UUID
  std::string onType;          // offset 586, 128 bytes
  std::string jexPath;         // offset 714, 256 bytes
};

// Decodes what there is of a VnicUpdateRequest: every field is read within
// its width and within 'len' (fields beyond a short payload are empty).
VnicUpdateRequest DecodeVnicUpdateRequest(const uint8_t *data, size_t len);
// The 970-byte form of 'req' (texts cut to leave their NUL), for peers.
std::vector<uint8_t> EncodeVnicUpdateRequest(const VnicUpdateRequest &req);

// --- Helper process socket (native byte order).

enum FunctionName : int32_t {
  PING = 0,
  LOGIN = 1,
  EXIT = 2,
  EMBEDDED = 10,
  LOGICALSWITCHFULLSYNC = 11,
  FETCHVTEPIP = 12,
};

enum ErrorCode : int32_t {
  SUCESS = 0,
  CUSTOM = 1,
  ERROR = 2,
};

struct QurHeader {
  static const size_t kSize = 12;
  int32_t _version = 1;
  int32_t _length = 0;
  int32_t _fn = EMBEDDED;
};

struct QurResult {
  static const size_t kSize = 8;
  // Replies longer than this are taken as a broken helper.
  static const int32_t kMaxText = 1 << 20;
  int32_t errorCode = ERROR;
  int32_t length = 0;
};

void EncodeQurHeader(const QurHeader &h, uint8_t out[QurHeader::kSize]);
// Decodes a request header; 0, or -1 for fewer than 12 bytes.
int DecodeQurHeader(const uint8_t *data, size_t len, QurHeader &h);
void EncodeQurResult(const QurResult &r, uint8_t out[QurResult::kSize]);
// Decodes the 8-byte reply record; 0, or -1 for fewer than 8 bytes or a
// text length above kMaxText.
int DecodeQurResult(const uint8_t *data, size_t len, QurResult &r);
// The reply text: the bytes up to the first NUL.
std::string QurResultText(const uint8_t *data, size_t len);

// --- Resynchronisation script output.

struct SyncAttachment {
  std::string vifUuid;
  std::string logicalSwitchUuid;
  std::string jexPath;
  std::string logicalPortUuid;
};

struct SyncDetachment {
  std::string vifUuid;
  std::string logicalPortUuid;
  std::string logicalSwitchUuid;
};

// One record that was refused: 'code' is the five digits of its log tag,
// 'tokens' the token count (0 for a reply of fewer than two tokens).
struct ResyncRejected {
  const char *code;
  std::string record;
  int tokens;
};

struct ResyncOutput {
  enum Kind { ATTACH, DETACH, REJECTED };
  bool ok = false;  // exactly "ok": nothing is out of step
  // Every record as it came: its kind and its index in that kind's list.
  std::vector<std::pair<Kind, size_t>> order;
  std::vector<SyncAttachment> attachments;
  std::vector<SyncDetachment> detachments;
  std::vector<ResyncRejected> rejected;
};

// Parses the script's output, exactly as printed (nothing trimmed).
ResyncOutput ParseResyncOutput(const std::string &output);

#endif
