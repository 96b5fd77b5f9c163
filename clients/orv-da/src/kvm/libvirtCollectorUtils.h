// Facts of a KVM host for the libvirt collector: the host and its
// interfaces, the domains and their network interfaces.
#ifndef ORVDA_KVM_LIBVIRT_COLLECTOR_UTILS_H
#define ORVDA_KVM_LIBVIRT_COLLECTOR_UTILS_H

#include <boost/property_tree/ptree.hpp>
#include <istream>
#include <libvirt/libvirt.h>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "daUtils.h"
#include "hostInfo.h"
#include "inventory_discovery_message.pb.h"

namespace OrvDa {

namespace ida = com::dravon::orv::ida;

class LibvirtException : public std::exception {
 public:
  explicit LibvirtException(const char *msg) : m_errorMsg(msg) {}
  explicit LibvirtException(const std::string &msg) : m_errorMsg(msg) {}
  const char *what() const noexcept override { return m_errorMsg.c_str(); }

 private:
  std::string m_errorMsg;
};

// Link-layer address to the IP addresses that "ip neighbor show" lists for
// it, in line order.
using NeighbourTable = std::map<std::string, std::vector<std::string>>;
NeighbourTable ParseNeighbourTable(const std::string &reply);

// The network interfaces of one domain description. Interfaces that cannot
// be reported (no MAC, no PCI slot, an id already taken) are skipped and
// named in 'skipped'; false, with 'error', when the XML does not parse.
struct DomainInterfaces {
  std::vector<ida::VirtualNetworkInterface> vnis;
  std::vector<std::string> skipped;
  std::string error;
};
bool ReadDomainInterfaces(const std::string &xml, const std::string &uuid, const NeighbourTable &neighbours,
                          const ida::VmIdentifier &owner, DomainInterfaces &out);

// Address configuration and bridge by interface name, from the
// distribution's files.
using InterfaceMap = std::map<std::string, std::string>;
void ParseDebianInterfaces(std::istream &in, InterfaceMap &ipConfig, InterfaceMap &bridges);
void ParseRhelInterface(std::istream &in, const std::string &name, InterfaceMap &ipConfig, InterfaceMap &bridges);

class LibvirtCollectorUtils {
 public:
  boost::property_tree::ptree GetPropertyTree(std::istream &in);
  std::string GetPropertyValue(std::istream &in, const std::string &path);
  std::string GetPropertyValue(const boost::property_tree::ptree &node, const std::string &path);

  std::string GetHostId();
  std::string GetHostVersion();
  HostType GetHostType();
  int ListAllDomains(virDomainPtr **domains, unsigned int flags);

  int FetchHostInformation(ida::Host &host);
  int FetchVMInformation(virDomainPtr domain, ida::VirtualMachine &vm);
  // Runs the neighbour-table command once; a failure is logged and what
  // it printed is still read.
  NeighbourTable ReadNeighbourTable();
  int FetchVNIInformation(virDomainPtr domain, const NeighbourTable &neighbours,
                          std::vector<ida::VirtualNetworkInterface> &vnis, const ida::VmIdentifier &owner);

  static bool FileExists(const std::string &path);
  void FetchHostInterfacesInformation(ida::Host &host);
  void FetchHostInterfacesPropertiesFromConfig(InterfaceMap &ipConfig, InterfaceMap &bridges);
  void FetchUbuntuHostInterfacesPropertiesFromConfig(InterfaceMap &ipConfig, InterfaceMap &bridges);
  void FetchRhelHostInterfacesPropertiesFromConfig(InterfaceMap &ipConfig, InterfaceMap &bridges);

  [[noreturn]] static void logVirErrorAndThrowException(const std::string &message);

  // Runs the neighbour-table command; tests give a fake.
  static CommandRunner s_runner;
};

}  // namespace OrvDa

#endif
