// Network encryption from publication to the kernel request, for every
// pair of algorithms a key policy may name: the encryption module takes one
// published update with one item per pair, the key policer asks the
// key-manager stand-in over TLS for the keys of each, and the IPsec agent
// turns each answer into SA requests, read back from a fake kernel. The
// keys are as long as the key manager makes them for the request, so each
// attribute must take its own share of them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/xfrm.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cpDomain/pigeon/pigeonApp.h"
#include "ctrlStandin.h"
#include "framework/logger.h"
#include "kmStandin.h"
#include "netlinkFakeKernel.h"
#include "qenTestL2.h"
#include "qen/qenIPSecAgent.h"
#include "qen/qenKeyClient.h"
#include "qen/qenMain.h"
#include "qen_lcp.pb.h"
#include "stateCache/stateCache.h"
#include "stateCache/stateCacheL2Table.h"

namespace Vantic {
namespace {

using com::dravon::orv::qen::KeyPolicyConfigMsg;
using com::dravon::orv::qen::LcpQenMsg;
using test::Bytes;
using test::FakeKernel;
using test::SeenRequest;
using testing::ElementsAreArray;

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fake kernel behind a lock: the key-manager client's thread sends
// while the test reads.
class LockedKernel : public NetlinkTransport {
 public:
  int Open() override { return 0; }
  void Close() override {}
  int Send(const void *data, size_t size) override {
    std::lock_guard<std::mutex> lock(mu_);
    int result = kernel_.Send(data, size);
    cv_.notify_all();
    return result;
  }
  ssize_t Receive(uint8_t *buffer, size_t size, Received *received) override {
    std::lock_guard<std::mutex> lock(mu_);
    return kernel_.Receive(buffer, size, received);
  }
  // The requests, once 'n' SA requests have come (or after 60 s).
  std::vector<SeenRequest> WaitForSas(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return Sas() >= n; });
    return kernel_.Seen();
  }

 private:
  size_t Sas() const {
    size_t count = 0;
    for (const SeenRequest &r : kernel_.Seen()) count += r.header.nlmsg_type == XFRM_MSG_NEWSA;
    return count;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  FakeKernel kernel_;
};

// The SPI of the first of pair 'k''s four tokens: the one its SAs carry.
uint32_t FirstSpi(size_t k) { return static_cast<uint32_t>(0x1000 * (k + 1) + 1); }

// One published item of pair 'k': its policy and four tokens.
LcpQenMsg Item(size_t k, int enc, int mac) {
  LcpQenMsg item;
  KeyPolicyConfigMsg *policy = item.mutable_key_policy();
  policy->mutable_id()->set_left(0x5000 + k);
  policy->set_enc_algo(static_cast<KeyPolicyConfigMsg::EncAlgType>(enc));
  policy->set_mac_algo(static_cast<KeyPolicyConfigMsg::MacAlgType>(mac));
  policy->set_rekey_type(KeyPolicyConfigMsg::REKEY_ROTATE);
  policy->mutable_correlation_id()->set_left(1);
  for (uint64_t j = 0; j < 4; ++j) {
    com::dravon::orv::qen::LcpKeyMsg *key = item.add_key();
    key->mutable_id()->set_left(0x100 * (k + 1) + j);
    key->set_spi(FirstSpi(k) + static_cast<uint32_t>(j));
    *key->mutable_policy_id() = policy->id();
    key->mutable_ticket()->mutable_key_id()->set_left(0x100 * (k + 1) + j);
    key->mutable_ticket()->mutable_hv_id()->set_left(1);
    key->mutable_ticket()->set_expire(60);
    key->mutable_ticket()->set_signature("SIGNED");
  }
  return item;
}

class QenEncryptionRoadTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Logger::outputToConsole = true;
    Logger::logLevel = LVL_INFO;
    StateCache::createInstance();
    QenKeyClient::createInstance();
  }

  void SetUp() override {
    root_ = Testbed::MakeTempDir();
    std::string hostCert, hostKey, kmKey;
    ASSERT_TRUE(Testbed::MakeCertificate(root_, "host", &hostCert, &hostKey));
    ASSERT_TRUE(Testbed::MakeCertificate(root_, "km", &kmCert_, &kmKey));
    ASSERT_TRUE(QenKeyClient::getInstance()->UpdateSslContext(hostKey, hostCert));
    km_.reset(new Testbed::KeyManagerStandin(kmCert_, kmKey));
    std::filesystem::create_directories(root_ + "/etc/dravon/orv");
    std::ofstream(root_ + QenFilePaths::kKeyServerFile) << km_->Address() << "\n" << km_->Port() << "\n";
    std::ofstream(root_ + QenFilePaths::kCertFile) << ReadFile(kmCert_);
    table_ = new StateCacheL2Table;
    table_->AtomicUpdateLocalL2CacheByOrvL2(Vtep(0x0a000001), true);
    table_->AtomicUpdateRemoteL2CacheByOrvL2(Vtep(0x0a000002), true, false);
  }
  void TearDown() override {
    // No key answer may reach the policer once the module goes.
    QenKeyClient::getInstance()->SetKeyCallback(nullptr);
    module_.reset();
    app_.reset();
    km_.reset();
    Testbed::RemoveTree(root_);
  }

  // The module, its IPsec agent on 'kernel' with 'settings'.
  void Start(LockedKernel *kernel, QenIPSecSettings settings = QenIPSecSettings()) {
    std::unique_ptr<QenPolicyAgent> agent(
        new QenIPSecAgent(std::unique_ptr<NetlinkTransport>(kernel), table_, settings));
    app_.reset(new PigeonApp());
    module_.reset(new QenMain(app_, QenFilePaths::Under(root_), std::move(agent)));
  }
  void Publish(const std::vector<LcpQenMsg> &items) {
    PigeonUpdateContainer update;
    for (const LcpQenMsg &item : items)
      update.InsertAdded(ItemRegistry::getInstance().Intern(item.SerializeAsString()));
    module_->Receiver().OnUpdate(Uuid(), PigeonProto::AtomicUpdateVersionMsg(), update);
  }

  std::string root_, kmCert_;
  std::unique_ptr<Testbed::KeyManagerStandin> km_;
  boost::intrusive_ptr<StateCacheL2Table> table_;
  boost::intrusive_ptr<PigeonApp> app_;
  boost::intrusive_ptr<QenMain> module_;
};

