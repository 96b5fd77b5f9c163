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
#include <utility>
#include <vector>

// Runs host command lines through the shell. The forms mirror
// Util::ExecuteCmd: the exit status (or -1 when the line could not be run),
// optionally with standard output collected (and standard error, when
// 'errors' is given; the real runner never lets it reach the agent's own),
// optionally with standard input given. A test hands in a fake that
// records lines and scripts answers.
class CmdRunner {
 public:
  virtual ~CmdRunner() = default;
  virtual int Run(const std::string &cmd) = 0;
  virtual int Run(const std::string &cmd, std::string &output, std::string *errors) = 0;
  int Run(const std::string &cmd, std::string &output) { return Run(cmd, output, nullptr); }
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
// The words, each as ShellWord gives it, between blanks.
std::string ShellWords(const std::vector<std::string> &words);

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
// What a failed command wrote on standard error, as the tail of its
// failure text: " stderr:[...]", or nothing when it wrote nothing.
std::string StderrTail(const std::string &errors);

// The blank-separated words of 'line'.
std::vector<std::string> Words(const std::string &line);

// The DHCP-client stop script, run with the interface name.
extern const char *const kDhclientStopScript;

// True when 'cmd' ran, ended with status 0 and printed nothing on standard
// output; otherwise false with the reason in 'error'.
bool UpdateCommand(const std::string &cmd, std::string &error);
// ifdown then ifup of 'interface'; true when ifup ended with status 0.
bool RestartInterface(const std::string &interface, std::string &error);
// Brings 'intf' up (bounded by "orva.IfupTimeoutInSec") or down.
// With 'force' ifup configures an interface that ifupdown lists already.
bool IntfStartStop(const std::string &intf, bool start, std::string &error, bool force = false);
bool StartIntf(const std::string &intf, std::string &error);
bool StopIntf(const std::string &intf, std::string &error);
// Runs the DHCP-client stop script for 'intf'; never fails its caller.
void StopDhclient(const std::string &intf);
// Reads the MAC address of 'interface' from /sys, then from ifconfig.
bool GetMac(const std::string &interface, std::string &mac, std::string &error);

// The live IPv4 state of one interface that a move of its addresses
// changes: its addresses ("address/prefix", followed by " brd " and the
// broadcast address when it has one), the routes over it in every routing
// table other than the kernel's own, each as the words "ip route" prints
// without "dev {interface}", and its MTU (0 when unknown).
struct LinkState {
  std::vector<std::string> addresses;
  std::vector<std::vector<std::string>> routes;
  int mtu = 0;
};
// Decoders of "ip -4 -o addr show dev IF" and "ip -4 route show table all
// dev IF".
std::vector<std::string> ParseAddresses(const std::string &output);
std::vector<std::vector<std::string>> ParseRoutes(const std::string &output);
// Reads the state of 'intf' (nothing for an interface that does not exist).
bool ReadLinkState(const std::string &intf, LinkState &state, std::string &error);
// Brings 'intf' up and gives it every address and route of 'state' that it
// lacks, and its MTU; with 'defaultRoute' false a default route of the
// main table is left out. What is there already counts as done.
bool ApplyLinkState(const std::string &intf, const LinkState &state, bool defaultRoute, std::string &error);
// ApplyLinkState, then takes off 'intf' what 'state' does not hold: the
// addresses go only after what must stay is there.
bool SyncLinkState(const std::string &intf, const LinkState &state, std::string &error);
// Takes every IPv4 address of 'intf' off, and the routes over it that
// remain (an address of another subnet keeps its routes otherwise).
bool FlushLinkState(const std::string &intf, std::string &error);
// What tells two IPv4 routes apart for the kernel (type, destination,
// table, TOS and metric), for routes in the words "ip route" prints.
std::string RouteKey(const std::vector<std::string> &route);
// Whether the host's route 'have' is 'want': the same key, the same
// gateway, and onlink when 'want' has it (the onlink ifup adds to a route
// that had none changes nothing). A route of the same key via another
// gateway is to be replaced, not taken for done.
bool RouteHolds(const std::vector<std::string> &have, const std::vector<std::string> &want);
// The standby's metric: the lowest of [4242, 4306) that no route of
// 'routes' (the host's, every table) uses, or -1 when none is free; a
// metric of the host's own would make ifup fail on its default route.
int StandbyMetric(const std::vector<std::vector<std::string>> &routes);
// The standby of each main-table default route of 'over' (one interface's
// routes), as (standby, route) pairs: the route's words with orva's
// protocol and a metric of its own, free among 'all' (the host's routes of
// every table) and the standbys chosen before it. False when no metric is
// free. The one builder of standby routes.
bool StandbyRoutes(const std::vector<std::vector<std::string>> &over, std::vector<std::vector<std::string>> all,
                   std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> &standbys);
// Turns each default route of the main table over 'intf' into a standby
// (StandbyMetric, HostStateJudge::kStandbyProto): the host keeps a default route while
// ifup of another interface adds its own one (ifup fails on a default
// route of the same metric). The standby goes with 'intf''s addresses or
// the interface, and every put-back takes off what is left of it.
bool StandbyDefaultRoute(const std::string &intf, std::string &error);
// The time-out of the switch's and the database's queries of a put-back:
// one that hangs must not take the time a stop leaves.
extern const int kSwitchQuerySeconds;
// True when "ovs-appctl dpif/show" output lists 'intf' as a port of a
// datapath: one word, then "N/M:" (the ports of every bridge).
bool DatapathListsPort(const std::string &output, const std::string &intf);
// Whether 'intf' is a port of an Open vSwitch datapath, asked without the
// database: the kernel's master link, else ovs-vswitchd itself, within
// kSwitchQuerySeconds. One that cannot be asked counts as no datapath: no
// bridge forwards then.
bool InDatapath(const std::string &intf);
// The global IPv6 addresses of 'intf' ("ip -6 -o addr show dev IF scope
// global").
bool ReadIpv6Addresses(const std::string &intf, std::vector<std::string> &addresses, std::string &error);
// The device 'intf' is enslaved to (a Linux bridge or bond, or Open
// vSwitch's "ovs-system"), from /sys; empty when none.
std::string LinkMaster(const std::string &intf);
// True when ifupdown's state ("/run/network/ifstate", as ifupdown reads
// it) lists 'intf' as configured.
bool IfStateUp(const std::string &intf);
void SetIfStatePathForTest(const std::string &path);

#endif
