// The main road of the KVM host configuration, as the management plane
// drives it, on one sandboxed host per distribution (testbed/orvaHost: the
// real ovsdb-server and ovs-vswitchd, veth NICs; Debian's own ifupdown, or
// the Red Hat ifup of testbed/rhelIfup that sources the ifcfg files as the
// real scripts do). For each kind of NIC: a move, the same request again,
// another MTU, the way back, a move and a request that clears every
// switch, a move and "orva clear". After each step the reply's code and
// the whole host (addresses, every routing table and rule, links with
// their MTUs, the Open vSwitch bridges, ports and their settings, every
// network file byte for byte) are compared with what the row expects; a
// failing step prints where the host differs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "HostConfigTaskKvm.h"
#include "kvmTestSupport.h"
#include "logCapture.h"
#include "unixctlStandIn.h"

namespace {

using com::dravon::orv::switching::UplinkMsg;
using com::dravon::orv::switching::UplinkProfileMsg;
using orvatest::Read;
using orvatest::Sh;

const char *const kIfcfgDir = "/etc/sysconfig/network-scripts";
const char *const kLeases = "/run/dhcp-standin/leases";

std::vector<std::string> LinesOf(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    lines.push_back(l);
  }
  return lines;
}

std::vector<std::string> WordsOf(const std::string &text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) {
    words.push_back(w);
  }
  return words;
}

// The host as far as a host configuration changes it, each part a set of
// lines, so that two hosts compare part by part and line by line.
struct Host {
  std::map<std::string, std::set<std::string>> parts;

  // The lines of each part that only one of the two holds.
  static std::string Difference(const Host &want, const Host &got) {
    std::set<std::string> names;
    for (const auto &p : want.parts) {
      names.insert(p.first);
    }
    for (const auto &p : got.parts) {
      names.insert(p.first);
    }
    std::string out;
    for (const auto &name : names) {
      auto w = want.parts.find(name);
      auto g = got.parts.find(name);
      std::set<std::string> none;
      const std::set<std::string> &ws = w == want.parts.end() ? none : w->second;
      const std::set<std::string> &gs = g == got.parts.end() ? none : g->second;
      for (const auto &l : ws) {
        if (!gs.count(l)) {
          out += name + ": wanted, missing: " + l + "\n";
        }
      }
      for (const auto &l : gs) {
        if (!ws.count(l)) {
          out += name + ": found, not wanted: " + l + "\n";
        }
      }
    }
    return out;
  }
};

// A route as "ip route" prints it, without what the kernel and the tools
// add on their own (protocol, scope, source, "onlink").
std::string RouteLine(const std::string &line) {
  std::vector<std::string> w = WordsOf(line);
  std::string out;
  for (size_t i = 0; i < w.size(); i++) {
    if (w[i] == "proto" || w[i] == "scope" || w[i] == "src" || w[i] == "metric") {
      i++;
    } else if (w[i] != "onlink" && w[i] != "linkdown") {
      out += (out.empty() ? "" : " ") + w[i];
    }
  }
  return out;
}

