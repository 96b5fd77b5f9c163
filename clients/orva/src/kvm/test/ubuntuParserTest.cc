// The Ubuntu interfaces-file rewrites, on text and through the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "UbuntuNetworkConfigParser.h"

namespace {

using P = UbuntuNetworkConfigParser;

// Ends each line with a newline, the last one too, so Text({"a", "b"}) is "a\nb\n" and an empty
// list gives an empty string. Inputs and expected results both go through it, so a missing or
// extra final newline in a rewrite shows up as a difference.
std::string Text(const std::vector<std::string> &lines) {
  std::string out;
  for (const auto &l : lines) {
    out += l + "\n";
  }
  return out;
}

// Calls the pure text rewrite and drops its 'found' result, so the tests built on this helper
// judge the returned text alone. The address, gateway and mask default to empty, which suits the
// dhcp and delete calls that pass none.
std::string Apply(const std::string &in, const std::string &intf, bool del, const std::string &mtu, bool isStatic,
                  const std::string &ip = "", const std::string &gw = "", const std::string &mask = "") {
  bool found;
  return P::ApplyInterfaceConfigText(in, intf, del, mtu, isStatic, ip, gw, mask, found);
}

struct ApplyCase {
  const char *name;
  std::vector<std::string> in;
  bool del;
  bool isStatic;
  std::string gateway;
  std::vector<std::string> out;
};

TEST(UbuntuParser, ApplyInterfaceConfigTable) {
  // The order of lines is part of the expectation. A dhcp stanza turned static gets address and
  // netmask right under its header, ahead of the mtu line; a stanza appended from nothing has
  // address, gateway, netmask, mtu and then the "up" line; a stanza that was already static keeps
  // its own order, here netmask before address.
  const std::vector<ApplyCase> cases = {
      {"dhcp stanza turned static",
       {"auto vtep0", "iface vtep0 inet dhcp", "    mtu 1500"},
       false,
       true,
       "",
       {"auto vtep0", "iface vtep0 inet static", "    address 10.1.1.5", "    netmask 255.255.255.0", "    mtu 1600"}},
      {"static stanza rewritten in place, missing lines not added",
       {"iface vtep0 inet static", "    netmask 255.0.0.0", "    address 10.9.9.9", "    gateway 10.9.9.1"},
       false,
       true,
       "10.1.1.1",
       {"iface vtep0 inet static", "    netmask 255.255.255.0", "    address 10.1.1.5", "    gateway 10.1.1.1"}},
      {"manual stanza turned static gets only the header",
       {"iface vtep0 inet manual", "    mtu 1500"},
       false,
       true,
       "",
       {"iface vtep0 inet static", "    mtu 1600"}},
      {"static stanza turned dhcp loses its addresses",
       {"iface vtep0 inet static", "    address 10.9.9.9", "    netmask 255.0.0.0", "    gateway 10.9.9.1",
        "    mtu 1500"},
       false,
       false,
       "10.1.1.1",
       {"iface vtep0 inet dhcp", "    mtu 1600"}},
      {"missing stanza appended, no blank line before it",
       {"auto lo", "iface lo inet loopback"},
       false,
       true,
       "10.1.1.1",
       {"auto lo", "iface lo inet loopback", "auto vtep0", "iface vtep0 inet static", "    address 10.1.1.5",
        "    gateway 10.1.1.1", "    netmask 255.255.255.0", "    mtu 1600", "up ifconfig vtep0 up"}},
      {"deletion keeps auto lines of others and the next stanza",
       {"auto vtep0", "iface vtep0 inet dhcp", "    mtu 1500", "auto eth1", "", "iface eth1 inet manual", "auto vtep0"},
       true,
       false,
       "",
       {"auto eth1", "iface eth1 inet manual"}},
      {"deleting an absent stanza changes nothing",
       {"auto lo", "iface lo inet loopback"},
       true,
       false,
       "",
       {"auto lo", "iface lo inet loopback"}},
      {"two blanks after iface still make a header, as for ifupdown",
       {"iface  vtep0 inet dhcp"},
       false,
       false,
       "",
       {"iface vtep0 inet dhcp"}},
      {"tab between keyword and value is an option line; words after the method keep a header",
       {"iface vtep0 inet static", "    address\t10.9.9.9", "iface vtep1 inet dhcp # two words", "    mtu 1500"},
       false,
       true,
       "",
       {"iface vtep0 inet static", "    address 10.1.1.5", "iface vtep1 inet dhcp # two words", "    mtu 1500"}},
  };
  // The same MTU goes into every row, deletions included. In the second row 1600 is passed but the
  // stanza has no mtu line, so none appears; in the first the old 1500 becomes 1600 where it
  // stood.
  for (const auto &c : cases) {
    EXPECT_EQ(Text(c.out),
              Apply(Text(c.in), "vtep0", c.del, "1600", c.isStatic, "10.1.1.5", c.gateway, "255.255.255.0"))
        << c.name;
  }
}

TEST(UbuntuParser, CarriageReturnsAreRecognisedAndKept) {
  std::string in = "auto vtep0\r\niface vtep0 inet dhcp\r\n    mtu 1500\r\n# note\r\n";
  // The rewritten lines, the header and the mtu, end in a bare newline, while the untouched "auto"
  // and "# note" lines keep their carriage return. The header counts as rewritten even though its
  // method was dhcp before and after.
  EXPECT_EQ("auto vtep0\r\niface vtep0 inet dhcp\n    mtu 1600\n# note\r\n", Apply(in, "vtep0", false, "1600", false));
}

TEST(UbuntuParser, AbsentMtuLeavesMtuLinesAlone) {
  // An empty MTU string means "not given", not "remove": the 1500 already there survives. In the
  // second call the stanza is created from an empty file, and the same empty string means that no
  // mtu line is written at all.
  EXPECT_EQ(Text({"iface vtep0 inet dhcp", "    mtu 1500"}),
            Apply(Text({"iface vtep0 inet dhcp", "    mtu 1500"}), "vtep0", false, "", false));
  EXPECT_EQ(Text({"auto vtep0", "iface vtep0 inet dhcp", "up ifconfig vtep0 up"}),
            Apply("", "vtep0", false, "", false));
}

// A static stanza holding every kind of line the move treats differently: address lines that leave
// the NIC, an mtu that stays with it, and a dns option that ends up in both stanzas. The text
// tests and the file test share it.
const std::vector<std::string> kBefore = {"auto eth0",
                                          "iface eth0 inet static",
                                          "    address 10.0.0.5",
                                          "    netmask 255.255.255.0",
                                          "    gateway 10.0.0.1",
                                          "    mtu 1500",
                                          "    dns-nameservers 10.0.0.2"};
// The NIC turns manual and loses address, netmask and gateway to the port's new stanza at the end.
// The NIC's mtu stays active in its own stanza, and the port's copy is commented out at the first
// column, in the place the line held between gateway and dns-nameservers, so it sets nothing on
// the port.
const std::vector<std::string> kAfterMigrate = {"auto eth0",
                                                "iface eth0 inet manual",
                                                "    mtu 1500",
                                                "    dns-nameservers 10.0.0.2",
                                                "auto orv-mgmt.eth0",
                                                "iface orv-mgmt.eth0 inet static",
                                                "    address 10.0.0.5",
                                                "    netmask 255.255.255.0",
                                                "    gateway 10.0.0.1",
                                                "#mtu 1500",
                                                "    dns-nameservers 10.0.0.2"};
// The way back gives the file its bytes again, the MTU line's indentation
// included.
const std::vector<std::string> &kAfterBack = kBefore;

TEST(UbuntuParser, MigrationAndBack) {
  std::string migrated = P::MigrateText(Text(kBefore), "eth0", "orv-mgmt.eth0");
  EXPECT_EQ(Text(kAfterMigrate), migrated);
  EXPECT_EQ(Text(kAfterBack), P::MigrateBackText(migrated, "eth0", "orv-mgmt.eth0"));
}

TEST(UbuntuParser, MigrationRenamesOtherMentionsAndKeepsLaterStanzas) {
  std::vector<std::string> in = {"iface eth0 inet dhcp", "    post-up ip route add 10.2.0.0/16 dev eth0", "",
                                 "iface eth1 inet manual"};
  // The copied post-up line must name the port as its device, while the NIC's own copy still says
  // eth0. The blank line that followed the NIC's stanza is copied too, and the port gets an "auto"
  // line although eth0 had none, so the way back has to drop all of these to return the input.
  std::string migrated = P::MigrateText(Text(in), "eth0", "orv-mgmt.eth0");
  EXPECT_EQ(Text({"iface eth0 inet manual", "    post-up ip route add 10.2.0.0/16 dev eth0", "",
                  "iface eth1 inet manual", "auto orv-mgmt.eth0", "iface orv-mgmt.eth0 inet dhcp",
                  "    post-up ip route add 10.2.0.0/16 dev orv-mgmt.eth0", ""}),
            migrated);
  // The NIC's stanza comes back where it stood, before the later ones.
  EXPECT_EQ(Text(in), P::MigrateBackText(migrated, "eth0", "orv-mgmt.eth0"));
}

// A move, then the switch's MTU written into the NIC's stanza (once or
// twice), then the way back: the NIC's own MTU setting comes back where it
// stood, with its bytes where the switch left its line alone, else in the
// form the switch's line has; an MTU line the switch alone wrote goes.
TEST(UbuntuParser, WayBackGivesTheNicItsOwnMtu) {
  struct Case {
    const char *name;
    std::vector<std::string> in;
    std::vector<std::string> afterSwitch;  // empty: the same as 'in'
  };
  const Case cases[] = {
      {"static with its own mtu",
       {"auto eth1", "iface eth1 inet static", "    address 10.0.0.5", "    netmask 255.255.255.0", "    mtu 1500",
        "    dns-nameservers 10.0.0.2"},
       {}},
      {"mtu indented by a tab, before a comment",
       {"iface eth1 inet static", "\tmtu 1500", "\t# the uplink", "\taddress 10.0.0.5/24"},
       {"iface eth1 inet static", "    mtu 1500", "\t# the uplink", "\taddress 10.0.0.5/24"}},
      {"comment before the mtu, another stanza after",
       {"iface eth1 inet static", "  # the uplink", "  mtu 9000", "  address 10.0.0.5/24", "iface eth2 inet manual",
        "    mtu 1500"},
       {"iface eth1 inet static", "  # the uplink", "    mtu 9000", "  address 10.0.0.5/24",
        "iface eth2 inet manual", "    mtu 1500"}},
      {"dhcp without an mtu", {"auto eth1", "iface eth1 inet dhcp", "iface eth2 inet manual"}, {}},
      // A hand's comment that reads like a saved MTU stays a comment.
      {"an mtu commented out by hand",
       {"iface eth1 inet static", "    mtu 1500", "    address 10.0.0.5/24", "    #mtu 9000", "#mtu 9100"},
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string migrated = P::MigrateText(Text(c.in), "eth1", "orv-mgmt.eth1");
    bool found = false;
    // Stands for the switch writing its MTU into the NIC's stanza after the move. The NIC's
    // earlier value has to survive this write and the next one, since the way back below must
    // return it and neither 1600 nor 1700.
    std::string once = P::ApplyMtuText(migrated, "eth1", "1600", found);
    ASSERT_TRUE(found);
    std::string twice = P::ApplyMtuText(once, "eth1", "1700", found);
    // An empty 'afterSwitch' stands for "same as the input". The rows that fill it in differ only
    // in the indentation of the mtu line: "\tmtu 1500" comes back as "    mtu 1500" once the
    // switch has rewritten that line.
    std::string want = Text(c.afterSwitch.empty() ? c.in : c.afterSwitch);
    // With no switch write in between, the exact input is expected, the tab before mtu included.
    // The two checks after it expect 'want', and the same 'want' for one write or two, so
    // repeating the write must not lose or double the saved value.
    EXPECT_EQ(Text(c.in), P::MigrateBackText(migrated, "eth1", "orv-mgmt.eth1"));
    EXPECT_EQ(want, P::MigrateBackText(once, "eth1", "orv-mgmt.eth1"));
    EXPECT_EQ(want, P::MigrateBackText(twice, "eth1", "orv-mgmt.eth1"));
  }
}

// The steps build on each other: save comments the line out, set puts the new value above the
// saved one, and restore removes 9000 and makes "#mtu 1500" active again. If the second save also
// commented out 9000, the restore would have two candidates and could bring back the wrong one.
TEST(UbuntuParser, MtuSaveSetRestore) {
  std::string in = Text({"iface eth1 inet manual", "    mtu 1500"});
  std::string saved = P::CommentOutMtuText(in, "eth1");
  EXPECT_EQ(Text({"iface eth1 inet manual", "    #mtu 1500"}), saved);
  bool found = false;
  std::string set = P::ApplyMtuText(saved, "eth1", "9000", found);
  EXPECT_TRUE(found);
  EXPECT_EQ(Text({"iface eth1 inet manual", "    mtu 9000", "    #mtu 1500"}), set);
  // A second save keeps the original: it must survive until the restore.
  EXPECT_EQ(set, P::CommentOutMtuText(set, "eth1"));
  EXPECT_EQ(in, P::ReplaceMtuText(set, "eth1"));
}

TEST(UbuntuParser, MtuEdgeCases) {
  // Starts true so that the false expected below can only come from the call, which must report an
  // absent stanza and hand the text back unchanged.
  bool found = true;
  EXPECT_EQ("auto lo\n", P::ApplyMtuText("auto lo\n", "eth1", "9000", found));
  EXPECT_FALSE(found);
  // Two mtu lines in one stanza, 1500 and 1400, collapse into the single new 9000, and the mtu of
  // the following eth2 stanza stays at 1500.
  EXPECT_EQ(Text({"iface eth1 inet manual", "    mtu 9000", "iface eth2 inet manual", "    mtu 1500"}),
            P::ApplyMtuText(Text({"iface eth1 inet manual", "    mtu 1500", "    mtu 1400", "iface eth2 inet manual",
                                  "    mtu 1500"}),
                            "eth1", "9000", found));
  // An MTU line with a trailing comment is not an MTU setting.
  std::string commented = Text({"iface eth1 inet manual", "    mtu 1500 # jumbo later"});
  EXPECT_EQ(commented, P::CommentOutMtuText(commented, "eth1"));
  EXPECT_EQ(commented, P::ReplaceMtuText(commented, "eth1"));
}

TEST(UbuntuParser, ReadInterfaceConfig) {
  bool isStatic = false;
  std::string mtu, ip, mask;
  // The result counts matching stanzas in effect: 1 for exactly one, 0 for none, and -1 when the
  // interface has two inet stanzas, because there is no telling which of them holds.
  EXPECT_EQ(1, P::ReadInterfaceConfig(Text(kBefore), "eth0", isStatic, mtu, ip, mask));
  EXPECT_TRUE(isStatic);
  EXPECT_EQ("10.0.0.5", ip);
  EXPECT_EQ("255.255.255.0", mask);
  EXPECT_EQ("1500", mtu);
  EXPECT_EQ(0, P::ReadInterfaceConfig(Text(kBefore), "eth9", isStatic, mtu, ip, mask));
  EXPECT_EQ(-1, P::ReadInterfaceConfig(Text({"iface eth0 inet dhcp", "iface eth0 inet dhcp"}), "eth0", isStatic, mtu,
                                       ip, mask));
}

// What ifupdown itself reads for 'intf' in 'text' (the first "address"
// and "netmask" of ifquery), or false when ifquery is not installed.
bool Ifquery(const std::string &text, const std::string &intf, std::string &address, std::string &netmask) {
  // A writable array, not a pointer to a literal, because mkstemp replaces the X's in place with
  // the name it made.
  char tmpl[] = "/tmp/orva-ifquery.XXXXXX";
  int fd = mkstemp(tmpl);
  // A short write counts as a failure as well: ifquery would otherwise read a cut-off file and its
  // answer would be compared as if it were about 'text'.
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return false;
  }
  close(fd);
  std::string out;
  FILE *p = popen(("ifquery -i " + std::string(tmpl) + " " + intf + " 2>/dev/null").c_str(), "r");
  if (p) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) {
      out += buf;
    }
  }
  // popen succeeds even when the shell cannot find the command, so the binary itself is looked
  // for. The exit status of ifquery is not considered: a file it rejects still returns true, with
  // both values empty, and the test of unknown methods relies on that. The file can be unlinked
  // only after pclose, which waits for the command to finish.
  bool ran = p && pclose(p) != -1 && access("/usr/sbin/ifquery", X_OK) == 0;
  unlink(tmpl);
  address.clear();
  netmask.clear();
  for (const auto &line : NetworkConfigParser::Lines(out)) {
    // The first of each: an inet6 stanza follows with its own.
    if (line.compare(0, 9, "address: ") == 0 && address.empty()) {
      address = line.substr(9);
    } else if (line.compare(0, 9, "netmask: ") == 0 && netmask.empty()) {
      netmask = line.substr(9);
    }
  }
  return ran;
}

