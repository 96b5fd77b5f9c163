/*
 * Renders log texts from arguments whose type is carried by a function pointer instead of a tag.
 * Each From function packs its value into 64 bits and pairs it with the renderer that reverses the
 * packing, so the two must be changed together. The numbered FormatLogMessage functions gather
 * their arguments into a pointer array through FormatN; FormatLogArgs then scans the format once
 * and calls the renderer of the argument a placeholder names. Output is appended, so what the
 * string already holds stays.
 */
#include "orvChannel/logArg.h"

#include <cstdio>
#include <cstring>

namespace ORVChannel {

namespace {

// Every numeric conversion fits this buffer (the widest, "%f" of the largest
// double, is about 320 characters).
const size_t kScratch = 1024;

// snprintf returns the length the whole text would need, so a result of kScratch or more means
// truncation, and only the 1023 characters in the buffer are appended. A negative result, an
// error, appends nothing. 'conv' must match the type V that the renderer casts to.
template <typename V>
void AppendPrintf(std::string &out, const char *conv, V v) {
  char buf[kScratch];
  int n = std::snprintf(buf, sizeof buf, conv, v);
  if (n > 0) {
    out.append(buf, static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1);
  }
}

void RenderBool(std::string &out, const LogArg &a) { out += a.value ? "true" : "false"; }
// A NUL counts as one printed character, so it is appended as a NUL byte.
void RenderChar(std::string &out, const LogArg &a) {
  AppendPrintf(out, "%c", static_cast<int>(static_cast<char>(a.value)));
}
// The cast keeps the low 32 bits, which undoes the sign extension in FromInt: -1 is stored as 64
// one bits and comes back as -1.
void RenderInt(std::string &out, const LogArg &a) { AppendPrintf(out, "%d", static_cast<int32_t>(a.value)); }
void RenderUInt(std::string &out, const LogArg &a) { AppendPrintf(out, "%u", static_cast<uint32_t>(a.value)); }
void RenderLong(std::string &out, const LogArg &a) { AppendPrintf(out, "%ld", static_cast<long>(a.value)); }
void RenderULong(std::string &out, const LogArg &a) { AppendPrintf(out, "%lu", static_cast<unsigned long>(a.value)); }
void RenderLongLong(std::string &out, const LogArg &a) { AppendPrintf(out, "%lld", static_cast<long long>(a.value)); }
void RenderULongLong(std::string &out, const LogArg &a) {
  AppendPrintf(out, "%llu", static_cast<unsigned long long>(a.value));
}
void RenderDouble(std::string &out, const LogArg &a) {
  double d;
  std::memcpy(&d, &a.value, sizeof d);
  AppendPrintf(out, "%f", d);
}
void RenderPointer(std::string &out, const LogArg &a) {
  AppendPrintf(out, "%p", reinterpret_cast<const void *>(static_cast<uintptr_t>(a.value)));
}
void RenderCStr(std::string &out, const LogArg &a) {
  out += reinterpret_cast<const char *>(static_cast<uintptr_t>(a.value));
}

LogArg Make(uint64_t value, LogArg::Renderer r) {
  LogArg a;
  a.value = value;
  a.renderer = r;
  return a;
}

// Keeps the bit pattern, which RenderDouble copies back; a numeric cast would lose the fraction,
// turning 0.5 into 0.
uint64_t DoubleBits(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

}  // namespace

LogArg LogArg::FromBool(bool v) { return Make(v ? 1 : 0, RenderBool); }
LogArg LogArg::FromChar(char v) { return Make(static_cast<uint64_t>(v), RenderChar); }
LogArg LogArg::FromInt(int32_t v) { return Make(static_cast<uint64_t>(v), RenderInt); }
LogArg LogArg::FromUInt(uint32_t v) { return Make(v, RenderUInt); }
LogArg LogArg::FromLong(long v) { return Make(static_cast<uint64_t>(v), RenderLong); }
LogArg LogArg::FromULong(unsigned long v) { return Make(v, RenderULong); }
LogArg LogArg::FromLongLong(long long v) { return Make(static_cast<uint64_t>(v), RenderLongLong); }
LogArg LogArg::FromULongLong(unsigned long long v) { return Make(v, RenderULongLong); }
// Widening a float to double is exact, so one renderer serves both.
LogArg LogArg::FromFloat(float v) { return Make(DoubleBits(v), RenderDouble); }
LogArg LogArg::FromDouble(double v) { return Make(DoubleBits(v), RenderDouble); }
LogArg LogArg::FromPointer(const void *v) { return Make(reinterpret_cast<uintptr_t>(v), RenderPointer); }
LogArg LogArg::FromCStr(const char *v) { return Make(reinterpret_cast<uintptr_t>(v), RenderCStr); }
// Stores the pointer from c_str(), so 'v' must stay alive and unmodified until the argument is
// rendered.
LogArg LogArg::FromString(const std::string &v) { return FromCStr(v.c_str()); }

std::string LogArg::ToString(const LogArg &arg) {
  std::string s;
  arg.renderer(s, arg);
  return s;
}

// With 3 and 7 as arguments, "%1 of %2%%" becomes "3 of 7%". An index is a single digit, so "%12"
// is argument 1 followed by a literal 2.
void FormatLogArgs(std::string &out, const char *format, const LogArg *const *args, int count) {
  const char *p = format;
  for (;;) {
    const char *pct = std::strchr(p, '%');
    if (!pct) {
      out.append(p);
      return;
    }
    out.append(p, pct - p);
    char next = pct[1];
    if (next >= '1' && next <= '9') {
      int index = next - '1';
      if (index >= count) {
        return;
      }
      args[index]->renderer(out, *args[index]);
    } else if (next == '%') {
      out += '%';
    } else if (next == '\0') {
      // Must stop here: skipping two characters would move p past the terminating NUL.
      return;
    } else {
      out.append(pct, 2);
    }
    p = pct + 2;
  }
}

namespace {

// The array holds the addresses of the caller's arguments and lives only for this call; its order
// makes the first one "%1". The pack must not be empty, as the array needs at least one element.
template <typename... A>
void FormatN(std::string &out, const char *format, const A &...a) {
  const LogArg *args[] = {&a...};
  FormatLogArgs(out, format, args, sizeof...(a));
}

}  // namespace

void FormatLogMessage_1arg(std::string &out, const char *format, const LogArg &a1) { FormatN(out, format, a1); }
void FormatLogMessage_2args(std::string &out, const char *format, const LogArg &a1, const LogArg &a2) {
  FormatN(out, format, a1, a2);
}
void FormatLogMessage_3args(std::string &out, const char *format, const LogArg &a1, const LogArg &a2,
                            const LogArg &a3) {
  FormatN(out, format, a1, a2, a3);
}
void FormatLogMessage_4args(std::string &out, const char *format, const LogArg &a1, const LogArg &a2, const LogArg &a3,
                            const LogArg &a4) {
  FormatN(out, format, a1, a2, a3, a4);
}
void FormatLogMessage_5args(std::string &out, const char *format, const LogArg &a1, const LogArg &a2, const LogArg &a3,
                            const LogArg &a4, const LogArg &a5) {
  FormatN(out, format, a1, a2, a3, a4, a5);
}
void FormatLogMessage_6args(std::string &out, const char *format, const LogArg &a1, const LogArg &a2, const LogArg &a3,
                            const LogArg &a4, const LogArg &a5, const LogArg &a6) {
  FormatN(out, format, a1, a2, a3, a4, a5, a6);
}
void FormatLogMessage_7args(std::string &out, const char *format, const LogArg &a1, const LogArg &a2, const LogArg &a3,
                            const LogArg &a4, const LogArg &a5, const LogArg &a6, const LogArg &a7) {
  FormatN(out, format, a1, a2, a3, a4, a5, a6, a7);
}
void FormatLogMessage_8args(std::string &out, const char *format, const LogArg &a1, const LogArg &a2, const LogArg &a3,
                            const LogArg &a4, const LogArg &a5, const LogArg &a6, const LogArg &a7, const LogArg &a8) {
  FormatN(out, format, a1, a2, a3, a4, a5, a6, a7, a8);
}
// Nine arguments are the most a format can address, since FormatLogArgs reads one digit from 1 to
// 9.
void FormatLogMessage_9args(std::string &out, const char *format, const LogArg &a1, const LogArg &a2, const LogArg &a3,
                            const LogArg &a4, const LogArg &a5, const LogArg &a6, const LogArg &a7, const LogArg &a8,
                            const LogArg &a9) {
  FormatN(out, format, a1, a2, a3, a4, a5, a6, a7, a8, a9);
}

}  // namespace ORVChannel
