// Node type detection, the overall node status and the command runner,
// driven through the file and command seams.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "logCapture.h"
#include "nodeTestSupport.h"

namespace {

using namespace nodetest;
using zubtest::LogCapture;

// Each test gets a new fixture, so log capture starts with it and the level is set low enough for
// the expected messages to be recorded. Inside one test the captured lines add up, which is why
// tests that loop over cases call Clear before each case and then expect exact counts.
class NodeStatus : public ::testing::Test {
 protected:
  void SetUp() override { orv::Logger::logLevel = orv::LVL_TRIVIA; }
  LogCapture log;
};

// The last line whose name is exactly node-type decides, even if its value is unknown: orv-edge
// followed by other ends as unknown and does not fall back to the first line. A line must split at
// the colon into two pieces, so node-type:orv-edge:x does not count. Name and value are both
// case-sensitive, and orv-kvm is reported under the text host-ubuntu-kvm.
TEST_F(NodeStatus, NodeTypeFromTheDescriptionFile) {
  const struct {
    const char *file;
    bool ok;
    NodeType type;
    const char *text;
  } cases[] = {
      {"  node-type :\torv-edge  \n", true, NODE_TYPE_EDGE, "orv-edge"},
      {"node-type:orv-kvm\n", true, NODE_TYPE_HOST_UBUNTUKVM, "host-ubuntu-kvm"},
      {"node-type:orv-manager", true, NODE_TYPE_MANAGER, "orv-manager"},
      {"a:b\nnode-type: orv-controller\n", true, NODE_TYPE_CONTROLLER, "orv-controller"},
      {"node-type: orv-edge\nnode-type: orv-kvm\n", true, NODE_TYPE_HOST_UBUNTUKVM, "host-ubuntu-kvm"},
      {"node-type=orv-edge\n", false, NODE_TYPE_UNKNOWN, "unknown"},
      {"node-type:orv-edge:x\n", false, NODE_TYPE_UNKNOWN, "unknown"},
      {"node-type: orv-edge\nnode-type: other\n", false, NODE_TYPE_UNKNOWN, "unknown"},
      {"Node-type: orv-edge\n", false, NODE_TYPE_UNKNOWN, "unknown"},
      {"node-type: ORV-EDGE\n", false, NODE_TYPE_UNKNOWN, "unknown"},
      {"", false, NODE_TYPE_UNKNOWN, "unknown"},
  };
  for (const auto &c : cases) {
    LogCapture::Clear();
    FakeNode node(NODE_TYPE_UNKNOWN);
    node.files["/etc/orv_issue"] = c.file;
    EXPECT_EQ(c.ok, node.Init()) << c.file;
    EXPECT_EQ(c.type, node.Type()) << c.file;
    EXPECT_EQ(c.text, node.TypeText()) << c.file;
    if (c.ok) {
      EXPECT_EQ(1, LogCapture::Count(std::string("Detected Node Type ") + c.text)) << c.file;
    } else {
      EXPECT_EQ(1, LogCapture::Count("unknown Node Type, shutting down")) << c.file;
      EXPECT_EQ(1, LogCapture::Count("Could Not detect Node Type, Exiting")) << c.file;
    }
  }

  // With no description file there are exactly two log lines, in this order: the missing file,
  // then the failed detection. The size check has to be an ASSERT, because the lines below index
  // into the list.
  LogCapture::Clear();
  FakeNode missing(NODE_TYPE_UNKNOWN);
  EXPECT_FALSE(missing.Init());
  auto lines = LogCapture::Taken();
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].second.find("ZUB14010"));
  EXPECT_NE(std::string::npos, lines[0].second.find("orv_issue file not found, shutting down"));
  EXPECT_NE(std::string::npos, lines[1].second.find("ZUB14009"));
  EXPECT_NE(std::string::npos, lines[1].second.find("Could Not detect Node Type, Exiting"));
}

// Used memory is the total less the free part, with the cache not subtracted: 16000000 - 4000000 =
// 12000000. Used swap is 1000000 - 250000 = 750000. The last line has no unit, so it also shows
// that a bare number is accepted.
const char *const kMeminfo =
    "MemTotal:       16000000 kB\nMemFree:         4000000 kB\nCached:          2000000 kB\n"
    "SwapTotal:       1000000 kB\nSwapFree:         250000 kB\nHugePages_Total:       0\n";

