/*
 * Checks the form of identifiers by their characters alone, without looking anything up.
 */
#include "KryNames.h"

#include <cctype>

bool IsUuid(const std::string &s) {
  if (s.size() != 36) {
    return false;
  }
  for (size_t i = 0; i < s.size(); i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast matters: isxdigit is undefined for the negative values a plain char may hold.
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

// An empty list passes.
bool AreUuids(std::initializer_list<std::string> list) {
  for (const std::string &s : list) {
    if (!IsUuid(s)) {
      return false;
    }
  }
  return true;
}

bool IsSafeOpaqueName(const std::string &s) {
  return s.find_first_of(",|)") == std::string::npos && s.find("uuid=") == std::string::npos;
}
