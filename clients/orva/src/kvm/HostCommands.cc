#include "HostCommands.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "HostConfigTaskKvm.h"
#include "Logger.h"
#include "Util.h"

const char *const kDhclientStopScript = "/etc/dravon/orva/dhclient-stop";

namespace {

class ShellRunner : public CmdRunner {
 public:
  int Run(const std::string &cmd) override { return Util::ExecuteCmd(cmd); }
  int Run(const std::string &cmd, std::string &output) override { return Util::ExecuteCmd(cmd, output); }
  int Run(const std::string &cmd, const std::string &input, std::string &output) override {
    return Util::ExecuteCmd(cmd, input, output);
  }
};

ShellRunner shellRunner;
CmdRunner *runner = &shellRunner;

bool IsPlainWordChar(unsigned char c) { return std::isalnum(c) || std::strchr("._:/@%+=,-", c) != nullptr; }

std::string SysError() { return strerror(errno); }

// The "orva.runAsRoot" choice between plain and sudo interface commands.
std::string Sudo() { return Util::GetCoreOptions()._runAsRoot ? "" : "sudo "; }

}  // namespace

CmdRunner &HostCmdRunner() { return *runner; }

void SetHostCmdRunner(CmdRunner *r) { runner = r ? r : &shellRunner; }

std::string ShellWord(const std::string &value) {
  bool plain = !value.empty();
  for (unsigned char c : value) {
    if (c == 0 || !IsPlainWordChar(c)) {
      plain = false;
      break;
    }
  }
  if (plain) {
    return value;
  }
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool IsValidIfName(const std::string &name) {
  if (name.empty() || name.size() > 15 || !std::isalnum(static_cast<unsigned char>(name[0]))) {
    return false;
  }
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '.' && c != '_' && c != ':' && c != '-') {
      return false;
    }
  }
  return true;
}

bool IsValidIpv4(const std::string &ip) {
  struct in_addr addr;
  return ip.find('\0') == std::string::npos && inet_pton(AF_INET, ip.c_str(), &addr) == 1;
}

bool IsValidMac(const std::string &mac) {
  if (mac.size() != 17) {
    return false;
  }
  for (size_t i = 0; i < mac.size(); i++) {
    unsigned char c = mac[i];
    if (i % 3 == 2 ? c != ':' : !std::isxdigit(c)) {
      return false;
    }
  }
  return true;
}

bool IsSafeFileValue(const std::string &value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f || c == '=' || c == '"' || c == '\'') {
      return false;
    }
  }
  return true;
}

