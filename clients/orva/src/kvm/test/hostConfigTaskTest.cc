// The KVM host-configuration task over a scripted runner: the decoders of
// command output, the exact command texts of the steps and their failure
// branches, and the refusal of request values that could change a line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "HostConfigJournal.h"
#include "HostConfigTaskKvm.h"
#include "UbuntuNetworkConfigParser.h"
#include "kvmTestSupport.h"
#include "logCapture.h"
#include "orvaLogLines.h"
#include "scriptedRunner.h"

namespace {

using com::dravon::orv::switching::LagConfigMsg;
using com::dravon::orv::switching::UplinkMsg;
using orvatest::LinesWith;
using orvatest::ScriptedRunner;

// Three UUID lines but two names: eth1 is quoted and eth2 is bare, so both spellings get decoded.
// What is left over is "bogus line" and the last UUID, which no name line follows. The
// hostile-values test below uses the same text as the reply to "ovs-vsctl find interface".
const char *const kInterfaceTable =
    "_uuid               : 11111111-0000-0000-0000-000000000001\n"
    "name                : \"eth1\"\n"
    "_uuid               : 22222222-0000-0000-0000-000000000002\n"
    "name                : eth2\n"
    "bogus line\n"
    "_uuid               : 33333333-0000-0000-0000-000000000003\n";

TEST(KvmDecoders, InterfaceTable) {
  std::vector<std::string> skipped;
  auto table = ParseInterfaceTable(kInterfaceTable, &skipped);
  ASSERT_EQ(2u, table.size());
  EXPECT_EQ("eth1", table["11111111-0000-0000-0000-000000000001"]);
  EXPECT_EQ("eth2", table["22222222-0000-0000-0000-000000000002"]);
  // The skipped entries are handed back to the caller and do not fail the whole table, so one odd
  // line does not hide eth1 and eth2.
  EXPECT_EQ(2u, skipped.size());
  // A UUID line followed by a line without the name prefix: that line is
  // looked at on its own.
  table =
      ParseInterfaceTable("_uuid               : a\n_uuid               : b\nname                : [\"x\"]\n", nullptr);
  // UUID "a" is dropped because the line after it starts a new record, and "b" then gets its own
  // name. The list form ["x"] loses its brackets and quotes. This call passes nullptr for the
  // skipped entries, so the decoder must accept a caller that does not want them.
  ASSERT_EQ(1u, table.size());
  EXPECT_EQ("x", table["b"]);
  EXPECT_TRUE(ParseInterfaceTable("").empty());
}

TEST(KvmDecoders, DefaultRoutes) {
  const char *header =
      "Kernel IP routing table\nDestination     Gateway         Genmask         Flags Metric Ref    Use Iface\n";
  // The two heading lines alone must not be read as a route.
  EXPECT_TRUE(ParseDefaultRoutes(header).empty());
  auto one = ParseDefaultRoutes(std::string(header) +
                                "0.0.0.0         10.0.0.1        0.0.0.0         UG    0      0        0 eth1\n"
                                "10.0.0.0        0.0.0.0         255.255.255.0   U     0      0        0 eth1\n");
  ASSERT_EQ(1u, one.size());
  EXPECT_EQ("eth1", one[0].first);
  EXPECT_EQ("10.0.0.1", one[0].second);
  // Both default routes come back, although their metrics are 0 and 9: the decoder does not pick a
  // winner, so a caller has to deal with more than one.
  EXPECT_EQ(
      2u,
      ParseDefaultRoutes("0.0.0.0 10.0.0.1 0.0.0.0 UG 0 0 0 eth1\n0.0.0.0 10.0.1.1 0.0.0.0 UG 9 0 0 eth2\n").size());
  // This row has six of the eight columns. The interface is the last column, so without it the row
  // names no device and is dropped.
  EXPECT_TRUE(ParseDefaultRoutes("0.0.0.0 10.0.0.1 0.0.0.0 UG 0 0\n").empty());
}

TEST(KvmDecoders, AddressesAndRoutesOfAnInterface) {
  // An address keeps its prefix and its "brd" part, and everything from "scope" on is cut. The
  // secondary address has no "brd" and is still kept, in the order of the output. "garbage inet"
  // has nothing after "inet" and gives no entry.
  EXPECT_EQ((std::vector<std::string>{"10.0.0.5/24 brd 10.0.0.255", "10.0.3.7/16"}),
            ParseAddresses("2: eth1    inet 10.0.0.5/24 brd 10.0.0.255 scope global eth1\\       valid_lft forever\n"
                           "2: eth1    inet 10.0.3.7/16 scope global secondary eth1\n"
                           "garbage inet\n"));
  // The kernel's own routes come with the address; "linkdown" is state.
  auto routes = ParseRoutes(
      "default via 10.0.0.1 linkdown \n10.0.0.0/24 proto kernel scope link src 10.0.0.5\n"
      "192.168.7.0/24 via 10.0.0.9 metric 5\n\n");
  // Each route is a list of words, ready to be put back into a command. The "proto kernel" line is
  // left out, "linkdown" is cut from the default route, and the blank line gives no empty list.
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"default", "via", "10.0.0.1"},
                                                   {"192.168.7.0/24", "via", "10.0.0.9", "metric", "5"}}),
            routes);
  EXPECT_TRUE(ParseAddresses("").empty());
}

