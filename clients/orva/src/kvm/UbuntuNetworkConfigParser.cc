#include "UbuntuNetworkConfigParser.h"

#include <vector>

#include "HostCommands.h"
#include "Logger.h"
#include "Util.h"

const char *const UbuntuNetworkConfigParser::IFCFG_FILE_UBUNTU = "/etc/network/interfaces";

namespace {

const char *const kIndent = "    ";
// What ifupdown takes for white space (isspace).
const char *const kBlanks = " \t\r\n\v\f";

// Words of a line as ifupdown reads it: any run of blanks and tabs (and
// other white space) separates them.
std::vector<std::string> Words(const std::string &text) {
  std::vector<std::string> words;
  size_t at = 0;
  for (;;) {
    at = text.find_first_not_of(kBlanks, at);
    if (at == std::string::npos) {
      return words;
    }
    size_t end = text.find_first_of(kBlanks, at);
    words.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) {
      return words;
    }
    at = end;
  }
}

bool EndsContinued(const std::string &physical) {
  size_t last = physical.find_last_not_of(kBlanks);
  return last != std::string::npos && physical[last] == '\\';
}

bool IsComment(const std::string &physical) {
  size_t first = physical.find_first_not_of(kBlanks);
  return first != std::string::npos && physical[first] == '#';
}

// The file's lines as ifupdown reads them: a line whose last character is
// a backslash goes on in the next one (a comment never does). Each entry
// holds the physical lines of one logical line joined by "\n", as read.
std::vector<std::string> LogicalLines(const std::string &in) {
  std::vector<std::string> out;
  bool continued = false;
  for (const auto &physical : NetworkConfigParser::Lines(in)) {
    if (continued) {
      out.back() += "\n" + physical;
    } else {
      out.push_back(physical);
    }
    continued = (continued || !IsComment(physical)) && EndsContinued(physical);
  }
  return out;
}

// The methods of the inet family that ifupdown knows; any other makes it
// refuse the whole file ("unknown or no method").
bool IsInetMethod(const std::string &word) {
  for (const char *method : {"loopback", "static", "manual", "dhcp", "bootp", "tunnel", "ppp", "wvdial", "ipv4ll"}) {
    if (word == method) {
      return true;
    }
  }
  return false;
}

// Top-level words of interfaces(5) that end an iface stanza besides the
// next "iface"; "auto" lines are handled where they stand.
bool IsTopLevel(const std::string &word) {
  return word == "mapping" || word == "source" || word == "source-directory" || word == "rename" ||
         word == "no-auto-down" || word == "no-scripts" || word.compare(0, 6, "allow-") == 0;
}

// One logical line with its trimmed copy and its words; recognition works
// on the trimmed copy, with continuations joined, only.
struct Line {
  explicit Line(const std::string &text) : raw(text) {
    std::string joined;
    size_t start = 0;
    bool comment = IsComment(text);
    for (;;) {
      size_t end = text.find('\n', start);
      std::string physical = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // The backslash goes, also at the end of the file, as for ifupdown.
      if (!comment && EndsContinued(physical)) {
        physical.erase(physical.find_last_not_of(kBlanks));
      }
      joined += physical;
      if (end == std::string::npos) {
        break;
      }
      start = end + 1;
    }
    trimmed = Util::Trim(joined, kBlanks);
    fields = Words(trimmed);
  }
  // ifupdown matches a line's first word whole: "autoconf 1" is an option.
  bool IsAuto() const { return !fields.empty() && fields[0] == "auto"; }
  // ifupdown ignores words after the method (with a warning).
  bool IsHeader() const { return fields.size() >= 4 && fields[0] == "iface"; }
  // The stanza of an interface is its IPv4 one: a stanza of another family
  // ("inet6") is another stanza, kept as it is.
  bool IsHeaderOf(const std::string &name) const { return IsHeader() && fields[1] == name && fields[2] == "inet"; }
  // A line that ends the stanza it stands in: a header or a top-level word.
  bool EndsStanza() const { return IsHeader() || (!fields.empty() && IsTopLevel(fields[0])); }
  bool IsOption() const { return fields.size() == 2; }
  bool IsOption(const char *keyword) const { return IsOption() && fields[0] == keyword; }

  std::string raw;
  std::string trimmed;
  std::vector<std::string> fields;
};

