// Network encryption from publication to the data plane, inside the
// sandbox: a controller stand-in that plays the master (session Open
// answered, configuration FullSync End) and then publishes, the orv-agent
// stand-in, and vantic with the session, configuration and pub/sub apps.
// The master's reset, one update for module 2 holding two encryption items
// and a barrier must give orv-agent exactly one encryption frame (kind 3),
// whose added items carry the rewritten rules and policies and the key
// server read from the two local files. Each item's policy, one of SHA-1
// integrity only and one of AES-GCM, and its four tokens then make one key
// request at the key-manager stand-in, whose answer's four keys go to the
// IPsec agent: 32-byte keys for SHA-1 (of which HMAC-SHA-1 takes 20) and
// 16-byte keys for GCM (followed by the salt vantic.xml sets). The host's
// VTEP 10.0.0.1 comes from orv-agent's local state; the policies wait for
// their remote VTEP until the master's L2 update names 10.0.0.2, and then
// get their two IPsec policies each in this namespace. A kernel without
// ESP refuses the SAs, and the policies are rolled back; one that has ESP
// keeps them with their SAs. Prints one line for each and exits 0, or
// prints what was missing and exits 1.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ccp_lcp_config.pb.h"
#include "ccp_lcp_l2.pb.h"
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
const uint16_t kL2AppType = 64;
const uint16_t kPigeonAppType = 1027;
const uint32_t kVni = 5000;
const uint32_t kLocalVtep = 0x0A000001;   // 10.0.0.1
const uint32_t kRemoteVtep = 0x0A000002;  // 10.0.0.2
// The two policies: their algorithms, the first token's SPI (which marks
// the outgoing policy and SA), and what the IPsec agent must make of the
// key the key manager grants for them.
struct DemoPolicy {
  uint64_t id;
  qen::KeyPolicyConfigMsg::EncAlgType enc;
  qen::KeyPolicyConfigMsg::MacAlgType mac;
  uint32_t firstSpi;
  const char *name;
  const char *algorithms;
};
const DemoPolicy kPolicies[] = {
    {0x51, qen::KeyPolicyConfigMsg::ENC_NULL, qen::KeyPolicyConfigMsg::MAC_ALG_SHA_160, 0x100, "SHA-1",
     "of a 32-byte key: ecb(cipher_null) takes 0 bytes, hmac(sha1) 20 bytes"},
    {0x52, qen::KeyPolicyConfigMsg::ENC_AES_GCM_128, qen::KeyPolicyConfigMsg::MAC_ALG_SHA_256, 0x200, "GCM",
     "of a 16-byte key: rfc4106(gcm(aes)) takes 16 bytes and the salt"},
};
// This deployment's own GCM salt; it must never show in the log.
const char kGcmSalt[] = "0x1e2d3c4b";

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

// One UPDATE frame of app 'msgType' from the master on 'session'.
Testbed::Bytes UpdateFrame(uint16_t msgType, const std::string &body, uint32_t session) {
  Testbed::FrameFields f;
  f.msgType = msgType;
  f.protocolId = 7;
  f.sessionId = session;
  // A zero byte, then the body.
  f.payload.assign(body.size() + 1, 0);
  std::copy(body.begin(), body.end(), f.payload.begin() + 1);
  return Testbed::BuildFrame(f);
}

// VNI kVni joined on switch 7 with 'vtep' as its one VTEP.
com::dravon::orv::l2::L2UpdateMsg VniWithVtep(uint32_t vtep) {
  namespace l2 = com::dravon::orv::l2;
  l2::L2UpdateMsg msg;
  l2::L2MappingUpdateMsg *entry = msg.add_mapping_update();
  entry->mutable_vn_instance()->set_vni(kVni);
  entry->mutable_vn_instance()->set_transport_switch_id(7);
  entry->add_items()->set_op(l2::L2UpdateMappingItemMsg::ADD);
  l2::L2MappingUpdateMsg *vteps = msg.add_mapping_update();
  vteps->set_type(l2::L2MappingUpdateMsg::VTEP);
  *vteps->mutable_vn_instance() = entry->vn_instance();
  l2::L2UpdateMappingItemMsg *item = vteps->add_items();
  item->set_op(l2::L2UpdateMappingItemMsg::ADD);
  item->mutable_vtep()->mutable_vtep_ip()->set_ipv4(vtep);
  return msg;
}

