/*
 * Reads, writes and edits the ifcfg files of a host, mostly as plain text transformations. A
 * typical call turns the interface name into a path with GetConfigFile, reads the file, passes its
 * text through one of the static ...Text functions and replaces the file with the result. Those
 * functions go line by line through KeyLine, which decides whether a line is an assignment, while
 * ShellValue takes the quoting off where a value is needed. The files themselves hold the state
 * between calls: a setting to be restored later stays in the text as a commented line such as
 * "#MTU=1500", which the functions for the way back look for.
 */
#include "RhelNetworkConfigParser.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "HostCommands.h"
#include "Logger.h"
#include "Util.h"

const char *const RhelNetworkConfigParser::IFCFG_DIR_RHEL = "/etc/sysconfig/network-scripts";

namespace {

// The carriage return is among them, so "MTU=9000\r" is read as 9000 while the raw line keeps its
// ending.
const std::string kBlanks = " \t\r\n";

// A line as "KEY=value": the key before the first "=" (a shell name, or
// "#" and one for a saved setting) with nothing between it and the "=",
// as the shell reads an assignment ("KEY = v" runs KEY as a command); the
// value is the rest, still quoted as the shell reads it, a leading blank
// included ("KEY= v" runs v).
struct KeyLine {
  // A line without "=" keeps isKey false and an empty key, so Is() matches nothing on it.
  explicit KeyLine(const std::string &text) : raw(text), trimmed(Util::Trim(text, kBlanks)) {
    size_t eq = trimmed.find('=');
    if (eq == std::string::npos) {
      return;
    }
    key = trimmed.substr(0, eq);
    // Skips the "#" of a saved setting before the name is checked: "#MTU=1500" gives the key
    // "#MTU", but "# MTU=1500" is an ordinary comment because of the blank. The size test below
    // refuses "=x" and "#=x", which have no name.
    size_t name = key.compare(0, 1, "#") == 0 ? 1 : 0;
    isKey = key.size() > name &&
            key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_", name) ==
                std::string::npos;
    value = trimmed.substr(eq + 1);
  }
  // Compares the "#" too, so Is("MTU") does not match a saved "#MTU" line and a live setting is
  // not mistaken for a saved one.
  bool Is(const char *k) const { return isKey && key == k; }
  bool IsOneOf(std::initializer_list<const char *> keys) const {
    for (const char *k : keys) {
      if (Is(k)) {
        return true;
      }
    }
    return false;
  }

  std::string raw;
  std::string trimmed;
  bool isKey = false;
  std::string key;
  std::string value;
};

// The line commented out, and back: a "#" before its first non-blank
// character, so that the rest keeps its bytes.
std::string Commented(const std::string &raw) {
  // Indentation stays in front: "  MTU=9000" becomes "  #MTU=9000", which KeyLine recognises as
  // "#MTU" after trimming.
  size_t at = raw.find_first_not_of(kBlanks);
  return at == std::string::npos ? "#" + raw : raw.substr(0, at) + "#" + raw.substr(at);
}

std::string Uncommented(const std::string &raw) {
  // Removes the first "#" only, so a comment at the end of the line survives. The caller passes
  // lines whose key starts with "#", so the first one is the mark in front of the key.
  size_t at = raw.find('#');
  return at == std::string::npos ? raw : raw.substr(0, at) + raw.substr(at + 1);
}

}  // namespace

