// The document check over any bytes, and the iterator over every document
// the check accepts: each element, string, binary and nested document it
// shows must lie inside the bytes, and the walk must never stop early.
#include <cstdint>
#include <cstring>

#include "bson.h"
#include "bsonCheck.h"
#include "fuzzCheck.h"

namespace {

using orvfuzz::Check;

struct Region {
  const char *begin;
  size_t size;
  bool Holds(const void *p, size_t n) const {
    const char *c = static_cast<const char *>(p);
    return c >= begin && n <= size && static_cast<size_t>(c - begin) <= size - n;
  }
};

void Walk(bson_iterator *it, const Region &r, int depth) {
  Check(depth <= 200);
  for (bson_type t = bson_iterator_next(it); t != BSON_EOO; t = bson_iterator_next(it)) {
    const char *key = bson_iterator_key(it);
    Check(r.Holds(key, std::strlen(key) + 1));
    switch (t) {
      case BSON_STRING:
      case BSON_CODE:
      case BSON_SYMBOL: {
        // As in the 0.x interface, the string reader gives "" for code
        // elements: their text is read from the value itself.
        const char *s = t == BSON_CODE ? bson_iterator_value(it) + 4 : bson_iterator_string(it);
        int len = bson_iterator_string_len(it);
        Check(len >= 1 && r.Holds(s, static_cast<size_t>(len)));
        break;
      }
      case BSON_BINDATA: {
        int len = bson_iterator_bin_len(it);
        Check(len >= 0 && r.Holds(bson_iterator_bin_data(it), static_cast<size_t>(len)));
        break;
      }
      case BSON_OBJECT:
      case BSON_ARRAY: {
        bson_iterator sub;
        bson_iterator_subiterator(it, &sub);
        Walk(&sub, r, depth + 1);
        break;
      }
      case BSON_LONG:
        (void)bson_iterator_long(it);
        break;
      case BSON_INT:
        (void)bson_iterator_int(it);
        break;
      case BSON_DOUBLE:
        (void)bson_iterator_double(it);
        break;
      default:
        break;
    }
  }
  Check(!orvBsonIteratorFailed(it));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *doc = reinterpret_cast<const char *>(data);
  if (orvBsonCheckDocument(doc, size) != 0) {
    return 0;
  }
  bson_iterator it;
  bson_iterator_from_buffer(&it, doc);
  Walk(&it, Region{doc, size}, 0);
  return 0;
}
