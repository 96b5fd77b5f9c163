// The receive path of orv-lldpd: frames per second through the decoder and
// the neighbour table update, over valid and damaged frames, against a loop
// that only walks the same frames' TLV headers (ratio goal: at most 3); and
// the cleanup thread's 10-second pass over 32 interfaces of 256 neighbours,
// per entry.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lldp-decode.h"
#include "lldp-iface.h"
#include "lldp-table.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// An LLDP TLV header is 16 bits, seven of type and then nine of length. The top length bit shares
// the first byte with the type, so type 127 with a 9-byte value gives 0xfe 0x09. A value must stay
// within 511 bytes, or its size would spill into the type bits.
void Put(Bytes &b, unsigned type, const Bytes &value) {
  b.push_back(uint8_t((type << 1) | (value.size() >> 8)));
  b.push_back(uint8_t(value.size()));
  b.insert(b.end(), value.begin(), value.end());
}

// The closing NUL is part of the value and counts in the TLV's length: "port3" becomes six bytes.
Bytes Text(const std::string &s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// A neighbour's frame with every kind of TLV the daemon keeps.
Bytes ValidFrame(int n) {
  // The Ethernet header takes 14 bytes, with n in the last two bytes of the source address, so the
  // TLVs start at offset 14. Corpus and WalkHeaders rely on that offset.
  Bytes f = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e, 0x02, 0, 0, 0, uint8_t(n >> 8), uint8_t(n), 0x88, 0xcc};
  Bytes name = Text("port" + std::to_string(n));
  // Subtype 7 (locally assigned) goes in front of the name. Chassis ID and port ID both carry n,
  // so different n give different neighbours.
  name.insert(name.begin(), 7);
  Put(f, 1, name);
  Put(f, 2, {3, 0x02, 0, 0, 0, uint8_t(n >> 8), uint8_t(n)});
  Put(f, 3, {0, 120});
  Put(f, 4, Text("driver_name: ixgbe, driver_version: 5.1.0-k, firmware_version: 0x800003df"));
  Put(f, 5, Text("switch-" + std::to_string(n % 7)));
  Put(f, 6, Text("x86_64 #1 SMP Debian 6.1.0"));
  Put(f, 7, {0, 0x14, 0, 0x04});
  // Length 5 counts the subtype (1, IPv4) and the four address bytes; then come an ifIndex-type
  // interface number, 5, and an empty OID.
  Put(f, 8, {5, 1, 192, 0, 2, uint8_t(n), 2, 0, 0, 0, 5, 0});
  Put(f, 127, {0x00, 0x12, 0x0f, 1, 3, 0x6c, 0x01, 0, 16});
  Put(f, 127, {0x00, 0x12, 0x0f, 4, 0x05, 0xee});
  Put(f, 127, {0x00, 0x80, 0xc2, 1, 0, 1});
  Put(f, 0, {});
  return f;
}

// Half valid frames of 64 neighbours, half damaged copies of them.
std::vector<Bytes> Corpus() {
  std::vector<Bytes> out;
  // The fixed seed gives the same damage in every run, so results stay comparable.
  std::mt19937 rng(7);
  for (int n = 0; n < 64; n++) {
    Bytes f = ValidFrame(n);
    out.push_back(f);
    Bytes d = f;
    switch (n % 4) {
      case 0:
        // The new length lies between 14 and one byte short of the whole frame: the Ethernet
        // header stays and at least one byte is lost.
        d.resize(14 + rng() % (d.size() - 14));
        break;
      case 1:
        d[14 + rng() % 40] = uint8_t(rng());
        break;
      case 2:
        d[d.size() - 8] |= 0x01;
        break;
      default:
        d[27] = 4;
        break;  // port ID subtype the daemon refuses
    }
    out.push_back(d);
  }
  return out;
}

// Returns the sum of the types, not a count of TLVs. A length that runs past the frame moves p
// beyond the end and stops the loop, so damaged frames need no case of their own.
size_t WalkHeaders(const Bytes &f) {
  size_t n = 0;
  for (size_t p = 14; p + 2 <= f.size();) {
    unsigned type = f[p] >> 1, len = ((f[p] & 1u) << 8) | f[p + 1];
    p += 2 + len;
    n += type;
    if (type == 0) {
      break;
    }
  }
  return n;
}

