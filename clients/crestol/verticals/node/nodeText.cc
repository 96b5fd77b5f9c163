// Boost's JSON reader names the bind placeholders unqualified, so it needs
// them in the global namespace: Boost's own switch keeps them there, without
// the deprecation note its headers print otherwise. It must come before any
// header that includes them.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include "nodeText.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace NodeText {

namespace pt = boost::property_tree;

// Turns the text of kernel files, network configuration and command output into plain values,
// without opening files or logging. The parsers cut text with SplitEvery, which keeps empty
// fields, or SplitRuns, which treats a run of separators as one, and then convert fields with the
// prefix number readers. Rows that do not fit are skipped, counted or handed back, so that the
// caller can log them. The JSON parsers first pass through ReadTree, which bounds the nesting and
// turns the reader's exceptions into error codes.
StringList SplitEvery(const std::string &text, char sep) {
  StringList out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Separators at either end still produce an empty field: " a  b " split on spaces gives "", "a",
// "b", "". Callers that count or index fields therefore trim first.
StringList SplitRuns(const std::string &text, const char *seps) {
  StringList out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find_first_of(seps, start);
    if (at == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    size_t next = text.find_first_not_of(seps, at);
    if (next == std::string::npos) {
      out.emplace_back();
      return out;
    }
    start = next;
  }
}

std::string Trim(const std::string &text) {
  size_t b = 0, e = text.size();
  // The cast matters because isspace is undefined for negative values, which a plain char above
  // 127 can have.
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) {
    ++b;
  }
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) {
    --e;
  }
  return text.substr(b, e - b);
}

// A final newline adds no empty last line, unlike SplitEvery on '\n'. Empty text gives no lines.
StringList Lines(const std::string &text) {
  StringList out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    out.push_back(line);
  }
  return out;
}

namespace {

size_t SkipSpace(const std::string &text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
    ++i;
  }
  return i;
}

// Digits from 'i' into 'out'; false on none or on overflow of 'limit'.
bool Digits(const std::string &text, size_t i, uint64_t limit, uint64_t *out) {
  uint64_t v = 0;
  size_t first = i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    unsigned d = static_cast<unsigned>(text[i] - '0');
    // Tests for overflow before multiplying. With a limit of 25 and v = 2, the digit 5 passes
    // because (25 - 5) / 10 is 2, and the digit 6 fails because (25 - 6) / 10 is 1.
    if (v > (limit - d) / 10) {
      return false;
    }
    v = v * 10 + d;
  }
  *out = v;
  return i > first;
}

}  // namespace

bool ParseInt64Prefix(const std::string &text, int64_t *out) {
  size_t i = SkipSpace(text);
  bool neg = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    neg = text[i] == '-';
    ++i;
  }
  const uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v;
  // The negative range reaches one further than the positive one, hence max + 1. Negation is done
  // on the unsigned value, because the magnitude of the smallest int64 does not fit in a signed
  // one.
  if (!Digits(text, i, neg ? max + 1 : max, &v)) {
    return false;
  }
  *out = neg ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
  return true;
}

// No sign is accepted: "-1" and "+1" both fail, as the first character after the spaces must be a
// digit.
bool ParseU64Prefix(const std::string &text, uint64_t *out) {
  return Digits(text, SkipSpace(text), std::numeric_limits<uint64_t>::max(), out);
}

bool NodeTypeValue(const std::string &issueFile, std::string *value) {
  bool found = false;
  for (const std::string &line : Lines(issueFile)) {
    StringList f = SplitEvery(line, ':');
    // Exactly one colon is required, so a value with a colon in it is passed over. If the key
    // occurs twice, the last one wins.
    if (f.size() == 2 && Trim(f[0]) == "node-type") {
      *value = Trim(f[1]);
      found = true;
    }
  }
  return found;
}

LoadAverage ParseLoadAverage(const std::string &firstLine) {
  LoadAverage r;
  std::istringstream in(firstLine);
  // The count is tested first, which keeps the index inside the array and stops before the later
  // fields of the line.
  while (r.count < 3 && in >> r.value[r.count]) {
    ++r.count;
  }
  return r;
}

MemInfo ParseMemInfo(const std::string &text) {
  MemInfo r;
  for (const std::string &line : Lines(text)) {
    StringList f = SplitEvery(line, ':');
    if (f.size() != 2) {
      r.unsplit.push_back(line);
      continue;
    }
    std::string key = Trim(f[0]), value = Trim(f[1]);
    // Removes the unit wherever it occurs, so "8000 kB" becomes "8000"; values without a unit pass
    // unchanged.
    for (size_t at; (at = value.find(" kB")) != std::string::npos;) {
      value.erase(at, 3);
    }
    uint64_t n;
    if (!ParseU64Prefix(value, &n)) {
      r.notNumber.push_back(value);
      continue;
    }
    r.values[key] = n;
  }
  return r;
}

