// The IPsec agent against a fake kernel and its own L2 table: the bytes of
// each request, the VTEP pair it picks (or waits for), the algorithm
// attributes, the kernel's refusals, deletes and the start-up flush.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <boost/property_tree/ptree.hpp>
#include <google/protobuf/text_format.h>
#include <linux/xfrm.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/logger.h"
#include "netlinkFakeKernel.h"
#include "qen/qenIPSecAgent.h"
#include "qen_common.pb.h"
#include "qenTestLog.h"
#include "stateCache/stateCacheL2Table.h"

namespace Vantic {
namespace {

using com::dravon::orv::qen::KeyPolicyConfigMsg;
using test::Bytes;
using test::FakeKernel;
using test::SeenRequest;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;

// The policy id as the agent prints it; the log checks below look for it behind the addresses.
const char kId[] = "00000000-0000-0007-0000-000000000008";
// Log lines print addresses as decimal numbers in host order, so this one shows up as 167772161
// and the remote one as 167772162.
const uint32_t kLocal = 0x0a000001;   // 10.0.0.1
const uint32_t kRemote = 0x0a000002;  // 10.0.0.2
// The 32 bytes all differ, so a key copied from any offset but the front, or with bytes out of
// order, fails the comparison.
const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Each text is spliced in between the braces of a vtep message, so an empty text yields an item
// whose vtep has no address at all.
std::string VtepItems(const std::vector<std::string> &ips) {
  std::string items;
  for (const std::string &ip : ips) items += " items { op: ADD vtep { " + ip + " } }";
  return items;
}

// One VNI with VTEP items; each text is the inside of a vtep message.
com::dravon::orv::l2::L2UpdateMsg VtepUpdate(const std::vector<std::string> &vteps) {
  // Two mapping updates name the same VNI: the first, without a type, adds it with a plain item,
  // and the second, of type VTEP, carries the addresses.
  std::string text =
      "mapping_update { vn_instance { transport_switch_id: 10 vni: 1 } items { op: ADD } }"
      " mapping_update { type: VTEP vn_instance { transport_switch_id: 10 vni: 1 }" +
      VtepItems(vteps) + " }";
  com::dravon::orv::l2::L2UpdateMsg msg;
  // A non-fatal check, since this function returns a value: a text that does not parse marks the
  // test as failed, but the message is still returned.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &msg));
  return msg;
}

// The address goes in as a host-order decimal: 0x0a000001 gives "vtep_ip { ipv4: 167772161 }".
std::string Ip(uint32_t address) { return "vtep_ip { ipv4: " + std::to_string(address) + " }"; }

// Builds a policy with one key and no VTEP pair; a successful apply fills the pair in. keyLen must
// not exceed the 32 bytes of kKey.
QenKeyPolicy Policy(int32_t enc = KeyPolicyConfigMsg::ENC_AES_GCM_128,
                    int32_t mac = KeyPolicyConfigMsg::MAC_ALG_SHA_256, size_t keyLen = 16) {
  QenKeyPolicy policy;
  policy.id = kId;
  policy.encAlgo = enc;
  policy.macAlgo = mac;
  QenKey key;
  // The SPI and the outbound mark that the tests compare with 0x100, or 256 in log lines, come
  // from here.
  key.spi = 0x100;
  key.keyData.Assign(kKey, keyLen);
  policy.keys.push_back(key);
  return policy;
}

std::vector<uint16_t> Types(const std::vector<SeenRequest> &seen) {
  std::vector<uint16_t> types;
  for (const SeenRequest &r : seen) types.push_back(r.header.nlmsg_type);
  return types;
}

// Copies instead of casting, because the bytes need not be aligned for T. A payload shorter than T
// leaves the rest of the value zero, and a longer one is cut, so neither side is overrun.
template <typename T>
T As(const Bytes &bytes) {
  T value{};
  std::memcpy(&value, bytes.data(), std::min(sizeof value, bytes.size()));
  return value;
}

// A policy as a dump lists it: a whole-host selector from 'saddr' to
// 'daddr', with an ESP template of 'reqid' and SPI 'markValue' when reqid is
// not 0, and the mark 'markValue' when that is not 0.
Bytes PolicyBytes(uint32_t saddr, uint32_t daddr, uint8_t dir, int reqid, uint32_t markValue) {
  xfrm_userpolicy_info info{};
  info.sel.saddr.a4 = htonl(saddr);
  info.sel.daddr.a4 = htonl(daddr);
  info.sel.family = AF_INET;
  // Prefix lengths of 32 make both ends single hosts, the form of selector the agent's own
  // policies have.
  info.sel.prefixlen_d = info.sel.prefixlen_s = 32;
  info.dir = dir;
  Bytes bytes = test::NetlinkBytes(XFRM_MSG_NEWPOLICY, 0, &info, sizeof info);
  // The reqid in the template tells owners apart: the agent uses 1, and the tests give 2 to other
  // IPsec users. Without a template the policy carries no owner, like the agent's own inbound
  // policy.
  if (reqid != 0) {
    xfrm_user_tmpl tmpl{};
    tmpl.id.proto = IPPROTO_ESP;
    tmpl.reqid = static_cast<uint32_t>(reqid);
    tmpl.id.spi = htonl(markValue);
    test::AppendAttribute(bytes, XFRMA_TMPL, &tmpl, sizeof tmpl);
  }
  if (markValue != 0) {
    xfrm_mark mark{markValue, 0xffffffff};
    test::AppendAttribute(bytes, XFRMA_MARK, &mark, sizeof mark);
  }
  return bytes;
}

// Each test gets a new fake kernel, L2 table and opened agent. Tests feed the table, call the
// agent and then read the requests and objects the kernel recorded. The sequence counter and the
// configured settings are not part of the fixture and live on between tests.
class QenIPSecAgentTest : public testing::Test {
 protected:
  // Many checks look for log text, some of it at info level, so console output and the verbose
  // level are switched on before the first test.
  static void SetUpTestSuite() {
    Logger::outputToConsole = true;
    Logger::logLevel = LVL_VERBOSE;
  }
  // The agent takes ownership of the kernel, and kernel_ stays behind as a plain pointer for
  // looking inside. The kernel must therefore be made before the agent, and must not be deleted
  // here.
  QenIPSecAgentTest() : kernel_(new FakeKernel), table_(new StateCacheL2Table) {
    agent_.reset(new QenIPSecAgent(std::unique_ptr<NetlinkTransport>(kernel_), table_));
    EXPECT_EQ(agent_->Open(), 0);
  }
  ~QenIPSecAgentTest() override { agent_->Close(); }

