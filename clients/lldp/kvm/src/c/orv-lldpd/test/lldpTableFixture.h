// A neighbour table with selected interfaces, fed with frames as bytes.
#ifndef LLDP_TEST_TABLE_FIXTURE_H
#define LLDP_TEST_TABLE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lldp-decode.h"
#include "lldp-iface.h"
#include "lldp-show.h"
#include "lldp-table.h"
#include "lldpFrames.h"

namespace lldptest {

// Each test gets a fresh table and interface set, released again in the destructor. Feed takes raw
// bytes through the decoder into the table at a time the test chooses, and Show renders that same
// table as text, so a test can check stored entries or output.
class TableFixture : public ::testing::Test {
 protected:
  TableFixture() : table_(lldp_table_create()), ifaces_(lldp_ifaces_create()) {
    const int64_t mtu = 1500;
    lldp_ifaces_add(ifaces_, "eth0", "02:00:00:00:00:a1", 5, &mtu, "veth", "1.0", nullptr);
    lldp_ifaces_add(ifaces_, "eth1", "02:00:00:00:00:a2", 6, nullptr, nullptr, nullptr, nullptr);
  }
  ~TableFixture() override {
    lldp_table_destroy(table_);
    lldp_ifaces_unref(ifaces_);
  }

  lldp_update_result Feed(int ifindex, const Bytes &frame, time_t now) {
    lldp_frame f;
    lldp_diag d;
    // A fatal ASSERT would not compile here, because gtest's version returns without a value.
    EXPECT_EQ(LLDP_DECODE_OK, lldp_decode(frame.data(), frame.size(), &f, &d));
    return lldp_table_update(table_, ifindex, &f, now);
  }

  std::string Show(const char *ifname = nullptr) {
    char *s = lldp_show_text(ifaces_, table_, ifname);
    std::string out(s);
    // The text is heap memory owned by the caller, so it is copied into a string before it is
    // freed.
    free(s);
    return out;
  }

  lldp_table *table_;
  lldp_ifaces *ifaces_;
};

}  // namespace lldptest

#endif
