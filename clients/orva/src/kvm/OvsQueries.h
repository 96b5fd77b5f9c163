// What the KVM host configuration reads of Open vSwitch: the host-switch
// bridges, a bridge's uplink, management and tunnel-endpoint ports, one
// column of a record, the interface table and an interface's error.
//
// Each listing runs the tool alone and picks its lines here, so that the
// tool's exit status decides: a failing ovs-vsctl is never taken for an
// empty list, and a warning on standard error with status 0 is no failure.
// Run on the host-sync task thread (or the simulator's main thread).
#ifndef ORVA_KVM_OVS_QUERIES_H
#define ORVA_KVM_OVS_QUERIES_H

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The names orva gives to Open vSwitch objects.
extern const char *const kBridgePrefix;
extern const char *const kIntegrationBridge;
extern const char *const kUplinkPrefix;
extern const char *const kMgmtPrefix;
extern const char *const kVtepPrefix;

// "ovs-vsctl " to begin a command line; while a PutBackScope lives, with
// a time-out of its own: a put-back waits for no hung database or switch
// for longer than that.
std::string Vsctl();
class PutBackScope {
 public:
  PutBackScope();
  ~PutBackScope();
  PutBackScope(const PutBackScope &) = delete;
  PutBackScope &operator=(const PutBackScope &) = delete;
};
extern const int kPutBackVsctlSeconds;

// 'what' + " failed with return code [ret], reply:[reply] errno:[...]".
std::string RunFailure(const std::string &what, int ret, const std::string &reply);

// Runs 'cmd' and keeps the lines of its output that contain 'want' (all
// lines when empty) and none of 'unwanted'. -1 when the command could not
// run or ended with a status other than 0, else 0.
int RunListing(const std::string &cmd, const std::vector<std::string> &want, const std::string &unwanted,
               std::vector<std::string> &lines, std::string &reply, std::string &errors);

// The host-switch bridges ("orv-switch." in the name).
bool GetBridge(std::set<std::string> &bridges, std::string &error);
// Every uplink port of 'bridge' with the names of its interfaces (looked
// up in 'interfaces', the interface table).
bool GetOrvUplink(const std::string &bridge, const std::map<std::string, std::string> &interfaces,
                  std::map<std::string, std::vector<std::string>> &uplinks, std::string &error);
bool GetOrvMgmt(const std::string &bridge, std::set<std::string> &mgmtPorts, std::string &error);
bool GetOrvVtep(const std::string &bridge, std::set<std::string> &vteps, std::string &error);
// The Open vSwitch column 'prop' of record 'name' in table 'object'.
bool GetObjectProperty(const std::string &object, const std::string &name, const std::string &prop, std::string &value,
                       std::string &error);
// The interface table: record UUID to interface name.
bool GetInterfaces(std::map<std::string, std::string> &interfaces, std::string &failure);
// True when Open vSwitch holds an error for interface 'name' (the text in
// 'failure'); a column that cannot be read counts as an error too.
bool InterfaceError(const std::string &name, std::string &failure);
// Where port 'port' is: true with 'bridge' naming its bridge, or empty
// when Open vSwitch has no such port; false (with the reason) when the
// query failed, which tells nothing of the port.
bool PortBridge(const std::string &port, std::string &bridge, std::string &error);

// The settings of a bond port that a way back must give it again.
extern const char *const kBondColumns[];
// The values of kBondColumns of port 'port', as "column=value" words that
// "ovs-vsctl set port" takes back.
bool GetBondSettings(const std::string &port, std::vector<std::string> &settings, std::string &error);

// Decoders of what host commands print; each takes the whole output.
// The interface table of "ovs-vsctl find interface": UUID to name. Lines
// it cannot use are listed in 'skipped'.
std::map<std::string, std::string> ParseInterfaceTable(const std::string &output,
                                                       std::vector<std::string> *skipped = nullptr);
// The values of "ovs-vsctl get port P col1 col2 ...", one per line, as
// "col=value" for 'columns' in order; false when the count differs.
bool ParseColumnValues(const std::string &output, const std::vector<std::string> &columns,
                       std::vector<std::string> &settings);

#endif
