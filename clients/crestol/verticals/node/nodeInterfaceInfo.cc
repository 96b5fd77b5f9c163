// The node's kernel interfaces: states and addresses from the kernel, the
// configuration method from the distribution's network files.
#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crestolLog.h"
#include "hostNodeStatusVerticalImpl.h"

namespace Crestol {

namespace {

// A request for interface 'name': its first 15 characters, IPv4 family.
void Named(const std::string &name, struct ifreq *ifr) {
  // Wiping the whole structure keeps the answer to an earlier request out of the next one, since
  // SetInterfaceInfo reuses a single ifreq.
  std::memset(ifr, 0, sizeof *ifr);
  // The cap of 15 leaves the last of the IFNAMSIZ bytes for the terminating null.
  std::snprintf(ifr->ifr_name, IFNAMSIZ, "%.15s", name.c_str());
  ifr->ifr_addr.sa_family = AF_INET;
}

// One kernel request on 'fd' for interface 'name'; false with errno set on
// failure.
bool Request(int fd, unsigned long request, const std::string &name, struct ifreq *ifr) {
  Named(name, ifr);
  return ioctl(fd, request, ifr) == 0;
}

// The bytes are read as an IPv4 address without a look at the family, so this fits only answers to
// IPv4 requests. The result is empty if the conversion fails.
std::string Dotted(const struct sockaddr &sa) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in &>(sa).sin_addr, text, sizeof text);
  return text;
}

// The match is exact and case-sensitive: "none", "DHCP" and an empty value all become
// NOT_CONFIGURED.
nodepb::InterfaceAliasMsg::ip_config ConfigMode(const std::string &text) {
  if (text == "dhcp") {
    return nodepb::InterfaceAliasMsg::DHCP;
  }
  if (text == "static") {
    return nodepb::InterfaceAliasMsg::STATIC;
  }
  return nodepb::InterfaceAliasMsg::NOT_CONFIGURED;
}

}  // namespace

