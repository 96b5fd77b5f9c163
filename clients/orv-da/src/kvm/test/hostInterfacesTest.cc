// Host interfaces of an Ubuntu host, read from a virtual interface of the
// sandbox's own network namespace.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sys/mount.h>
#include <unistd.h>

#include "daProperties.h"
#include "hostInfo.h"
#include "libvirtCollectorUtils.h"
#include "logCapture.h"
#include "libvirtDataCollector.h"

namespace ida = com::dravon::orv::ida;

namespace {

bool Logged(const std::string &text) { return orvdatest::LogCapture::Logged(text); }

// ASSERT_EQ returns from the enclosing function only, so a failed command marks the test as failed
// but the caller goes on.
void Sh(const std::string &cmd) { ASSERT_EQ(system(cmd.c_str()), 0) << cmd; }

// The pointer refers into the host, which must outlive it; null means no such interface, so tests
// assert on it before use.
const ida::Interface *Find(const ida::Host &host, const std::string &id) {
  for (const ida::Interface &i : host.interface()) {
    if (i.id() == id) {
      return &i;
    }
  }
  return nullptr;
}

// All tests share the device d0 and the interfaces file, so each writes or removes the file itself
// and undoes changes to the device. Mounting sysfs and adding links needs the matching privileges.
class HostInterfacesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // This namespace's own devices, not the machine's.
    ASSERT_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0);
    // A veth pair: this kernel has no dummy driver.
    Sh("ip link add d0 type veth peer name d0p && ip addr add 10.1.1.1/24 brd + dev d0 && "
       "ip link set d0 mtu 1400 up && ip link set d0p up");
    char ini[] = "/tmp/orvda-hostif.XXXXXX";
    int fd = mkstemp(ini);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(ini) << "[DataCollector]\nlibvirtUri=test:///default\n";
    OrvDa::DaProperties::Init(ini);
    unlink(ini);
    OrvDa::HostInfo::Init(
        [](const OrvDa::shellCommand &c, std::string &out) {
          out = c.path == "/bin/uname"        ? "Linux 5.4"
                : c.path == "/usr/bin/python" ? (c.argv[1].find("[0]") != std::string::npos ? "Ubuntu" : "18.04")
                                              : "4f7a2c1e-9b3d-4e68-a5c0-7d21e9b60f38";
          return 0;
        },
        0);
  }
  void SetUp() override { orvdatest::LogCapture::Install(); }
  void TearDown() override { orvdatest::LogCapture::Remove(); }
};

TEST_F(HostInterfacesTest, DummyInterfaceWithStaticAddress) {
  std::ofstream("/etc/network/interfaces") << "auto d0\niface d0 inet static\n  address 10.1.1.1\n";
  OrvDa::LibvirtCollectorUtils utils;
  ida::Host host;
  utils.FetchHostInterfacesInformation(host);
  const ida::Interface *d0 = Find(host, "d0");
  ASSERT_NE(d0, nullptr);
  EXPECT_EQ(d0->mtu(), 1400u);
  EXPECT_EQ(d0->admin_status(), ida::UP);
  EXPECT_EQ(d0->interface_type(), ida::VIRTUAL);
  EXPECT_FALSE(d0->has_connected_switch());
  ASSERT_EQ(d0->interface_entry_size(), 1);
  const ida::InterfaceEntry &e = d0->interface_entry(0);
  EXPECT_EQ(e.ip_address(), "10.1.1.1");
  EXPECT_EQ(e.netmask(), "255.255.255.0");
  EXPECT_EQ(e.broadcast_address(), "10.1.1.255");
  EXPECT_EQ(e.ip_config(), ida::STATIC);
  EXPECT_EQ(e.mac_address().size(), 17u);
  const ida::Interface *lo = Find(host, "lo");
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo->interface_entry(0).ip_config(), ida::NOT_CONFIGURED);
}

TEST_F(HostInterfacesTest, MtuChangeGivesAHostUpdateWithIdAndMtuOnly) {
  std::ofstream("/etc/network/interfaces") << "iface d0 inet static\n";
  auto q = std::make_shared<OrvDa::DcQueue>();
  OrvDa::LibvirtDataCollector dc(q);
  bool complete = true;
  dc.CollectOnce(complete);
  ASSERT_FALSE(complete);
  // Drops the messages of the first, complete pass, so that what is counted below comes from the
  // second pass alone.
  q->Clear();
  Sh("ip link set d0 mtu 1300");
  dc.CollectOnce(complete);
  // Restored before the first assertion on the result, since a failing ASSERT leaves the test and
  // later ones would find 1300.
  Sh("ip link set d0 mtu 1400");
  // Exactly one message also shows that the unchanged domains and their interfaces queued nothing.
  ASSERT_EQ(q->Size(), 1u);
  OrvDa::DcMessage m = *q->Peek();
  EXPECT_EQ(m.dc_message_type(), ida::DMT_UPDATE);
  EXPECT_EQ(m.inventory_object().object_type(), ida::HOST);
  EXPECT_FALSE(m.inventory_object().has_change_type());
  const ida::Host &h = m.inventory_object().host();
  EXPECT_FALSE(h.has_id());
  EXPECT_EQ(h.entry_size(), 0);
  ASSERT_EQ(h.interface_size(), 1);
  const ida::Interface &i = h.interface(0);
  EXPECT_EQ(i.id(), "d0");
  EXPECT_EQ(i.mtu(), 1300u);
  EXPECT_FALSE(i.has_link_status() || i.has_admin_status() || i.has_interface_type() || i.has_connected_switch());
  EXPECT_EQ(i.interface_entry_size(), 0);
}

TEST_F(HostInterfacesTest, UbuntuHostWithoutInterfacesFile) {
  // An earlier test may have left the file behind.
  unlink("/etc/network/interfaces");
  OrvDa::LibvirtCollectorUtils utils;
  ida::Host host;
  utils.FetchHostInterfacesInformation(host);
  EXPECT_TRUE(Logged("errorCode=\"ZUBERR_KVM_DEBIAN_EMPTY_INTERFACE_CONFIG\""));
  EXPECT_TRUE(Logged("Interface configuration file /etc/network/interfaces not found"));
  const ida::Interface *d0 = Find(host, "d0");
  ASSERT_NE(d0, nullptr);
  EXPECT_EQ(d0->interface_entry(0).ip_config(), ida::NOT_CONFIGURED);
}

}  // namespace
