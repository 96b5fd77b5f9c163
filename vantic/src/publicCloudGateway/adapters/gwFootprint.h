// What the gateway's containers take of the heap, as allocated: the bounds
// that hold what peers fill are kept in these bytes, so that they bound the
// process's memory and not only what the wire carried. A message stored as
// one protobuf object per part takes ten to twenty times its encoded size.
//
// Pure functions; any thread.
#ifndef VANTIC_PUBLICCLOUDGATEWAY_ADAPTERS_GWFOOTPRINT_H
#define VANTIC_PUBLICCLOUDGATEWAY_ADAPTERS_GWFOOTPRINT_H

#include <cstddef>

namespace google {
namespace protobuf {
class Descriptor;
class Message;
}  // namespace protobuf
}  // namespace google

namespace com {
namespace dravon {
namespace orv {
namespace l2 {
class L2UpdateMappingItemMsg;
}
}  // namespace orv
}  // namespace dravon
}  // namespace com

namespace Vantic {
namespace PublicCloud {

// The bytes one allocation of 'requested' bytes takes of the heap: the
// allocator's header and rounding included (never less than asked).
size_t GwAllocated(size_t requested);

// The heap 'msg' takes when allocated on its own (not on an arena): its
// object, every part set in it, its strings, lists and unknown fields. A
// list is counted at the capacity its growth may have reached.
size_t GwMessageFootprint(const google::protobuf::Message &msg);

// The heap a parse of the 'length' bytes at 'bytes', as fields merged into
// a message of 'type' (null: into an unknown group), takes at most beside
// that message's own object: each object, list, text and unknown field it
// would make, as allocated. Bytes that do not parse weigh what came before
// them. About the cost of a scan of the bytes: a parse is weighed before
// it is made.
// When 'l2Elements' is given, the L2 mapping updates and items the bytes
// hold are added to it.
size_t GwWireFootprint(const google::protobuf::Descriptor *type, const unsigned char *bytes, size_t length,
                       size_t *l2Elements = nullptr);
// Whether elements of 'type' count as L2 elements (mapping updates, items).
bool GwIsL2Element(const google::protobuf::Descriptor *type);

// The heap the object of a message of 'type' takes alone, as allocated.
size_t GwObjectFootprint(const google::protobuf::Descriptor *type);

// GwMessageFootprint of one L2 mapping item, read from its own fields: an
// update's items are weighed one by one, and reflection would cost several
// times their parse.
size_t GwL2ItemFootprint(const com::dravon::orv::l2::L2UpdateMappingItemMsg &item);

// The heap of a vector of 'capacity' elements of 'element' bytes.
inline size_t GwVectorFootprint(size_t capacity, size_t element) {
  return capacity == 0 ? 0 : GwAllocated(capacity * element);
}

// The heap of an unordered map's 'buckets' and 'nodes' of 'nodeBytes'.
inline size_t GwHashFootprint(size_t buckets, size_t nodes, size_t nodeBytes) {
  return (buckets > 1 ? GwAllocated(buckets * sizeof(void *)) : 0) + nodes * GwAllocated(nodeBytes);
}

}  // namespace PublicCloud
}  // namespace Vantic

#endif
