// The router bridge's encoders: router configuration from the L3 schema,
// the controllers' flush requests and the link's own events turned into
// kernel router messages (gombbMsg.h). Each returns a new message or item;
// an empty result means none was built, which is logged. Stateless; any
// thread.
#ifndef VANTIC_CPDOMAIN_GOMBB_GOMBBENCODE_H
#define VANTIC_CPDOMAIN_GOMBB_GOMBBENCODE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ccp_lcp_l3.pb.h"
#include "cpDomain/gombb/gombbMsg.h"

namespace Vantic {

// The 8-byte INIT message.
GombbMsg BuildInitMsg();

// A CONFIGURE message with the one max-message-length item.
GombbMsg BuildMaxMsgLenConfigureMsg(uint32_t maxMsgLen);

// A 17-byte LINK CHANGE with one record. 'controllerAddr' fills the
// controller field for UP only; 'localAddr' is this host's end of the
// connection to that controller. Both are dotted IPv4 texts (0 when not).
GombbMsg BuildLinkChangeMsg(const std::string &controllerAddr, const std::string &localAddr, uint32_t gombId,
                            uint8_t operation);

// One UPDATE message carrying 'items' in order; empty when they would not
// fit its 16-bit length.
GombbMsg AssembleUpdateMsg(const std::vector<GombbMsg> &items);

// LIF UPDATE, ROUTE UPDATE or ROUTE NEXT-HOP UPDATE by the entity type.
GombbMsg GOMBEntityUpdatePB2TLV(const com::dravon::orv::l3::L3ConfigMsg &cfg);
GombbMsg GOMBPortAddPB2TLV(uint32_t gombId, const std::string &lifName,
                           const com::dravon::orv::l3::L3EntityUpdateMsg &update);
GombbMsg GOMBPortDelPB2TLV(uint32_t gombId, const std::string &lifName,
                           const com::dravon::orv::l3::L3EntityUpdateMsg &update);
GombbMsg GOMBRouteAddPB2TLV(uint32_t gombId, const com::dravon::orv::l3::L3EntityUpdateMsg &update);
GombbMsg GOMBRouteDelPB2TLV(uint32_t gombId, const com::dravon::orv::l3::L3EntityUpdateMsg &update);
GombbMsg GOMBRouteNHUpdatePB2TLV(uint32_t gombId, const com::dravon::orv::l3::L3EntityUpdateMsg &update);
GombbMsg GOMBSubnetUpdatePB2TLV(const com::dravon::orv::l3::L3ConfigMsg &cfg);
GombbMsg GOMBTunableUpdatePB2TLV(const com::dravon::orv::l3::L3ConfigMsg &cfg);
GombbMsg GOMBDhcpUpdatePB2TLV(uint32_t gombId, const std::string &lifName,
                              const com::dravon::orv::l3::DhcpUpdateMsg &dhcp);
GombbMsg GOMBDhcpUpdatePB2TLV(const com::dravon::orv::l3::L3ConfigMsg &cfg);

// The FLUSH message for a controller FLUSH frame of 'length' bytes (the
// request from offset 15). Empty, with an error line, when the request does
// not parse.
GombbMsg GOMBFlushPB2TLV(const uint8_t *frame, size_t length);

// The LIF flags of an interface of 'linkType' (LogRouterPortAttachmentMsg).
uint16_t GOMBGetTLVLifFlags(uint32_t linkType, bool hasRelay);

// The interface name of a UUID message: its 36-character text.
std::string GombbLifName(const com::dravon::orv::UuidMsg &uuid);

}  // namespace Vantic

#endif