  void SetVteps(const std::vector<std::string> &local, const std::vector<std::string> &remote) {
    table_->AtomicUpdateLocalL2CacheByOrvL2(VtepUpdate(local), true);
    table_->AtomicUpdateRemoteL2CacheByOrvL2(VtepUpdate(remote), true, false);
  }
  // The policy is passed by reference because apply writes the chosen VTEP pair into it. A test
  // that deletes later must hand over the same object, or the delete finds nothing installed.
  int Apply(QenKeyPolicy &policy, std::string *log = nullptr) {
    int result = 0;
    std::string text = Logged([&] { result = agent_->ApplyKeyPolicy(policy); });
    if (log) *log = text;
    return result;
  }

  // Owned by agent_, so it is valid only as long as the agent lives.
  FakeKernel *kernel_;
  boost::intrusive_ptr<StateCacheL2Table> table_;
  std::unique_ptr<QenIPSecAgent> agent_;
};

// Follows one apply down to the bytes: outbound policy, inbound policy, outbound SA, inbound SA,
// in that order.
TEST_F(QenIPSecAgentTest, GcmPolicyBecomesTwoPoliciesAndTwoSAs) {
  SetVteps({Ip(kLocal)}, {Ip(kRemote)});
  QenKeyPolicy policy = Policy();
  std::string log;
  // This is the number the next request will carry, so it has to be read before the apply. The
  // four requests then take firstSeq to firstSeq + 3.
  const uint32_t firstSeq = NetlinkNextSeq();
  ASSERT_EQ(Apply(policy, &log), 0);
  EXPECT_THAT(log, HasSubstr(std::string("[QEN]: Created ipsec outgoing policy 167772161 167772162 ") + kId));
  // The closing "false" says that the inbound policy was not there before; when the kernel answers
  // EEXIST the line ends in "true".
  EXPECT_THAT(log,
              HasSubstr(std::string("[QEN]: Created ipsec incoming policy 167772162 167772161 ") + kId + " false"));
  EXPECT_THAT(log, HasSubstr(std::string("[QEN]: Created ipsec incoming sa 167772162 167772161 ") + kId));
  EXPECT_THAT(log, HasSubstr("[QEN]: Applied key policies count = 1"));
  // Apply leaves the pair it used in the policy, and a later delete goes by this pair instead of
  // the table.
  EXPECT_EQ(policy.localVtep, kLocal);
  EXPECT_EQ(policy.remoteVtep, kRemote);

  std::vector<SeenRequest> seen = kernel_->Seen();
  ASSERT_THAT(Types(seen), ElementsAreArray({XFRM_MSG_NEWPOLICY, XFRM_MSG_NEWPOLICY, XFRM_MSG_NEWSA, XFRM_MSG_NEWSA}));
  for (size_t i = 0; i < seen.size(); ++i) {
    // 0x0005 is NLM_F_REQUEST (1) with NLM_F_ACK (4), so the kernel confirms each request and a
    // refusal can be tied to its step.
    EXPECT_EQ(seen[i].header.nlmsg_flags, 0x0005);
    EXPECT_EQ(seen[i].header.nlmsg_pid, 0u);
    EXPECT_EQ(seen[i].header.nlmsg_seq, firstSeq + i);
  }

  // Outbound policy: selector local -> remote, one template, the SPI mark.
  EXPECT_EQ(seen[0].header.nlmsg_len, 184u + 4 + sizeof(xfrm_user_tmpl) + 4 + sizeof(xfrm_mark));
  xfrm_userpolicy_info out = seen[0].Body<xfrm_userpolicy_info>();
  EXPECT_EQ(ntohl(out.sel.saddr.a4), kLocal);
  EXPECT_EQ(ntohl(out.sel.daddr.a4), kRemote);
  EXPECT_EQ(out.sel.family, AF_INET);
  EXPECT_EQ(out.sel.prefixlen_d, 32);
  EXPECT_EQ(out.sel.prefixlen_s, 32);
  EXPECT_EQ(out.dir, XFRM_POLICY_OUT);
  EXPECT_EQ(out.action, XFRM_POLICY_ALLOW);
  // XFRM_INF lifts the byte and packet limits, and an expiry of 0 seconds sets no timer, so the
  // kernel does not age the policy out.
  EXPECT_EQ(out.lft.hard_byte_limit, XFRM_INF);
  EXPECT_EQ(out.lft.soft_packet_limit, XFRM_INF);
  EXPECT_EQ(out.lft.hard_add_expires_seconds, 0u);
  ASSERT_EQ(seen[0].attributes.size(), 2u);
  EXPECT_EQ(seen[0].attributes[0].first, XFRMA_TMPL);
  xfrm_user_tmpl tmpl = As<xfrm_user_tmpl>(seen[0].attributes[0].second);
  // In the template the SPI follows the 16-byte destination address and is in network order: 0x100
  // becomes 0, 0, 1, 0.
  EXPECT_THAT(Bytes(seen[0].attributes[0].second.begin() + 16, seen[0].attributes[0].second.begin() + 20),
              ElementsAreArray({0, 0, 1, 0}));
  EXPECT_EQ(tmpl.id.proto, IPPROTO_ESP);
  EXPECT_EQ(tmpl.reqid, 1u);
  // Mode 0 is transport mode.
  EXPECT_EQ(tmpl.mode, 0);
  EXPECT_EQ(tmpl.family, 0);
  EXPECT_EQ(seen[0].attributes[1].first, XFRMA_MARK);
  xfrm_mark mark = As<xfrm_mark>(seen[0].attributes[1].second);
  EXPECT_EQ(mark.v, 0x100u);
  // With a full mask the outbound policy applies only to packets marked with exactly this SPI.
  EXPECT_EQ(mark.m, 0xffffffffu);

  // Inbound policy: reversed selector, nothing else.
  EXPECT_EQ(seen[1].header.nlmsg_len, 184u);
  xfrm_userpolicy_info in = seen[1].Body<xfrm_userpolicy_info>();
  EXPECT_EQ(ntohl(in.sel.saddr.a4), kRemote);
  EXPECT_EQ(ntohl(in.sel.daddr.a4), kLocal);
  EXPECT_EQ(in.dir, XFRM_POLICY_IN);

  // The SAs: the SPI mark, one AEAD attribute of 92 bytes, and for the
  // inbound one a second mark 0/0 behind it.
  for (size_t i = 2; i < 4; ++i) {
    SCOPED_TRACE(i);
    xfrm_usersa_info sa = seen[i].Body<xfrm_usersa_info>();
    // Request 2 is the outbound SA and request 3 the inbound one, whose addresses are swapped
    // while SPI, reqid and key stay the same.
    const bool outbound = i == 2;
    EXPECT_EQ(ntohl(sa.id.daddr.a4), outbound ? kRemote : kLocal);
    EXPECT_EQ(ntohl(sa.saddr.a4), outbound ? kLocal : kRemote);
    EXPECT_EQ(ntohl(sa.id.spi), 0x100u);
    EXPECT_EQ(sa.id.proto, IPPROTO_ESP);
    EXPECT_EQ(sa.reqid, 1u);
    EXPECT_EQ(sa.family, AF_INET);
    EXPECT_EQ(sa.mode, 0);
    EXPECT_EQ(sa.replay_window, 0);
    EXPECT_EQ(sa.sel.family, 0);
    EXPECT_EQ(seen[i].Count(XFRMA_ALG_AUTH), 0u);
    EXPECT_EQ(seen[i].Count(XFRMA_ALG_CRYPT), 0u);
    ASSERT_EQ(seen[i].Count(XFRMA_ALG_AEAD), 1u);
    ASSERT_EQ(seen[i].attributes.size(), outbound ? 2u : 3u);
    EXPECT_EQ(seen[i].attributes[0].first, XFRMA_MARK);
    EXPECT_EQ(As<xfrm_mark>(seen[i].attributes[0].second).v, 0x100u);
    const Bytes &aead = seen[i].attributes[1].second;
    // 92 bytes are a 72-byte head (64 of name, 4 of key length, 4 of ICV length), 16 of key and 4
    // of salt.
    ASSERT_EQ(aead.size(), 92u);
    EXPECT_STREQ(reinterpret_cast<const char *>(aead.data()), "rfc4106(gcm(aes))");
    xfrm_algo_aead head = As<xfrm_algo_aead>(aead);
    // The salt counts as key material: (16 + 4) * 8 = 160 bits.
    EXPECT_EQ(head.alg_key_len, 160u);
    EXPECT_EQ(head.alg_icv_len, 128u);
    EXPECT_THAT(Bytes(aead.begin() + 72, aead.begin() + 88), ElementsAreArray(kKey, 16));
    // The salt goes out with its most significant byte first, hence the conversion before the raw
    // comparison.
    uint32_t salt = htonl(QenIPSecSettings::kDefaultGcmSalt);
    EXPECT_EQ(std::memcmp(aead.data() + 88, &salt, 4), 0);
    // Netlink parsing keeps the last of a repeated attribute, so the inbound SA ends up with mark
    // 0/0 in spite of the SPI mark before it. The delete of this SA therefore has to name mark 0.
    if (!outbound) {
      EXPECT_EQ(seen[i].attributes[2].first, XFRMA_MARK);
      EXPECT_EQ(As<xfrm_mark>(seen[i].attributes[2].second).v, 0u);
      EXPECT_EQ(As<xfrm_mark>(seen[i].attributes[2].second).m, 0u);
    }
  }
  EXPECT_EQ(seen[3].header.nlmsg_len, seen[2].header.nlmsg_len + 4 + sizeof(xfrm_mark));
}

TEST_F(QenIPSecAgentTest, DeleteNamesWhatApplyCreatedWithTheKeptPair) {
  SetVteps({Ip(kLocal)}, {Ip(kRemote)});
  QenKeyPolicy policy = Policy();
  ASSERT_EQ(Apply(policy), 0);
  // Dropping the requests of the apply leaves the deletes at the front of the list; the objects
  // the fake kernel holds are kept.
  kernel_->requests.clear();
  // The L2 table has moved on since; the kernel objects have not.
  SetVteps({Ip(kLocal + 7)}, {Ip(kRemote + 7)});
  std::string log = Logged([&] { EXPECT_EQ(agent_->DeleteKeyPolicy(policy), 0); });
  EXPECT_THAT(log, HasSubstr(std::string("[QEN]: Deleted ipsec policy ") + kId));
  EXPECT_THAT(log, HasSubstr(std::string("[QEN]: Deleted ipsec sa for policy ") + kId));
  std::vector<SeenRequest> all = kernel_->Seen();
  // Each delete goes after a get of that one object by its key.
  ASSERT_THAT(Types(all),
              ElementsAreArray({XFRM_MSG_GETPOLICY, XFRM_MSG_DELPOLICY, XFRM_MSG_GETPOLICY, XFRM_MSG_DELPOLICY,
                                XFRM_MSG_GETSA, XFRM_MSG_DELSA, XFRM_MSG_GETSA, XFRM_MSG_DELSA}));
  // Gets stand at the even places and the matching deletes right behind them, so i and i + 1 must
  // name the same object.
  for (size_t i = 0; i < all.size(); i += 2) {
    // The get names what the delete then removes.
    EXPECT_EQ(all[i].body, all[i + 1].body) << i;
  }
  // Only the four deletes: outbound policy, inbound policy, outbound SA, inbound SA.
  std::vector<SeenRequest> seen = {all[1], all[3], all[5], all[7]};
  // The fake kernel keeps created objects in these lists and takes deleted ones out, so empty
  // lists mean that each delete matched its object.
  EXPECT_TRUE(kernel_->dumpPolicies.empty());
  EXPECT_TRUE(kernel_->dumpSas.empty());

  // 80 bytes are the 16-byte header and the 64-byte policy id; the mark attribute adds 12.
  EXPECT_EQ(seen[0].header.nlmsg_len, 80u + 4 + sizeof(xfrm_mark));
  xfrm_userpolicy_id out = seen[0].Body<xfrm_userpolicy_id>();
  EXPECT_EQ(ntohl(out.sel.saddr.a4), kLocal);
  EXPECT_EQ(ntohl(out.sel.daddr.a4), kRemote);
  EXPECT_EQ(out.sel.prefixlen_s, 32);
  EXPECT_EQ(out.dir, XFRM_POLICY_OUT);
  EXPECT_EQ(As<xfrm_mark>(seen[0].attributes.at(0).second).v, 0x100u);
  // The inbound policy was created without a mark: deleted without one.
  EXPECT_EQ(seen[1].header.nlmsg_len, 80u);
  xfrm_userpolicy_id in = seen[1].Body<xfrm_userpolicy_id>();
  EXPECT_EQ(ntohl(in.sel.saddr.a4), kRemote);
  EXPECT_EQ(ntohl(in.sel.daddr.a4), kLocal);
  EXPECT_EQ(in.dir, XFRM_POLICY_IN);

  // Index 0 is the outbound SA and 1 the inbound one. The inbound mark is 0 because the second
  // mark attribute of its creation was the one in force.
  const uint32_t daddrs[] = {kRemote, kLocal};
  const uint32_t saddrs[] = {kLocal, kRemote};
  const uint32_t marks[] = {0x100, 0};
  for (size_t i = 0; i < 2; ++i) {
    const SeenRequest &r = seen[2 + i];
    xfrm_usersa_id id = r.Body<xfrm_usersa_id>();
    EXPECT_EQ(ntohl(id.daddr.a4), daddrs[i]);
    EXPECT_EQ(ntohl(id.spi), 0x100u);
    EXPECT_EQ(id.proto, IPPROTO_ESP);
    EXPECT_EQ(id.family, AF_INET);
    ASSERT_EQ(r.attributes.size(), 2u);
    EXPECT_EQ(r.attributes[0].first, XFRMA_MARK);
    EXPECT_EQ(As<xfrm_mark>(r.attributes[0].second).v, marks[i]);
    // The id of an SA holds only its destination, so the source address travels as an attribute of
    // its own, 16 bytes long even for IPv4.
    EXPECT_EQ(r.attributes[1].first, XFRMA_SRCADDR);
    ASSERT_EQ(r.attributes[1].second.size(), 16u);
    EXPECT_EQ(ntohl(As<xfrm_address_t>(r.attributes[1].second).a4), saddrs[i]);
  }
  // A local VTEP of 0 means that nothing is installed; the delete resets it so that the policy no
  // longer names kernel objects.
  EXPECT_EQ(policy.localVtep, 0u);
}

TEST_F(QenIPSecAgentTest, NoVtepPairIsPendingUntilTheTableHasBoth) {
  int retries = 0;
  // The callback stands for the owner of the policies, who should try the pending ones again when
  // the table changes.
  agent_->SetRetryCallback([&] { ++retries; });
  QenKeyPolicy policy = Policy();
  std::string log;
  // A missing VTEP is a reason to wait and not a failure: apply reports it as pending and sends
  // nothing.
  EXPECT_EQ(Apply(policy, &log), QenPolicyAgent::kPending);
  EXPECT_THAT(log, HasSubstr("[QEN]: Applied key policies count = 0"));
  // A local VTEP, and an item without an address that names none.
  table_->AtomicUpdateLocalL2CacheByOrvL2(VtepUpdate({Ip(kLocal + 5), Ip(kLocal), "", "vtep_ip { }"}), true);
  // One update of the local side is enough for a retry call, though the remote side is still empty
  // and the next apply stays pending.
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(Apply(policy), QenPolicyAgent::kPending);
  EXPECT_TRUE(kernel_->requests.empty());

  table_->AtomicUpdateRemoteL2CacheByOrvL2(VtepUpdate({Ip(kRemote + 1), Ip(kRemote)}), true, false);
  EXPECT_EQ(retries, 2);
  ASSERT_EQ(Apply(policy, &log), 0);
  // The lowest of each set.
  EXPECT_THAT(log, HasSubstr("[QEN]: Got local vtep 167772166"));
  EXPECT_THAT(log, HasSubstr("[QEN]: Created ipsec outgoing policy 167772161 167772162"));
  // An item without an address must not count as address 0, which would win as the lowest of the
  // set.
  EXPECT_THAT(log, Not(HasSubstr("[QEN]: Got local vtep 0")));
  EXPECT_EQ(kernel_->requests.size(), 4u);
}

TEST_F(QenIPSecAgentTest, AlgorithmAttributesAndKeyLengths) {
  struct Attr {
    uint16_t type;
    const char *name;
    uint32_t keyBits;
    // Size of the whole attribute: a 68-byte head and the key, so 68 + 20 = 88 for hmac(sha1) and
    // 68 for the null cipher. AEAD has a 72-byte head and 4 bytes of salt behind the key.
    size_t payload;
  };
  struct Case {
    const char *name;
    int32_t enc, mac;
    // What counts is the longest need among the attributes: AES-CBC with SHA-256 takes 16 bytes
    // for the cipher and 32 for the hash, so a 16-byte key is refused.
    size_t keyLen;
    std::vector<Attr> attrs;  // empty: refused before any request
  };
  // Each attribute takes the first bytes of the key, as many as its
  // algorithm needs: keys longer than that are fine, shorter ones refused.
  const std::vector<Case> cases = {
      {"GCM with a 16-byte key", 2, 3, 16, {{XFRMA_ALG_AEAD, "rfc4106(gcm(aes))", 160, 92}}},
      {"GCM with a 20-byte key", 2, 3, 20, {{XFRMA_ALG_AEAD, "rfc4106(gcm(aes))", 160, 92}}},
      {"GCM with a 32-byte key", 2, 2, 32, {{XFRMA_ALG_AEAD, "rfc4106(gcm(aes))", 160, 92}}},
      {"integrity-only GCM with a 32-byte key", 1, 1, 32, {{XFRMA_ALG_AEAD, "rfc4543(gcm(aes))", 160, 92}}},
      {"integrity-only SHA-1 with a 20-byte key",
       1,
       2,
       20,
       {{XFRMA_ALG_CRYPT, "ecb(cipher_null)", 0, 68}, {XFRMA_ALG_AUTH, "hmac(sha1)", 160, 88}}},
      {"integrity-only SHA-1 with a 32-byte key",
       1,
       2,
       32,
       {{XFRMA_ALG_CRYPT, "ecb(cipher_null)", 0, 68}, {XFRMA_ALG_AUTH, "hmac(sha1)", 160, 88}}},
      {"AES-CBC with SHA-256",
       3,
       3,
       32,
       {{XFRMA_ALG_CRYPT, "cbc(aes)", 128, 84}, {XFRMA_ALG_AUTH, "hmac(sha256)", 256, 100}}},
      {"3DES with SHA-1",
       5,
       2,
       24,
       {{XFRMA_ALG_CRYPT, "cbc(des3_ede)", 192, 92}, {XFRMA_ALG_AUTH, "hmac(sha1)", 160, 88}}},
      {"GCM with a short key", 2, 3, 12, {}},
      {"integrity-only SHA-1 with a 19-byte key", 1, 2, 19, {}},
      {"AES-CBC with SHA-256 and a 16-byte key", 3, 3, 16, {}},
      {"an encryption value outside the table", 9, 3, 16, {}},
  };
  SetVteps({Ip(kLocal)}, {Ip(kRemote)});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kernel_->requests.clear();
    QenKeyPolicy policy = Policy(c.enc, c.mac, c.keyLen);
    std::string log;
    int result = Apply(policy, &log);
    if (c.attrs.empty()) {
      EXPECT_EQ(result, -1);
      EXPECT_TRUE(kernel_->requests.empty());
      // The value 9 is refused because no algorithm belongs to it, not for the key's length, so
      // this log line is not asked for there.
      if (c.enc != 9) {
        EXPECT_THAT(log, HasSubstr("is too short for the algorithms of policy"));
      }
      continue;
    }
    ASSERT_EQ(result, 0);
    std::vector<SeenRequest> seen = kernel_->Seen();
    ASSERT_EQ(seen.size(), 4u);
    // The outbound SA, which has the mark first and then the algorithms; it lacks the trailing
    // second mark of the inbound one, so the count comes out as 1 plus the algorithms.
    const SeenRequest &sa = seen[2];
    ASSERT_EQ(sa.attributes.size(), 1 + c.attrs.size());
    EXPECT_THAT(log, Not(HasSubstr("ecb(null)")));
    for (size_t i = 0; i < c.attrs.size(); ++i) {
      const Bytes &payload = sa.attributes[1 + i].second;
      EXPECT_EQ(sa.attributes[1 + i].first, c.attrs[i].type);
      ASSERT_EQ(payload.size(), c.attrs[i].payload);
      EXPECT_STREQ(reinterpret_cast<const char *>(payload.data()), c.attrs[i].name);
      // Reading an AEAD payload as xfrm_algo works for this field, since both structures begin
      // with the 64-byte name and the key length.
      EXPECT_EQ(As<xfrm_algo>(payload).alg_key_len, c.attrs[i].keyBits);
      // Key bytes from the front of the one key; for AEAD then the salt.
      const bool aead = c.attrs[i].type == XFRMA_ALG_AEAD;
      const size_t head = aead ? 72 : 68;
      // What is left after head and salt is key: 92 - 72 - 4 = 16 for GCM, 88 - 68 = 20 for SHA-1,
      // 0 for the null cipher. With two attributes both take their bytes from the start of the
      // key, not one behind the other.
      const size_t keyBytes = payload.size() - head - (aead ? 4 : 0);
      EXPECT_THAT(Bytes(payload.begin() + head, payload.begin() + head + keyBytes), ElementsAreArray(kKey, keyBytes));
      if (aead) {
        EXPECT_THAT(Bytes(payload.end() - 4, payload.end()), ElementsAreArray({0x7a, 0x5c, 0x13, 0xe9}));
      }
    }
  }
}

TEST_F(QenIPSecAgentTest, TheConfiguredGcmSaltFollowsTheKey) {
  struct Case {
    const char *text;  // null: no setting
    bool valid;
    uint32_t salt;
  };
  // The bad texts each break one rule: no digits, seven or nine of them, a letter beyond f, a
  // sign, and a second prefix, where eight characters do follow the first 0x but one of them is an
  // x.
  const std::vector<Case> cases = {
      {nullptr, true, QenIPSecSettings::kDefaultGcmSalt},
      {"0xa1b2c3d4", true, 0xa1b2c3d4},
      {"A1B2c3D4", true, 0xa1b2c3d4},
      {"0X0000000F", true, 0xf},
      {"", false, 0},
      {"0x", false, 0},
      {"a1b2c3d", false, 0},
      {"0xa1b2c3d45", false, 0},
      {"0xa1b2c3dg", false, 0},
      {"-a1b2c3d", false, 0},
      {"0x0xa1b2c3", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "no setting");
    boost::property_tree::ptree config;
    // Another entry keeps the tree from being empty, so the case without a setting is a
    // configuration that simply does not mention the salt.
    config.put("config.vantic.apps", "");
    if (c.text) config.put(QenIPSecSettings::kGcmSaltKey, c.text);
    // A failed read keeps what an earlier one left.
    const uint32_t before = QenIPSecSettings::Configured().gcmSalt;
    bool result = true;
    std::string log = Logged([&] { result = QenIPSecSettings::Configure(config); });
    EXPECT_EQ(result, c.valid);
    EXPECT_EQ(QenIPSecSettings::Configured().gcmSalt, c.valid ? c.salt : before);
    if (!c.valid) {
      EXPECT_THAT(log, HasSubstr("[QEN]: config.vantic.qen.gcmSalt is not eight hexadecimal digits"));
      // A rejected salt must not be printed, as it may be nearly the real one. Texts of up to four
      // characters are left out, since they could turn up in the log by chance. The text is not
      // null here, because the case without a setting is valid.
      if (std::strlen(c.text) > 4) {
        EXPECT_THAT(log, Not(HasSubstr(c.text)));
      }
    }
  }

  // Another salt set in the configuration: behind the 16 key bytes of the
  // SA's AEAD attribute.
  boost::property_tree::ptree config;
  config.put(QenIPSecSettings::kGcmSaltKey, "0x0a1b2c3d");
  ASSERT_TRUE(QenIPSecSettings::Configure(config));
  // A second agent with a kernel of its own, because the fixture's agent was built before this
  // salt was configured. Both agents share the L2 table, but only this kernel's requests are read.
  FakeKernel *kernel = new FakeKernel;
  QenIPSecAgent agent(std::unique_ptr<NetlinkTransport>(kernel), table_, QenIPSecSettings::Configured());
  ASSERT_EQ(agent.Open(), 0);
  SetVteps({Ip(kLocal)}, {Ip(kRemote)});
  QenKeyPolicy policy = Policy(KeyPolicyConfigMsg::ENC_AES_GCM_128, KeyPolicyConfigMsg::MAC_ALG_SHA_256, 32);
  std::string log = Logged([&] { EXPECT_EQ(agent.ApplyKeyPolicy(policy), 0); });
  // The pattern leaves out the leading 0, so the salt is caught whether it is printed with or
  // without its prefix and padding.
  EXPECT_THAT(log, Not(HasSubstr("a1b2c3d")));
  std::vector<SeenRequest> seen = kernel->Seen();
  ASSERT_EQ(seen.size(), 4u);
  for (size_t i = 2; i < 4; ++i) {
    const Bytes &aead = seen[i].attributes.at(1).second;
    ASSERT_EQ(aead.size(), 92u);
    EXPECT_THAT(Bytes(aead.begin() + 72, aead.begin() + 88), ElementsAreArray(kKey, 16));
    // 0x0a1b2c3d lies in the last four of the 92 bytes, most significant byte first. The policy's
    // key has 32 bytes, yet the salt follows directly on the 16 that are used.
    EXPECT_THAT(Bytes(aead.begin() + 88, aead.end()), ElementsAreArray({0x0a, 0x1b, 0x2c, 0x3d}));
  }
  agent.Close();
  // Back to the default for the other tests.
  ASSERT_TRUE(QenIPSecSettings::Configure(boost::property_tree::ptree()));
}

TEST_F(QenIPSecAgentTest, KernelRefusals) {
  struct Case {
    const char *name;
    // One errno for each creating request in turn, with 0 for success. Requests after the end of
    // the list are accepted, as the rollback in these cases shows.
    std::vector<int> errors;
    int result;
    std::vector<uint16_t> types;
    std::vector<const char *> logged;
  };
  const uint16_t NP = XFRM_MSG_NEWPOLICY, NS = XFRM_MSG_NEWSA, DP = XFRM_MSG_DELPOLICY, GP = XFRM_MSG_GETPOLICY;
  // EEXIST is fatal for the outbound policy but accepted for the inbound one. With {0, 0, ESRCH}
  // both policies go in and the first SA fails, so a get and a delete follow for each policy. With
  // {0, EEXIST, ESRCH} only the outbound policy is undone.
  const std::vector<Case> cases = {
      {"outbound policy exists",
       {EEXIST},
       -1,
       {NP},
       {"[QEN]: NETLINK answers: File exists", "[QEN]: Failed to apply qen outgoing policy -1",
        "[QEN]: Failed to create ipsec policies -1"}},
      {"inbound policy exists", {0, EEXIST}, 0, {NP, NP, NS, NS}, {" true"}},
      {"inbound policy refused", {0, EPERM}, -1, {NP, NP}, {"[QEN]: Failed to apply qen incoming policy -1"}},
      {"outbound SA refused",
       {0, 0, ESRCH},
       -1,
       {NP, NP, NS, GP, DP, GP, DP},
       {"[QEN]: Failed to create outgoing ipsec sa -1", "[QEN]: Failed to create ipsec sa -1, delete resp policy"}},
      {"inbound SA refused",
       {0, 0, 0, ESRCH},
       -1,
       {NP, NP, NS, NS, GP, DP, GP, DP},
       {"[QEN]: Failed to create incoming ipsec sa -1"}},
      // The inbound policy was there before: not this apply's to undo.
      {"SA refused beside an inbound policy that existed",
       {0, EEXIST, ESRCH},
       -1,
       {NP, NP, NS, GP, DP},
       {" true", "[QEN]: Failed to create outgoing ipsec sa -1"}},
  };
  SetVteps({Ip(kLocal)}, {Ip(kRemote)});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kernel_->requests.clear();
    // The gets of a rollback search these lists, so objects of an earlier case must not be left in
    // them.
    kernel_->dumpPolicies.clear();
    kernel_->dumpSas.clear();
    kernel_->errors.assign(c.errors.begin(), c.errors.end());
    QenKeyPolicy policy = Policy();
    std::string log;
    EXPECT_EQ(Apply(policy, &log), c.result);
    EXPECT_THAT(Types(kernel_->Seen()), ElementsAreArray(c.types));
    for (const char *line : c.logged) EXPECT_THAT(log, HasSubstr(line));
    // The VTEP pair stays in the policy only after a successful apply; otherwise a later delete
    // would look for objects that this policy does not have.
    EXPECT_EQ(policy.localVtep != 0, c.result == 0);
  }
}