Uptime ParseUptime(const std::string &firstLine) {
  Uptime r;
  for (const std::string &token : SplitEvery(firstLine, ' ')) {
    uint64_t n;
    // The first character is tested because ParseU64Prefix would skip leading white space. Two
    // spaces in a row give an empty token, which ends the parse but keeps the numbers found so
    // far.
    if (token.empty() || !(token[0] >= '0' && token[0] <= '9') || !ParseU64Prefix(token, &n)) {
      r.badToken = true;
      break;
    }
    r.numbers.push_back(n);
  }
  return r;
}

CpuInfo ParseCpuInfo(const std::string &text) {
  CpuInfo r;
  for (const std::string &line : Lines(text)) {
    StringList f = SplitEvery(line, ':');
    if (f.size() != 2 || Trim(f[0]) != "processor") {
      continue;
    }
    std::string value = Trim(f[1]);
    int64_t n;
    // The processor's own number is only checked, not used: the result is how many such lines
    // there are.
    if (!ParseInt64Prefix(value, &n) || n < std::numeric_limits<int32_t>::min() ||
        n > std::numeric_limits<int32_t>::max()) {
      r.bad = true;
      r.badValue = value;
      return r;
    }
    ++r.count;
  }
  return r;
}

std::vector<FileSystem> ParseDiskUsage(const std::string &text) {
  std::vector<FileSystem> out;
  for (const std::string &line : SplitEvery(text, '\n')) {
    StringList f = SplitRuns(line, " ");
    // A row needs seven fields, with the mount point at index 6. "/dev/sda1 ext4 1000 400 600 40%
    // /" gives total 1000, used 400 and mount point "/". The empty piece after the last newline
    // has one field and drops out here.
    if (f.size() <= 6 || f[0] == "Filesystem") {
      continue;
    }
    FileSystem fs;
    if (ParseU64Prefix(f[2], &fs.total) && ParseU64Prefix(f[3], &fs.used)) {
      fs.parsed = true;
      fs.device = f[0];
      fs.type = f[1];
      fs.mountPoint = f[6];
    } else {
      fs.device = f[0];  // named in the caller's log line only
    }
    out.push_back(fs);
  }
  return out;
}

RegularStringMap ParseDebianInterfaces(const std::string &text) {
  RegularStringMap modes;
  for (const std::string &line : Lines(text)) {
    if (line.find('#') != std::string::npos) {
      continue;
    }
    StringList f = SplitRuns(Trim(line), " \t");
    if (f.size() < 4) {
      continue;
    }
    // "iface eth0 inet static" stores static under eth0. An inet6 line does not match, so it
    // cannot overwrite the IPv4 mode.
    if (Trim(f[0]) == "iface" && Trim(f[2]) == "inet") {
      modes[Trim(f[1])] = Trim(f[3]);
    }
  }
  return modes;
}

// Quotes are removed, so BOOTPROTO="dhcp" gives dhcp, and the last such line wins. An empty value
// still sets found, which is how the caller tells it from a missing line.
std::string ParseRhelBootProto(const std::string &text, bool *found) {
  std::string value;
  *found = false;
  for (const std::string &line : Lines(text)) {
    if (line.find('#') != std::string::npos) {
      continue;
    }
    StringList f = SplitEvery(line, '=');
    if (f.size() != 2 || Trim(f[0]).find("BOOTPROTO") == std::string::npos) {
      continue;
    }
    value.clear();
    for (char c : Trim(f[1])) {
      if (c != '"') {
        value.push_back(c);
      }
    }
    *found = true;
  }
  return value;
}

StringList NetDevNames(const std::string &text) {
  StringList names;
  for (const std::string &line : Lines(text)) {
    StringList f = SplitEvery(line, ':');
    // The two heading lines of /proc/net/dev contain no colon and drop out here.
    if (f.size() == 2) {
      names.push_back(Trim(f[0]));
    }
  }
  return names;
}