// Builds the word piece by piece up to the first blank outside quotes, so adjoining pieces run
// together: "10.0."'0.5' gives 10.0.0.5. When the result is not 0, 'value' may hold the part read
// so far and must not be used.
int RhelNetworkConfigParser::ShellValue(const std::string &text, std::string &value, std::string &why) {
  value.clear();
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && text[i] != ' ' && text[i] != '\t') {
    char c = text[i];
    if (c == '\\') {
      if (i + 1 >= n) {
        why = "a backslash ends the line";
        return 2;
      }
      // Outside quotes a backslash makes any next character literal, a blank included, so the word
      // goes on past it.
      value += text[i + 1];
      i += 2;
    } else if (c == '\'') {
      // Nothing is special between single quotes, not even a backslash, so the next single quote
      // ends the piece.
      size_t end = text.find('\'', i + 1);
      if (end == std::string::npos) {
        why = "a single quote is not closed";
        return 2;
      }
      value += text.substr(i + 1, end - i - 1);
      i = end + 1;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= n) {
          why = "a double quote is not closed";
          return 2;
        }
        char d = text[i];
        if (d == '"') {
          ++i;
          break;
        }
        // In double quotes a backslash escapes only these four characters; before any other it
        // stays in the value. The test for '\0' is needed because strchr also finds the terminator
        // of its string.
        if (d == '\\' && i + 1 < n && text[i + 1] != '\0' && std::strchr("$`\"\\", text[i + 1])) {
          value += text[++i];
        } else if (d == '$' || d == '`') {
          why = std::string("the expansion ") + d + " in double quotes";
          return 1;
        } else {
          value += d;
        }
      }
    } else if (c != '\0' && std::strchr("$`;&|<>()~", c)) {
      why = std::string("the shell character ") + c + " outside quotes";
      return 1;
    } else {
      value += c;
      ++i;
    }
  }
  // After the word only blanks or a comment may follow: "9000 # jumbo" gives 9000, while "9000
  // 1500" is refused. A "#" inside the word, as in "a#b", belongs to the value.
  size_t rest = text.find_first_not_of(" \t", i);
  if (rest != std::string::npos && text[rest] != '#') {
    why = "a second word after a blank (a value with blanks needs quotes)";
    return 1;
  }
  return 0;
}

bool RhelNetworkConfigParser::GetConfigFile(const std::string &interface, std::string &path, std::string &error) const {
  // The name becomes part of a path that is later written or removed, so it is checked here,
  // before any caller touches the file.
  if (interface.empty() || interface == "." || interface == ".." || interface.find('/') != std::string::npos ||
      !IsSafeFileValue(interface)) {
    error = "refused interface name [" + Printable(interface) + "] for a file under " + _dir;
    return false;
  }
  path = _dir + "/ifcfg-" + interface;
  return true;
}

// Values are written without quotes, so the caller has to check them first, as CreateInterfaceFile
// does.
std::string RhelNetworkConfigParser::InterfaceFileText(const std::string &interface, const std::string &mtu,
                                                       bool isStatic, const std::string &ip,
                                                       const std::string &netmask) {
  std::string out;
  Put(out, "DEVICE=" + interface);
  if (isStatic) {
    Put(out, "BOOTPROTO=none");
    Put(out, "NETMASK=" + netmask);
    Put(out, "IPADDR=" + ip);
  } else {
    Put(out, "BOOTPROTO=dhcp");
    // Keeps the address lease from also giving this interface the host's default route.
    Put(out, "DEFROUTE=no");
  }
  if (!mtu.empty()) {
    Put(out, "MTU=" + mtu);
  }
  Put(out, "ONBOOT=yes");
  Put(out, "USERCTL=no");
  Put(out, "NM_CONTROLLED=no");
  return out;
}

void RhelNetworkConfigParser::ReadConfigText(const std::string &in, bool &isStatic, std::string &mtu, std::string &ip,
                                             std::string &netmask) {
  // The reason is dropped, but the values that could be read are still in the outputs.
  std::string error;
  ReadConfigText(in, isStatic, mtu, ip, netmask, error);
}

// An output is assigned only when its key occurs, so the caller sets the defaults beforehand;
// without a BOOTPROTO line 'isStatic' stays as it was passed.
bool RhelNetworkConfigParser::ReadConfigText(const std::string &in, bool &isStatic, std::string &mtu, std::string &ip,
                                             std::string &netmask, std::string &error) {
  std::string prefix;
  int number = 0;
  error.clear();
  for (const auto &text : Lines(in)) {
    ++number;
    KeyLine l(text);
    // Saved settings such as "#MTU=1500" are comments to the shell and do not count.
    if (!l.isKey || l.key[0] == '#') {
      continue;
    }
    std::string value, why;
    int bad = ShellValue(l.value, value, why);
    // An open quote runs on into the next lines, which the shell then
    // reads as part of this value: nothing after it can be trusted.
    bool read = l.IsOneOf({"IPADDR", "NETMASK", "PREFIX", "MTU", "BOOTPROTO"});
    // A value that needs expanding matters only for the five keys read here: GATEWAY=$GW is passed
    // over, IPADDR=$IP is an error. An open quote is an error under any key.
    if (bad == 2 || (bad != 0 && read)) {
      // Keeps the first error, since later ones may only follow from a quote left open there.
      if (error.empty()) {
        error = "cannot read line " + Util::Int2String(number) + " [" + Printable(l.trimmed) + "]: " + why;
      }
      continue;
    }
    if (l.Is("IPADDR")) {
      ip = value;
    } else if (l.Is("NETMASK")) {
      netmask = value;
    } else if (l.Is("PREFIX")) {
      prefix = value;
    } else if (l.Is("MTU")) {
      mtu = value;
    } else if (l.Is("BOOTPROTO")) {
      // The ifcfg scripts take both for a dynamic address.
      isStatic = value != "dhcp" && value != "bootp";
    }
  }
  if (!error.empty()) {
    return false;
  }
  // PREFIX wins over NETMASK, as in the ifcfg scripts.
  if (!prefix.empty() &&
      (prefix.find_first_not_of("0123456789") != std::string::npos || !DottedMask(prefix, netmask))) {
    // The digits test above also refuses a dotted mask given as PREFIX.
    error = "cannot read PREFIX [" + Printable(prefix) + "]: not a prefix length";
    return false;
  }
  return true;
}