// A refused SA rolls back both policies apply made, whatever the SPI that
// marks the outbound one (the kernel looks a policy up by its exact
// mark); SPI 0, reserved by ESP and a mark that catches every unmarked
// packet, never reaches the kernel.
TEST_F(QenIPSecAgentTest, RollbackRemovesWhatApplyMadeAndSpiZeroIsRefused) {
  SetVteps({Ip(kLocal)}, {Ip(kRemote)});
  // The values go round the sign change of a 32-bit number: the field is signed, so 0x80000000 and
  // 0xffffffff are stored as negative and must still name the same mark in create, get and delete.
  for (uint32_t spi : {1u, 0x1008u, 0x7fffffffu, 0x80000000u, 0xffffffffu}) {
    SCOPED_TRACE(spi);
    kernel_->requests.clear();
    kernel_->dumpPolicies.clear();
    kernel_->dumpSas.clear();
    kernel_->errors.assign({0, 0, ESRCH});
    QenKeyPolicy policy = Policy();
    policy.keys.front().spi = static_cast<int32_t>(spi);
    std::string log;
    EXPECT_EQ(Apply(policy, &log), -1);
    EXPECT_THAT(log, Not(HasSubstr("to delete")));
    EXPECT_TRUE(kernel_->dumpPolicies.empty());
    EXPECT_TRUE(kernel_->dumpSas.empty());
    // Two policies, one refused SA, then a get and a delete for each policy: 2 + 1 + 4 = 7.
    EXPECT_EQ(kernel_->Seen().size(), 7u);
  }
  kernel_->requests.clear();
  QenKeyPolicy policy = Policy();
  policy.keys.front().spi = 0;
  std::string log;
  EXPECT_EQ(Apply(policy, &log), -1);
  EXPECT_THAT(log, HasSubstr("has SPI 0, which ESP reserves"));
  // The check comes before the first policy is sent, so there is nothing to roll back.
  EXPECT_TRUE(kernel_->requests.empty());
  EXPECT_EQ(policy.localVtep, 0u);
}

