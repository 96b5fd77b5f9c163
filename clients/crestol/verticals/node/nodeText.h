// Decoders of the node's own text sources: /proc files, the disk-usage
// listing, the node description and network configuration files, the kernel
// counter table and the edge data-path tool's JSON. Each one is a pure
// function from the text to a result; none logs or touches the system, so
// the vertical decides what a failure means and tests and the fuzz target
// can drive them with any bytes.
#ifndef CRESTOL_NODE_NODE_TEXT_H
#define CRESTOL_NODE_NODE_TEXT_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace NodeText {

using StringList = std::vector<std::string>;
using RegularStringMap = std::map<std::string, std::string>;
using NestedStringMap = std::map<std::string, RegularStringMap>;

// Splits at every 'sep'; empty pieces are kept ("a::b" gives three).
StringList SplitEvery(const std::string &text, char sep);
// Splits at runs of the characters of 'seps'; a leading or trailing run
// gives an empty first or last field.
StringList SplitRuns(const std::string &text, const char *seps);
std::string Trim(const std::string &text);
// The text cut into lines at "\n"; a last line without "\n" counts.
StringList Lines(const std::string &text);

// A signed decimal at the start of 'text', leading white space skipped and
// anything after the digits ignored. False on no digits or out of range.
bool ParseInt64Prefix(const std::string &text, int64_t *out);
// An unsigned decimal at the start of 'text' (leading white space
// skipped, no sign). False on no digits or out of range.
bool ParseU64Prefix(const std::string &text, uint64_t *out);

// The value of the last "node-type : value" line, trimmed, in '*value';
// false when the file has no such line.
bool NodeTypeValue(const std::string &issueFile, std::string *value);

struct LoadAverage {
  int count = 0;  // numbers read, at most 3
  float value[3] = {0, 0, 0};
};
LoadAverage ParseLoadAverage(const std::string &firstLine);

struct MemInfo {
  std::map<std::string, uint64_t> values;
  StringList unsplit;    // lines without exactly one colon
  StringList notNumber;  // values that are not numbers
};
MemInfo ParseMemInfo(const std::string &text);

struct Uptime {
  std::vector<uint64_t> numbers;
  bool badToken = false;  // reading stopped at a token without a number
};
Uptime ParseUptime(const std::string &firstLine);

struct CpuInfo {
  int count = 0;
  bool bad = false;  // a processor value that is not a number; count unusable
  std::string badValue;
};
CpuInfo ParseCpuInfo(const std::string &text);

struct FileSystem {
  bool parsed = false;
  std::string device, type, mountPoint;
  uint64_t total = 0, used = 0;
};
std::vector<FileSystem> ParseDiskUsage(const std::string &text);

// Interface name -> configuration method from "iface NAME inet METHOD".
RegularStringMap ParseDebianInterfaces(const std::string &text);
// The unquoted value of the last BOOTPROTO line; 'found' tells if any.
std::string ParseRhelBootProto(const std::string &text, bool *found);

// The interface names of the kernel counter table, in file order.
StringList NetDevNames(const std::string &text);
struct NetDevCounters {
  NestedStringMap counters;  // name -> the eleven kept counter texts
  int emptyNames = 0;        // data lines with an empty name
  int badFieldCount = 0;     // data lines without sixteen fields
};
NetDevCounters ParseNetDev(const std::string &text);

// The edge tool's listing: interface id (member 'idMember') -> member key
// -> member text.
enum class JsonError { NONE, SYNTAX, MISSING_ID, BAD_DATA };
struct EdgeListing {
  JsonError error = JsonError::NONE;
  std::string errorText;
  StringList order;  // ids in document order, as listed (empty ones left out)
  NestedStringMap map;
  int emptyIds = 0;
  int emptyKeys = 0;
};
EdgeListing ParseEdgeListing(const std::string &json, const char *idMember);

// One port's statistics: counter name (double quotes removed) -> text.
struct EdgeStats {
  JsonError error = JsonError::NONE;
  std::string errorText;
  RegularStringMap counters;
};
EdgeStats ParseEdgeStats(const std::string &json);

// 'word' as one shell word that the shell takes literally.
std::string ShellQuote(const std::string &word);

}  // namespace NodeText

#endif
