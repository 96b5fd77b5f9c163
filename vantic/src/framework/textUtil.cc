/*
 * Converts UUIDs and raw bytes to text and renders printf formats into std::string. The UUID
 * functions go through Boost's 16-byte array and turn a thrown conversion error into "" or false.
 * The variadic functions just collect their arguments for FormatToStringV, which does the sizing
 * and appending. StringToHex and BytesToHex share AppendHex, while HexDump formats its own lines.
 */
#include "framework/textUtil.h"

#include <cctype>
#include <cstdio>
#include <exception>
#include <memory>

#include <boost/lexical_cast.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "framework/logger.h"

namespace Vantic {

namespace {

const char kHex[] = "0123456789abcdef";

// Appends after whatever 'out' holds, high digit first, so 0x0a becomes "0a". The bytes must be
// unsigned: a negative char would shift to an index outside kHex.
void AppendHex(std::string &out, const unsigned char *p, size_t n) {
  out.reserve(out.size() + 2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0xf];
  }
}

}  // namespace

std::string UuidToString(const Uuid &uuid) {
  boost::uuids::uuid u;
  // Shifting instead of copying memory makes the result independent of the host's byte order. For
  // left = 0x0123456789abcdef, i = 0 shifts by 56 and gives 0x01, and i = 7 shifts by 0 and gives
  // 0xef.
  for (int i = 0; i < 8; ++i) {
    u.data[i] = static_cast<uint8_t>(uuid.left >> (56 - 8 * i));
    u.data[8 + i] = static_cast<uint8_t>(uuid.right >> (56 - 8 * i));
  }
  try {
    return boost::lexical_cast<std::string>(u);
  } catch (const std::exception &e) {
    VANTIC_LOG(LVL_VERBOSE, "UUID ToString failed, error: %1", ORVChannel::LogArg::FromCStr(e.what()));
    return std::string();
  }
}

bool UuidFromString(Uuid *out, const std::string &text) {
  boost::uuids::uuid u;
  try {
    // lexical_cast reads without skipping white space and needs the whole
    // text consumed.
    u = boost::lexical_cast<boost::uuids::uuid>(text);
  } catch (const std::exception &e) {
    VANTIC_LOG(LVL_VERBOSE, "UUID FromString failed, error: %1", ORVChannel::LogArg::FromCStr(e.what()));
    return false;
  }
  // The reverse of UuidToString: each step moves the earlier bytes up by eight bits, so 0x01 then
  // 0x23 gives 0x0123.
  Uuid v;
  for (int i = 0; i < 8; ++i) {
    v.left = (v.left << 8) | u.data[i];
    v.right = (v.right << 8) | u.data[8 + i];
  }
  *out = v;
  return true;
}

void FormatToStringV(std::string &out, const char *format, va_list ap) {
  char stackBuf[1024];
  va_list copy;
  // vsnprintf uses up the list it is given, so each pass works on a fresh copy and 'ap' stays
  // intact for the retry.
  va_copy(copy, ap);
  int n = vsnprintf(stackBuf, sizeof stackBuf, format, copy);
  va_end(copy);
  // The count leaves out the terminator: 1023 fits whole, while 1024 means the last character was
  // cut off.
  if (n >= 0 && n < static_cast<int>(sizeof stackBuf)) {
    out.append(stackBuf, n);
    return;
  }
  // A negative result is an encoding or overflow error, which a larger
  // buffer does not cure: retrying would double the size until memory runs
  // out, so the text is left out instead.
  if (n < 0) {
    return;
  }
  // The first pass has reported the full length, so one retry normally does; the loop covers a
  // rendering that comes out longer the second time.
  size_t size = static_cast<size_t>(n) + 1;
  for (;;) {
    std::unique_ptr<char[]> buf(new char[size]);
    va_copy(copy, ap);
    n = vsnprintf(buf.get(), size, format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) < size) {
      out.append(buf.get(), n);
      return;
    }
    if (n < 0) {
      return;
    }
    size = static_cast<size_t>(n) + 1;
  }
}

std::string &AssignFormatToString(std::string &out, const char *format, ...) {
  // This happens before the arguments are read, so none may point into 'out'. FormatToString
  // allows that, since it renders elsewhere and appends last.
  out.clear();
  va_list ap;
  va_start(ap, format);
  FormatToStringV(out, format, ap);
  va_end(ap);
  return out;
}

std::string &FormatToString(std::string &out, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  FormatToStringV(out, format, ap);
  va_end(ap);
  return out;
}

std::string StringPrintf(const char *format, ...) {
  std::string out;
  va_list ap;
  va_start(ap, format);
  FormatToStringV(out, format, ap);
  va_end(ap);
  return out;
}

std::string HexDump(const void *data, int length) {
  std::string out;
  const unsigned char *p = static_cast<const unsigned char *>(data);
  char cell[16];
  for (int line = 0; line < length; line += 16) {
    // The widest offset is eight digits, which with three spaces and the terminator takes 12 of
    // the 16 bytes.
    std::snprintf(cell, sizeof cell, "%04x   ", line);
    out += cell;
    for (int i = 0; i < 16; ++i) {
      if (line + i < length) {
        std::snprintf(cell, sizeof cell, "%02x ", p[line + i]);
        out += cell;
      } else {
        // Fills the place of an absent byte so the text column of a short last line stays aligned.
        out += "   ";
      }
    }
    out += ' ';
    for (int i = 0; i < 16 && line + i < length; ++i) {
      // isprint needs a value in the unsigned char range, which 'p' provides.
      out += std::isprint(p[line + i]) ? static_cast<char>(p[line + i]) : '.';
    }
    out += '\n';
  }
  return out;
}

std::string StringToHex(const std::string &text) {
  std::string out;
  AppendHex(out, reinterpret_cast<const unsigned char *>(text.data()), text.size());
  return out;
}

std::string BytesToHex(const void *data, uint32_t length) {
  std::string out;
  // 0x80000000 turns negative here and gives "" without 'data' being read.
  if (static_cast<int32_t>(length) > 0) {
    AppendHex(out, static_cast<const unsigned char *>(data), length);
  }
  return out;
}

}  // namespace Vantic
