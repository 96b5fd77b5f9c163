/*
 * Turns the daemons' text replies into records. ForEachLine drops the header lines and gives each
 * remaining line to a parser's callback, which reads whitespace-separated fields in column order.
 * A callback stores its record only after reading the last field it needs; a line that fails
 * earlier is skipped, usually with an Issue, and parsing goes on with the next line. The parsers
 * add to 'out' and 'issues' without clearing them. Route targets, VTEP labels and the status bytes
 * have decoders of their own that work without ForEachLine.
 */
#include "replyParsers.h"

#include <arpa/inet.h>

#include <cstring>
#include <sstream>

namespace LogicalExporter {

namespace {

// Calls 'fn' with a token stream per line after the first 'headers' lines.
template <typename Fn>
void ForEachLine(const std::string &reply, int headers, Fn fn) {
  std::istringstream in(reply);
  std::string line;
  // The condition does the skipping, so the body is empty. When the reply has fewer lines than
  // 'headers', the stream has already failed and 'fn' is never called.
  for (int i = 0; i < headers && std::getline(in, line); i++) {
  }
  while (std::getline(in, line)) {
    std::istringstream tokens(line);
    fn(line, tokens);
  }
}

void Add(Issues &issues, std::string text) { issues.push_back(Issue{std::move(text)}); }

// Reads the next field into 'field', or records 'missing' and returns false.
bool Next(std::istringstream &tokens, std::string &field, Issues &issues, const char *missing) {
  if (tokens >> field) {
    return true;
  }
  Add(issues, missing);
  return false;
}

}  // namespace

void ParsePortStatus(const std::string &reply, StatusMap &out, Issues &issues) {
  ForEachLine(reply, 1, [&](const std::string &, std::istringstream &tokens) {
    std::string id;
    std::string state;
    if (!Next(tokens, id, issues, "Unable to extract logical port uuid")) {
      return;
    }
    if (!(tokens >> state)) {
      Add(issues, "Unable to extract status for " + id);
      return;
    }
    // The comparison is case-sensitive: "up" gives true, while "Up", the word ParseControlStatus
    // looks for, gives false here. A repeated id keeps the state of its last line.
    out[id] = state == "up";
  });
}

void ParseControlStatus(const std::string &reply, const char *noIdText, StatusMap &out, Issues &issues) {
  ForEachLine(reply, 1, [&](const std::string &, std::istringstream &tokens) {
    std::string id;
    std::string unread;
    std::string state;
    if (!(tokens >> id)) {
      Add(issues, noIdText);
      return;
    }
    // A line holding only an id is passed over without an issue; one with two fields gets past
    // this test and is recorded as lacking its control status.
    if (!(tokens >> unread)) {
      return;
    }
    if (!(tokens >> state)) {
      Add(issues, "Unable to extract control status for " + id);
      return;
    }
    out[id] = state == "Up";
  });
}

void ParseMacTable(const std::string &reply, std::vector<MacEntry> &out, Issues &issues) {
  ForEachLine(reply, 1, [&](const std::string &, std::istringstream &tokens) {
    // The first column is read only to step past it; the MAC address, VTEP IP and VTEP MAC come
    // from columns two to four, and further columns are ignored.
    std::string first;
    MacEntry e;
    if (!(tokens >> first)) {
      Add(issues, "Malformed orv-agent cli output");
    }
    if (!Next(tokens, e.mac, issues, "Unable to extract mac address")) {
      return;
    }
    if (!Next(tokens, e.vtepIp, issues, "Unable to extract vtep ip")) {
      return;
    }
    if (!Next(tokens, e.vtepMac, issues, "Unable to extract vtep mac address")) {
      return;
    }
    out.push_back(std::move(e));
  });
}

// Leaves 'out' untouched when it returns false, so a caller's earlier value survives a bad label.
bool ParseVtepLabel(const std::string &text, int32_t &out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    i++;
  }
  // Refuses the empty text and a lone sign, which would otherwise pass the digit loop as 0.
  if (i == text.size()) {
    return false;
  }
  int64_t value = 0;
  for (; i < text.size(); i++) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    value = value * 10 + (text[i] - '0');
    // Checking after each digit keeps 'value' at 2147483648 or less before the next
    // multiplication, so int64_t cannot overflow however long the text is. The extra 1 lets the
    // magnitude of INT32_MIN through.
    if (value > int64_t(INT32_MAX) + 1) {
      return false;
    }
  }
  value = negative ? -value : value;
  // Only the sign settles the boundary: "-2147483648" is accepted, "2147483648" is refused.
  if (value > INT32_MAX || value < INT32_MIN) {
    return false;
  }
  out = static_cast<int32_t>(value);
  return true;
}

