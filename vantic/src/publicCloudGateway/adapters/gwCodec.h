// The gateway's configuration codec: classifies configuration messages,
// takes a received LcpDpMsg apart into configuration items, appends items to
// outgoing messages, serves stored items, and merges partial L2 and L3
// updates into the adapter's stored copies. Plain functions; the caller
// holds the channel lock for everything that touches the cache.
#ifndef VANTIC_PUBLICCLOUDGATEWAY_ADAPTERS_GWCODEC_H
#define VANTIC_PUBLICCLOUDGATEWAY_ADAPTERS_GWCODEC_H

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "publicCloudGateway/adapters/gwTypes.h"

namespace com {
namespace dravon {
namespace orv {
namespace l2 {
class L2MappingUpdateMsg;
}
namespace l3 {
class L3ConfigMsg;
}
namespace lcp {
class LcpDpMsg;
}
}  // namespace orv
}  // namespace dravon
}  // namespace com

namespace Vantic {

class StateCacheConfigTable;

namespace PublicCloud {

class GwAgentStore;

// The type of 'msg'; assigns the id text to '*id' when the type has one.
ConfigurationType GetConfigurationType(const google::protobuf::Message &msg, std::string *id = nullptr);

// Appends one record per configuration item of 'msg' (pointing into it) and
// sets 'atomicEnd' from its atomic_update_end.
void GetConfigurationInfo_(const com::dravon::orv::lcp::LcpDpMsg &msg, std::list<ConfigurationInfo> &infos,
                           bool &atomicEnd);

// Where a split of a message into its items has got to: the section (in
// GetConfigurationInfo_'s order), the entry within it, the records made.
struct GwSplitCursor {
  int section = 0;
  int index = 0;
  size_t found = 0;
};

// GetConfigurationInfo_ in steps: appends the records of up to 'budget'
// more of the message's entries (at least one; an entry left out counts
// too) and returns true once the whole message is split. Split so in any
// steps, a message gives the records GetConfigurationInfo_ gives.
bool GetConfigurationInfoSlice(const com::dravon::orv::lcp::LcpDpMsg &msg, GwSplitCursor &cursor, size_t budget,
                               std::list<ConfigurationInfo> &infos, bool &atomicEnd);

// Appends a copy of 'config' to 'out'; false when nothing was added.
bool EncodeConfiguration_(const google::protobuf::Message &config, com::dravon::orv::lcp::LcpDpMsg &out, bool remove);

// The message to send for (type, id) from 'source': a stored copy of
// 'store' (shared), or for configuration-app types one built from 'table'.
// With 'remove' an L2 item comes back as an all-DEL copy (the stored copy
// stays for the other destinations), and a configuration-app item comes back as its DELETE_OP withdrawal. Empty when
// there is none.
std::shared_ptr<google::protobuf::Message> GetConfiguration_(GwAgentStore &store, ConfigurationType type,
                                                             const std::string &id, uint64_t source, bool remove,
                                                             const StateCacheConfigTable *table);

// A new empty message of the class that carries the cached 'type'.
google::protobuf::Message *NewConfigurationMessage(ConfigurationType type);

void MergeL2Mapping(const com::dravon::orv::l2::L2MappingUpdateMsg *incoming, bool asDelete,
                    com::dravon::orv::l2::L2MappingUpdateMsg &stored);

// The encoded bytes of the items of 'msg', as the store counts them.
size_t L2ItemBytes(const com::dravon::orv::l2::L2MappingUpdateMsg &msg);
void MergeL3Configuration(const com::dravon::orv::l3::L3ConfigMsg &incoming, com::dravon::orv::l3::L3ConfigMsg &stored);
// Whether an entity update of 'incoming' may change 'stored' (the same
// entity type and UUID), as MergeL3Configuration asks.
bool SameL3Entity(const com::dravon::orv::l3::L3ConfigMsg &incoming, const com::dravon::orv::l3::L3ConfigMsg &stored);

// The text of a message for the gateway's log lines: masked, cut after
// about 4 KiB as MaskedLogText cuts, and an encryption update only by its
// size, at every level.
std::string GwMessageText(const google::protobuf::Message &msg);

// A gateway frame around 'msg': bytes 0-1 '00 kind', bytes 2-5 the total
// length, then the serialized message. Empty when the frame would exceed
// the largest frame a peer accepts.
std::string EncodeGwFrame(uint8_t kind, const com::dravon::orv::lcp::LcpDpMsg &msg);

}  // namespace PublicCloud
}  // namespace Vantic

#endif