// An empty assignment counts as found: "KEY=" returns true with an empty value.
bool RhelNetworkConfigParser::AssignedValue(const std::string &in, const std::string &key, std::string &value) {
  bool found = false;
  value.clear();
  for (const auto &text : Lines(in)) {
    KeyLine l(text);
    std::string v, why;
    if (l.Is(key.c_str()) && ShellValue(l.value, v, why) == 0) {
      found = true;
      value = v;
    }
  }
  return found;
}

// Appends to both outputs without clearing them, so they must come in empty.
void RhelNetworkConfigParser::MigrateText(const std::string &in, const std::string &mgmtInterface, std::string &nicOut,
                                          std::string &mgmtOut) {
  for (const auto &text : Lines(in)) {
    KeyLine l(text);
    if (l.Is("DEVICE")) {
      Put(nicOut, l.raw);
      Put(mgmtOut, "DEVICE=" + mgmtInterface);
    } else if (l.Is("HWADDR") || l.Is("MTU")) {
      // The hardware address and MTU belong to the NIC; the port's file carries them commented
      // out, which is how MigrateBackText gets them back.
      Put(nicOut, l.raw);
      Put(mgmtOut, Commented(l.raw));
    } else if (l.Is("BOOTPROTO")) {
      // The NIC comes up without an address of its own, while the port takes over the original
      // method, static or dynamic.
      Put(nicOut, "BOOTPROTO=none");
      Put(mgmtOut, l.raw);
    } else if (l.IsOneOf({"IPADDR", "NETMASK", "PREFIX", "NETWORK", "GATEWAY"})) {
      // Address lines go to the port alone; if they stayed here too, both interfaces would claim
      // the same address.
      Put(mgmtOut, l.raw);
    } else {
      Put(nicOut, l.raw);
      Put(mgmtOut, l.raw);
    }
  }
}

// Works from the port's text alone, which holds the NIC's other settings as copies or as commented
// lines. What was written to the NIC's own file since the move, such as a new MTU, is therefore
// not carried over.
std::string RhelNetworkConfigParser::MigrateBackText(const std::string &mgmtIn, const std::string &pnic) {
  std::string out;
  for (const auto &text : Lines(mgmtIn)) {
    KeyLine l(text);
    if (l.Is("DEVICE")) {
      Put(out, "DEVICE=" + pnic);
    } else if (l.Is("#HWADDR") || l.Is("#MTU")) {
      Put(out, Uncommented(l.raw));
    } else {
      Put(out, l.raw);
    }
  }
  return out;
}

// First step of an MTU change: "MTU=1500" becomes "#MTU=1500", ApplyMtuText then adds "MTU=9000",
// and ReplaceMtuText later drops the 9000 and brings 1500 back. With a saved line already present
// the text keeps its live MTU line.
std::string RhelNetworkConfigParser::CommentOutMtuText(const std::string &in) {
  std::vector<std::string> lines = Lines(in);
  // A second save would bury the original value under the agent's own.
  bool saved = false;
  for (const auto &text : lines) {
    saved = saved || KeyLine(text).Is("#MTU");
  }
  std::string out;
  for (const auto &text : lines) {
    KeyLine l(text);
    Put(out, l.Is("MTU") && !saved ? Commented(l.raw) : l.raw);
  }
  return out;
}