// Adds one entry per name from GetInterfaces and fills it through a series of kernel requests. The
// datagram socket carries no traffic; it is only the handle the requests need, and the early
// return after it is opened must close it. Each request stands alone: when one fails, for instance
// because an interface has no address, its field stays unset and the next is still tried.
void HostNodeStatusVerticalImpl::SetInterfaceInfo(spNodeStatusPropertiesMsg output) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    CLOG_E(14028, "Socket Fail with error  %s\n", strerror(errno));
    return;
  }
  StringList interfaces;
  if (GetInterfaces(interfaces) == -1) {
    CLOG_E(14013, "Could not get list of interfaces\n");
    close(fd);
    return;
  }
  RegularStringMap modes;
  // The network files differ by distribution, so the node type picks the reader. The readers'
  // results are not checked, because a name missing from modes is reported as NOT_CONFIGURED
  // anyway.
  switch (_nodeType) {
    case NODE_TYPE_HOST_RHELKVM:
      GetRhelInterfaceIPConfigMap(modes, interfaces);
      break;
    case NODE_TYPE_CONTROLLER:
    case NODE_TYPE_MANAGER:
    case NODE_TYPE_EDGE:
    case NODE_TYPE_HOST_UBUNTUKVM:
      GetDebianInterfaceIPConfigMap(modes);
      break;
    default:
      CLOG_E(14009, "Unknown Node type! Should not happen\n");
      std::exit(-1);
  }
  for (const std::string &name : interfaces) {
    const char *n = name.c_str();
    auto *entry = output->add_interface_status();
    entry->set_interface_id(name);
    struct ifreq ifr;
    if (Request(fd, SIOCGIFMTU, name, &ifr)) {
      entry->set_mtu(static_cast<uint64_t>(ifr.ifr_mtu));
      CLOG_V("Got MTU for Interface %s : %d \n", n, ifr.ifr_mtu);
    } else {
      CLOG_W("Exception %s occurred while getting MTU %s \n", strerror(errno), n);
    }
    if (Request(fd, SIOCGIFFLAGS, name, &ifr)) {
      // This is the administrative setting, which can be up while no cable is connected; the
      // carrier is asked for separately below.
      bool up = (ifr.ifr_flags & IFF_UP) != 0;
      entry->set_admin_status(up ? nodepb::NodeInterfacePropertiesMsg::UP : nodepb::NodeInterfacePropertiesMsg::DOWN);
      CLOG_V("Got Admin status for Interface %s : %s \n", n, up ? "UP" : "DOWN");
    } else {
      CLOG_W("Exception %s occurred while getting Admin link status  %s\n", strerror(errno), n);
    }
    struct ethtool_value link;
    std::memset(&link, 0, sizeof link);
    link.cmd = ETHTOOL_GLINK;
    // Named clears the whole request, so it has to run before ifr_data is set. The kernel writes
    // its answer through that pointer into link, where nonzero data means the link is up.
    Named(name, &ifr);
    ifr.ifr_data = reinterpret_cast<char *>(&link);
    if (ioctl(fd, SIOCETHTOOL, &ifr) == 0) {
      entry->set_link_status(link.data != 0 ? nodepb::NodeInterfacePropertiesMsg::UP
                                            : nodepb::NodeInterfacePropertiesMsg::DOWN);
      CLOG_V("Got link status for Interface %s : %s \n", n, link.data != 0 ? "UP" : "DOWN");
    } else {
      CLOG_W("Exception %s ccurred while Operational link status  %s\n", strerror(errno), n);
    }
    // The alias is added before any address is known, so an interface without one still carries
    // its MAC address and configuration mode.
    auto *alias = entry->add_interface_alias();
    if (Request(fd, SIOCGIFADDR, name, &ifr)) {
      uint32_t raw = reinterpret_cast<struct sockaddr_in &>(ifr.ifr_addr).sin_addr.s_addr;
      alias->mutable_ip_address()->set_ipv4(ntohl(raw));
      CLOG_V("Got IP Address %s : %s Long value %u \n", n, Dotted(ifr.ifr_addr).c_str(), raw);
    } else {
      CLOG_W("Exception %s occurred while getting ip address of Interface %s\n", strerror(errno), n);
    }
    if (Request(fd, SIOCGIFNETMASK, name, &ifr)) {
      alias->set_netmask(Dotted(ifr.ifr_netmask));
      CLOG_V("Got Netmask %s : %s \n", n, alias->netmask().c_str());
    } else {
      CLOG_W("Exception %s occurred while getting netmask  %s\n", strerror(errno), n);
    }
    if (Request(fd, SIOCGIFBRDADDR, name, &ifr)) {
      alias->set_broadcast_address(Dotted(ifr.ifr_broadaddr));
      CLOG_V("Got Broadcast Address %s : %s \n", n, alias->broadcast_address().c_str());
    } else {
      CLOG_W("Exception %s occurred while getting broadcastaddress  %s\n", strerror(errno), n);
    }
    if (Request(fd, SIOCGIFHWADDR, name, &ifr)) {
      // Read as unsigned, a byte of 0xff prints as "ff"; a negative signed char would be widened
      // and print as eight digits.
      const unsigned char *b = reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data);
      // Six pairs of digits, five colons and the terminating null make 18.
      char mac[18];
      std::snprintf(mac, sizeof mac, "%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", b[0], b[1], b[2], b[3], b[4], b[5]);
      alias->set_mac_address(mac);
      CLOG_V("Got MAC Address %s : %s \n", n, mac);
    } else {
      CLOG_W("Exception %s occurred while getting mac address  %s\n", strerror(errno), n);
    }
    auto mode = modes.find(name);
    // Names must match exactly, so a mode configured for eth0:1 is not applied to eth0.
    if (mode == modes.end()) {
      alias->set_ip_configuration(nodepb::InterfaceAliasMsg::NOT_CONFIGURED);
      CLOG_I("Could not find mode of ip configuration information for %s\n.", n);
    } else {
      alias->set_ip_configuration(ConfigMode(mode->second));
    }
  }
  close(fd);
}

// Gives -1 only when the file is absent. If it exists but cannot be read, the result is 0 and
// modes is left as it was. Parsed entries overwrite earlier ones of the same name.
int HostNodeStatusVerticalImpl::GetDebianInterfaceIPConfigMap(RegularStringMap &modes) {
  const std::string &path = FILE_DEBIAN_INTERFACES_CONFIG;
  if (!FileExists(path)) {
    CLOG_I("Interface configuration file %s not found", path.c_str());
    return -1;
  }
  std::string text;
  if (!ReadWhole(path, &text)) {
    CLOG_V("%s File is empty", path.c_str());
    return 0;
  }
  for (const auto &m : NodeText::ParseDebianInterfaces(text)) {
    modes[m.first] = m.second;
  }
  return 0;
}

int HostNodeStatusVerticalImpl::GetRhelInterfaceIPConfigMap(RegularStringMap &modes, const StringList &interfaces) {
  for (const std::string &name : interfaces) {
    std::string path = FILE_RHEL_INTERFACES_CONFIG + name;
    // Many interfaces may have no file of their own. Testing first logs that as information, where
    // GetFileStream would log an error.
    if (!FileExists(path)) {
      CLOG_I("Interface config file %s not found", path.c_str());
      continue;
    }
    std::string text;
    if (!ReadWhole(path, &text)) {
      CLOG_V("%s File is empty", path.c_str());
      continue;
    }
    bool found;
    std::string value = NodeText::ParseRhelBootProto(text, &found);
    // An interface whose file has no BOOTPROTO line gets no entry at all.
    if (found) {
      modes[name] = value;
    }
  }
  return 0;
}

}  // namespace Crestol