std::string Printable(const std::string &value) {
  std::string out;
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool UpdateCommand(const std::string &cmd, std::string &error) {
  error.clear();
  std::string reply;
  int ret = runner->Run(cmd, reply);
  ORVA_VERBOSE("[%s] cmd=[%s], ret=[%d], reply=[%s]", "UpdateCommand", cmd.c_str(), ret, reply.c_str());
  if (ret == -1) {
    error = "ExecuteCmd(" + cmd + ") failed with return code [" + Util::Int2String(ret) + "], reply:[" + reply +
            "] errno:[" + SysError() + "]";
    return false;
  }
  if (!reply.empty()) {
    error = "ExecuteCmd(" + cmd + ") failed with reply:[" + reply + "]";
    return false;
  }
  // A command that failed quietly did not do what was asked either.
  if (ret != 0) {
    error = "ExecuteCmd(" + cmd + ") failed with return code [" + Util::Int2String(ret) + "], reply:[" + reply + "]";
    return false;
  }
  return true;
}

bool RestartInterface(const std::string &interface, std::string &error) {
  const char *fn = "RestartInterface";
  int64_t start = Util::GetTime();
  error.clear();
  std::string word = ShellWord(interface);
  std::string cmd = Sudo() + "ifdown " + word + "; " + Sudo() + "ifup " + word;
  std::string reply;
  int ret = runner->Run(cmd, reply);
  ORVA_VERBOSE("[%s] cmd=[%s] ret=[%d] reply=[%s]", fn, cmd.c_str(), ret, reply.c_str());
  bool ok = ret == 0;
  if (!ok) {
    error = "ExecuteCmd(" + cmd + ") failed with return code [" + Util::Int2String(ret) + "], reply:[" + reply +
            "] errno:[" + SysError() + "]";
  }
  ORVA_INFO("ORVA_PERF_LOG %s execution time = %lld micro sec", fn, static_cast<long long>(Util::GetTime() - start));
  return ok;
}

bool IntfStartStop(const std::string &intf, bool start, std::string &error) {
  const char *fn = "IntfStartStop";
  int64_t begin = Util::GetTime();
  int timeout = Util::GetIfupTimeout();
  std::string word = ShellWord(intf);
  std::string cmd =
      start ? "timeout " + Util::Int2String(timeout) + " " + Sudo() + "ifup " + word : Sudo() + "ifdown " + word;
  ORVA_VERBOSE("[%s] cmd=[%s]", fn, cmd.c_str());
  std::string reply;
  int ret = start ? runner->Run(cmd) : runner->Run(cmd, reply);
  if (start && ret == 124) {
    error = "\" ifup " + intf + "\" command timeout in" + Util::Int2String(timeout) + " sec";
    StopDhclient(intf);
    ORVA_INFO("ORVA_PERF_LOG %s %s time = %lld micro sec", fn, error.c_str(),
              static_cast<long long>(Util::GetTime() - begin));
    return false;
  }
  if (ret != 0) {
    error = "ExecuteCmd(" + cmd + ") failed with return code [" + Util::Int2String(ret) + "], reply:[" + reply +
            "] errno:[" + SysError() + "]";
    ORVA_ERROR("44032", "[%s] [%s]", fn, error.c_str());
    ORVA_INFO("ORVA_PERF_LOG %s %s time = %lld micro sec", fn, error.c_str(),
              static_cast<long long>(Util::GetTime() - begin));
    return false;
  }
  ORVA_VERBOSE("[%s] reply=[%s]", fn, reply.c_str());
  ORVA_INFO("ORVA_PERF_LOG %s execution time = %lld micro sec", fn, static_cast<long long>(Util::GetTime() - begin));
  return true;
}

bool StartIntf(const std::string &intf, std::string &error) { return IntfStartStop(intf, true, error); }

bool StopIntf(const std::string &intf, std::string &error) {
  StopDhclient(intf);
  return IntfStartStop(intf, false, error);
}

void StopDhclient(const std::string &intf) {
  const char *fn = "StopDhclient";
  std::string cmd = std::string(kDhclientStopScript) + " " + ShellWord(intf);
  ORVA_VERBOSE("[%s] cmd=[%s]", fn, cmd.c_str());
  std::string reply;
  if (runner->Run(cmd, reply) == -1) {
    ORVA_WARN("ExecuteCmd %s failed reply %s", cmd.c_str(), reply.c_str());
  }
  ORVA_VERBOSE("[%s] reply=[%s]", fn, reply.c_str());
}

bool GetMac(const std::string &interface, std::string &mac, std::string &error) {
  const char *fn = "GetMac";
  error.clear();
  const std::string &prefix = HostConfigTaskKvm::setUuildCmd;
  std::string word = ShellWord(interface);
  std::string cmd = prefix + "cat /sys/class/net/" + word + "/address";
  std::string reply;
  if (runner->Run(cmd, reply) != 0) {
    ORVA_WARN("[%s] ExecuteCmd(%s) failed: reply:[%s] errno:[%s]", fn, cmd.c_str(), reply.c_str(), SysError().c_str());
    reply.clear();
    cmd = prefix + "ifconfig " + word + " | grep -o -E '([[:xdigit:]]{1,2}:){5}[[:xdigit:]]{1,2}'";
    if (runner->Run(cmd, reply) != 0) {
      error = "ExecuteCmd(" + cmd + ") failed, reply:[" + reply + "] errno:[" + SysError() + "]";
      ORVA_ERROR("44040", "%s %s", fn, error.c_str());
      return false;
    }
  }
  mac = Util::Trim(reply, " \t\r\n");
  ORVA_VERBOSE("[%s] cmd=[%s] mac = [%s]", fn, cmd.c_str(), mac.c_str());
  return true;
}
