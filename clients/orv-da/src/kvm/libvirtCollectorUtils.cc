/*
 * Collects what the agent reports about a KVM host: the host itself, its network interfaces, its
 * virtual machines and their virtual interfaces. Libvirt supplies the domains and their XML, while
 * getifaddrs, ioctls and the distribution's configuration files describe the host's interfaces.
 * The neighbour table is read separately and passed in, so one reading can serve many domains when
 * MAC addresses are matched to IP addresses. Libvirt failures are logged and thrown by
 * logVirErrorAndThrowException, and the fetching methods turn them into -1. Parsing sits in free
 * functions that take text or streams and call neither libvirt nor the system.
 */
#include "libvirtCollectorUtils.h"

#include <arpa/inet.h>
#include <boost/algorithm/string/erase.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daConstants.h"
#include "daLog.h"
#include "libvirtConnectionHandler.h"

namespace OrvDa {

namespace pt = boost::property_tree;

namespace {

const char *HOST_UUID_PATH = "capabilities.host.uuid";
const char *QEMU_HOST_TYPE = "QEMU";
const char *DEVICES_ELEMENTS_TYPE_PATH = "domain.devices";
// read_xml files an element's attributes under a child named <xmlattr>, so this path reads the
// address attribute of the mac element, relative to one interface element.
const char *VM_VIF_MAC_ADDRESS_SUB_PATH = "mac.<xmlattr>.address";
const char *VM_VIF_NETWORK_SUB_PATH = "source.<xmlattr>.network";
const char *VM_VIF_BRIDGE_SUB_PATH = "source.<xmlattr>.bridge";
const char *VM_VIF_BRIDGE_VIRTUALPORTTYPE_SUB_PATH = "virtualport.<xmlattr>.type";
const char *VM_VIF_BRIDGE_OVS_INTERFACE_ID_SUB_PATH = "virtualport.parameters.<xmlattr>.interfaceid";
const char *VM_VIF_SLOT_PATH = "address.<xmlattr>.slot";
const char *VM_VIF_DEVICE_PATH = "target.<xmlattr>.dev";

const shellCommand kNeighbours{ARP_IP_LIST_CMD, DESC_ARP_IP_LIST_CMD, IP_PATH, {"neighbor", "show"}};

// A PCI slot: hexadecimal, "0x" allowed, at most 0xff.
bool ParseSlot(const std::string &text, unsigned &slot) {
  // "0x1f" loses its prefix and gives 31; "10" is read as hexadecimal too and gives 16. A bare
  // "0x" keeps its x and is refused, as is anything over four digits, which keeps strtoul well
  // within range.
  std::string digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits = digits.substr(2);
  }
  if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  slot = static_cast<unsigned>(std::strtoul(digits.c_str(), nullptr, 16));
  return true;
}

void AddVniEntry(ida::VirtualNetworkInterface &vni, ida::VniPropertyKey key, const std::string &value) {
  ida::VniEntry *e = vni.add_entry();
  e->set_key(key);
  e->set_value(value);
}

template <typename Entry, typename Key>
void AddEntry(Entry *e, Key key, const std::string &value) {
  e->set_key(key);
  e->set_value(value);
}

std::string Ipv4(const sockaddr *sa) {
  // The buffer starts empty, so an address that inet_ntop cannot convert gives an empty string.
  // The caller must pass an IPv4 sockaddr, since the family is not checked.
  char buf[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, buf, sizeof buf);
  return buf;
}

}  // namespace

CommandRunner LibvirtCollectorUtils::s_runner = ExecuteCommand;

NeighbourTable ParseNeighbourTable(const std::string &reply) {
  NeighbourTable table;
  std::istringstream in(reply);
  std::string line;
  while (std::getline(in, line)) {
    // A resolved line reads IP, dev, device, lladdr, MAC, state, so word 0 is the address and word
    // 4 the MAC. An unresolved one has no lladdr pair and only four words, so it is dropped. A MAC
    // seen on several lines collects all their addresses.
    std::vector<std::string> words = SplitWords(line, " ");
    if (words.size() >= 5) {
      table[words[4]].push_back(words[0]);
    }
  }
  return table;
}

