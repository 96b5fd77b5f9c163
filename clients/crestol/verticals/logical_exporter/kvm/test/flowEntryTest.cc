// One decoded flow entry into the counter map: what a real switch cannot be
// made to send (unknown counts), next to a counted entry for contrast.
#include <gtest/gtest.h>

#include <cstring>

extern "C" {
#include <config.h>

#include "openvswitch/match.h"
#include "openvswitch/ofp-actions.h"
#include "openvswitch/ofp-flow.h"
#include "openvswitch/ofpbuf.h"
}

#include "agg_note.h"
#include "aggregator_stats.h"
#include "logicalExporterUtil.h"

namespace {

// An entry matching in_port 1 (or everything) whose actions are the given
// notes, each for key byte 'k' and counter type 't'.
struct Entry {
  Entry(bool catchAll, uint64_t bytes, uint64_t packets, std::vector<std::pair<uint8_t, uint8_t>> notes) {
    ofpbuf_init(&acts, 256);
    for (const auto &n : notes) {
      agg_note decoded;
      std::memset(decoded.aggregation_key, n.first, sizeof decoded.aggregation_key);
      decoded.counter_type = n.second;
      put_agg_note_action(&acts, &decoded);
    }
    std::memset(&fs, 0, sizeof fs);
    match_init_catchall(&fs.match);
    if (!catchAll) {
      match_set_in_port(&fs.match, ofp_port_t(1));
    }
    fs.byte_count = bytes;
    fs.packet_count = packets;
    fs.ofpacts = static_cast<const ofpact *>(acts.data);
    fs.ofpacts_len = acts.size;
  }
  ~Entry() { ofpbuf_uninit(&acts); }
  ofpbuf acts;
  ofputil_flow_stats fs;
};

TEST(FlowEntryTest, OnlyMatchedEntriesWithKnownCountsAddUp) {
  const std::string keyA = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";
  const std::string keyB = "bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb";
  StatMap stats;
  AddFlowEntryStats(stats, Entry(false, 100, 1, {{0xaa, 1}, {0xbb, 3}}).fs);
  AddFlowEntryStats(stats, Entry(false, 50, 2, {{0xaa, 1}}).fs);
  AddFlowEntryStats(stats, Entry(false, UINT64_MAX, 2, {{0xaa, 1}}).fs);
  AddFlowEntryStats(stats, Entry(false, 7, UINT64_MAX, {{0xaa, 1}}).fs);
  AddFlowEntryStats(stats, Entry(true, 9, 9, {{0xaa, 1}}).fs);

  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats.at(keyA).size(), 1u);
  EXPECT_EQ(stats.at(keyA).at(1).num_bytes, 150u);
  EXPECT_EQ(stats.at(keyA).at(1).num_packets, 3u);
  EXPECT_EQ(stats.at(keyB).at(3).num_bytes, 100u);
}

}  // namespace
