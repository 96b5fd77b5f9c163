// The headers document of a received bus record, read without trusting it:
// a pure function from bytes to the elements found, checking every length
// against what is left.
#ifndef CRESTOL_SRC_AMQP_HEADERS_H
#define CRESTOL_SRC_AMQP_HEADERS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Crestol {

// BSON element type numbers that the reader distinguishes.
enum : int { kBsonString = 0x02, kBsonInt64 = 0x12 };

struct HeaderElement {
  int type;  // the BSON type number
  std::string key;
  std::string text;    // for strings
  int64_t number = 0;  // for 64-bit integers
};

// Walks the BSON document of 'len' bytes at 'data' and appends its top-level
// elements to 'out' in order. Returns 0, or -1 at the first element that does
// not fit or has a type of unknown size ('out' then holds those before it).
int DecodeHeaderElements(const uint8_t *data, size_t len, std::vector<HeaderElement> &out);

// The length a document at 'data' announces in its first four bytes, or 0
// when 'data' is null.
size_t AnnouncedDocumentLength(const uint8_t *data);

}  // namespace Crestol

#endif
