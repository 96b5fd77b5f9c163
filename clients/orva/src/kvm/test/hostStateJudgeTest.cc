// The judge of whether a host holds what is asked of its NICs, over a table
// of host states as Read would give them: moved, back, cut half way either
// way, the address on both interfaces or on neither, the default route
// gone or over the wrong interface, a port without its stanza and a stanza
// without its port, a crash record left.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "HostStateJudge.h"

namespace {

using HostStateJudge::Asked;
using HostStateJudge::Host;
using HostStateJudge::Judge;

const char *const kBr = "orv-switch.0";
const char *const kPort = "orv-mgmt.eth1";

// eth1 moved: the uplink of orv-switch.0, its address and the default
// route on its management port, the stanza moved with them.
Host Moved() {
  Host h;
  h.portBridge = {{"orv-uplink.0", kBr}, {kPort, kBr}};
  h.uplinkNics = {{"orv-uplink.0", {"eth1"}}};
  h.links["eth1"].up = true;
  h.links[kPort] = {true, {"10.0.0.5/24"}};
  h.defaultRoutes = {{kPort, "10.0.0.1"}};
  h.stanzas["eth1"] = {true, false, "", ""};
  h.stanzas[kPort] = {true, false, "10.0.0.5", "10.0.0.1"};
  return h;
}

// eth1 as before any move: it holds its address and the default route.
Host Plain() {
  Host h;
  h.links["eth1"] = {true, {"10.0.0.5/24"}};
  h.defaultRoutes = {{"eth1", "10.0.0.1"}};
  h.stanzas["eth1"] = {true, false, "10.0.0.5", "10.0.0.1"};
  return h;
}

Asked Move() {
  Asked a;
  a.bridges[kBr] = {"eth1"};
  return a;
}

Asked Back() {
  Asked a;
  a.bridges[kBr] = {};
  a.others = {"eth1"};
  return a;
}

std::string Joined(const std::vector<std::string> &texts) {
  std::string out;
  for (const auto &t : texts) {
    out += t + ";";
  }
  return out;
}

TEST(HostStateJudge, TableOfHostStates) {
  struct Row {
    const char *what;
    Asked asked;
    std::function<Host()> host;
    // Empty: the host holds what is asked; else a text the differences hold.
    std::vector<std::string> differs;
  } rows[] = {
      {"moved, the move asked", Move(), Moved, {}},
      {"moved, the way back asked",
       Back(),
       Moved,
       {"management port [orv-mgmt.eth1] of pnic [eth1], which no host switch takes as uplink, is on bridge "
        "[orv-switch.0]",
        "the network files configure management port [orv-mgmt.eth1] of pnic [eth1], which no host switch takes",
        "pnic [eth1] is still a member of uplink [orv-uplink.0]",
        "the default route runs over [orv-mgmt.eth1], the management port of a pnic no host switch takes as uplink"}},
      {"as before, the way back asked", Back(), Plain, {}},
      {"as before, the move asked",
       Move(),
       Plain,
       {"pnic [eth1] is no member of an uplink of bridge [orv-switch.0]",
        "the network files configure pnic [eth1] with an address"}},
      {"half moved: the address on the port of a bridge without uplink, the stanza on the port",
       Back(),
       [] {
         Host h = Moved();
         h.uplinkNics.clear();
         h.portBridge.erase("orv-uplink.0");
         return h;
       },
       {"management port [orv-mgmt.eth1] of pnic [eth1], which no host switch takes as uplink, is on bridge",
        "the network files configure management port [orv-mgmt.eth1] of pnic [eth1], which no host switch takes",
        "the default route runs over [orv-mgmt.eth1], the management port of a pnic no host switch takes as uplink"}},
      {"half back: the stanza and the address on the NIC, the port still on the bridge",
       Back(),
       [] {
         Host h = Plain();
         h.portBridge[kPort] = kBr;
         h.links[kPort] = {true, {"10.0.0.5/24"}};
         return h;
       },
       {"management port [orv-mgmt.eth1] of pnic [eth1], which no host switch takes as uplink, is on bridge"}},
      {"the address on both the uplink member and the port",
       Move(),
       [] {
         Host h = Moved();
         h.links["eth1"].addresses = {"10.0.0.5/24"};
         return h;
       },
       {"pnic [eth1] holds the address [10.0.0.5/24] as a member of uplink [orv-uplink.0]"}},
      {"the address on neither",
       Move(),
       [] {
         Host h = Moved();
         h.links[kPort].addresses.clear();
         return h;
       },
       {"management port [orv-mgmt.eth1] does not hold its address [10.0.0.5]"}},
      {"the address on neither, the way back asked",
       Back(),
       [] {
         Host h = Plain();
         h.links["eth1"].addresses.clear();
         return h;
       },
       {"pnic [eth1] does not hold its address [10.0.0.5] on an up link"}},
      {"no default route (deleted by hand)",
       Move(),
       [] {
         Host h = Moved();
         h.defaultRoutes.clear();
         return h;
       },
       {"no default route, though the network files name the gateway [10.0.0.1]"}},
      {"the default route over the uplink member",
       Move(),
       [] {
         Host h = Moved();
         h.defaultRoutes = {{"eth1", "10.0.0.1"}};
         return h;
       },
       {"the default route runs over [eth1], a member of an uplink"}},
      {"the management port down",
       Move(),
       [] {
         Host h = Moved();
         h.links[kPort].up = false;
         return h;
       },
       {"management port [orv-mgmt.eth1] is not up", "the default route runs over [orv-mgmt.eth1], which is not up"}},
      {"a port without its stanza",
       Move(),
       [] {
         Host h = Moved();
         h.stanzas.erase(kPort);
         return h;
       },
       {"management port [orv-mgmt.eth1] of pnic [eth1] is on bridge [orv-switch.0] without its configuration"}},
      {"a stanza without its port (removed by hand)",
       Move(),
       [] {
         Host h = Moved();
         h.portBridge.erase(kPort);
         h.links.erase(kPort);
         return h;
       },
       {"the network files configure management port [orv-mgmt.eth1] of pnic [eth1], which is not on bridge "
        "[orv-switch.0]"}},
      {"a record of another NIC's move left",
       Move(),
       [] {
         Host h = Moved();
         h.record = {"move of pnics [eth2] on [orv-switch.0]"};
         return h;
       },
       {"the crash record still holds an interrupted change (move of pnics [eth2] on [orv-switch.0])"}},
      {"a DHCP port holds whatever its lease gives",
       Move(),
       [] {
         Host h = Moved();
         h.stanzas[kPort] = {true, true, "", ""};
         h.links[kPort].addresses.clear();
         h.defaultRoutes.clear();
         return h;
       },
       {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> got = Judge(row.asked, row.host());
    if (row.differs.empty()) {
      EXPECT_TRUE(got.empty()) << Joined(got);
      continue;
    }
    EXPECT_EQ(row.differs.size(), got.size()) << Joined(got);
    for (const auto &text : row.differs) {
      bool found = false;
      for (const auto &g : got) {
        found = found || g.find(text) != std::string::npos;
      }
      EXPECT_TRUE(found) << text << "\nnot in: " << Joined(got);
    }
  }
  // A put-back runs with its own unit in the record.
  Asked putBack = Move();
  putBack.recordMayStay = true;
  Host h = Moved();
  h.record = {"way back of pnics [eth1] on [orv-switch.0]"};
  EXPECT_TRUE(Judge(putBack, h).empty());
}

TEST(HostStateJudge, GatewayOfAStanza) {
  struct Row {
    const char *text;
    const char *intf;
    bool redHat;
    const char *gateway;
  } rows[] = {
      {"auto eth1\niface eth1 inet static\n  address 10.0.0.5\n  gateway 10.0.0.1\n", "eth1", false, "10.0.0.1"},
      {"iface eth1 inet static\n  address 10.0.0.5\nauto eth2\niface eth2 inet static\n  gateway 10.9.9.9\n", "eth1",
       false, ""},
      {"iface orv-mgmt.eth1 inet static\n\tgateway\t10.0.0.1\n", "orv-mgmt.eth1", false, "10.0.0.1"},
      {"iface eth1 inet6 static\n  gateway fe80::1\n", "eth1", false, ""},
      {"DEVICE=eth1\nGATEWAY=\"10.0.0.1\"  # upstream\n", "eth1", true, "10.0.0.1"},
      // bash does not assign a key with blanks around "=".
      {"DEVICE=eth1\nGATEWAY = 10.0.0.1\n", "eth1", true, ""},
      {"#GATEWAY=10.0.0.1\n", "eth1", true, ""},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(row.gateway, HostStateJudge::StanzaGateway(row.text, row.intf, row.redHat)) << row.text;
  }
}

}  // namespace
