#include "hashMap.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Holds in release builds too: a broken map must not go on silently. */
#define HASHMAP_ASSERT(cond)                                                                   \
  do {                                                                                         \
    if (!(cond)) {                                                                             \
      fprintf(stderr, "hashMap: assertion '%s' failed at %s:%d\n", #cond, __FILE__, __LINE__); \
      abort();                                                                                 \
    }                                                                                          \
  } while (0)

#define ROUND4(n) (((n) + 3u) & ~(size_t)3u)

static uint32_t HashKey(const HashMap *map, const void *key) {
  const unsigned char *p = key;
  uint32_t hash = 5381;
  size_t i;

  for (i = 0; i < map->keySize; i++) {
    hash = hash * 33u + p[i];
  }
  return hash;
}

static HashMapEntryHeader *EntryAt(uint8_t *entries, const HashMap *map, uint32_t idx) {
  return (HashMapEntryHeader *)(void *)(entries + (size_t)idx * map->entrySize);
}

/* Returns the entry holding 'key', or NULL; '*freeSlot' receives the first
 * deleted or empty slot seen on the way (NULL when the table is full). */
static HashMapEntryHeader *Lookup(const HashMap *map, uint8_t *entries, uint32_t numEntries, const void *key,
                                  uint32_t hash, HashMapEntryHeader **freeSlot) {
  uint32_t idx = hash % numEntries;
  uint64_t probes;

  *freeSlot = NULL;
  for (probes = 0; probes <= numEntries; probes++) {
    HashMapEntryHeader *e = (HashMapEntryHeader *)(void *)(entries + (size_t)idx * map->entrySize);

    switch (e->state) {
      case HashMapState_FILLED:
        if (e->hash == hash && memcmp((uint8_t *)e + map->keyOffset, key, map->keySize) == 0) {
          return e;
        }
        break;
      case HashMapState_DELETED:
        if (!*freeSlot) {
          *freeSlot = e;
        }
        break;
      case HashMapState_EMPTY:
        if (!*freeSlot) {
          *freeSlot = e;
        }
        return NULL;
      default:
        HASHMAP_ASSERT(!"invalid slot state");
    }
    idx = (idx + 1 == numEntries) ? 0 : idx + 1;
  }
  return NULL;
}

static void FillSlot(HashMap *map, HashMapEntryHeader *slot, const void *key, uint32_t hash, const void *data) {
  slot->state = HashMapState_FILLED;
  slot->hash = hash;
  memcpy((uint8_t *)slot + map->keyOffset, key, map->keySize);
  if (map->dataSize) {
    memcpy((uint8_t *)slot + map->dataOffset, data, map->dataSize);
  }
  map->count++;
}

/* Checks nothing; kept as the hook where a debug build would verify the map. */
static void EnsureSanity(const HashMap *map) { (void)map; }

/* Doubles the table. Returns 0 when the map is left as it was: the doubled
 * size would not fit the 32-bit entry count, or memory is short. */
static int Grow(HashMap *map) {
  uint32_t oldNum = map->numEntries;
  uint32_t newNum;
  uint32_t oldCount = map->count;
  uint8_t *old = map->entries;
  uint8_t *grown;
  uint32_t i;

  if (oldNum > UINT32_MAX / 2) {
    return 0;
  }
  newNum = oldNum * 2;
  grown = calloc(newNum, map->entrySize);
  if (!grown) {
    return 0;
  }
  map->entries = grown;
  map->numEntries = newNum;
  map->count = 0;
  for (i = 0; i < oldNum; i++) {
    HashMapEntryHeader *e = EntryAt(old, map, i);
    HashMapEntryHeader *slot;

    if (e->state != HashMapState_FILLED) {
      continue;
    }
    HASHMAP_ASSERT(!Lookup(map, grown, newNum, (uint8_t *)e + map->keyOffset, e->hash, &slot));
    HASHMAP_ASSERT(slot != NULL);
    FillSlot(map, slot, (uint8_t *)e + map->keyOffset, e->hash, (uint8_t *)e + map->dataOffset);
  }
  HASHMAP_ASSERT(map->count == oldCount);
  free(old);
  EnsureSanity(map);
  return 1;
}

/* Returns a new map with room for 'numEntries' * 'alpha' entries of
 * 'keySize'-byte keys and 'dataSize'-byte values, or NULL when memory is
 * short or that room does not fit a 32-bit count. The caller owns the map and
 * frees it with HashMap_DestroyMap(). */
HashMap *HashMap_AllocMapAlpha(uint32_t numEntries, uint32_t alpha, size_t keySize, size_t dataSize) {
  HashMap *map;
  uint64_t slots;

  HASHMAP_ASSERT(alpha != 0);
  HASHMAP_ASSERT(numEntries != 0);
  slots = (uint64_t)numEntries * alpha;
  if (slots > UINT32_MAX || keySize > SIZE_MAX / 4 || dataSize > SIZE_MAX / 4) {
    return NULL;
  }
  map = calloc(1, sizeof *map);
  if (!map) {
    return NULL;
  }
  map->alpha = alpha;
  map->keySize = keySize;
  map->dataSize = dataSize;
  map->keyOffset = sizeof(HashMapEntryHeader);
  map->dataOffset = sizeof(HashMapEntryHeader) + ROUND4(keySize);
  map->entrySize = map->dataOffset + ROUND4(dataSize);
  map->numEntries = (uint32_t)slots;
  map->entries = calloc(map->numEntries, map->entrySize);
  if (!map->entries) {
    free(map);
    return NULL;
  }
  return map;
}

/* HashMap_AllocMapAlpha() with alpha 2. */
HashMap *HashMap_AllocMap(uint32_t numEntries, size_t keySize, size_t dataSize) {
  return HashMap_AllocMapAlpha(numEntries, 2, keySize, dataSize);
}

/* Frees 'map' and its entries; NULL is accepted. */
void HashMap_DestroyMap(HashMap *map) {
  if (map) {
    free(map->entries);
    free(map);
  }
}

/* Stores a copy of the 'dataSize' bytes at 'data' under 'key', replacing the
 * value of an equal key. The table doubles first when it is as full as alpha
 * allows; when it cannot grow (memory, or the 32-bit entry count) the key is
 * stored only if a slot is still free, else the call has no effect. */
void HashMap_Put(HashMap *map, const void *key, const void *data) {
  uint32_t hash;
  HashMapEntryHeader *hit;
  HashMapEntryHeader *slot;

  HASHMAP_ASSERT(data != NULL || map->dataSize == 0);
  hash = HashKey(map, key);
  hit = Lookup(map, map->entries, map->numEntries, key, hash, &slot);
  if (hit) {
    if (map->dataSize) {
      memcpy((uint8_t *)hit + map->dataOffset, data, map->dataSize);
    }
    return;
  }
  if ((uint64_t)map->count * map->alpha >= map->numEntries && Grow(map)) {
    Lookup(map, map->entries, map->numEntries, key, hash, &slot);
  }
  if (slot) {
    FillSlot(map, slot, key, hash, data);
  }
}

/* Returns the stored value of 'key' (valid until the map changes), or NULL.
 * With a 'dataSize' of 0 a present key still gives a non-null pointer. */
void *HashMap_Get(HashMap *map, const void *key) {
  HashMapEntryHeader *slot;
  HashMapEntryHeader *hit = Lookup(map, map->entries, map->numEntries, key, HashKey(map, key), &slot);

  return hit ? (uint8_t *)hit + map->dataOffset : NULL;
}

/* Removes 'key'; returns 1 if it was present, else 0. */
Bool HashMap_Remove(HashMap *map, const void *key) {
  HashMapEntryHeader *slot;
  HashMapEntryHeader *hit = Lookup(map, map->entries, map->numEntries, key, HashKey(map, key), &slot);

  if (!hit) {
    return 0;
  }
  hit->state = HashMapState_DELETED;
  map->count--;
  return 1;
}

/* Empties the map; the capacity stays. */
void HashMap_Clear(HashMap *map) {
  uint32_t i;

  for (i = 0; i < map->numEntries; i++) {
    EntryAt(map->entries, map, i)->state = HashMapState_EMPTY;
  }
  map->count = 0;
}

/* Returns the number of stored keys. */
uint32_t HashMap_Count(HashMap *map) { return map->count; }

/* Calls 'fn' with key, value and 'userData' for every stored key, in slot
 * order. With 'clear' set the walk also empties the map. */
void HashMap_Iterate(HashMap *map, HashMapIteratorFn fn, Bool clear, void *userData) {
  uint32_t i;

  for (i = 0; i < map->numEntries; i++) {
    HashMapEntryHeader *e = EntryAt(map->entries, map, i);

    if (e->state == HashMapState_FILLED) {
      fn((uint8_t *)e + map->keyOffset, (uint8_t *)e + map->dataOffset, userData);
      if (clear) {
        map->count--;
      }
    }
    if (clear) {
      e->state = HashMapState_EMPTY;
    }
  }
  if (clear) {
    HASHMAP_ASSERT(map->count == 0);
  }
}
