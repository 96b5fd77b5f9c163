// Helpers shared by the two units of the L2 table; not for other users.
#ifndef VANTIC_STATECACHE_STATECACHEL2INTERNAL_H
#define VANTIC_STATECACHE_STATECACHEL2INTERNAL_H

#include <cstdint>
#include <string>

#include "ccp_lcp_l2.pb.h"
#include "stateCache/stateCacheL2Table.h"

namespace Vantic {

// A property value with its value key.
struct PropertyValue {
  std::string bytes;
  uint64_t key = 0;
};

// Encodes the item's field of 'type' and takes its key; false when the
// value cannot be encoded.
bool MakePropertyValue(uint32_t type, const com::dravon::orv::l2::L2UpdateMappingItemMsg &item, PropertyValue *out);

// The first typed mapping update of (vni, type) in 'msg', or null.
com::dravon::orv::l2::L2MappingUpdateMsg *FirstMappingUpdateOf(com::dravon::orv::l2::L2UpdateMsg *msg, uint32_t vni,
                                                               uint32_t type);
// Appends a mapping update of (vni, switch id), typed unless 'type' is 0.
com::dravon::orv::l2::L2MappingUpdateMsg *AddMappingUpdate(com::dravon::orv::l2::L2UpdateMsg *msg, uint32_t vni,
                                                           uint32_t switchId, uint32_t type);
// Appends a DEL item that carries the row's value (none for a marker).
void AddDelItem(com::dravon::orv::l2::L2MappingUpdateMsg *mu, const L2CacheEntry &row);

// The text form of an encoded routing-domain id for log lines and lists;
// "" (with a verbose line) when the bytes are not a UuidMsg.
std::string IdText(const std::string &id);

}  // namespace Vantic

#endif