// What one algorithm attribute of an SA must hold.
struct Attr {
  uint16_t type;
  const char *name;
  uint32_t keyBits;
  size_t keyBytes;  // of the key, behind the 68- or 72-byte head
};

// The SA requests of pair 'k' among 'seen'.
std::vector<SeenRequest> SasOf(const std::vector<SeenRequest> &seen, size_t k) {
  std::vector<SeenRequest> out;
  for (const SeenRequest &r : seen) {
    if (r.header.nlmsg_type == XFRM_MSG_NEWSA && ntohl(r.Body<xfrm_usersa_info>().id.spi) == FirstSpi(k)) {
      out.push_back(r);
    }
  }
  return out;
}

// The key the stand-in grants first in each answer: byte i is 7 i + 1.
Bytes GrantedKey(size_t n) {
  Bytes key(n);
  for (size_t i = 0; i < n; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  return key;
}

TEST_F(QenEncryptionRoadTest, EveryAlgorithmPairGetsKeysOfItsLengths) {
  const uint16_t AEAD = XFRMA_ALG_AEAD, CRYPT = XFRMA_ALG_CRYPT, AUTH = XFRMA_ALG_AUTH;
  const Attr gcm = {AEAD, "rfc4106(gcm(aes))", 160, 16};
  const Attr gmac = {AEAD, "rfc4543(gcm(aes))", 160, 16};
  const Attr null = {CRYPT, "ecb(cipher_null)", 0, 0};
  const Attr macs[] = {
      {AUTH, "rfc4543(gcm(aes))", 160, 20}, {AUTH, "hmac(sha1)", 160, 20}, {AUTH, "hmac(sha256)", 256, 32}};
  const Attr ciphers[] = {
      {CRYPT, "cbc(aes)", 128, 16}, {CRYPT, "cbc(blowfish)", 128, 16}, {CRYPT, "cbc(des3_ede)", 192, 24}};
  struct Pair {
    int enc, mac;
    std::vector<Attr> attrs;
  };
  std::vector<Pair> pairs;
  for (int mac = 1; mac <= 3; ++mac) {
    // GCM carries its own integrity: the MAC value does not count.
    pairs.push_back({KeyPolicyConfigMsg::ENC_AES_GCM_128, mac, {gcm}});
    if (mac == KeyPolicyConfigMsg::MAC_ALG_AES_GCM_128) {
      pairs.push_back({KeyPolicyConfigMsg::ENC_NULL, mac, {gmac}});
    } else {
      pairs.push_back({KeyPolicyConfigMsg::ENC_NULL, mac, {null, macs[mac - 1]}});
    }
    for (int enc = 3; enc <= 5; ++enc) pairs.push_back({enc, mac, {ciphers[enc - 3], macs[mac - 1]}});
  }
  LockedKernel *kernel = new LockedKernel;
  Start(kernel);
  std::vector<LcpQenMsg> items;
  for (size_t k = 0; k < pairs.size(); ++k) items.push_back(Item(k, pairs[k].enc, pairs[k].mac));
  Publish(items);
  std::vector<SeenRequest> seen = kernel->WaitForSas(2 * pairs.size());

  for (size_t k = 0; k < pairs.size(); ++k) {
    const Pair &p = pairs[k];
    SCOPED_TRACE("encryption " + std::to_string(p.enc) + ", integrity " + std::to_string(p.mac));
    std::vector<SeenRequest> sas = SasOf(seen, k);
    // The outbound SA and the inbound one, with the same algorithms.
    ASSERT_EQ(sas.size(), 2u);
    for (const SeenRequest &sa : sas) {
      ASSERT_GE(sa.attributes.size(), 1 + p.attrs.size());
      EXPECT_EQ(sa.attributes[0].first, XFRMA_MARK);
      for (size_t i = 0; i < p.attrs.size(); ++i) {
        const Attr &want = p.attrs[i];
        const Bytes &payload = sa.attributes[1 + i].second;
        EXPECT_EQ(sa.attributes[1 + i].first, want.type);
        EXPECT_STREQ(reinterpret_cast<const char *>(payload.data()), want.name);
        EXPECT_EQ(reinterpret_cast<const xfrm_algo *>(payload.data())->alg_key_len, want.keyBits);
        const bool aead = want.type == XFRMA_ALG_AEAD;
        const size_t head = aead ? 72 : 68;
        ASSERT_EQ(payload.size(), head + want.keyBytes + (aead ? 4 : 0));
        EXPECT_THAT(Bytes(payload.begin() + head, payload.begin() + head + want.keyBytes),
                    ElementsAreArray(GrantedKey(want.keyBytes)));
        if (aead) {
          EXPECT_THAT(Bytes(payload.end() - 4, payload.end()), ElementsAreArray({0x7a, 0x5c, 0x13, 0xe9}));
        }
      }
    }
  }
}

}  // namespace
}  // namespace Vantic
