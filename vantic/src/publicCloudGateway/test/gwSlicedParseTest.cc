// A frame's payload parsed in slices against protobuf's whole parse of the
// same bytes, over budgets from one field a step to the whole at once: the
// same message or the same refusal; and a message split into its items in
// steps against the whole split.
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <list>
#include <string>

#include "gwHeapInUse.h"
#include "lcp_dp.pb.h"
#include "publicCloudGateway/adapters/gwCodec.h"
#include "publicCloudGateway/adapters/gwSlicedParse.h"

namespace Vantic {
namespace PublicCloud {
namespace {

using com::dravon::orv::lcp::LcpDpMsg;

LcpDpMsg Parse(const std::string &text) {
  LcpDpMsg msg;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &msg)) << text;
  return msg;
}

std::string Bytes(const std::string &text) { return Parse(text).SerializeAsString(); }

// A varint as its bytes.
std::string Varint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out += static_cast<char>(value | 0x80);
    value >>= 7;
  }
  return out + static_cast<char>(value);
}

// Field 'number' of length-delimited 'body'.
std::string Field(int number, const std::string &body) {
  return Varint(static_cast<uint64_t>(number) << 3 | 2) + Varint(body.size()) + body;
}

// 'depth' unknown groups of field 20, one in the other.
std::string Groups(int depth) {
  std::string open;
  std::string close;
  for (int i = 0; i < depth; ++i) {
    open += "\xa3\x01";
    close += "\xa4\x01";
  }
  return open + close;
}

std::string Repeat(const std::string &bytes, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += bytes;
  }
  return out;
}

// An unknown group of field 20 holding 'fields'.
std::string Group(const std::string &fields) { return "\xa3\x01" + fields + "\xa4\x01"; }

// An l2_update of mapping updates that carry VNI 'vni' and nothing else,
// 'count' of them, then 'tail' inside it.
std::string L2Update(int count, const std::string &tail = "") {
  std::string body;
  for (int i = 0; i < count; ++i) {
    body += Field(1, Field(2, "\x10\x07"));
  }
  return Field(5, body + tail);
}

struct Case {
  const char *name;
  std::string bytes;
};

TEST(GwSlicedParse, GivesWhatAWholeParseGivesAtEveryBudget) {
  const std::string rules = Bytes(
      "dfw_update { added { rule { id: 1 tag: \"a\" } } deleted { rule { id: 2 } } } "
      "l3_update { cfg_msg { router_id: 7 entity_update { operation: UPDATE_OP } } } atomic_update_end: true");
  const Case cases[] = {
      {"empty", ""},
      {"one small field", Bytes("atomic_update_end: true")},
      {"items of every section", rules},
      // A singular message field sent twice merges: the second's lists
      // follow the first's, its scalars win.
      {"l2_update twice", L2Update(40) + L2Update(3) + Bytes("atomic_update_end: true")},
      {"pathwisp_update twice", Bytes("pathwisp_update { packet_out { } }") + Bytes("pathwisp_update { packet_in { } }")},
      {"unknown fields at each depth", Field(30, "abc") + L2Update(10, Field(9, "xyz")) + "\xa0\x01\x05" + rules},
      // Within l2_update, one level down: the whole parse allows 99.
      {"groups below the recursion limit", L2Update(10, Groups(98))},
      {"groups at the recursion limit", L2Update(10, Groups(99))},
      {"groups past the recursion limit", L2Update(10, Groups(100))},
      {"cut in its last field", (rules + L2Update(20)).substr(0, rules.size() + 20 * 6 + 1)},
      {"length past the end inside", L2Update(20, std::string("\x0a\x7f", 2))},
      {"end-group tag inside", L2Update(20, "\x0c")},
      {"end-group tag at the top", rules + "\x0c"},
      {"zero tag inside", L2Update(20, std::string(1, '\0'))},
      {"wire type 7", rules + "\x0f"},
      {"unmatched end of a group", L2Update(5, "\xa3\x01\xac\x01")},
      // Unknown groups are entered at any size: their fields, of every wire
      // type, groups in groups, up to the end tag.
      {"unknown group of every wire type", Group(std::string("\x08\x01\x11", 3) + std::string(8, '\x02') + "\x1a\x02" "ab" "\x25" +
                                                 std::string(4, '\x03') + "\x2b\x08\x05\x2c") +
                                               L2Update(3, Group("\x08\x07"))},
      {"a large unknown group", Group(Repeat("\x08\x01", 1000)) + rules},
      {"field number 0 in a group", Group(std::string("\x02\x00", 2))},
      {"group without its end", rules + "\xa3\x01\x08\x01"},
      {"group ended by another number", "\xa3\x01\x08\x01\xac\x01" + rules},
      {"end of a group inside a message inside the group", Group(Field(3, "\xa4\x01"))},
      {"message field as a varint", std::string("\x28\x01", 2) + rules},
  };
  for (const Case &c : cases) {
    LcpDpMsg whole;
    bool parsed = whole.ParseFromString(c.bytes);
    for (size_t budget : {size_t{0}, size_t{1}, size_t{7}, size_t{64}, size_t{1} << 20}) {
      LcpDpMsg sliced;
      sliced.set_atomic_update_end(false);  // cleared by the parse
      GwSlicedParse parse(reinterpret_cast<const unsigned char *>(c.bytes.data()), c.bytes.size(), &sliced);
      GwSlicedParse::Result result = GwSlicedParse::kMore;
      size_t steps = 0;
      while (result == GwSlicedParse::kMore && steps <= c.bytes.size()) {
        result = parse.Step(budget);
        ++steps;
      }
      ASSERT_NE(result, GwSlicedParse::kMore) << c.name << ", budget " << budget;
      EXPECT_EQ(result == GwSlicedParse::kDone, parsed) << c.name << ", budget " << budget;
      if (parsed && result == GwSlicedParse::kDone) {
        EXPECT_EQ(sliced.SerializeAsString(), whole.SerializeAsString()) << c.name << ", budget " << budget;
        EXPECT_EQ(parse.Parsed(), c.bytes.size()) << c.name;
        EXPECT_EQ(parse.Step(budget), GwSlicedParse::kDone) << c.name << ": done stays done";
      }
      if (budget == 0 && c.bytes.size() > 64) {
        EXPECT_GT(steps, 1u) << c.name << ": a step of one field";
      }
    }
  }
}