// A node on which each source reads well, so that a test can replace one entry and put any change
// down to it. The empty counter table stands for a readable table without interfaces, which
// differs from a table that is not there.
FakeNode HealthyNode() {
  FakeNode node;
  node.files["/proc/loadavg"] = "0.50 0.25 0.10 1/123 4567\n";
  node.files["/proc/meminfo"] = kMeminfo;
  node.files["/proc/uptime"] = "351.47 234.90\n";
  node.files["/proc/cpuinfo"] = "processor\t: 0\nmodel\t: x\nprocessor\t: 1\n";
  node.files["/proc/net/dev"] = "";
  node.commands["date +%s"] = {"1700000000\n", ""};
  // The header and the three-word line give no entry, which leaves three. The tmpfs row has a size
  // that is not a number and still takes its place in the list. The mount point is one field, so
  // "/mnt/a b" is cut to "/mnt/a".
  node.commands["/bin/df -lT -x securityfs"] = {
      "Filesystem Type 1K-blocks Used Available Use% Mounted on\n"
      "/dev/sda1 ext4 1000 400 600 40% /\n"
      "tmpfs tmpfs 50 x 50 0% /run\n"
      "/dev/sdb1 ext4 20 10 10 50% /mnt/a b\n"
      "short line only\n",
      ""};
  return node;
}

// Returns a copy, so the result outlives the local list. A failed EXPECT does not stop the test,
// hence the default message for an empty list instead of an access past its end.
nodepb::NodeStatusPropertiesMsg Pull(FakeNode &node) {
  HostNodeStatusPropertiesMsgList out;
  node.GetHostNodeStatus({std::make_shared<PullTarget>("a"), std::make_shared<PullTarget>("b")}, out);
  EXPECT_EQ(1u, out.size());  // one message whatever the targets
  return out.empty() ? nodepb::NodeStatusPropertiesMsg() : *out[0];
}

TEST_F(NodeStatus, EverySourceFills) {
  FakeNode node = HealthyNode();
  auto m = Pull(node);
  const auto &s = m.overall_status();
  EXPECT_FLOAT_EQ(0.5f, s.load_average_one());
  EXPECT_FLOAT_EQ(0.25f, s.load_average_five());
  EXPECT_FLOAT_EQ(0.1f, s.load_average_fifteen());
  EXPECT_EQ(16000000u, s.mem_total());
  EXPECT_EQ(2000000u, s.mem_cache());
  EXPECT_EQ(12000000u, s.mem_used());
  EXPECT_EQ(1000000u, s.swap_total());
  EXPECT_EQ(750000u, s.swap_used());
  // The fraction of the first number is cut off, so 351.47 becomes 351; the second number is not
  // reported here.
  EXPECT_EQ(351u, s.uptime());
  EXPECT_EQ(1700000000u, s.system_time());
  EXPECT_EQ(2u, s.cpu_cores());
  ASSERT_EQ(3, m.file_systems_size());
  EXPECT_EQ("/dev/sda1", m.file_systems(0).device());
  EXPECT_EQ("ext4", m.file_systems(0).type());
  EXPECT_EQ(1000u, m.file_systems(0).total());
  EXPECT_EQ(400u, m.file_systems(0).used());
  EXPECT_EQ("/", m.file_systems(0).mount_point());
  EXPECT_FALSE(m.file_systems(1).has_device());  // size not a number: an empty entry
  EXPECT_EQ(1, LogCapture::Count("Not able to parse file system tmpfs"));
  EXPECT_EQ("/mnt/a", m.file_systems(2).mount_point());
  EXPECT_EQ(0, m.interface_status_size());
}

