// The judge of whether a host holds what is asked of its NICs, over a table
// of host states as Read would give them: moved, back, cut half way either
// way, the address on both interfaces or on neither, the default route
// gone, over the wrong interface or gateway or one of several, a link down
// or without carrier, a port without its stanza and a stanza without its
// port, a crash record left; the path to the wire ranked; the routing
// table and the gateways of the Red Hat files read.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "HostStateJudge.h"

namespace {

using HostStateJudge::Asked;
using HostStateJudge::Host;
using HostStateJudge::Judge;

// The bridge and the management port used by all tables below. The port's name is "orv-mgmt."
// followed by the name of its NIC, which is how the judge relates eth1 to this port.
const char *const kBr = "orv-switch.0";
const char *const kPort = "orv-mgmt.eth1";

// eth1 moved: the uplink of orv-switch.0, its address and the default
// route on its management port, the stanza moved with them.
Host Moved() {
  Host h;
  h.portBridge = {{"orv-uplink.0", kBr}, {kPort, kBr}};
  h.uplinkNics = {{"orv-uplink.0", {"eth1"}}};
  // The values are up, addresses, carrier and operstate. As a member of the uplink, eth1 is up and
  // carries traffic but has no address; the address is on the port.
  h.links["eth1"] = {true, {}, true, "up"};
  // The port's operstate is "unknown" and the state still counts as good: it is the carrier flag
  // that decides.
  h.links[kPort] = {true, {"10.0.0.5/24"}, true, "unknown"};
  h.defaultRoutes = {{kPort, "10.0.0.1"}};
  // eth1 keeps a stanza without address and gateway, so that it is still brought up. The second
  // flag of a stanza marks DHCP.
  h.stanzas["eth1"] = {true, false, "", ""};
  h.stanzas[kPort] = {true, false, "10.0.0.5", "10.0.0.1"};
  return h;
}

// eth1 as before any move: it holds its address and the default route.
Host Plain() {
  Host h;
  h.links["eth1"] = {true, {"10.0.0.5/24"}, true, "up"};
  h.defaultRoutes = {{"eth1", "10.0.0.1"}};
  h.stanzas["eth1"] = {true, false, "10.0.0.5", "10.0.0.1"};
  return h;
}

// The request that orv-switch.0 takes eth1 as its uplink NIC.
Asked Move() {
  Asked a;
  a.bridges[kBr] = {"eth1"};
  return a;
}

// The request that gives eth1 back: the bridge is still named but takes no NIC, and eth1 is listed
// among the NICs that no switch takes.
Asked Back() {
  Asked a;
  a.bridges[kBr] = {};
  a.others = {"eth1"};
  return a;
}

// Puts all differences into one string for the failure messages, so that a failed row shows
// everything the judge said.
std::string Joined(const std::vector<std::string> &texts) {
  std::string out;
  for (const auto &t : texts) {
    out += t + ";";
  }
  return out;
}

// Each row is a request, a host state and the differences expected between them. Most states start
// from Moved() or Plain() and change one thing, so the expected texts show what that one change
// leads to.
TEST(HostStateJudge, TableOfHostStates) {
  struct Row {
    const char *what;
    Asked asked;
    // A function and not a value, so that a row can build its state from Moved() or Plain() in
    // place.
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
         // eth1 has left the uplink, so the "still a member" difference of the row for the whole
         // way back is gone, and three of its four remain.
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
         // The NIC already has its stanza, address and default route again, so the port left on
         // the bridge is the one difference, even though it holds a copy of the address.
         h.portBridge[kPort] = kBr;
         h.links[kPort] = {true, {"10.0.0.5/24"}, true, "unknown"};
         return h;
       },
       {"management port [orv-mgmt.eth1] of pnic [eth1], which no host switch takes as uplink, is on bridge"}},
      {"the address on both the uplink member and the port",
       Move(),
       [] {
         Host h = Moved();
         // A member of an uplink must hold no address. The port is right in itself, so the copy on
         // eth1 is the one difference.
         h.links["eth1"].addresses = {"10.0.0.5/24"};
         return h;
       },
       {"pnic [eth1] holds the address [10.0.0.5/24] as a member of uplink [orv-uplink.0]"}},
      {"the address on neither",
       Move(),
       [] {
         Host h = Moved();
         // The expected address comes from the port's stanza, 10.0.0.5. The stanza gives no
         // prefix, which is why the text names the address without the /24 of the link.
         h.links[kPort].addresses.clear();
         return h;
       },
       {"management port [orv-mgmt.eth1] does not hold its address [10.0.0.5]"}},
      {"the address on neither, the way back asked",
       Back(),
       [] {
         Host h = Plain();
         // The same fault with the way back asked: now the NIC's own stanza says which address it
         // must hold.
         h.links["eth1"].addresses.clear();
         return h;
       },
       {"pnic [eth1] does not hold its address [10.0.0.5] on an up link"}},
      {"no default route (deleted by hand)",
       Move(),
       [] {
         Host h = Moved();
         // A missing route is a difference because the port's stanza names the gateway 10.0.0.1.
         // The DHCP rows below have no such gateway and may lack the route.
         h.defaultRoutes.clear();
         return h;
       },
       {"no default route, though the network files name the gateway [10.0.0.1]"}},
      {"the default route over the uplink member",
       Move(),
       [] {
         Host h = Moved();
         // The gateway is the right one, but a route over a NIC that belongs to an uplink is still
         // a difference.
         h.defaultRoutes = {{"eth1", "10.0.0.1"}};
         return h;
       },
       {"the default route runs over [eth1], a member of an uplink"}},
      {"the management port down",
       Move(),
       [] {
         Host h = Moved();
         // One cause gives two texts, one for the port and one for the default route that runs
         // over it. Both are expected, since the number of differences is compared too.
         h.links[kPort].up = false;
         return h;
       },
       {"management port [orv-mgmt.eth1] is not up", "the default route runs over [orv-mgmt.eth1], which is not up"}},
      {"a port without its stanza",
       Move(),
       [] {
         Host h = Moved();
         // Without the stanza there is no address or gateway to compare with, so the missing
         // configuration is the one difference.
         h.stanzas.erase(kPort);
         return h;
       },
       {"management port [orv-mgmt.eth1] of pnic [eth1] is on bridge [orv-switch.0] without its configuration"}},
      {"a stanza without its port (removed by hand)",
       Move(),
       [] {
         Host h = Moved();
         // The port is gone from the bridge and from the links, while the default route still
         // names it. The judge reports the cause once and adds nothing about the port's address or
         // state.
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
         // The rest of the host is as asked. A record that is left still counts, because it stands
         // for a change that was not finished.
         h.record = {"move of pnics [eth2] on [orv-switch.0]"};
         return h;
       },
       {"the crash record still holds an interrupted change (move of pnics [eth2] on [orv-switch.0])"}},
      {"moved, the uplink member set down by hand",
       Move(),
       [] {
         Host h = Moved();
         // The port itself is up, but its way out leads through eth1, the one member of the
         // uplink. So the NIC's fault is reported a second time for the port.
         h.links["eth1"] = {false, {}, false, "down"};
         return h;
       },
       {"pnic [eth1], a member of uplink [orv-uplink.0], carries no traffic: [eth1] is not up",
        "management port [orv-mgmt.eth1] carries no traffic: no member of uplink [orv-uplink.0] carries: [eth1] is "
        "not up"}},
      {"moved, the uplink member without carrier",
       Move(),
       [] {
         Host h = Moved();
         // The link stays up here and only the carrier is lost, so the reason changes from "is not
         // up" to "has no carrier" and gives the operstate.
         h.links["eth1"].carrier = false;
         h.links["eth1"].operstate = "down";
         return h;
       },
       {"pnic [eth1], a member of uplink [orv-uplink.0], carries no traffic: [eth1] has no carrier (operstate down)",
        "management port [orv-mgmt.eth1] carries no traffic: no member of uplink [orv-uplink.0] carries"}},
      {"moved, the management port without carrier",
       Move(),
       [] {
         Host h = Moved();
         // eth1 carries, so the reason names the port itself and the uplink is not blamed.
         h.links[kPort].carrier = false;
         return h;
       },
       {"management port [orv-mgmt.eth1] carries no traffic: [orv-mgmt.eth1] has no carrier"}},
      {"moved, the default route via another gateway",
       Move(),
       [] {
         Host h = Moved();
         // The interface is right and the gateway is not: a default route has to match the network
         // files in both.
         h.defaultRoutes = {{kPort, "10.0.0.254"}};
         return h;
       },
       {"the main table holds 1 default route(s) [orv-mgmt.eth1 via 10.0.0.254 metric 0], not the one default "
        "route the network files name (orv-mgmt.eth1 via 10.0.0.1)"}},
      {"moved, the default route over eth0 via another router",
       Move(),
       [] {
         Host h = Moved();
         h.links["eth0"] = {true, {"192.168.9.5/24"}, true, "up"};
         // eth0 is no part of the request and its link is fine, but the files name a route over
         // the management port, so this one cannot take its place.
         h.defaultRoutes = {{"eth0", "192.168.9.1"}};
         return h;
       },
       {"the main table holds 1 default route(s) [eth0 via 192.168.9.1 metric 0]"}},
      {"moved, orva's standby left beside the default route",
       Move(),
       [] {
         Host h = Moved();
         // The last value marks the route as orva's standby. The right route is there as well, yet
         // the table must hold exactly one default route, so the extra one is a difference.
         h.defaultRoutes.push_back({kPort, "10.0.0.1", 4242, false, true});
         return h;
       },
       {"the main table holds 2 default route(s) [orv-mgmt.eth1 via 10.0.0.1 metric 0, orv-mgmt.eth1 via 10.0.0.1 "
        "metric 4242 (orva's standby)]"}},
      {"back, with three default routes",
       Back(),
       [] {
         Host h = Plain();
         // Three routes give one difference that lists them all, not one for each surplus route.
         h.defaultRoutes.push_back({"eth1", "10.0.0.1", 4242, false, true});
         h.defaultRoutes.push_back({"eth1", "10.0.0.254", 100, false, false});
         return h;
       },
       {"the main table holds 3 default route(s)"}},
      // No file names a gateway to judge the routes by.
      {"back over DHCP, orva's standby left beside the lease's route",
       Back(),
       [] {
         Host h = Plain();
         // The stanza is now DHCP and names no gateway, so the number of routes is not judged. The
         // standby is reported all the same, because orva put it there and not the lease.
         h.stanzas["eth1"] = {true, true, "", ""};
         h.defaultRoutes.push_back({"eth1", "10.0.0.1", 4242, false, true});
         return h;
       },
       {"orva's standby default route [eth1 via 10.0.0.1 metric 4242 (orva's standby)] is left on the host"}},
      {"back, only orva's standby left",
       Back(),
       [] {
         Host h = Plain();
         // The standby has the right interface and gateway, but it does not count as the route the
         // files name.
         h.defaultRoutes = {{"eth1", "10.0.0.1", 4243, false, true}};
         return h;
       },
       {"the main table holds 1 default route(s) [eth1 via 10.0.0.1 metric 4243 (orva's standby)]"}},
      {"back, without carrier",
       Back(),
       [] {
         Host h = Plain();
         h.links["eth1"].carrier = false;
         return h;
       },
       {"pnic [eth1] carries no traffic: [eth1] has no carrier"}},
      {"back, a DHCP NIC that is down",
       Back(),
       [] {
         Host h = Plain();
         // With DHCP there is no address to compare, so the link is what gets judged. The empty
         // route table adds no difference, because no file names a gateway.
         h.stanzas["eth1"] = {true, true, "", ""};
         h.links["eth1"] = {false, {}, false, "down"};
         h.defaultRoutes.clear();
         return h;
       },
       {"pnic [eth1], configured by DHCP, carries no traffic: [eth1] is not up"}},
      {"back, a DHCP NIC that does not exist",
       Back(),
       [] {
         Host h = Plain();
         h.stanzas["eth1"] = {true, true, "", ""};
         // A NIC without an entry among the links gets "does not exist", so a missing NIC can be
         // told from one that is down.
         h.links.erase("eth1");
         h.defaultRoutes.clear();
         return h;
       },
       {"pnic [eth1], configured by DHCP, carries no traffic: [eth1] does not exist"}},
      {"back, a DHCP NIC with its lease",
       Back(),
       [] {
         Host h = Plain();
         // The address and the route came with the lease and are not compared with the stanza,
         // which has neither.
         h.stanzas["eth1"] = {true, true, "", ""};
         return h;
       },
       {}},
      {"a DHCP port holds whatever its lease gives",
       Move(),
       [] {
         Host h = Moved();
         h.stanzas[kPort] = {true, true, "", ""};
         // No address and no default route are accepted here, since the port and eth1 are both up
         // with a carrier and the stanza asks for nothing more.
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
    // The number is checked as well as the texts, so an extra difference fails the row. The order
    // does not matter, and each expected text may be a part of the full one.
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
  // The record is the one thing that is not as asked. Without this flag it would be a difference,
  // as in the row with the record of eth2 above.
  putBack.recordMayStay = true;
  Host h = Moved();
  h.record = {"way back of pnics [eth1] on [orv-switch.0]"};
  EXPECT_TRUE(Judge(putBack, h).empty());
}

TEST(HostStateJudge, ReachableRanksThePath) {
  using HostStateJudge::Rank;
  using HostStateJudge::Reachable;
  // The ranks as the rows show them: kNone when the address has no working path, kLink when the
  // link works but the default route does not lead over it to the gateway, kRoute when it does but
  // is not the single regular one, kSole when nothing is left to object to. An empty ip or gateway
  // in a row asks for no particular one.
  struct Row {
    const char *what;
    std::function<Host()> host;
    const char *ip;
    const char *gateway;
    Rank rank;
    const char *over;
    const char *why;  // a text the reason holds
  } rows[] = {
      {"moved", Moved, "10.0.0.5", "10.0.0.1", Rank::kSole, kPort, ""},
      {"as before", Plain, "10.0.0.5", "10.0.0.1", Rank::kSole, "eth1", ""},
      {"any address, moved", Moved, "", "", Rank::kSole, kPort, ""},
      {"an address nothing holds", Moved, "10.0.0.6", "", Rank::kNone, "", "neither [eth1] nor [orv-mgmt.eth1] holds"},
      {"the uplink member down",
       [] {
         Host h = Moved();
         // The port still holds the address, so it is named as the interface, but its path ends at
         // eth1. The default route cannot make up for that.
         h.links["eth1"].up = false;
         return h;
       },
       "10.0.0.5", "10.0.0.1", Rank::kNone, kPort, "[eth1] is not up"},
      {"the port's bridge without uplink",
       [] {
         Host h = Moved();
         h.uplinkNics.clear();
         return h;
       },
       "10.0.0.5", "10.0.0.1", Rank::kNone, kPort, "has no uplink"},
      {"the port on no bridge",
       [] {
         Host h = Moved();
         // The port's link is up and has the address; what is missing is the bridge that would
         // join it to an uplink.
         h.portBridge.erase(kPort);
         return h;
       },
       "10.0.0.5", "10.0.0.1", Rank::kNone, kPort, "is on no host-switch bridge"},
      {"the address on an uplink member",
       [] {
         Host h = Plain();
         // eth1 has both the address and a place in the uplink. An address on a member does not
         // count as a path, so the rank is kNone although link and route look right.
         h.portBridge["orv-uplink.0"] = kBr;
         h.uplinkNics["orv-uplink.0"] = {"eth1"};
         return h;
       },
       "10.0.0.5", "10.0.0.1", Rank::kNone, "eth1", "is a member of uplink [orv-uplink.0]"},
      {"no default route",
       [] {
         Host h = Moved();
         // The link itself works, so this is kLink and not kNone: what fails is the way beyond the
         // subnet.
         h.defaultRoutes.clear();
         return h;
       },
       "10.0.0.5", "10.0.0.1", Rank::kLink, kPort, "no default route"},
      {"the route via another gateway",
       [] {
         Host h = Moved();
         h.defaultRoutes = {{kPort, "10.0.0.254"}};
         return h;
       },
       "10.0.0.5", "10.0.0.1", Rank::kLink, kPort, "do not run over [orv-mgmt.eth1] via [10.0.0.1]"},
      {"a better route over eth0",
       [] {
         Host h = Moved();
         h.defaultRoutes.push_back({"eth0", "192.168.9.1", 0, false, false});
         // The port's route now has metric 100 and the one over eth0 has 0. The lower metric wins,
         // so traffic leaves over eth0.
         h.defaultRoutes[0].metric = 100;
         return h;
       },
       "10.0.0.5", "10.0.0.1", Rank::kLink, kPort, "do not run over"},
      {"two routes of one metric",
       [] {
         Host h = Moved();
         // Both routes have metric 0. A tie does not prove that the port's route is used, so it
         // ranks like a lost one.
         h.defaultRoutes.push_back({"eth0", "192.168.9.1", 0, false, false});
         return h;
       },
       "10.0.0.5", "10.0.0.1", Rank::kLink, kPort, "do not run over"},
      {"a worse route over eth0 besides",
       [] {
         Host h = Moved();
         // Here eth0 has metric 100 and the port keeps 0, so the port's route wins. The second
         // route is enough to keep the rank at kRoute.
         h.defaultRoutes.push_back({"eth0", "192.168.9.1", 100, false, false});
         return h;
       },
       "10.0.0.5", "10.0.0.1", Rank::kRoute, kPort, "2 default route(s) in the main table"},
      {"only orva's standby",
       [] {
         Host h = Moved();
         h.defaultRoutes[0].metric = 4242;
         h.defaultRoutes[0].standby = true;
         return h;
       },
       "10.0.0.5", "10.0.0.1", Rank::kRoute, kPort, "(orva's standby)"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    HostStateJudge::Reach r = Reachable(row.host(), "eth1", row.ip, row.gateway);
    // The ranks are compared as int so that a failure prints numbers.
    EXPECT_EQ(static_cast<int>(row.rank), static_cast<int>(r.rank)) << r.why;
    EXPECT_EQ(row.over, r.over);
    EXPECT_NE(std::string::npos, r.why.find(row.why)) << r.why;
    // An empty expected text is found in any string, so the check above proves nothing for the
    // kSole rows. This one does: the reason is empty exactly when the rank is kSole.
    EXPECT_EQ(row.rank == Rank::kSole, r.why.empty()) << r.why;
  }
}

// What a request needs of the host's NICs before it changes anything.
TEST(HostStateJudge, MissingNicsOfARequest) {
  using HostStateJudge::MissingNics;
  // eth1 moved onto orv-switch.0, then renamed by hand.
  auto renamed = [] {
    // Only the link entry goes. uplink orv-uplink.0 still lists eth1, which is how the judge knows
    // that a NIC it cannot find has a way back to go.
    Host h = Moved();
    h.links.erase("eth1");
    return h;
  };
  struct Row {
    const char *what;
    Asked asked;
    // Bridges whose NICs the request leaves alone. The last row uses it: the same missing eth1 is
    // no obstacle there, because nothing would be done to it.
    std::set<std::string> untouched;
    std::function<Host()> host;
    std::vector<std::string> missing;
  } rows[] = {
      {"the move of a NIC that is there", Move(), {}, Plain, {}},
      {"the move of a NIC that is not",
       [] {
         Asked a;
         // Plain() has a link for eth1 and none for eth7.
         a.bridges[kBr] = {"eth7"};
         return a;
       }(),
       {},
       Plain,
       {"pnic [eth7] is not on the host"}},
      {"the way back of a renamed NIC",
       Back(),
       {},
       renamed,
       {"pnic [eth1] is not on the host (renamed or removed?), but its way back from uplink [orv-uplink.0] of bridge "
        "[orv-switch.0] would bring it up"}},
      {"a bridge the request drops",
       [] {
         Asked a;
         // The request names orv-switch.1 alone. orv-switch.0 is then dropped, and its NIC eth1
         // would have to go back, so it is needed although the request does not mention it.
         a.bridges["orv-switch.1"] = {};
         return a;
       }(),
       {},
       renamed,
       {"its way back from uplink [orv-uplink.0]"}},
      {"the same request again, the NIC renamed", Move(), {}, renamed, {"pnic [eth1] is not on the host"}},
      {"a bridge whose NICs the request does not look at", Asked(), {kBr}, renamed, {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> got = MissingNics(row.asked, row.untouched, row.host());
    // The loop below uses the same index for both lists, so the test has to stop here when their
    // sizes differ. The texts are compared in order.
    ASSERT_EQ(row.missing.size(), got.size()) << Joined(got);
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_NE(std::string::npos, got[i].find(row.missing[i])) << got[i];
    }
  }
}

// Whether a record still fits the parts of the host its unit does not
// touch.
TEST(HostStateJudge, CheckpointOfARecord) {
  HostUnit move;
  move.kind = HostUnit::kMove;
  move.bridge = kBr;
  move.uplink = "orv-uplink.0";
  move.nics = {"eth1"};
  // The same bridge, uplink and NIC with another kind, so the rows can show that both directions
  // are judged alike.
  HostUnit back = move;
  back.kind = HostUnit::kBack;
  // eth1 moved onto a second switch since.
  auto elsewhere = [] {
    // orv-switch.0 and its uplink are not there at all, and the port of eth1 is on the other
    // bridge. Neither end of the recorded change looks like this.
    Host h;
    h.portBridge = {{"orv-uplink.1", "orv-switch.1"}, {kPort, "orv-switch.1"}};
    h.uplinkNics = {{"orv-uplink.1", {"eth1"}}};
    h.links["eth1"] = {true, {}, true, "up"};
    return h;
  };
  using Fit = HostStateJudge::RecordFit;
  // mismatch is what CheckpointMismatch must return, word for word, and verdict is what FitOf
  // makes of it together with the NICs that are there.
  struct Row {
    const char *what;
    HostUnit unit;
    std::function<Host()> host;
    const char *mismatch;  // a later change: empty when none
    Fit::Verdict verdict;
  } rows[] = {
      {"a move cut half way", move, Moved, "", Fit::kFits},
      {"a move cut before the uplink", move,
       [] {
         // A state in the middle of the recorded move: the port is on the bridge and the uplink is
         // not. The unit itself leads through it, so it is no later change.
         Host h = Moved();
         h.uplinkNics.clear();
         h.portBridge.erase("orv-uplink.0");
         return h;
       },
       "", Fit::kFits},
      {"a move, nothing of it on the host", move, Plain, "", Fit::kFits},
      {"a way back cut half way", back, Plain, "", Fit::kFits},
      {"a way back, nothing of it done", back, Moved, "", Fit::kFits},
      {"a move, eth1 on a second switch since", move, elsewhere,
       "pnic [eth1] is a member of uplink [orv-uplink.1] of bridge [orv-switch.1]; management port [orv-mgmt.eth1] "
       "is on bridge [orv-switch.1]",
       Fit::kOutdated},
      {"a way back, eth1 on a second switch since", back, elsewhere,
       "pnic [eth1] is a member of uplink [orv-uplink.1] of bridge [orv-switch.1]; management port [orv-mgmt.eth1] "
       "is on bridge [orv-switch.1]",
       Fit::kOutdated},
      {"a move, its uplink made again of other NICs", move,
       [] {
         // eth1 is as before the move, but the uplink of the same name now has eth2. Undoing the
         // old move would take apart a newer one, so the record is outdated.
         Host h = Plain();
         h.portBridge["orv-uplink.0"] = kBr;
         h.uplinkNics["orv-uplink.0"] = {"eth2"};
         return h;
       },
       "uplink [orv-uplink.0] of bridge [orv-switch.0] holds pnics [eth2]", Fit::kOutdated},
      // A NIC that is not there (late at boot, renamed) may come back: the
      // record waits for it.
      {"a way back, its NIC renamed", back,
       [] {
         Host h = Plain();
         // The mismatch stays empty, because a NIC that is not there does not count as a later
         // change. Only the verdict shows it.
         h.links.erase("eth1");
         return h;
       },
       "", Fit::kWaits},
      {"a move cut after its NIC lost the address, the NIC late at the next boot", move,
       [] {
         Host h = Moved();
         // The address is on the port and eth1 still belongs to the uplink; only its link is
         // missing. The record must be kept, as it is what describes the way back once the NIC
         // appears.
         h.links.erase("eth1");
         return h;
       },
       "", Fit::kWaits},
      {"the NIC missing and a later change of the uplink", move,
       [] {
         Host h = Plain();
         // Both conditions hold here. The later change decides, because waiting for eth1 would not
         // make the record fit again.
         h.links.erase("eth1");
         h.portBridge["orv-uplink.0"] = kBr;
         h.uplinkNics["orv-uplink.0"] = {"eth2"};
         return h;
       },
       "uplink [orv-uplink.0] of bridge [orv-switch.0] holds pnics [eth2]", Fit::kOutdated},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Host host = row.host();
    EXPECT_EQ(row.mismatch, HostStateJudge::CheckpointMismatch(row.unit, host));
    // FitOf takes a list, since a record can hold several units. Here it gets one, so the verdict
    // rests on this unit alone.
    Fit fit = HostStateJudge::FitOf({row.unit}, host);
    EXPECT_EQ(row.verdict, fit.verdict) << fit.why;
    if (row.verdict == Fit::kWaits) {
      EXPECT_NE(std::string::npos, fit.why.find("waits for its NICs: pnic [eth1] is not on the host")) << fit.why;
    }
  }
}

// A put-back is complete when the host equals the record's checkpoint.
TEST(HostStateJudge, CheckpointEquality) {
  HostUnit unit;
  unit.kind = HostUnit::kMove;
  unit.bridge = kBr;
  unit.nics = {"eth1"};
  unit.links["eth1"] = {{"10.0.0.5/24 brd 10.0.0.255"}, {{"default", "via", "10.0.0.1"}}, 1500};
  // An empty state: before the move the port had no address and no route.
  unit.links[kPort] = LinkState();
  unit.files = {{"/etc/network/interfaces", true, "auto eth1\n"}, {"/etc/network/extra", false, ""}};
  // kPort is left out on purpose. The row "as before" must be equal, so a port that is absent now
  // matches one saved as empty.
  std::map<std::string, LinkState> back = {{"eth1", unit.links["eth1"]}};
  std::vector<NetworkConfigParser::FileCopy> files = {{"/etc/network/interfaces", true, "auto eth1\n"},
                                                      {"/etc/network/extra", false, ""}};
  struct Row {
    const char *what;
    // Changes copies of the links and files, which otherwise equal the record. A row therefore
    // shows which single change matters and which, such as a route in table 100, does not.
    std::function<void(std::map<std::string, LinkState> &, std::vector<NetworkConfigParser::FileCopy> &)> change;
    const char *differs;  // empty: equal
  } rows[] = {
      {"as before", [](auto &, auto &) {}, ""},
      {"what the tools add to a route",
       [](auto &l, auto &) { l["eth1"].routes = {{"default", "via", "10.0.0.1", "proto", "boot", "scope", "global"}}; },
       ""},
      {"a route of another table besides",
       [](auto &l, auto &) { l["eth1"].routes.push_back({"192.168.7.0/24", "via", "10.0.0.9", "table", "100"}); }, ""},
      {"the address at another prefix", [](auto &l, auto &) { l["eth1"].addresses = {"10.0.0.5/16"}; },
       "[eth1] holds the addresses [10.0.0.5/16], not [10.0.0.5/24]"},
      {"the address gone", [](auto &l, auto &) { l["eth1"].addresses.clear(); },
       "[eth1] holds the addresses [], not [10.0.0.5/24]"},
      // ifup adds onlink to the default route of its stanza.
      {"the default route onlink", [](auto &l, auto &) { l["eth1"].routes = {{"default", "via", "10.0.0.1", "onlink"}}; },
       ""},
      {"another route onlink",
       [](auto &l, auto &) { l["eth1"].routes.push_back({"192.168.7.0/24", "via", "10.0.0.9", "onlink"}); },
       "the main-table routes over [eth1] are [192.168.7.0/24 via 10.0.0.9 metric 0 onlink, default via 10.0.0.1 "
       "metric 0], not [default via 10.0.0.1 metric 0]"},
      // A standby only stands in while a unit runs: one left is a difference.
      {"orva's standby besides",
       [](auto &l, auto &) {
         // "proto 242" is what marks the route as orva's standby; the text below names it so and
         // leaves the protocol number out.
         l["eth1"].routes.push_back({"default", "via", "10.0.0.1", "proto", "242", "metric", "4243"});
       },
       "the main-table routes over [eth1] are [default via 10.0.0.1 metric 0, default via 10.0.0.1 metric 4243 "
       "(orva's standby)], not [default via 10.0.0.1 metric 0]"},
      {"orva's standby alone",
       [](auto &l, auto &) { l["eth1"].routes = {{"default", "via", "10.0.0.1", "proto", "242", "metric", "4243"}}; },
       "the main-table routes over [eth1] are [default via 10.0.0.1 metric 4243 (orva's standby)], not [default via "
       "10.0.0.1 metric 0]"},
      {"the default route at another metric",
       [](auto &l, auto &) { l["eth1"].routes = {{"default", "via", "10.0.0.1", "metric", "4243"}}; },
       "are [default via 10.0.0.1 metric 4243]"},
      {"the default route via another gateway",
       [](auto &l, auto &) { l["eth1"].routes = {{"default", "via", "10.0.0.254"}}; },
       "are [default via 10.0.0.254 metric 0]"},
      {"another MTU", [](auto &l, auto &) { l["eth1"].mtu = 9000; }, "[eth1] has the MTU 9000, not 1500"},
      {"the port left with the address", [](auto &l, auto &) { l[kPort].addresses = {"10.0.0.5/24"}; },
       "[orv-mgmt.eth1] holds the addresses [10.0.0.5/24], not []"},
      {"a file changed", [](auto &, auto &f) { f[0].content = "auto eth1\n# mended\n"; },
       "/etc/network/interfaces is not as it was"},
      {"a file gone", [](auto &, auto &f) { f[0].existed = false; }, "/etc/network/interfaces is gone"},
      {"a file made", [](auto &, auto &f) { f[1] = {"/etc/network/extra", true, ""}; },
       "/etc/network/extra is there, though it was not"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // New copies for every row, as the change works on them in place and must not reach the next
    // row.
    std::map<std::string, LinkState> links = back;
    std::vector<NetworkConfigParser::FileCopy> now = files;
    row.change(links, now);
    std::vector<std::string> got = HostStateJudge::CheckpointDifferences(unit, links, now);
    if (*row.differs == 0) {
      EXPECT_TRUE(got.empty()) << Joined(got);
    } else {
      // Each change has to be reported once. A wrong address, for example, must not also show up
      // as a wrong route.
      ASSERT_EQ(1u, got.size()) << Joined(got);
      EXPECT_NE(std::string::npos, got[0].find(row.differs)) << got[0];
    }
  }
}

TEST(HostStateJudge, RouteTableOfRoute) {
  // Seven routes, of which three are kept. The others fall out for a metric that is too large, a
  // negative metric, a missing interface, and a destination that is a subnet.
  const std::string table =
      "Kernel IP routing table\n"
      "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n"
      "0.0.0.0         10.0.0.1        0.0.0.0         UG    0      0        0 orv-mgmt.eth1\n"
      "0.0.0.0         10.0.0.1        0.0.0.0         UG    4242   0        0 orv-mgmt.eth1\n"
      "0.0.0.0         0.0.0.0         0.0.0.0         U     4498   0        0 eth2\n"
      "0.0.0.0         10.0.9.1        0.0.0.0         UG    99999999999 0   0 eth3\n"
      "0.0.0.0         10.0.9.1        0.0.0.0         UG    -1     0        0 eth3\n"
      "0.0.0.0         10.0.9.1        0.0.0.0         UG    0      0        0\n"
      "10.0.0.0        0.0.0.0         255.255.255.0   U     0      0        0 orv-mgmt.eth1\n";
  auto routes = HostStateJudge::ParseRouteTable(table);
  ASSERT_EQ(3u, routes.size());
  // A metric of orva's standby is no standby: a host may use it itself.
  EXPECT_EQ("orv-mgmt.eth1 via 10.0.0.1 metric 0, orv-mgmt.eth1 via 10.0.0.1 metric 4242, eth2 metric 4498",
            HostStateJudge::RoutesText(routes));
  // The mark is the value that follows "proto". The second route has a standby's metric without
  // it, and the third has 242 as its metric with the protocol "static"; neither is a standby.
  EXPECT_TRUE(HostStateJudge::IsStandbyRoute({"default", "via", "10.0.0.1", "proto", "242", "metric", "4243"}));
  EXPECT_FALSE(HostStateJudge::IsStandbyRoute({"default", "via", "10.0.0.1", "metric", "4242"}));
  EXPECT_FALSE(HostStateJudge::IsStandbyRoute({"default", "via", "10.0.0.1", "proto", "static", "metric", "242"}));
}

TEST(HostStateJudge, GatewayOfTheRedHatFiles) {
  // The device's ifcfg file, the global network file and the gateway that results. "" means that
  // these files give eth1 no default route.
  struct Row {
    const char *ifcfg;
    const char *network;
    const char *gateway;
  } rows[] = {
      {"DEVICE=eth1\nIPADDR=10.0.0.5\nGATEWAY=10.0.0.1\n", "", "10.0.0.1"},
      // The device's file wins over the global one.
      {"GATEWAY=10.0.0.254\n", "GATEWAY=10.0.0.1\n", "10.0.0.254"},
      {"DEVICE=eth1\n", "NETWORKING=yes\nGATEWAY=\"10.0.0.1\"\n", "10.0.0.1"},
      {"DEVICE=eth1\nDEFROUTE=no\n", "GATEWAY=10.0.0.1\n", ""},
      {"DEVICE=eth1\n", "GATEWAY=10.0.0.1\nDEFROUTE=no\n", ""},
      {"DEVICE=eth1\n", "GATEWAY=10.0.0.1\nGATEWAYDEV=eth0\n", ""},
      {"DEVICE=eth1\n", "GATEWAY=10.0.0.1\nGATEWAYDEV=eth1\n", "10.0.0.1"},
      // The scripts add the route only for a gateway of the device's subnet.
      {"DEVICE=eth1\n", "GATEWAY=192.168.1.1\n", ""},
      {"DEVICE=eth1\n", "#GATEWAY=10.0.0.1\n", ""},
      {"DEVICE=eth1\n", "GATEWAY=$(echo 10.0.0.1)\n", ""},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(row.gateway, HostStateJudge::RedHatGateway(row.ifcfg, row.network, "eth1", "10.0.0.5", "255.255.255.0"))
        << row.ifcfg << "|" << row.network;
  }
  EXPECT_EQ("", HostStateJudge::RedHatGateway("GATEWAY=10.0.1.1\n", "", "eth1", "10.0.0.5", "24"));
  EXPECT_EQ("10.0.1.1", HostStateJudge::RedHatGateway("GATEWAY=10.0.1.1\n", "", "eth1", "10.0.0.5", "16"));
}

TEST(HostStateJudge, GatewayOfAStanza) {
  // redHat picks the form of the text: KEY=value lines when true, iface stanzas when false.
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
