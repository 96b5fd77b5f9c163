#include "UbuntuNetworkConfigParser.h"

#include <vector>

#include "Logger.h"
#include "Util.h"

const char *const UbuntuNetworkConfigParser::IFCFG_FILE_UBUNTU = "/etc/network/interfaces";

namespace {

const char *const kIndent = "    ";

// One line of the file with its trimmed copy and its blank-separated
// fields; recognition works on the trimmed copy only.
struct Line {
  explicit Line(const std::string &text) : raw(text), trimmed(Util::Trim(text, " \t\r\n")) {
    Util::Split(trimmed, ' ', fields);
  }
  bool StartsWith(const char *word) const { return trimmed.compare(0, std::string(word).size(), word) == 0; }
  bool IsHeader() const { return StartsWith("iface") && fields.size() == 4; }
  bool IsHeaderOf(const std::string &name) const { return IsHeader() && fields[1] == name; }
  bool IsOption() const { return fields.size() == 2; }
  bool IsOption(const char *keyword) const { return IsOption() && fields[0] == keyword; }

  std::string raw;
  std::string trimmed;
  std::vector<std::string> fields;
};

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

// Whether some stanza of 'interface' already holds a saved MTU line.
bool HasSavedMtu(const std::vector<std::string> &lines, const std::string &interface) {
  bool target = false;
  for (const auto &text : lines) {
    Line l(text);
    if (l.IsHeader()) {
      target = l.fields[1] == interface;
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
  for (const auto &text : Lines(in)) {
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
    if (l.IsHeader()) {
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
    if (l.StartsWith("auto")) {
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
    Put(out, "auto " + interface);
    if (isStatic) {
      Put(out, "iface " + interface + " inet static");
      Put(out, kIndent + std::string("address ") + ip);
      if (!gateway.empty()) {
        Put(out, kIndent + std::string("gateway ") + gateway);
      }
      Put(out, kIndent + std::string("netmask ") + netmask);
    } else {
      Put(out, "iface " + interface + " inet dhcp");
    }
    if (!mtu.empty()) {
      Put(out, kIndent + std::string("mtu ") + mtu);
    }
    Put(out, "up ifconfig " + interface + " up");
  }
  return out;
}

int UbuntuNetworkConfigParser::ReadInterfaceConfig(const std::string &in, const std::string &interface, bool &isStatic,
                                                   std::string &mtu, std::string &ip, std::string &netmask) {
  bool target = false;
  bool found = false;
  for (const auto &text : Lines(in)) {
    Line l(text);
    if (l.IsHeaderOf(interface)) {
      if (found) {
        return -1;
      }
      isStatic = l.fields[3] != "dhcp";
      found = target = true;
      continue;
    }
    if (l.IsHeader()) {
      target = false;
      continue;
    }
    if (target && l.IsOption()) {
      if (l.fields[0] == "address") {
        ip = l.fields[1];
      } else if (l.fields[0] == "netmask") {
        netmask = l.fields[1];
      } else if (l.fields[0] == "mtu") {
        mtu = l.fields[1];
      }
    }
  }
  return found ? 1 : 0;
}

std::string UbuntuNetworkConfigParser::MigrateText(const std::string &in, const std::string &pnic,
                                                   const std::string &mgmtInterface) {
  std::string main, mgmt;
  bool target = false;
  for (const auto &text : Lines(in)) {
    Line l(text);
    if (l.IsHeaderOf(pnic)) {
      Put(main, "iface " + pnic + " inet manual");
      Put(mgmt, "auto " + mgmtInterface);
      Put(mgmt, "iface " + mgmtInterface + " inet " + l.fields[3]);
      target = true;
      continue;
    }
    if (l.IsHeader()) {
      target = false;
    }
    if (!target) {
      Put(main, l.raw);
      continue;
    }
    if (l.StartsWith("auto")) {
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
  return main + mgmt;
}

std::string UbuntuNetworkConfigParser::MigrateBackText(const std::string &in, const std::string &pnic,
                                                       const std::string &mgmtInterface) {
  std::string out;
  bool target = false;
  bool needToDelete = false;
  for (const auto &text : Lines(in)) {
    Line l(text);
    if (l.IsHeaderOf(pnic)) {
      target = true;
      needToDelete = false;
      continue;
    }
    if (l.IsHeader()) {
      target = false;
      needToDelete = l.fields[1] == mgmtInterface;
    } else if (target) {
      if (l.trimmed.empty()) {
        continue;
      }
      if (l.trimmed[0] == '#') {
        Put(out, l.raw);
        continue;
      }
      if (!l.StartsWith("auto")) {
        continue;
      }
    }
    if (l.StartsWith("auto")) {
      if (l.fields.size() == 2) {
        if (l.fields[1] != mgmtInterface) {
          Put(out, l.raw);
        }
        continue;
      }
      if (target) {
        continue;
      }
    }
    if (needToDelete) {
      if (l.IsOption("#mtu")) {
        Put(out, "mtu " + l.fields[1]);
      } else {
        Put(out, ReplaceAll(l.raw, mgmtInterface, pnic));
      }
      continue;
    }
    Put(out, l.raw);
  }
  return out;
}

std::string UbuntuNetworkConfigParser::CommentOutMtuText(const std::string &in, const std::string &interface) {
  std::vector<std::string> lines = Lines(in);
  // A second save would bury the original value under the agent's own.
  bool saved = HasSavedMtu(lines, interface);
  std::string out;
  bool target = false;
  for (const auto &text : lines) {
    Line l(text);
    if (l.IsHeader()) {
      target = l.fields[1] == interface;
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
  for (const auto &text : Lines(in)) {
    Line l(text);
    if (l.IsHeader()) {
      target = l.fields[1] == interface;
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
  for (const auto &text : Lines(in)) {
    Line l(text);
    if (l.IsHeader()) {
      target = l.fields[1] == interface;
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
  int found = ReadInterfaceConfig(in, interface, isStatic, mtu, ip, netmask);
  if (found < 0) {
    ORVA_ERROR("44060", "[%s] duplicate network interface: %s found.", fn, interface.c_str());
    error = "duplicate network interface " + interface + " found.";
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
