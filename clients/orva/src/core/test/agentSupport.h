// What the tests of orva against the bus-agent stand-in share: payloads and
// header documents as the stand-in pushes them, and frame lookups.
#ifndef ORVA_TEST_AGENT_SUPPORT_H
#define ORVA_TEST_AGENT_SUPPORT_H

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host_config.pb.h"
#include "zubAgentStandIn.h"

namespace orvatest {

using orvtest::ZubAgentStandIn;

inline std::vector<uint8_t> HostConfigBytes(const std::string &version = "v1") {
  com::dravon::orv::switching::HostConfigMsg m;
  m.set_host_id("h1");
  m.set_transport_node_id("t1");
  m.set_host_config_msg_id("m1");
  m.set_config_version(version);
  std::string s = m.SerializeAsString();
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The move of eth1, which holds the management address and the default
// route, to the bridge of one host switch.
inline com::dravon::orv::switching::HostConfigMsg Eth1MoveRequest() {
  com::dravon::orv::switching::HostConfigMsg m;
  m.set_config_version("v1");
  m.set_host_id("h1");
  m.set_transport_node_id("t1");
  m.set_host_config_msg_id("m1");
  auto *hs = m.add_host_switches();
  hs->set_switch_id("id-hs-a");
  hs->set_switch_name("hs-a");
  hs->set_subnet_mask("255.255.255.0");
  auto *nic = hs->add_pnics();
  nic->set_device_name("eth1");
  nic->set_uplink_name("U1");
  return m;
}

// A document of bus type 'type' with string headers and a payload.
inline std::string Doc(int type, const std::string &typeId, const std::vector<uint8_t> &payload,
                       const std::string &corr = "c-1", const std::string &replyTo = "r-1") {
  std::string json = "{\"msg_type\": {\"$numberLong\": \"" + std::to_string(type) +
                     "\"}, \"app_type\": \"SwitchingVertical\", \"amqp_headers\": {\"__TypeId__\": \"" + typeId +
                     "\", \"amqp_correlationId\": \"" + corr + "\", \"amqp_replyTo\": \"" + replyTo + "\"}";
  if (!payload.empty()) {
    json += ", \"amqp_payload\": " + ZubAgentStandIn::BinaryJson(payload) + ", \"payload_len\": {\"$numberLong\": \"" +
            std::to_string(payload.size()) + "\"}";
  }
  return json + "}";
}

// The frames of 'conn' from 'from' on whose headers name 'typeId'.
inline std::vector<int> FramesOf(ZubAgentStandIn &agent, int conn, const std::string &typeId, int from = 1) {
  std::vector<int> out;
  int n = agent.FrameCount(conn);
  for (int f = from; f < n; f++) {
    if (agent.Get(conn, f, "amqp_headers").find("\"" + typeId + "\"") != std::string::npos) {
      out.push_back(f);
    }
  }
  return out;
}

// Waits until 'conn' has frames of 'typeId' at least 'n' times.
inline std::vector<int> WaitFramesOf(ZubAgentStandIn &agent, int conn, const std::string &typeId, size_t n,
                                     int ms = 30000, int from = 1) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::vector<int> got;
  while ((got = FramesOf(agent, conn, typeId, from)).size() < n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return got;
}

// The newest registration of orva other than 'old', waiting up to 'ms'; -1
// when none came.
inline int NewConn(ZubAgentStandIn &agent, int old, int ms = 30000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    try {
      int conn = agent.ConnOf("SwitchingVertical", 50);
      if (conn != old) {
        return conn;
      }
    } catch (const std::runtime_error &) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < end);
  return -1;
}

}  // namespace orvatest

#endif