// Interfaces files as operators and installers write them. Each is read as
// ifupdown reads it (checked against ifquery where it can be), moved to the
// management port with its address intact, and moved back; lines of other
// stanzas keep their bytes.
TEST(UbuntuParser, FileShapesTable) {
  struct Shape {
    const char *name;
    std::vector<std::string> in;
    bool isStatic;
    std::string ip, mask;
    std::vector<std::string> kept;  // lines that must stay byte for byte, outside the management stanza
  };
  const std::vector<Shape> shapes = {
      {"values aligned with blanks and tabs",
       {"auto eth0", "iface eth0 inet static", "    address   10.0.0.5", "\tnetmask\t255.255.255.0",
        "    gateway  10.0.0.1"},
       true,
       "10.0.0.5",
       "255.255.255.0",
       {"auto eth0"}},
      {"address with a prefix length and no netmask line",
       {"iface eth0 inet static", "    address 10.0.0.5/24", "    gateway 10.0.0.1"},
       true,
       "10.0.0.5",
       "255.255.255.0",
       {}},
      {"a netmask line wins over the prefix length; a netmask of bits",
       {"iface eth0 inet static", "    address 10.0.0.5/24", "    netmask 16", "iface eth1 inet static",
        "    address 10.1.0.5/8"},
       true,
       "10.0.0.5",
       "255.255.0.0",
       {"iface eth1 inet static", "    address 10.1.0.5/8"}},
      {"the installer's file: tabs, CIDR, source and allow-hotplug lines",
       {"source /etc/network/interfaces.d/*", "", "auto lo", "iface lo inet loopback", "", "allow-hotplug eth0",
        "iface eth0 inet static", "\taddress 10.0.0.5/24", "\tgateway 10.0.0.1",
        "\t# dns-* options are implemented by the resolvconf package, if installed", "\tdns-nameservers 10.0.0.2",
        "source-directory /etc/network/more.d", "\t# after the stanza"},
       true,
       "10.0.0.5",
       "255.255.255.0",
       {"source /etc/network/interfaces.d/*", "allow-hotplug eth0", "iface lo inet loopback",
        "source-directory /etc/network/more.d", "\t# after the stanza"}},
      {"an inet6 stanza beside the inet one",
       {"auto eth0", "iface eth0 inet static", "  address 10.0.0.5", "  netmask 255.255.255.0",
        "iface eth0 inet6 static", "  address fd00::5/64", "  gateway fd00::1"},
       true,
       "10.0.0.5",
       "255.255.255.0",
       {"iface eth0 inet6 static", "  address fd00::5/64", "  gateway fd00::1"}},
      {"a dhcp stanza with a tab after iface",
       {"iface\teth0  inet  dhcp", "iface eth0 inet6 auto"},
       false,
       "",
       "",
       {"iface eth0 inet6 auto"}},
  };
  for (const auto &c : shapes) {
    SCOPED_TRACE(c.name);
    const std::string in = Text(c.in);
    // Starts as the opposite of what is expected, so a read that never sets it fails the check.
    // 'portStatic' below does the same.
    bool isStatic = !c.isStatic;
    std::string mtu, ip, mask, error;
    ASSERT_EQ(1, P::ReadInterfaceConfig(in, "eth0", isStatic, mtu, ip, mask, error)) << error;
    EXPECT_EQ(c.isStatic, isStatic);
    EXPECT_EQ(c.ip, ip);
    EXPECT_EQ(c.mask, mask);
    std::string qAddress, qMask;
    if (Ifquery(in, "eth0", qAddress, qMask)) {
      EXPECT_EQ(c.ip, qAddress);
      // ifquery may print the mask as a number of bits. Only a dotted or an empty mask is
      // compared; for a value such as "16" the row's own mask stands on both sides and the check
      // passes without saying anything.
      EXPECT_EQ(c.mask, qMask.find('.') != std::string::npos || qMask.empty() ? qMask : c.mask);
    }

    std::string migrated = P::MigrateText(in, "eth0", "orv-mgmt.eth0");
    size_t mgmtAt = migrated.find("auto orv-mgmt.eth0\n");
    ASSERT_NE(std::string::npos, mgmtAt);
    // The port's stanza is the last thing in the moved text, so what comes before its "auto" line
    // is the NIC's side and the other stanzas.
    std::string nicPart = migrated.substr(0, mgmtAt);
    for (const auto &line : c.kept) {
      // The newlines around both strings make this a match of whole lines, and the one put in
      // front lets the very first line match too. A kept line that gained a trailing word or lost
      // its indentation would not be found.
      EXPECT_NE(std::string::npos, ("\n" + nicPart).find("\n" + line + "\n")) << line;
    }
    // The port's stanza holds the NIC's address, and nothing of other stanzas.
    bool portStatic = !c.isStatic;
    std::string portIp, portMask;
    ASSERT_EQ(1, P::ReadInterfaceConfig(migrated, "orv-mgmt.eth0", portStatic, mtu, portIp, portMask, error));
    EXPECT_EQ(c.isStatic, portStatic);
    EXPECT_EQ(c.ip, portIp);
    EXPECT_EQ(c.mask, portMask);
    // The NIC must still have its one inet stanza after the move, now without an address. 'ip'
    // held the NIC's address from the first read, so the empty value also shows that a read clears
    // what it does not find.
    EXPECT_EQ(1, P::ReadInterfaceConfig(migrated, "eth0", isStatic, mtu, ip, mask, error));
    EXPECT_EQ("", ip);
    // Searched only from the port's stanza on. These words belong to other stanzas or to lines
    // outside any, and finding one here would mean that the move carried along more than the NIC's
    // own options.
    for (const char *word : {"source", "allow-", "inet6", "eth1", "after the stanza"}) {
      EXPECT_EQ(std::string::npos, migrated.find(word, mgmtAt)) << word;
    }
    if (Ifquery(migrated, "orv-mgmt.eth0", qAddress, qMask)) {
      EXPECT_EQ(c.ip, qAddress);
    }

    std::string back = P::MigrateBackText(migrated, "eth0", "orv-mgmt.eth0");
    ASSERT_EQ(1, P::ReadInterfaceConfig(back, "eth0", isStatic, mtu, ip, mask, error));
    EXPECT_EQ(c.isStatic, isStatic);
    EXPECT_EQ(c.ip, ip);
    EXPECT_EQ(c.mask, mask);
    EXPECT_EQ(std::string::npos, back.find("orv-mgmt"));
    for (const auto &line : c.kept) {
      EXPECT_NE(std::string::npos, ("\n" + back).find("\n" + line + "\n")) << line;
    }
  }
}