TEST_F(QenIPSecAgentTest, DeleteResults) {
  struct Case {
    const char *name;
    bool installed;
    bool keys;
    // One errno for each delete in turn; the gets take none. That is why {ENOENT} ends after 2
    // requests, the get and its refused delete, and {0, 0, ENOENT} after 6.
    std::vector<int> errors;
    bool policiesGone;  // the kernel lost them meanwhile
    int result;
    size_t requests;
    const char *logged;
  };
  // A delete stops at its first failure, so the request count shows how far it came. The inbound
  // policy is the exception: ENOENT there is accepted, both SAs are still removed, and the count
  // reaches the full 8. An outbound policy that its get does not find ends the delete after that
  // one request.
  const std::vector<Case> cases = {
      // A withdrawal before the keys came is normal: no error line.
      {"no keys", true, false, {}, false, 0, 0, "level=\"info\"] [QEN]: Got a delete for keypolicy with no keys"},
      {"nothing installed", false, true, {}, false, 0, 0, "Nothing installed to delete"},
      {"inbound policy gone with another policy",
       true,
       true,
       {0, ENOENT},
       false,
       0,
       8,
       "[QEN]: Deleted ipsec sa for policy"},
      {"outbound policy refused", true, true, {ENOENT}, false, -1, 2, "[QEN]: Failed to delete security policy"},
      {"outbound policy gone", true, true, {}, true, -1, 1, "[QEN]: No ipsec outgoing policy 167772161 167772162"},
      {"outbound SA refused", true, true, {0, 0, ENOENT}, false, -1, 6, "[QEN]: Failed to delete ipsec sa policy"},
  };
  SetVteps({Ip(kLocal)}, {Ip(kRemote)});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kernel_->dumpPolicies.clear();
    kernel_->dumpSas.clear();
    QenKeyPolicy policy = Policy();
    // Without an apply the policy has keys but no VTEP pair, and the delete ends before it asks
    // the kernel anything.
    if (c.installed) {
      ASSERT_EQ(Apply(policy), 0);
    }
    if (c.policiesGone) kernel_->dumpPolicies.clear();
    kernel_->requests.clear();
    // Set only after the apply, whose own requests would otherwise use the errors up.
    kernel_->errors.assign(c.errors.begin(), c.errors.end());
    if (!c.keys) policy.keys.clear();
    std::string log = Logged([&] { EXPECT_EQ(agent_->DeleteKeyPolicy(policy), c.result); });
    EXPECT_EQ(kernel_->requests.size(), c.requests);
    EXPECT_THAT(log, HasSubstr(c.logged));
  }
}