// Whether the last line of 'out' (lines ending in "\n") goes on in the next
// one, as LogicalLines reads it: in the run of lines ending in a backslash
// that closes 'out', a comment goes on only after a line that does.
bool LastLineContinues(const std::string &out) {
  size_t end = out.size();
  bool continues = false;
  while (end >= 2 && out[end - 1] == '\n') {
    size_t start = out.rfind('\n', end - 2);
    start = start == std::string::npos ? 0 : start + 1;
    const std::string physical = out.substr(start, end - 1 - start);
    if (!EndsContinued(physical)) {
      break;
    }
    continues = continues || !IsComment(physical);
    end = start;
  }
  return continues;
}

// Appends 'text' to 'out' as lines of their own: a last line of 'out' that
// continues would otherwise swallow the first of them.
void Append(std::string &out, const std::string &text) {
  if (!text.empty() && LastLineContinues(out)) {
    out += "\n";
  }
  out += text;
}

// Puts 'line' after 'out' as a line of its own. The way back may write a
// file's last line, continued at the end of the file, ahead of lines that
// stood before it; it must not take them into its value.
void PutApart(std::string &out, const std::string &line) { Append(out, line + "\n"); }

std::string ReplaceAll(const std::string &text, const std::string &from, const std::string &to) {
  if (from.empty()) {
    return text;
  }
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(from, start);
    if (at == std::string::npos) {
      return out + text.substr(start);
    }
    out += text.substr(start, at - start) + to;
    start = at + from.size();
  }
}

// The header 'l' with its method (word 3) replaced by 'method' and its
// other bytes kept, so that the way back can give the NIC its own line
// again; a header continued over lines is written anew.
std::string WithMethod(const Line &l, const std::string &name, const std::string &method) {
  if (l.raw.find('\n') == std::string::npos) {
    size_t at = 0;
    for (int word = 0; word < 4; word++) {
      at = l.raw.find_first_not_of(kBlanks, at);
      size_t end = l.raw.find_first_of(kBlanks, at);
      if (word == 3) {
        return l.raw.substr(0, at) + method + (end == std::string::npos ? "" : l.raw.substr(end));
      }
      at = end;
    }
  }
  return "iface " + name + " inet " + method;
}

