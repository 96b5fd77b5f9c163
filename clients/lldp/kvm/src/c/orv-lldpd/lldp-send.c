/* Sending the frames of a send cycle, on the main thread. */
#include <config.h>

#include "lldp-tx.h"

#include <stdio.h>
#include <string.h>

#include <errno.h>
#include <ifaddrs.h>
#include <inttypes.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "lldp-decode.h"
#include "lldp-iface.h"
#include "lldpd-private.h"

/* The value -1 means closed. lldp_tx_open() must have succeeded before send_lldp_frames() runs,
   since send_one() uses the descriptor without checking it. */
static int send_socket_desc = -1;

int lldp_tx_open(void) {
  send_socket_desc = socket(AF_PACKET, SOCK_RAW, htons(LLDP_ETHERTYPE));
  if (send_socket_desc < 0) {
    VLOG_ERR("Could not open socket");
    return 1;
  }
  return 0;
}

/* Resetting to -1 makes a second call, or a call after a failed open, do nothing instead of
   closing a descriptor number that may since have been reused. */
void lldp_tx_close(void) {
  if (send_socket_desc >= 0) {
    close(send_socket_desc);
    send_socket_desc = -1;
  }
}

static bool get_ipv4_address(const char *name, uint8_t addr[4]) {
  struct ifreq ifr;
  /* The datagram socket only gives ioctl() something to act on; no packet is sent through it. */
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  bool ok;

  if (fd < 0) {
    VLOG_ERR("Unable to open socket");
    return false;
  }
  memset(&ifr, 0, sizeof ifr);
  ifr.ifr_addr.sa_family = AF_INET;
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
  ok = ioctl(fd, SIOCGIFADDR, &ifr) == 0;
  close(fd);
  if (!ok) {
    VLOG_DBG("Error calling ioctl or no ip address set");
    return false;
  }
  memcpy(addr, &((struct sockaddr_in *)&ifr.ifr_addr)->sin_addr, 4);
  return true;
}

static bool get_ipv6_address(const char *name, uint8_t addr[16]) {
  struct ifaddrs *list, *a;
  bool found = false;

  if (getifaddrs(&list)) {
    VLOG_ERR("Unable to get if addrs");
    return false;
  }
  for (a = list; a; a = a->ifa_next) {
    /* Interfaces can be listed without an address, so ifa_addr is tested before its family is
       read. The first IPv6 address in list order wins, link-local ones included. */
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET6 && !strcmp(a->ifa_name, name)) {
      memcpy(addr, &((struct sockaddr_in6 *)a->ifa_addr)->sin6_addr, 16);
      found = true;
      break;
    }
  }
  freeifaddrs(list);
  return found;
}

static void send_one(const struct lldp_iface *i, const char *host, const char *sysdesc) {
  uint8_t frame[LLDP_FRAME_MAX];
  struct lldp_tx_info info = {
      .name = i->name,
      .hold_time = (uint16_t)(lldp_send_interval * 4),
      .driver_name = i->driver_name,
      .driver_version = i->driver_version,
      .firmware_version = i->firmware_version,
      .system_name = host,
      .system_desc = sysdesc,
      .ifindex = (uint32_t)i->ifindex,
      .has_mtu = i->has_mtu,
      .mtu = i->mtu,
  };
  struct sockaddr_ll to;
  size_t len;

  VLOG_DBG("Interface type:%s name: %s mac_in_use: %s index: %" PRId64, "", i->name, i->mac_text, i->ifindex);
  memcpy(info.mac, i->mac, sizeof info.mac);
  /* An IPv4 address is preferred, then IPv6. With neither, only the kind is set, and the hardware
     address is already in info.mac. */
  if (get_ipv4_address(i->name, info.mgmt_addr)) {
    info.mgmt_kind = LLDP_MGMT_IPV4;
  } else if (get_ipv6_address(i->name, info.mgmt_addr)) {
    info.mgmt_kind = LLDP_MGMT_IPV6;
  } else {
    info.mgmt_kind = LLDP_MGMT_MAC;
  }
  len = lldp_build_frame(&info, frame);

  memset(&to, 0, sizeof to);
  to.sll_family = AF_PACKET;
  to.sll_ifindex = (int)i->ifindex;
  to.sll_halen = LLDP_ETH_ALEN;
  memcpy(to.sll_addr, lldp_dest_mac, LLDP_ETH_ALEN);
  /* A failure is only logged, so the remaining interfaces still get their frames. */
  if (sendto(send_socket_desc, frame, len, 0, (struct sockaddr *)&to, sizeof to) < 0) {
    VLOG_ERR("sendto returned < 0");
  }
}

void send_lldp_frames(const struct lldp_ifaces *ifaces) {
  char host[256];
  char sysdesc[255];
  struct utsname uts;
  bool have_desc = uname(&uts) == 0;

  if (gethostname(host, 255)) {
    host[0] = '\0';
  }
  /* gethostname() may fill its 255 bytes without a terminator; this last byte, which it was not
     given, ends the string. */
  host[255] = '\0';
  if (have_desc) {
    snprintf(sysdesc, sizeof sysdesc, "%s %s", uts.machine, uts.version);
  }
  for (size_t k = 0; k < ifaces->n; k++) {
    /* NULL stands for a failed uname(), because sysdesc is then uninitialized. */
    send_one(&ifaces->v[k], host, have_desc ? sysdesc : NULL);
  }
}
