/*
 * Walks a BSON document one element at a time, keeping the type and key of each and the value of
 * strings and 64-bit integers. For each element the type byte decides how the value's size is
 * found: fixed, from its own length prefix, or by searching for NULs. That size is compared with
 * the bytes left before a value is copied or the cursor moves, so the size helpers and the final
 * check work as a pair. Embedded documents and arrays are stepped over whole, not entered.
 */
#include "amqpHeaders.h"

#include <cstring>

namespace Crestol {

namespace {

// Needs four readable bytes. Building the number byte by byte works for any alignment and host
// byte order.
uint32_t ReadLe32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Length of a NUL-terminated text within [p, end), without its NUL; -1
// when it has none.
long CStringLen(const uint8_t *p, const uint8_t *end) {
  const void *nul = std::memchr(p, 0, static_cast<size_t>(end - p));
  return nul ? static_cast<const uint8_t *>(nul) - p : -1;
}

// Size of a value whose length is its own int32 prefix plus 'extra' bytes.
bool Prefixed(const uint8_t *p, const uint8_t *end, size_t extra, size_t &size) {
  if (end - p < 4) {
    return false;
  }
  uint32_t n = ReadLe32(p);
  // With a 32-bit size_t this sum can wrap; the first test on the return line catches that.
  size = 4 + extra + n;
  return size >= 4 + extra && static_cast<size_t>(end - p) >= size;
}

}  // namespace

size_t AnnouncedDocumentLength(const uint8_t *data) { return data ? ReadLe32(data) : 0; }

int DecodeHeaderElements(const uint8_t *data, size_t len, std::vector<HeaderElement> &out) {
  // The length test comes first so that ReadLe32 has its four bytes. Five is the smallest
  // document: four length bytes and the closing NUL, which yields no elements and returns 0.
  if (!data || len < 5 || ReadLe32(data) != len || data[len - 1] != 0) {
    return -1;
  }
  const uint8_t *p = data + 4;
  const uint8_t *end = data + len - 1;  // the closing NUL
  while (p < end) {
    int type = *p++;
    long keyLen = CStringLen(p, end);
    if (keyLen < 0) {
      return -1;
    }
    HeaderElement e;
    e.type = type;
    e.key.assign(reinterpret_cast<const char *>(p), static_cast<size_t>(keyLen));
    p += keyLen + 1;
    size_t left = static_cast<size_t>(end - p);
    size_t size = 0;
    switch (type) {
      case 0x01:
      case 0x09:
      case 0x11:
      case 0x12:
        size = 8;
        break;
      case 0x10:
        size = 4;
        break;
      case 0x08:
        size = 1;
        break;
      case 0x07:
        size = 12;
        break;
      case 0x13:
        size = 16;
        break;
      case 0x06:
      case 0x0A:
      case 0x7F:
      case 0xFF:
        size = 0;
        break;
      case 0x02:
      case 0x0D:
      case 0x0E:
        // The prefix counts the text's NUL. For "ab" it is 3, so size is 7 and size - 5 below
        // leaves 2 characters; a prefix of 0 gives size 4 and is refused.
        if (!Prefixed(p, end, 0, size) || size < 5 || p[size - 1] != 0) {
          return -1;
        }
        break;
      case 0x03:
      case 0x04:
      case 0x0F:
        // The prefix of an embedded document counts itself.
        if (left < 4 || ReadLe32(p) < 5) {
          return -1;
        }
        size = ReadLe32(p);
        break;
      case 0x05:
        if (!Prefixed(p, end, 1, size)) {
          return -1;
        }
        break;
      case 0x0B: {
        long a = CStringLen(p, end);
        long b = a < 0 ? -1 : CStringLen(p + a + 1, end);
        if (b < 0) {
          return -1;
        }
        size = static_cast<size_t>(a + b + 2);
        break;
      }
      case 0x0C:
        // Seventeen is the prefix (4), the twelve fixed bytes and at least the text's NUL.
        if (!Prefixed(p, end, 12, size) || size < 17) {
          return -1;
        }
        break;
      default:
        return -1;
    }
    if (size > left) {
      return -1;
    }
    if (type == kBsonString) {
      e.text.assign(reinterpret_cast<const char *>(p + 4), size - 5);
    } else if (type == kBsonInt64) {
      uint64_t v = static_cast<uint64_t>(ReadLe32(p)) | static_cast<uint64_t>(ReadLe32(p + 4)) << 32;
      e.number = static_cast<int64_t>(v);
    }
    out.push_back(std::move(e));
    p += size;
  }
  return 0;
}

}  // namespace Crestol
