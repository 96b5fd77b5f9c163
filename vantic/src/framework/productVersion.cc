/*
 * Turns the text of a version file into a ProductVersionMsg. The constructor runs Load, which
 * hands the file's text to Parse, and falls back to parsing the built-in text, so Get has a
 * message to return. A failed Parse leaves the previous message in place.
 */
#include "framework/productVersion.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "core_types.pb.h"
#include "framework/logger.h"

namespace Vantic {

using ORVChannel::LogArg;

const char ProductVersionProvider::kVersionFile[] = "/opt/dravon/orv_lcp_version";
const char ProductVersionProvider::kDefaultText[] = "1.0.0.0.0.0";

namespace {

// An optional sign and digits, nothing else, within the signed 32-bit
// range; '*out' gets its 32-bit pattern.
bool ParseNumber(const std::string &text, uint32_t *out) {
  size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  // Rejects an empty text and a lone sign, which the digit loop below would let through.
  if (i == text.size()) {
    return false;
  }
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') {
      return false;
    }
  }
  // strtoll tells overflow through errno, so it is cleared first; a value such as 3000000000 fits
  // 64 bits and is caught by the range test instead.
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno != 0 || v < INT32_MIN || v > INT32_MAX) {
    return false;
  }
  *out = static_cast<uint32_t>(static_cast<int32_t>(v));
  return true;
}

}  // namespace

ProductVersionProvider::ProductVersionProvider(const std::string &path) : path_(path) {
  if (!Load()) {
    Parse(kDefaultText);
  }
}

// Defined here because unique_ptr needs the complete message type to delete it, and the header
// only declares that type.
ProductVersionProvider::~ProductVersionProvider() {}

bool ProductVersionProvider::Load() {
  struct stat st;
  // An existing file that cannot be opened passes here and ends as an empty text below.
  if (stat(path_.c_str(), &st) != 0) {
    VANTIC_LOG(LVL_VERBOSE, "File %1 does not exist", LogArg::FromString(path_));
    return false;
  }
  std::string text;
  std::ifstream in(path_, std::ios::binary);
  if (in.is_open()) {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Without a NUL, find gives npos and substr keeps the whole text.
  text = text.substr(0, text.find('\0'));
  if (text.empty()) {
    VANTIC_LOG(LVL_VERBOSE, "File %1 doesn't hold a product version", LogArg::FromString(path_));
    return false;
  }
  return Parse(text);
}

bool ProductVersionProvider::Parse(const std::string &text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t dot = text.find('.', start);
    size_t end = dot == std::string::npos ? text.size() : dot;
    if (end > start) {
      parts.push_back(text.substr(start, end - start));
    }
    // Positions count the parts that remain: 1.2.3.4..77 has five, so 77 becomes the suffix and
    // the build number stays 0.
    start = end + 1;
  }

  uint32_t numbers[6] = {};
  std::string suffix;
  bool legal = parts.size() <= 6;
  for (size_t i = 0; i < parts.size() && i < 6; ++i) {
    if (i == 4) {
      suffix = parts[i];
    } else if (!ParseNumber(parts[i], &numbers[i])) {
      legal = false;
    }
  }
  if (!legal) {
    VANTIC_LOG(LVL_ERROR, "The productVersion %1 is illegal.", LogArg::FromString(text)).AddTag("errorCode:LCP00022");
    return false;
  }

  std::unique_ptr<com::dravon::orv::ProductVersionMsg> msg(new com::dravon::orv::ProductVersionMsg);
  msg->set_major(numbers[0]);
  msg->set_minor(numbers[1]);
  msg->set_maintenance(numbers[2]);
  msg->set_patch(numbers[3]);
  msg->set_suffix(suffix);
  msg->set_build_number(numbers[5]);
  version_ = std::move(msg);
  return true;
}

const com::dravon::orv::ProductVersionMsg &ProductVersionProvider::Get() const { return *version_; }

}  // namespace Vantic