// When nothing was saved, the live MTU line still goes, and the file ends up without an MTU
// setting.
std::string RhelNetworkConfigParser::ReplaceMtuText(const std::string &in) {
  std::string out;
  for (const auto &text : Lines(in)) {
    KeyLine l(text);
    if (l.Is("MTU")) {
      continue;
    }
    Put(out, l.Is("#MTU") ? Uncommented(l.raw) : l.raw);
  }
  return out;
}

// Each live MTU line gets the new value, because the last assignment wins and a stale one further
// down would override it. Without one, the line is added at the end; a saved "#MTU" line is left
// alone.
std::string RhelNetworkConfigParser::ApplyMtuText(const std::string &in, const std::string &mtu) {
  std::string out;
  bool seen = false;
  for (const auto &text : Lines(in)) {
    KeyLine l(text);
    if (l.Is("MTU")) {
      seen = true;
      Put(out, "MTU=" + mtu);
    } else {
      Put(out, l.raw);
    }
  }
  if (!seen) {
    Put(out, "MTU=" + mtu);
  }
  return out;
}

// Refused names are left out without an error, so the result can be shorter than the list and does
// not match it by index.
std::vector<std::string> RhelNetworkConfigParser::ConfigFiles(const std::vector<std::string> &interfaces) const {
  std::vector<std::string> paths;
  for (const auto &interface : interfaces) {
    std::string path, error;
    if (GetConfigFile(interface, path, error)) {
      paths.push_back(path);
    }
  }
  return paths;
}

bool RhelNetworkConfigParser::DeleteInterfaceFile(const std::string &interface, std::string &error) {
  error.clear();
  std::string path;
  if (!GetConfigFile(interface, path, error)) {
    return false;
  }
  // With "-f" a file that does not exist is no error, so deleting twice succeeds.
  std::string cmd = setUuildCmd + "rm -f " + ShellWord(path);
  std::string reply;
  int ret = HostCmdRunner().Run(cmd, reply);
  if (ret != 0) {
    error = "command [" + cmd + "] failed with return code [" + Util::Int2String(ret) + "], reply:[" + reply +
            "] errno:[" + strerror(errno) + "]";
    return false;
  }
  return true;
}

// Writes a whole new text; settings of an earlier file for this interface are not merged in.
bool RhelNetworkConfigParser::CreateInterfaceFile(const std::string &interface, const std::string &mtu, bool isStatic,
                                                  const std::string &ip, const std::string &netmask,
                                                  std::string &error) {
  error.clear();
  std::string path;
  if (!GetConfigFile(interface, path, error) || !CheckValues({mtu, ip, netmask}, error)) {
    return false;
  }
  return ReplaceFile("CreateInterfaceFile", path, InterfaceFileText(interface, mtu, isStatic, ip, netmask), error);
}

// The gateway parameter is unnamed because no GATEWAY line is written here; a delete uses the
// interface name only.
bool RhelNetworkConfigParser::ApplyInterfaceConfig(const std::string &interface, bool isDelete, const std::string &mtu,
                                                   bool isStatic, const std::string &ip, const std::string &,
                                                   const std::string &netmask, std::string &error) {
  ORVA_VERBOSE("[%s] interface = %s, isDelete = %s", "ApplyInterfaceConfig", interface.c_str(),
               isDelete ? "true" : "false");
  if (isDelete) {
    return DeleteInterfaceFile(interface, error);
  }
  return CreateInterfaceFile(interface, mtu, isStatic, ip, netmask, error);
}

bool RhelNetworkConfigParser::GetInterfaceConfig(const std::string &interface, bool &isStatic, std::string &mtu,
                                                 std::string &ip, std::string &netmask, std::string &error) {
  const char *fn = "GetInterfaceConfig";
  int64_t start = Util::GetTime();
  error.clear();
  mtu.clear();
  ip.clear();
  netmask.clear();
  // Stands when the file has no BOOTPROTO line: such an interface counts as static.
  isStatic = true;
  std::string path, in;
  if (!GetConfigFile(interface, path, error) || !ReadFile(fn, path, in, error)) {
    return false;
  }
  if (!ReadConfigText(in, isStatic, mtu, ip, netmask, error)) {
    ORVA_ERROR("44050", "[%s] %s of %s", fn, error.c_str(), path.c_str());
    error += " of " + path;
    // The reader may have filled some outputs before it failed; they are reset so that the caller
    // does not act on half a configuration.
    mtu.clear();
    ip.clear();
    netmask.clear();
    isStatic = true;
    return false;
  }
  if (isStatic) {
    ORVA_VERBOSE("[%s] interface = %s, ip = %s, netmask = %s , mtu = %s", fn, interface.c_str(), ip.c_str(),
                 netmask.c_str(), mtu.c_str());
  } else {
    ORVA_VERBOSE("[%s] interface %s configure with dhcp ip", fn, interface.c_str());
  }
  LogTime(fn, start);
  return true;
}