void ParseVtepTable(const std::string &reply, std::vector<VtepEntry> &out, Issues &issues) {
  ForEachLine(reply, 1, [&](const std::string &, std::istringstream &tokens) {
    std::string first;
    std::string label;
    VtepEntry e;
    if (!(tokens >> first)) {
      Add(issues, "Malformed orv-agent cli output");
    }
    if (!Next(tokens, label, issues, "Unable to extract vtep label")) {
      return;
    }
    // The label is read as text first because extracting an int from the stream would take 12 from
    // "12x" and leave the rest for the next field.
    if (!ParseVtepLabel(label, e.label)) {
      Add(issues, "Invalid vtep label");
      return;
    }
    if (!Next(tokens, e.vtepIp, issues, "Unable to extract vtep ip")) {
      return;
    }
    if (!Next(tokens, e.vtepMac, issues, "Unable to extract vtep mac address")) {
      return;
    }
    if (!Next(tokens, e.segmentId, issues, "Unable to extract segment id")) {
      return;
    }
    out.push_back(std::move(e));
  });
}

namespace {

// Splits at runs of 'sep'; empty pieces between separators do not count.
std::vector<std::string> SplitRuns(const std::string &text, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : text) {
    if (c == sep) {
      if (!cur.empty()) {
        parts.push_back(cur);
        cur.clear();
      }
    } else {
      cur.push_back(c);
    }
  }
  // The last piece has no separator after it to store it in the loop. With ';', the text ";a;;b"
  // gives "a" and "b".
  if (!cur.empty()) {
    parts.push_back(cur);
  }
  return parts;
}

}  // namespace

void ParseRouteTarget(const std::string &target, std::string &routerId, std::string &filter) {
  routerId.clear();
  filter.clear();
  std::vector<std::string> parts = SplitRuns(target, ';');
  if (parts.empty()) {
    return;
  }
  routerId = parts[0];
  if (parts.size() > 1) {
    std::vector<std::string> kv = SplitRuns(parts[1], '=');
    if (kv.size() == 2 && kv[0] == "network") {
      filter = kv[1];
    }
  }
}

int ConvertToCIDR(uint32_t mask) { return __builtin_popcount(mask); }

void ParseRoutes(const std::string &reply, const std::string &filter, std::vector<RouteEntry> &out, Issues &issues) {
  ForEachLine(reply, 2, [&](const std::string &, std::istringstream &tokens) {
    std::string network;
    std::string mask;
    RouteEntry e;
    if (!Next(tokens, network, issues, "Missing network in orv-agent response")) {
      return;
    }
    if (!Next(tokens, mask, issues, "Missing netmask in orv-agent response")) {
      return;
    }
    struct in_addr addr;
    if (!inet_aton(mask.c_str(), &addr)) {
      Add(issues, "Invalid IP address");
      return;
    }
    e.network = network + "/" + std::to_string(ConvertToCIDR(addr.s_addr));
    if (!filter.empty() && filter != e.network) {
      return;
    }
    if (!Next(tokens, e.nextHop, issues, "Missing gateway in orv-agent response")) {
      return;
    }
    if (!Next(tokens, e.routerPortId, issues, "Missing interface in orv-agent response")) {
      return;
    }
    if (!Next(tokens, e.routeType, issues, "Missing route type in orv-agent response")) {
      return;
    }
    out.push_back(std::move(e));
  });
}

void ParseNeighbours(const std::string &reply, std::vector<ArpEntry> &out, Issues &issues) {
  ForEachLine(reply, 1, [&](const std::string &line, std::istringstream &tokens) {
    // A substring test on the whole line, so "reachable" passes as well. It runs before the fields
    // are read, so other lines, blank ones included, leave no issue.
    if (line.find("reach") == std::string::npos) {
      return;
    }
    std::string f1;
    std::string f2;
    ArpEntry e;
    // The first two fields are only stepped over; the IP address is the third and the MAC address
    // the fourth.
    if (!(tokens >> f1) || !(tokens >> f2)) {
      Add(issues, "RUTD response has incorrect format");
      return;
    }
    if (!Next(tokens, e.ip, issues, "Unable to extract IP Address")) {
      return;
    }
    if (!Next(tokens, e.mac, issues, "Unable to extract MAC Address")) {
      return;
    }
    out.push_back(std::move(e));
  });
}

uint32_t DecodeSoftwareStatus(const uint8_t *data, size_t len) {
  uint32_t value = 1;
  if (data && len) {
    // Fewer than four bytes replace only the start of 'value' in memory. On a little-endian host
    // the bytes 02 01 give 258, and the single byte 00 gives 0; null or empty input leaves 1.
    std::memcpy(&value, data, len < sizeof value ? len : sizeof value);
  }
  return value;
}

}  // namespace LogicalExporter