// Each row spoils one source and expects that source's fields to be unset and the others to stay.
// Partly good input is not used: two load numbers set no load field, a lone uptime number sets no
// uptime, and one bad processor value drops the whole core count. The double space in the second
// uptime row makes an empty token, which stops the reading and so causes two log lines.
TEST_F(NodeStatus, ABadSourceLeavesOnlyItsOwnFields) {
  const struct {
    const char *path, *text;
    const char *firstLog, *secondLog;
  } cases[] = {
      {"/proc/loadavg", "0.50 0.25\n", "ZUB14019", "ZUB14020"},
      {"/proc/uptime", "351.47\n", "ZUB14027", nullptr},
      {"/proc/uptime", "351.47  234.90\n", "ZUB14026", "ZUB14027"},
      {"/proc/cpuinfo", "processor: 0\nprocessor: x\n", "ZUB14022", nullptr},
      {"/proc/meminfo", "MemTotal: 10 kB\nMemFree: 5 kB\n", "ZUB14020", nullptr},
  };
  for (const auto &c : cases) {
    LogCapture::Clear();
    FakeNode node = HealthyNode();
    node.files[c.path] = c.text;
    auto m = Pull(node);
    const auto &s = m.overall_status();
    // Each comparison is true on the rows of other sources, where the field must be present, and
    // false on the source's own row, where it must be absent.
    std::string p = c.path;
    EXPECT_EQ(p != "/proc/loadavg", s.has_load_average_one() && s.has_load_average_fifteen()) << c.text;
    EXPECT_EQ(p != "/proc/uptime", s.has_uptime()) << c.text;
    EXPECT_EQ(p != "/proc/cpuinfo", s.has_cpu_cores()) << c.text;
    EXPECT_EQ(p != "/proc/meminfo", s.has_mem_total() && s.has_swap_used()) << c.text;
    EXPECT_TRUE(s.has_system_time());
    auto lines = LogCapture::Taken();
    // The number of lines serves as the "not found" value. The first code keeps its earliest
    // match, while the second moves on to its latest. A missing second code would still pass the
    // order check, since its index is then the size, so the check against the size is needed too.
    size_t first = lines.size(), second = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (first == lines.size() && lines[i].second.find(c.firstLog) != std::string::npos) {
        first = i;
      }
      if (c.secondLog && lines[i].second.find(c.secondLog) != std::string::npos) {
        second = i;
      }
    }
    ASSERT_LT(first, lines.size()) << c.text;
    if (c.secondLog) {
      EXPECT_LT(first, second) << c.text;
      EXPECT_LT(second, lines.size()) << c.text;
    }
  }
}

TEST_F(NodeStatus, MemoryLines) {
  FakeNode node = HealthyNode();
  // No SwapFree: used swap is all of it. A value that is not a number is
  // skipped; a line without one colon is logged; the rest still count.
  node.files["/proc/meminfo"] =
      "MemTotal: 100 kB\nMemFree: 40 kB\nCached: 7\nSwapTotal: 9 kB\nJunk: lots\nno colon here\n";
  // The status is copied on purpose: Pull returns a temporary message, and a reference into it
  // would dangle after this statement.
  auto s = Pull(node).overall_status();
  EXPECT_EQ(100u, s.mem_total());
  // 100 - 40 = 60, and with no SwapFree line the used swap is 9 - 0 = 9.
  EXPECT_EQ(60u, s.mem_used());
  EXPECT_EQ(7u, s.mem_cache());
  EXPECT_EQ(9u, s.swap_used());
  EXPECT_EQ(9u, s.swap_total());
  EXPECT_EQ(1, LogCapture::Count("lots is not a number. Failed to set mem information"));
  EXPECT_EQ(1, LogCapture::Count("Cannot split line no colon here on colon"));
}

TEST_F(NodeStatus, MissingSourcesStillGiveOneMessage) {
  FakeNode node;
  auto m = Pull(node);
  EXPECT_FALSE(m.has_overall_status());
  EXPECT_EQ(0, m.file_systems_size());
  EXPECT_EQ(1, LogCapture::Count("Unable to set system time"));
  EXPECT_EQ(1, LogCapture::Count("Unable to set filesystem info commands"));
  EXPECT_EQ(1, LogCapture::Count("Could not get list of interfaces"));

  // A date command that runs but prints nothing is logged differently from one that cannot run.
  // Nothing is cleared in between, so the count of one also shows that the first node did not log
  // this message.
  FakeNode empty = HealthyNode();
  empty.commands["date +%s"] = {"", ""};
  EXPECT_FALSE(Pull(empty).overall_status().has_system_time());
  EXPECT_EQ(1, LogCapture::Count("Could not load system date"));
}