// Fails only when the XML cannot be parsed or has no devices node, with the reason in out.error.
// An unusable interface element is noted in out.skipped and the rest still go to out.vnis, so a
// true result may come with skipped entries.
bool ReadDomainInterfaces(const std::string &xml, const std::string &uuid, const NeighbourTable &neighbours,
                          const ida::VmIdentifier &owner, DomainInterfaces &out) {
  pt::ptree tree;
  try {
    std::istringstream in(xml);
    pt::read_xml(in, tree);
  } catch (const pt::ptree_error &e) {
    out.error = e.what();
    return false;
  }
  boost::optional<pt::ptree &> devices = tree.get_child_optional(DEVICES_ELEMENTS_TYPE_PATH);
  if (!devices) {
    out.error = std::string("No such node (") + DEVICES_ELEMENTS_TYPE_PATH + ")";
    return false;
  }
  std::set<std::string> ids;
  int index = 0;
  for (const pt::ptree::value_type &child : *devices) {
    if (child.first != "interface") {
      continue;
    }
    const pt::ptree &iface = child.second;
    // Counted before the checks, so the number in a skip message is the element's zero-based place
    // among all the domain's interface elements.
    int element = index++;
    boost::optional<std::string> mac = iface.get_optional<std::string>(VM_VIF_MAC_ADDRESS_SUB_PATH);
    boost::optional<std::string> slotText = iface.get_optional<std::string>(VM_VIF_SLOT_PATH);
    unsigned slot = 0;
    if (!mac || !slotText || !ParseSlot(*slotText, slot)) {
      out.skipped.push_back("interface element " + std::to_string(element) + " of domain " + uuid +
                            (!mac ? " has no MAC address" : " has no PCI slot"));
      continue;
    }
    // The slot goes in as decimal whatever its spelling: "0x0a" and "a" both end in 10. Bus and
    // function play no part, so two interfaces with equal slots on different buses share an id,
    // and only the first is kept.
    std::string id = uuid + ID_SEPARATOR + std::to_string(slot);
    if (!ids.insert(id).second) {
      out.skipped.push_back("interface element " + std::to_string(element) + " of domain " + uuid + " (MAC " + *mac +
                            ") has the id " + id + " of an earlier interface");
      continue;
    }
    std::string network;
    if (boost::optional<std::string> n = iface.get_optional<std::string>(VM_VIF_NETWORK_SUB_PATH)) {
      network = *n;
    } else {
      DA_LOG_V("%s path not found in domain xml for network information.", VM_VIF_NETWORK_SUB_PATH);
      if (boost::optional<std::string> b = iface.get_optional<std::string>(VM_VIF_BRIDGE_SUB_PATH)) {
        network = *b;
      } else {
        DA_LOG_V("%s path not found in domain xml for network information.", VM_VIF_BRIDGE_SUB_PATH);
      }
    }
    ida::VirtualNetworkInterface vni;
    vni.set_id(id);
    *vni.mutable_owner_vm_identifier() = owner;
    AddVniEntry(vni, ida::MAC_ADDRESS, *mac);
    AddVniEntry(vni, ida::NETWORK, network);
    AddVniEntry(vni, ida::DEVICE_KEY, std::to_string(slot));
    if (boost::optional<std::string> dev = iface.get_optional<std::string>(VM_VIF_DEVICE_PATH)) {
      AddVniEntry(vni, ida::DEVICE_NAME, *dev);
    }
    std::string lport;
    boost::optional<std::string> portType = iface.get_optional<std::string>(VM_VIF_BRIDGE_VIRTUALPORTTYPE_SUB_PATH);
    boost::optional<std::string> ifaceId = iface.get_optional<std::string>(VM_VIF_BRIDGE_OVS_INTERFACE_ID_SUB_PATH);
    // The attachment id is taken only from an openvswitch port; any other port type leaves lport
    // empty, and the entry is added all the same.
    if (!portType || !ifaceId) {
      DA_LOG_V("%s path not found in domain xml for network information.", VM_VIF_BRIDGE_VIRTUALPORTTYPE_SUB_PATH);
    } else if (*portType == "openvswitch") {
      lport = *ifaceId;
    }
    AddVniEntry(vni, ida::LPORT_ATTACHMENT_ID, lport);
    // Added even when the MAC is not in the neighbour table, so the interface then carries an ARP
    // source with no addresses.
    ida::IpAddressInfo *ips = vni.add_ip_address_info();
    ips->set_source(ida::ARP);
    auto found = neighbours.find(*mac);
    if (found != neighbours.end()) {
      for (const std::string &ip : found->second) {
        ips->add_ip_address(ip);
      }
    }
    out.vnis.push_back(std::move(vni));
  }
  return true;
}