// What cannot be an address for ifupdown is refused, with the value named,
// rather than compared later with what the NIC holds.
TEST(UbuntuParser, UnreadableAddressesAndOtherFamiliesOnly) {
  bool isStatic = false;
  std::string mtu, ip, mask, error;
  for (const std::string bad : {"10.0.0.5/40", "10.0.0.5/x", "10.0.0.5/255.255.300.0"}) {
    EXPECT_EQ(-2, P::ReadInterfaceConfig(Text({"iface eth0 inet static", "  address " + bad}), "eth0", isStatic, mtu,
                                         ip, mask, error))
        << bad;
    EXPECT_NE(std::string::npos, error.find(bad)) << error;
  }
  EXPECT_EQ(1, P::ReadInterfaceConfig(Text({"iface eth0 inet static", "  address 10.0.0.5/255.255.0.0"}), "eth0",
                                      isStatic, mtu, ip, mask, error));
  EXPECT_EQ("255.255.0.0", mask);
  // Cleared because the refusals above left a message in it; the text checked next must come from
  // this read. An interface with only an inet6 stanza counts as 0, like an absent one, and the
  // message tells the two apart.
  error.clear();
  EXPECT_EQ(0, P::ReadInterfaceConfig(Text({"iface eth0 inet6 static", "  address fd00::5/64"}), "eth0", isStatic, mtu,
                                      ip, mask, error));
  EXPECT_EQ("interface eth0 has no inet stanza, only one of family inet6", error);
}

