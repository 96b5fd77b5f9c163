#include "logSafe.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_set>

namespace OrvSb {

namespace {

const size_t kLogCap = 4096;
const char kLeftOut[] = "[line left out: it may hold the password]";

// The code points of 's', or false when it is not valid UTF-8.
bool DecodeUtf8(const std::string &s, std::vector<uint32_t> *out) {
  out->clear();
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int extra;
    uint32_t cp;
    if (b < 0x80) {
      extra = 0;
      cp = b;
    } else if (b >= 0xc2 && b < 0xe0) {
      extra = 1;
      cp = b & 0x1f;
    } else if (b >= 0xe0 && b < 0xf0) {
      extra = 2;
      cp = b & 0x0f;
    } else if (b >= 0xf0 && b < 0xf5) {
      extra = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (extra > 0 && i + static_cast<size_t>(extra) >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    const bool overlong = (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000);
    if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp < 0xe000)) return false;
    out->push_back(cp);
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

// Appends code point 'cp' as UTF-8.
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

void AppendHex(std::string *o, const char *prefix, uint32_t v, int digits, bool upper) {
  char buf[16];
  std::snprintf(buf, sizeof buf, upper ? "%0*X" : "%0*x", digits, v);
  *o += prefix;
  *o += buf;
}

// A JSON encoder that writes only ASCII (Python's json.dumps by default):
// non-ASCII as \u escapes, beyond the BMP as a surrogate pair.
std::string JsonAscii(const std::vector<uint32_t> &cps, bool upper, bool escapeSlash) {
  std::string o;
  for (uint32_t cp : cps) {
    switch (cp) {
      case '"':
        o += "\\\"";
        continue;
      case '\\':
        o += "\\\\";
        continue;
      case '/':
        o += escapeSlash ? "\\/" : "/";
        continue;
      case '\b':
        o += "\\b";
        continue;
      case '\f':
        o += "\\f";
        continue;
      case '\n':
        o += "\\n";
        continue;
      case '\r':
        o += "\\r";
        continue;
      case '\t':
        o += "\\t";
        continue;
      default:
        break;
    }
    if (cp < 0x20 || (cp >= 0x80 && cp < 0x10000)) {
      AppendHex(&o, "\\u", cp, 4, upper);
    } else if (cp >= 0x10000) {
      const uint32_t v = cp - 0x10000;
      AppendHex(&o, "\\u", 0xd800 + (v >> 10), 4, upper);
      AppendHex(&o, "\\u", 0xdc00 + (v & 0x3ff), 4, upper);
    } else {
      o += static_cast<char>(cp);
    }
  }
  return o;
}

// Percent-encoding of every byte but the unreserved ones, as a URL's user
// information carries it; 'keepSlash' and 'plusForSpace' give the forms of
// Python's quote and quote_plus.
std::string UrlEncoded(const std::string &s, bool upper, bool keepSlash, bool plusForSpace) {
  std::string o;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 && c < 0x80) {
      o += ch;
    } else if (std::strchr("-._~", c) != nullptr && c != 0) {
      o += ch;
    } else if (c == '/' && keepSlash) {
      o += ch;
    } else if (c == ' ' && plusForSpace) {
      o += '+';
    } else {
      AppendHex(&o, "%", c, 2, upper);
    }
  }
  return o;
}

// The inside of a Python string literal as repr() writes it ('quote' is
// the quotation mark it chose, the only one it escapes). With 'asciiOnly',
// as ascii() writes it: every non-ASCII character escaped. Without it only
// the usual non-printable ones are (C1 controls, no-break space, soft
// hyphen); other non-ASCII text stays as it is.
std::string PythonRepr(const std::vector<uint32_t> &cps, char quote, bool asciiOnly) {
  std::string o;
  for (uint32_t cp : cps) {
    if (cp == '\\' || cp == static_cast<uint32_t>(quote)) {
      o += '\\';
      o += static_cast<char>(cp);
    } else if (cp == '\n') {
      o += "\\n";
    } else if (cp == '\r') {
      o += "\\r";
    } else if (cp == '\t') {
      o += "\\t";
    } else if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa1) || cp == 0xad ||
               (asciiOnly && cp >= 0x80 && cp < 0x100)) {
      AppendHex(&o, "\\x", cp, 2, false);
    } else if (asciiOnly && cp >= 0x100 && cp < 0x10000) {
      AppendHex(&o, "\\u", cp, 4, false);
    } else if (asciiOnly && cp >= 0x10000) {
      AppendHex(&o, "\\U", cp, 8, false);
    } else {
      AppendUtf8(&o, cp);
    }
  }
  return o;
}

// A byte string's repr as Python 2 writes it: every byte outside printable
// ASCII as \x.
std::string BytesRepr(const std::string &s) {
  std::string o;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '\'') {
      o += '\\';
      o += ch;
    } else if (c == '\n') {
      o += "\\n";
    } else if (c == '\r') {
      o += "\\r";
    } else if (c == '\t') {
      o += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      AppendHex(&o, "\\x", c, 2, false);
    } else {
      o += ch;
    }
  }
  return o;
}

std::string Replace(const std::string &s, char what, const char *with) {
  std::string o;
  for (char c : s) {
    if (c == what) {
      o += with;
    } else {
      o += c;
    }
  }
  return o;
}

// A shell word with a backslash before every character a shell would take
// for itself (bash's printf %q, for ASCII).
std::string ShellBackslashed(const std::string &s) {
  std::string o;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || std::isalnum(c) != 0 || (c != 0 && std::strchr("_./:=@%+,-", c) != nullptr)) {
      o += ch;
    } else {
      o += '\\';
      o += ch;
    }
  }
  return o;
}