// What 'command' printed into 'out'; false when it did not run and exit 0.
bool Output(const char *command, std::string *out) {
  out->clear();
  FILE *pipe = popen(command, "r");
  if (pipe == nullptr) {
    return false;
  }
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    out->append(buffer, n);
  }
  return pclose(pipe) == 0;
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
void AddTokens(qen::LcpQenMsg *item, const DemoPolicy &policy) {
  for (uint64_t id = 1; id <= 4; ++id) {
    qen::LcpKeyMsg *key = item->add_key();
    key->mutable_id()->set_left(policy.firstSpi + id);
    key->set_spi(static_cast<uint32_t>(policy.firstSpi - 1 + id));
    key->mutable_policy_id()->set_left(policy.id);
    key->mutable_ticket()->mutable_key_id()->set_left(policy.firstSpi + id);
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
  VanticRunner::WriteFile(kMainConfig,
                          VanticRunner::MainConfig(5,
                                                   AppXml("session") + AppXml("config") + AppXml("vxlan") +
                                                       AppXml("pigeon", "<deduplicate>true</deduplicate>"),
                                                   std::string("<qen><gcmSalt>") + kGcmSalt + "</gcmSalt></qen>"));
  vantic.Start({"-c", kMainConfig});
  for (const char *line : {"start qenMain", "Registering receiver QenReceiver with receiver module id 2",
                           "[QEN]: Opened netlink socket for qen"}) {
    if (vantic.WaitForLog(line, 0, kWaitMs) < 0) {
      return Failed(std::string("no start-up line \"") + line + "\"");
    }
  }

  // orv-agent's local full sync, with the host's VTEP, then the master's
  // configuration full sync open the data-plane gate.
  if (!orva.WaitConns(1, kWaitMs)) {
    return Failed("vantic did not connect to orv-agent");
  }
  com::dravon::orv::lcp::LcpDpMsg localState;
  *localState.mutable_l2_update() = VniWithVtep(kLocalVtep);
  orva.Send(1, localState.SerializeAsString());
  uint32_t session = 0;
  if (!MasterSessionId(master, &session)) {
    return Failed("no session Open at the master");
  }
  if (vantic.WaitForLog("Done dataplane initial full sync after CCP full sync is done", 0, kWaitMs) < 0 ||
      vantic.WaitForLog("Pigeon: Processing connection to controller", 0, kWaitMs) < 0) {
    return Failed("the master session and full sync did not complete");
  }

  std::vector<qen::LcpQenMsg> items;
  for (const DemoPolicy &p : kPolicies) {
    qen::LcpQenMsg item;
    item.mutable_dfw_msg()->mutable_rule()->set_id(static_cast<uint32_t>(p.id));
    item.mutable_dfw_msg()->mutable_rule()->set_direction(com::dravon::orv::firewall::RD_IN);
    item.mutable_key_policy()->mutable_id()->set_left(p.id);
    item.mutable_key_policy()->set_enc_algo(p.enc);
    item.mutable_key_policy()->set_mac_algo(p.mac);
    item.mutable_key_policy()->set_expire(5);
    item.mutable_key_policy()->set_rekey_type(qen::KeyPolicyConfigMsg::REKEY_ROTATE);
    item.mutable_key_policy()->mutable_correlation_id()->set_left(1);
    AddTokens(&item, p);
    items.push_back(item);
  }
  pigeon::PigeonMsg reset, update, barrier;
  reset.mutable_reset();
  update.mutable_update()->set_pub_id(20);
  update.mutable_update()->set_receiver_module_id(2);
  for (const qen::LcpQenMsg &item : items) {
    update.mutable_update()->add_added_items(item.SerializeAsString());
  }
  barrier.mutable_barrier();
  for (const pigeon::PigeonMsg *msg : {&reset, &update, &barrier}) {
    if (!master.Send(UpdateFrame(kPigeonAppType, msg->SerializeAsString(), session))) {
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
  if (!msg.ParseFromString(frames[0].payload) || msg.qen_update().added_size() != 2) {
    return Failed("the encryption frame does not hold two added items");
  }
  for (const qen::LcpQenMsg &got : msg.qen_update().added()) {
    const qen::KeyServerInfoMsg &server = got.key_policy().server();
    const int opType = got.key_policy().enc_algo() == qen::KeyPolicyConfigMsg::ENC_NULL
                           ? qen::KeyPolicyConfigMsg::INTEGRITY_ONLY
                           : qen::KeyPolicyConfigMsg::ENCRYPTION_AND_INTEGRITY;
    if (got.dfw_msg().rule().direction() != 2 || got.key_policy().expire() != 1000 ||
        got.key_policy().op_type() != opType || server.host() != km.Address() || server.port() != km.Port() ||
        server.servercert() != kmPem) {
      return Failed("the item was not rewritten: " + got.ShortDebugString());
    }
  }
  const qen::KeyServerInfoMsg &server = msg.qen_update().added(0).key_policy().server();
  std::printf(
      "encryption: two items for module 2 reached orv-agent in one kind-3 frame of %u bytes, rewritten "
      "(direction 2, expire 1000, op_type integrity-only for null encryption, key server %s:%u with its "
      "certificate)\n",
      frames[0].length, server.host().c_str(), server.port());

  std::vector<std::string> ids;
  for (const DemoPolicy &p : kPolicies) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-%04x-0000-000000000000", static_cast<unsigned>(p.id));
    ids.push_back(id);
  }
  for (const std::string &id : ids) {
    if (vantic.WaitForLog("[QEN]: Queued key request for policy " + id + " version ", 0, kWaitMs) < 0) {
      return Failed("no key request queued for policy " + id);
    }
  }
  if (!km.WaitForRequests(2, std::chrono::milliseconds(kWaitMs))) {
    return Failed("no two key requests reached the key manager");
  }
  // The host has its own VTEP but no remote one yet: the IPsec agent keeps
  // the policies pending.
  for (const std::string &id : ids) {
    const std::string pending = "[QEN]: Key policy " + id + " waits for its local and remote VTEP";
    if (vantic.WaitForLog(pending, 0, kWaitMs) < 0) {
      return Failed("the key manager's answer did not leave policy " + id + " waiting for its remote VTEP");
    }
  }
  const size_t fetched = vantic.CountLogs("[QEN]: Fetched the key ");
  if (km.Requests().size() != 2 || fetched != 8 || vantic.CountLogs("Created ipsec") != 0) {
    return Failed(std::to_string(km.Requests().size()) + " key requests and " + std::to_string(fetched) +
                  " keys fetched before the remote VTEP, not two requests and 8 keys without IPsec objects");
  }

  // The master's L2 update names the remote VTEP: the pending policy is
  // applied between the two.
  const size_t before = vantic.LogCount();
  if (!master.Send(UpdateFrame(kL2AppType, VniWithVtep(kRemoteVtep).SerializeAsString(), session))) {
    return Failed("the master could not send its L2 update");
  }
  std::string outcomeText;
  for (size_t k = 0; k < ids.size(); ++k) {
    const DemoPolicy &p = kPolicies[k];
    const std::string &id = ids[k];
    const std::string pair = std::to_string(kLocalVtep) + " " + std::to_string(kRemoteVtep) + " " + id;
    const std::string reversed = std::to_string(kRemoteVtep) + " " + std::to_string(kLocalVtep) + " " + id;
    // The inbound policy of the second one exists already (the first
    // made it) unless the first one's was rolled back.
    for (const std::string &line :
         {"[QEN]: Created ipsec outgoing policy " + pair, "[QEN]: Created ipsec incoming policy " + reversed + " ",
          "[QEN]: ipsec sa algorithms of policy " + id + " " + p.algorithms}) {
      if (vantic.WaitForLog(line, before, kWaitMs) < 0) {
        return Failed("no \"" + line + "\" after the remote VTEP came");
      }
    }
    const std::string outcomes[] = {"[QEN]: Failed to create ipsec sa -1, delete resp policy " + id,
                                    "[QEN]: Applied key policy to dataplane successfully " + id};
    int outcome = -1;
    for (int waited = 0; outcome < 0 && waited < kWaitMs; waited += 50) {
      for (int i = 0; i < 2 && outcome < 0; ++i) {
        if (vantic.CountLogs(outcomes[i], before) > 0) {
          outcome = i;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (outcome < 0) {
      return Failed("the SA step of policy " + id + " neither failed nor succeeded");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (vantic.CountLogs("[QEN]: Created ipsec outgoing policy " + pair, before) != 1) {
      return Failed("policy " + id + " was applied more than once");
    }
    // Rolled back, the policies are gone; installed, the outgoing one is
    // there under the first SPI's mark, beside its SAs.
    char mark[32];
    std::snprintf(mark, sizeof mark, "mark 0x%x/0xffffffff", p.firstSpi);
    std::string policies, states;
    if (!Output("ip xfrm policy list", &policies) || !Output("ip xfrm state list", &states)) {
      return Failed("ip xfrm could not list this namespace's IPsec objects");
    }
    const bool marked = policies.find(mark) != std::string::npos;
    if (outcome == 0 && marked) {
      return Failed("the refused SA left the outgoing policy of " + id + " in place");
    }
    if (outcome == 1 && (!marked || states.find("proto esp") == std::string::npos)) {
      return Failed("the applied policy " + id + " has no outgoing policy or SA in the kernel");
    }
    char line[512];
    std::snprintf(line, sizeof line, "%s policy %s: the IPsec agent's SA %s; then %s", p.name, id.c_str(), p.algorithms,
                  outcome == 0 ? "its IPsec policies were created and, as this kernel refuses ESP SAs, rolled back"
                               : "its IPsec policies and SAs were installed");
    outcomeText += std::string("\n  ") + line;
  }
  // Its digits, with or without the 0x.
  if (vantic.CountLogs(std::string(kGcmSalt).substr(2)) != 0) {
    return Failed("the GCM salt reached the log");
  }
  std::printf(
      "encryption: 2 policies with 4 tokens each made two key requests (%zu and %zu bytes) at the key manager %s:%u "
      "over TLS; their answers gave 4 keys each, pending until the master's L2 update named remote VTEP 10.0.0.2 "
      "beside local 10.0.0.1:%s\n",
      km.Requests()[0].size(), km.Requests()[1].size(), km.Address().c_str(), km.Port(), outcomeText.c_str());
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
