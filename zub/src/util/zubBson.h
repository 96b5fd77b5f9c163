// The bus library's view of the BSON library: an owned document being built
// or copied (BSON) and a typed walk over raw document bytes (BsonIterator).
// Failures are status codes: 0 success, -1 refused by the BSON library, -2 a
// null value, -1130 an empty key, -1131 an element of another type than
// asked, -1132 a document value that is not finished.
#ifndef ZUB_UTIL_ZUB_BSON_H
#define ZUB_UTIL_ZUB_BSON_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "bson.h"

namespace OrvZub {

enum BsonStatus {
  BSON_STATUS_OK = 0,
  BSON_STATUS_REFUSED = -1,
  BSON_STATUS_NULL = -2,
  BSON_STATUS_EMPTY_KEY = -1130,
  BSON_STATUS_WRONG_TYPE = -1131,
  BSON_STATUS_NOT_FINISHED = -1132
};

// The iterator's type numbers.
enum BsonType {
  BSON_END = 0,
  BSON_VAL_NONE = 1,
  BSON_VAL_INT = 2,
  BSON_VAL_LONG = 3,
  BSON_VAL_DOUBLE = 4,
  BSON_VAL_BOOL = 5,
  BSON_VAL_RAW = 6,
  BSON_VAL_STRING = 7,
  BSON_VAL_BSON = 8
};

// Maps a BSON element type code; arrays, timestamps and every other code give
// BSON_VAL_NONE.
BsonType MapBsonType(int code);

struct BSONDeleter {
  void operator()(bson *b) const;
};

// A stretch of a document's bytes, for a gathered write.
struct BsonPiece {
  const uint8_t *data;
  size_t len;
};

// Binaries from this length on are referenced by AppendRef, not copied.
constexpr size_t kBsonRefMinLen = 2 * 1024;
// A document refers to at most this many binaries; later ones are copied.
constexpr size_t kBsonMaxRefs = 4;
// Pieces a document gives at most: its own bytes around each referenced
// binary.
constexpr size_t kBsonMaxPieces = 2 * kBsonMaxRefs + 1;

class BSON {
 public:
  // An empty, unfinished document; raises std::bad_alloc without storage.
  BSON();
  // A copy of the finished document at 'data'.
  explicit BSON(const uint8_t *data);
  virtual ~BSON() = default;

  virtual int Append(const char *key, int32_t value);
  virtual int Append(const char *key, int64_t value);
  virtual int Append(const char *key, double value);
  virtual int Append(const char *key, bool value);
  // Binary of subtype 0.
  virtual int Append(const char *key, const uint8_t *bytes, size_t len);
  // Binary of subtype 0, the same bytes on the wire as Append, but a large
  // one stays where it is: the document refers to it until its bytes are
  // read as one block (GetData, Get, an iterator), which copies them in.
  // The bytes must stay unchanged until then or until the last use of
  // Pieces. Such a document belongs to one thread until that first read.
  virtual int AppendRef(const char *key, const uint8_t *bytes, size_t len);
  virtual int Append(const char *key, const char *text);
  virtual int Append(const char *key, const BSON &doc);
  virtual int Append(const char *key, const bson *doc);
  virtual int Done();
  virtual bool IsDone() const;
  // False only for a document without storage.
  bool HasData() const;
  virtual int GetSize() const;
  virtual const uint8_t *GetData() const;

  const bson *Get() const;

  // The finished document as up to kBsonMaxPieces stretches in order,
  // referenced binaries included without copying; returns their number
  // (0 for an unfinished document).
  size_t Pieces(BsonPiece *out) const;

 private:
  struct Refs;
  struct Held;
  // Gives this wrapper a new, uninitialised document of its own.
  void NewDocument();
  // Copies the referenced binaries into the document's own bytes.
  void Gather() const;
  size_t RefLen() const;

  std::shared_ptr<bson> m_bson;
  // In the same block as the document and shared by copies like it, so
  // that a gather seen by one is seen by all.
  std::shared_ptr<Refs> m_refs;
};

// Walks the elements of a document, starting before the first; every read
// stays within the document (see bson.h).
class BsonIterator {
 public:
  explicit BsonIterator(const uint8_t *data);
  explicit BsonIterator(const BSON &doc);

  BsonType GetNext();
  BsonType GetType() const;
  const char *GetKey() const;
  // True once the walk has stopped at an element that does not fit.
  bool Malformed() const;

  int GetKeyValue(const char *&key, int32_t &value) const;
  int GetKeyValue(const char *&key, int64_t &value) const;
  int GetKeyValue(const char *&key, double &value) const;
  int GetKeyValue(const char *&key, bool &value) const;
  // A string, pointing into the document.
  int GetKeyValue(const char *&key, const char *&value) const;
  // Binary data and its length, pointing into the document.
  int GetKeyValue(const char *&key, const uint8_t *&data, size_t &len) const;
  // An embedded document as a read view of its bytes.
  int GetKeyValue(const char *&key, bson &view) const;
  // An embedded document copied.
  int GetKeyValue(const char *&key, BSON &copy) const;

 private:
  void Start(const uint8_t *data);

  std::shared_ptr<bson_iterator> m_iter;
};

}  // namespace OrvZub

#endif
