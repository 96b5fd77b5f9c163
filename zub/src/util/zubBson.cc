#include "zubBson.h"

#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>

#include "bsonCheck.h"

namespace OrvZub {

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

void BSONDeleter::operator()(bson *b) const {
  bson_destroy(b);
  bson_dispose(b);
}

namespace {

std::shared_ptr<bson> NewDocument() {
  bson *b = bson_create();
  if (!b) {
    throw std::bad_alloc();
  }
  return std::shared_ptr<bson>(b, BSONDeleter());
}

int Status(int rc) { return rc == BSON_OK ? BSON_STATUS_OK : BSON_STATUS_REFUSED; }

bool EmptyKey(const char *key) { return !key || !*key; }

}  // namespace

BSON::BSON() : m_bson(NewDocument()) {
  bson_init(m_bson.get());
  if (!m_bson->data) {
    throw std::bad_alloc();
  }
}

BSON::BSON(const uint8_t *data) {
  if (!data) {
    throw std::invalid_argument("BSON::BSON(uint8_t *data) NULL data arg");
  }
  int32_t size;
  std::memcpy(&size, data, sizeof size);
  if (size <= 0) {
    throw std::invalid_argument("BSON::BSON(uint8_t *data) data arg is not properly formed bson.");
  }
  bson view;
  bson_init_finished_data(&view, reinterpret_cast<char *>(const_cast<uint8_t *>(data)));
  m_bson = NewDocument();
  if (bson_copy(m_bson.get(), &view) != BSON_OK) {
    throw std::invalid_argument("BSON::BSON(uint8_t *data) data arg is not properly formed bson.");
  }
}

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
  if (len > static_cast<size_t>(INT_MAX)) {
    return BSON_STATUS_REFUSED;
  }
  return Status(bson_append_binary(m_bson.get(), key, BSON_BIN_BINARY, reinterpret_cast<const char *>(bytes),
                                   static_cast<int>(len)));
}

int BSON::Append(const char *key, const char *text) {
  if (EmptyKey(key)) {
    return BSON_STATUS_EMPTY_KEY;
  }
  if (!text) {
    return BSON_STATUS_NULL;
  }
  size_t len = std::strlen(text);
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

int BSON::Done() { return Status(bson_finish(m_bson.get())); }

bool BSON::IsDone() const { return m_bson->finished != 0; }

int BSON::GetSize() const { return bson_size(m_bson.get()); }

const uint8_t *BSON::GetData() const { return reinterpret_cast<const uint8_t *>(bson_data(m_bson.get())); }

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
  copy = BSON(reinterpret_cast<const uint8_t *>(bson_iterator_value(m_iter.get())));
  return BSON_STATUS_OK;
}

}  // namespace OrvZub
