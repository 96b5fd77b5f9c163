// The L2 table against a plain baseline in the same run: a std::map keyed by
// the same serialized key bytes (kind, VNI, type, value) holding the same
// value bytes. Each benchmark times the table with manual time and reports
// "ratio", the table's time over the baseline's doing the same work the
// plain way, and the memory benchmark the resident bytes per row of both
// against the row's serialized size.
//
// Verbose lines are not built, as in a production run; the expiry timer and
// clock are the table's seams, so nothing waits.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "framework/logger.h"
#include "stateCache/stateCacheL2Table.h"

namespace {

using Vantic::StateCacheL2Table;
namespace pb = com::dravon::orv::l2;
typedef std::chrono::steady_clock Clock;
typedef std::map<std::string, std::string> Baseline;

const uint32_t kVni = 5000;
const int kRows = 100000;

struct Quiet {
  Quiet() {
    Vantic::Logger::logLevel = Vantic::LVL_ERROR;
    Vantic::Logger::outputToConsole = false;
  }
} quiet;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void AddMac(pb::L2MappingUpdateMsg *mu, uint64_t mac, pb::L2UpdateMappingItemMsg::Operation op) {
  pb::L2UpdateMappingItemMsg *item = mu->add_items();
  item->set_op(op);
  item->mutable_vm_mac()->mutable_vm_mac()->set_mac(mac);
  item->mutable_vm_mac()->mutable_vtep_ip()->set_ipv4(0x0a000001);
}

// A full sync of one VNI: its entry and VM_MACs [0, rows) but every
// 'skipEvery'-th (none when 0).
pb::L2UpdateMsg VniUpdate(uint32_t vni, int rows, int skipEvery = 0, int firstMac = 0) {
  pb::L2UpdateMsg msg;
  pb::L2MappingUpdateMsg *entry = msg.add_mapping_update();
  entry->mutable_vn_instance()->set_vni(vni);
  entry->mutable_vn_instance()->set_transport_switch_id(7);
  entry->add_items()->set_op(pb::L2UpdateMappingItemMsg::ADD);
  pb::L2MappingUpdateMsg *macs = msg.add_mapping_update();
  macs->set_type(pb::L2MappingUpdateMsg::VM_MAC);
  macs->mutable_vn_instance()->CopyFrom(entry->vn_instance());
  for (int i = 0; i < rows; ++i) {
    if (skipEvery == 0 || i % skipEvery != 0) {
      AddMac(macs, static_cast<uint64_t>(firstMac + i), pb::L2UpdateMappingItemMsg::ADD);
    }
  }
  return msg;
}

std::string BaselineKey(uint32_t vni, uint32_t type, const std::string &value) {
  std::string key(9, '\0');
  key[0] = 0;  // kind
  for (int i = 0; i < 4; ++i) {
    key[1 + i] = static_cast<char>(vni >> (24 - 8 * i));
    key[5 + i] = static_cast<char>(type >> (24 - 8 * i));
  }
  return key + value;
}

// The baseline's full sync: the new set built from the update, then the
// rows the update no longer holds found by walking both in order.
size_t BaselineFullSync(Baseline &rows, const pb::L2UpdateMsg &update) {
  Baseline next;
  for (const pb::L2MappingUpdateMsg &mu : update.mapping_update()) {
    for (const pb::L2UpdateMappingItemMsg &item : mu.items()) {
      std::string value = mu.has_type() ? item.vm_mac().SerializeAsString() : std::string();
      next.emplace(BaselineKey(mu.vn_instance().vni(), mu.type(), value), value);
    }
  }
  size_t removed = 0;
  auto n = next.begin();
  for (const auto &row : rows) {
    while (n != next.end() && n->first < row.first) {
      ++n;
    }
    if (n == next.end() || n->first != row.first) {
      ++removed;
    }
  }
  rows.swap(next);
  return removed;
}

boost::intrusive_ptr<StateCacheL2Table> NewTable() {
  StateCacheL2Table::Environment env;
  env.now = [] { return boost::posix_time::ptime(boost::gregorian::date(2026, 1, 1)); };
  env.startExpiryTimer = [](int32_t) {};
  return new StateCacheL2Table(env);
}

void Report(benchmark::State &state, double table, double baseline) {
  state.counters["ratio"] = baseline > 0 ? table / baseline : 0;
}

// First, while the heap holds nothing freed that it could reuse.
long ResidentBytes() {
  long pages = 0;
  long resident = 0;
  FILE *f = std::fopen("/proc/self/statm", "r");
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
      resident = 0;
    }
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

size_t HeapInUse() { return mallinfo2().uordblks; }

// Bytes per row after loading 10^5 rows, for the table and the baseline,
// beside the serialized size of one row (its key and value): resident
// bytes, and the heap bytes in use, which the transient buffers of the
// load do not blur.
void BM_MemoryPerRow(benchmark::State &state) {
  const pb::L2UpdateMsg update = VniUpdate(kVni, kRows);
  double tableBytes = 0;
  double baseBytes = 0;
  double tableHeap = 0;
  double baseHeap = 0;
  for (auto _ : state) {
    long before = ResidentBytes();
    size_t heap = HeapInUse();
    boost::intrusive_ptr<StateCacheL2Table> table = NewTable();
    table->AtomicUpdateRemoteL2CacheByOrvL2(update, true, false);
    tableBytes = static_cast<double>(ResidentBytes() - before) / kRows;
    tableHeap = static_cast<double>(HeapInUse() - heap) / kRows;
    before = ResidentBytes();
    heap = HeapInUse();
    auto base = std::make_unique<Baseline>();
    BaselineFullSync(*base, update);
    baseBytes = static_cast<double>(ResidentBytes() - before) / kRows;
    baseHeap = static_cast<double>(HeapInUse() - heap) / kRows;
    state.SetIterationTime(1);
  }
  state.counters["table_heap_per_row"] = tableHeap;
  state.counters["baseline_heap_per_row"] = baseHeap;
  std::string value = update.mapping_update(1).items(0).vm_mac().SerializeAsString();
  state.counters["table_bytes_per_row"] = tableBytes;
  state.counters["baseline_bytes_per_row"] = baseBytes;
  state.counters["serialized_bytes_per_row"] = static_cast<double>(BaselineKey(kVni, 2, value).size() + value.size());
  state.counters["ratio"] = baseHeap > 0 ? tableHeap / baseHeap : 0;
}
BENCHMARK(BM_MemoryPerRow)->Iterations(1)->UseManualTime();

// Remote full sync of one VNI with 10^5 VM_MACs; arg 1: every 10th row is
// missing from the full sync (and put back, untimed, before the next).
void BM_RemoteFullSync(benchmark::State &state) {
  const bool stale = state.range(0) != 0;
  boost::intrusive_ptr<StateCacheL2Table> table = NewTable();
  const pb::L2UpdateMsg all = VniUpdate(kVni, kRows);
  const pb::L2UpdateMsg partial = VniUpdate(kVni, kRows, stale ? 10 : 0);
  table->AtomicUpdateRemoteL2CacheByOrvL2(all, true, false);
  Baseline base;
  BaselineFullSync(base, all);
  double tableTime = 0;
  double baseTime = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    table->AtomicUpdateRemoteL2CacheByOrvL2(partial, true, false);
    double t = Since(t0);
    tableTime += t;
    state.SetIterationTime(t);
    t0 = Clock::now();
    benchmark::DoNotOptimize(BaselineFullSync(base, partial));
    baseTime += Since(t0);
    if (stale) {
      table->AtomicUpdateRemoteL2CacheByOrvL2(all, true, false);
      BaselineFullSync(base, all);
    }
  }
  state.counters["rows"] = kRows;
  Report(state, tableTime, baseTime);
}
BENCHMARK(BM_RemoteFullSync)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One ADD and one DEL delta of a VM_MAC on a VNI holding 10^5 rows.
void BM_DeltaAddDel(benchmark::State &state) {
  boost::intrusive_ptr<StateCacheL2Table> table = NewTable();
  table->AtomicUpdateRemoteL2CacheByOrvL2(VniUpdate(kVni, kRows), true, false);
  Baseline base;
  BaselineFullSync(base, VniUpdate(kVni, kRows));
  pb::L2UpdateMsg add;
  pb::L2MappingUpdateMsg *mu = add.add_mapping_update();
  mu->set_type(pb::L2MappingUpdateMsg::VM_MAC);
  mu->mutable_vn_instance()->set_vni(kVni);
  mu->mutable_vn_instance()->set_transport_switch_id(7);
  AddMac(mu, kRows + 1, pb::L2UpdateMappingItemMsg::ADD);
  pb::L2UpdateMsg del = add;
  del.mutable_mapping_update(0)->mutable_items(0)->set_op(pb::L2UpdateMappingItemMsg::DEL);
  double tableTime = 0;
  double baseTime = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    table->AtomicUpdateRemoteL2CacheByOrvL2(add, false, false);
    table->AtomicUpdateRemoteL2CacheByOrvL2(del, false, false);
    double t = Since(t0);
    tableTime += t;
    state.SetIterationTime(t);
    t0 = Clock::now();
    const pb::L2UpdateMappingItemMsg &item = add.mapping_update(0).items(0);
    std::string value = item.vm_mac().SerializeAsString();
    std::string key = BaselineKey(kVni, pb::L2MappingUpdateMsg::VM_MAC, value);
    base.emplace(key, value);
    std::string value2 = del.mapping_update(0).items(0).vm_mac().SerializeAsString();
    base.erase(BaselineKey(kVni, pb::L2MappingUpdateMsg::VM_MAC, value2));
    baseTime += Since(t0);
  }
  state.SetItemsProcessed(state.iterations() * 2);
  Report(state, tableTime, baseTime);
}
BENCHMARK(BM_DeltaAddDel)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Local full sync over 10^3 VNIs, each with its entry and four VTEPs, all
// confirmed.
void BM_LocalFullSync(benchmark::State &state) {
  pb::L2UpdateMsg update;
  for (uint32_t vni = 1; vni <= 1000; ++vni) {
    pb::L2UpdateMsg one = VniUpdate(vni, 4, 0, static_cast<int>(vni) * 4);
    update.MergeFrom(one);
  }
  boost::intrusive_ptr<StateCacheL2Table> table = NewTable();
  table->AtomicUpdateLocalL2CacheByOrvL2(update, true);
  Baseline base;
  BaselineFullSync(base, update);
  double tableTime = 0;
  double baseTime = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    table->AtomicUpdateLocalL2CacheByOrvL2(update, true);
    double t = Since(t0);
    tableTime += t;
    state.SetIterationTime(t);
    t0 = Clock::now();
    benchmark::DoNotOptimize(BaselineFullSync(base, update));
    baseTime += Since(t0);
  }
  Report(state, tableTime, baseTime);
}
BENCHMARK(BM_LocalFullSync)->UseManualTime()->Unit(benchmark::kMillisecond);