// A stanza's method is one ifupdown knows, or ifupdown reads nothing of the
// file: such a stanza is refused with its method named, never moved (a
// method ending in a backslash would continue the port's header line).
TEST(UbuntuParser, MethodsIfupdownDoesNotKnowAreRefused) {
  const struct {
    std::string method;  // and what follows it on the header line
    // The expected result of the read: 1 when the method is accepted, -3 when it is refused.
    // Matching minds the case, so "Static" is refused, while a further word, as in "static x",
    // does no harm.
    int read;
  } cases[] = {
      {"static", 1}, {"dhcp", 1},   {"manual", 1}, {"bootp", 1},          {"static x", 1},
      {"foo", -3},   {"Static", -3}, {"none", -3},  {"\\ a", -3}, {"static\\ a", -3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.method);
    const std::string in = Text({"iface eth0 inet " + c.method, "    address 10.0.0.5", "    netmask 255.255.255.0"});
    bool isStatic = false;
    std::string mtu, ip, mask, error;
    EXPECT_EQ(c.read, P::ReadInterfaceConfig(in, "eth0", isStatic, mtu, ip, mask, error));
    if (c.read == -3) {
      EXPECT_NE(std::string::npos, error.find("has method [" + c.method.substr(0, c.method.find(' ')) + "]")) << error;
    }
    std::string qAddress, qMask;
    if (Ifquery(in, "eth0", qAddress, qMask)) {
      // ifquery prints the address option whatever the accepted method is, dhcp and manual
      // included, and prints nothing for a file with an unknown method. Its answer thus has to
      // agree with the parser's 1 or -3.
      EXPECT_EQ(c.read == 1 ? "10.0.0.5" : "", qAddress);
    }
  }
}