// Reads lines such as "iface eth0 inet dhcp", which sets ipConfig[eth0] to dhcp, and "allow-br0
// eth1", which sets bridges[eth1] to br0. Later lines overwrite earlier ones. A name not yet in
// the maps is inserted, so the caller may get back interfaces that the kernel did not list.
void ParseDebianInterfaces(std::istream &in, InterfaceMap &ipConfig, InterfaceMap &bridges) {
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::vector<std::string> words = SplitWords(line, " \t");
    if (words.size() < 2) {
      continue;
    }
    if (words[0].compare(0, 6, "allow-") == 0) {
      std::string bridge = words[0];
      boost::algorithm::erase_all(bridge, "allow-");
      bridges[Trim(words[1])] = Trim(bridge);
    } else if (words.size() >= 4 && words[0] == "iface" && words[2] == "inet") {
      ipConfig[words[1]] = words[3];
    }
  }
}

void ParseRhelInterface(std::istream &in, const std::string &name, InterfaceMap &ipConfig, InterfaceMap &bridges) {
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') {
      continue;
    }
    // Every "=" separates: "A=B=C" has three parts and is skipped.
    if (std::count(line.begin(), line.end(), '=') != 1) {
      continue;
    }
    size_t eq = line.find('=');
    std::string key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    boost::algorithm::erase_all(value, "\"");
    if (key == RHEL_IPCONFIG_TAG || key == RHEL_OVS_IPCONFIG_TAG) {
      ipConfig[name] = value;
    } else if (key == RHEL_OVS_BRIDGE_TAG) {
      bridges[name] = value;
    }
  }
}

// Never returns normally, and callers rely on that: they use the pointer right after their null
// check without another branch.
void LibvirtCollectorUtils::logVirErrorAndThrowException(const std::string &message) {
  DA_LOG_E("ZUB22005", "%s, Libvirt Error Message : %s", message.c_str(), LastVirError().c_str());
  throw LibvirtException(message);
}

pt::ptree LibvirtCollectorUtils::GetPropertyTree(std::istream &in) {
  pt::ptree tree;
  pt::read_xml(in, tree);
  return tree;
}

std::string LibvirtCollectorUtils::GetPropertyValue(std::istream &in, const std::string &path) {
  return GetPropertyTree(in).get<std::string>(path);
}

std::string LibvirtCollectorUtils::GetPropertyValue(const pt::ptree &node, const std::string &path) {
  return node.get<std::string>(path);
}

std::string LibvirtCollectorUtils::GetHostId() {
  LibvirtConnectionHandler &conn = LibvirtConnectionHandler::GetInstance();
  if (conn.Connect() != 0) {
    throw LibvirtException("Failed to open connection to Host.");
  }
  char *caps = virConnectGetCapabilities(conn.GetVirConn());
  if (!caps) {
    logVirErrorAndThrowException("Error occurred while getting host capabilities.");
  }
  // Owns the string from here, so it is freed even when the parsing below throws.
  std::unique_ptr<char, decltype(&free)> hold(caps, free);
  std::istringstream in(caps);
  return GetPropertyValue(in, HOST_UUID_PATH);
}

std::string LibvirtCollectorUtils::GetHostVersion() {
  auto info = HostInfo::GetInstance();
  return info ? info->GetHostVersion() : "";
}

HostType LibvirtCollectorUtils::GetHostType() {
  auto info = HostInfo::GetInstance();
  return info ? info->GetHostType() : ida::STUB;
}

// Returns the number of domains or -1. The exception is thrown and caught within this method,
// which shares the logging with the others. On success the caller owns the array and the domain
// references in it.
int LibvirtCollectorUtils::ListAllDomains(virDomainPtr **domains, unsigned int flags) {
  LibvirtConnectionHandler &conn = LibvirtConnectionHandler::GetInstance();
  if (conn.Connect() != 0) {
    return -1;
  }
  try {
    int n = virConnectListAllDomains(conn.GetVirConn(), domains, flags);
    if (n < 0) {
      logVirErrorAndThrowException("Error occurred while listing all domains.");
    }
    return n;
  } catch (const LibvirtException &) {
    return -1;
  }
}

