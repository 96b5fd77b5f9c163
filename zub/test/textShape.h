// Shape checks of texts in test expectations (kept off std::regex, which is
// slow to compile).
#ifndef ZUB_TEST_TEXT_SHAPE_H
#define ZUB_TEST_TEXT_SHAPE_H

#include <cctype>
#include <string>

namespace zubtest {

// 'shape' is literal except '9' (a decimal digit) and 'f' (a lower-case hex
// digit).
inline bool HasShape(const std::string &text, const std::string &shape) {
  if (text.size() != shape.size()) {
    return false;
  }
  for (size_t i = 0; i < text.size(); i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool ok = shape[i] == '9'   ? std::isdigit(c) != 0
              : shape[i] == 'f' ? (std::isdigit(c) || (c >= 'a' && c <= 'f'))
                                : c == static_cast<unsigned char>(shape[i]);
    if (!ok) {
      return false;
    }
  }
  return true;
}

// An RFC 5424 timestamp as the logger writes it.
inline bool IsTimestamp(const std::string &ts) {
  const std::string base = "9999-99-99T99:99:99.999999";
  if (ts.size() == base.size() + 1) {
    return HasShape(ts, base + "Z");
  }
  return HasShape(ts, base + "+99:99") || HasShape(ts, base + "-99:99");
}

// A lower-case version-4 UUID text.
inline bool IsUuid4(const std::string &s) {
  return HasShape(s, "ffffffff-ffff-4fff-ffff-ffffffffffff") && std::string("89ab").find(s[19]) != std::string::npos;
}

// Splits "<PRI>1 TIMESTAMP REST" into its timestamp and the rest; false when
// the record does not start with 'head' (e.g. "<179>1 ").
inline bool SplitRecord(const std::string &record, const std::string &head, std::string &ts, std::string &rest) {
  if (record.compare(0, head.size(), head) != 0) {
    return false;
  }
  size_t sp = record.find(' ', head.size());
  if (sp == std::string::npos) {
    return false;
  }
  ts = record.substr(head.size(), sp - head.size());
  rest = record.substr(sp + 1);
  return IsTimestamp(ts);
}

}  // namespace zubtest

#endif