void MaskAll(std::string &s, const std::string &spelling) {
  for (size_t at = s.find(spelling); at != std::string::npos; at = s.find(spelling, at + 4)) {
    s.replace(at, spelling.size(), "****");
  }
}

uint64_t Window(const char *p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

static_assert(kSecretPieceBytes == sizeof(uint64_t), "a piece is looked up as one word");

}  // namespace

std::string JsonString(const std::string &s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        o += "\\\"";
        break;
      case '\\':
        o += "\\\\";
        break;
      case '\b':
        o += "\\b";
        break;
      case '\f':
        o += "\\f";
        break;
      case '\n':
        o += "\\n";
        break;
      case '\r':
        o += "\\r";
        break;
      case '\t':
        o += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          o += buf;
        } else {
          o += static_cast<char>(c);
        }
    }
  }
  return o + "\"";
}

std::vector<std::string> SecretSpellings(const std::string &secret) {
  std::vector<std::string> all;
  if (secret.empty()) return all;
  auto add = [&all](const std::string &s) {
    if (!s.empty() && std::find(all.begin(), all.end(), s) == all.end()) all.push_back(s);
  };
  add(secret);
  const std::string doc = JsonString(secret);
  add(doc.substr(1, doc.size() - 2));
  add(Replace(doc.substr(1, doc.size() - 2), '/', "\\/"));
  for (bool upper : {false, true}) {
    for (bool keepSlash : {false, true}) {
      for (bool plus : {false, true}) add(UrlEncoded(secret, upper, keepSlash, plus));
    }
  }
  std::vector<uint32_t> cps;
  if (DecodeUtf8(secret, &cps)) {
    for (bool upper : {false, true}) {
      for (bool slash : {false, true}) add(JsonAscii(cps, upper, slash));
    }
    for (char quote : {'\'', '"'}) {
      for (bool asciiOnly : {false, true}) add(PythonRepr(cps, quote, asciiOnly));
    }
  }
  add(BytesRepr(secret));
  add(Replace(secret, '\'', "'\"'\"'"));
  add(Replace(secret, '\'', "'\\''"));
  add(ShellBackslashed(secret));
  return all;
}

namespace {

// 'text' with every line that holds a plain piece of a spelling replaced by
// one note (lines left out one after another share it); 'changed' tells
// whether any line went.
std::string LeaveOutLinesWithPieces(const std::string &text, const std::vector<std::string> &spellings, bool *changed) {
  std::unordered_set<uint64_t> pieces;
  std::vector<const std::string *> shortOnes;
  for (const std::string &sp : spellings) {
    if (sp.size() < kSecretPieceBytes) {
      shortOnes.push_back(&sp);
      continue;
    }
    for (size_t i = 0; i + kSecretPieceBytes <= sp.size(); ++i) pieces.insert(Window(sp.data() + i));
  }
  std::vector<bool> holds(text.size(), false);  // byte i is part of a piece
  bool any = false;
  auto mark = [&](size_t at, size_t n) {
    std::fill(holds.begin() + static_cast<std::ptrdiff_t>(at), holds.begin() + static_cast<std::ptrdiff_t>(at + n),
              true);
    any = true;
  };
  for (size_t i = 0; !pieces.empty() && i + kSecretPieceBytes <= text.size(); ++i) {
    if (pieces.count(Window(text.data() + i)) != 0) mark(i, kSecretPieceBytes);
  }
  for (const std::string *sp : shortOnes) {
    for (size_t at = text.find(*sp); at != std::string::npos; at = text.find(*sp, at + 1)) mark(at, sp->size());
  }
  *changed = any;
  if (!any) return text;
  std::string kept;
  bool lastLeftOut = false;
  for (size_t begin = 0; begin <= text.size();) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const bool leaveOut =
        std::find(holds.begin() + static_cast<std::ptrdiff_t>(begin), holds.begin() + static_cast<std::ptrdiff_t>(end),
                  true) != holds.begin() + static_cast<std::ptrdiff_t>(end);
    if (!leaveOut) {
      kept.append(text, begin, end - begin);
    } else if (!lastLeftOut) {
      kept += kLeftOut;
    }
    const bool newline = end < text.size();
    if (newline && !(leaveOut && lastLeftOut)) kept += '\n';
    lastLeftOut = leaveOut;
    begin = end + 1;
  }
  return kept;
}

}  // namespace

std::string LogSafe(const std::string &text, const std::string &secret) {
  std::string s = text;
  if (!secret.empty()) {
    std::vector<std::string> spellings = SecretSpellings(secret);
    // Longest first: a spelling may hold a shorter one (the escaped form
    // holds a lone backslash), never the other way round.
    std::vector<std::string> byLength = spellings;
    std::stable_sort(byLength.begin(), byLength.end(),
                     [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    for (const std::string &sp : byLength) MaskAll(s, sp);
    // What is left may still be a piece: a password cut short, or spelt in
    // a way not derived here around a piece that is. A line's note, joined
    // to the next line, can form a piece again, so this goes round until
    // nothing is found.
    bool changed = true;
    for (int round = 0; changed && round < 4; ++round) {
      s = LeaveOutLinesWithPieces(s, spellings, &changed);
    }
    if (changed) s = kLeftOut;
  }
  if (s.size() > kLogCap) {
    s.resize(kLogCap);
    s += "...";
  }
  return s;
}

}  // namespace OrvSb