int LibvirtCollectorUtils::FetchHostInformation(ida::Host &host) {
  LibvirtConnectionHandler &conn = LibvirtConnectionHandler::GetInstance();
  if (conn.Connect() != 0) {
    return -1;
  }
  try {
    // The text itself is not used: a null result ends the fetch with -1, and the id comes from
    // HostInfo.
    char *caps = virConnectGetCapabilities(conn.GetVirConn());
    if (!caps) {
      logVirErrorAndThrowException("Error occurred while getting host capabilities");
    }
    free(caps);
    auto info = HostInfo::GetInstance();
    std::string hostId = info ? info->GetHostId() : "";
    // type points to libvirt's own static string and must not be freed, unlike name below.
    const char *type = virConnectGetType(conn.GetVirConn());
    if (!type) {
      logVirErrorAndThrowException("Error occurred while getting host type.");
    }
    char *name = virConnectGetHostname(conn.GetVirConn());
    if (!name) {
      logVirErrorAndThrowException("Error occurred while getting host name.");
    }
    std::string hostName = name;
    free(name);
    // The libvirt queries above come first, so a failure there returns -1 with host still
    // untouched.
    host.set_id(hostId);
    AddEntry(host.add_entry(), ida::HP_NAME, hostName);
    AddEntry(host.add_entry(), ida::HP_TYPE,
             ida::HostType_Name(std::strcmp(type, QEMU_HOST_TYPE) == 0 ? GetHostType() : ida::KRYI));
    AddEntry(host.add_entry(), ida::HP_VERSION, GetHostVersion());
    FetchHostInterfacesInformation(host);
    return 0;
  } catch (const LibvirtException &) {
    return -1;
  }
}

int LibvirtCollectorUtils::FetchVMInformation(virDomainPtr domain, ida::VirtualMachine &vm) {
  try {
    const char *name = virDomainGetName(domain);
    if (!name) {
      logVirErrorAndThrowException("Error occurred while getting domain name.");
    }
    char uuid[VIR_UUID_STRING_BUFLEN];
    if (virDomainGetUUIDString(domain, uuid) != 0) {
      logVirErrorAndThrowException("Error occurred while getting domain UUID.");
    }
    int state = 0;
    if (virDomainGetState(domain, &state, nullptr, 0) != 0) {
      logVirErrorAndThrowException("Error occurred while getting domain state.");
    }
    AddEntry(vm.mutable_vm_identifier()->add_kvm_entry(), ida::KIK_UUID, uuid);
    AddEntry(vm.add_entry(), ida::VMP_NAME, name);
    // Only VIR_DOMAIN_RUNNING counts as running, so a paused machine, for one, is reported as
    // stopped.
    AddEntry(vm.add_entry(), ida::VMP_POWER_STATE,
             ida::VmPowerState_Name(state == VIR_DOMAIN_RUNNING ? ida::VM_RUNNING : ida::VM_STOPPED));
    return 0;
  } catch (const LibvirtException &) {
    return -1;
  }
}

NeighbourTable LibvirtCollectorUtils::ReadNeighbourTable() {
  std::string reply;
  // A failing exit code is logged but does not throw, so the domains can still be reported, if
  // need be without IP addresses.
  int rc = s_runner(kNeighbours, reply);
  if (rc != 0) {
    DA_LOG_E("ZUB20007", "Failed to execute command %s with reply %s", kNeighbours.cmd.c_str(), reply.c_str());
  }
  return ParseNeighbourTable(reply);
}

