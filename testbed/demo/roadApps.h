// What the master controller and orv-agent say to single apps on the road
// of vanticRoad.h: the publish/subscribe app's master publisher, and the
// router bridge's slice assignment, router reports and session frames.
#ifndef TESTBED_DEMO_ROADAPPS_H
#define TESTBED_DEMO_ROADAPPS_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "ccp_lcp_l3.pb.h"
#include "lcp_dp.pb.h"
#include "pigeon.pb.h"
#include "vanticRoad.h"

namespace Testbed {

const uint16_t kPigeonAppType = 1027;
const uint16_t kGombbAppType = 1025;
const uint16_t kSessionAppType = 257;
// Frame kinds of orv-agent's link.
const int kDpGeneral = 1;
const int kDpFirewall = 2;
const int kDpServices = 4;

// The master's side of the publish/subscribe protocol on the master
// session: each message gets the next sequence number.
class MasterPublisher {
 public:
  MasterPublisher(VanticRoad &road, uint32_t session) : road_(road), session_(session) {}
  bool Send(com::dravon::orv::proto::pigeon::PigeonMsg msg);
  bool Reset();
  // One publication 'pubId' for 'module' adding 'item'.
  bool Publish(uint64_t pubId, uint32_t module, const std::string &item);
  bool Barrier(uint64_t desiredVersion);

 private:
  VanticRoad &road_;
  uint32_t session_;
  uint64_t next_ = 0;
};

// orv-agent's frames from 'from' on whose kind is 'kind', parsed (a frame
// that does not parse stays an empty message).
std::vector<com::dravon::orv::lcp::LcpDpMsg> AgentMsgs(VanticRoad &road, int from, int kind);
// Waits until a frame of each of 'kinds' arrived from 'from' on.
bool WaitAgentKinds(VanticRoad &road, int from, std::initializer_list<int> kinds, int timeoutMs = 20000);

// The HELLO TLV of a slice length of 2^22: 1024 slices.
Bytes SliceLengthTlv();
// The session app's sharding assignment of all 1024 slices to the master.
std::string ShardingToMaster(VanticRoad &road);
// An L3SessionParamMsg naming router 'gombId'.
std::string RouterSessionParam(uint32_t gombId);
// orv-agent's report that router 'gombId' runs here.
std::string RouterJoinReport(uint32_t gombId);
// A controller L3 update of one configuration message.
std::string RouterUpdate(const com::dravon::orv::l3::L3ConfigMsg &cfg);
// A tunable of router 'gombId'.
com::dravon::orv::l3::L3ConfigMsg RouterTunable(uint32_t gombId, const std::string &name, uint32_t value);
// orv-agent's messages from 'from' on that carry an L3 update.
std::vector<com::dravon::orv::lcp::LcpDpMsg> AgentL3Updates(VanticRoad &road, int from);
// The states of router session 'gombId' reported to orv-agent from 'from'
// on, in order.
std::vector<com::dravon::orv::lcp::CcpSessionStateMsg> AgentRouterStates(VanticRoad &road, int from, uint32_t gombId);

}  // namespace Testbed

#endif
