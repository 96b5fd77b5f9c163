// The one-hold copy of the L2 table taken on one thread while another
// replaces the rows of a VNI, an update at a time, under the channel lock:
// every copy holds the rows of one state (one generation of MACs, all at
// the version of their VNI), never a mix of two; so does a share of the
// table's records taken under the lock and copied after it, while the
// writer changes the blocks it shares.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "framework/logger.h"
#include "orvChannel/ioWorker.h"
#include "stateCache/l2Value.h"
#include "stateCache/stateCacheL2Table.h"

namespace {

namespace pb = com::dravon::orv::l2;
using Vantic::L2CacheEntry;
using Vantic::L2RowRecord;
using Vantic::StateCacheL2Table;

// Rows over two of the record array's blocks.
const uint64_t kMacs = 600;
const int kGenerations = 40;

// A full sync of VNI 5000: its entry and the MACs of generation 'g'.
pb::L2UpdateMsg Generation(int g) {
  pb::L2UpdateMsg msg;
  pb::L2MappingUpdateMsg *entry = msg.add_mapping_update();
  entry->mutable_vn_instance()->set_vni(5000);
  entry->mutable_vn_instance()->set_transport_switch_id(7);
  entry->add_items()->set_op(pb::L2UpdateMappingItemMsg::ADD);
  pb::L2MappingUpdateMsg *macs = msg.add_mapping_update();
  macs->set_type(pb::L2MappingUpdateMsg::VM_MAC);
  macs->mutable_vn_instance()->CopyFrom(entry->vn_instance());
  for (uint64_t i = 0; i < kMacs; ++i) {
    pb::L2UpdateMappingItemMsg *item = macs->add_items();
    item->set_op(pb::L2UpdateMappingItemMsg::ADD);
    item->mutable_vm_mac()->mutable_vm_mac()->set_mac(static_cast<uint64_t>(g) * kMacs + i);
  }
  return msg;
}

// What a copy shows: the generations of its MACs, and whether every row
// has the version of the VNI's marker.
struct Seen {
  std::set<uint64_t> generations;
  size_t macs = 0;
  bool oneVersion = true;
};

Seen Look(std::vector<L2RowRecord> &rows) {
  StateCacheL2Table::SortL2Records(rows);
  Seen seen;
  if (rows.empty()) {
    return seen;
  }
  const uint32_t version = rows.front().Entry().fullsyncVersion;  // the marker, first of its VNI
  for (const L2RowRecord &record : rows) {
    L2CacheEntry row = record.Entry();
    seen.oneVersion = seen.oneVersion && row.fullsyncVersion == version;
    if (row.propertyType == 0) {
      continue;
    }
    pb::L2UpdateMappingItemMsg item;
    EXPECT_TRUE(Vantic::DecodeL2PropertyValue(row.propertyType, row.propertyValue, &item));
    seen.generations.insert(item.vm_mac().vm_mac().mac() / kMacs);
    ++seen.macs;
  }
  return seen;
}

// Copies the table into 'rows' with 'copy', holding 'lock' for as long as
// it says, while a writer replaces the VNI's generations.
void CopiesWhileAWriterChanges(
    const std::function<void(const StateCacheL2Table &, std::recursive_mutex &, std::vector<L2RowRecord> &)> &copy) {
  Vantic::Logger::logLevel = Vantic::LVL_ERROR;
  StateCacheL2Table::Environment env;
  env.startExpiryTimer = [](int32_t) {};
  boost::intrusive_ptr<StateCacheL2Table> table(new StateCacheL2Table(env));
  std::recursive_mutex &lock = ORVChannel::IOWorker::GetMutex();
  {
    std::lock_guard<std::recursive_mutex> hold(lock);
    ASSERT_TRUE(table->AtomicUpdateRemoteL2CacheByOrvL2(Generation(0), true, false));
  }

  // The writer applies the next generation once the reader has copied
  // the table since the last one, so that copies and updates interleave.
  std::mutex m;
  std::condition_variable cv;
  int copies = 0;
  bool done = false;
  std::thread writer([&] {
    for (int g = 1; g <= kGenerations; ++g) {
      {
        std::unique_lock<std::mutex> wait(m);
        cv.wait(wait, [&] { return copies >= g; });
      }
      std::lock_guard<std::recursive_mutex> hold(lock);
      EXPECT_TRUE(table->AtomicUpdateRemoteL2CacheByOrvL2(Generation(g), true, false));
    }
    std::lock_guard<std::mutex> note(m);
    done = true;
  });

  std::vector<L2RowRecord> rows;
  std::set<uint64_t> everSeen;
  for (bool last = false; !last;) {
    {
      std::lock_guard<std::mutex> note(m);
      last = done;
    }
    copy(*table, lock, rows);
    Seen seen = Look(rows);
    ASSERT_EQ(seen.generations.size(), 1u) << "a mix of states";
    ASSERT_EQ(seen.macs, kMacs);
    ASSERT_TRUE(seen.oneVersion);
    everSeen.insert(*seen.generations.begin());
    {
      std::lock_guard<std::mutex> note(m);
      ++copies;
    }
    cv.notify_all();
  }
  writer.join();
  EXPECT_EQ(everSeen.count(kGenerations), 1u) << "the last state was copied";
  EXPECT_GE(everSeen.size(), 2u);
}

TEST(L2CopyThreadTest, ACopyTakenWhileAWriterChangesTheTableIsOneState) {
  CopiesWhileAWriterChanges([](const StateCacheL2Table &table, std::recursive_mutex &lock,
                               std::vector<L2RowRecord> &rows) {
    std::lock_guard<std::recursive_mutex> hold(lock);
    ASSERT_TRUE(table.CopyRemoteL2Records(rows, SIZE_MAX));
  });
}

TEST(L2CopyThreadTest, ASharedCopyReadAfterTheHoldIsOneState) {
  CopiesWhileAWriterChanges([](const StateCacheL2Table &table, std::recursive_mutex &lock,
                               std::vector<L2RowRecord> &rows) {
    StateCacheL2Table::SharedL2Records shared;
    {
      std::lock_guard<std::recursive_mutex> hold(lock);
      ASSERT_TRUE(table.ShareRemoteL2Records(shared, SIZE_MAX));
    }
    shared.CopyTo(rows);
  });
}

}  // namespace
