// The frames the daemon sends, byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "lldp-tx.h"
#include "lldpFrames.h"

using namespace lldptest;

namespace {

// Appears in the expected frames as the Ethernet source and the Port ID, and as the management
// address when no IP is used.
const Bytes kMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0xa1};

lldp_tx_info Eth0() {
  // Value-initialised, so a field not set below is zero or null.
  lldp_tx_info i{};
  i.name = "eth0";
  memcpy(i.mac, kMac.data(), 6);
  i.hold_time = 120;
  i.driver_name = "veth";
  i.driver_version = "1.0";
  i.firmware_version = "";
  i.system_name = "host1";
  i.system_desc = "x86_64 #1 SMP";
  i.mgmt_kind = LLDP_MGMT_IPV4;
  const uint8_t ip[4] = {192, 0, 2, 1};
  memcpy(i.mgmt_addr, ip, 4);
  // Four different bytes, so a swapped byte order would show in the frame.
  i.ifindex = 0x01020304;
  i.has_mtu = true;
  i.mtu = 1500;
  return i;
}

Bytes Build(const lldp_tx_info &info) {
  // The builder is given no buffer size, so the buffer has to hold the largest frame.
  uint8_t buf[LLDP_FRAME_MAX];
  size_t n = lldp_build_frame(&info, buf);
  return Bytes(buf, buf + n);
}

// A TLV header is 7 bits of type and 9 of length: 0x10 0x0c is type 8, length 12. The last TLV
// before the end ends in 0x05ee, 1518, which is the MTU of 1500 plus 14 bytes of Ethernet header
// and 4 of checksum.
TEST(TxFrame, Eth0WithIpv4IsExact) {
  Bytes expect = Cat({{0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e},
                      kMac,
                      {0x88, 0xcc},
                      {0x02, 0x06, 0x06, 'e', 't', 'h', '0', 0x00},
                      {0x04, 0x07, 0x03},
                      kMac,
                      {0x06, 0x02, 0x00, 0x78},
                      Tlv(4, Text("driver_name: veth, driver_version: 1.0, firmware_version: ")),
                      Tlv(5, Text("host1")),
                      Tlv(6, Text("x86_64 #1 SMP")),
                      {0x0e, 0x04, 0x00, 0x04, 0x00, 0x04},
                      {0x10, 0x0c, 0x05, 0x01, 0xc0, 0x00, 0x02, 0x01, 0x02, 0x01, 0x02, 0x03, 0x04, 0x00},
                      {0xfe, 0x06, 0x00, 0x12, 0x0f, 0x04, 0x05, 0xee},
                      {0x00, 0x00}});
  EXPECT_EQ(expect, Build(Eth0()));
}

TEST(TxFrame, ManagementAddressFallsBackToIpv6ThenMac) {
  lldp_tx_info v6 = Eth0();
  v6.mgmt_kind = LLDP_MGMT_IPV6;
  const uint8_t ll[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  memcpy(v6.mgmt_addr, ll, 16);
  // The address length counts its subtype byte: 0x11 is 1 + 16. The TLV length 0x18 is 1 + 17 + 1
  // + 4 + 1 = 24.
  Bytes mgmt6 = Cat({{0x10, 0x18, 0x11, 0x02}, Bytes(ll, ll + 16), {0x02, 0x01, 0x02, 0x03, 0x04, 0x00}});
  Bytes f6 = Build(v6);
  EXPECT_NE(f6.end(), std::search(f6.begin(), f6.end(), mgmt6.begin(), mgmt6.end()));

  lldp_tx_info mac = Eth0();
  // mgmt_addr still holds the IPv4 bytes from Eth0, so the expected address can only come from the
  // mac field.
  mac.mgmt_kind = LLDP_MGMT_MAC;
  Bytes mgmtMac = Cat({{0x10, 0x0e, 0x07, 0x06}, kMac, {0x02, 0x01, 0x02, 0x03, 0x04, 0x00}});
  Bytes fm = Build(mac);
  EXPECT_NE(fm.end(), std::search(fm.begin(), fm.end(), mgmtMac.begin(), mgmtMac.end()));
}

// The TLV types of a frame, in order.
std::vector<unsigned> Types(const Bytes &f) {
  std::vector<unsigned> t;
  // Starts after two 6-byte addresses and the 2-byte EtherType. It goes on past the end TLV, so
  // bytes after it would show up as further types.
  for (size_t p = 14; p + 2 <= f.size();) {
    unsigned type = f[p] >> 1, len = ((f[p] & 1) << 8) | f[p + 1];
    t.push_back(type);
    p += 2 + len;
  }
  return t;
}

TEST(TxFrame, OptionalPartsAndLimits) {
  lldp_tx_info i = Eth0();
  i.hold_time = 40;
  i.has_mtu = false;
  i.system_desc = nullptr;
  i.driver_name = i.driver_version = i.firmware_version = nullptr;
  Bytes f = Build(i);
  // Offset 31 is the 14-byte header, 8 bytes of Chassis ID and 9 of Port ID; 0x28 is the hold time
  // of 40.
  EXPECT_EQ((Bytes{0x06, 0x02, 0x00, 0x28}), Bytes(f.begin() + 31, f.begin() + 35));
  // Null driver strings leave their values blank, but the Port Description is still sent.
  Bytes desc = Tlv(4, Text("driver_name: , driver_version: , firmware_version: "));
  EXPECT_NE(f.end(), std::search(f.begin(), f.end(), desc.begin(), desc.end()));
  // Without MTU and uname: no 802.3 TLV, no System Description.
  EXPECT_EQ((std::vector<unsigned>{1, 2, 3, 4, 5, 7, 8, 0}), Types(f));
  EXPECT_EQ((std::vector<unsigned>{1, 2, 3, 4, 5, 6, 7, 8, 127, 0}), Types(Build(Eth0())));

  // A name longer than a TLV can carry is cut to fit 511 bytes.
  std::string longName(600, 'n');
  lldp_tx_info l = Eth0();
  l.name = longName.c_str();
  Bytes fl = Build(l);
  EXPECT_EQ(0x03, fl[14]);
  EXPECT_EQ(0xff, fl[15]);  // type 1, length 511
  // The value is one subtype byte, 509 characters of the name and a NUL, so the cut keeps the
  // terminator as byte 510.
  EXPECT_EQ(0, fl[14 + 2 + 510]);
  EXPECT_LE(fl.size(), size_t(LLDP_FRAME_MAX));
}

}  // namespace
