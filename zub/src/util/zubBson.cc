/*
 * Builds BSON documents through the C BSON library and walks finished ones element by element.
 * Copies of a wrapper share one document and one list of referenced binaries, so an append or a
 * gather through one shows in the others. Appends go straight into the document's buffer, except
 * large binaries given to AppendRef, which are recorded by position and address. Done closes the
 * document; after that Pieces hands out the stretches uncopied, while Get and GetData first merge
 * them into one block. An iterator reads that block and takes no share in it, so the document must
 * outlive the iterator.
 */
#include "zubBson.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "bsonCheck.h"

namespace OrvZub {

// An unmapped type gives BSON_VAL_NONE, which differs from BSON_END, so a loop that runs until
// BSON_END can step over such elements.
BsonType MapBsonType(int code) {
  switch (code) {
    case BSON_EOO:
      return BSON_END;
    case BSON_DOUBLE:
      return BSON_VAL_DOUBLE;
    case BSON_STRING:
      return BSON_VAL_STRING;
    case BSON_OBJECT:
      return BSON_VAL_BSON;
    case BSON_BINDATA:
      return BSON_VAL_RAW;
    case BSON_BOOL:
      return BSON_VAL_BOOL;
    case BSON_INT:
      return BSON_VAL_INT;
    case BSON_LONG:
      return BSON_VAL_LONG;
    default:
      return BSON_VAL_NONE;
  }
}

// The data goes first, because bson_destroy still needs the header that bson_dispose releases.
void BSONDeleter::operator()(bson *b) const {
  bson_destroy(b);
  bson_dispose(b);
}

namespace {

int Status(int rc) { return rc == BSON_OK ? BSON_STATUS_OK : BSON_STATUS_REFUSED; }

bool EmptyKey(const char *key) { return !key || !*key; }

// Shifting makes the byte order independent of the host: 3000 (0x0BB8) is stored as B8 0B 00 00.
void WriteLE32(char *p, uint32_t v) {
  for (int i = 0; i < 4; i++) {
    p[i] = static_cast<char>(v >> (8 * i));
  }
}

}  // namespace

// Entries are in ascending order of 'at', since appends only move the end of the document forward.
// Gather and Pieces rely on that order. 'total' is the sum of the 'len' values.
struct BSON::Refs {
  struct Ref {
    size_t at;  // where the bytes belong among the document's own bytes
    const uint8_t *bytes;
    size_t len;
  };
  Ref ref[kBsonMaxRefs];
  size_t n = 0;
  size_t total = 0;
};

// The document's header and its references live in the block of their
// shared count: one allocation for both, none more per reference.
struct BSON::Held {
  bson b = {};
  Refs refs;
  ~Held() { bson_destroy(&b); }
};

// Both pointers use the aliasing form of shared_ptr: they point at members but own the whole Held
// block, which lives until the last of them is gone.
void BSON::NewDocument() {
  auto held = std::make_shared<Held>();
  m_bson = std::shared_ptr<bson>(held, &held->b);
  m_refs = std::shared_ptr<Refs>(held, &held->refs);
}

size_t BSON::RefLen() const { return m_refs ? m_refs->total : 0; }

BSON::BSON() {
  NewDocument();
  bson_init(m_bson.get());
  if (!m_bson->data) {
    throw std::bad_alloc();
  }
}

BSON::BSON(const uint8_t *data) {
  if (!data) {
    throw std::invalid_argument("BSON::BSON(uint8_t *data) NULL data arg");
  }
  // Copied out with memcpy because 'data' need not be aligned for an int32_t. The size is tested
  // before the library is given the buffer.
  int32_t size;
  std::memcpy(&size, data, sizeof size);
  if (size <= 0) {
    throw std::invalid_argument("BSON::BSON(uint8_t *data) data arg is not properly formed bson.");
  }
  // The view only lends the caller's bytes to bson_copy, so the cast away from const leads to no
  // write, and the caller may release 'data' afterwards.
  bson view;
  bson_init_finished_data(&view, reinterpret_cast<char *>(const_cast<uint8_t *>(data)));
  NewDocument();
  if (bson_copy(m_bson.get(), &view) != BSON_OK) {
    throw std::invalid_argument("BSON::BSON(uint8_t *data) data arg is not properly formed bson.");
  }
}

// The key is checked before the library is called, so an empty key gets its own status, while
// every refusal by the library becomes BSON_STATUS_REFUSED.
int BSON::Append(const char *key, int32_t value) {
  return EmptyKey(key) ? BSON_STATUS_EMPTY_KEY : Status(bson_append_int(m_bson.get(), key, value));
}

int BSON::Append(const char *key, int64_t value) {
  return EmptyKey(key) ? BSON_STATUS_EMPTY_KEY : Status(bson_append_long(m_bson.get(), key, value));
}

int BSON::Append(const char *key, double value) {
  return EmptyKey(key) ? BSON_STATUS_EMPTY_KEY : Status(bson_append_double(m_bson.get(), key, value));
}

int BSON::Append(const char *key, bool value) {
  return EmptyKey(key) ? BSON_STATUS_EMPTY_KEY : Status(bson_append_bool(m_bson.get(), key, value));
}

int BSON::Append(const char *key, const uint8_t *bytes, size_t len) {
  if (EmptyKey(key)) {
    return BSON_STATUS_EMPTY_KEY;
  }
  if (!bytes) {
    return BSON_STATUS_NULL;
  }
  // The library takes an int length; a larger value would change in the cast below.
  if (len > static_cast<size_t>(INT_MAX)) {
    return BSON_STATUS_REFUSED;
  }
  return Status(bson_append_binary(m_bson.get(), key, BSON_BIN_BINARY, reinterpret_cast<const char *>(bytes),
                                   static_cast<int>(len)));
}

// Small binaries, bad arguments and a fifth reference fall back to Append, which copies or returns
// the fitting status. A binary of 2047 bytes is copied, one of 2048 is referenced.
int BSON::AppendRef(const char *key, const uint8_t *bytes, size_t len) {
  if (len < kBsonRefMinLen || EmptyKey(key) || !bytes || (m_refs && m_refs->n == kBsonMaxRefs)) {
    return Append(key, bytes, len);
  }
  bson *b = m_bson.get();
  // The document with these bytes and its final NUL must keep a BSON size.
  const size_t own = static_cast<size_t>(b->cur - b->data);
  // Seven bytes besides the key's characters: type, the key's NUL, four for the length and one for
  // the subtype.
  const size_t header = std::strlen(key) + 7;
  // The first test ensures that the subtraction in the second cannot wrap below zero.
  if (own + RefLen() + header + 1 > static_cast<size_t>(INT_MAX) ||
      len > static_cast<size_t>(INT_MAX) - own - RefLen() - header - 1) {
    return BSON_STATUS_REFUSED;
  }
  // The element's header as Append writes it, but announcing 'len' bytes
  // that are left out here and given as a piece of their own.
  if (bson_append_binary(b, key, BSON_BIN_BINARY, "", 0) != BSON_OK) {
    return BSON_STATUS_REFUSED;
  }
  // The empty binary just written ends with its four length bytes and the subtype, so the length
  // starts five bytes before the end.
  WriteLE32(b->cur - 5, static_cast<uint32_t>(len));
  // The position is taken after the header, where the bytes belong. In a new document with key
  // "k", the size field takes 4 bytes and the header 8, so 'at' is 12.
  m_refs->ref[m_refs->n++] = {static_cast<size_t>(b->cur - b->data), bytes, len};
  m_refs->total += len;
  return BSON_STATUS_OK;
}

// Const for callers, yet it replaces the shared buffer, so pointers into the old one become
// invalid. With a 3000-byte reference at 12 and 13 own bytes, it copies 12, 3000 and 1 bytes, 3013
// in all. The size field needs no change, as Done has already counted the references.
void BSON::Gather() const {
  if (RefLen() == 0) {
    return;
  }
  bson *b = m_bson.get();
  const size_t own = static_cast<size_t>(b->cur - b->data);
  const size_t full = own + m_refs->total;
  // One byte more, for the final NUL of a document still being built.
  char *p = static_cast<char *>(std::malloc(full + 1));
  if (!p) {
    throw std::bad_alloc();
  }
  size_t from = 0;
  size_t to = 0;
  for (size_t i = 0; i < m_refs->n; i++) {
    const Refs::Ref &r = m_refs->ref[i];
    std::memcpy(p + to, b->data + from, r.at - from);
    to += r.at - from;
    std::memcpy(p + to, r.bytes, r.len);
    to += r.len;
    from = r.at;
  }
  std::memcpy(p + to, b->data + from, own - from);
  std::free(b->data);
  b->data = p;
  b->cur = p + full;
  b->dataSize = static_cast<int>(full + 1);
  // Emptying the list makes later reads return at once and keeps the bytes from being counted
  // twice.
  m_refs->n = 0;
  m_refs->total = 0;
}

// 'out' needs room for kBsonMaxPieces entries. A document of 13 own bytes with 3000 referenced at
// 12 gives pieces of 12, 3000 and 1 bytes. The last piece holds at least the final NUL.
size_t BSON::Pieces(BsonPiece *out) const {
  const bson *b = m_bson.get();
  if (!b->finished || !b->data) {
    return 0;
  }
  const uint8_t *d = reinterpret_cast<const uint8_t *>(b->data);
  const size_t own = static_cast<size_t>(b->cur - b->data);
  size_t n = 0;
  size_t from = 0;
  for (size_t i = 0; m_refs && i < m_refs->n; i++) {
    const Refs::Ref &r = m_refs->ref[i];
    out[n++] = {d + from, r.at - from};
    out[n++] = {r.bytes, r.len};
    from = r.at;
  }
  out[n++] = {d + from, own - from};
  return n;
}

const bson *BSON::Get() const {
  Gather();
  return m_bson.get();
}

int BSON::Append(const char *key, const char *text) {
  if (EmptyKey(key)) {
    return BSON_STATUS_EMPTY_KEY;
  }
  if (!text) {
    return BSON_STATUS_NULL;
  }
  size_t len = std::strlen(text);
  // Stricter by one than for binaries, because a BSON string's length also counts its NUL.
  if (len >= static_cast<size_t>(INT_MAX)) {
    return BSON_STATUS_REFUSED;
  }
  return Status(bson_append_string_n(m_bson.get(), key, text, static_cast<int>(len)));
}

int BSON::Append(const char *key, const BSON &doc) {
  if (EmptyKey(key)) {
    return BSON_STATUS_EMPTY_KEY;
  }
  if (!doc.IsDone()) {
    return BSON_STATUS_NOT_FINISHED;
  }
  // Get gathers the inner document first, so its referenced bytes are copied into this one and
  // need not outlive the call.
  return Status(bson_append_bson(m_bson.get(), key, doc.Get()));
}

int BSON::Append(const char *key, const bson *doc) {
  if (EmptyKey(key)) {
    return BSON_STATUS_EMPTY_KEY;
  }
  if (!doc) {
    return BSON_STATUS_NULL;
  }
  if (!doc->finished) {
    return BSON_STATUS_NOT_FINISHED;
  }
  return Status(bson_append_bson(m_bson.get(), key, doc));
}

int BSON::Done() {
  bson *b = m_bson.get();
  const bool wasDone = b->finished != 0;
  int rc = Status(bson_finish(b));
  // Only the call that finishes the document corrects the size; without references the value from
  // bson_finish stands.
  if (rc == BSON_STATUS_OK && !wasDone && RefLen() > 0) {
    // The size field counts the referenced bytes (AppendRef kept the total
    // within a BSON size); the own bytes are read only as pieces or after
    // Gather, never as a document by themselves.
    WriteLE32(b->data, static_cast<uint32_t>(static_cast<size_t>(b->cur - b->data) + RefLen()));
  }
  return rc;
}

bool BSON::IsDone() const { return m_bson->finished != 0; }

bool BSON::HasData() const { return m_bson->data != nullptr; }

int BSON::GetSize() const {
  // A finished document's size field already counts referenced bytes.
  return bson_size(m_bson.get()) + (IsDone() ? 0 : static_cast<int>(RefLen()));
}

const uint8_t *BSON::GetData() const {
  Gather();
  return reinterpret_cast<const uint8_t *>(bson_data(m_bson.get()));
}

BsonIterator::BsonIterator(const uint8_t *data) {
  if (!data) {
    throw std::invalid_argument("ctor BsonIterator::BsonIterator(const uint8_t *data)  NULL data arg.");
  }
  Start(data);
}

BsonIterator::BsonIterator(const BSON &doc) {
  // An unfinished document has no size yet: the walk ends at once.
  Start(doc.IsDone() ? doc.GetData() : nullptr);
}

// The cursor is held by shared_ptr, so copies of an iterator advance together. GetNext must be
// called once before the first element can be read.
void BsonIterator::Start(const uint8_t *data) {
  bson_iterator *it = bson_iterator_create();
  if (!it) {
    throw std::bad_alloc();
  }
  m_iter.reset(it, bson_iterator_dispose);
  bson_iterator_from_buffer(it, reinterpret_cast<const char *>(data));
}

BsonType BsonIterator::GetNext() { return MapBsonType(bson_iterator_next(m_iter.get())); }

BsonType BsonIterator::GetType() const { return MapBsonType(bson_iterator_type(m_iter.get())); }

const char *BsonIterator::GetKey() const { return bson_iterator_key(m_iter.get()); }

bool BsonIterator::Malformed() const { return orvBsonIteratorFailed(m_iter.get()) != 0; }

// Reads the current element without advancing. Types must match exactly: a 32-bit element asked
// for as int64_t gives BSON_STATUS_WRONG_TYPE. On a mismatch 'key' and 'value' stay untouched,
// which holds for the other overloads too.
int BsonIterator::GetKeyValue(const char *&key, int32_t &value) const {
  if (GetType() != BSON_VAL_INT) {
    return BSON_STATUS_WRONG_TYPE;
  }
  key = GetKey();
  value = bson_iterator_int(m_iter.get());
  return BSON_STATUS_OK;
}

int BsonIterator::GetKeyValue(const char *&key, int64_t &value) const {
  if (GetType() != BSON_VAL_LONG) {
    return BSON_STATUS_WRONG_TYPE;
  }
  key = GetKey();
  value = bson_iterator_long(m_iter.get());
  return BSON_STATUS_OK;
}

int BsonIterator::GetKeyValue(const char *&key, double &value) const {
  if (GetType() != BSON_VAL_DOUBLE) {
    return BSON_STATUS_WRONG_TYPE;
  }
  key = GetKey();
  value = bson_iterator_double(m_iter.get());
  return BSON_STATUS_OK;
}

int BsonIterator::GetKeyValue(const char *&key, bool &value) const {
  if (GetType() != BSON_VAL_BOOL) {
    return BSON_STATUS_WRONG_TYPE;
  }
  key = GetKey();
  value = bson_iterator_bool(m_iter.get()) != 0;
  return BSON_STATUS_OK;
}

int BsonIterator::GetKeyValue(const char *&key, const char *&value) const {
  if (GetType() != BSON_VAL_STRING) {
    return BSON_STATUS_WRONG_TYPE;
  }
  key = GetKey();
  value = bson_iterator_string(m_iter.get());
  return BSON_STATUS_OK;
}

int BsonIterator::GetKeyValue(const char *&key, const uint8_t *&data, size_t &len) const {
  if (GetType() != BSON_VAL_RAW) {
    return BSON_STATUS_WRONG_TYPE;
  }
  key = GetKey();
  data = reinterpret_cast<const uint8_t *>(bson_iterator_bin_data(m_iter.get()));
  len = static_cast<size_t>(bson_iterator_bin_len(m_iter.get()));
  return BSON_STATUS_OK;
}

int BsonIterator::GetKeyValue(const char *&key, bson &view) const {
  if (GetType() != BSON_VAL_BSON) {
    return BSON_STATUS_WRONG_TYPE;
  }
  key = GetKey();
  bson_iterator_subobject(m_iter.get(), &view);
  return BSON_STATUS_OK;
}

int BsonIterator::GetKeyValue(const char *&key, BSON &copy) const {
  if (GetType() != BSON_VAL_BSON) {
    return BSON_STATUS_WRONG_TYPE;
  }
  key = GetKey();
  // Assigning gives 'copy' a new document; wrappers that shared its former one keep that. The
  // constructor raises if the embedded bytes cannot be copied.
  copy = BSON(reinterpret_cast<const uint8_t *>(bson_iterator_value(m_iter.get())));
  return BSON_STATUS_OK;
}

}  // namespace OrvZub