// The expiry walk over 10^5 rows of which 1% are marked and too young to
// go: the whole walk, nothing removed, the timer re-armed.
void BM_ExpiryWalk(benchmark::State &state) {
  boost::intrusive_ptr<StateCacheL2Table> table = NewTable();
  table->AtomicUpdateRemoteL2CacheByOrvL2(VniUpdate(kVni, kRows), true, false);
  table->AtomicUpdateRemoteL2CacheByOrvL2(VniUpdate(kVni, kRows, 100), true, true);
  Baseline base;
  BaselineFullSync(base, VniUpdate(kVni, kRows));
  double tableTime = 0;
  double baseTime = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    table->L2RemoteCacheTimeout();
    double t = Since(t0);
    tableTime += t;
    state.SetIterationTime(t);
    t0 = Clock::now();
    size_t marked = 0;
    for (const auto &row : base) {
      marked += row.second.size() == 1;
    }
    benchmark::DoNotOptimize(marked);
    baseTime += Since(t0);
  }
  Report(state, tableTime, baseTime);
}
BENCHMARK(BM_ExpiryWalk)->UseManualTime()->Unit(benchmark::kMillisecond);

// The whole remote cache as one message, serialized.
void BM_QueryRemoteFullCache(benchmark::State &state) {
  boost::intrusive_ptr<StateCacheL2Table> table = NewTable();
  table->AtomicUpdateRemoteL2CacheByOrvL2(VniUpdate(kVni, kRows), true, false);
  Baseline base;
  BaselineFullSync(base, VniUpdate(kVni, kRows));
  double tableTime = 0;
  double baseTime = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    pb::L2UpdateMsg msg;
    table->QueryRemoteL2FullCache(msg);
    std::string bytes = msg.SerializeAsString();
    benchmark::DoNotOptimize(bytes);
    double t = Since(t0);
    tableTime += t;
    state.SetIterationTime(t);
    t0 = Clock::now();
    pb::L2UpdateMsg plain;
    pb::L2MappingUpdateMsg *mu = plain.add_mapping_update();
    for (const auto &row : base) {
      if (!row.second.empty()) {
        mu->add_items()->mutable_vm_mac()->ParseFromString(row.second);
      }
    }
    std::string plainBytes = plain.SerializeAsString();
    benchmark::DoNotOptimize(plainBytes);
    baseTime += Since(t0);
  }
  Report(state, tableTime, baseTime);
}
BENCHMARK(BM_QueryRemoteFullCache)->UseManualTime()->Unit(benchmark::kMillisecond);

