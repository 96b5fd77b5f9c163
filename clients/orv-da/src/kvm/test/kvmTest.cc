// The libvirt reader and collector against libvirt's test driver.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>

#include "daProperties.h"
#include "hostInfo.h"
#include "libvirtCollectorUtils.h"
#include "logCapture.h"
#include "libvirtConnectionHandler.h"
#include "libvirtDataCollector.h"
#include "libvirtTestHost.h"

namespace ida = com::dravon::orv::ida;
using orvtest::TestDomain;
using orvtest::TestNic;

namespace {

// Matches text against the log that SetUp installs for the running test.
bool Logged(const std::string &text) { return orvdatest::LogCapture::Logged(text); }

// Domain UUIDs. A vNIC id is the domain's UUID, a dash and the PCI slot in decimal, so slot 3 of
// the first domain gives kU1 followed by -3.
const char *kU1 = "0a1b2c3d-0000-4000-8000-000000000001";
const char *kU2 = "0a1b2c3d-0000-4000-8000-000000000002";
// Interface id given to the Open vSwitch port; it must come back unchanged as LPORT_ATTACHMENT_ID.
const char *kIid = "9e8d7c6b-5a49-4837-a625-140312f0e0d0";

// Neighbour listing that the fake runner hands out. A test changes it between passes to simulate
// addresses that come and go.
std::string g_neighbours;
// Counts the runner's calls, so that a test can check how often a listing was taken.
int g_listings = 0;

// The tests share one node file, one properties file and the process-wide singletons set up from
// them. The node file keeps what the last test wrote, so a test that depends on certain domains
// writes it first.
class KvmTest : public ::testing::Test {
 protected:
  // The order matters: the ini names the node file in its test URI, and DaProperties must have
  // read the ini before a collector looks up that URI.
  static void SetUpTestSuite() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/orvda-kvm-XXXXXX";
    s_dir = mkdtemp(dir);
    s_node = s_dir + "/host.xml";
    orvtest::WriteNodeFile(s_node, {});
    std::string ini = s_dir + "/daConfig.ini";
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before Init reads it.
    std::ofstream(ini) << "[DataCollector]\nlibvirtUri=test://" << s_node << "\n";
    OrvDa::DaProperties::Init(ini);
    // Answers by command path instead of running anything, so host detection sees the same Red Hat
    // machine wherever the tests run.
    OrvDa::HostInfo::Init(
        [](const OrvDa::shellCommand &c, std::string &out) {
          if (c.path == "/bin/uname") {
            out = "Linux 5.14";
          } else if (c.path == "/usr/bin/python") {
            // Both python calls use the same path; the index in the script text tells the request
            // for the name from the one for the version.
            out = c.argv[1].find("[0]") != std::string::npos ? "Red Hat Enterprise Linux" : "9.2";
          } else {
            // The newline is deliberate input: HostOfTheTestDriverIsKryi expects the host id
            // without it.
            out = "4f7a2c1e-9b3d-4e68-a5c0-7d21e9b60f38\n";
          }
          return 0;
        },
        0);
    // Stands in for the neighbour command. It ignores which command is asked for and counts each
    // call.
    OrvDa::LibvirtCollectorUtils::s_runner = [](const OrvDa::shellCommand &, std::string &out) {
      g_listings++;
      out = g_neighbours;
      return 0;
    };
  }
  static void TearDownTestSuite() {
    // The handler is a singleton whose connection outlives the single tests, so it is closed
    // before the node file's directory goes.
    OrvDa::LibvirtConnectionHandler::GetInstance().Disconnect();
    std::string cmd = "rm -rf " + s_dir;
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  void SetUp() override {
    orvdatest::LogCapture::Install();
    g_neighbours = "";
    g_listings = 0;
  }
  void TearDown() override { orvdatest::LogCapture::Remove(); }

  // Baseline host: vm1 has an Open vSwitch port in slot 3 and vm2 a plain network interface in
  // slot 4. Tests change a copy of it and write that out as the next state of the host.
  static std::vector<TestDomain> TwoDomains() {
    TestNic ovs{"52:54:00:aa:bb:cc", 3, "br-int", "", kIid, "vnet0", true};
    TestNic plain{"52:54:00:00:00:02", 4, "", "default", "", "", true};
    return {TestDomain{"vm1", kU1, true, {ovs}}, TestDomain{"vm2", kU2, true, {plain}}};
  }

  // Empties the queue in order. The predicate accepts each message, so the loop ends only when
  // PopIf has nothing to give.
  static std::vector<OrvDa::DcMessage> Drain(OrvDa::DcQueue &q) {
    std::vector<OrvDa::DcMessage> out;
    while (auto m = q.PopIf([](const OrvDa::DcMessage &) { return true; })) {
      out.push_back(*m);
    }
    return out;
  }

  static std::string s_dir;
  static std::string s_node;
};

std::string KvmTest::s_dir;
std::string KvmTest::s_node;

// Gives the first value stored under the key. The marker for a missing key differs from an empty
// string, so a test can tell an absent property from one sent empty.
std::string Entry(const ida::VirtualNetworkInterface &v, ida::VniPropertyKey key) {
  for (const auto &e : v.entry()) {
    if (e.key() == key) {
      return e.value();
    }
  }
  return "<none>";
}

TEST_F(KvmTest, ReaderTurnsInterfacesIntoVnics) {
  orvtest::WriteNodeFile(s_node, TwoDomains());
  // Two lines share the MAC of vm1's port, so both addresses must end up on that vNIC. The FAILED
  // line has no lladdr and must add nothing.
  g_neighbours =
      "10.0.0.5 dev eth0 lladdr 52:54:00:aa:bb:cc REACHABLE\n10.0.0.9 dev eth0 FAILED\n"
      "fe80::1 dev eth0 lladdr 52:54:00:aa:bb:cc STALE\n";
  OrvDa::LibvirtCollectorUtils utils;
  virDomainPtr *domains = nullptr;
  int n = utils.ListAllDomains(&domains, 0);
  ASSERT_EQ(n, 2);
  std::vector<ida::VirtualNetworkInterface> vnis;
  ida::VirtualMachine vm1;
  // Read once before the loop and passed to each domain, as one table covers the whole host.
  OrvDa::NeighbourTable neighbours = utils.ReadNeighbourTable();
  for (int i = 0; i < n; i++) {
    ida::VirtualMachine vm;
    ASSERT_EQ(utils.FetchVMInformation(domains[i], vm), 0);
    // Appends to the same vector for each domain, which is why two vNICs are expected after the
    // loop.
    ASSERT_EQ(utils.FetchVNIInformation(domains[i], neighbours, vnis, vm.vm_identifier()), 0);
    // Picked by name, because the test does not rely on the order in which libvirt lists the
    // domains.
    if (vm.entry(0).value() == "vm1") {
      vm1 = vm;
    }
    // The caller owns each domain reference as well as the array that holds them, and must release
    // both.
    virDomainFree(domains[i]);
  }
  free(domains);
  EXPECT_EQ(vm1.vm_identifier().kvm_entry(0).value(), kU1);
  EXPECT_EQ(vm1.entry(1).value(), "VM_RUNNING");
  ASSERT_EQ(vnis.size(), 2u);
  // Chosen by id for the same reason. If neither vNIC has the id, the check two lines below fails.
  const ida::VirtualNetworkInterface &ovs = vnis[0].id() == std::string(kU1) + "-3" ? vnis[0] : vnis[1];
  // Both names are references into the vector, so comparing addresses tells which element was
  // taken.
  const ida::VirtualNetworkInterface &plain = &ovs == &vnis[0] ? vnis[1] : vnis[0];
  EXPECT_EQ(ovs.id(), std::string(kU1) + "-3");
  std::vector<ida::VniPropertyKey> order;
  for (const auto &e : ovs.entry()) {
    order.push_back(e.key());
  }
  // The sequence of the entries is checked as well as their values.
  EXPECT_EQ(order, (std::vector<ida::VniPropertyKey>{ida::MAC_ADDRESS, ida::NETWORK, ida::DEVICE_KEY, ida::DEVICE_NAME,
                                                     ida::LPORT_ATTACHMENT_ID}));
  EXPECT_EQ(Entry(ovs, ida::MAC_ADDRESS), "52:54:00:aa:bb:cc");
  EXPECT_EQ(Entry(ovs, ida::NETWORK), "br-int");
  EXPECT_EQ(Entry(ovs, ida::DEVICE_KEY), "3");
  EXPECT_EQ(Entry(ovs, ida::LPORT_ATTACHMENT_ID), kIid);
  EXPECT_EQ(OrvDa::VmKey(ovs.owner_vm_identifier()), kU1);
  ASSERT_EQ(ovs.ip_address_info_size(), 1);
  EXPECT_EQ(ovs.ip_address_info(0).source(), ida::ARP);
  EXPECT_EQ(
      std::vector<std::string>(ovs.ip_address_info(0).ip_address().begin(), ovs.ip_address_info(0).ip_address().end()),
      (std::vector<std::string>{"10.0.0.5", "fe80::1"}));

  EXPECT_EQ(plain.id(), std::string(kU2) + "-4");
  EXPECT_EQ(Entry(plain, ida::NETWORK), "default");
  // Empty rather than the missing-key marker: the property is sent even when the interface has no
  // attachment id.
  EXPECT_EQ(Entry(plain, ida::LPORT_ATTACHMENT_ID), "");
  // The address block is there without addresses, as no neighbour line carries this MAC.
  EXPECT_EQ(plain.ip_address_info(0).ip_address_size(), 0);
  EXPECT_TRUE(Logged("virtualport.<xmlattr>.type path not found in domain xml for network information."));
}

// The fake commands describe a Red Hat host, yet the type must be KRYI when libvirt runs its test
// driver. The version still comes from the python answer.
TEST_F(KvmTest, HostOfTheTestDriverIsKryi) {
  OrvDa::LibvirtCollectorUtils utils;
  ida::Host host;
  ASSERT_EQ(utils.FetchHostInformation(host), 0);
  EXPECT_EQ(host.id(), "4f7a2c1e-9b3d-4e68-a5c0-7d21e9b60f38");
  ASSERT_EQ(host.entry_size(), 3);
  EXPECT_EQ(host.entry(0).key(), ida::HP_NAME);
  EXPECT_EQ(host.entry(1).value(), "KRYI");
  EXPECT_EQ(host.entry(2).value(), "9.2");
  // The count depends on the machine that runs the test, so only a lower bound can be checked.
  EXPECT_GE(host.interface_size(), 1);
}

TEST_F(KvmTest, ReaderSkipsInterfacesItCannotName) {
  // Four interfaces, one usable: the first has no MAC, the second no slot, the third has slot 0x05
  // and becomes U-5. The fourth has slot 5, which gives the same id, so it is skipped as a
  // duplicate.
  const std::string xml =
      "<domain><devices>"
      "<interface type='hostdev'><source><address type='usb'/></source></interface>"
      "<interface type='bridge'><mac address='52:54:00:00:00:01'/></interface>"
      "<interface type='bridge'><mac address='52:54:00:00:00:02'/><address slot='0x05'/></interface>"
      "<interface type='bridge'><mac address='52:54:00:00:00:03'/><address slot='5'/></interface>"
      "<disk/></devices></domain>";
  OrvDa::DomainInterfaces out;
  ASSERT_TRUE(OrvDa::ReadDomainInterfaces(xml, "U", {}, ida::VmIdentifier(), out));
  ASSERT_EQ(out.vnis.size(), 1u);
  EXPECT_EQ(out.vnis[0].id(), "U-5");
  EXPECT_EQ(Entry(out.vnis[0], ida::MAC_ADDRESS), "52:54:00:00:00:02");
  ASSERT_EQ(out.skipped.size(), 3u);
  // The index counts interface elements from 0, including those that were skipped.
  EXPECT_EQ(out.skipped[0], "interface element 0 of domain U has no MAC address");
  EXPECT_EQ(out.skipped[1], "interface element 1 of domain U has no PCI slot");
  EXPECT_NE(out.skipped[2].find("MAC 52:54:00:00:00:03"), std::string::npos);

  OrvDa::DomainInterfaces bad;
  // Truncated XML is refused with an error text, and so is a well-formed domain without a devices
  // element further down.
  EXPECT_FALSE(OrvDa::ReadDomainInterfaces("<domain><devices>", "U", {}, ida::VmIdentifier(), bad));
  EXPECT_FALSE(bad.error.empty());
  EXPECT_FALSE(OrvDa::ReadDomainInterfaces("<domain/>", "U", {}, ida::VmIdentifier(), bad));
}

TEST_F(KvmTest, DistributionFilesGiveAddressConfigurationAndBridges) {
  OrvDa::InterfaceMap ip{{"eth0", "NOT_CONFIGURED"}, {"eth1", "NOT_CONFIGURED"}};
  OrvDa::InterfaceMap br{{"eth0", ""}, {"eth1", ""}};
  // The word after allow- becomes the bridge value, even behind leading blanks or before a tab.
  // The inet6 line must leave eth1 unconfigured, d0 is added although the map did not hold it, and
  // a bare auto changes nothing.
  std::istringstream deb(
      "# comment\nallow-hotplug eth0\n  allow-br0\teth1\niface eth0 inet dhcp\n"
      "iface eth1 inet6 static\niface d0 inet static\nauto\n");
  OrvDa::ParseDebianInterfaces(deb, ip, br);
  EXPECT_EQ(ip, (OrvDa::InterfaceMap{{"d0", "static"}, {"eth0", "dhcp"}, {"eth1", "NOT_CONFIGURED"}}));
  EXPECT_EQ(br["eth0"], "hotplug");
  EXPECT_EQ(br["eth1"], "br0");

  struct Case {
    const char *file;
    const char *ipConfig;
    const char *bridge;
  };
  // The second case expects quotes to be stripped and the OVSBOOTPROTO value dhcp to win over
  // none. The third expects the commented line to be ignored, blanks around key and value to be
  // trimmed, and a line with two equals signs to do no harm.
  const Case cases[] = {
      {"BOOTPROTO=none\n", "none", ""},
      {"BOOTPROTO=\"none\"\nOVSBOOTPROTO=dhcp\nOVS_BRIDGE=\"br-ex\"\n", "dhcp", "br-ex"},
      {"#BOOTPROTO=dhcp\nBOOTPROTO = static \nX=a=b\n", "static", ""},
  };
  for (const Case &c : cases) {
    OrvDa::InterfaceMap rip{{"eth0", "NOT_CONFIGURED"}};
    OrvDa::InterfaceMap rbr{{"eth0", ""}};
    std::istringstream in(c.file);
    OrvDa::ParseRhelInterface(in, "eth0", rip, rbr);
    EXPECT_EQ(rip["eth0"], c.ipConfig) << c.file;
    EXPECT_EQ(rbr["eth0"], c.bridge) << c.file;
  }
}

// Reduces each record to its message type, followed by object and change type where they are set.
// A record without an inventory object, such as the end marker, yields the message type alone.
std::vector<std::string> Summary(const std::vector<OrvDa::DcMessage> &records) {
  std::vector<std::string> out;
  for (const auto &r : records) {
    std::string s = ida::DcMessageType_Name(r.dc_message_type());
    if (r.has_inventory_object()) {
      const auto &o = r.inventory_object();
      s += " " + ida::ObjectType_Name(o.object_type());
      if (o.has_change_type()) {
        s += " " + ida::ChangeType_Name(o.change_type());
      }
    }
    out.push_back(s);
  }
  return out;
}

// One collector lives through all passes, because each pass is compared with what the earlier ones
// reported.
TEST_F(KvmTest, CollectorReportsEverythingOnceThenOnlyChanges) {
  orvtest::WriteNodeFile(s_node, TwoDomains());
  auto q = std::make_shared<OrvDa::DcQueue>();
  OrvDa::LibvirtDataCollector dc(q);
  // True asks for the full inventory. The pass that delivers it sets the flag to false, and later
  // passes send differences only.
  bool complete = true;
  dc.CollectOnce(complete);
  EXPECT_FALSE(complete);
  std::vector<OrvDa::DcMessage> first = Drain(*q);
  // Each machine comes directly before its own vNIC, and the end marker carries no object.
  EXPECT_EQ(Summary(first), (std::vector<std::string>{"DMT_INIT_START HOST CT_CREATE", "DMT_INIT VM CT_CREATE",
                                                      "DMT_INIT VNI CT_CREATE", "DMT_INIT VM CT_CREATE",
                                                      "DMT_INIT VNI CT_CREATE", "DMT_INIT_END"}));

  dc.CollectOnce(complete);
  EXPECT_EQ(q->Size(), 0u);

  // vm2 shut off.
  std::vector<TestDomain> host = TwoDomains();
  host[1].running = false;
  orvtest::WriteNodeFile(s_node, host);
  dc.CollectOnce(complete);
  std::vector<OrvDa::DcMessage> off = Drain(*q);
  // Only the machine is reported; its vNIC is neither changed nor deleted by the shutdown.
  ASSERT_EQ(Summary(off), (std::vector<std::string>{"DMT_UPDATE VM CT_MODIFY"}));
  const ida::VirtualMachine &vm = off[0].inventory_object().virtual_machine();
  EXPECT_EQ(vm.vm_identifier().kvm_entry(0).value(), kU2);
  // A modification carries the changed property alone, so the name is not sent again.
  ASSERT_EQ(vm.entry_size(), 1);
  EXPECT_EQ(vm.entry(0).key(), ida::VMP_POWER_STATE);
  EXPECT_EQ(vm.entry(0).value(), "VM_STOPPED");

  // vm2 undefined: its machine goes, its vNIC with it.
  host.pop_back();
  orvtest::WriteNodeFile(s_node, host);
  dc.CollectOnce(complete);
  std::vector<OrvDa::DcMessage> gone = Drain(*q);
  // There is no separate delete for the vNIC: the one for its machine covers it.
  ASSERT_EQ(Summary(gone), (std::vector<std::string>{"DMT_UPDATE VM CT_DELETE"}));
  EXPECT_EQ(gone[0].inventory_object().virtual_machine().entry_size(), 0);
  EXPECT_EQ(gone[0].inventory_object().virtual_machine().vm_identifier().kvm_entry(0).value(), kU2);

  // vm1 loses its vNIC while it runs.
  host[0].nics.clear();
  orvtest::WriteNodeFile(s_node, host);
  dc.CollectOnce(complete);
  std::vector<OrvDa::DcMessage> nic = Drain(*q);
  // Here the machine stays, so the vNIC needs a delete of its own, with its id and owner but no
  // properties.
  ASSERT_EQ(Summary(nic), (std::vector<std::string>{"DMT_UPDATE VNI CT_DELETE"}));
  EXPECT_EQ(nic[0].inventory_object().vni().id(), std::string(kU1) + "-3");
  EXPECT_EQ(nic[0].inventory_object().vni().owner_vm_identifier().kvm_entry(0).value(), kU1);
  EXPECT_EQ(nic[0].inventory_object().vni().entry_size(), 0);
}

// Three passes over unchanged domains, where only the neighbour listing differs.
TEST_F(KvmTest, NeighbourChangesAreReportedOnceAndOrderDoesNotMatter) {
  orvtest::WriteNodeFile(s_node, TwoDomains());
  g_neighbours =
      "10.0.0.5 dev eth0 lladdr 52:54:00:aa:bb:cc REACHABLE\n"
      "10.0.0.6 dev eth0 lladdr 52:54:00:aa:bb:cc REACHABLE\n";
  auto q = std::make_shared<OrvDa::DcQueue>();
  OrvDa::LibvirtDataCollector dc(q);
  bool complete = true;
  dc.CollectOnce(complete);
  // Result dropped on purpose: the first inventory must be out of the queue before its size can
  // show that the next pass added nothing.
  Drain(*q);
  // The same two addresses in reverse order, which must not count as a change.
  g_neighbours =
      "10.0.0.6 dev eth0 lladdr 52:54:00:aa:bb:cc REACHABLE\n"
      "10.0.0.5 dev eth0 lladdr 52:54:00:aa:bb:cc REACHABLE\n";
  dc.CollectOnce(complete);
  EXPECT_EQ(q->Size(), 0u);

  g_neighbours = "10.0.0.7 dev eth0 lladdr 52:54:00:aa:bb:cc REACHABLE\n";
  dc.CollectOnce(complete);
  // One listing a pass, whatever the number of domains: a process start per
  // domain made a large host's first pass outlast the manager's patience.
  EXPECT_EQ(g_listings, 3);
  std::vector<OrvDa::DcMessage> upd = Drain(*q);
  ASSERT_EQ(Summary(upd), (std::vector<std::string>{"DMT_UPDATE VNI CT_MODIFY"}));
  const ida::VirtualNetworkInterface &v = upd[0].inventory_object().vni();
  EXPECT_EQ(v.id(), std::string(kU1) + "-3");
  // The attachment id and device key go along although neither changed, while the MAC and network
  // are left out.
  ASSERT_EQ(v.entry_size(), 2);
  EXPECT_EQ(v.entry(0).key(), ida::LPORT_ATTACHMENT_ID);
  EXPECT_EQ(v.entry(1).key(), ida::DEVICE_KEY);
  ASSERT_EQ(v.ip_address_info(0).ip_address_size(), 1);
  EXPECT_EQ(v.ip_address_info(0).ip_address(0), "10.0.0.7");
}

TEST_F(KvmTest, BadInterfacesDoNotBlockTheCycle) {
  std::vector<TestDomain> host = TwoDomains();
  TestNic noSlot{"52:54:00:00:00:09", 0, "br-int", "", "", "", false};
  // Shares slot 3 with vm1's first interface and would therefore get the same id.
  TestNic sameSlot{"52:54:00:00:00:0a", 3, "br-int", "", "", "", true};
  host[0].nics.push_back(noSlot);
  host[0].nics.push_back(sameSlot);
  orvtest::WriteNodeFile(s_node, host);
  auto q = std::make_shared<OrvDa::DcQueue>();
  OrvDa::LibvirtDataCollector dc(q);
  bool complete = true;
  dc.CollectOnce(complete);
  EXPECT_FALSE(complete);
  std::vector<OrvDa::DcMessage> first = Drain(*q);
  // The same six records as for the host without the two bad interfaces: the host, two machines,
  // two vNICs and the end marker.
  EXPECT_EQ(first.size(), 6u);
  // vm1 keeps the first interface of slot 3; the later one is skipped.
  int vm1Nics = 0;
  for (const auto &r : first) {
    // On a record without a vNIC, protobuf returns a default object with an empty id, so no check
    // for presence is needed.
    if (r.inventory_object().vni().id() == std::string(kU1) + "-3") {
      vm1Nics++;
      EXPECT_EQ(r.inventory_object().vni().entry(0).value(), "52:54:00:aa:bb:cc");
    }
  }
  EXPECT_EQ(vm1Nics, 1);
  EXPECT_TRUE(Logged("has no PCI slot"));
  EXPECT_TRUE(Logged("(MAC 52:54:00:00:00:0a) has the id"));
  dc.CollectOnce(complete);
  // Skipped interfaces must not look like changes on the next pass either.
  EXPECT_EQ(q->Size(), 0u);
}

TEST_F(KvmTest, UnreachableLibvirtAbandonsTheCycleAndKeepsItComplete) {
  std::string saved = s_node;
  // Without its node file the test URI cannot be opened, which stands for a libvirt that does not
  // answer.
  ASSERT_EQ(rename(s_node.c_str(), (s_node + ".away").c_str()), 0);
  auto q = std::make_shared<OrvDa::DcQueue>();
  OrvDa::LibvirtDataCollector dc(q);
  bool complete = true;
  dc.CollectOnce(complete);
  // The flag stays true, so the full inventory is still owed, and nothing partial was queued.
  EXPECT_TRUE(complete);
  EXPECT_EQ(q->Size(), 0u);
  EXPECT_TRUE(Logged("Failed to open connection to Host."));
  EXPECT_TRUE(Logged("Unknown exception occured."));
  // Put back because the other tests of the suite use the same path.
  ASSERT_EQ(rename((s_node + ".away").c_str(), s_node.c_str()), 0);
}

}  // namespace