// Objects of another IPsec user that share a selector or an SPI with what
// vantic made stay, on rollback and on delete.
TEST_F(QenIPSecAgentTest, DeletesLeaveObjectsOfOtherOwners) {
  // An operator's inbound policy for the pair, with an ESP template of
  // reqid 2 and no mark: vantic's inbound policy cannot be created beside
  // it (same selector, same mark), and the kernel says so.
  const Bytes operatorPolicy = PolicyBytes(kRemote, kLocal, XFRM_POLICY_IN, 2, 0);
  SetVteps({Ip(kLocal)}, {Ip(kRemote)});

  // Both ways of removing a policy start from a kernel that already holds the operator's inbound
  // policy.
  for (bool rollback : {true, false}) {
    SCOPED_TRACE(rollback ? "rollback of a refused SA" : "delete of a key policy");
    kernel_->dumpPolicies = {operatorPolicy};
    kernel_->dumpSas.clear();
    kernel_->requests.clear();
    QenKeyPolicy policy = Policy();
    std::string log;
    if (rollback) {
      // The outbound policy is created, the inbound one exists already and the outbound SA is
      // refused. The rollback then removes only the outbound policy, five requests in all.
      kernel_->errors.assign({0, EEXIST, ESRCH});
      EXPECT_EQ(Apply(policy, &log), -1);
      EXPECT_THAT(Types(kernel_->Seen()), ElementsAreArray({XFRM_MSG_NEWPOLICY, XFRM_MSG_NEWPOLICY, XFRM_MSG_NEWSA,
                                                            XFRM_MSG_GETPOLICY, XFRM_MSG_DELPOLICY}));
    } else {
      // The existing inbound policy does not stop the apply, so both SAs are created and the later
      // delete has three objects of its own to remove.
      kernel_->errors.assign({0, EEXIST});
      ASSERT_EQ(Apply(policy), 0);
      kernel_->requests.clear();
      // Leaving the other user's policy in place is not an error. Its get finds it with a template
      // of reqid 2, so no delete follows and the SAs come next, which makes seven requests instead
      // of eight.
      log = Logged([&] { EXPECT_EQ(agent_->DeleteKeyPolicy(policy), 0); });
      EXPECT_THAT(Types(kernel_->Seen()),
                  ElementsAreArray({XFRM_MSG_GETPOLICY, XFRM_MSG_DELPOLICY, XFRM_MSG_GETPOLICY, XFRM_MSG_GETSA,
                                    XFRM_MSG_DELSA, XFRM_MSG_GETSA, XFRM_MSG_DELSA}));
      EXPECT_THAT(log, HasSubstr("[QEN]: Kept the ipsec incoming policy 167772162 167772161 of another IPsec user"));
      EXPECT_TRUE(kernel_->dumpSas.empty());
    }
    // Only the operator's policy is left; the delete named vantic's.
    EXPECT_THAT(kernel_->dumpPolicies, ElementsAreArray({operatorPolicy}));
    // The only policy delete of each run: the last of the five rollback requests, or the second
    // request of the plain delete.
    const SeenRequest del = kernel_->Seen()[rollback ? 4 : 1];
    EXPECT_EQ(del.Body<xfrm_userpolicy_id>().dir, XFRM_POLICY_OUT);
    EXPECT_EQ(As<xfrm_mark>(del.attributes.at(0).second).v, 0x100u);
  }

  // An SA of another user with vantic's SPI towards the same VTEP, under
  // another reqid, is not taken for vantic's.
  kernel_->dumpPolicies.clear();
  kernel_->dumpSas.clear();
  kernel_->requests.clear();
  QenKeyPolicy policy = Policy();
  ASSERT_EQ(Apply(policy), 0);
  std::vector<Bytes> sas = kernel_->dumpSas;
  ASSERT_EQ(sas.size(), 2u);
  // The inbound one (the second) belongs to reqid 2 now.
  xfrm_usersa_info *other = reinterpret_cast<xfrm_usersa_info *>(sas[1].data() + NLMSG_HDRLEN);
  other->reqid = 2;
  // The list was copied and changed outside, so it has to be put back before the delete can see
  // the new reqid.
  kernel_->dumpSas = sas;
  kernel_->requests.clear();
  // Unlike the foreign inbound policy above, an SA that is not the agent's own makes the delete
  // fail: the last get finds only reqid 2, is taken as a miss, and no delete is sent for it.
  std::string log = Logged([&] { EXPECT_EQ(agent_->DeleteKeyPolicy(policy), -1); });
  EXPECT_THAT(log, HasSubstr("[QEN]: No ipsec sa to 167772161 with spi 256 of policy"));
  EXPECT_THAT(Types(kernel_->Seen()),
              ElementsAreArray({XFRM_MSG_GETPOLICY, XFRM_MSG_DELPOLICY, XFRM_MSG_GETPOLICY, XFRM_MSG_DELPOLICY,
                                XFRM_MSG_GETSA, XFRM_MSG_DELSA, XFRM_MSG_GETSA}));
  EXPECT_THAT(kernel_->dumpSas, ElementsAreArray({sas[1]}));
}

