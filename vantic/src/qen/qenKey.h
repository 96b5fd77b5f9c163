// The records that network encryption passes around: keys and key tokens
// (QenKey) and cached key policies (QenKeyPolicy), and the UUID text that
// names them. Plain values; any thread, guarded by their holder.
//
// Key material lives only in KeyBytes, which zeroes it before releasing
// it, in every copy.
#ifndef VANTIC_QEN_QENKEY_H
#define VANTIC_QEN_QENKEY_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qen_common.pb.h"

namespace Vantic {

// The text form of 'id': 'left' then 'right', each most significant byte
// first; absent halves read as zero.
std::string UuidMsgToString(const com::dravon::orv::UuidMsg &id);

// An owned buffer of key bytes of a fixed size, zeroed (OPENSSL_cleanse)
// before it is released or replaced.
class KeyBytes {
 public:
  KeyBytes() = default;
  KeyBytes(const void *data, size_t size) { Assign(data, size); }
  KeyBytes(const KeyBytes &other) { Assign(other.data_.get(), other.size_); }
  KeyBytes &operator=(const KeyBytes &other);
  KeyBytes(KeyBytes &&other) noexcept;
  KeyBytes &operator=(KeyBytes &&other) noexcept;
  ~KeyBytes() { Clear(); }

  // Replaces the bytes with a copy of 'size' bytes at 'data'.
  void Assign(const void *data, size_t size);
  // Replaces the bytes with 'size' zero bytes, to be filled in place.
  uint8_t *Allocate(size_t size);
  void Clear();
  const uint8_t *data() const { return data_.get(); }
  uint8_t *mutable_data() { return data_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

// A key UUID as its two halves; ordered as the pair.
struct QenKeyId {
  uint64_t left = 0;
  uint64_t right = 0;

  static QenKeyId Of(const com::dravon::orv::UuidMsg &id) { return QenKeyId{id.left(), id.right()}; }
  bool operator==(const QenKeyId &o) const { return left == o.left && right == o.right; }
  bool operator<(const QenKeyId &o) const { return left < o.left || (left == o.left && right < o.right); }
};

// One key or key token: a token from the controller (no key bytes), a key
// request, or a fetched key coming back.
struct QenKey {
  QenKeyId keyId;
  int32_t spi = 0;  // unsigned on the wire, compared signed
  std::string policyId;
  KeyBytes keyData;
  int32_t status = 0;  // 0 delivered, else failed (-1)
  uint32_t version = 0;
  int32_t encAlgo = 0;
  int32_t macAlgo = 0;
  com::dravon::orv::qen::LcpTicketMsg ticket;

  int32_t keyLen() const { return static_cast<int32_t>(keyData.size()); }
};

typedef std::vector<QenKey> QenKeyList;

// The UUID text of a key id, as UuidMsgToString writes it.
std::string QenKeyIdText(const QenKeyId &id);

enum QenKeyPolicyState {
  KP_STATE_NONE = 0,
  KP_STATE_NEW = 1,
  KP_STATE_KEYS_REQUESTED = 2,
  KP_STATE_KEYS_RECEIVED = 3,
  KP_STATE_APPLIED = 5,
  KP_STATE_FAILED = 6,
};

// One cached key policy; written only by the key policer.
struct QenKeyPolicy {
  std::string id;
  int32_t encAlgo = 0;
  int32_t macAlgo = 0;
  int32_t expire = 0;
  int32_t mode = 0;
  int32_t delay = 0;
  int32_t lifetime = 0;
  QenKeyPolicyState state = KP_STATE_NONE;
  int32_t opType = 0;
  int32_t rekeyType = 0;
  std::string serverHost;
  uint32_t serverPort = 0;
  std::string correlationId;
  QenKeyList tokens;  // accepted for this version, not yet answered
  QenKeyList keys;    // last handed to the data plane, ascending spi
  uint32_t version = 0;
  // The VTEP pair (host order) the kernel objects of 'keys' were created
  // between; both 0 while none are installed.
  uint32_t localVtep = 0;
  uint32_t remoteVtep = 0;
};

}  // namespace Vantic

#endif