// Only dhcp and static as the last word of an "iface NAME inet METHOD" line select a mode. A
// trailing remark or inet6 keeps the line from matching, and of two matching lines the later one
// wins.
TEST_F(NodeStatus, ConfigurationMethodOfAnInterface) {
  const struct {
    const char *file;  // null: no configuration file
    nodepb::InterfaceAliasMsg::ip_config mode;
  } cases[] = {
      {"auto lo\niface lo inet dhcp\n", nodepb::InterfaceAliasMsg::DHCP},
      {"\tiface\tlo  inet   static\n", nodepb::InterfaceAliasMsg::STATIC},
      {"iface lo inet loopback\n", nodepb::InterfaceAliasMsg::NOT_CONFIGURED},
      {"iface lo inet dhcp # managed\n", nodepb::InterfaceAliasMsg::NOT_CONFIGURED},
      {"iface lo inet6 dhcp\n", nodepb::InterfaceAliasMsg::NOT_CONFIGURED},
      {"iface lo inet dhcp\niface lo inet static\n", nodepb::InterfaceAliasMsg::STATIC},
      {nullptr, nodepb::InterfaceAliasMsg::NOT_CONFIGURED},
  };
  for (const auto &c : cases) {
    FakeNode node = HealthyNode();
    // All sixteen fields are present, so the interface counts as well formed and gets an entry to
    // carry the mode.
    node.files["/proc/net/dev"] = "lo: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";
    if (c.file) {
      node.files["/etc/network/interfaces"] = c.file;
    }
    auto m = Pull(node);
    ASSERT_EQ(1, m.interface_status_size());
    const auto &lo = m.interface_status(0);
    EXPECT_EQ("lo", lo.interface_id());
    ASSERT_EQ(1, lo.interface_alias_size());
    EXPECT_EQ(c.mode, lo.interface_alias(0).ip_configuration()) << (c.file ? c.file : "(none)");
    EXPECT_EQ("00:00:00:00:00:00", lo.interface_alias(0).mac_address());
    EXPECT_EQ(0x7f000001u, lo.interface_alias(0).ip_address().ipv4());
  }
  // The per-interface files of the other distribution family.
  bool found;
  EXPECT_EQ("dhcp", NodeText::ParseRhelBootProto("DEVICE=eth0\nBOOTPROTO=\"dhcp\"\n", &found));
  EXPECT_TRUE(found);
  // Neither line counts: the first has another key because of the '#', the second has two equals
  // signs. The flag is still true from the call above, so this also shows that it is written on
  // failure.
  EXPECT_EQ("", NodeText::ParseRhelBootProto("#BOOTPROTO=dhcp\nBOOTPROTO=a=b\n", &found));
  EXPECT_FALSE(found);
}

// The limits are those of a signed 64-bit number: 9223372036854775808 is one too large, but its
// negative just fits. A sign must stand directly before the digits.
TEST_F(NodeStatus, StringToInt) {
  const struct {
    const char *text;
    int64_t value;
    int flag;
  } cases[] = {{" 42", 42, 0},
               {"42abc", 42, 0},
               {"-9223372036854775808", INT64_MIN, 0},
               {"9223372036854775808", 0, -1},
               {"", 0, -1},
               {"abc", 0, -1},
               {"- 1", 0, -1}};
  FakeNode node;
  for (const auto &c : cases) {
    LogCapture::Clear();
    // Seven is neither result, so a call that left the flag untouched would fail the check.
    int flag = 7;
    EXPECT_EQ(c.value, node.string_to_int(c.text, &flag)) << c.text;
    EXPECT_EQ(c.flag, flag) << c.text;
    EXPECT_EQ(c.flag ? 1 : 0, LogCapture::Count("Error Converting string to integer")) << c.text;
  }
}

TEST_F(NodeStatus, CommandRunnerOutcomes) {
  FakeNode node;
  node.realExec = true;
  // A successful command must empty the error text, or a caller would take an earlier failure for
  // a new one.
  std::string error = "stale";
  EXPECT_EQ("hi\n", node.Exec("echo hi", error));
  EXPECT_EQ("", error);

  // A silent failure gets a made-up message with its code. If there is output, as in the next
  // case, that output becomes the error text, and what was written to standard error is also in
  // the returned text.
  EXPECT_EQ("", node.Exec("sh -c 'exit 3'", error));
  EXPECT_EQ("Command sh -c 'exit 3' errored with code 3 but no output was found\n", error);
  EXPECT_EQ(1, LogCapture::Count("Return Code: 3"));

  EXPECT_EQ("oops\n", node.Exec("sh -c 'echo oops >&2; exit 1'", error));
  EXPECT_EQ("oops\n", error);

  // Longer than one read buffer.
  std::string big = node.Exec("printf '%0300d\\n' 0", error);
  // Three hundred padded zeros and the newline.
  EXPECT_EQ(301u, big.size());
  EXPECT_EQ("", error);
}

TEST_F(NodeStatus, CommandRunnerTimeLimit) {
  FakeNode node;
  node.realExec = true;
  std::string error;
  auto start = std::chrono::steady_clock::now();
  // What the command printed before the kill is still returned.
  EXPECT_EQ("before\n", node.Exec("sh -c 'echo before; sleep 15'", error));
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Only the limit's own kill reports "timed out": the command would
  // have ended well by itself.
  EXPECT_EQ("Command sh -c 'echo before; sleep 15' timed out\n", error);
  EXPECT_EQ(1, LogCapture::Count("Command timed out"));
  // A lower bound only: the kill must not come early. That it comes before the fifteen seconds are
  // over follows from the error text.
  EXPECT_GE(s, 9.0);
}

}  // namespace