TEST(KvmDecoders, GetObjectProperty) {
  // The runner is not passed to the decoder: while it exists it answers the commands that are run.
  // On() picks a reply by a piece of the command text, and lines keeps each command as it was run.
  ScriptedRunner runner;
  std::string value, error;
  runner.On("name=orv-uplink.1", 0, "_uuid               : cc-3\ninterfaces          : [aa-1, bb-2]\n");
  EXPECT_TRUE(GetObjectProperty("port", "orv-uplink.1", "interfaces", value, error));
  // The outer brackets go, but the ", " between the two UUIDs stays, so a caller that wants single
  // interfaces still has to split the value.
  EXPECT_EQ("aa-1, bb-2", value);
  EXPECT_EQ("ovs-vsctl find port name=orv-uplink.1", runner.lines.back());
  // Exit code 0 with no output means that no port has this name. That is its own error, apart from
  // a command that failed.
  runner.On("name=nosuch", 0, "");
  EXPECT_FALSE(GetObjectProperty("port", "nosuch", "interfaces", value, error));
  EXPECT_EQ("property [interfaces] is not found in the ovs port [nosuch]", error);
  // A line without a colon cannot be split into name and value. The error quotes the raw output,
  // its newline included.
  runner.On("name=odd", 0, "interfaces\n");
  EXPECT_FALSE(GetObjectProperty("port", "odd", "interfaces", value, error));
  EXPECT_EQ("unrecognized ovs-vsctl find ports output: [interfaces\n]", error);
  runner.On("name=gone", -1, "");
  EXPECT_FALSE(GetObjectProperty("port", "gone", "tag", value, error));
  // Only the start of the text is compared, since what follows "errno:[" depends on the process
  // state at that moment.
  EXPECT_EQ(0u, error.find("ovs-vsctl find port command failed with return code [-1], reply:[] errno:[")) << error;
}