// Reads the host. The local table follows the addresses and is left out.
Host ReadHost(bool redHat) {
  Host h;
  for (const auto &l : LinesOf(Sh("ip -4 -o addr show | grep -v ' lo '"))) {
    std::vector<std::string> w = WordsOf(l);
    if (w.size() >= 4) {
      h.parts["addr"].insert(w[1] + " " + w[3]);
    }
  }
  for (const auto &l : LinesOf(Sh("ip -6 -o addr show scope global"))) {
    h.parts["addr6"].insert(l);
  }
  for (const auto &l : LinesOf(Sh("ip -4 route show table all | grep -v -e ' dev lo ' -e ' table local '"))) {
    h.parts["route"].insert(RouteLine(l));
  }
  for (const auto &l : LinesOf(Sh("ip rule"))) {
    h.parts["rule"].insert(l);
  }
  for (const auto &l : LinesOf(Sh("ip -o link show"))) {
    std::vector<std::string> w = WordsOf(l);
    if (w.size() < 5) {
      continue;
    }
    std::string name = w[1].substr(0, w[1].find_first_of(":@"));
    bool up = w[2].find(",UP") != std::string::npos || w[2].find("<UP") != std::string::npos;
    if (name.compare(0, 3, "eth") == 0) {
      h.parts["link"].insert(name + " mtu " + w[4] + (up ? " up" : " down"));
    } else if (name.compare(0, 9, "orv-mgmt.") == 0) {
      // A management port's MTU is Open vSwitch's, which gives it the
      // smallest of its bridge's other ports some time after they change.
      h.parts["link"].insert(name + (up ? " up" : " down"));
    }
  }
  for (const auto &bridge : LinesOf(Sh("ovs-vsctl list-br"))) {
    std::vector<std::string> ports = LinesOf(Sh("ovs-vsctl list-ports " + bridge));
    std::string line = "bridge " + bridge + ":";
    for (const auto &p : ports) {
      line += " " + p;
    }
    h.parts["ovs"].insert(line);
    for (const auto &p : ports) {
      h.parts["ovs"].insert(
          "port " + p + ": " +
          Util::Trim(Sh("echo $(ovs-vsctl get port " + p + " bond_mode lacp other_config tag)"), "\n"));
      std::string ifaces = Sh("echo $(for u in $(ovs-vsctl get port " + p +
                              " interfaces | tr -d '[],'); do ovs-vsctl get interface $u name; done)");
      for (const auto &i : WordsOf(ifaces)) {
        h.parts["ovs"].insert("interface " + i + " of " + p + ": " +
                              Util::Trim(Sh("echo $(ovs-vsctl get interface " + i + " type mac options)"), "\n"));
      }
    }
  }
  if (redHat) {
    for (const auto &f : LinesOf(Sh(std::string("ls ") + kIfcfgDir))) {
      h.parts["files"].insert(f + ":\n" + Read(std::string(kIfcfgDir) + "/" + f));
    }
  } else {
    h.parts["files"].insert("interfaces:\n" + Read("/etc/network/interfaces"));
    for (const auto &l : LinesOf(Sh("cat /run/network/ifstate 2>/dev/null"))) {
      h.parts["ifstate"].insert(l);
    }
  }
  return h;
}

// One kind of NIC set-up: the network files before the move and after it
// (at an MTU), and what the NICs hold.
struct Kind {
  std::string name;
  std::vector<std::string> nics;
  std::string active;                           // the failover's active NIC, for two
  std::map<std::string, std::string> holds;     // NIC to the address it holds ("10.0.0.5/24")
  bool defaultRoute = false;                    // over the NIC that holds an address
  std::map<std::string, std::string> leases;    // MAC to the lease a DHCP client gets
  std::set<std::string> ownMtu;                 // NICs whose files set an MTU of their own (1500)
  std::map<std::string, std::string> before;    // file to text
  std::function<std::map<std::string, std::string>(int mtu)> moved;
};

std::string Mac(const std::string &nic) { return "52:54:00:00:00:0" + nic.substr(3); }

