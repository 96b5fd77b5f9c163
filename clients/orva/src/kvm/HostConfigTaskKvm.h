// The host-configuration task of a KVM host: realises the host switches of
// a HostConfigMsg on Open vSwitch (bridges, uplink ports and bonds with
// their teaming, management ports that take over a NIC's addresses, tunnel
// endpoints, LLDP and MTU), keeps the distribution's network files in step,
// records what was realised per host switch and answers with it.
//
// A task runs on the host-sync task thread (or the simulator's main
// thread), one at a time; its members need no lock. setUuildCmd is written
// once at start-up before any task exists.
#ifndef ORVA_KVM_HOST_CONFIG_TASK_KVM_H
#define ORVA_KVM_HOST_CONFIG_TASK_KVM_H

#include <map>
#include <set>
#include <string>
#include <vector>

#include "HostConfigTask.h"
#include "NicMove.h"
#include "OvsQueries.h"

using com::dravon::orv::switching::HostSwitchMsg;
using com::dravon::orv::switching::LldpProfileMsg;
using com::dravon::orv::switching::UplinkProfileMsg;
using com::dravon::orv::switching::VtepMsg;

// The fixed host paths the task touches besides the network files; tests
// hand in their own.
struct KvmPaths {
  std::string dhclientConf = "/etc/dhcp/dhclient.conf";
  std::string lldpDir = "/var/run/dravon/orv-lldp";
};

class HostConfigTaskKvm : public HostConfigTask {
 public:
  struct RealizedSwitch {
    std::string _switchName;
    std::vector<std::string> _pnics;
    std::string _teaming;
    int _transportVlan = 0;
    int _mtu = 0;
    std::string _netmask;
    std::map<std::string, std::string> _vteps;
    std::vector<std::string> _tzIds;
  };

  // One host switch of a request, with its values checked before any
  // command runs: a refused value fails only the step that uses it.
  struct RequestedSwitch {
    std::string nameSpace;  // the index in the request, in decimal
    std::string name;
    std::string vlan;  // decimal text
    std::string netmask;
    std::string gateway;
    int mtu = 0;  // 0: change no MTU (none asked, or a refused one)
    bool isStatic = false;
    std::map<std::string, std::string> pnics;  // uplink name to device name
    UplinkProfileMsg teaming;
    LldpProfileMsg lldp;
    std::vector<VtepMsg> vteps;  // the accepted endpoints, in order
    std::vector<std::string> zones;
    bool pnicsOk = true;
    bool vtepsOk = true;
    std::set<std::string> refusedVteps;  // device names of refused endpoints
  };
  // Bridge name to requested switch; the refusals' texts, in order, in
  // 'refusals'. A pure function of the request.
  static std::map<std::string, RequestedSwitch> RequestedSwitches(const HostConfigMsg &msg,
                                                                  std::vector<std::string> &refusals);

  HostConfigTaskKvm(ZubMessageSender *sender, const std::string &correlationId, const std::string &replyTo,
                    const KvmPaths &paths = KvmPaths())
      : HostConfigTask(sender, correlationId, replyTo), _paths(paths) {}
  bool ApplyHostConfig(bool upgradeCase, bool reset) override;
  HostConfigMsg GenerateReplyProtobuf() override;

  // Makes every host command run through the privileged command tool.
  static void SetUuidCmd();
  static std::string setUuildCmd;
  static bool vtepMacOverride;

  const std::map<std::string, RealizedSwitch> &Realized() const { return _realized; }
  const std::list<std::string> &Errors() const { return _errors; }

  void ApplyHostSwitch(const std::map<std::string, RequestedSwitch> &switches,
                       const std::map<std::string, std::string> &interfaces);
  void ApplyPnicToHostSwitch(const std::string &bridge, const std::string &nameSpace,
                             const std::map<std::string, std::string> &uplinks,
                             const UplinkProfileMsg &uplinkProfileMsg,
                             const std::map<std::string, std::string> &interfaces, std::string &bridgeUplink);
  void ApplyTeamingToUplink(const std::string &bridge, const std::string &bridgeUplink,
                            const std::map<std::string, std::string> &uplinks,
                            const UplinkProfileMsg &uplinkProfileMsg);
  void ApplyVtepOnHostSwitch(const std::string &bridge, const std::string &nameSpace, const std::vector<VtepMsg> &vteps,
                             const std::string &transportVlan, const std::string &netmask, const std::string &gateway,
                             const std::map<std::string, std::string> &pnics, bool isStaticVtep, int mtu,
                             const std::set<std::string> &refused = std::set<std::string>());
  bool ApplyOrvVtep(const std::string &bridge, const std::string &nameSpace, const std::string &deviceName,
                    const std::string &ip, const std::string &netmask, const std::string &gateway,
                    const std::string &vlan, const std::string &mac, int mtu,
                    const std::set<std::string> &existingVteps, std::string &vtep, std::string &error);
  bool UpdateInterfacesFile(const std::string &vtep, const std::string &ip, const std::string &netmask,
                            const std::string &gateway, const std::string &mac, bool remove, int mtu,
                            std::string &error);
  void ApplyLldpConfig(const LldpProfileMsg &lldpProfileMsg);
  void AddVtepDhcpConfig(const std::string &vtep);
  void RemoveVtepDhcpConfig(const std::string &vtep);

 private:
  bool RemoveUplink(const std::string &bridge, const std::map<std::string, std::vector<std::string>> &uplinks,
                    std::string &error);
  // Takes a host-switch bridge off the host with its uplinks (their NICs
  // get their addresses back) and tunnel endpoints; false when a step
  // failed (its text is in _errors) and the bridge stays.
  bool RemoveHostSwitch(const std::string &bridge, const std::map<std::string, std::string> &interfaces, bool isStatic);
  void RemoveAddedBridges(const std::map<std::string, RequestedSwitch> &switches);

  KvmPaths _paths;
  std::map<std::string, RealizedSwitch> _realized;
  // The host-switch bridges this run added, in the order it added them.
  std::vector<std::string> _addedBridges;
  // The NIC moves and way backs of this run, in the crash record.
  UnitJournal _journal;
  // The NICs this run's way backs gave their own configuration again: the
  // reply judges them as it judges the NICs a move leaves alone.
  std::set<std::string> _movedBack;
};

#endif