// A continued line is one line: its second half is no MTU setting, and a
// new stanza appended after a file that ends continued stands apart.
TEST(UbuntuParser, ContinuedLines) {
  // The backslash joins "mtu 9000" to the post-up command, so only the real setting, 1500, is
  // commented out.
  std::string in = Text({"iface eth0 inet manual", "    post-up ip link set eth0 \\", "    mtu 9000", "    mtu 1500"});
  EXPECT_EQ(Text({"iface eth0 inet manual", "    post-up ip link set eth0 \\", "    mtu 9000", "    #mtu 1500"}),
            P::CommentOutMtuText(in, "eth0"));
  // The file ends in a backslash, which would swallow the next line. The blank line expected after
  // it takes that role, so "auto vtep0" is still read as a line of its own.
  std::string out = Apply(Text({"iface lo inet loopback", "    up true \\"}), "vtep0", false, "", false);
  EXPECT_EQ(Text({"iface lo inet loopback", "    up true \\", "", "auto vtep0", "iface vtep0 inet dhcp",
                  "up ifconfig vtep0 up"}),
            out);

  // The way back writes a moved line that ended the file continued ahead of
  // a line of the NIC's that stood before it: the line stays apart, and the
  // netmask keeps its value.
  std::string last = "iface eth0 inet static\n    address 10.0.0.5\n    auto eth9\n    netmask 255.255.255.0 \\";
  std::string back = P::MigrateBackText(P::MigrateText(last, "eth0", "orv-mgmt.eth0"), "eth0", "orv-mgmt.eth0");
  bool isStatic = false;
  std::string mtu, ip, mask, error;
  ASSERT_EQ(1, P::ReadInterfaceConfig(last, "eth0", isStatic, mtu, ip, mask, error)) << error;
  EXPECT_EQ("255.255.255.0", mask);
  ASSERT_EQ(1, P::ReadInterfaceConfig(back, "eth0", isStatic, mtu, ip, mask, error)) << error << back;
  EXPECT_EQ("10.0.0.5", ip);
  EXPECT_EQ("255.255.255.0", mask) << back;
}