// What the host holds: the NICs moved to the bridge at 'mtu' or not, the
// host-switch bridge and the integration bridge there or not. A NIC out of
// the bridge has its own MTU again; one whose file sets none keeps the last
// MTU it was given ('last'), as nothing on the host says another.
Host Want(const Kind &k, bool redHat, bool moved, int mtu, int last, bool bridge, bool integration) {
  Host h;
  h.parts["rule"] = {"0:\tfrom all lookup local", "32766:\tfrom all lookup main", "32767:\tfrom all lookup default"};
  for (const char *n : {"eth1", "eth2", "eth3"}) {
    bool nic = std::count(k.nics.begin(), k.nics.end(), n) != 0;
    int now = nic && moved ? mtu : nic && !k.ownMtu.count(n) ? last : 1500;
    h.parts["link"].insert(std::string(n) + " mtu " + std::to_string(now) + " up");
  }
  for (const auto &held : k.holds) {
    std::string dev = moved ? "orv-mgmt." + held.first : held.first;
    h.parts["addr"].insert(dev + " " + held.second);
    h.parts["route"].insert("10.0.0.0/24 dev " + dev);
    if (k.defaultRoute) {
      h.parts["route"].insert("default via 10.0.0.1 dev " + dev);
    }
    if (moved) {
      h.parts["link"].insert(dev + " up");
    }
  }
  if (integration) {
    h.parts["ovs"].insert("bridge orv-managed:");
  }
  if (bridge) {
    std::string ports;
    std::set<std::string> names;
    if (moved) {
      names.insert("orv-uplink.0");
      for (const auto &held : k.holds) {
        names.insert("orv-mgmt." + held.first);
      }
    }
    for (const auto &n : names) {
      ports += " " + n;
    }
    h.parts["ovs"].insert("bridge orv-switch.0:" + ports);
  }
  if (moved) {
    h.parts["ovs"].insert(std::string("port orv-uplink.0: ") + (k.nics.size() > 1 ? "active-backup" : "[]") +
                          " [] {} []");
    for (const auto &n : k.nics) {
      h.parts["ovs"].insert("interface " + n + " of orv-uplink.0: \"\" [] {}");
    }
    for (const auto &held : k.holds) {
      std::string port = "orv-mgmt." + held.first;
      h.parts["ovs"].insert("port " + port + ": [] [] {} []");
      h.parts["ovs"].insert("interface " + port + " of " + port + ": internal \"" + Mac(held.first) + "\" {}");
    }
  }
  std::map<std::string, std::string> files = moved ? k.moved(mtu) : k.before;
  for (const auto &f : files) {
    h.parts["files"].insert(f.first + ":\n" + f.second);
  }
  if (!redHat) {
    // ifupdown's record: the NICs it brought up, and the ports orva did.
    for (const auto &n : k.nics) {
      h.parts["ifstate"].insert(n + "=" + n);
    }
    if (moved) {
      for (const auto &held : k.holds) {
        h.parts["ifstate"].insert("orv-mgmt." + held.first + "=orv-mgmt." + held.first);
      }
    }
  }
  return h;
}

std::string Join(const std::vector<std::string> &lines) {
  std::string out;
  for (const auto &l : lines) {
    out += l + "\n";
  }
  return out;
}

// A kind's NICs: 'nics' with a failover on the first when two, 10.0.0.5/24
// on the first when 'address' (with the default route over it when
// 'route'), 'ownMtu' the NICs whose files set an MTU of their own.
Kind Shape(const std::string &name, const std::vector<std::string> &nics, bool address, bool route,
           const std::set<std::string> &ownMtu) {
  Kind k;
  k.name = name;
  k.nics = nics;
  k.active = nics.size() > 1 ? nics[0] : "";
  if (address) {
    k.holds = {{nics[0], "10.0.0.5/24"}};
  }
  k.defaultRoute = route;
  k.ownMtu = ownMtu;
  return k;
}

