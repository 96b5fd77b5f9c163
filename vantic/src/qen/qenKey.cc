/*
 * Renders key UUIDs as text and implements the owning buffer for key bytes. Assign, Allocate, move
 * assignment and the destructor all go through Clear, so old bytes are wiped before their memory
 * is released.
 */
#include "qen/qenKey.h"

#include <openssl/crypto.h>

#include <cstring>

#include "framework/textUtil.h"

namespace Vantic {

std::string UuidMsgToString(const com::dravon::orv::UuidMsg &id) {
  Uuid uuid;
  uuid.left = id.left();
  uuid.right = id.right();
  return UuidToString(uuid);
}

std::string QenKeyIdText(const QenKeyId &id) {
  Uuid uuid;
  uuid.left = id.left;
  uuid.right = id.right;
  return UuidToString(uuid);
}

KeyBytes &KeyBytes::operator=(const KeyBytes &other) {
  // Assign clears first, so copying a buffer onto itself would wipe the bytes before they were
  // read.
  if (this != &other) {
    Assign(other.data_.get(), other.size_);
  }
  return *this;
}

KeyBytes::KeyBytes(KeyBytes &&other) noexcept : data_(std::move(other.data_)), size_(other.size_) { other.size_ = 0; }

KeyBytes &KeyBytes::operator=(KeyBytes &&other) noexcept {
  if (this != &other) {
    Clear();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

void KeyBytes::Assign(const void *data, size_t size) {
  Clear();
  if (size == 0) {
    return;
  }
  data_.reset(new uint8_t[size]);
  std::memcpy(data_.get(), data, size);
  size_ = size;
}

uint8_t *KeyBytes::Allocate(size_t size) {
  Clear();
  if (size != 0) {
    data_.reset(new uint8_t[size]());
    size_ = size;
  }
  return data_.get();
}

void KeyBytes::Clear() {
  // The wipe needs the old size_, so the size is reset last.
  if (data_) {
    OPENSSL_cleanse(data_.get(), size_);
  }
  data_.reset();
  size_ = 0;
}

}  // namespace Vantic