// Fails in two ways: -1 when libvirt gives no UUID or XML, and std::runtime_error when the XML
// cannot be read. Both happen before vnis is touched; on success the new interfaces are appended
// to what it already holds.
int LibvirtCollectorUtils::FetchVNIInformation(virDomainPtr domain, const NeighbourTable &neighbours,
                                               std::vector<ida::VirtualNetworkInterface> &vnis,
                                               const ida::VmIdentifier &owner) {
  std::string xml;
  char uuid[VIR_UUID_STRING_BUFLEN];
  try {
    if (virDomainGetUUIDString(domain, uuid) != 0) {
      logVirErrorAndThrowException("Error occurred while getting domain UUID.");
    }
    char *desc = virDomainGetXMLDesc(domain, 0);
    if (!desc) {
      logVirErrorAndThrowException("Error occurred while getting domain XML.");
    }
    xml = desc;
    free(desc);
  } catch (const LibvirtException &) {
    return -1;
  }
  DomainInterfaces found;
  if (!ReadDomainInterfaces(xml, uuid, neighbours, owner, found)) {
    // Logged by the collector as an exception of the cycle.
    throw std::runtime_error(found.error);
  }
  for (const std::string &s : found.skipped) {
    DA_LOG_E("ZUB20004", "Skipping %s", s.c_str());
  }
  for (ida::VirtualNetworkInterface &v : found.vnis) {
    vnis.push_back(std::move(v));
  }
  return 0;
}

bool LibvirtCollectorUtils::FileExists(const std::string &path) {
  // Any stat failure counts as absent, one for lack of permission included, and a directory counts
  // as existing.
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Names come first, from the kernel; the configuration files then refine them, and each name is
// queried by ioctl. A query that fails leaves its field unset and the others go on.
void LibvirtCollectorUtils::FetchHostInterfacesInformation(ida::Host &host) {
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) {
    DA_LOG_E("ZUB22007", "Failed to get list if host interfaces");
    return;
  }
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> holdList(list, freeifaddrs);
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    DA_LOG_E("ZUB22008", "Failed to open socket with error %s", std::strerror(errno));
    return;
  }
  InterfaceMap ipConfig;
  InterfaceMap bridges;
  for (ifaddrs *a = list; a; a = a->ifa_next) {
    // An interface has an AF_PACKET entry even without an IP address, so this finds those as well;
    // ifa_addr itself may be null. The defaults set here stay if no configuration mentions the
    // name.
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_PACKET) {
      ipConfig[a->ifa_name] = "NOT_CONFIGURED";
      bridges[a->ifa_name] = "";
    }
  }
  FetchHostInterfacesPropertiesFromConfig(ipConfig, bridges);
  for (const auto &cfg : ipConfig) {
    const std::string &name = cfg.first;
    ida::Interface *iface = host.add_interface();
    iface->set_id(name);
    ida::InterfaceEntry *entry = iface->add_interface_entry();
    ifreq req;
    // The results share a union inside ifreq, so each ioctl starts from a cleared request with the
    // name set again. strlcpy cuts the name to IFNAMSIZ - 1 characters and ends it with a zero.
    auto reset = [&]() {
      std::memset(&req, 0, sizeof req);
      OrvDa::strlcpy(req.ifr_name, name.c_str(), IFNAMSIZ);
    };
    auto failed = [&](const char *what) {
      DA_LOG_V("%s while getting %s of %s", std::strerror(errno), what, name.c_str());
    };
    reset();
    if (ioctl(sock, SIOCGIFMTU, &req) == 0) {
      iface->set_mtu(static_cast<uint64_t>(req.ifr_mtu));
    } else {
      failed("mtu");
    }
    reset();
    if (ioctl(sock, SIOCGIFFLAGS, &req) == 0) {
      iface->set_admin_status((req.ifr_flags & IFF_UP) ? ida::UP : ida::DOWN);
    } else {
      failed("admin status");
    }
    reset();
    ethtool_value link;
    std::memset(&link, 0, sizeof link);
    link.cmd = ETHTOOL_GLINK;
    req.ifr_data = reinterpret_cast<char *>(&link);
    if (ioctl(sock, SIOCETHTOOL, &req) == 0) {
      iface->set_link_status(link.data ? ida::UP : ida::DOWN);
    } else {
      failed("link status");
    }
    reset();
    if (ioctl(sock, SIOCGIFADDR, &req) == 0) {
      entry->set_ip_address(Ipv4(&req.ifr_addr));
      // Reached only for an interface that has an IPv4 address. The default text NOT_CONFIGURED,
      // like any other word, matches neither case and ends as ida::NOT_CONFIGURED.
      entry->set_ip_config(cfg.second == "dhcp"     ? ida::DHCP
                           : cfg.second == "static" ? ida::STATIC
                                                    : ida::NOT_CONFIGURED);
    } else {
      failed("ip address");
    }
    reset();
    if (ioctl(sock, SIOCGIFNETMASK, &req) == 0) {
      entry->set_netmask(Ipv4(&req.ifr_netmask));
    } else {
      failed("netmask");
    }
    reset();
    if (ioctl(sock, SIOCGIFBRDADDR, &req) == 0) {
      entry->set_broadcast_address(Ipv4(&req.ifr_broadaddr));
    } else {
      failed("broadcast address");
    }
    reset();
    if (ioctl(sock, SIOCGIFHWADDR, &req) == 0) {
      // Unsigned bytes keep 0xaa from being sign-extended and printed as ffffffaa. Six pairs and
      // five colons make 17 characters, which with the closing zero fill mac exactly.
      const unsigned char *hw = reinterpret_cast<const unsigned char *>(req.ifr_hwaddr.sa_data);
      char mac[18];
      std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
      entry->set_mac_address(mac);
    } else {
      failed("mac address");
    }
    if (FileExists(KVM_HOST_INTERFACE_TYPE + name)) {
      iface->set_interface_type(ida::VIRTUAL);
    } else {
      iface->set_interface_type(ida::PHYSICAL);
      // Looked up with find because a configuration file can add a name to ipConfig that bridges
      // lacks.
      auto b = bridges.find(name);
      iface->set_connected_switch(b == bridges.end() ? "" : b->second);
    }
  }
  close(sock);
}