// The kinds of NIC on each distribution, with their files as a move
// leaves them: the NIC's own MTU setting kept (Debian: as it stands
// in the NIC's stanza, commented out in the port's; Red Hat: commented out
// in the port's file) and the switch's MTU written into the NIC's.
std::vector<Kind> Kinds(bool redHat) {
  std::vector<Kind> kinds;
  const std::string lo = "auto lo\niface lo inet loopback\n";
  if (!redHat) {
    Kind s = Shape("static address with its own mtu 1500", {"eth1"}, true, true, {"eth1"});
    s.before = {{"interfaces", lo + Join({"auto eth1", "iface eth1 inet static", "    address 10.0.0.5",
                                          "    netmask 255.255.255.0", "    gateway 10.0.0.1", "    mtu 1500",
                                          "    dns-nameservers 10.0.0.2"})}};
    s.moved = [lo](int mtu) {
      return std::map<std::string, std::string>{
          {"interfaces", lo + Join({"auto eth1", "iface eth1 inet manual", "    mtu " + std::to_string(mtu),
                                    "    dns-nameservers 10.0.0.2", "auto orv-mgmt.eth1",
                                    "iface orv-mgmt.eth1 inet static", "    address 10.0.0.5",
                                    "    netmask 255.255.255.0", "    gateway 10.0.0.1", "#mtu 1500",
                                    "    dns-nameservers 10.0.0.2"})}};
    };
    kinds.push_back(s);

    Kind b = Shape("no address, its own mtu 1500", {"eth1"}, false, false, {"eth1"});
    b.before = {{"interfaces", lo + Join({"auto eth1", "iface eth1 inet manual", "    mtu 1500"})}};
    b.moved = [lo](int mtu) {
      return std::map<std::string, std::string>{
          {"interfaces",
           lo + Join({"auto eth1", "iface eth1 inet manual", "    mtu " + std::to_string(mtu), "    #mtu 1500"})}};
    };
    kinds.push_back(b);

    Kind t = Shape("two NICs of a failover switch, the first with the address", {"eth1", "eth2"}, true, true,
                   {"eth1", "eth2"});
    t.before = {{"interfaces", lo + Join({"auto eth1", "iface eth1 inet static", "    address 10.0.0.5",
                                          "    netmask 255.255.255.0", "    gateway 10.0.0.1", "    mtu 1500",
                                          "auto eth2", "iface eth2 inet manual", "    mtu 1500"})}};
    t.moved = [lo](int mtu) {
      std::string m = "    mtu " + std::to_string(mtu);
      return std::map<std::string, std::string>{
          {"interfaces", lo + Join({"auto eth1", "iface eth1 inet manual", m, "auto eth2", "iface eth2 inet manual", m,
                                    "    #mtu 1500", "auto orv-mgmt.eth1", "iface orv-mgmt.eth1 inet static",
                                    "    address 10.0.0.5", "    netmask 255.255.255.0", "    gateway 10.0.0.1",
                                    "#mtu 1500"})}};
    };
    kinds.push_back(t);

    Kind d = Shape("DHCP stanza", {"eth1"}, true, false, {});
    d.leases = {{Mac("eth1"), "10.0.0.5/24"}};
    d.before = {{"interfaces", lo + Join({"auto eth1", "iface eth1 inet dhcp"})}};
    d.moved = [lo](int mtu) {
      return std::map<std::string, std::string>{
          {"interfaces", lo + Join({"auto eth1", "iface eth1 inet manual", "    mtu " + std::to_string(mtu),
                                    "auto orv-mgmt.eth1", "iface orv-mgmt.eth1 inet dhcp"})}};
    };
    kinds.push_back(d);
    return kinds;
  }
  Kind s = Shape("static address with its own MTU=1500", {"eth1"}, true, true, {"eth1"});
  const std::string eth1 = Join({"DEVICE=eth1", "BOOTPROTO=none", "IPADDR=10.0.0.5", "NETMASK=255.255.255.0",
                                 "GATEWAY=10.0.0.1", "MTU=1500", "ONBOOT=yes"});
  s.before = {{"ifcfg-eth1", eth1}};
  s.moved = [](int mtu) {
    return std::map<std::string, std::string>{
        {"ifcfg-eth1", Join({"DEVICE=eth1", "BOOTPROTO=none", "MTU=" + std::to_string(mtu), "ONBOOT=yes"})},
        {"ifcfg-orv-mgmt.eth1", Join({"DEVICE=orv-mgmt.eth1", "BOOTPROTO=none", "IPADDR=10.0.0.5",
                                      "NETMASK=255.255.255.0", "GATEWAY=10.0.0.1", "#MTU=1500", "ONBOOT=yes"})}};
  };
  kinds.push_back(s);

  // The file of a NIC that carries no address, as an installer writes it.
  Kind b = Shape("no address", {"eth1"}, false, false, {});
  b.before = {{"ifcfg-eth1", Join({"DEVICE=eth1", "BOOTPROTO=none", "ONBOOT=yes"})}};
  b.moved = [](int mtu) {
    return std::map<std::string, std::string>{
        {"ifcfg-eth1", Join({"DEVICE=eth1", "BOOTPROTO=none", "ONBOOT=yes", "MTU=" + std::to_string(mtu)})}};
  };
  kinds.push_back(b);

  // Blanks around "=": the scripts run IPADDR as a command and assign
  // nothing; orva reads the file as they do.
  Kind blanks = b;
  blanks.name = "no address: IPADDR with blanks around =";
  blanks.before = {{"ifcfg-eth1", Join({"DEVICE=eth1", "BOOTPROTO=none", "IPADDR = 10.0.0.7", "ONBOOT=yes"})}};
  blanks.moved = [](int mtu) {
    return std::map<std::string, std::string>{{"ifcfg-eth1", Join({"DEVICE=eth1", "BOOTPROTO=none",
                                                                   "IPADDR = 10.0.0.7", "ONBOOT=yes",
                                                                   "MTU=" + std::to_string(mtu)})}};
  };
  kinds.push_back(blanks);

  Kind t = Shape("two NICs of a failover switch, the first with the address", {"eth1", "eth2"}, true, true,
                 {"eth1", "eth2"});
  const std::string eth2 = Join({"DEVICE=eth2", "BOOTPROTO=none", "MTU=1500", "ONBOOT=yes"});
  t.before = {{"ifcfg-eth1", eth1}, {"ifcfg-eth2", eth2}};
  t.moved = [](int mtu) {
    std::string m = "MTU=" + std::to_string(mtu);
    return std::map<std::string, std::string>{
        {"ifcfg-eth1", Join({"DEVICE=eth1", "BOOTPROTO=none", m, "ONBOOT=yes"})},
        {"ifcfg-eth2", Join({"DEVICE=eth2", "BOOTPROTO=none", "#MTU=1500", "ONBOOT=yes", m})},
        {"ifcfg-orv-mgmt.eth1", Join({"DEVICE=orv-mgmt.eth1", "BOOTPROTO=none", "IPADDR=10.0.0.5",
                                      "NETMASK=255.255.255.0", "GATEWAY=10.0.0.1", "#MTU=1500", "ONBOOT=yes"})}};
  };
  kinds.push_back(t);

  Kind d = Shape("DHCP", {"eth1"}, true, false, {"eth1"});
  d.leases = {{Mac("eth1"), "10.0.0.5/24"}};
  d.before = {{"ifcfg-eth1", Join({"DEVICE=eth1", "BOOTPROTO=dhcp", "MTU=1500", "ONBOOT=yes"})}};
  d.moved = [](int mtu) {
    return std::map<std::string, std::string>{
        {"ifcfg-eth1", Join({"DEVICE=eth1", "BOOTPROTO=none", "MTU=" + std::to_string(mtu), "ONBOOT=yes"})},
        {"ifcfg-orv-mgmt.eth1", Join({"DEVICE=orv-mgmt.eth1", "BOOTPROTO=dhcp", "#MTU=1500", "ONBOOT=yes"})}};
  };
  kinds.push_back(d);
  return kinds;
}

class MainRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = orvatest::StartHost(ORVA_HOST_SCRIPT, "orva-road", path_);
    ASSERT_FALSE(dir_.empty());
    mkdir("/run/dhcp-standin", 0755);
    mkdir("/var/run/dravon/orv-lldp", 0755);
    orvtest::UnixctlStandIn::WriteReplies(dir_ + "/lldp.replies",
                                          {{"@ lldpd/start", "LLDP Daemon: Start sending LLDP frames"},
                                           {"@ lldpd/stop", "LLDP Daemon: Stopped sending LLDP frames"}});
    lldp_.reset(new orvtest::UnixctlStandIn("/var/run/dravon/orv-lldp/orv-lldpd.ctl", dir_ + "/lldp.replies"));
  }
  void TearDown() override {
    lldp_.reset();
    orvatest::StopHost(ORVA_HOST_SCRIPT, dir_, path_);
  }

  // The distribution's host: its lsb_release, its ifup and ifdown first in
  // PATH (for Red Hat the stand-in; for a DHCP stanza on Debian the
  // sandbox host's, as no DHCP client runs here), orva's options.
  void Distribution(bool redHat) {
    redHat_ = redHat;
    std::ofstream(dir_ + "/distribution") << (redHat ? "RedHat\n" : "Ubuntu\n");
    orvatest::LoadOptions("{\"orva\":{\"runAsRoot\":true,\"IfupTimeoutInSec\":30}}");
    Util::InitVersionInfo();
    std::ofstream(dir_ + "/orva.json") << "{\"orva\":{\"runAsRoot\":true,\"IfupTimeoutInSec\":30}}";
  }
  void UsePath(bool dhcp) {
    std::string first = redHat_ ? std::string(RHEL_IFUP_DIR) + ":" : dhcp ? dir_ + "/ifshim:" : "";
    setenv("PATH", (first + dir_ + "/bin:" + path_).c_str(), 1);
  }

  // A clean host with the kind's files, brought up by the distribution's
  // own ifup as at boot.
  void Prepare(const Kind &k) {
    Sh("for b in $(ovs-vsctl list-br); do ovs-vsctl del-br $b; done; rm -rf /etc/dravon/orva/state; "
       "for n in eth1 eth2 eth3; do ip addr flush dev $n; ip link set $n mtu 1500 up; done; "
       "ip route flush table main; rm -f /run/network/ifstate* " + std::string(kIfcfgDir) + "/*; "
       "echo -n > /etc/network/interfaces");
    std::string leases;
    for (const auto &l : k.leases) {
      leases += l.first + " " + l.second + "\n";
    }
    std::ofstream(kLeases) << leases;
    for (const auto &f : k.before) {
      std::ofstream(redHat_ ? std::string(kIfcfgDir) + "/" + f.first : "/etc/network/interfaces") << f.second;
    }
    UsePath(!k.leases.empty());
    for (const auto &n : k.nics) {
      ASSERT_EQ(0, Util::ExecuteCmd("ifup " + n + " > /dev/null 2>&1")) << n;
    }
  }

  static HostConfigMsg Request(const Kind &k, int mtu, bool withNics = true) {
    HostConfigMsg msg;
    msg.set_config_version("v1");
    HostSwitchMsg *hs = msg.add_host_switches();
    hs->set_switch_id("id-hs-a");
    hs->set_switch_name("hs-a");
    hs->set_subnet_mask("255.255.255.0");
    hs->set_mtu(mtu);
    if (!withNics) {
      return msg;
    }
    int n = 0;
    for (const auto &nic : k.nics) {
      auto *p = hs->add_pnics();
      p->set_device_name(nic);
      p->set_uplink_name("U" + std::to_string(++n));
    }
    if (!k.active.empty()) {
      auto *profile = hs->mutable_host_switch_profiles()->mutable_uplink_profile();
      profile->set_teaming_policy(UplinkProfileMsg::FAILOVER);
      profile->add_active()->set_name("U1");
      profile->mutable_active(0)->set_type(UplinkMsg::PHYSICAL_NIC);
    }
    return msg;
  }
  static HostConfigMsg Apply(const HostConfigMsg &msg) {
    HostConfigTaskKvm task(nullptr, "", "");
    task.getMessage() = msg;
    task.ApplyHostConfig(false, false);
    return task.GenerateReplyProtobuf();
  }

  // One row: the steps on the kind's host, each with its reply and the
  // host it must leave.
  void Row(const Kind &k) {
    SCOPED_TRACE(std::string(redHat_ ? "Red Hat: " : "Debian: ") + k.name);
    Prepare(k);
    if (HasFatalFailure()) {
      return;
    }
    auto check = [&](const std::string &step, int code, const std::string &text, const Host &want) {
      SCOPED_TRACE(step);
      std::string diff = Host::Difference(want, ReadHost(redHat_));
      if (!diff.empty()) {
        ADD_FAILURE() << "the host after [" << step << "] (reply " << code << " " << text << ") differs:\n" << diff;
      }
      return diff.empty();
    };
    auto step = [&](const std::string &name, const HostConfigMsg &msg, const Host &want) {
      HostConfigMsg reply = Apply(msg);
      EXPECT_EQ(0, reply.error_code()) << name << ": " << reply.operation_result();
      return check(name, reply.error_code(), reply.operation_result(), want);
    };
    const bool r = redHat_;
    ASSERT_TRUE(check("before", 0, "", Want(k, r, false, 0, 1500, false, false)));
    step("move at mtu 1600", Request(k, 1600), Want(k, r, true, 1600, 0, true, true));
    step("the same request again", Request(k, 1600), Want(k, r, true, 1600, 0, true, true));
    step("another mtu", Request(k, 1700), Want(k, r, true, 1700, 0, true, true));
    step("way back", Request(k, 1700, false), Want(k, r, false, 0, 1700, true, true));
    step("move again", Request(k, 1600), Want(k, r, true, 1600, 0, true, true));
    step("clear every switch", HostConfigMsg(), Want(k, r, false, 0, 1600, false, true));
    step("move once more", Request(k, 1600), Want(k, r, true, 1600, 0, true, true));
    std::string out;
    int rc = Util::ExecuteCmd(std::string(ORVA_PATH) + " -config=" + dir_ + "/orva.json clear 2>&1", out);
    EXPECT_EQ(0, rc) << out;
    check("orva clear", rc, out, Want(k, r, false, 0, 1600, false, true));
  }

  // This entry's rows of 'kinds'; true when the case after them, at index
  // kinds.size(), is this entry's too.
  bool Rows(const std::vector<Kind> &kinds) {
    for (size_t i = 0; i < kinds.size(); i++) {
      if (orvatest::InShard(i)) {
        Row(kinds[i]);
      }
    }
    return orvatest::InShard(kinds.size());
  }

  // A request the host cannot take: refused twice with 'text', which says
  // what to do, the host left as it was.
  void Refused(const HostConfigMsg &msg, const std::string &text) {
    Host before = ReadHost(redHat_);
    for (int round = 0; round < 2; round++) {
      HostConfigMsg reply = Apply(msg);
      EXPECT_EQ(8700, reply.error_code()) << round;
      EXPECT_NE(std::string::npos, reply.operation_result().find(text)) << round << ": " << reply.operation_result();
      EXPECT_EQ("", Host::Difference(before, ReadHost(redHat_))) << round;
    }
  }

  zubtest::LogCapture capture_;
  std::string dir_, path_;
  bool redHat_ = false;
  std::unique_ptr<orvtest::UnixctlStandIn> lldp_;
};

