/*
 * Checks a hash map with open addressing through its C functions and, where position matters, by
 * reading its fields and slots directly. Some tests need keys that collide, so the map's hash of
 * the key bytes is repeated here to predict the slot an entry lands in. Each test builds its own
 * maps, held by a smart pointer that destroys them even when an assertion leaves the test early,
 * and shares no state with the others.
 */
#include "hashMap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

namespace {

struct MapDeleter {
  void operator()(HashMap *m) const { HashMap_DestroyMap(m); }
};
using MapPtr = std::unique_ptr<HashMap, MapDeleter>;

// Starts at 5381 and, for each byte in memory order, multiplies by 33 and adds the byte. It must
// agree with the map's own hash, or the slot positions checked below no longer hold.
uint32_t Hash(uint32_t key) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(&key);
  uint32_t h = 5381;
  for (size_t i = 0; i < sizeof key; i++) {
    h = h * 33u + p[i];
  }
  return h;
}

// Keys whose home slot in a table of 'slots' entries is 'home'.
std::vector<uint32_t> KeysWithHome(uint32_t home, uint32_t slots, size_t n) {
  std::vector<uint32_t> keys;
  // Candidates are tried upwards from 1, so a call for four keys gives the same first three as a
  // call for three, plus a new one. With 16 slots, 33 leaves remainder 1 and 5381 leaves 5, so
  // home 3 yields 14, 30, 46 and then 62.
  for (uint32_t k = 1; keys.size() < n; k++) {
    if (Hash(k) % slots == home) {
      keys.push_back(k);
    }
  }
  return keys;
}

TEST(HashMap, LayoutAndGrowth) {
  MapPtr m(HashMap_AllocMapAlpha(4, 2, 5, 3));
  ASSERT_TRUE(m);
  EXPECT_EQ(8u, m->numEntries);
  EXPECT_EQ(8u, m->keyOffset);
  EXPECT_EQ(16u, m->dataOffset);  // 8 + 5 rounded up to 8
  EXPECT_EQ(20u, m->entrySize);   // + 3 rounded up to 4

  MapPtr g(HashMap_AllocMap(4, sizeof(uint32_t), sizeof(uint64_t)));
  for (uint32_t k = 1; k <= 4; k++) {
    uint64_t v = k * 100;
    HashMap_Put(g.get(), &k, &v);
  }
  EXPECT_EQ(8u, g->numEntries) << "the fourth key fits without growth";
  // The fifth key exceeds the capacity of 4 and doubles the table; all five must then be found in
  // the larger one.
  uint32_t fifth = 5;
  uint64_t v5 = 500;
  HashMap_Put(g.get(), &fifth, &v5);
  EXPECT_EQ(16u, g->numEntries);
  EXPECT_EQ(5u, HashMap_Count(g.get()));
  for (uint32_t k = 1; k <= 5; k++) {
    // Values sit at 4-byte alignment: read them by copying.
    void *p = HashMap_Get(g.get(), &k);
    ASSERT_NE(nullptr, p) << k;
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    EXPECT_EQ(k * 100u, v);
  }
}

TEST(HashMap, PutReplacesAndRemoveKeepsProbeChains) {
  MapPtr m(HashMap_AllocMap(8, sizeof(uint32_t), sizeof(uint32_t)));
  std::vector<uint32_t> keys = KeysWithHome(3, m->numEntries, 3);
  for (uint32_t k : keys) {
    HashMap_Put(m.get(), &k, &k);
  }
  uint32_t other = 77;
  HashMap_Put(m.get(), &keys[0], &other);
  EXPECT_EQ(3u, HashMap_Count(m.get()));
  EXPECT_EQ(77u, *static_cast<uint32_t *>(HashMap_Get(m.get(), &keys[0])));

  // keys[2] sits two slots past its home; removing keys[1] leaves a deleted
  // slot on its probe path.
  EXPECT_TRUE(HashMap_Remove(m.get(), &keys[1]));
  EXPECT_FALSE(HashMap_Remove(m.get(), &keys[1]));
  EXPECT_EQ(nullptr, HashMap_Get(m.get(), &keys[1]));
  // The search has to go on past the deleted slot; stopping there would lose this key.
  ASSERT_NE(nullptr, HashMap_Get(m.get(), &keys[2]));
  EXPECT_EQ(keys[2], *static_cast<uint32_t *>(HashMap_Get(m.get(), &keys[2])));

  // A new key with the same home reuses the deleted slot.
  uint32_t fresh = KeysWithHome(3, m->numEntries, 4)[3];
  HashMap_Put(m.get(), &fresh, &fresh);
  // Slot 4 is one past home 3, where keys[1] was before its removal.
  auto *slot = reinterpret_cast<HashMapEntryHeader *>(m->entries + 4 * m->entrySize);
  EXPECT_EQ(static_cast<uint32_t>(HashMapState_FILLED), slot->state);
  EXPECT_EQ(0, std::memcmp(&fresh, reinterpret_cast<uint8_t *>(slot) + m->keyOffset, sizeof fresh));
  EXPECT_EQ(3u, HashMap_Count(m.get()));
}

void Collect(const void *key, void *data, void *user) {
  auto *seen = static_cast<std::map<uint32_t, uint32_t> *>(user);
  (*seen)[*static_cast<const uint32_t *>(key)] = *static_cast<uint32_t *>(data);
}

TEST(HashMap, IterateClearAndSetUse) {
  MapPtr m(HashMap_AllocMap(4, sizeof(uint32_t), sizeof(uint32_t)));
  for (uint32_t k = 10; k < 16; k++) {
    uint32_t v = k + 1;
    HashMap_Put(m.get(), &k, &v);
  }
  std::map<uint32_t, uint32_t> seen;
  // The 1 makes the walk empty the map as well, as the count of 0 below shows.
  HashMap_Iterate(m.get(), Collect, 1, &seen);
  EXPECT_EQ(6u, seen.size());
  EXPECT_EQ(11u, seen[10]);
  EXPECT_EQ(0u, HashMap_Count(m.get()));
  uint32_t k = 10;
  EXPECT_EQ(nullptr, HashMap_Get(m.get(), &k));
  HashMap_Put(m.get(), &k, &k);
  EXPECT_EQ(1u, HashMap_Count(m.get()));

  HashMap_Clear(m.get());
  EXPECT_EQ(0u, HashMap_Count(m.get()));
  EXPECT_EQ(nullptr, HashMap_Get(m.get(), &k));

  // With no value bytes the map is a set.
  MapPtr set(HashMap_AllocMap(2, sizeof(uint32_t), 0));
  HashMap_Put(set.get(), &k, nullptr);
  EXPECT_NE(nullptr, HashMap_Get(set.get(), &k));
  uint32_t absent = 11;
  EXPECT_EQ(nullptr, HashMap_Get(set.get(), &absent));
  HashMap_DestroyMap(nullptr);
}

TEST(HashMap, RefusesCapacityBeyondThirtyTwoBits) {
  // n * alpha must fit the 32-bit entry count; it is never cut down.
  EXPECT_EQ(nullptr, HashMap_AllocMapAlpha(0x80000000u, 2, 4, 4));
  // Both products are exactly 2^32, which would wrap to 0 in 32 bits.
  EXPECT_EQ(nullptr, HashMap_AllocMapAlpha(0x10000u, 0x10000u, 4, 4));
}

}  // namespace