// A delete asks the kernel for its own four objects by their keys: what
// another IPsec user holds is neither listed nor touched, and the delete
// costs the same requests and answer bytes whatever that user holds.
TEST_F(QenIPSecAgentTest, DeletesCostTheSameBesideAnyNumberOfOtherObjects) {
  SetVteps({Ip(kLocal)}, {Ip(kRemote)});
  // Entry 0 is the round without other objects and entry 1 the round with 500; the two are
  // compared after the loop.
  std::vector<size_t> requests, answerBytes;
  for (uint32_t others : {0u, 500u}) {
    SCOPED_TRACE(std::to_string(others) + " objects of another user");
    kernel_->dumpPolicies.clear();
    kernel_->dumpSas.clear();
    QenKeyPolicy policy = Policy();
    ASSERT_EQ(Apply(policy), 0);
    std::vector<Bytes> theirs;
    for (uint32_t i = 0; i < others; ++i) {
      // Outbound policies from the same local VTEP, each with its own destination and mark, so
      // they resemble the agent's own but differ in key and reqid.
      theirs.push_back(PolicyBytes(kLocal, 0x0b000000 + i, XFRM_POLICY_OUT, 2, 0x1000 + i));
    }
    kernel_->dumpPolicies.insert(kernel_->dumpPolicies.end(), theirs.begin(), theirs.end());
    kernel_->requests.clear();
    // The counter of answer bytes keeps running over the rounds, so only the difference belongs to
    // this delete.
    size_t before = kernel_->answered;
    EXPECT_EQ(agent_->DeleteKeyPolicy(policy), 0);
    for (const SeenRequest &r : kernel_->Seen()) {
      // A dump flag would make the kernel list what it holds, and the answer would then grow with
      // the number of objects.
      EXPECT_EQ(r.header.nlmsg_flags & NLM_F_DUMP, 0) << r.header.nlmsg_type;
    }
    requests.push_back(kernel_->requests.size());
    answerBytes.push_back(kernel_->answered - before);
    EXPECT_THAT(kernel_->dumpPolicies, ElementsAreArray(theirs));
    EXPECT_TRUE(kernel_->dumpSas.empty());
  }
  // Four objects with a get and a delete each.
  EXPECT_EQ(requests[0], 8u);
  EXPECT_EQ(requests[1], requests[0]);
  EXPECT_EQ(answerBytes[1], answerBytes[0]);
}

