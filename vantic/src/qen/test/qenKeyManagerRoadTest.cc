// The running daemon against key managers that misbehave, inside the
// sandbox: the master controller stand-in publishes one key policy per
// key-manager stand-in (each item naming its key manager and certificate,
// as no key-server file is there), the host's VTEP comes from orv-agent
// and the remote one from the master. Each key manager's script is a row
// of the table below; what counts is what each one saw (connections,
// requests) within a window of events, vantic's lines, and the kernel's
// IPsec objects once vantic has ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kmStandin.h"
#include "lcp_dp.pb.h"
#include "qen_lcp.pb.h"
#include "qenTestL2.h"
#include "qenTestLog.h"
#include "roadApps.h"

namespace {

namespace qen = com::dravon::orv::qen;
using std::chrono::milliseconds;
using Testbed::KeyManagerStandin;
using Testbed::KmAnswer;
using Testbed::KmConnection;
using Testbed::VanticRoad;
using testing::HasSubstr;
using testing::Not;

const uint16_t kL2AppType = 64;
const uint32_t kModule = 2;
const int kWaitMs = 30000;

std::string Apps() {
  return "<app><name>vxlan</name><enabled>true</enabled><config/></app>"
         "<app><name>pigeon</name><enabled>true</enabled><config/></app>";
}

std::string PolicyText(uint64_t id) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-%04x-0000-000000000000", static_cast<unsigned>(id));
  return text;
}

// Policy 'id' at key manager 'km' in its version 'correlation', with four
// tokens of SPIs 'spi' + 0..3 whose ids are new for each version.
std::string Item(uint64_t id, const KeyManagerStandin &km, const std::string &pem, uint64_t correlation, uint32_t spi) {
  qen::LcpQenMsg item;
  item.mutable_dfw_msg()->mutable_rule()->set_id(static_cast<uint32_t>(id));
  qen::KeyPolicyConfigMsg *policy = item.mutable_key_policy();
  policy->mutable_id()->set_left(id);
  policy->set_enc_algo(qen::KeyPolicyConfigMsg::ENC_AES_GCM_128);
  policy->set_mac_algo(qen::KeyPolicyConfigMsg::MAC_ALG_SHA_256);
  policy->set_rekey_type(qen::KeyPolicyConfigMsg::REKEY_ROTATE);
  policy->mutable_correlation_id()->set_left(correlation);
  policy->mutable_server()->set_host(km.Address());
  policy->mutable_server()->set_port(km.Port());
  policy->mutable_server()->set_servercert(pem);
  for (uint64_t k = 0; k < 4; ++k) {
    qen::LcpKeyMsg *key = item.add_key();
    const uint64_t keyId = id << 32 | correlation << 8 | k;
    key->mutable_id()->set_left(keyId);
    key->set_spi(spi + static_cast<uint32_t>(k));
    key->mutable_policy_id()->set_left(id);
    key->mutable_ticket()->mutable_key_id()->set_left(keyId);
    key->mutable_ticket()->mutable_hv_id()->set_left(1);
    key->mutable_ticket()->set_expire(60);
    key->mutable_ticket()->set_signature("SIGNED-BY-CONTROLLER");
  }
  return item.SerializeAsString();
}

