#include "RhelNetworkConfigParser.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "HostCommands.h"
#include "Logger.h"
#include "Util.h"

const char *const RhelNetworkConfigParser::IFCFG_DIR_RHEL = "/etc/sysconfig/network-scripts";

namespace {

const std::string kBlanks = " \t\r\n";

// A line as "KEY=value": exactly two "="-separated fields, each trimmed.
struct KeyLine {
  explicit KeyLine(const std::string &text) : trimmed(Util::Trim(text, kBlanks)) {
    std::vector<std::string> fields;
    Util::Split(trimmed, '=', fields);
    if (fields.size() == 2) {
      isKey = true;
      key = Util::Trim(fields[0], kBlanks);
      value = Util::Trim(fields[1], kBlanks);
    }
  }
  bool Is(const char *k) const { return isKey && key == k; }

  std::string trimmed;
  bool isKey = false;
  std::string key;
  std::string value;
};

}  // namespace

bool RhelNetworkConfigParser::GetConfigFile(const std::string &interface, std::string &path, std::string &error) const {
  if (interface.empty() || interface == "." || interface == ".." || interface.find('/') != std::string::npos ||
      !IsSafeFileValue(interface)) {
    error = "refused interface name [" + Printable(interface) + "] for a file under " + _dir;
    return false;
  }
  path = _dir + "/ifcfg-" + interface;
  return true;
}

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
  for (const auto &text : Lines(in)) {
    KeyLine l(text);
    if (l.Is("IPADDR")) {
      ip = l.value;
    } else if (l.Is("NETMASK")) {
      netmask = l.value;
    } else if (l.Is("MTU")) {
      mtu = l.value;
    } else if (l.Is("BOOTPROTO") && l.value == "dhcp") {
      isStatic = false;
    }
  }
}

void RhelNetworkConfigParser::MigrateText(const std::string &in, const std::string &mgmtInterface, std::string &nicOut,
                                          std::string &mgmtOut) {
  for (const auto &text : Lines(in)) {
    KeyLine l(text);
    if (l.Is("DEVICE")) {
      Put(nicOut, l.trimmed);
      Put(mgmtOut, "DEVICE=" + mgmtInterface);
    } else if (l.Is("HWADDR") || l.Is("MTU")) {
      Put(nicOut, l.trimmed);
      Put(mgmtOut, "#" + l.trimmed);
    } else if (l.Is("BOOTPROTO")) {
      Put(nicOut, "BOOTPROTO=none");
      Put(mgmtOut, l.trimmed);
    } else if (l.Is("IPADDR") || l.Is("NETMASK") || l.Is("NETWORK") || l.Is("GATEWAY")) {
      Put(mgmtOut, l.trimmed);
    } else {
      Put(nicOut, l.trimmed);
      Put(mgmtOut, l.trimmed);
    }
  }
}

std::string RhelNetworkConfigParser::MigrateBackText(const std::string &mgmtIn, const std::string &pnic) {
  std::string out;
  for (const auto &text : Lines(mgmtIn)) {
    KeyLine l(text);
    if (l.Is("DEVICE")) {
      Put(out, "DEVICE=" + pnic);
    } else if (l.Is("#HWADDR")) {
      Put(out, "HWADDR=" + l.value);
    } else if (l.Is("#MTU")) {
      Put(out, "MTU=" + l.value);
    } else {
      Put(out, l.trimmed);
    }
  }
  return out;
}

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
    Put(out, l.Is("MTU") && !saved ? "#MTU=" + l.value : l.trimmed);
  }
  return out;
}

std::string RhelNetworkConfigParser::ReplaceMtuText(const std::string &in) {
  std::string out;
  for (const auto &text : Lines(in)) {
    KeyLine l(text);
    if (l.Is("MTU")) {
      continue;
    }
    Put(out, l.Is("#MTU") ? "MTU=" + l.value : l.trimmed);
  }
  return out;
}

std::string RhelNetworkConfigParser::ApplyMtuText(const std::string &in, const std::string &mtu) {
  std::string out;
  bool seen = false;
  for (const auto &text : Lines(in)) {
    KeyLine l(text);
    if (l.Is("MTU")) {
      seen = true;
      Put(out, "MTU=" + mtu);
    } else {
      Put(out, l.trimmed);
    }
  }
  if (!seen) {
    Put(out, "MTU=" + mtu);
  }
  return out;
}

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
  isStatic = true;
  std::string path, in;
  if (!GetConfigFile(interface, path, error) || !ReadFile(fn, path, in, error)) {
    return false;
  }
  ReadConfigText(in, isStatic, mtu, ip, netmask);
  if (isStatic) {
    ORVA_VERBOSE("[%s] interface = %s, ip = %s, netmask = %s , mtu = %s", fn, interface.c_str(), ip.c_str(),
                 netmask.c_str(), mtu.c_str());
  } else {
    ORVA_VERBOSE("[%s] interface %s configure with dhcp ip", fn, interface.c_str());
  }
  LogTime(fn, start);
  return true;
}

bool RhelNetworkConfigParser::UpdateAndMigrateIpConfig(const std::string &pnic, const std::string &mgmtInterface,
                                                       std::string &error) {
  const char *fn = "UpdateAndMigrateIpConfig";
  int64_t start = Util::GetTime();
  error.clear();
  std::string nicPath, mgmtPath, in;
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
  bool ok = DeleteInterfaceFile(mgmtInterface, error);
  LogTime(fn, start);
  return ok;
}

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
  if (!CheckValues({mtu}, error)) {
    return false;
  }
  return Rewrite(
      "ApplyMTU", interface, [&](const std::string &in) { return ApplyMtuText(in, mtu); }, error);
}
