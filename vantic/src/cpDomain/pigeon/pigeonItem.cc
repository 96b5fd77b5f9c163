#include "cpDomain/pigeon/pigeonItem.h"

#include <cstring>
#include <utility>

#include "framework/logger.h"
#include "framework/textUtil.h"
#include "msgPrint.h"
#include "orvChannel/logArg.h"

namespace Vantic {

using ORVChannel::LogArg;

ItemBuffer::ItemBuffer(const std::string &bytes)
    : length_(static_cast<uint32_t>(bytes.size())), bytes_(new uint8_t[bytes.size() ? bytes.size() : 1]) {
  // Payloads are controller messages, far below 4 GiB; a larger one would
  // have its length cut silently.
  VANTIC_ASSERT(bytes.size() <= UINT32_MAX);
  if (!bytes.empty()) {
    memcpy(bytes_.get(), bytes.data(), bytes.size());
  }
}

void intrusive_ptr_add_ref(ItemBuffer *buffer) {
  uint32_t count = buffer->count_.fetch_add(1) + 1;
  VANTIC_LOG(LVL_TRIVIA, "ItemBuffer %1 ref count up to %2", LogArg::FromPointer(buffer), LogArg::FromUInt(count));
}

void intrusive_ptr_release(ItemBuffer *buffer) {
  uint32_t count = buffer->count_.fetch_sub(1) - 1;
  VANTIC_LOG(LVL_TRIVIA, "ItemBuffer %1 ref count down to %2", LogArg::FromPointer(buffer), LogArg::FromUInt(count));
  if (count == 0) {
    delete buffer;
  }
}

void Item::DropFromRegistry() {
  if (buffer_->Count() == 2) {
    ItemRegistry::getInstance().Erase(*this);
  }
}

Item &Item::operator=(const Item &other) {
  boost::intrusive_ptr<ItemBuffer> keep(other.buffer_);
  if (keep != buffer_) {
    DropFromRegistry();
    buffer_.swap(keep);
  }
  return *this;
}

Item::~Item() {
  VANTIC_LOG(LVL_TRIVIA, "Destructing item for %1 with ref count %2", LogArg::FromPointer(buffer_.get()),
             LogArg::FromUInt(buffer_->Count()));
  DropFromRegistry();
}

std::string Item::GetBytes() const {
  return std::string(reinterpret_cast<const char *>(buffer_->Bytes()), buffer_->Length());
}

bool operator==(const Item &a, const Item &b) {
  const ItemBuffer &x = a.Buffer();
  const ItemBuffer &y = b.Buffer();
  if (&x == &y) {
    return true;
  }
  return x.Length() == y.Length() && memcmp(x.Bytes(), y.Bytes(), x.Length()) == 0;
}

uint32_t Fnv1Hash(const uint8_t *data, size_t length) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < length; ++i) {
    h *= 16777619u;
    h ^= data[i];
  }
  return h;
}

std::size_t hash_value(const Item &item) { return Fnv1Hash(item.Buffer().Bytes(), item.Buffer().Length()); }

ItemRegistry &ItemRegistry::getInstance() {
  // Never destroyed: items held by static objects may outlive any exit
  // order.
  static ItemRegistry *instance = new ItemRegistry();
  return *instance;
}

Item ItemRegistry::Intern(const std::string &bytes) {
  Item fresh(bytes);
  auto it = items_.find(fresh);
  if (it != items_.end()) {
    return *it;
  }
  return *items_.insert(fresh).first;
}

size_t ItemRegistry::Erase(const Item &item) {
  auto it = items_.find(item);
  if (it == items_.end() || &*it == &item) {
    return 0;
  }
  // The element leaves the set before it is destroyed, so its own
  // destructor finds nothing more to erase.
  auto node = items_.extract(it);
  return 1;
}

bool ItemRegistry::Contains(const std::string &bytes) const { return items_.find(Item(bytes)) != items_.end(); }

namespace {

// Two lowercase hexadecimal digits per byte of the 'n' bytes at 'p'.
void AppendHex(std::string *out, const uint8_t *p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out->push_back(kDigits[p[i] >> 4]);
    out->push_back(kDigits[p[i] & 0xF]);
  }
}

// The hexadecimal text of the elements, "[" joined by ", " "]", cut once it
// reaches the log budget: a record grows with what it shows only up to
// that budget, and "... (N items, M bytes)" then gives the whole list's
// count and size. 'bytes' gives an element's bytes as pointer and length.
template <typename Range, typename Bytes>
std::string HexList(const Range &range, Bytes bytes) {
  const size_t budget = kOutsideTextLimit;
  std::string out = "[";
  bool cut = false;
  size_t items = 0;
  size_t total = 0;
  for (const auto &element : range) {
    const std::pair<const uint8_t *, size_t> b = bytes(element);
    total += b.second;
    if (cut) {
      ++items;
      continue;
    }
    if (items++ > 0) {
      out += ", ";
    }
    const size_t room = out.size() < budget ? (budget - out.size()) / 2 : 0;
    cut = b.second > room;
    AppendHex(&out, b.first, cut ? room : b.second);
  }
  if (cut) {
    out += "... (" + std::to_string(items) + " items, " + std::to_string(total) + " bytes)";
  }
  return out + "]";
}

}  // namespace

std::string ItemSetToString(const ItemMultiset &items) {
  return HexList(items, [](const Item &item) {
    return std::make_pair(item.Buffer().Bytes(), static_cast<size_t>(item.Buffer().Length()));
  });
}

std::string BytesListToString(const google::protobuf::RepeatedPtrField<std::string> &list) {
  return HexList(list, [](const std::string &bytes) {
    return std::make_pair(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
  });
}

std::string PublicationUpdateToString(const PigeonProto::PublicationUpdateMsg &msg) {
  std::string pubId = msg.has_pub_id() ? std::to_string(msg.pub_id()) : "null";
  std::string receiver = msg.has_receiver_module_id() ? std::to_string(msg.receiver_module_id()) : "null";
  return "[PublicationUpdateMsg pub_id=" + pubId + ", receiver=" + receiver +
         ", added=" + BytesListToString(msg.added_items()) + ", removed=" + BytesListToString(msg.removed_items()) +
         "]";
}

std::string PigeonMsgToString(const PigeonProto::PigeonMsg &msg) {
  std::string inner;
  if (msg.has_update()) {
    inner = PublicationUpdateToString(msg.update());
  } else if (msg.has_deletion()) {
    inner = MaskedShortLogText(msg.deletion());
  } else if (msg.has_barrier()) {
    inner = MaskedShortLogText(msg.barrier());
  } else if (msg.has_reset()) {
    inner = MaskedShortLogText(msg.reset());
  } else {
    inner = "<no internal message is present>";
  }
  return "[PigeonMsg " + inner + "]";
}

std::string AtomicUpdateToString(const PigeonProto::AtomicUpdateVersionMsg &version) {
  return StringPrintf("AtomicUpdate(%lu, %lu)", static_cast<unsigned long>(version.desired_state_version()),
                      static_cast<unsigned long>(version.runtime_state_version()));
}

}  // namespace Vantic