// After a restart no key policy tells which objects are the agent's own, so the flush has to
// recognise them in full dumps by reqid, mark and address pair.
TEST_F(QenIPSecAgentTest, StartUpFlushRemovesOnlyOurObjects) {
  auto sa = [](uint32_t daddr, uint32_t reqid, uint32_t markValue) {
    xfrm_usersa_info info{};
    info.id.daddr.a4 = htonl(daddr);
    info.id.spi = htonl(0x100);
    info.id.proto = IPPROTO_ESP;
    info.family = AF_INET;
    info.reqid = reqid;
    Bytes bytes = test::NetlinkBytes(XFRM_MSG_NEWSA, 0, &info, sizeof info);
    // Value 0 comes with mask 0, the 0/0 mark that the agent's inbound SA ends up with.
    xfrm_mark mark{markValue, markValue ? 0xffffffff : 0};
    test::AppendAttribute(bytes, XFRMA_MARK, &mark, sizeof mark);
    return bytes;
  };
  // The first policy is known by reqid 1. The second has neither template nor mark and counts as
  // ours only as the reverse of the first. The fourth looks just like it, but its counterpart has
  // reqid 2, so both of that pair stay.
  kernel_->dumpPolicies = {PolicyBytes(kLocal, kRemote, XFRM_POLICY_OUT, 1, 0x100),
                           PolicyBytes(kRemote, kLocal, XFRM_POLICY_IN, 0, 0),
                           PolicyBytes(kLocal, 0x0a000009, XFRM_POLICY_OUT, 2, 0x200),
                           PolicyBytes(0x0a000009, kLocal, XFRM_POLICY_IN, 0, 0)};
  // Another stack's SA of reqid 1 under another mark stays too.
  kernel_->dumpSas = {sa(kRemote, 1, 0x100), sa(kLocal, 1, 0), sa(0x0a000009, 2, 0x200), sa(0x0a000009, 1, 0x300)};
  std::string log = Logged([&] { EXPECT_EQ(agent_->DeleteAllKeyPolicies(), 0); });
  EXPECT_THAT(log, HasSubstr("[QEN]: Flushed 2 ipsec policies and 2 ipsec sas of an earlier run"));
  std::vector<SeenRequest> seen = kernel_->Seen();
  // Both dumps come before the first delete; then the policies go, and the SAs after them.
  ASSERT_THAT(Types(seen), ElementsAreArray({XFRM_MSG_GETPOLICY, XFRM_MSG_GETSA, XFRM_MSG_DELPOLICY, XFRM_MSG_DELPOLICY,
                                             XFRM_MSG_DELSA, XFRM_MSG_DELSA}));
  // A dump request asks for no acknowledgement, because the end message of the listing closes it.
  EXPECT_EQ(seen[0].header.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
  EXPECT_EQ(seen[2].Body<xfrm_userpolicy_id>().dir, XFRM_POLICY_OUT);
  EXPECT_EQ(As<xfrm_mark>(seen[2].attributes.at(0).second).v, 0x100u);
  EXPECT_EQ(ntohl(seen[3].Body<xfrm_userpolicy_id>().sel.saddr.a4), kRemote);
  // A policy listed without a mark is deleted without one, since the kernel looks it up by its
  // exact mark.
  EXPECT_TRUE(seen[3].attributes.empty());
  EXPECT_EQ(ntohl(seen[4].Body<xfrm_usersa_id>().daddr.a4), kRemote);
  EXPECT_EQ(ntohl(seen[5].Body<xfrm_usersa_id>().daddr.a4), kLocal);
}

}  // namespace
}  // namespace Vantic