// Each part of a parse is weighed before it is made: the weight holds what
// the parse takes of the heap, near it, for every shape a frame may have;
// and a caller that stops at a bound has let no more than it be made.
TEST(GwSlicedParse, EachPartIsWeighedBeforeItIsMade) {
  std::string router;
  {
    LcpDpMsg msg;
    auto *subnets = msg.mutable_l3_update()->add_cfg_msg()->mutable_subnet_update();
    for (int i = 0; i < 20000; ++i) {
      auto *subnet = subnets->add_added();
      for (int j = 0; j <= i % 9; ++j) {
        subnet->add_ipv4(static_cast<uint32_t>(i + j));
      }
      subnet->set_prefix_length(24);
    }
    router = msg.SerializeAsString();
  }
  std::string rules;
  for (int id = 1; id <= 2000; ++id) {
    rules += Bytes("dfw_update { added { rule { id: " + std::to_string(id) + " tag: \"" + std::string(300, 't') +
                   "\" } } }");
  }
  const Case cases[] = {
      {"empty L2 updates", Field(5, Repeat(std::string("\x0a\x00", 2), 100000))},
      {"L2 updates of a VNI", L2Update(40000)},
      {"router subnets", router},
      {"firewall rules with long tags", rules},
      {"unknown varints", Repeat("\xa0\x01\x05", 50000)},
      {"unknown texts", Repeat(Field(30, "abc"), 50000)},
      {"an unknown group", Group(Repeat("\x08\x01", 50000))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    size_t weight = 0;
    // The first round builds what protobuf makes once per type.
    for (int round = 0; round < 2; ++round) {
      const size_t before = HeapInUse();
      std::unique_ptr<LcpDpMsg> msg(new LcpDpMsg());
      GwSlicedParse parse(reinterpret_cast<const unsigned char *>(c.bytes.data()), c.bytes.size(), msg.get());
      while (parse.Step(64u << 10) == GwSlicedParse::kMore) {
      }
      const size_t taken = HeapInUse() - before;
      weight = parse.Weight();
      if (round == 1) {
        EXPECT_GE(weight, taken);
        EXPECT_LE(weight, 4 * taken);
      }
    }
    // Stopped at half of it: no more than the bound is made.
    const size_t bound = weight / 2;
    const size_t before = HeapInUse();
    std::unique_ptr<LcpDpMsg> msg(new LcpDpMsg());
    GwSlicedParse parse(reinterpret_cast<const unsigned char *>(c.bytes.data()), c.bytes.size(), msg.get());
    size_t given = 0;
    GwSlicedParse::Result result = GwSlicedParse::kMore;
    while (result == GwSlicedParse::kMore) {
      result = parse.Step(64u << 10, [&](size_t bytes) {
        if (given + bytes > bound) {
          return false;
        }
        given += bytes;
        return true;
      });
    }
    EXPECT_EQ(result, GwSlicedParse::kRefused);
    EXPECT_EQ(parse.Weight(), given);
    EXPECT_LE(HeapInUse() - before, bound);
    EXPECT_EQ(parse.Step(64u << 10), GwSlicedParse::kRefused) << "refused stays refused";
  }
}

// The L2 updates and items a parse may make: up to the most the parse goes
// on, one more is refused before it is made, at every budget; a router's
// subnets are no L2 elements.
TEST(GwSlicedParse, L2ElementsPastTheMostAreRefused) {
  std::string items;
  for (int i = 0; i < 50; ++i) {
    items += Field(11, "\x08\x01");  // items { op: ADD }
  }
  const std::string bytes = L2Update(100) + Field(5, Field(1, items)) + Bytes("l3_update { cfg_msg { subnet_update { "
                                                                              "added { } added { } added { } } } }");
  const size_t elements = 100 + 1 + 50;
  for (size_t budget : {size_t{1}, size_t{64}, size_t{1} << 20}) {
    for (size_t most : {elements, elements - 1}) {
      LcpDpMsg msg;
      GwSlicedParse parse(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), &msg);
      parse.SetMostL2Elements(most);
      GwSlicedParse::Result result = GwSlicedParse::kMore;
      while (result == GwSlicedParse::kMore) {
        result = parse.Step(budget);
      }
      EXPECT_EQ(result, most == elements ? GwSlicedParse::kDone : GwSlicedParse::kRefused)
          << "budget " << budget << ", most " << most;
      EXPECT_EQ(parse.TooManyL2Elements(), most != elements) << "budget " << budget;
    }
  }
}

