#include "encodedRuns.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace OrvSb {

namespace {

uint32_t Window(const char *p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

bool IsAlnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

// The value of the 'n' hex digits at 'at', or -1 when there are fewer.
int64_t HexAt(const std::string &t, size_t at, size_t n) {
  if (at > t.size() || t.size() - at < n) return -1;
  int64_t v = 0;
  for (size_t i = at; i < at + n; ++i) {
    const int d = HexValue(static_cast<unsigned char>(t[i]));
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool IsBreak(char c) { return c == '\r' || c == '\n'; }

// Past the line breaks at 'at' and the indentation of the line after them.
size_t SkipBreak(const std::string &t, size_t at) {
  while (at < t.size() && IsBreak(t[at])) ++at;
  while (at < t.size() && (t[at] == ' ' || t[at] == '\t')) ++at;
  return at;
}

// Decoded bytes, each with the stretch of the text it came from.
struct Decoded {
  std::string bytes;
  std::vector<size_t> from, to;
  void Put(char c, size_t b, size_t e) {
    bytes += c;
    from.push_back(b);
    to.push_back(e);
  }
  void PutAll(const std::string &s, size_t b, size_t e) {
    for (char c : s) Put(c, b, e);
  }
};

// One backslash escape at 'at' into 'd'; the characters it took, 0 for
// none.
size_t Backslash(const std::string &t, size_t at, Decoded &d) {
  if (at + 1 >= t.size()) return 0;
  const char kind = t[at + 1];
  std::string cp;
  if (kind == 'x') {
    const int64_t v = HexAt(t, at + 2, 2);
    if (v < 0) return 0;
    d.Put(static_cast<char>(v), at, at + 4);
    return 4;
  }
  if (kind == 'u' || kind == 'U') {
    const size_t digits = kind == 'u' ? 4 : 8;
    int64_t v = HexAt(t, at + 2, digits);
    if (v < 0 || v > 0x10ffff) return 0;
    size_t used = 2 + digits;
    if (kind == 'u' && v >= 0xd800 && v < 0xdc00 && at + 7 < t.size() && t[at + 6] == '\\' && t[at + 7] == 'u') {
      const int64_t low = HexAt(t, at + 8, 4);
      if (low >= 0xdc00 && low < 0xe000) {
        v = 0x10000 + ((v - 0xd800) << 10) + (low - 0xdc00);
        used = 12;
      }
    }
    AppendUtf8(&cp, static_cast<uint32_t>(v));
    d.PutAll(cp, at, at + used);
    return used;
  }
  if (kind >= '0' && kind <= '7') {
    size_t n = 1;
    int v = kind - '0';
    while (n < 3 && at + 1 + n < t.size() && t[at + 1 + n] >= '0' && t[at + 1 + n] <= '7') {
      v = v * 8 + (t[at + 1 + n] - '0');
      ++n;
    }
    d.Put(static_cast<char>(v & 0xff), at, at + 1 + n);
    return 1 + n;
  }
  static const char kFrom[] = "nrtbfvae\\\"'/";
  static const char kTo[] = "\n\r\t\b\f\v\a\x1b\\\"'/";
  const char *hit = kind != '\0' ? std::strchr(kFrom, kind) : nullptr;
  if (!hit) return 0;
  d.Put(kTo[hit - kFrom], at, at + 2);
  return 2;
}

enum class Escapes { kBackslash, kPercent, kPercentPlus, kQuotedPrintable };

// The text with one kind of escape decoded and line breaks (with the next
// line's indentation) taken out; plain characters stay as they are.
Decoded Unescaped(const std::string &t, Escapes kind) {
  Decoded d;
  for (size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (IsBreak(c)) {
      i = SkipBreak(t, i);
      continue;
    }
    if (kind == Escapes::kBackslash && c == '\\') {
      const size_t used = Backslash(t, i, d);
      if (used > 0) {
        i += used;
        continue;
      }
    }
    const char mark = kind == Escapes::kQuotedPrintable ? '=' : kind == Escapes::kBackslash ? '\0' : '%';
    if (mark != '\0' && c == mark) {
      const int64_t v = HexAt(t, i + 1, 2);
      if (v >= 0) {
        d.Put(static_cast<char>(v), i, i + 3);
        i += 3;
        continue;
      }
      if (kind == Escapes::kQuotedPrintable) {
        size_t j = i + 1;
        while (j < t.size() && (t[j] == ' ' || t[j] == '\t')) ++j;
        if (j < t.size() && IsBreak(t[j])) {  // a soft line break
          i = SkipBreak(t, j);
          continue;
        }
      }
    }
    d.Put(kind == Escapes::kPercentPlus && c == '+' ? ' ' : c, i, i + 1);
    ++i;
  }
  return d;
}

// Where escapes stand among plain characters, the stretches around the
// pieces found that hold an escape or a line break: a piece of plain text
// alone is not this decoder's to judge.
void EscapedSpans(const std::string &t, const Pieces &pieces, std::vector<Span> &out) {
  for (Escapes kind : {Escapes::kBackslash, Escapes::kPercent, Escapes::kPercentPlus, Escapes::kQuotedPrintable}) {
    const Decoded d = Unescaped(t, kind);
    Span cluster{0, 0};
    bool open = false, encoded = false;
    auto flush = [&] {
      if (open && encoded) out.push_back(cluster);
    };
    pieces.Find(d.bytes, [&](size_t at, size_t len) {
      const Span s{d.from[at], d.to[at + len - 1]};
      const bool escaped = s.second - s.first != len;
      if (open && s.first <= cluster.second) {
        cluster.second = std::max(cluster.second, s.second);
        encoded = encoded || escaped;
        return;
      }
      flush();
      cluster = s;
      open = true;
      encoded = escaped;
    });
    flush();
  }
}

// A word of hex digits, with where the run may be cut around it.
struct HexToken {
  size_t begin, end;     // the characters replaced with it
  size_t digits, count;  // its digits
};

// Bytes from the 'n' hex digits at 'at', two a byte; an odd count gets a
// leading 0.
void PutHex(const std::string &t, size_t at, size_t n, std::string &out) {
  size_t i = at;
  if (n % 2 == 1) {
    out += static_cast<char>(HexValue(static_cast<unsigned char>(t[i])));
    ++i;
  }
  for (; i < at + n; i += 2) {
    out += static_cast<char>(HexValue(static_cast<unsigned char>(t[i])) * 16 +
                             HexValue(static_cast<unsigned char>(t[i + 1])));
  }
}

// The ways one run of hex words may carry bytes: its digits read as one
// stream from the first or the second digit; each word as a big- or a
// little-endian number (od -x prints 16-bit words in host order); each
// word as a code point.
bool HexRunHolds(const std::string &t, const std::vector<HexToken> &run, const Pieces &pieces) {
  std::string all;
  for (const HexToken &k : run) all.append(t, k.digits, k.count);
  std::string ways[5];
  for (size_t shift = 0; shift < 2; ++shift) {
    for (size_t i = shift; i + 1 < all.size(); i += 2) {
      ways[shift] += static_cast<char>(HexValue(static_cast<unsigned char>(all[i])) * 16 +
                                       HexValue(static_cast<unsigned char>(all[i + 1])));
    }
  }
  uint32_t high = 0;
  for (const HexToken &k : run) {
    std::string bytes;
    PutHex(t, k.digits, k.count, bytes);
    ways[2] += bytes;
    ways[3].append(bytes.rbegin(), bytes.rend());
    if (k.count <= 6) {
      const auto v = static_cast<uint32_t>(HexAt(t, k.digits, k.count));
      if (v >= 0xd800 && v < 0xdc00) {
        high = v;
        continue;
      }
      if (v >= 0xdc00 && v < 0xe000 && high != 0) {
        AppendUtf8(&ways[4], 0x10000 + ((high - 0xd800) << 10) + (v - 0xdc00));
      } else if (v <= 0x10ffff) {
        AppendUtf8(&ways[4], v);
      }
    }
    high = 0;
  }
  bool hit = false;
  for (const std::string &w : ways) {
    pieces.Find(w, [&hit](size_t, size_t) { hit = true; });
    if (hit) return true;
  }
  return false;
}

bool AllHex(const std::string &t, size_t b, size_t e) {
  for (size_t i = b; i < e; ++i) {
    if (HexValue(static_cast<unsigned char>(t[i])) < 0) return false;
  }
  return b < e;
}

// A word of 0x groups with nothing between them ("0x610x62"), each group a
// token of the run; false, and nothing added, for any other word.
bool ZeroXGroups(const std::string &t, size_t b, size_t e, std::vector<HexToken> &run) {
  std::vector<HexToken> groups;
  for (size_t at = b; at < e;) {
    if (e - at < 3 || t[at] != '0' || (t[at + 1] | 0x20) != 'x') return false;
    size_t end = at + 2;
    while (end < e && HexValue(static_cast<unsigned char>(t[end])) >= 0) ++end;
    // The 0 of the next group's 0x is not this group's.
    size_t digitsEnd = end;
    if (end < e) {
      if (end - 1 <= at + 2) return false;
      --digitsEnd;
    }
    if (digitsEnd <= at + 2) return false;
    groups.push_back({b, e, at + 2, digitsEnd - at - 2});
    at = digitsEnd;
  }
  run.insert(run.end(), groups.begin(), groups.end());
  return true;
}

// Runs of words made of hex digits only (after a 0x, \x, \u or \U), with
// anything but letters and digits between them; a word with another letter
// ends a run.
void HexSpans(const std::string &t, const Pieces &pieces, std::vector<Span> &out) {
  std::vector<HexToken> run;
  auto end = [&] {
    if (!run.empty() && HexRunHolds(t, run, pieces)) out.push_back({run.front().begin, run.back().end});
    run.clear();
  };
  for (size_t i = 0; i < t.size();) {
    if (!IsAlnum(static_cast<unsigned char>(t[i]))) {
      ++i;
      continue;
    }
    size_t b = i;
    while (i < t.size() && IsAlnum(static_cast<unsigned char>(t[i]))) ++i;
    const size_t e = i;
    const char first = t[b];
    const bool escaped = b > 0 && t[b - 1] == '\\';
    if (e - b >= 3 && first == '0' && (t[b + 1] | 0x20) == 'x' && ZeroXGroups(t, b, e, run)) {
      continue;
    } else if (escaped && (first == 'x' || first == 'u' || first == 'U') && AllHex(t, b + 1, e)) {
      run.push_back({b - 1, e, b + 1, e - b - 1});
    } else if (AllHex(t, b, e)) {
      const size_t from = b > 0 && t[b - 1] == '%' ? b - 1 : b;
      run.push_back({from, e, b, e - b});
    } else if (e - b == 1 && (first | 0x20) == 'u' && e < t.size() && t[e] == '+') {
      continue;  // U+ before a code point
    } else {
      end();
    }
  }
  end();
}

bool IsBase64(unsigned char c) { return IsAlnum(c) || c == '+' || c == '/' || c == '-' || c == '_'; }

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' || c == '-' ? 62 : 63;
}

// One base64 run: where each of its characters stands, and its lines.
struct Base64Run {
  std::vector<size_t> at;
  std::vector<Span> lines;
};

void Base64RunSpans(const std::string &t, const Base64Run &r, const Pieces &pieces, std::vector<Span> &out) {
  const size_t m = r.at.size();
  auto lineOf = [&r](size_t pos) {
    auto it = std::upper_bound(r.lines.begin(), r.lines.end(), Span{pos, SIZE_MAX});
    return *(it - 1);
  };
  // Every alignment: the run may start in the middle of a group.
  for (size_t shift = 0; shift < 4 && shift < m; ++shift) {
    Decoded d;
    for (size_t i = shift; i + 1 < m; i += 4) {
      int v[4] = {0, 0, 0, 0};
      const size_t have = std::min<size_t>(4, m - i);
      for (size_t k = 0; k < have; ++k) v[k] = Base64Value(static_cast<unsigned char>(t[r.at[i + k]]));
      d.Put(static_cast<char>((v[0] << 2) | (v[1] >> 4)), r.at[i], r.at[i + 1] + 1);
      if (have > 2) d.Put(static_cast<char>(((v[1] & 15) << 4) | (v[2] >> 2)), r.at[i + 1], r.at[i + 2] + 1);
      if (have > 3) d.Put(static_cast<char>(((v[2] & 3) << 6) | v[3]), r.at[i + 2], r.at[i + 3] + 1);
    }
    // Only the lines that hold a piece go: a word on the line before or
    // after the run is part of it by its shape alone.
    pieces.Find(d.bytes, [&](size_t at, size_t len) {
      out.push_back({lineOf(d.from[at]).first, lineOf(d.to[at + len - 1] - 1).second});
    });
  }
}

// Runs of base64 or base64url characters, with '=' padding at the end; a
// run goes on after a line break when the next line goes on with it.
void Base64Spans(const std::string &t, const Pieces &pieces, std::vector<Span> &out) {
  for (size_t i = 0; i < t.size();) {
    if (!IsBase64(static_cast<unsigned char>(t[i]))) {
      ++i;
      continue;
    }
    Base64Run r;
    size_t lineStart = i;
    for (;;) {
      while (i < t.size() && IsBase64(static_cast<unsigned char>(t[i]))) r.at.push_back(i++);
      while (i < t.size() && t[i] == '=') ++i;
      const size_t next = i < t.size() && IsBreak(t[i]) ? SkipBreak(t, i) : i;
      const bool goesOn =
          next > i && next < t.size() && IsBase64(static_cast<unsigned char>(t[next])) && (i == 0 || t[i - 1] != '=');
      r.lines.push_back({lineStart, i});
      if (!goesOn) break;
      i = lineStart = next;
    }
    Base64RunSpans(t, r, pieces, out);
  }
}

uint32_t FilterBit(uint32_t w) { return (w ^ (w >> 16)) & 0xffff; }

}  // namespace

Pieces::Pieces(const std::vector<std::string> &strings) : _filter(1024, 0) {
  for (const std::string &s : strings) {
    if (s.size() < kPieceBytes) {
      if (!s.empty()) _short.push_back(s);
      continue;
    }
    for (size_t i = 0; i + kPieceBytes <= s.size(); ++i) _windows.push_back(Window(s.data() + i));
  }
  std::sort(_windows.begin(), _windows.end());
  _windows.erase(std::unique(_windows.begin(), _windows.end()), _windows.end());
  for (uint32_t w : _windows) _filter[FilterBit(w) / 64] |= uint64_t{1} << (FilterBit(w) % 64);
}

bool Pieces::Has(uint32_t w) const {
  const uint32_t bit = FilterBit(w);
  return (_filter[bit / 64] >> (bit % 64) & 1) != 0 && std::binary_search(_windows.begin(), _windows.end(), w);
}

void Pieces::Find(const std::string &bytes, const std::function<void(size_t, size_t)> &hit) const {
  if (!_windows.empty()) {
    for (size_t i = 0; i + kPieceBytes <= bytes.size(); ++i) {
      if (Has(Window(bytes.data() + i))) hit(i, kPieceBytes);
    }
  }
  for (const std::string &s : _short) {
    for (size_t at = bytes.find(s); at != std::string::npos; at = bytes.find(s, at + 1)) hit(at, s.size());
  }
}

std::vector<Span> EncodedSpans(const std::string &text, const Pieces &pieces) {
  std::vector<Span> spans;
  if (pieces.Empty()) return spans;
  EscapedSpans(text, pieces, spans);
  HexSpans(text, pieces, spans);
  Base64Spans(text, pieces, spans);
  std::sort(spans.begin(), spans.end());
  std::vector<Span> merged;
  for (const Span &s : spans) {
    if (!merged.empty() && s.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, s.second);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

void AppendUtf8(std::string *o, uint32_t cp) {
  if (cp < 0x80) {
    *o += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *o += static_cast<char>(0xc0 | (cp >> 6));
    *o += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    *o += static_cast<char>(0xe0 | (cp >> 12));
    *o += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *o += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    *o += static_cast<char>(0xf0 | (cp >> 18));
    *o += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    *o += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *o += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace OrvSb
