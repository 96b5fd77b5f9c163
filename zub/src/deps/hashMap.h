/*
 * Fixed-size hash map: open addressing over fixed-length keys and values,
 * exported by liblunclient64 and compiled into the agent's own bus client.
 *
 * Keys are matched byte for byte. The map takes no locks; callers serialise
 * access.
 */
#ifndef ZUB_DEPS_HASHMAP_H
#define ZUB_DEPS_HASHMAP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef ZUB_HASHMAP_BOOL_DEFINED
#define ZUB_HASHMAP_BOOL_DEFINED
typedef unsigned char Bool;
#endif

typedef enum HashMapState { HashMapState_EMPTY = 0, HashMapState_FILLED = 1, HashMapState_DELETED = 2 } HashMapState;

/* Every entry starts with this header, followed by the key and the value. */
typedef struct HashMapEntryHeader {
  uint32_t state;
  uint32_t hash;
} HashMapEntryHeader;

typedef struct HashMap {
  uint8_t *entries;    /* numEntries entries of entrySize bytes */
  uint32_t numEntries; /* capacity in entries */
  uint32_t count;      /* filled entries */
  uint32_t alpha;      /* count * alpha stays below numEntries */
  size_t keySize;
  size_t dataSize;
  size_t entrySize;
  size_t keyOffset;
  size_t dataOffset;
} HashMap;

typedef void (*HashMapIteratorFn)(const void *key, void *data, void *userData);

/* Hash map with room for numEntries * alpha entries. */
HashMap *HashMap_AllocMapAlpha(uint32_t numEntries, uint32_t alpha, size_t keySize, size_t dataSize);
/* HashMap_AllocMapAlpha with alpha 2. */
HashMap *HashMap_AllocMap(uint32_t numEntries, size_t keySize, size_t dataSize);
void HashMap_DestroyMap(HashMap *map);

void HashMap_Put(HashMap *map, const void *key, const void *data);
void *HashMap_Get(HashMap *map, const void *key);
Bool HashMap_Remove(HashMap *map, const void *key);
void HashMap_Clear(HashMap *map);
uint32_t HashMap_Count(HashMap *map);
void HashMap_Iterate(HashMap *map, HashMapIteratorFn fn, Bool clear, void *userData);

#ifdef __cplusplus
}
#endif

#endif