// 10^5 changes of a cache of 10^5 rows (a row added, another removed, a
// third confirmed at a new version, each found by its value) made through
// the table's row store, which keeps the flat records a one-hold copy
// takes, against the same changes of the bare indexed set: "ratio" is what
// keeping the records costs the writers.
std::string RowValue(uint64_t i) {
  pb::L2UpdateVMMacMsg mac;
  mac.mutable_vm_mac()->set_mac(0x0a0000000000ull + i);
  mac.mutable_vtep_ip()->set_ipv4(0x0a000001);
  return mac.SerializeAsString();
}

Vantic::L2CacheEntry Row(uint64_t i) {
  Vantic::L2CacheEntry row;
  row.vni = kVni;
  row.propertyType = 2;
  row.propertyValue = RowValue(i);
  row.propertyValueKey = i;
  return row;
}

template <typename Set, typename Insert, typename Erase, typename Confirm>
double Changes(Set &set, const std::vector<Vantic::L2CacheEntry> &rows, Insert insert, Erase erase,
               Confirm confirm) {
  using Vantic::l2cache::ByValue;
  const auto &byValue = set.template get<ByValue>();
  Clock::time_point t0 = Clock::now();
  for (int i = 0; i < kRows; ++i) {
    insert(rows[static_cast<size_t>(kRows + i)]);
    const Vantic::L2CacheEntry &gone = rows[static_cast<size_t>(i)];
    erase(byValue.find(boost::make_tuple(uint32_t(0), kVni, 2u, gone.propertyValue)));
    const Vantic::L2CacheEntry &kept = rows[static_cast<size_t>(kRows + i / 2)];
    confirm(byValue.find(boost::make_tuple(uint32_t(0), kVni, 2u, kept.propertyValue)), static_cast<uint32_t>(i));
  }
  return Since(t0);
}

