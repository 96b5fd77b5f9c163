/*
 * Builds and reads the messages that demos exchange with vantic over a VanticRoad. On the way in,
 * MasterPublisher numbers publish/subscribe messages and sends them on one session, while the
 * Router and Sharding helpers only return serialized or filled messages that the caller sends
 * itself. On the way out, AgentMsgs filters and parses the recorded orv-agent frames, and the L3
 * and router-state readers narrow its result further. A caller notes the frame count before an
 * action and passes it as 'from', so that earlier frames do not count.
 */
#include "roadApps.h"

#include <cstdio>

#include "ccp_lcp_config.pb.h"

namespace Testbed {

namespace pigeon = com::dravon::orv::proto::pigeon;
namespace l3 = com::dravon::orv::l3;
using com::dravon::orv::lcp::CcpSessionStateMsg;
using com::dravon::orv::lcp::LcpDpMsg;

// Takes the message by value, so the sequence number goes into a copy. The first message gets 0,
// and a number is used up even when the write fails.
bool MasterPublisher::Send(pigeon::PigeonMsg msg) {
  msg.set_sequence_num(next_++);
  return road_.SendUpdate(kPigeonAppType, session_, msg.SerializeAsString());
}

bool MasterPublisher::Reset() {
  pigeon::PigeonMsg m;
  m.mutable_reset()->set_reason("master session start");
  return Send(m);
}

bool MasterPublisher::Publish(uint64_t pubId, uint32_t module, const std::string &item) {
  pigeon::PigeonMsg m;
  m.mutable_update()->set_pub_id(pubId);
  m.mutable_update()->set_receiver_module_id(module);
  m.mutable_update()->add_added_items(item);
  return Send(m);
}

bool MasterPublisher::Barrier(uint64_t desiredVersion) {
  pigeon::PigeonMsg m;
  m.mutable_barrier()->mutable_version()->set_desired_state_version(desiredVersion);
  return Send(m);
}

std::vector<LcpDpMsg> AgentMsgs(VanticRoad &road, int from, int kind) {
  std::vector<LcpDpMsg> out;
  for (const orvtest::OrvAgentStandIn::Frame &f : road.AgentFrames(from)) {
    if (f.kind == kind) {
      out.emplace_back();
      if (!out.back().ParseFromString(f.payload)) {
        // A failed parse can leave fields already read in the message; clearing keeps half a frame
        // from passing for a real one, while its place in the result stays.
        out.back().Clear();
      }
    }
  }
  return out;
}

bool WaitAgentKinds(VanticRoad &road, int from, std::initializer_list<int> kinds, int timeoutMs) {
  // Each poll looks at the whole range again, so the kinds may arrive in any order and repeats do
  // no harm. An empty list of kinds succeeds at once.
  return WaitUntil(
      [&] {
        std::vector<orvtest::OrvAgentStandIn::Frame> frames = road.AgentFrames(from);
        for (int kind : kinds) {
          bool seen = false;
          for (const orvtest::OrvAgentStandIn::Frame &f : frames) {
            seen = seen || f.kind == kind;
          }
          if (!seen) {
            return false;
          }
        }
        return true;
      },
      timeoutMs);
}

// 1024 slices of 0x400000 make 2^32; ShardingToMaster hands out the same 1024, so the two figures
// belong together.
Bytes SliceLengthTlv() { return Tlv(5, U32(0x400000)); }

std::string ShardingToMaster(VanticRoad &road) {
  com::dravon::orv::config::CcpLcpOrvConfigMsg m;
  m.set_type(com::dravon::orv::config::CcpLcpOrvConfigMsg::SHARDING_ASSIGNMENT);
  com::dravon::orv::config::ShardingAssignmentMsg *a = m.mutable_sharding_assignment()->add_assignments();
  unsigned b[4] = {0, 0, 0, 0};
  std::sscanf(road.Master().Address().c_str(), "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]);
  a->mutable_controller()->mutable_ip()->set_ipv4(b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]);
  a->mutable_controller()->set_port(road.Master().Port());
  com::dravon::orv::config::ShardingSliceSegmentMsg *s = a->add_segments();
  s->set_start_slice_id(0);
  s->set_num_slices(1024);
  return m.SerializeAsString();
}

std::string RouterSessionParam(uint32_t gombId) {
  l3::L3SessionParamMsg p;
  p.mutable_log_router_msg()->set_logical_router_id(gombId);
  return p.SerializeAsString();
}

std::string RouterJoinReport(uint32_t gombId) {
  LcpDpMsg report;
  l3::L3ConfigMsg *join = report.mutable_l3_update()->add_cfg_msg();
  join->set_router_id(gombId);
  join->mutable_entity_update()->set_operation(l3::L3EntityUpdateMsg::UPDATE_OP);
  return report.SerializeAsString();
}

std::string RouterUpdate(const l3::L3ConfigMsg &cfg) {
  l3::L3UpdateMsg u;
  *u.add_cfg_msg() = cfg;
  return u.SerializeAsString();
}

l3::L3ConfigMsg RouterTunable(uint32_t gombId, const std::string &name, uint32_t value) {
  l3::L3ConfigMsg cfg;
  cfg.set_router_id(gombId);
  cfg.mutable_tunable_update()->set_name(name);
  cfg.mutable_tunable_update()->set_value(value);
  return cfg;
}

// AgentMsgs returns a fresh vector, so its messages can be moved out instead of copied.
std::vector<LcpDpMsg> AgentL3Updates(VanticRoad &road, int from) {
  std::vector<LcpDpMsg> out;
  for (LcpDpMsg &m : AgentMsgs(road, from, kDpGeneral)) {
    if (m.has_l3_update()) {
      out.push_back(std::move(m));
    }
  }
  return out;
}

std::vector<CcpSessionStateMsg> AgentRouterStates(VanticRoad &road, int from, uint32_t gombId) {
  std::vector<CcpSessionStateMsg> out;
  for (const LcpDpMsg &m : AgentMsgs(road, from, kDpGeneral)) {
    for (const CcpSessionStateMsg &s : m.session_state()) {
      if (s.session_type() == CcpSessionStateMsg::L3_SESSION && s.gomb_id() == gombId) {
        out.push_back(s);
      }
    }
  }
  return out;
}

}  // namespace Testbed
