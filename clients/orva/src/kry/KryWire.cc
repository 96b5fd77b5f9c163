/*
 * Converts between raw bytes or text and the records exchanged with the local peers. The binary
 * decoders check the length first and then load each number from a fixed offset; the encoders
 * store at the same offsets, so each pair must change together. Text fields go through Field and
 * PutField, which keep to the field's width. ParseResyncOutput is separate: it splits a script's
 * text into records and sorts them by kind.
 */
#include "KryWire.h"

#include <cstring>

#include "Util.h"

namespace {

// Copying with memcpy allows any alignment of 'p', which a cast pointer would not; the bytes are
// taken in the machine's own order.
template <typename T>
T Load(const uint8_t *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void Store(uint8_t *p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// The NUL-terminated text of a fixed-width field at 'offset', read within
// both the field and the 'len' bytes there are.
std::string Field(const uint8_t *data, size_t len, size_t offset, size_t width) {
  // Must precede the subtraction below, which would wrap to a huge size for an offset beyond
  // 'len'.
  if (offset >= len) {
    return "";
  }
  // The smaller of the field's width and the bytes left: offset 138, width 64 and len 150 leave 12
  // bytes to read. A field without a NUL ends there.
  size_t avail = len - offset < width ? len - offset : width;
  const char *p = reinterpret_cast<const char *>(data + offset);
  return std::string(p, strnlen(p, avail));
}

// Copies at most width - 1 bytes and writes no NUL itself, relying on the buffer being
// zero-filled: 80 characters for a 64-byte field are cut to 63.
void PutField(std::vector<uint8_t> &out, size_t offset, size_t width, const std::string &text) {
  size_t n = text.size() < width - 1 ? text.size() : width - 1;
  std::memcpy(out.data() + offset, text.data(), n);
}

}  // namespace

int DecodeOpaqueNetworkMsg(const uint8_t *data, size_t len, OpaqueNetworkMsg &msg) {
  if (!data || len < OpaqueNetworkMsg::kSize) {
    return -1;
  }
  msg.magic = Load<uint32_t>(data);
  msg.version = Load<uint32_t>(data + 4);
  msg.ttl = Load<uint64_t>(data + 8);
  // The op id fills bytes 16 to 271, so opCode follows at 272.
  std::memcpy(msg.opId, data + 16, OpaqueNetworkMsg::kOpIdSize);
  msg.opCode = Load<uint32_t>(data + 272);
  msg.opResult = Load<int32_t>(data + 276);
  msg.dataLen = Load<uint32_t>(data + 280);
  return 0;
}

void EncodeOpaqueNetworkMsg(const OpaqueNetworkMsg &msg, uint8_t out[OpaqueNetworkMsg::kSize]) {
  Store(out, msg.magic);
  Store(out + 4, msg.version);
  Store(out + 8, msg.ttl);
  std::memcpy(out + 16, msg.opId, OpaqueNetworkMsg::kOpIdSize);
  Store(out + 272, msg.opCode);
  Store(out + 276, msg.opResult);
  Store(out + 280, msg.dataLen);
}

std::string OpIdText(const OpaqueNetworkMsg &msg) {
  return std::string(msg.opId, strnlen(msg.opId, OpaqueNetworkMsg::kOpIdSize));
}

uint32_t MaxOpaqueNetworkPayload(uint32_t opCode) {
  if (opCode == ATTACH_PORT || opCode == DETACH_PORT || opCode == ATTACH_PORT_TO_VIF_UUID) {
    return VnicUpdateRequest::kSize;
  }
  return 4096;
}

VnicUpdateRequest DecodeVnicUpdateRequest(const uint8_t *data, size_t len) {
  VnicUpdateRequest r;
  if (!data) {
    return r;
  }
  r.vNicUUID = Field(data, len, 0, 138);
  r.portAttachMode = Field(data, len, 138, 64);
  r.onName = Field(data, len, 202, 256);
  r.onId = Field(data, len, 458, 128);
  r.onType = Field(data, len, 586, 128);
  r.jexPath = Field(data, len, 714, 256);
  return r;
}

std::vector<uint8_t> EncodeVnicUpdateRequest(const VnicUpdateRequest &req) {
  // The zero fill supplies each text's NUL and the padding after it. The last field ends at 714 +
  // 256 = 970, the full size.
  std::vector<uint8_t> out(VnicUpdateRequest::kSize, 0);
  PutField(out, 0, 138, req.vNicUUID);
  PutField(out, 138, 64, req.portAttachMode);
  PutField(out, 202, 256, req.onName);
  PutField(out, 458, 128, req.onId);
  PutField(out, 586, 128, req.onType);
  PutField(out, 714, 256, req.jexPath);
  return out;
}

void EncodeQurHeader(const QurHeader &h, uint8_t out[QurHeader::kSize]) {
  Store(out, h._version);
  Store(out + 4, h._length);
  Store(out + 8, h._fn);
}

int DecodeQurHeader(const uint8_t *data, size_t len, QurHeader &h) {
  if (!data || len < QurHeader::kSize) {
    return -1;
  }
  h._version = Load<int32_t>(data);
  h._length = Load<int32_t>(data + 4);
  h._fn = Load<int32_t>(data + 8);
  return 0;
}

void EncodeQurResult(const QurResult &r, uint8_t out[QurResult::kSize]) {
  Store(out, r.errorCode);
  Store(out + 4, r.length);
}

int DecodeQurResult(const uint8_t *data, size_t len, QurResult &r) {
  if (!data || len < QurResult::kSize) {
    return -1;
  }
  // Decoded into a local first, so 'r' keeps its old value when the length is refused.
  QurResult v;
  v.errorCode = Load<int32_t>(data);
  v.length = Load<int32_t>(data + 4);
  if (v.length > QurResult::kMaxText) {
    return -1;
  }
  r = v;
  return 0;
}

std::string QurResultText(const uint8_t *data, size_t len) {
  if (!data) {
    return "";
  }
  const char *p = reinterpret_cast<const char *>(data);
  return std::string(p, strnlen(p, len));
}

// A record goes into the list of its kind, and 'order' notes that kind with its index, so a caller
// can replay the records in the order they were printed. A record of two or more tokens that
// starts with neither "attach" nor "detach" enters no list.
ResyncOutput ParseResyncOutput(const std::string &output) {
  ResyncOutput out;
  if (output == "ok") {
    out.ok = true;
    return out;
  }
  std::vector<std::string> records;
  Util::Split(output, ',', records);
  std::vector<std::string> t;
  for (const std::string &record : records) {
    Util::Split(record, '|', t);
    int n = static_cast<int>(t.size());
    if (n < 2) {
      // The size before the push is the index the new element will get, so 'order' must be filled
      // first, here and in the branches below.
      out.order.emplace_back(ResyncOutput::REJECTED, out.rejected.size());
      out.rejected.push_back({"42040", record, n});
    } else if (t[0] == "attach") {
      // Four tokens are the word, VIF, switch and path; a fifth is the port, which otherwise stays
      // empty.
      if (n == 4 || n == 5) {
        out.order.emplace_back(ResyncOutput::ATTACH, out.attachments.size());
        out.attachments.push_back({t[1], t[2], t[3], n == 5 ? t[4] : std::string()});
      } else {
        out.order.emplace_back(ResyncOutput::REJECTED, out.rejected.size());
        out.rejected.push_back({"42042", record, n});
      }
    } else if (t[0] == "detach") {
      // The port comes before the switch here, while an attach record names the switch right after
      // the VIF.
      if (n == 4) {
        out.order.emplace_back(ResyncOutput::DETACH, out.detachments.size());
        out.detachments.push_back({t[1], t[2], t[3]});
      } else {
        out.order.emplace_back(ResyncOutput::REJECTED, out.rejected.size());
        out.rejected.push_back({"42043", record, n});
      }
    }
  }
  return out;
}