// The crash record: written whole and read back, gone when empty, and
// nothing read from bytes that are not a whole record.
TEST(KvmJournal, RecordRoundTripAndBrokenRecords) {
  // mkdtemp writes the name it chose over the X characters, so the template must be a writable
  // array and not a pointer to a literal.
  char tmpl[] = "/tmp/orva-journal.XXXXXX";
  const std::string top = mkdtemp(tmpl);
  // The "state" folder is not created here, so the first Save below has to make it.
  std::string dir = top + "/state";
  HostConfigJournal::SetDirForTest(dir);
  HostUnit unit;
  unit.kind = HostUnit::kBack;
  unit.bridge = "orv-switch.0";
  unit.uplink = "orv-uplink.0";
  unit.nameSpace = "0";
  unit.nics = {"eth1", "eth2"};
  unit.bondSettings = {"bond_mode=active-backup", "other_config={}"};
  unit.mgmtPorts["orv-mgmt.eth1"] = "52:54:00:00:00:01";
  unit.links["orv-mgmt.eth1"].addresses = {"10.0.0.5/24 brd 10.0.0.255"};
  // The second route is in table 100. Its words must come back one by one, because a route
  // restored without "table 100" would land in the main table.
  unit.links["orv-mgmt.eth1"].routes = {{"default", "via", "10.0.0.1"}, {"192.168.7.0/24", "via", "10.0.3.9", "table", "100"}};
  unit.links["orv-mgmt.eth1"].mtu = 1500;
  unit.ifstateUp = {"eth1", "orv-mgmt.eth1"};
  unit.files.push_back({"/etc/network/interfaces", true, "auto eth1\niface eth1 inet manual\n"});
  // The false flag records that the file did not exist. Without it, an absent file and an empty
  // one would look the same, as both have no content.
  unit.files.push_back({"/etc/sysconfig/network-scripts/ifcfg-orv-mgmt.eth1", false, ""});
  std::string error;
  // Two units are saved, so the reader must find where the first ends and the second begins.
  ASSERT_TRUE(HostConfigJournal::Save({unit, unit}, error)) << error;
  std::vector<HostUnit> back;
  ASSERT_TRUE(HostConfigJournal::Load(back, error)) << error;
  ASSERT_EQ(2u, back.size());
  // Units are compared through their encoded text, which covers the encoded fields in one check.
  // The two checks after it look at a route and at the "did not exist" flag directly, as a value
  // lost in encoding would not show here.
  EXPECT_EQ(HostConfigJournal::Encode({unit, unit}), HostConfigJournal::Encode(back));
  EXPECT_EQ((std::vector<std::string>{"192.168.7.0/24", "via", "10.0.3.9", "table", "100"}),
            back[0].links["orv-mgmt.eth1"].routes[1]);
  EXPECT_FALSE(back[0].files[1].existed);
  // Nothing but the record in the folder: no temporary file stays.
  std::string listing;
  Util::ExecuteCmd("ls " + dir, listing);
  EXPECT_EQ("host-change.record\n", listing);
  // Saving an empty list removes the record, so that an existing file means an unfinished change.
  // access returns 0 for a file that is there, hence the check for a value other than 0.
  ASSERT_TRUE(HostConfigJournal::Save({}, error)) << error;
  EXPECT_NE(0, access(HostConfigJournal::RecordPath().c_str(), F_OK));
  // Records set aside at every start: the newest 5 are kept.
  std::vector<std::string> asides;
  // SetAside takes the record out of its place, so each round has to save a new one first. Only
  // the file name is kept from the returned path, to match what ls prints.
  for (int i = 0; i < 7; i++) {
    std::string aside;
    ASSERT_TRUE(HostConfigJournal::Save({unit}, error)) << error;
    ASSERT_TRUE(HostConfigJournal::SetAside(aside, error)) << error;
    asides.push_back(aside.substr(aside.rfind('/') + 1));
  }
  // Seven were set aside and five stay, so the first two made are gone. The names are sorted
  // because ls lists by name, which need not be the order they were made in; LC_ALL=C gives ls the
  // same byte order as std::sort.
  std::vector<std::string> kept(asides.begin() + 2, asides.end());
  std::sort(kept.begin(), kept.end());
  std::string keptText;
  for (const auto &k : kept) {
    keptText += k + "\n";
  }
  Util::ExecuteCmd("LC_ALL=C ls " + dir, listing);
  EXPECT_EQ(keptText, listing);
  // With the asides cleared and no record left, Load succeeds with an empty list: no record is the
  // normal case and not an error.
  Util::ExecuteCmd("rm -f " + dir + "/*.aside-*", listing);
  ASSERT_TRUE(HostConfigJournal::Load(back, error));
  EXPECT_TRUE(back.empty());

  const std::string whole = HostConfigJournal::Encode({unit});
  // Each pair is the bytes of a record and a piece of the expected error. A field is its name, the
  // length of its value, a colon and the value: "units 5:99999" has the right length but too large
  // a number, and "unit 1:7" gives a kind beyond the known ones. Cutting one byte off a whole
  // record already breaks its [end] field.
  const std::pair<std::string, std::string> broken[] = {
      {"", "not a host change record"},
      {whole.substr(0, whole.size() - 1), "value of [end] runs past the end"},
      {whole.substr(0, whole.size() / 2), "runs past the end"},
      {whole + "x", "bytes after the last unit"},
      {"orva-host-change 1\nunits 1:1\nunit 1:7\n", "number too large in [unit]"},
      {"orva-host-change 1\nunits 11:99999999999\n", "bad number in [units]"},
      {"orva-host-change 1\nunits 5:99999\n", "number too large in [units]"},
      {[&] {
         // Encode writes the MAC address as it stands, so it is Decode that must refuse it. The
         // value closes a quote and adds a second command, which would matter once the address is
         // put into a command line.
         HostUnit bad = unit;
         bad.mgmtPorts["orv-mgmt.eth1"] = "52:54:00:00:00:01\" ; reboot";
         return HostConfigJournal::Encode({bad});
       }(),
       "bad mac address of [orv-mgmt.eth1]"},
  };
  for (const auto &b : broken) {
    std::vector<HostUnit> units;
    EXPECT_FALSE(HostConfigJournal::Decode(b.first, units, error)) << b.second;
    // The error is searched and not compared whole, so the surrounding words may change. units
    // must stay empty after a failure: a caller must not act on the first half of a broken record.
    EXPECT_NE(std::string::npos, error.find(b.second)) << b.second << ": " << error;
    EXPECT_TRUE(units.empty());
  }
  // An unreadable record says what to do about it.
  std::ofstream(HostConfigJournal::RecordPath()) << whole.substr(0, whole.size() / 2);
  // The half record was written past Save, straight to the record's path. Load returns false for
  // it but true for a missing one, so a caller can tell "nothing to undo" from "cannot read what
  // to undo".
  EXPECT_FALSE(HostConfigJournal::Load(back, error));
  EXPECT_NE(std::string::npos, error.find("then move the record aside")) << error;
  // The folder is a process-wide setting. It is reset before the folder is deleted, so that later
  // tests do not inherit a path that is gone.
  HostConfigJournal::SetDirForTest("");
  std::system(("rm -rf " + top).c_str());
}