NetDevCounters ParseNetDev(const std::string &text) {
  // Positions in the 16 numbers after the colon: 0 to 7 are received, 8 to 15 transmitted. The
  // gaps, such as 4 and 12, are counters that are not reported.
  static const struct {
    size_t field;
    const char *name;
  } kKept[] = {{0, "rx_bytes"},    {1, "rx_packets"}, {2, "rx_errors"},  {3, "rx_dropped"},
               {5, "rx_frame"},    {8, "tx_bytes"},   {9, "tx_packets"}, {10, "tx_errors"},
               {11, "tx_dropped"}, {13, "tx_colls"},  {14, "tx_carrier"}};
  NetDevCounters r;
  for (const std::string &line : Lines(text)) {
    StringList f = SplitEvery(line, ':');
    if (f.size() != 2) {
      continue;
    }
    std::string name = Trim(f[0]);
    if (name.empty()) {
      ++r.emptyNames;
      continue;
    }
    // Without the trim, the padding after the colon would add an empty field and the row would
    // fail the count of 16.
    StringList fields = SplitRuns(Trim(f[1]), " \t");
    if (fields.size() != 16) {
      ++r.badFieldCount;
      continue;
    }
    RegularStringMap &m = r.counters[name];
    for (const auto &k : kKept) {
      // Counters stay as text here; Add_stat converts them when they are stored.
      m[k.name] = fields[k.field];
    }
  }
  return r;
}

namespace {

// The JSON reader descends once per nesting level; bound it so that hostile
// output cannot exhaust the stack.
bool NestingWithin(const std::string &json, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (inString) {
      // Skips the escaped character, so that \" does not end the string and brackets later in it
      // are not counted.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) {
        return false;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// A depth of 64 is accepted, and the 65th open bracket is refused.
const int kMaxNesting = 64;

bool ReadTree(const std::string &json, pt::ptree *tree, JsonError *error, std::string *errorText) {
  if (!NestingWithin(json, kMaxNesting)) {
    *error = JsonError::SYNTAX;
    *errorText = "nesting too deep";
    return false;
  }
  try {
    std::istringstream in(json);
    pt::read_json(in, *tree);
    return true;
  } catch (const pt::json_parser_error &e) {
    *error = JsonError::SYNTAX;
    *errorText = e.what();
  } catch (const pt::ptree_bad_path &e) {
    *error = JsonError::MISSING_ID;
    *errorText = e.what();
  } catch (const pt::ptree_bad_data &e) {
    *error = JsonError::BAD_DATA;
    *errorText = e.what();
  }
  return false;
}

}  // namespace

EdgeListing ParseEdgeListing(const std::string &json, const char *idMember) {
  EdgeListing r;
  pt::ptree tree;
  if (!ReadTree(json, &tree, &r.error, &r.errorText)) {
    return r;
  }
  try {
    for (const auto &child : tree) {
      // The null separator makes the member name a single key; with the default separator, a dot
      // in it would be taken as a path into nested objects.
      std::string id = child.second.get<std::string>(pt::ptree::path_type(idMember, '\0'));
      if (id.empty()) {
        ++r.emptyIds;
        continue;
      }
      // An id that occurs twice is listed twice in order but has one map entry, where later
      // members overwrite earlier ones.
      r.order.push_back(id);
      RegularStringMap &members = r.map[id];
      for (const auto &member : child.second) {
        if (member.first.empty()) {
          ++r.emptyKeys;
          continue;
        }
        members[member.first] = member.second.data();
      }
    }
  } catch (const pt::ptree_bad_path &e) {
    // A missing id ends the listing. Entries read before it stay in the result, so the caller must
    // check error before relying on the listing being whole.
    r.error = JsonError::MISSING_ID;
    r.errorText = e.what();
  } catch (const pt::ptree_bad_data &e) {
    r.error = JsonError::BAD_DATA;
    r.errorText = e.what();
  }
  return r;
}

EdgeStats ParseEdgeStats(const std::string &json) {
  EdgeStats r;
  pt::ptree tree;
  if (!ReadTree(json, &tree, &r.error, &r.errorText)) {
    return r;
  }
  for (const auto &member : tree) {
    std::string key;
    for (char c : member.first) {
      // Quote characters inside a key are dropped, so that the counter is found under its plain
      // name.
      if (c != '"') {
        key.push_back(c);
      }
    }
    if (!key.empty()) {
      r.counters[key] = member.second.data();
    }
  }
  return r;
}

// Makes one shell word in which nothing is expanded. A single quote cannot appear inside single
// quotes, so the quoting is closed, an escaped quote added and the quoting reopened: it's becomes
// 'it'\''s'. An empty word gives '' and still counts as an argument.
std::string ShellQuote(const std::string &word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

}  // namespace NodeText
