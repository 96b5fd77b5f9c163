// The host commands of the KVM host configuration: the one seam through
// which every command line runs, the quoting and the checks that keep
// values of a request from changing what a line does, and the small
// commands that judge a configuration command, bring an interface up or
// down, stop its DHCP client and read its MAC address.
//
// Everything here runs on the host-sync task thread (or the simulator's
// main thread); the runner is set before tasks run and only read after.
#ifndef ORVA_KVM_HOST_COMMANDS_H
#define ORVA_KVM_HOST_COMMANDS_H

#include <string>

// Runs host command lines through the shell. The three forms mirror
// Util::ExecuteCmd: the exit status (or -1 when the line could not be run),
// optionally with standard output collected, optionally with standard
// input given. A test hands in a fake that records lines and scripts
// answers.
class CmdRunner {
 public:
  virtual ~CmdRunner() = default;
  virtual int Run(const std::string &cmd) = 0;
  virtual int Run(const std::string &cmd, std::string &output) = 0;
  virtual int Run(const std::string &cmd, const std::string &input, std::string &output) = 0;
};

// The runner in use; the real one unless a test set another.
CmdRunner &HostCmdRunner();
// Installs 'runner' (not owned; null restores the real one).
void SetHostCmdRunner(CmdRunner *runner);

// 'value' as one shell word: unchanged when it holds only characters of
// [A-Za-z0-9._:/@%+=,-] (so valid requests run their usual lines), else
// single-quoted with every quote escaped.
std::string ShellWord(const std::string &value);

// Interface names the agent accepts from a request:
// ^[A-Za-z0-9][A-Za-z0-9._:-]{0,14}$.
bool IsValidIfName(const std::string &name);
// A dotted IPv4 address as inet_pton reads it.
bool IsValidIpv4(const std::string &ip);
// A MAC address of six hexadecimal pairs separated by colons.
bool IsValidMac(const std::string &mac);
// A value that is safe to write into a network configuration file: no
// control characters, no "=" and no quotes.
bool IsSafeFileValue(const std::string &value);
// 'value' with control characters shown as \xNN, for error texts.
std::string Printable(const std::string &value);

// The DHCP-client stop script, run with the interface name.
extern const char *const kDhclientStopScript;

// True when 'cmd' ran, ended with status 0 and printed nothing on standard
// output; otherwise false with the reason in 'error'.
bool UpdateCommand(const std::string &cmd, std::string &error);
// ifdown then ifup of 'interface'; true when ifup ended with status 0.
bool RestartInterface(const std::string &interface, std::string &error);
// Brings 'intf' up (bounded by "orva.IfupTimeoutInSec") or down.
bool IntfStartStop(const std::string &intf, bool start, std::string &error);
bool StartIntf(const std::string &intf, std::string &error);
bool StopIntf(const std::string &intf, std::string &error);
// Runs the DHCP-client stop script for 'intf'; never fails its caller.
void StopDhclient(const std::string &intf);
// Reads the MAC address of 'interface' from /sys, then from ifconfig.
bool GetMac(const std::string &interface, std::string &mac, std::string &error);

#endif
