/*
 * Turns a BSON document into a list of elements and copies five known string headers into fields
 * of their own. DecodeBusHeaders moves one pointer over type byte, key and value, and ValueSize
 * works out the value's size from its type and the bytes left. A length is checked before the
 * pointer moves by it, so a bad element ends the decoding with -1 and leaves the earlier ones in
 * the output.
 */
#include "BusHeaders.h"

#include <cstring>

namespace {

// Builds the number byte by byte, lowest first, so neither the alignment of p nor the host's byte
// order matters: 05 00 00 00 gives 5. The caller must have checked that four bytes are there.
uint32_t ReadU32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Length of a NUL-terminated name within [p, end), terminator excluded; -1
// when there is no terminator.
long CStringLen(const uint8_t *p, const uint8_t *end) {
  const void *nul = std::memchr(p, 0, static_cast<size_t>(end - p));
  return nul ? static_cast<const uint8_t *>(nul) - p : -1;
}

// Size of a length-prefixed string value at p: 4 + n, with n >= 1 and the
// last byte NUL; 0 when it does not fit.
size_t StringValueSize(const uint8_t *p, size_t left) {
  if (left < 4) {
    return 0;
  }
  uint32_t n = ReadU32(p);
  // n counts the NUL: "abc" is stored with n = 4 and takes 8 bytes. Comparing n with left - 4,
  // rather than n + 4 with left, cannot overflow, and it comes before the read of the last byte.
  if (n < 1 || n > left - 4 || p[4 + n - 1] != 0) {
    return 0;
  }
  return 4 + static_cast<size_t>(n);
}

// Size of the value of 'type' at p, or 0 when it does not fit or the type is
// unknown.
size_t ValueSize(int type, const uint8_t *p, size_t left) {
  auto fixed = [left](size_t n) { return n <= left ? n : 0; };
  switch (type) {
    case 1:
    case 9:
    case 17:
    case 18:
      return fixed(8);
    case 7:
      return fixed(12);
    case 8:
      return fixed(1);
    case 16:
      return fixed(4);
    case 19:
      return fixed(16);
    case 2:
    case 13:
    case 14:
      return StringValueSize(p, left);
    case 3:
    case 4:
    case 15: {
      if (left < 5) {
        return 0;
      }
      uint32_t n = ReadU32(p);
      // Here n counts its own four bytes and the closing NUL, so it is already the whole size; in
      // case 5 it counts the data alone and 5 is added.
      return (n >= 5 && n <= left) ? n : 0;
    }
    case 5: {
      if (left < 5) {
        return 0;
      }
      uint32_t n = ReadU32(p);
      return n <= left - 5 ? 5 + static_cast<size_t>(n) : 0;
    }
    case 11: {
      long a = CStringLen(p, p + left);
      if (a < 0) {
        return 0;
      }
      long b = CStringLen(p + a + 1, p + left);
      return b < 0 ? 0 : static_cast<size_t>(a + 1 + b + 1);
    }
    case 12: {
      size_t s = StringValueSize(p, left);
      return (s && left - s >= 12) ? s + 12 : 0;
    }
    default:
      return SIZE_MAX;  // unknown or valueless: handled by the caller
  }
}

bool Valueless(int type) { return type == 6 || type == 10 || type == 0x7f || type == 0xff; }

}  // namespace

int DecodeBusHeaders(const uint8_t *data, size_t avail, BusHeaders &out) {
  if (!data || avail < 5) {
    return -1;
  }
  uint32_t docLen = ReadU32(data);
  if (docLen < 5 || docLen > avail || data[docLen - 1] != 0) {
    return -1;
  }
  const uint8_t *p = data + 4;
  // Stopping one byte short keeps keys and values from using up that NUL. An empty document, 05 00
  // 00 00 00, has p == end at once and returns 0.
  const uint8_t *end = data + docLen - 1;  // the closing NUL
  while (p < end) {
    int type = *p++;
    long keyLen = CStringLen(p, end);
    if (keyLen < 0) {
      return -1;
    }
    BusHeaderElement e;
    e.type = type;
    e.key.assign(reinterpret_cast<const char *>(p), static_cast<size_t>(keyLen));
    p += keyLen + 1;
    size_t left = static_cast<size_t>(end - p);
    size_t size = Valueless(type) ? 0 : ValueSize(type, p, left);
    if (size == 0 && !Valueless(type)) {
      return -1;
    }
    if (size == SIZE_MAX) {
      return -1;
    }
    if (type == 2) {
      e.text.assign(reinterpret_cast<const char *>(p + 4), size - 5);
      if (e.key == "__TypeId__") {
        out.typeId = e.text;
      } else if (e.key == "amqp_correlationId") {
        out.correlationId = e.text;
      } else if (e.key == "amqp_replyTo") {
        out.replyTo = e.text;
      } else if (e.key == "session-id") {
        out.sessionId = e.text;
      } else if (e.key == "amqp-message-id") {
        out.messageId = e.text;
      }
    } else if (type == 18) {
      uint64_t v = static_cast<uint64_t>(ReadU32(p)) | static_cast<uint64_t>(ReadU32(p + 4)) << 32;
      e.number = static_cast<int64_t>(v);
    }
    out.elements.push_back(std::move(e));
    p += size;
  }
  return 0;
}