void BM_RowWritesKeepingRecords(benchmark::State &state) {
  using Vantic::l2cache::Cache;
  std::vector<Vantic::L2CacheEntry> rows;
  for (int i = 0; i < 2 * kRows; ++i) {
    rows.push_back(Row(static_cast<uint64_t>(i)));
  }
  double withRecords = 0;
  double bare = 0;
  for (auto _ : state) {
    Vantic::L2Rows store;
    Cache plain;
    for (int i = 0; i < kRows; ++i) {
      store.Insert(rows[static_cast<size_t>(i)]);
      plain.insert(Vantic::l2cache::StoredRow(rows[static_cast<size_t>(i)]));
    }
    double t = Changes(
        store, rows, [&](const Vantic::L2CacheEntry &r) { store.Insert(r); },
        [&](auto it) { store.Erase(it); }, [&](auto it, uint32_t v) { store.SetVersion(it, v); });
    withRecords += t;
    state.SetIterationTime(t);
    bare += Changes(
        plain, rows, [&](const Vantic::L2CacheEntry &r) { plain.insert(Vantic::l2cache::StoredRow(r)); },
        [&](auto it) { plain.erase(plain.project<0>(it)); },
        [&](auto it, uint32_t v) {
          plain.modify(plain.project<0>(it), [v](Vantic::l2cache::StoredRow &e) {
            e.fullsyncVersion = v;
            e.staleSince = boost::posix_time::ptime();
          });
        });
  }
  Report(state, withRecords, bare);
}
BENCHMARK(BM_RowWritesKeepingRecords)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
