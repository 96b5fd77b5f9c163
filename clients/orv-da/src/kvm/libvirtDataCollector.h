// The collector of KVM hosts: every period it reads the host, its domains
// and their interfaces from libvirt and queues what changed since the last
// report (everything after a reset).
#ifndef ORVDA_KVM_LIBVIRT_DATA_COLLECTOR_H
#define ORVDA_KVM_LIBVIRT_DATA_COLLECTOR_H

#include <map>
#include <set>
#include <string>

#include "dataCollector.h"
#include "libvirtCollectorUtils.h"

namespace OrvDa {

class LibvirtDataCollector final : public DataCollector {
 public:
  LibvirtDataCollector() : DataCollector("LibvirtDataCollectorThread") {}
  explicit LibvirtDataCollector(std::shared_ptr<DcQueue> queue)
      : DataCollector("LibvirtDataCollectorThread", std::move(queue)) {}
  ~LibvirtDataCollector();

  std::string GetHostId() override { return m_libvirtCollectorUtils.GetHostId(); }
  std::string GetHostVersion() override { return m_libvirtCollectorUtils.GetHostVersion(); }

  // One collection cycle; 'complete' is the complete-collection flag,
  // cleared when the cycle finishes. Exposed for tests and benchmarks.
  void CollectOnce(bool &complete);
  void ResetCaches();

 protected:
  void Run() override;

 private:
  int CollectHostInformation();
  void CollectHostInterfaceInformation(const ida::Interface &now, const ida::Interface &cached, ida::Host &update,
                                       bool &modified);
  void initializeHostInterfaceModifications(ida::Host &update, const std::string &id, ida::Interface *&out);
  bool isDifferentInterfaceEntry(const ida::InterfaceEntry &a, const ida::InterfaceEntry &b, const std::string &id);
  int CollectVMInformation(bool complete, virDomainPtr domain, std::set<std::string> &vmKeys, ida::VirtualMachine &vm);
  int CollectVNIInformation(bool complete, virDomainPtr domain, const NeighbourTable &neighbours,
                            std::set<std::string> &vniKeys, const ida::VmIdentifier &owner);
  void initializeVNIModifications(ida::InventoryObject &obj, const ida::VirtualNetworkInterface &vni,
                                  const ida::VmIdentifier &owner);
  static bool isDifferentIpAddressInfo(const ida::IpAddressInfo &now, const ida::IpAddressInfo &cached);
  void findDeletedVMs(const std::set<std::string> &vmKeys);
  void findDeletedVNIs(const std::set<std::string> &vniKeys, const std::set<std::string> &vmKeys);

  LibvirtCollectorUtils m_libvirtCollectorUtils;
  ida::Host m_cachedHost;
  std::map<std::string, ida::VirtualMachine> m_cachedVmMap;
  std::map<std::string, ida::VirtualNetworkInterface> m_cachedVniMap;
};

// The key of a machine: its KIK_UUID identifier entry, "" when none.
std::string VmKey(const ida::VmIdentifier &id);

DataCollectorProxyBase &LibvirtDataCollectorProxy();

}  // namespace OrvDa

#endif