void LibvirtCollectorUtils::FetchHostInterfacesPropertiesFromConfig(InterfaceMap &ipConfig, InterfaceMap &bridges) {
  // An unsupported type leaves the maps with their defaults, so the interfaces are still reported.
  HostType type = GetHostType();
  if (type == ida::UBUNTUKVM) {
    FetchUbuntuHostInterfacesPropertiesFromConfig(ipConfig, bridges);
  } else if (type == ida::RHELKVM) {
    FetchRhelHostInterfacesPropertiesFromConfig(ipConfig, bridges);
  } else {
    DA_LOG_E("ZUB20006", "Unsupported Host Type %s, not reporting ip configuration type",
             ida::HostType_Name(type).c_str());
  }
}

void LibvirtCollectorUtils::FetchUbuntuHostInterfacesPropertiesFromConfig(InterfaceMap &ipConfig,
                                                                          InterfaceMap &bridges) {
  if (!FileExists(FILE_DEBIAN_INTERFACES_CONFIG)) {
    DA_LOG_E("ZUBERR_KVM_DEBIAN_EMPTY_INTERFACE_CONFIG", "Interface configuration file %s not found",
             FILE_DEBIAN_INTERFACES_CONFIG);
    return;
  }
  std::shared_ptr<std::istream> in = GetFileStream(FILE_DEBIAN_INTERFACES_CONFIG);
  if (!in) {
    DA_LOG_V("Interface configuration file %s is empty", FILE_DEBIAN_INTERFACES_CONFIG);
    return;
  }
  ParseDebianInterfaces(*in, ipConfig, bridges);
}

void LibvirtCollectorUtils::FetchRhelHostInterfacesPropertiesFromConfig(InterfaceMap &ipConfig, InterfaceMap &bridges) {
  // Names are copied first so that the loop does not walk ipConfig while ParseRhelInterface writes
  // to it.
  std::vector<std::string> names;
  for (const auto &c : ipConfig) {
    names.push_back(c.first);
  }
  for (const std::string &name : names) {
    // Each interface has its own file, found by appending its name to the common prefix. One
    // without a file is skipped and keeps its defaults.
    std::string path = FILE_RHEL_INTERFACES_CONFIG + name;
    if (!FileExists(path)) {
      DA_LOG_V("Interface configuration file %s not found", path.c_str());
      continue;
    }
    std::shared_ptr<std::istream> in = GetFileStream(path);
    if (!in) {
      DA_LOG_V("Interface configuration file %s is empty", path.c_str());
      continue;
    }
    ParseRhelInterface(*in, name, ipConfig, bridges);
  }
}

}  // namespace OrvDa
