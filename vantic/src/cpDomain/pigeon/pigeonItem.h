// Items of the publish/subscribe app: opaque payloads (one serialized
// message of a subscriber module each) shared through one interned buffer
// per distinct content, and the text forms of the pigeon messages used in
// log lines.
//
// No lock of its own: items, like the registry, are used under the channel
// lock (and inside the dispatcher its mutex as well).
#ifndef VANTIC_CPDOMAIN_PIGEON_PIGEONITEM_H
#define VANTIC_CPDOMAIN_PIGEON_PIGEONITEM_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/intrusive_ptr.hpp>
#include <boost/unordered_set.hpp>
#include <google/protobuf/repeated_field.h>

#include "pigeon.pb.h"

namespace Vantic {

namespace PigeonProto = com::dravon::orv::proto::pigeon;

// One shared payload; its bytes never change once made.
class ItemBuffer {
 public:
  explicit ItemBuffer(const std::string &bytes);
  ItemBuffer(const ItemBuffer &) = delete;
  ItemBuffer &operator=(const ItemBuffer &) = delete;

  uint32_t Count() const { return count_.load(); }
  uint32_t Length() const { return length_; }
  const uint8_t *Bytes() const { return bytes_.get(); }

 private:
  friend void intrusive_ptr_add_ref(ItemBuffer *buffer);
  friend void intrusive_ptr_release(ItemBuffer *buffer);

  std::atomic<uint32_t> count_{0};
  uint32_t length_;
  std::unique_ptr<uint8_t[]> bytes_;
};

void intrusive_ptr_add_ref(ItemBuffer *buffer);
void intrusive_ptr_release(ItemBuffer *buffer);

// A handle on one payload, hashed and compared by its bytes. Made only by
// ItemRegistry::Intern.
class Item {
 public:
  Item(const Item &other) = default;
  Item &operator=(const Item &other);
  ~Item();

  std::string GetBytes() const;
  const ItemBuffer &Buffer() const { return *buffer_; }

 private:
  friend class ItemRegistry;
  explicit Item(const std::string &bytes) : buffer_(new ItemBuffer(bytes)) {}
  // Takes the registry's element out when only it and this handle are
  // left.
  void DropFromRegistry();

  boost::intrusive_ptr<ItemBuffer> buffer_;
};

bool operator==(const Item &a, const Item &b);
inline bool operator!=(const Item &a, const Item &b) { return !(a == b); }
// 32-bit FNV-1 of the bytes (multiply, then xor), for boost::hash<Item>.
std::size_t hash_value(const Item &item);
uint32_t Fnv1Hash(const uint8_t *data, size_t length);

typedef boost::unordered_multiset<Item, boost::hash<Item>, std::equal_to<Item>> ItemMultiset;

// The process-wide set of live payloads: at most one buffer per content,
// held there exactly while some handle outside it holds the buffer.
class ItemRegistry {
 public:
  static ItemRegistry &getInstance();

  // A handle sharing the registered buffer with these bytes, registering
  // a new one when there is none.
  Item Intern(const std::string &bytes);
  // Removes the registered item equal to 'item'; returns 0 or 1.
  size_t Erase(const Item &item);
  size_t Size() const { return items_.size(); }
  bool Contains(const std::string &bytes) const;

 private:
  ItemRegistry() = default;
  boost::unordered_set<Item, boost::hash<Item>, std::equal_to<Item>> items_;
};

// Text forms for log lines.
std::string ItemSetToString(const ItemMultiset &items);
std::string BytesListToString(const google::protobuf::RepeatedPtrField<std::string> &list);
std::string PublicationUpdateToString(const PigeonProto::PublicationUpdateMsg &msg);
std::string PigeonMsgToString(const PigeonProto::PigeonMsg &msg);
std::string AtomicUpdateToString(const PigeonProto::AtomicUpdateVersionMsg &version);

}  // namespace Vantic

#endif