// One table serves all rounds. The time the library reports covers both loops; the counters use
// the separate decode and walk clocks.
void BM_DecodeAndUpdate(benchmark::State &state) {
  const std::vector<Bytes> corpus = Corpus();
  lldp_table *table = lldp_table_create();
  Clock::duration decode{}, walk{};
  size_t frames = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    for (const Bytes &f : corpus) {
      lldp_frame frame;
      lldp_diag diag;
      if (lldp_decode(f.data(), f.size(), &frame, &diag) == LLDP_DECODE_OK) {
        lldp_table_update(table, 5, &frame, 1000);
      }
    }
    Clock::time_point t1 = Clock::now();
    size_t sum = 0;
    for (const Bytes &f : corpus) {
      sum += WalkHeaders(f);
    }
    benchmark::DoNotOptimize(sum);
    walk += Clock::now() - t1;
    decode += t1 - t0;
    frames += corpus.size();
  }
  lldp_table_destroy(table);
  double seconds = std::chrono::duration<double>(decode).count();
  state.counters["frames_per_s"] = seconds > 0 ? frames / seconds : 0;
  state.counters["decode_update_over_walk"] = walk.count() > 0 ? static_cast<double>(decode.count()) / walk.count() : 0;
}
BENCHMARK(BM_DecodeAndUpdate);

// 32 interfaces of 256 neighbours each, all alive.
struct FullTable {
  lldp_table *table = lldp_table_create();
  lldp_ifaces *ifaces = lldp_ifaces_create();

  FullTable() {
    for (int i = 0; i < 32; i++) {
      std::string name = "eth" + std::to_string(i);
      lldp_ifaces_add(ifaces, name.c_str(), "02:00:00:00:00:01", 100 + i, nullptr, nullptr, nullptr, nullptr);
      Fill(100 + i, 1000);
    }
  }
  ~FullTable() {
    lldp_table_destroy(table);
    lldp_ifaces_unref(ifaces);
  }
  // Stores one entry per n, stamped with the given time. The decode result is not looked at, so
  // the frames have to be ones the decoder accepts.
  void Fill(int ifindex, time_t now) {
    for (int n = 0; n < LLDP_MAX_NEIGHBORS; n++) {
      Bytes f = ValidFrame(n);
      lldp_frame frame;
      lldp_diag diag;
      lldp_decode(f.data(), f.size(), &frame, &diag);
      lldp_table_update(table, ifindex, &frame, now);
    }
  }
};

void ReportPerEntry(benchmark::State &state, Clock::duration spent, size_t entries) {
  double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count());
  state.counters["ns_per_entry"] = ns / static_cast<double>(state.iterations() * entries);
}

void BM_CleanupPassNothingExpires(benchmark::State &state) {
  FullTable t;
  const size_t entries = 32 * LLDP_MAX_NEIGHBORS;
  Clock::duration spent{};
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    // The entries are stamped 1000 and live for 120 seconds, so at 1010 none is due and the pass
    // only looks.
    benchmark::DoNotOptimize(lldp_table_cleanup(t.table, 1010, t.ifaces));
    spent += Clock::now() - t0;
  }
  ReportPerEntry(state, spent, entries);
}
BENCHMARK(BM_CleanupPassNothingExpires);

void BM_CleanupPassAllExpire(benchmark::State &state) {
  FullTable t;
  const size_t entries = 32 * LLDP_MAX_NEIGHBORS;
  size_t removed = 0;
  Clock::duration spent{};
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    removed += lldp_table_cleanup(t.table, 5000, t.ifaces);
    spent += Clock::now() - t0;
    state.PauseTiming();
    // The pass emptied the table, so it is filled again with stamp 1000, outside both the
    // library's timing and spent.
    for (int i = 0; i < 32; i++) {
      t.Fill(100 + i, 1000);
    }
    state.ResumeTiming();
  }
  // Each pass has to remove all 32 * 256 = 8192 entries; otherwise the time per entry would be
  // divided by the wrong number.
  if (removed != state.iterations() * entries) {
    state.SkipWithError("entries left behind");
    return;
  }
  ReportPerEntry(state, spent, entries);
}
BENCHMARK(BM_CleanupPassAllExpire);

}  // namespace

BENCHMARK_MAIN();