TEST(GwSlicedParse, SplitInStepsGivesTheWholeSplitsRecords) {
  LcpDpMsg msg = Parse(
      "l2_update { mapping_update { vn_instance { vni: 1 } items { op: DEL } } mapping_update { vn_instance { vni: 2 } } "
      "mapping_update { type: VM_MAC vn_instance { vni: 3 } items { op: ADD vm_mac { vm_mac { mac: 9 } } } } } "
      "dfw_update { deleted { rule { id: 4 } } added { rule { id: 5 } } added { container { id { left: 1 right: 2 } } } "
      "} l3_update { cfg_msg { router_id: 7 entity_update { operation: DELETE_OP } } cfg_msg { router_id: 8 "
      "entity_type: STATIC_ROUTE } } pathwisp_update { packet_in { } } "
      "local_config_update { entity_id: \"vif-1\" operation: DELETE_OP } "
      "remote_config_update { entity_id { left: 3 right: 4 } entity_type: LOG_SWITCH operation: DELETE_OP } "
      "atomic_update_end: true");
  std::list<ConfigurationInfo> whole;
  bool wholeEnd = false;
  GetConfigurationInfo_(msg, whole, wholeEnd);
  ASSERT_EQ(whole.size(), 9u);
  for (size_t budget : {size_t{0}, size_t{1}, size_t{2}, size_t{5}}) {
    std::list<ConfigurationInfo> stepped;
    GwSplitCursor cursor;
    bool end = false;
    size_t steps = 1;
    while (!GetConfigurationInfoSlice(msg, cursor, budget, stepped, end)) {
      ++steps;
      ASSERT_LT(steps, 100u);
    }
    EXPECT_TRUE(end);
    // Ten entries, the pathwisp update counting none.
    EXPECT_GE(steps, 10 / (budget == 0 ? 1 : budget)) << "budget " << budget;
    ASSERT_EQ(stepped.size(), whole.size()) << "budget " << budget;
    auto a = whole.begin();
    for (auto b = stepped.begin(); b != stepped.end(); ++a, ++b) {
      EXPECT_TRUE(a->msg == b->msg && a->type == b->type && a->id == b->id && a->is_delete == b->is_delete &&
                  a->is_complete == b->is_complete)
          << "budget " << budget << ", item " << a->id;
    }
  }
}

}  // namespace
}  // namespace PublicCloud
}  // namespace Vantic