TEST_F(MainRoad, Debian) {
  Distribution(false);
  ASSERT_TRUE(Util::IsUbuntu());
  std::vector<Kind> kinds = Kinds(false);
  if (!Rows(kinds)) {
    return;
  }
  // A moved host whose management port was removed by hand.
  SCOPED_TRACE("management port removed by hand");
  Prepare(kinds[0]);
  ASSERT_EQ(0, Apply(Request(kinds[0], 1600)).error_code());
  Sh("ovs-vsctl del-port orv-switch.0 orv-mgmt.eth1");
  Refused(Request(kinds[0], 1600),
          "management port [orv-mgmt.eth1] of pnic [eth1] is not on bridge [orv-switch.0]: the network files give "
          "it the address configuration of [eth1], but the port is gone (removed by hand?). Add it again with the "
          "NIC's MAC (ovs-vsctl add-port orv-switch.0 orv-mgmt.eth1 -- set interface orv-mgmt.eth1 type=internal "
          "mac=\"52:54:00:00:00:01\"), bring it up (ifup orv-mgmt.eth1) and send the request again;");
}

TEST_F(MainRoad, RedHat) {
  Distribution(true);
  ASSERT_TRUE(Util::IsRedHat());
  std::vector<Kind> kinds = Kinds(true);
  if (!Rows(kinds)) {
    return;
  }
  // "export IPADDR=": the scripts assign it, orva reads no such line.
  SCOPED_TRACE("export IPADDR");
  Kind exported = kinds[1];
  exported.before = {{"ifcfg-eth1", Join({"DEVICE=eth1", "BOOTPROTO=none", "export IPADDR=10.0.0.5", "PREFIX=24",
                                          "ONBOOT=yes"})}};
  Prepare(exported);
  ASSERT_NE(std::string::npos, Sh("ip -4 -o addr show dev eth1").find(" 10.0.0.5/24 "));
  // Every request makes the integration bridge first.
  ASSERT_EQ(0, Apply(HostConfigMsg()).error_code());
  Refused(Request(exported, 1600),
          "refused pnic [eth1]: it holds the live IPv4 address [10.0.0.5/24] that its network configuration does not "
          "name: the line [export IPADDR=10.0.0.5] of /etc/sysconfig/network-scripts/ifcfg-eth1 names it, but orva "
          "does not read that line as the address of [eth1]");
}

}  // namespace