// Expects the NIC's file to hold the address still, as the port's file is built from that text
// alone.
bool RhelNetworkConfigParser::UpdateAndMigrateIpConfig(const std::string &pnic, const std::string &mgmtInterface,
                                                       std::string &error) {
  const char *fn = "UpdateAndMigrateIpConfig";
  int64_t start = Util::GetTime();
  error.clear();
  std::string nicPath, mgmtPath, in;
  // Both names are checked before anything is read or written, so a refused one leaves both files
  // as they were.
  if (!GetConfigFile(pnic, nicPath, error) || !GetConfigFile(mgmtInterface, mgmtPath, error) ||
      !ReadFile(fn, nicPath, in, error)) {
    return false;
  }
  std::string nicOut, mgmtOut;
  MigrateText(in, mgmtInterface, nicOut, mgmtOut);
  // The management port's file first: if the NIC's cannot be written, the
  // address still lives in one of the two.
  if (!ReplaceFile(fn, mgmtPath, mgmtOut, error) || !ReplaceFile(fn, nicPath, nicOut, error)) {
    return false;
  }
  LogTime(fn, start);
  return true;
}

bool RhelNetworkConfigParser::MigrateBackIpConfig(const std::string &pnic, const std::string &mgmtInterface,
                                                  std::string &error) {
  const char *fn = "MigrateBackIpConfig";
  int64_t start = Util::GetTime();
  error.clear();
  std::string nicPath, mgmtPath, in;
  if (!GetConfigFile(pnic, nicPath, error) || !GetConfigFile(mgmtInterface, mgmtPath, error) ||
      !ReadFile(fn, mgmtPath, in, error)) {
    return false;
  }
  if (!ReplaceFile(fn, nicPath, MigrateBackText(in, pnic), error)) {
    return false;
  }
  // Comes last: the port's file goes only once the NIC's holds the address again. If the removal
  // fails the result is false, with the NIC's file already restored.
  bool ok = DeleteInterfaceFile(mgmtInterface, error);
  LogTime(fn, start);
  return ok;
}

// Reads, edits and replaces one interface's file. 'edit' maps the old text to the new one and runs
// only after the read has succeeded, so a failed read writes nothing.
template <typename Edit>
bool RhelNetworkConfigParser::Rewrite(const char *fn, const std::string &interface, Edit edit, std::string &error) {
  int64_t start = Util::GetTime();
  error.clear();
  std::string path, in;
  if (!GetConfigFile(interface, path, error) || !ReadFile(fn, path, in, error) ||
      !ReplaceFile(fn, path, edit(in), error)) {
    return false;
  }
  LogTime(fn, start);
  return true;
}

// Has to run before ApplyMTU, which overwrites a live MTU line and would leave no original value
// to save.
bool RhelNetworkConfigParser::CommentOutExistingMTU(const std::string &interface, std::string &error) {
  return Rewrite(
      "CommentOutExistingMTU", interface, [](const std::string &in) { return CommentOutMtuText(in); }, error);
}

bool RhelNetworkConfigParser::ReplaceNewMTUWithOldMTU(const std::string &interface, std::string &error) {
  return Rewrite(
      "ReplaceNewMTUWithOldMTU", interface, [](const std::string &in) { return ReplaceMtuText(in); }, error);
}

bool RhelNetworkConfigParser::ApplyMTU(const std::string &interface, const std::string &mtu, std::string &error) {
  ORVA_INFO("[%s] interface =  %s, mtuStr = %s", "ApplyMTU", interface.c_str(), mtu.c_str());
  // The value is put into the file's text as it is, so it is checked first; the two rewrites above
  // bring in no text from outside the file.
  if (!CheckValues({mtu}, error)) {
    return false;
  }
  return Rewrite(
      "ApplyMTU", interface, [&](const std::string &in) { return ApplyMtuText(in, mtu); }, error);
}