// Gives each test a folder of its own for the dhclient file, the LLDP paths, the interfaces file
// and the crash record. The parser and the journal folder are process-wide, so what SetUp installs
// TearDown has to take back.
class KvmTask : public ::testing::Test {
 protected:
  void SetUp() override {
    orvatest::LoadOptions("{\"orva\":{\"runAsRoot\":true,\"IfupTimeoutInSec\":2}}");
    orvatest::DetectHost("Ubuntu");
    char tmpl[] = "/tmp/orva-task.XXXXXX";
    dir_ = mkdtemp(tmpl);
    paths_.dhclientConf = dir_ + "/dhclient.conf";
    paths_.lldpDir = dir_ + "/lldp";
    // The seed line stands for content that was there before. The DHCP test checks that it
    // survives every edit.
    std::ofstream(paths_.dhclientConf) << "# seed\n";
    std::ofstream(dir_ + "/interfaces") << "auto lo\niface lo inet loopback\n";
    parser_.reset(new UbuntuNetworkConfigParser(dir_ + "/interfaces"));
    // The setter takes a raw pointer and parser_ stays the owner, so the pointer has to be cleared
    // before parser_ is destroyed.
    SetNetworkConfigParserForTest(parser_.get());
    HostConfigJournal::SetDirForTest(dir_ + "/state");
  }
  // Runs before the members are destroyed, so the process-wide parser pointer is already null when
  // parser_ frees the object. The folder goes last, after nothing points into it.
  void TearDown() override {
    HostConfigJournal::SetDirForTest("");
    SetNetworkConfigParserForTest(nullptr);
    std::system(("rm -rf " + dir_).c_str());
  }
  // Returns the whole file as one string. A file that cannot be opened also reads as "", so an
  // empty result does not prove that the file exists.
  std::string Read(const std::string &file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  zubtest::LogCapture capture_;
  std::string dir_;
  KvmPaths paths_;
  std::unique_ptr<UbuntuNetworkConfigParser> parser_;
};

// Ends each error with ";", so no errors give "" and two errors stay apart. This is also the form
// in which errors appear in operation_result of the reply.
std::string Joined(const std::list<std::string> &errors) {
  std::string out;
  for (const auto &e : errors) {
    out += e + ";";
  }
  return out;
}

// Each row applies one profile to orv-uplink.0 with a new task and a new runner, so errors and
// commands of one row cannot reach the next. It then compares the last command, the collected
// errors and the teaming noted in Realized().
TEST_F(KvmTask, TeamingTable) {
  struct Case {
    const char *name;
    UplinkProfileMsg profile;
    std::string activeReply;
    std::string command;  // the last line run, "" when none
    std::string errors;
    std::string teaming;
  };
  // Builds a profile from counts. All actives share one name, all LAGs are called "L" and all
  // standbys "U2", so a row picks a mismatch through activeName, such as "X" against the LAG "L".
  auto profile = [](UplinkProfileMsg::TeamingPolicyType policy, int actives, UplinkMsg::UplinkType type,
                    const std::string &activeName, int lags, LagConfigMsg::LacpMode mode, int standby) {
    UplinkProfileMsg p;
    p.set_teaming_policy(policy);
    for (int i = 0; i < actives; i++) {
      p.add_active()->set_type(type);
      p.mutable_active(i)->set_name(activeName);
    }
    for (int i = 0; i < lags; i++) {
      p.add_lags()->set_name("L");
      p.mutable_lags(i)->set_mode(mode);
    }
    for (int i = 0; i < standby; i++) {
      p.add_standby()->set_name("U2");
    }
    return p;
  };
  const auto F = UplinkProfileMsg::FAILOVER;
  const auto NIC = UplinkMsg::PHYSICAL_NIC;
  const auto LAG = UplinkMsg::LAG;
  const auto A = LagConfigMsg::ACTIVE;
  const auto S = LagConfigMsg::PASSIVE;
  const std::string setActive = "ovs-appctl -t ovs-vswitchd bond/set-active-slave orv-uplink.0 eth1 2>&1";
  const Case cases[] = {
      {"active-backup", profile(F, 1, NIC, "U1", 0, A, 1), "done\n", setActive, "", "failover"},
      {"already active", profile(F, 1, NIC, "U1", 0, A, 1), "no change\n", setActive, "", "failover"},
      {"active member refused", profile(F, 1, NIC, "U1", 0, A, 1), "no such slave\n", setActive,
       "failed to set active uplink [eth1] in failover teaming policy: no such slave\n;", ""},
      {"lacp passive", profile(F, 1, LAG, "L", 1, S, 0), "", "ovs-vsctl set port orv-uplink.0 lacp=passive", "",
       "failover"},
      {"lacp active", profile(F, 1, LAG, "L", 1, A, 0), "", "ovs-vsctl set port orv-uplink.0 lacp=active", "",
       "failover"},
      {"load balance", profile(UplinkProfileMsg::LOADBALANCE_PORT_ID, 1, NIC, "U1", 0, A, 0), "", "",
       "load-balance teaming policy is not supported;", ""},
      {"two actives", profile(F, 2, NIC, "U1", 0, A, 0), "", "",
       "expecting one active uplink instead of [2] in a failover teaming policy;", ""},
      {"lag type expected", profile(F, 1, NIC, "L", 1, A, 0), "", "",
       "Wrong active uplink type. Expected to have lag type.;", ""},
      {"lag name", profile(F, 1, LAG, "X", 1, S, 0), "", "",
       "Wrong uplink active uplink name X. Expected LAG name L as uplink name.;", ""},
      {"standby with lag", profile(F, 1, LAG, "L", 1, S, 1), "", "",
       "Wrong uplink configuration. Standby list should be empty along with lag configuration.;", ""},
      {"two lags", profile(F, 1, LAG, "L", 2, S, 0), "", "", "multiple LAG configuration is not supported;", ""},
      {"active without nic", profile(F, 1, NIC, "U9", 0, A, 0), "", "",
       "the active uplink [U9] has no pnic connection;", ""},
  };
  // Two NICs make this a real bond. "U9" is missing from the map on purpose, for the row whose
  // active uplink has no NIC.
  const std::map<std::string, std::string> uplinks = {{"U1", "eth1"}, {"U2", "eth2"}};
  for (const auto &c : cases) {
    ScriptedRunner runner;
    // The exit code is 0 in every row, so the outcome must come from the reply text: "done" and
    // "no change" count as success, and "no such slave" is an error despite the 0.
    runner.On("bond/set-active-slave", 0, c.activeReply);
    HostConfigTaskKvm task(nullptr, "", "", paths_);
    task.ApplyTeamingToUplink("orv-switch.0", "orv-uplink.0", uplinks, c.profile);
    // A row that expects "" demands that no command ran at all: a profile that does not fit is
    // refused before the bond is changed.
    EXPECT_EQ(c.command, runner.lines.empty() ? "" : runner.lines.back()) << c.name;
    EXPECT_EQ(c.errors, Joined(task.Errors())) << c.name;
    auto r = task.Realized().find("orv-switch.0");
    // A switch without an entry in Realized() counts as "", so a failed row passes whether the
    // entry is missing or has no teaming.
    EXPECT_EQ(c.teaming, r == task.Realized().end() ? "" : r->second._teaming) << c.name;
  }
  // One NIC, or no uplink port: no teaming at all.
  ScriptedRunner runner;
  HostConfigTaskKvm task(nullptr, "", "", paths_);
  // The profile is one the table above rejects, load balancing without an active uplink. That no
  // error appears shows that the number of NICs, and below it the empty port name, is looked at
  // before the policy.
  task.ApplyTeamingToUplink("orv-switch.0", "orv-uplink.0", {{"U1", "eth1"}},
                            profile(UplinkProfileMsg::LOADBALANCE_PORT_ID, 0, NIC, "", 0, A, 0));
  task.ApplyTeamingToUplink("orv-switch.0", "", uplinks,
                            profile(UplinkProfileMsg::LOADBALANCE_PORT_ID, 0, NIC, "", 0, A, 0));
  EXPECT_TRUE(runner.lines.empty());
  EXPECT_TRUE(task.Errors().empty());
}

TEST_F(KvmTask, Lldp) {
  LldpProfileMsg on;
  on.set_send_enabled(true);
  {
    ScriptedRunner runner;
    // Exit code 1 stands for a listing without a control socket. The socket's name is needed for
    // the next command, so the step has to stop here.
    runner.On("ls ", 1, "");
    HostConfigTaskKvm task(nullptr, "", "");
    task.ApplyLldpConfig(on);
    EXPECT_EQ(
        "failed to configure LLDP: ExecuteCmd(ls /var/run/dravon/orv-lldp | grep orv-lldpd.ctl) failed with "
        "reply:[];",
        Joined(task.Errors()));
    // The listing is the only command: without a socket name no lldpd command may follow.
    EXPECT_EQ(1u, runner.lines.size());
    EXPECT_FALSE(LinesWith("ZUB44010").empty());
  }
  // A default message has send_enabled unset, which reads as false, so it must stop the daemon and
  // not leave it as it was.
  const std::pair<LldpProfileMsg, std::string> cases[] = {{on, " lldpd/start"}, {LldpProfileMsg(), " lldpd/stop"}};
  for (const auto &c : cases) {
    ScriptedRunner runner;
    runner.On("ls ", 0, "orv-lldpd.ctl\n");
    HostConfigTaskKvm task(nullptr, "", "");
    task.ApplyLldpConfig(c.first);
    EXPECT_TRUE(task.Errors().empty());
    EXPECT_EQ("ovs-appctl -t /var/run/dravon/orv-lldp/orv-lldpd.ctl" + c.second, runner.lines.back());
  }
  // A socket name from the listing cannot add a command.
  ScriptedRunner runner;
  runner.On("ls ", 0, "orv-lldpd.ctl;touch M\n");
  HostConfigTaskKvm task(nullptr, "", "");
  task.ApplyLldpConfig(on);
  // The plain name above goes into the command without quotes. With ";" and a blank in it, the
  // whole path is put in single quotes, and the shell takes it as one word.
  EXPECT_EQ("ovs-appctl -t '/var/run/dravon/orv-lldp/orv-lldpd.ctl;touch M' lldpd/start", runner.lines.back());
}

TEST_F(KvmTask, DhcpClientEntriesAreEditedInProcess) {
  HostConfigTaskKvm task(nullptr, "", "", paths_);
  task.AddVtepDhcpConfig("orv-vtep0.1");
  // The second call for the same interface must change nothing. Otherwise each time the
  // configuration is applied the file would grow by one more entry.
  task.AddVtepDhcpConfig("orv-vtep0.1");
  task.AddVtepDhcpConfig("orv-vtep1.1");
  const std::string entry0 = "interface \"orv-vtep0.1\" { request subnet-mask, broadcast-address; }\n";
  const std::string entry1 = "interface \"orv-vtep1.1\" { request subnet-mask, broadcast-address; }\n";
  EXPECT_EQ("# seed\n" + entry0 + entry1, Read(paths_.dhclientConf));
  // A name with a quote or a newline is refused: it could add an entry.
  task.AddVtepDhcpConfig("x\" { }\ninterface \"y");
  EXPECT_EQ("# seed\n" + entry0 + entry1, Read(paths_.dhclientConf));
  // Removal takes out the line of this interface alone; the seed line and the entry of orv-vtep1.1
  // stay byte for byte.
  task.RemoveVtepDhcpConfig("orv-vtep0.1");
  EXPECT_EQ("# seed\n" + entry1, Read(paths_.dhclientConf));
}

// Two switches mix values that are refused with values that are fine. No command may carry a
// refused value, the reply must name each refusal, and the good values must still reach the host.
TEST_F(KvmTask, HostileValuesRunNoCommandAndTheRestIsApplied) {
  ScriptedRunner runner;
  runner.On("ovs-vsctl find interface", 0, kInterfaceTable);
  runner.On("ls ", 0, "orv-lldpd.ctl\n");
  HostConfigTaskKvm task(nullptr, "c", "r", paths_);
  HostConfigMsg &msg = task.getMessage();
  msg.set_config_version("v9");
  auto *hs0 = msg.add_host_switches();
  hs0->set_switch_name("hs-a");
  auto *nic = hs0->add_pnics();
  nic->set_device_name("eth9;touch M");
  nic->set_uplink_name("U1");
  hs0->add_vteps()->set_device("$(touch M)");
  // The newline would start a second command line. In the reply it appears as \x0a, so the refusal
  // stays on one line.
  hs0->add_vteps()->set_ip("10.1.1.5\ntouch M");
  // A well-formed name, unlike the others, but it is refused as a vtep device all the same.
  hs0->add_vteps()->set_device("eth0");
  hs0->add_vteps()->set_ip("10.1.1.6");
  hs0->set_subnet_mask("255.255.255.0");
  hs0->set_transport_vlan(10);
  hs0->set_mtu(1600);
  auto *hs1 = msg.add_host_switches();
  hs1->set_switch_name("hs-b");
  hs1->set_subnet_mask("255.255.255.0;touch M");
  hs1->add_vteps()->set_ip("10.2.2.2");
  hs1->set_mtu(70000);
  task.ApplyHostConfig(false, false);
  HostConfigMsg reply = task.GenerateReplyProtobuf();

  for (const auto &line : runner.lines) {
    EXPECT_EQ(std::string::npos, line.find("touch")) << line;
  }
  // The error code is set although most of the request was applied, so a caller has to read
  // operation_result to learn which part is missing.
  EXPECT_EQ(8700, reply.error_code());
  const std::string &result = reply.operation_result();
  for (const std::string field :
       {"pnic device_name [eth9;touch M]", "vtep device [$(touch M)]", "vtep ip [10.1.1.5\\x0atouch M]",
        "vtep device [eth0]", "subnet_mask [255.255.255.0;touch M]", "mtu [70000]"}) {
    EXPECT_NE(std::string::npos, result.find("refused " + field)) << field << " in " << result;
  }
  // Everything else of the request is still applied.
  EXPECT_EQ(1u, runner.With("ovs-vsctl add-br orv-switch.0").size());
  EXPECT_EQ(1u, runner.With("ovs-vsctl add-br orv-switch.1").size());
  // The accepted vtep is the fourth in the request and still becomes orv-vtep0.0: refused ones do
  // not use up a number. The tag is the transport VLAN 10 of this switch.
  EXPECT_EQ(1u, runner
                    .With("ovs-vsctl add-port orv-switch.0 orv-vtep0.0 tag=10 -- set interface orv-vtep0.0 "
                          "type=internal")
                    .size());
  EXPECT_TRUE(runner.With("orv-switch.1 orv-vtep").empty());
  // The only pnic of hs-a was refused, so no eth port may be added to its bridge. Either condition
  // is enough here.
  EXPECT_TRUE(runner.With("orv-uplink.0").empty() || runner.With("add-port orv-switch.0 eth").empty());
  ASSERT_EQ(2, reply.host_switches_size());
  // The ids follow the order of the switches in the request, so the first one, hs-a, is
  // orv-switch.0.
  EXPECT_EQ("orv-switch.0", reply.host_switches(0).switch_id());
  EXPECT_EQ(1600, reply.host_switches(0).mtu());
  // The refused 70000 is reported as 0, the value of an MTU that is not set, and not as the number
  // asked for.
  EXPECT_EQ(0, reply.host_switches(1).mtu());
  ASSERT_EQ(1, reply.host_switches(0).vteps_size());
  EXPECT_EQ("orv-vtep0.0", reply.host_switches(0).vteps(0).device());
  EXPECT_EQ("10.1.1.6", reply.host_switches(0).vteps(0).ip());
}

// The request's switches as the steps take them: one struct per switch,
// values checked, refusals in the order met.
TEST(RequestedSwitches, OneStructPerSwitchWithItsRefusals) {
  // RequestedSwitches is static and works on the message alone, so this test needs no runner, no
  // files and no fixture.
  HostConfigMsg msg;
  auto *a = msg.add_host_switches();
  a->set_switch_name("hs-a");
  a->set_mtu(70000);
  a->set_transport_vlan(7);
  auto *nic = a->add_pnics();
  nic->set_device_name("eth1;reboot");
  nic->set_uplink_name("U1");
  // Shaped like an address, but 300 does not fit into one byte.
  a->add_vteps()->set_ip("10.1.1.300");
  a->add_vteps()->set_ip("10.1.1.5");
  a->add_transportzone_id("tz-1");
  auto *b = msg.add_host_switches();
  b->set_switch_name("hs-b");
  b->set_mtu(1600);
  b->set_vtep_on_static_ip(true);
  b->set_subnet_mask("255.255.0");
  std::vector<std::string> refusals;
  auto switches = HostConfigTaskKvm::RequestedSwitches(msg, refusals);
  ASSERT_EQ(2u, switches.size());
  const auto &s0 = switches.at("orv-switch.0");
  EXPECT_EQ("0", s0.nameSpace);
  EXPECT_EQ("hs-a", s0.name);
  EXPECT_EQ("7", s0.vlan);
  // A refused MTU becomes 0, the same as none asked, so the later steps need no second check.
  EXPECT_EQ(0, s0.mtu);
  EXPECT_FALSE(s0.pnicsOk);
  EXPECT_TRUE(s0.vtepsOk);
  ASSERT_EQ(1u, s0.vteps.size());
  EXPECT_EQ("10.1.1.5", s0.vteps[0].ip());
  // The refused vtep had no device set, and its entry is the empty string.
  EXPECT_EQ(std::set<std::string>{""}, s0.refusedVteps);
  EXPECT_EQ(std::vector<std::string>{"tz-1"}, s0.zones);
  const auto &s1 = switches.at("orv-switch.1");
  EXPECT_EQ("1", s1.nameSpace);
  EXPECT_EQ(1600, s1.mtu);
  EXPECT_TRUE(s1.isStatic);
  EXPECT_FALSE(s1.vtepsOk);
  // The order is that of the checks, not of the message's setters: the MTU was set first above,
  // yet its refusal comes after those of the pnic and the vtep. Everything of the first switch
  // comes before the second.
  EXPECT_EQ((std::vector<std::string>{
                "refused pnic device_name [eth1;reboot] of host switch [orv-switch.0]: not an interface name",
                "refused vtep ip [10.1.1.300] of host switch [orv-switch.0]: not an IPv4 address",
                "refused mtu [70000] of host switch [orv-switch.0]: not within 68-65535",
                "refused subnet_mask [255.255.0] of host switch [orv-switch.1]: not an IPv4 mask"}),
            refusals);
}

TEST_F(KvmTask, EmptyRequestRemovesStaleBridgesAndKeepsLldp) {
  ScriptedRunner runner;
  // The scripted replies differ by one character: "list-br" names the bridges, "list br" shows the
  // record of one bridge, whose external_ids mark it as managed.
  runner.On("ovs-vsctl list-br", 0, "br-other\norv-switch.0\norv-switch.3\n");
  runner.On("ovs-vsctl list br", 0, "external_ids        : {bridge-id=orv-managed}\n");
  HostConfigTaskKvm task(nullptr, "", "", paths_);
  task.getMessage().set_config_version("v2");
  task.ApplyHostConfig(false, false);
  HostConfigMsg reply = task.GenerateReplyProtobuf();
  // A request without switches is valid and means that none shall remain, so the removals report
  // no error.
  EXPECT_EQ(0, reply.error_code());
  EXPECT_EQ("", reply.operation_result());
  EXPECT_EQ("v2", reply.config_version());
  EXPECT_EQ(0, reply.host_switches_size());
  EXPECT_EQ(1u, runner.With("ovs-vsctl del-br orv-switch.0").size());
  // The numbers have a gap, 0 and 3. Stale bridges must come from the host's list and not from
  // counting up.
  EXPECT_EQ(1u, runner.With("ovs-vsctl del-br orv-switch.3").size());
  EXPECT_TRUE(runner.With("add-br").empty());
  // The request has no LLDP profile, which leaves the daemon as it is. It is not the same as a
  // profile with sending turned off, which stops it.
  EXPECT_TRUE(runner.With("lldpd").empty());
}

TEST_F(KvmTask, UnreadableInterfaceTableTouchesNothing) {
  ScriptedRunner runner;
  runner.On("ovs-vsctl find interface", -1, "");
  HostConfigTaskKvm task(nullptr, "", "", paths_);
  // A switch is asked for, so there would be work to do if the table could be read.
  task.getMessage().add_host_switches();
  task.ApplyHostConfig(false, false);
  HostConfigMsg reply = task.GenerateReplyProtobuf();
  EXPECT_EQ("failed to read pnic;", reply.operation_result());
  EXPECT_EQ(8700, reply.error_code());
  // The failed query is the only command. Without the table the task does not know the host's
  // NICs, so it must stop before it adds or removes a bridge.
  EXPECT_EQ(1u, runner.lines.size());
}

TEST_F(KvmTask, NoParserOnAnUnknownDistribution) {
  orvatest::LoadOptions("{\"orva\":{\"runAsRoot\":true}}");
  // Replaces the Ubuntu host that SetUp detected, so this test sees no known distribution.
  orvatest::DetectHost("Gentoo");
  // The parser set by SetUp would be returned whatever the distribution is, so it has to be
  // cleared for the lookup to happen.
  SetNetworkConfigParserForTest(nullptr);
  std::string error;
  EXPECT_EQ(nullptr, GetNetworkConfigParser(error));
  EXPECT_EQ("no network configuration parser for this distribution (neither Ubuntu nor RedHat)", error);
  ScriptedRunner runner;
  HostConfigTaskKvm task(nullptr, "", "", paths_);
  // The task passes on the lookup's own reason and returns false; it must not go on with a null
  // parser.
  EXPECT_FALSE(task.UpdateInterfacesFile("orv-vtep0.0", "", "", "", "", false, 0, error));
  EXPECT_EQ("no network configuration parser for this distribution (neither Ubuntu nor RedHat)", error);
}

}  // namespace
