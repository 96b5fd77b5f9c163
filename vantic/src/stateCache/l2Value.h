// The byte forms under which the L2 table keeps what controllers and the
// data plane send: a mapping item's property value (the encoding of the
// item's field that serves the mapping type), its 64-bit value key, and the
// routing-domain id with its text form.
//
// Pure functions of their arguments, no logging: the table logs. Any thread.
#ifndef VANTIC_STATECACHE_L2VALUE_H
#define VANTIC_STATECACHE_L2VALUE_H

#include <cstdint>
#include <string>

#include "ccp_lcp_l2.pb.h"

namespace Vantic {

// The item field that carries a value of mapping type 'type' (VM_IP "vm_ip",
// VM_MAC "vm_mac", VTEP "vtep", VTEP_CHANGE "vtep_change"); null for any
// other type.
const google::protobuf::FieldDescriptor *L2PropertyField(uint32_t type);

// Sets '*value' to the encoding of the field of 'type' in 'item' (an item
// without that field gives the encoding of an empty message, that is "").
// False when 'type' has no field or the field cannot be encoded.
bool EncodeL2PropertyValue(uint32_t type, const com::dravon::orv::l2::L2UpdateMappingItemMsg &item, std::string *value);

// Parses 'value' into the field of 'type' of '*item', leaving its other
// fields alone. False when 'type' has no field or the bytes do not parse,
// and then '*item' is unchanged.
bool DecodeL2PropertyValue(uint32_t type, const std::string &value, com::dravon::orv::l2::L2UpdateMappingItemMsg *item);

// The value key of a property: the IPv4 address of a VM_IP, the MAC of a
// VM_MAC, the VTEP IPv4 of a VTEP; 0 for any other type, with '*known'
// (when given) false.
uint64_t L2PropertyValueKey(uint32_t type, const com::dravon::orv::l2::L2UpdateMappingItemMsg &item,
                            bool *known = nullptr);

// The text form (lower-case 8-4-4-4-12) of an encoded UuidMsg; false, and
// '*text' empty, when the bytes are not one.
bool RoutingDomainIdText(const std::string &id, std::string *text);

}  // namespace Vantic

#endif
