// Network encryption from publication to the data plane, inside the
// sandbox: a controller stand-in that plays the master (session Open
// answered, configuration FullSync End) and then publishes, the orv-agent
// stand-in, and vantic with the session, configuration and pub/sub apps.
// The master's reset, one update for module 2 holding one encryption item
// and a barrier must give orv-agent exactly one encryption frame (kind 3),
// whose first added item carries the rewritten rule and policy and the key
// server read from the two local files. The item's policy and its four
// tokens then make one key request at the key-manager stand-in, whose
// answer is applied with four keys. Prints one line for each and exits 0,
// or prints what was missing and exits 1.
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ccp_lcp_config.pb.h"
#include "ctrlStandin.h"
#include "kmStandin.h"
#include "lcp_dp.pb.h"
#include "orvAgentStandIn.h"
#include "pigeon.pb.h"
#include "qen_lcp.pb.h"
#include "vanticRunner.h"

namespace {

using Testbed::ControllerStandin;
using Testbed::VanticRunner;
namespace qen = com::dravon::orv::qen;
namespace pigeon = com::dravon::orv::proto::pigeon;

const char kMainConfig[] = "/etc/dravon/orv/vantic.xml";
const char kOrvaLink[] = "/var/run/dravon/orv-agent/orva_link";
const int kWaitMs = 60000;
const int kQenKind = 3;

std::string AppXml(const std::string &name, const std::string &config = "") {
  return "<app><name>" + name + "</name><enabled>true</enabled><config>" + config + "</config></app>";
}

// The session id of the master's session: that of vantic's session Open.
bool MasterSessionId(ControllerStandin &master, uint32_t *id) {
  return master.WaitFor(
      [id](const std::vector<Testbed::Frame> &frames) {
        for (const Testbed::Frame &f : frames) {
          if (f.MsgType() == 257 && f.ProtocolId() == 4) {
            *id = static_cast<uint32_t>(f.bytes[5]) << 24 | f.bytes[6] << 16 | f.bytes[7] << 8 | f.bytes[8];
            return true;
          }
        }
        return false;
      },
      std::chrono::milliseconds(kWaitMs));
}

// One pub/sub frame of the master on 'session'.
Testbed::Bytes PigeonFrame(const pigeon::PigeonMsg &msg, uint32_t session) {
  Testbed::FrameFields f;
  f.msgType = 1027;
  f.protocolId = 7;
  f.sessionId = session;
  std::string body = msg.SerializeAsString();
  f.payload = {0};
  f.payload.insert(f.payload.end(), body.begin(), body.end());
  return Testbed::BuildFrame(f);
}

std::vector<orvtest::OrvAgentStandIn::Frame> QenFrames(orvtest::OrvAgentStandIn &orva) {
  std::vector<orvtest::OrvAgentStandIn::Frame> frames;
  for (int i = 0, n = orva.Count(); i < n; ++i) {
    orvtest::OrvAgentStandIn::Frame f = orva.Get(i);
    if (f.kind == kQenKind) {
      frames.push_back(f);
    }
  }
  return frames;
}

// The 4 key tokens of policy 'policy' for the item.
void AddTokens(qen::LcpQenMsg *item, uint64_t policy) {
  for (uint64_t id = 1; id <= 4; ++id) {
    qen::LcpKeyMsg *key = item->add_key();
    key->mutable_id()->set_left(0x100 + id);
    key->set_spi(static_cast<uint32_t>(1000 + id));
    key->mutable_policy_id()->set_left(policy);
    key->mutable_ticket()->mutable_key_id()->set_left(0x100 + id);
    key->mutable_ticket()->mutable_hv_id()->set_left(1);
    key->mutable_ticket()->set_expire(60);
    key->mutable_ticket()->set_signature("SIGNED-BY-CONTROLLER");
  }
}

int Failed(const std::string &what) {
  std::printf("encryption: FAILED %s\n", what.c_str());
  return 1;
}

int Run() {
  ControllerStandin::Options options;
  options.address = "127.0.0.4";
  options.onAccept = Testbed::HelloFrame(1, Testbed::Bytes());
  options.answerSessionOpen = true;
  ControllerStandin master(options);
  std::filesystem::create_directories(std::filesystem::path(kOrvaLink).parent_path());
  orvtest::OrvAgentStandIn orva(kOrvaLink);

  // The host's certificate for TLS, and a key manager with its own.
  const std::string certDir = Testbed::MakeTempDir();
  std::string hostCert, hostKey, kmCert, kmKey;
  if (!Testbed::MakeCertificate(certDir, "host", &hostCert, &hostKey) ||
      !Testbed::MakeCertificate(certDir, "km", &kmCert, &kmKey)) {
    return Failed("the openssl tool made no certificates");
  }
  Testbed::KeyManagerStandin km(kmCert, kmKey);
  const std::string kmPem = VanticRunner::ReadFile(kmCert);

  VanticRunner vantic;
  VanticRunner::WriteFile("/etc/dravon/orv/host-cert.pem", VanticRunner::ReadFile(hostCert));
  VanticRunner::WriteFile("/etc/dravon/orv/host-privkey.pem", VanticRunner::ReadFile(hostKey));
  VanticRunner::WriteFile("/etc/dravon/orv/qenkeyserver.txt", km.Address() + "\n" + std::to_string(km.Port()) + "\n");
  VanticRunner::WriteFile("/etc/dravon/orv/km.cert", kmPem);
  Testbed::RemoveTree(certDir);
  VanticRunner::WriteFile("/etc/dravon/orv/controller-info.xml",
                          "<config><connectionList><connection id=\"0\"><server>" + master.Address() +
                              "</server><port>" + std::to_string(master.Port()) +
                              "</port><sslEnabled>false</sslEnabled></connection></connectionList></config>");
  VanticRunner::WriteFile(
      kMainConfig, VanticRunner::MainConfig(
                       5, AppXml("session") + AppXml("config") + AppXml("pigeon", "<deduplicate>true</deduplicate>")));
  vantic.Start({"-c", kMainConfig});
  for (const char *line : {"start qenMain", "Registering receiver QenReceiver with receiver module id 2"}) {
    if (vantic.WaitForLog(line, 0, kWaitMs) < 0) {
      return Failed(std::string("no start-up line \"") + line + "\"");
    }
  }

  // orv-agent's local full sync, then the master's configuration full sync
  // open the data-plane gate.
  if (!orva.WaitConns(1, kWaitMs)) {
    return Failed("vantic did not connect to orv-agent");
  }
  orva.Send(1, com::dravon::orv::lcp::LcpDpMsg().SerializeAsString());
  uint32_t session = 0;
  if (!MasterSessionId(master, &session)) {
    return Failed("no session Open at the master");
  }
  if (vantic.WaitForLog("Done dataplane initial full sync after CCP full sync is done", 0, kWaitMs) < 0 ||
      vantic.WaitForLog("Pigeon: Processing connection to controller", 0, kWaitMs) < 0) {
    return Failed("the master session and full sync did not complete");
  }

  qen::LcpQenMsg item;
  item.mutable_dfw_msg()->mutable_rule()->set_id(7);
  item.mutable_dfw_msg()->mutable_rule()->set_direction(com::dravon::orv::firewall::RD_IN);
  item.mutable_key_policy()->mutable_id()->set_left(0x51);
  item.mutable_key_policy()->set_enc_algo(qen::KeyPolicyConfigMsg::ENC_NULL);
  item.mutable_key_policy()->set_mac_algo(qen::KeyPolicyConfigMsg::MAC_ALG_SHA_256);
  item.mutable_key_policy()->set_expire(5);
  item.mutable_key_policy()->set_rekey_type(qen::KeyPolicyConfigMsg::REKEY_ROTATE);
  item.mutable_key_policy()->mutable_correlation_id()->set_left(1);
  AddTokens(&item, 0x51);
  pigeon::PigeonMsg reset, update, barrier;
  reset.mutable_reset();
  update.mutable_update()->set_pub_id(20);
  update.mutable_update()->set_receiver_module_id(2);
  update.mutable_update()->add_added_items(item.SerializeAsString());
  barrier.mutable_barrier();
  for (const pigeon::PigeonMsg *msg : {&reset, &update, &barrier}) {
    if (!master.Send(PigeonFrame(*msg, session))) {
      return Failed("the master could not send its publication");
    }
  }
  if (vantic.WaitForLog("[QEN]: QenMain successfully updated config", 0, kWaitMs) < 0) {
    return Failed("the encryption module did not take the update");
  }
  // Anything later would have come by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<orvtest::OrvAgentStandIn::Frame> frames = QenFrames(orva);
  if (frames.size() != 1) {
    return Failed("orv-agent got " + std::to_string(frames.size()) + " encryption frames, not one");
  }
  com::dravon::orv::lcp::LcpDpMsg msg;
  if (!msg.ParseFromString(frames[0].payload) || msg.qen_update().added_size() != 1) {
    return Failed("the encryption frame does not hold one added item");
  }
  const qen::LcpQenMsg &got = msg.qen_update().added(0);
  const qen::KeyServerInfoMsg &server = got.key_policy().server();
  if (got.dfw_msg().rule().direction() != 2 || got.key_policy().expire() != 1000 ||
      got.key_policy().op_type() != qen::KeyPolicyConfigMsg::INTEGRITY_ONLY || server.host() != km.Address() ||
      server.port() != km.Port() || server.servercert() != kmPem) {
    return Failed("the item was not rewritten: " + got.ShortDebugString());
  }
  std::printf(
      "encryption: one item for module 2 reached orv-agent in one kind-3 frame of %u bytes, rewritten "
      "(direction %d, expire %u, op_type %d, key server %s:%u with its certificate)\n",
      frames[0].length, got.dfw_msg().rule().direction(), got.key_policy().expire(), got.key_policy().op_type(),
      server.host().c_str(), server.port());

  const std::string policy = "00000000-0000-0051-0000-000000000000";
  if (vantic.WaitForLog("[QEN]: Queued key request for policy " + policy + " version 1 successfully", 0, kWaitMs) < 0) {
    return Failed("no key request queued for policy " + policy);
  }
  if (!km.WaitForRequests(1, std::chrono::milliseconds(kWaitMs))) {
    return Failed("no key request reached the key manager");
  }
  // The daemon hands the keys to its IPsec agent, which installs them, or
  // keeps the policy pending while this host has no local and remote VTEP.
  const std::string outcomes[] = {"[QEN]: Applied key policy to dataplane successfully " + policy,
                                  "[QEN]: Key policy " + policy + " waits for its local and remote VTEP"};
  int outcome = -1;
  for (int waited = 0; outcome < 0 && waited < kWaitMs; waited += 100) {
    for (int i = 0; i < 2 && outcome < 0; ++i) {
      if (vantic.CountLogs(outcomes[i]) > 0) {
        outcome = i;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (outcome < 0) {
    return Failed("the key manager's answer did not reach the IPsec agent");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t fetched = vantic.CountLogs("[QEN]: Fetched the key ");
  if (km.Requests().size() != 1 || fetched != 4 || vantic.CountLogs(outcomes[outcome]) != 1) {
    return Failed(std::to_string(km.Requests().size()) + " key requests, " + std::to_string(fetched) +
                  " keys fetched and " + std::to_string(vantic.CountLogs(outcomes[outcome])) +
                  " applies, not one request, 4 keys and one apply");
  }
  std::printf(
      "encryption: policy %s with 4 tokens made one key request of %zu bytes at the key manager %s:%u over TLS; "
      "its answer gave 4 keys, handed to the IPsec agent (%s)\n",
      policy.c_str(), km.Requests()[0].size(), km.Address().c_str(), km.Port(),
      outcome == 0 ? "installed" : "pending: this host has no VTEP pair");
  return 0;
}

}  // namespace

int main() {
  try {
    return Run();
  } catch (const std::exception &e) {
    return Failed(std::string("stand-in failure: ") + e.what());
  }
}
