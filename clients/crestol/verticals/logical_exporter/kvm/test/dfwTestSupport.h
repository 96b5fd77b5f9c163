// What the firewall statistics tests share: switch entries, the counter
// table as it stands, and a fixture that starts each test with an empty
// table, every record captured and /var/run/openvswitch present (inside
// the sandbox).
#ifndef LOGICAL_EXPORTER_TEST_DFW_TEST_SUPPORT_H
#define LOGICAL_EXPORTER_TEST_DFW_TEST_SUPPORT_H

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "dfwSystemAggregator.h"
#include "logCapture.h"
#include "ofSwitchStandIn.h"

namespace dfwtest {

inline Testbed::OfEntry Rule(uint32_t id, uint64_t packets, uint64_t bytes) {
  Testbed::OfEntry e;
  e.reg7 = id;
  e.packets = packets;
  e.bytes = bytes;
  return e;
}

inline Testbed::OfReply Entries(std::vector<Testbed::OfEntry> entries) {
  Testbed::OfReply r;
  r.entries = std::move(entries);
  return r;
}

// A copy of the counter table that leaves its read time alone.
inline DFWSystemAggregator::StatsMap Table() {
  DFWSystemAggregator::StatsMap m;
  DFWSystemAggregator::Instance()->GetStats(m, true);
  return m;
}

class DfwTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orv::Logger::logLevel = orv::LVL_TRIVIA;
    mkdir("/var/run/openvswitch", 0755);
    DFWSystemAggregator::Instance()->updateStats(DFWSystemAggregator::StatsMap{});
    log.Clear();
  }
  zubtest::LogCapture log;
};

}  // namespace dfwtest

#endif