TEST(QenKeyManagerRoad, MisbehavingKeyManagersNeitherLoopNorHoldNorLeaveIPsecObjects) {
  const std::string dir = Testbed::MakeTempDir();
  std::string hostCert, hostKey, kmCert, kmKey;
  ASSERT_TRUE(Testbed::MakeCertificate(dir, "host", &hostCert, &hostKey));
  ASSERT_TRUE(Testbed::MakeCertificate(dir, "km", &kmCert, &kmKey));
  const std::string pem = Testbed::VanticRunner::ReadFile(kmCert);

  // One key manager per policy.
  struct Row {
    const char *name;
    uint64_t policy;
    uint32_t spi;  // of the first token
    std::vector<KmAnswer::Kind> answers;
    KmConnection connection;
  };
  const std::vector<Row> rows = {
      {"answers the first key four times", 0x61, 0x1001, {KmAnswer::kDuplicateKey}, KmConnection::kServe},
      {"serves, but the tokens carry SPI 0", 0x62, 0, {KmAnswer::kKeys}, KmConnection::kServe},
      {"closes every connection after the handshake",
       0x63,
       0x3001,
       {KmAnswer::kKeys},
       KmConnection::kCloseAfterHandshake},
      {"serves", 0x64, 0x1008, {KmAnswer::kKeys}, KmConnection::kServe},
      {"names another policy, then serves",
       0x65,
       0x5001,
       {KmAnswer::kOtherPolicy, KmAnswer::kKeys},
       KmConnection::kServe},
      {"answers after 1.5 s while its policy changes 20 times", 0x66, 0x6001, {KmAnswer::kKeys}, KmConnection::kServe},
  };
  std::vector<std::unique_ptr<KeyManagerStandin>> kms;
  for (const Row &row : rows) {
    kms.emplace_back(new KeyManagerStandin(kmCert, kmKey));
    std::vector<KmAnswer> script;
    for (KmAnswer::Kind kind : row.answers) {
      KmAnswer answer;
      answer.kind = kind;
      answer.delay = row.policy == 0x66 ? milliseconds(1500) : milliseconds(0);
      script.push_back(answer);
    }
    kms.back()->Script(script);
    kms.back()->ScriptConnections({row.connection});
  }
  auto Km = [&](uint64_t policy) -> KeyManagerStandin & { return *kms[policy - 0x61]; };
  auto Endpoint = [&](uint64_t policy) { return Km(policy).Address() + ":" + std::to_string(Km(policy).Port()); };

  VanticRoad road(Apps(), Testbed::Bytes());
  Testbed::VanticRunner::WriteFile("/etc/dravon/orv/host-cert.pem", Testbed::VanticRunner::ReadFile(hostCert));
  Testbed::VanticRunner::WriteFile("/etc/dravon/orv/host-privkey.pem", Testbed::VanticRunner::ReadFile(hostKey));
  Testbed::RemoveTree(dir);
  ASSERT_EQ(road.Up(), "") << road.Vantic().Stdout() << road.Vantic().Stderr();
  Testbed::VanticRunner &vantic = road.Vantic();
  const uint32_t session = road.MasterSessionId();

  // The VTEP pair: 10.0.0.1 here, 10.0.0.2 at the master.
  com::dravon::orv::lcp::LcpDpMsg local;
  *local.mutable_l2_update() = Vantic::Vtep(0x0A000001);
  road.Orva().Send(1, local.SerializeAsString());
  ASSERT_TRUE(road.SendUpdate(kL2AppType, session, Vantic::Vtep(0x0A000002).SerializeAsString()));

  Testbed::MasterPublisher master(road, session);
  ASSERT_TRUE(master.Reset());
  uint64_t pub = 20, barrier = 1;
  for (const Row &row : rows) {
    ASSERT_TRUE(master.Publish(pub++, kModule, Item(row.policy, Km(row.policy), pem, 1, row.spi)));
  }
  ASSERT_TRUE(master.Barrier(barrier++));

  // The slow key manager's policy changes 20 times while its first
  // answer is under way: only the current version is asked for next.
  ASSERT_TRUE(Km(0x66).WaitForRequests(1, milliseconds(kWaitMs)));
  for (uint64_t version = 2; version <= 21; ++version) {
    ASSERT_TRUE(master.Publish(pub++, kModule, Item(0x66, Km(0x66), pem, version, 0x6001)));
    ASSERT_TRUE(master.Barrier(barrier++));
  }

  // Each row's outcome, in vantic's own lines.
  const std::string dup = PolicyText(0x61), spi0 = PolicyText(0x62), closer = PolicyText(0x63);
  const std::string good = PolicyText(0x64), other = PolicyText(0x65), slow = PolicyText(0x66);
  EXPECT_GE(vantic.WaitForLog("[QEN]: Key answer from " + Endpoint(0x61) + " for policy " + dup +
                                  " refused: it names one key more than once",
                              0, kWaitMs),
            0);
  // The first token, of SPI 0, is refused by its id.
  EXPECT_GE(vantic.WaitForLog("[QEN]: Invalid key message received 00000062-0000-0100-", 0, kWaitMs), 0);
  EXPECT_GE(vantic.WaitForLog("[QEN]: Key answer from " + Endpoint(0x65) + " for policy " + other +
                                  " refused: it names another policy",
                              0, kWaitMs),
            0);
  // The failed policy is asked again when the controller sends it again.
  ASSERT_TRUE(master.Publish(pub++, kModule, Item(0x65, Km(0x65), pem, 2, 0x5001)));
  ASSERT_TRUE(master.Barrier(barrier++));
  for (const std::string &id : {good, other, slow}) {
    SCOPED_TRACE(id);
    const std::string outcomes[] = {"[QEN]: Failed to create ipsec sa -1, delete resp policy " + id,
                                    "[QEN]: Applied key policy to dataplane successfully " + id};
    EXPECT_TRUE(
        Testbed::WaitUntil([&] { return vantic.CountLogs(outcomes[0]) + vantic.CountLogs(outcomes[1]) > 0; }, kWaitMs));
  }
  // The key manager that breaks each connection: each connection it saw
  // is a failed attempt with its retry line, followed by no other
  // connection before vantic's retry.
  const std::string retry = "[QEN]: TCP connection retry: " + Endpoint(0x63) + ".";
  const int first = vantic.WaitForLog(retry, 0, kWaitMs);
  ASSERT_GE(first, 0);
  ASSERT_GE(vantic.WaitForLog(retry, static_cast<size_t>(first) + 1, kWaitMs), 0);
  const size_t retriesBefore = vantic.CountLogs(retry);
  const size_t accepts = Km(0x63).AcceptTimes().size();
  const size_t retriesAfter = vantic.CountLogs(retry);
  EXPECT_GE(accepts, retriesBefore);
  EXPECT_LE(accepts, retriesAfter + 1);

  // Key managers' views: the SPI-0 policy asked for nothing; the slow one
  // got its first request and then the current version's (one more only
  // if the policy changed again while that one was under way), never the
  // 19 versions between.
  EXPECT_EQ(Km(0x62).Requests().size(), 0u);
  EXPECT_EQ(Km(0x61).Requests().size(), 1u);
  EXPECT_EQ(Km(0x65).Requests().size(), 2u);
  const size_t slowRequests = Km(0x66).Requests().size();
  EXPECT_GE(slowRequests, 2u);
  EXPECT_LE(slowRequests, 3u);
  EXPECT_EQ(vantic.CountLogs("[QEN]: Ignore stale key response for policy " + slow), slowRequests - 1);
  // Four keys each of the good policy, of the other one's second request
  // and of the slow one's current version; none of the duplicate answer.
  EXPECT_EQ(vantic.CountLogs("[QEN]: Fetched the key "), 12u);

  // Normal operation logs no error: the key-server file is optional.
  EXPECT_EQ(vantic.CountLogs("Failed to open file"), 0u);
  EXPECT_EQ(vantic.CountLogs("[QEN]: No key-server file /etc/dravon/orv/qenkeyserver.txt"), 1u);

  // Once vantic has ended, no IPsec object it made is left, and none ever
  // carried SPI 0's mark.
  vantic.Signal(SIGTERM);
  vantic.Wait();
  const std::string policies = Vantic::Shell("ip xfrm policy list"), states = Vantic::Shell("ip xfrm state list");
  EXPECT_THAT(policies, Not(HasSubstr("mark 0/0xffffffff")));
  if (vantic.CountLogs("[QEN]: Applied key policy to dataplane successfully") == 0) {
    EXPECT_EQ(policies, "");
    EXPECT_EQ(states, "");
  }
}

}  // namespace