// Gives each test its own new directory, removed with all its content afterwards. Only the path of
// the interfaces file is set up; the file does not exist until Write is called, and the test of
// the missing file depends on this.
class UbuntuParserFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orva-ubuntu.XXXXXX";
    dir_ = mkdtemp(tmpl);
    file_ = dir_ + "/interfaces";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // before the parser opens it. Earlier content is replaced.
  void Write(const std::string &text) { std::ofstream(file_) << text; }
  std::string Read() {
    std::ifstream in(file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_, file_;
};

TEST_F(UbuntuParserFile, OperationsReplaceTheFileKeepingItsMode) {
  Write(Text(kBefore));
  // An uncommon mode on purpose: a replacement file created with usual defaults would not have
  // 0640, so the check after the move shows that the mode was carried over. The mask 07777 there
  // strips the file type bits from st_mode.
  chmod(file_.c_str(), 0640);
  UbuntuNetworkConfigParser parser(file_);
  std::string error;
  ASSERT_TRUE(parser.UpdateAndMigrateIpConfig("eth0", "orv-mgmt.eth0", error)) << error;
  EXPECT_EQ(Text(kAfterMigrate), Read());
  struct stat st;
  ASSERT_EQ(0, stat(file_.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  bool isStatic = false;
  std::string mtu, ip, mask;
  ASSERT_TRUE(parser.GetInterfaceConfig("orv-mgmt.eth0", isStatic, mtu, ip, mask, error));
  EXPECT_TRUE(isStatic);
  EXPECT_EQ("10.0.0.5", ip);
  ASSERT_TRUE(parser.MigrateBackIpConfig("eth0", "orv-mgmt.eth0", error));
  EXPECT_EQ(Text(kAfterBack), Read());
  // False with an empty error means that the interface has no stanza, as opposed to a failed
  // operation, which explains itself in 'error'. Callers have to look at both.
  EXPECT_FALSE(parser.ApplyMTU("eth9", "9000", error));
  EXPECT_EQ("", error);
  // Nothing but the file is left in the directory.
  EXPECT_EQ(0, std::system(("test \"$(ls -A " + dir_ + ")\" = interfaces").c_str()));
}

TEST_F(UbuntuParserFile, MissingFileAndUnsafeValuesAreRefused) {
  UbuntuNetworkConfigParser parser(file_);
  std::string error;
  // A file that cannot be opened is reported with the system's reason and is not created, even
  // though adding a stanza to an empty text would work.
  EXPECT_FALSE(parser.ApplyInterfaceConfig("vtep0", false, "1600", false, "", "", "", error));
  EXPECT_EQ("Failed to open file " + file_ + ". error:No such file or directory", error);
  EXPECT_NE(0, access(file_.c_str(), F_OK));
  Write("auto lo\n");
  // The first value would write a second iface header into the file through its newline; the
  // others carry a quote or an equals sign. Each is tried as the interface name and then as the
  // address beside a good name, and the file must keep its one line throughout.
  for (const std::string bad : {"vtep0\niface x inet dhcp", "vtep0\"", "a=b", "x'y"}) {
    EXPECT_FALSE(parser.ApplyInterfaceConfig(bad, false, "1600", false, "", "", "", error)) << bad;
    EXPECT_NE(std::string::npos, error.find("refused")) << error;
    EXPECT_FALSE(parser.ApplyInterfaceConfig("vtep0", false, "1600", true, bad, "", "255.0.0.0", error)) << bad;
  }
  EXPECT_EQ("auto lo\n", Read());
}

}  // namespace

namespace {

// Interfaces files with comments inside the NIC's stanza and just after it
// (before the next stanza, or at the end of the file), moved to the
// management port and back four times through the file: each move reads
// the address on the port as ifupdown does, and each way back leaves the
// very bytes the file had, with the stanza where it stood.
TEST_F(UbuntuParserFile, MoveAndWayBackKeepTheFileByteForByte) {
  // Skipped as a whole, because the loop asserts that Ifquery ran, unlike the table test above,
  // which just leaves out that comparison.
  if (access("/usr/sbin/ifquery", X_OK) != 0) {
    GTEST_SKIP() << "ifupdown's ifquery is not installed";
  }
  struct Shape {
    const char *name;
    // Kept as raw text instead of a list of lines, since the comparison at the end of a round is
    // on exact bytes, blank lines and tabs included.
    std::string in;
  };
  const Shape shapes[] = {
      {"a comment inside the stanza",
       "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\n    # management\n"
       "    address 10.0.0.5\n    netmask 255.255.255.0\n    gateway 10.0.0.1\n"},
      {"a comment just after the stanza, before the next one",
       "auto eth0\niface eth0 inet static\n    address 10.0.0.5/24\n\n# the storage NIC\nauto eth2\n"
       "iface eth2 inet manual\n"},
      {"mtu, dns options and comments, another stanza after",
       "iface eth0 inet static\n\taddress 10.0.0.5\n\tnetmask 255.255.255.0\n\tmtu 1500\n"
       "\t# dns-* options are implemented by the resolvconf package\n\tdns-nameservers 10.0.0.2\n\n"
       "# eth1 is for guests\niface eth1 inet dhcp\n"},
      {"an aligned header and a comment at the end of the file",
       "auto eth0\niface\teth0  inet  static\n  address 10.0.0.5/24\n# keep eth0 static\n"},
      {"the installer's file with comments around the stanza",
       "# This file describes the network interfaces\nsource /etc/network/interfaces.d/*\n\nauto lo\n"
       "iface lo inet loopback\n\n# The primary network interface\nallow-hotplug eth0\niface eth0 inet static\n"
       "\taddress 10.0.0.5/24\n\t# the router\n\tgateway 10.0.0.1\n\tpost-up ip route add 10.2.0.0/16 dev eth0 # eth0\n"
       "\n# end of eth0\n\nsource-directory /etc/network/more.d\n"},
      {"options whose names begin with auto, between the address lines",
       "auto eth0\niface eth0 inet static\n    # management\n    address 10.0.0.5\n    autoconf-note 25 eth0\n"
       "    netmask 255.255.255.0\n    automatic yes\n"},
      {"a dhcp stanza before an inet6 one, with a comment between",
       "auto eth0\niface eth0 inet dhcp\n# and IPv6\niface eth0 inet6 auto\n"},
  };
  // One parser serves all shapes and rounds while Write changes the file underneath it, so each
  // operation has to work from the file's present content and not from something it remembered.
  UbuntuNetworkConfigParser parser(file_);
  for (const auto &c : shapes) {
    SCOPED_TRACE(c.name);
    Write(c.in);
    std::string firstMove;
    for (int round = 0; round < 4; round++) {
      SCOPED_TRACE("round " + std::to_string(round));
      std::string error;
      ASSERT_TRUE(parser.UpdateAndMigrateIpConfig("eth0", "orv-mgmt.eth0", error)) << error;
      std::string moved = Read();
      if (round == 0) {
        firstMove = moved;
      }
      // Each round starts from the same bytes, so the moved file must be the same as well; a
      // difference would mean that something piles up or gets lost from one round to the next.
      EXPECT_EQ(firstMove, moved);
      std::string qAddress, qMask, wantAddress, wantMask;
      // The expected values come from ifquery reading the original NIC stanza, so both sides have
      // the same form of netmask and can be compared directly. For the dhcp shape both are empty.
      ASSERT_TRUE(Ifquery(c.in, "eth0", wantAddress, wantMask));
      ASSERT_TRUE(Ifquery(moved, "orv-mgmt.eth0", qAddress, qMask));
      EXPECT_EQ(wantAddress, qAddress);
      EXPECT_EQ(wantMask, qMask);
      ASSERT_TRUE(parser.MigrateBackIpConfig("eth0", "orv-mgmt.eth0", error)) << error;
      // Asserted rather than expected, because the next round begins with this file and would only
      // repeat the same failure from a wrong start.
      ASSERT_EQ(c.in, Read());
    }
  }
}

}  // namespace
