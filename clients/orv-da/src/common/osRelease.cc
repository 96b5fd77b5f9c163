#include "osRelease.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "daConstants.h"
#include "daUtils.h"

namespace OrvDa {

namespace {

bool IsAsciiAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsKeyStart(char c) { return IsAsciiAlpha(c) || c == '_'; }
bool IsKeyChar(char c) { return IsKeyStart(c) || (c >= '0' && c <= '9'); }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Characters that the shell would read as something else in a bare value.
bool NeedsQuotes(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '"':
    case '\'':
    case '`':
    case '$':
    case ';':
    case '&':
    case '|':
    case '<':
    case '>':
    case '(':
    case ')':
      return true;
    default:
      return false;
  }
}

// Inside double quotes a backslash escapes only these, as in the shell.
bool EscapedInDoubleQuotes(char c) { return c == '\\' || c == '$' || c == '"' || c == '`'; }

// Decodes the 'n' bytes at 'p', one line without its newline, as KEY=value.
// False when the line is no assignment (a comment, blank or malformed).
bool DecodeLine(const char *p, size_t n, std::string &key, std::string &value) {
  while (n > 0 && IsBlank(p[n - 1])) {
    n--;
  }
  size_t i = 0;
  while (i < n && IsBlank(p[i])) {
    i++;
  }
  if (i == n || !IsKeyStart(p[i])) {
    return false;
  }
  size_t keyStart = i;
  while (i < n && IsKeyChar(p[i])) {
    i++;
  }
  if (i == n || p[i] != '=') {
    return false;
  }
  key.assign(p + keyStart, i - keyStart);
  i++;
  value.clear();
  if (i < n && (p[i] == '"' || p[i] == '\'')) {
    char quote = p[i++];
    for (;;) {
      if (i == n) {
        return false;  // no closing quote
      }
      char c = p[i++];
      if (c == quote) {
        // Concatenated strings ("a"'b') are not part of the format.
        return i == n;
      }
      if (quote == '"' && c == '\\' && i < n && EscapedInDoubleQuotes(p[i])) {
        c = p[i++];
      }
      value.push_back(c);
    }
  }
  while (i < n) {
    char c = p[i++];
    if (c == '\\') {
      if (i == n) {
        return false;
      }
      c = p[i++];
    } else if (NeedsQuotes(c)) {
      return false;
    }
    value.push_back(c);
  }
  return true;
}

const std::string *Find(const OsReleaseFields &fields, const char *key) {
  auto it = fields.find(key);
  return it == fields.end() || it->second.empty() ? nullptr : &it->second;
}

}  // namespace

bool DecodeOsRelease(const char *data, size_t size, OsReleaseFields &fields, std::string &error) {
  fields.clear();
  if (size > OS_RELEASE_MAX_SIZE) {
    error = "larger than " + std::to_string(OS_RELEASE_MAX_SIZE) + " bytes";
    return false;
  }
  if (size > 0 && std::memchr(data, '\0', size) != nullptr) {
    error = "holds a NUL byte";
    return false;
  }
  size_t pos = 0;
  std::string key, value;
  while (pos < size) {
    const void *nl = std::memchr(data + pos, '\n', size - pos);
    size_t len = nl ? static_cast<size_t>(static_cast<const char *>(nl) - (data + pos)) : size - pos;
    if (DecodeLine(data + pos, len, key, value)) {
      fields[key] = value;
    }
    pos += len + (nl ? 1 : 0);
  }
  return true;
}

bool ReadOsRelease(const std::string &path, OsReleaseFields &fields, std::string &error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  // One byte more than the bound, so that a larger file is told apart.
  std::vector<char> buf(OS_RELEASE_MAX_SIZE + 1);
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      error = std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  close(fd);
  return DecodeOsRelease(buf.data(), got, fields, error);
}

bool DistributionOf(const OsReleaseFields &fields, std::string &name, std::string &version) {
  const std::string *id = Find(fields, "ID");
  const std::string *pretty = Find(fields, "NAME");
  if (!id && !pretty) {
    return false;
  }
  const std::string *versionId = Find(fields, "VERSION_ID");
  version = versionId ? *versionId : "";
  // The file's own ID first, then the families it names, closest first.
  std::string ids = id ? *id : "";
  if (const std::string *like = Find(fields, "ID_LIKE")) {
    ids += " " + *like;
  }
  for (const std::string &word : SplitWords(ids)) {
    if (word == "ubuntu" || word == "debian") {
      name = KVM_HOST_UBUNTU;
      return true;
    }
    if (word == "rhel") {
      name = KVM_HOST_RHEL;
      return true;
    }
  }
  name = pretty ? *pretty : *id;
  return true;
}

}  // namespace OrvDa