// Whether some stanza of 'interface' already holds a saved MTU line.
bool HasSavedMtu(const std::vector<std::string> &lines, const std::string &interface) {
  bool target = false;
  for (const auto &text : lines) {
    Line l(text);
    if (l.EndsStanza()) {
      target = l.IsHeaderOf(interface);
    } else if (target && l.IsOption("#mtu")) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string UbuntuNetworkConfigParser::ApplyInterfaceConfigText(const std::string &in, const std::string &interface,
                                                                bool isDelete, const std::string &mtu, bool isStatic,
                                                                const std::string &ip, const std::string &gateway,
                                                                const std::string &netmask, bool &found) {
  std::string out;
  bool target = false;
  found = false;
  for (const auto &text : LogicalLines(in)) {
    Line l(text);
    if (l.IsHeaderOf(interface)) {
      if (!isDelete) {
        Put(out, "iface " + interface + (isStatic ? " inet static" : " inet dhcp"));
        if (isStatic && l.fields[3] == "dhcp") {
          Put(out, kIndent + std::string("address ") + ip);
          if (!gateway.empty()) {
            Put(out, kIndent + std::string("gateway ") + gateway);
          }
          Put(out, kIndent + std::string("netmask ") + netmask);
        }
      }
      target = found = true;
      continue;
    }
    if (l.EndsStanza()) {
      target = false;
    }
    if (!isDelete) {
      if (target && l.IsOption()) {
        const std::string &kw = l.fields[0];
        if (kw == "address") {
          if (isStatic) {
            Put(out, kIndent + std::string("address ") + ip);
          }
          continue;
        }
        if (kw == "gateway") {
          if (isStatic && !gateway.empty()) {
            Put(out, kIndent + std::string("gateway ") + gateway);
          }
          continue;
        }
        if (kw == "netmask") {
          if (isStatic) {
            Put(out, kIndent + std::string("netmask ") + netmask);
          }
          continue;
        }
        if (kw == "mtu" && !mtu.empty()) {
          Put(out, kIndent + std::string("mtu ") + mtu);
          continue;
        }
      }
      Put(out, l.raw);
      continue;
    }
    if (l.IsAuto()) {
      if (l.fields.size() == 2 && l.fields[1] == interface) {
        continue;
      }
      Put(out, l.raw);
      continue;
    }
    if (!target) {
      Put(out, l.raw);
    }
  }
  if (!found && !isDelete) {
    std::string stanza;
    Put(stanza, "auto " + interface);
    if (isStatic) {
      Put(stanza, "iface " + interface + " inet static");
      Put(stanza, kIndent + std::string("address ") + ip);
      if (!gateway.empty()) {
        Put(stanza, kIndent + std::string("gateway ") + gateway);
      }
      Put(stanza, kIndent + std::string("netmask ") + netmask);
    } else {
      Put(stanza, "iface " + interface + " inet dhcp");
    }
    if (!mtu.empty()) {
      Put(stanza, kIndent + std::string("mtu ") + mtu);
    }
    Put(stanza, "up ifconfig " + interface + " up");
    Append(out, stanza);
  }
  return out;
}

int UbuntuNetworkConfigParser::ReadInterfaceConfig(const std::string &in, const std::string &interface, bool &isStatic,
                                                   std::string &mtu, std::string &ip, std::string &netmask) {
  std::string error;
  return ReadInterfaceConfig(in, interface, isStatic, mtu, ip, netmask, error);
}

int UbuntuNetworkConfigParser::ReadInterfaceConfig(const std::string &in, const std::string &interface, bool &isStatic,
                                                   std::string &mtu, std::string &ip, std::string &netmask,
                                                   std::string &error) {
  bool target = false;
  bool found = false;
  std::string address, mask, family, method;
  for (const auto &text : LogicalLines(in)) {
    Line l(text);
    if (l.IsHeaderOf(interface)) {
      if (found) {
        return -1;
      }
      method = l.fields[3];
      isStatic = method != "dhcp";
      found = target = true;
      continue;
    }
    if (l.EndsStanza()) {
      target = false;
      if (l.IsHeader() && l.fields[1] == interface && family.empty()) {
        family = l.fields[2];
      }
      continue;
    }
    if (target && l.IsOption()) {
      if (l.fields[0] == "address") {
        address = l.fields[1];
      } else if (l.fields[0] == "netmask") {
        mask = l.fields[1];
      } else if (l.fields[0] == "mtu") {
        mtu = l.fields[1];
      }
    }
  }
  if (!found) {
    if (!family.empty()) {
      error = "interface " + interface + " has no inet stanza, only one of family " + family;
    }
    return 0;
  }
  // A stanza moved with such a method would not read back the same: a
  // method that ends in a backslash continues the header written after it.
  if (!IsInetMethod(method)) {
    error = "interface " + interface + " has method [" + Printable(method) + "], which ifupdown does not know";
    return -3;
  }
  // As ifupdown: "address A/N" gives the mask unless a netmask line does;
  // a netmask may be a prefix length too.
  size_t slash = address.find('/');
  ip = address.substr(0, slash);
  std::string given = mask.empty() && slash != std::string::npos ? address.substr(slash + 1) : mask;
  if ((slash != std::string::npos && !DottedMask(address.substr(slash + 1), netmask)) ||
      (!given.empty() && !DottedMask(given, netmask))) {
    error = "cannot read the address [" + Printable(address) + "] or netmask [" + Printable(mask) + "] of interface " +
            interface + ": neither a prefix length nor a dotted mask";
    netmask.clear();
    return -2;
  }
  if (given.empty()) {
    netmask.clear();
  }
  return 1;
}

std::string UbuntuNetworkConfigParser::MigrateText(const std::string &in, const std::string &pnic,
                                                   const std::string &mgmtInterface) {
  std::string main, mgmt;
  bool target = false;
  for (const auto &text : LogicalLines(in)) {
    Line l(text);
    if (l.IsHeaderOf(pnic)) {
      Put(main, WithMethod(l, pnic, "manual"));
      Put(mgmt, "auto " + mgmtInterface);
      Put(mgmt, "iface " + mgmtInterface + " inet " + l.fields[3]);
      target = true;
      continue;
    }
    if (l.EndsStanza()) {
      target = false;
    }
    if (!target) {
      Put(main, l.raw);
      continue;
    }
    if (l.IsAuto()) {
      Put(main, l.raw);
    } else if (l.IsOption("address") || l.IsOption("gateway") || l.IsOption("netmask")) {
      Put(mgmt, l.raw);
    } else if (l.IsOption("mtu")) {
      Put(main, l.raw);
      Put(mgmt, "#mtu " + l.fields[1]);
    } else {
      Put(main, l.raw);
      Put(mgmt, ReplaceAll(l.raw, pnic, mgmtInterface));
    }
  }
  Append(main, mgmt);
  return main;
}

namespace {

// The NIC's stanza as it was before the move, from what the move left: the
// NIC's stanza in place ('nic', its header first) and the management
// stanza ('mgmt', its header first). Both keep the stanza's lines in their
// order: the NIC's the lines that stayed (each comment, blank and other
// line, "auto" and "mtu" lines), the port's the moved address lines, a
// "#mtu" line for each "mtu" line and a renamed copy of each other line.
// Walking the port's lines, a copy or a "#mtu" line takes the NIC's own
// line (its bytes as they were) with the NIC's lines before it; a moved
// line is written as it stands, and a line added to the port's stanza
// since is written renamed.
//
// The "#mtu" lines are the NIC's own MTU settings from before the move;
// its "mtu" lines are what the switch wrote since (the switch's MTU is
// written into the NIC's stanza, the saved one stays in the port's). Each
// "#mtu" line takes the NIC's next unused "mtu" line, its bytes kept when
// the value is still the NIC's own and its value set back otherwise, or
// is written anew; an "mtu" line that no saved one takes was the switch's
// alone and goes.
void RestoredStanza(const std::vector<Line> &nic, const std::vector<Line> &mgmt, const std::string &pnic,
                    const std::string &mgmtInterface, std::string &out) {
  const std::string method = mgmt[0].fields[3];
  PutApart(
      out, nic.empty() ? ReplaceAll(mgmt[0].raw, mgmtInterface, pnic) : WithMethod(nic[0], pnic, method));
  size_t next = 1;
  auto takeUpTo = [&](size_t k) {
    for (; next <= k; next++) {
      if (!nic[next].IsOption("mtu")) {
        PutApart(out, nic[next].raw);
      }
    }
  };
  // The first of the NIC's lines from 'next' on whose renamed copy 'l' is.
  auto copyOf = [&](const Line &l) {
    size_t k = next;
    for (; k < nic.size(); k++) {
      const Line &n = nic[k];
      if (!n.IsAuto() && !n.IsOption("mtu") && ReplaceAll(n.raw, pnic, mgmtInterface) == l.raw) {
        break;
      }
    }
    return k;
  };
  size_t mtuLine = 1;
  for (size_t m = 1; m < mgmt.size(); m++) {
    const Line &l = mgmt[m];
    if (l.IsOption("address") || l.IsOption("gateway") || l.IsOption("netmask")) {
      PutApart(out, l.raw);
      continue;
    }
    bool saved = false;
    if (l.IsOption("#mtu")) {
      for (; mtuLine < nic.size() && !nic[mtuLine].IsOption("mtu"); mtuLine++) {
      }
      // The move writes a saved MTU as "#mtu N" from the line's start; a
      // comment of the NIC's own in another form is its copy, and one in
      // that form is where the NIC's line of it comes first.
      const size_t copy = copyOf(l);
      saved = l.raw == "#mtu " + l.fields[1] && (copy >= nic.size() || (mtuLine < nic.size() && mtuLine < copy));
    }
    if (saved) {
      if (mtuLine >= nic.size()) {
        PutApart(out, "mtu " + l.fields[1]);
        continue;
      }
      // A line further on takes the NIC's lines before it with it, so the
      // stanza keeps its order ("auto" lines stand in it too).
      if (mtuLine >= next) {
        takeUpTo(mtuLine - 1);
        next = mtuLine + 1;
      }
      const Line &n = nic[mtuLine++];
      if (n.fields[1] == l.fields[1]) {
        PutApart(out, n.raw);
      } else {
        size_t value = n.raw.rfind(n.fields[1]);
        PutApart(out, n.raw.substr(0, value) + l.fields[1] + n.raw.substr(value + n.fields[1].size()));
      }
      continue;
    }
    const size_t k = copyOf(l);
    if (k < nic.size()) {
      takeUpTo(k);
    } else {
      PutApart(out, ReplaceAll(l.raw, mgmtInterface, pnic));
    }
  }
  if (!nic.empty()) {
    takeUpTo(nic.size() - 1);
  }
}

}  // namespace

std::string UbuntuNetworkConfigParser::MigrateBackText(const std::string &in, const std::string &pnic,
                                                       const std::string &mgmtInterface) {
  // Each logical line with the number of the stanza it stands in and what
  // that stanza is: 1 the NIC's (inet), 2 the management port's, 0 another
  // or none. The port's "auto" line, which the move wrote before the port's
  // header, goes wherever it stands.
  struct Owned {
    Line line;
    int stanza;
    int kind;
  };
  std::vector<Owned> lines;
  int stanza = 0, kind = 0, nicStanza = -1, mgmtStanza = -1;
  for (const auto &text : LogicalLines(in)) {
    Line l(text);
    if (l.EndsStanza()) {
      ++stanza;
      kind = l.IsHeaderOf(pnic) ? 1 : l.IsHeader() && l.fields[1] == mgmtInterface ? 2 : 0;
      if (kind == 1 && nicStanza < 0) {
        nicStanza = stanza;
      } else if (kind == 2 && mgmtStanza < 0) {
        mgmtStanza = stanza;
      }
    }
    if (l.IsAuto() && l.fields.size() == 2 && l.fields[1] == mgmtInterface) {
      // The empty line the move put before it to end a continued line.
      if (!lines.empty()) {
        std::string raw = lines.back().line.raw;
        size_t nl = raw.size() - 1;
        if (!raw.empty() && raw[nl] == '\n' && EndsContinued(raw.substr(nl == 0 ? 0 : raw.rfind('\n', nl - 1) + 1))) {
          raw.erase(nl);
          lines.back().line = Line(raw);
        }
      }
      continue;
    }
    lines.push_back({l, stanza, kind});
  }
  // The first stanza of each is the moved one.
  std::vector<Line> nic, mgmt;
  for (const auto &o : lines) {
    if (o.stanza == nicStanza) {
      nic.push_back(o.line);
    } else if (o.stanza == mgmtStanza) {
      mgmt.push_back(o.line);
    }
  }
  std::string out;
  bool restored = false;
  for (const auto &o : lines) {
    const Line &l = o.line;
    if (!mgmt.empty() && (o.stanza == nicStanza || (o.stanza == mgmtStanza && nic.empty()))) {
      if (!restored) {
        RestoredStanza(nic, mgmt, pnic, mgmtInterface, out);
        restored = true;
      }
    } else if (o.stanza == mgmtStanza) {
      // Taken into the NIC's stanza.
    } else if (o.kind == 1) {
      // A NIC stanza that no port's stanza tells about: it goes, but for
      // its comments and "auto" lines.
      if (!l.IsHeader() && (l.trimmed.compare(0, 1, "#") == 0 || l.IsAuto())) {
        PutApart(out, l.raw);
      }
    } else if (o.kind == 2) {
      PutApart(out, l.IsOption("#mtu") ? "mtu " + l.fields[1] : ReplaceAll(l.raw, mgmtInterface, pnic));
    } else {
      PutApart(out, l.raw);
    }
  }
  return out;
}

std::string UbuntuNetworkConfigParser::CommentOutMtuText(const std::string &in, const std::string &interface) {
  std::vector<std::string> lines = LogicalLines(in);
  // A second save would bury the original value under the agent's own.
  bool saved = HasSavedMtu(lines, interface);
  std::string out;
  bool target = false;
  for (const auto &text : lines) {
    Line l(text);
    if (l.EndsStanza()) {
      target = l.IsHeaderOf(interface);
    } else if (target && !saved && l.IsOption("mtu")) {
      Put(out, kIndent + std::string("#mtu ") + l.fields[1]);
      continue;
    }
    Put(out, l.raw);
  }
  return out;
}

std::string UbuntuNetworkConfigParser::ReplaceMtuText(const std::string &in, const std::string &interface) {
  std::string out;
  bool target = false;
  for (const auto &text : LogicalLines(in)) {
    Line l(text);
    if (l.EndsStanza()) {
      target = l.IsHeaderOf(interface);
    } else if (target && l.IsOption("mtu")) {
      continue;
    } else if (target && l.IsOption("#mtu")) {
      Put(out, kIndent + std::string("mtu ") + l.fields[1]);
      continue;
    }
    Put(out, l.raw);
  }
  return out;
}

std::string UbuntuNetworkConfigParser::ApplyMtuText(const std::string &in, const std::string &interface,
                                                    const std::string &mtu, bool &found) {
  std::string out;
  bool target = false;
  found = false;
  for (const auto &text : LogicalLines(in)) {
    Line l(text);
    if (l.EndsStanza()) {
      target = l.IsHeaderOf(interface);
      Put(out, l.raw);
      if (target) {
        Put(out, kIndent + std::string("mtu ") + mtu);
        found = true;
      }
      continue;
    }
    if (target && l.IsOption("mtu")) {
      continue;
    }
    Put(out, l.raw);
  }
  return out;
}

template <typename Edit>
bool UbuntuNetworkConfigParser::Rewrite(const char *fn, Edit edit, std::string &error) {
  int64_t start = Util::GetTime();
  error.clear();
  std::string in;
  if (!ReadFile(fn, _file, in, error)) {
    return false;
  }
  bool result = true;
  std::string out = edit(in, result);
  if (!ReplaceFile(fn, _file, out, error)) {
    return false;
  }
  LogTime(fn, start);
  return result;
}

bool UbuntuNetworkConfigParser::ApplyInterfaceConfig(const std::string &interface, bool isDelete,
                                                     const std::string &mtu, bool isStatic, const std::string &ip,
                                                     const std::string &gateway, const std::string &netmask,
                                                     std::string &error) {
  const char *fn = "ApplyInterfaceConfig";
  ORVA_VERBOSE("[%s] interface = %s, isDelete = %s", fn, interface.c_str(), isDelete ? "true" : "false");
  if (!CheckValues({interface, mtu, ip, gateway, netmask}, error)) {
    return false;
  }
  return Rewrite(
      fn,
      [&](const std::string &in, bool &) {
        bool found;
        std::string out = ApplyInterfaceConfigText(in, interface, isDelete, mtu, isStatic, ip, gateway, netmask, found);
        ORVA_TRIVIA("[%s] file %s: %s", fn, _file.c_str(), out.c_str());
        return out;
      },
      error);
}

bool UbuntuNetworkConfigParser::GetInterfaceConfig(const std::string &interface, bool &isStatic, std::string &mtu,
                                                   std::string &ip, std::string &netmask, std::string &error) {
  const char *fn = "GetInterfaceConfig";
  int64_t start = Util::GetTime();
  error.clear();
  mtu.clear();
  ip.clear();
  netmask.clear();
  std::string in;
  if (!ReadFile(fn, _file, in, error)) {
    return false;
  }
  int found = ReadInterfaceConfig(in, interface, isStatic, mtu, ip, netmask, error);
  if (found == -1) {
    ORVA_ERROR("44060", "[%s] duplicate network interface: %s found.", fn, interface.c_str());
    error = "duplicate network interface " + interface + " found.";
    return false;
  }
  if (found < 0) {
    ORVA_ERROR("44050", "[%s] %s in %s", fn, error.c_str(), _file.c_str());
    error += " in " + _file;
    ip.clear();
    mtu.clear();
    return false;
  }
  if (found > 0 && isStatic) {
    ORVA_VERBOSE("[%s] interface = %s, ip = %s, netmask = %s , mtu = %s", fn, interface.c_str(), ip.c_str(),
                 netmask.c_str(), mtu.c_str());
  } else if (found > 0) {
    ORVA_VERBOSE("[%s] interface %s configure with dhcp ip", fn, interface.c_str());
  }
  LogTime(fn, start);
  return found > 0;
}

bool UbuntuNetworkConfigParser::UpdateAndMigrateIpConfig(const std::string &pnic, const std::string &mgmtInterface,
                                                         std::string &error) {
  if (!CheckValues({pnic, mgmtInterface}, error)) {
    return false;
  }
  return Rewrite(
      "UpdateAndMigrateIpConfig", [&](const std::string &in, bool &) { return MigrateText(in, pnic, mgmtInterface); },
      error);
}

bool UbuntuNetworkConfigParser::MigrateBackIpConfig(const std::string &pnic, const std::string &mgmtInterface,
                                                    std::string &error) {
  if (!CheckValues({pnic, mgmtInterface}, error)) {
    return false;
  }
  return Rewrite(
      "MigrateBackIpConfig", [&](const std::string &in, bool &) { return MigrateBackText(in, pnic, mgmtInterface); },
      error);
}

bool UbuntuNetworkConfigParser::CommentOutExistingMTU(const std::string &interface, std::string &error) {
  return Rewrite(
      "CommentOutExistingMTU", [&](const std::string &in, bool &) { return CommentOutMtuText(in, interface); }, error);
}

bool UbuntuNetworkConfigParser::ReplaceNewMTUWithOldMTU(const std::string &interface, std::string &error) {
  return Rewrite(
      "ReplaceNewMTUWithOldMTU", [&](const std::string &in, bool &) { return ReplaceMtuText(in, interface); }, error);
}

bool UbuntuNetworkConfigParser::ApplyMTU(const std::string &interface, const std::string &mtu, std::string &error) {
  if (!CheckValues({interface, mtu}, error)) {
    return false;
  }
  return Rewrite(
      "ApplyMTU", [&](const std::string &in, bool &result) { return ApplyMtuText(in, interface, mtu, result); }, error);
}
