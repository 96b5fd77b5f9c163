#include "qen/qenIPSecAgent.h"

#include <arpa/inet.h>
#include <linux/xfrm.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "framework/logger.h"
#include "orvChannel/ioWorker.h"
#include "orvChannel/logArg.h"
#include "stateCache/stateCacheL2Table.h"

namespace Vantic {

using com::dravon::orv::l2::L2MappingUpdateMsg;
using com::dravon::orv::l2::L2UpdateMappingItemMsg;
using com::dravon::orv::l2::L2UpdateMsg;
using ORVChannel::LogArg;

namespace {

const char kTag[] = "errorCode:LCP01308";
const uint32_t kCreateBound = 2048;
const uint32_t kDeleteBound = 512;
const uint32_t kReqid = 1;
const uint32_t kEncNull = 1;
const uint64_t kInfinite = XFRM_INF;

struct IPSecAlgorithm {
  uint32_t id;
  uint32_t attribute;
  const char *name;
  uint32_t keyBits;
  uint32_t icvBits;
};

const IPSecAlgorithm encAlgorithms[] = {
    {0, XFRMA_ALG_CRYPT, "invalid", 0, 0},
    {1, XFRMA_ALG_CRYPT, "ecb(null)", 0, 0},
    {2, XFRMA_ALG_AEAD, "rfc4106(gcm(aes))", 160, 128},
    {3, XFRMA_ALG_CRYPT, "cbc(aes)", 128, 0},
    {4, XFRMA_ALG_CRYPT, "cbc(blowfish)", 128, 0},
    {5, XFRMA_ALG_CRYPT, "cbc(des3_ede)", 192, 0},
};

const IPSecAlgorithm macAlgorithms[] = {
    {0, XFRMA_ALG_AUTH, "invalid", 0, 0},
    {1, XFRMA_ALG_AEAD, "rfc4543(gcm(aes))", 160, 128},
    {2, XFRMA_ALG_AUTH, "hmac(sha1)", 160, 0},
    {3, XFRMA_ALG_AUTH, "hmac(sha256)", 256, 0},
};

// The kernel's null cipher, for integrity-only SAs: an HMAC name in the
// CRYPT attribute is no cipher the kernel knows.
const char kNullCipher[] = "ecb(cipher_null)";

// The salt that follows the AES key in the GCM rows' 160 bits.
const size_t kSaltBytes = 4;
// The algorithm payload area: name, key length, ICV length, key and salt.
const size_t kAlgorithmArea = 584;
const size_t kAeadHead = sizeof(xfrm_algo_aead);
const size_t kAlgoHead = sizeof(xfrm_algo);

template <size_t N>
const IPSecAlgorithm *Lookup(const IPSecAlgorithm (&table)[N], uint32_t id) {
  for (const IPSecAlgorithm &row : table) {
    if (row.id == id) {
      return &row;
    }
  }
  return nullptr;
}

LogArg Text(const std::string &text) { return LogArg::FromString(text); }
LogArg Address(uint32_t address) { return LogArg::FromUInt(address); }

xfrm_lifetime_cfg Unlimited() {
  xfrm_lifetime_cfg lft{};
  lft.soft_byte_limit = kInfinite;
  lft.hard_byte_limit = kInfinite;
  lft.soft_packet_limit = kInfinite;
  lft.hard_packet_limit = kInfinite;
  return lft;
}

// A whole-host IPv4 selector from 'saddr' to 'daddr' (host order).
xfrm_selector HostSelector(uint32_t saddr, uint32_t daddr) {
  xfrm_selector sel{};
  sel.daddr.a4 = htonl(daddr);
  sel.saddr.a4 = htonl(saddr);
  sel.family = AF_INET;
  sel.prefixlen_d = 32;
  sel.prefixlen_s = 32;
  return sel;
}

int AddMark(NetlinkMessage &request, uint32_t bound, const xfrm_mark &mark) {
  return request.AddAttribute(bound, XFRMA_MARK, &mark, sizeof mark);
}

// The mark apply gives the outbound policy and SA of 'spi': that SPI
// under a full mask, whatever its value.
xfrm_mark SpiMark(uint32_t spi) { return xfrm_mark{spi, 0xffffffff}; }

// The attributes the SA's algorithms take, and how many bytes of the key
// each of them uses.
struct AlgorithmPlan {
  const IPSecAlgorithm *crypt = nullptr;  // the AEAD or CRYPT row
  const IPSecAlgorithm *auth = nullptr;   // the AUTH row, after a CRYPT one
  bool nullCipher = false;
  size_t cryptBytes = 0;  // of the key, in the AEAD or CRYPT attribute
  size_t authBytes = 0;   // of the key, in the AUTH attribute
};

// Works out the attributes of 'policy' for a key of 'keyLen' bytes; false
// (logged) when they cannot be built. A key longer than the algorithms
// need gives each attribute its first bytes, as many as its algorithm
// takes; the AEAD attribute the AES key's, with the salt of the settings
// behind them.
bool PlanAlgorithms(const QenKeyPolicy &policy, int32_t keyLen, AlgorithmPlan *plan) {
  const IPSecAlgorithm *enc = Lookup(encAlgorithms, static_cast<uint32_t>(policy.encAlgo));
  const IPSecAlgorithm *mac = Lookup(macAlgorithms, static_cast<uint32_t>(policy.macAlgo));
  if (enc == nullptr || (mac == nullptr && (enc->id == kEncNull || enc->attribute != XFRMA_ALG_AEAD))) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Unknown ipsec algorithms %1 %2 for policy %3", LogArg::FromInt(policy.encAlgo),
               LogArg::FromInt(policy.macAlgo), Text(policy.id))
        .AddTag(kTag);
    return false;
  }
  const IPSecAlgorithm *row = enc->id == kEncNull ? mac : enc;
  if (row->attribute == XFRMA_ALG_AEAD) {
    plan->crypt = row;
    plan->cryptBytes = row->keyBits / 8 - kSaltBytes;
  } else {
    plan->nullCipher = enc->id == kEncNull;
    plan->crypt = row == mac ? enc : row;
    plan->auth = mac;
    plan->cryptBytes = plan->nullCipher ? 0 : row->keyBits / 8;
    plan->authBytes = mac->keyBits / 8;
  }
  const size_t needed = std::max(plan->cryptBytes, plan->authBytes);
  if (keyLen < 0 || static_cast<size_t>(keyLen) < needed) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Key of %1 bytes is too short for the algorithms of policy %2, %3 needed",
               LogArg::FromInt(keyLen), Text(policy.id), LogArg::FromULong(needed))
        .AddTag(kTag);
    return false;
  }
  return true;
}

// What the SA's algorithm attributes take of a key of 'keyLen' bytes, for
// the log: names and byte counts, never key bytes.
std::string DescribePlan(const AlgorithmPlan &plan, int32_t keyLen) {
  std::string text = "of a " + std::to_string(keyLen) + "-byte key: ";
  if (plan.auth == nullptr) {
    return text + plan.crypt->name + " takes " + std::to_string(plan.cryptBytes) + " bytes and the salt";
  }
  return text + (plan.nullCipher ? kNullCipher : plan.crypt->name) + " takes " + std::to_string(plan.cryptBytes) +
         " bytes, " + plan.auth->name + " " + std::to_string(plan.authBytes) + " bytes";
}

// Appends the algorithm attributes of 'plan' with the bytes of 'key',
// which holds at least as many as the plan takes.
int AddAlgorithms(NetlinkMessage &request, const AlgorithmPlan &plan, const QenKey &key, uint32_t salt) {
  uint8_t area[kAlgorithmArea];
  int result = 0;
  std::memset(area, 0, sizeof area);
  if (plan.auth == nullptr) {
    xfrm_algo_aead head{};
    std::snprintf(head.alg_name, sizeof head.alg_name, "%s", plan.crypt->name);
    head.alg_key_len = plan.crypt->keyBits;
    head.alg_icv_len = plan.crypt->icvBits;
    std::memcpy(area, &head, kAeadHead);
    std::memcpy(area + kAeadHead, key.keyData.data(), plan.cryptBytes);
    uint32_t wire = htonl(salt);
    std::memcpy(area + kAeadHead + plan.cryptBytes, &wire, kSaltBytes);
    result = request.AddAttribute(kCreateBound, XFRMA_ALG_AEAD, area,
                                  static_cast<int>(kAeadHead + plan.cryptBytes + kSaltBytes));
  } else {
    xfrm_algo head{};
    std::snprintf(head.alg_name, sizeof head.alg_name, "%s", plan.nullCipher ? kNullCipher : plan.crypt->name);
    head.alg_key_len = static_cast<unsigned int>(plan.cryptBytes * 8);
    std::memcpy(area, &head, kAlgoHead);
    std::memcpy(area + kAlgoHead, key.keyData.data(), plan.cryptBytes);
    result = request.AddAttribute(kCreateBound, XFRMA_ALG_CRYPT, area, static_cast<int>(kAlgoHead + plan.cryptBytes));
    if (result == 0) {
      std::memset(area, 0, sizeof area);
      std::snprintf(head.alg_name, sizeof head.alg_name, "%s", plan.auth->name);
      head.alg_key_len = static_cast<unsigned int>(plan.authBytes * 8);
      std::memcpy(area, &head, kAlgoHead);
      std::memcpy(area + kAlgoHead, key.keyData.data(), plan.authBytes);
      result = request.AddAttribute(kCreateBound, XFRMA_ALG_AUTH, area, static_cast<int>(kAlgoHead + plan.authBytes));
    }
  }
  OPENSSL_cleanse(area, sizeof area);
  return result;
}

// The kernel's policies (XFRM_MSG_GETPOLICY) or SAs (XFRM_MSG_GETSA) into
// '*objects'; 0, or -1 (logged).
int DumpObjects(NetlinkTransport &transport, uint16_t type, std::vector<XfrmObject> *objects) {
  NetlinkMessage dump(type, 0);
  return NetlinkDump(transport, dump, objects);
}

bool HasVtepEntry(const L2UpdateMsg &delta) {
  for (const L2MappingUpdateMsg &entry : delta.mapping_update()) {
    if (entry.type() == L2MappingUpdateMsg::VTEP) {
      return true;
    }
  }
  return false;
}

// The VTEP addresses of 'msg' into 'out', logged with 'format'. An item
// without an address names no VTEP.
void CollectVteps(const L2UpdateMsg &msg, const char *format, std::set<uint32_t> &out) {
  for (const L2MappingUpdateMsg &entry : msg.mapping_update()) {
    if (entry.type() != L2MappingUpdateMsg::VTEP) {
      continue;
    }
    for (const L2UpdateMappingItemMsg &item : entry.items()) {
      if (!item.vtep().vtep_ip().has_ipv4() || item.vtep().vtep_ip().ipv4() == 0) {
        continue;
      }
      uint32_t address = item.vtep().vtep_ip().ipv4();
      VANTIC_LOG(LVL_INFO, format, Address(address));
      out.insert(address);
    }
  }
}

bool MarkedWithSpi(const XfrmObject &object) {
  return object.hasMark && object.mark.m == 0xffffffff && object.mark.v == ntohl(object.spi);
}

bool Unmarked(const XfrmObject &object) { return !object.hasMark || (object.mark.v == 0 && object.mark.m == 0); }

// What vantic creates, and so all it ever deletes: outbound ESP policies
// with a template of its reqid and the mark of that template's SPI,
// inbound whole-host IPv4 policies with neither template nor mark, and
// ESP SAs of its reqid, marked with their SPI or not at all. Other IPsec
// users' objects may share a selector or an SPI with them.
bool OurOutboundPolicy(const XfrmObject &p) {
  return p.policy && p.dir == XFRM_POLICY_OUT && p.hasTemplate && p.reqid == kReqid && p.proto == IPPROTO_ESP &&
         p.family == AF_INET && MarkedWithSpi(p);
}

bool OurInboundPolicy(const XfrmObject &p) {
  return p.policy && p.dir == XFRM_POLICY_IN && !p.hasTemplate && Unmarked(p) && p.family == AF_INET &&
         p.selector.prefixlen_d == 32 && p.selector.prefixlen_s == 32;
}

bool OurSa(const XfrmObject &s) {
  return !s.policy && s.reqid == kReqid && s.proto == IPPROTO_ESP && s.family == AF_INET &&
         (Unmarked(s) || MarkedWithSpi(s));
}

// Whether 'o' carries exactly 'mark' (null: none), as the kernel compares
// marks when it looks an object up.
bool SameMark(const XfrmObject &o, const xfrm_mark *mark) {
  return mark == nullptr ? Unmarked(o) : o.hasMark && o.mark.v == mark->v && o.mark.m == mark->m;
}

// The policy the kernel keys by a whole-host selector from 'saddr' to
// 'daddr' (host order), 'dir' and 'mark' (null: none).
bool NamesPolicy(const XfrmObject &p, uint32_t saddr, uint32_t daddr, uint8_t dir, const xfrm_mark *mark) {
  return p.policy && p.dir == dir && p.selector.family == AF_INET && p.selector.saddr.a4 == htonl(saddr) &&
         p.selector.daddr.a4 == htonl(daddr) && p.selector.prefixlen_s == 32 && p.selector.prefixlen_d == 32 &&
         SameMark(p, mark);
}

// The SA the kernel keys by destination 'daddr' (host order), 'spi' (host
// order), ESP and 'mark' (null: none).
bool NamesSa(const XfrmObject &s, uint32_t daddr, uint32_t spi, const xfrm_mark *mark) {
  return !s.policy && s.family == AF_INET && s.daddr.a4 == htonl(daddr) && s.spi == htonl(spi) &&
         s.proto == IPPROTO_ESP && SameMark(s, mark);
}

// The kernel's answer to a request for one object that it may not hold:
// true when it has none (the request went through and was answered so).
bool Absent() { return errno == ENOENT || errno == ESRCH; }

// The policy the kernel keys by a whole-host selector from 'saddr' to
// 'daddr' (host order), 'dir' and 'mark' (null: none), into '*out'; 0, or
// -1 with errno (ENOENT when there is none).
int GetPolicy(NetlinkTransport &transport, uint32_t saddr, uint32_t daddr, uint8_t dir, const xfrm_mark *mark,
              XfrmObject *out) {
  NetlinkMessage request(XFRM_MSG_GETPOLICY, sizeof(xfrm_userpolicy_id));
  xfrm_userpolicy_id *id = request.body<xfrm_userpolicy_id>();
  id->sel = HostSelector(saddr, daddr);
  id->dir = dir;
  if (mark != nullptr && AddMark(request, kDeleteBound, *mark) != 0) {
    return -1;
  }
  return NetlinkGet(transport, request, out);
}

// The ESP SA the kernel keys by destination 'daddr' (host order), 'spi'
// (host order) and 'mark' (null: none), into '*out'; 0, or -1 with errno
// (ESRCH when there is none).
int GetSa(NetlinkTransport &transport, uint32_t daddr, uint32_t spi, const xfrm_mark *mark, XfrmObject *out) {
  NetlinkMessage request(XFRM_MSG_GETSA, sizeof(xfrm_usersa_id));
  xfrm_usersa_id *id = request.body<xfrm_usersa_id>();
  id->daddr.a4 = htonl(daddr);
  id->spi = htonl(spi);
  id->family = AF_INET;
  id->proto = IPPROTO_ESP;
  if (mark != nullptr && AddMark(request, kDeleteBound, *mark) != 0) {
    return -1;
  }
  return NetlinkGet(transport, request, out);
}

}  // namespace

QenIPSecAgent::QenIPSecAgent(std::unique_ptr<NetlinkTransport> transport, boost::intrusive_ptr<StateCacheL2Table> table,
                             Settings settings)
    : transport_(std::move(transport)), table_(std::move(table)), settings_(settings) {
  if (!transport_) {
    transport_.reset(new NetlinkSocket);
  }
  if (!table_) {
    table_ = StateCacheL2Table::getInstance();
  }
}

QenIPSecAgent::~QenIPSecAgent() { Close(); }

int QenIPSecAgent::Open() {
  if (transport_->Open() != 0) {
    return -1;
  }
  std::lock_guard<std::recursive_mutex> channel(ORVChannel::IOWorker::GetMutex());
  table_->RegisterLocalCacheObserver(this);
  table_->RegisterRemoteCacheObserver(this);
  open_ = true;
  return 0;
}

int QenIPSecAgent::Close() {
  if (open_) {
    std::lock_guard<std::recursive_mutex> channel(ORVChannel::IOWorker::GetMutex());
    table_->UnRegisterLocalCacheObserver(this);
    table_->UnRegisterRemoteCacheObserver(this);
    open_ = false;
  }
  transport_->Close();
  return 0;
}

void QenIPSecAgent::RemoteL2AtomicUpdate(const L2UpdateMsg &delta) { VtepsMayHaveChanged(delta); }
void QenIPSecAgent::LocalL2AtomicUpdate(const L2UpdateMsg &delta) { VtepsMayHaveChanged(delta); }

void QenIPSecAgent::VtepsMayHaveChanged(const L2UpdateMsg &delta) {
  if (retry_ && HasVtepEntry(delta)) {
    retry_();
  }
}

int QenIPSecAgent::GetVteps(std::set<uint32_t> &local, std::set<uint32_t> &remote) {
  L2UpdateMsg localMsg;
  L2UpdateMsg remoteMsg;
  {
    std::lock_guard<std::recursive_mutex> channel(ORVChannel::IOWorker::GetMutex());
    table_->QueryLocalL2FullCache(localMsg, true);
  }
  CollectVteps(localMsg, "[QEN]: Got local vtep %1", local);
  {
    std::lock_guard<std::recursive_mutex> channel(ORVChannel::IOWorker::GetMutex());
    table_->QueryRemoteL2FullCache(remoteMsg);
  }
  CollectVteps(remoteMsg, "[QEN]: Got remote vtep %1", remote);
  return 0;
}

int QenIPSecAgent::ApplyKeyPolicy(QenKeyPolicy &policy) {
  if (policy.keys.empty()) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: No key to apply for policy %1", Text(policy.id)).AddTag(kTag);
    return -1;
  }
  if (policy.keys.front().spi == 0) {
    // ESP reserves SPI 0, and its mark would catch every unmarked packet.
    VANTIC_LOG(LVL_ERROR, "[QEN]: Key of policy %1 has SPI 0, which ESP reserves: nothing applied", Text(policy.id))
        .AddTag(kTag);
    return -1;
  }
  AlgorithmPlan plan;
  if (!PlanAlgorithms(policy, policy.keys.front().keyLen(), &plan)) {
    return -1;
  }
  std::set<uint32_t> locals;
  std::set<uint32_t> remotes;
  GetVteps(locals, remotes);
  if (locals.empty() || remotes.empty()) {
    VANTIC_LOG(LVL_INFO, "[QEN]: Applied key policies count = %1", LogArg::FromInt(0));
    return kPending;
  }
  const uint32_t local = *locals.begin();
  const uint32_t remote = *remotes.begin();
  bool inboundExisted = false;
  int result = CreatePolicies(policy, local, remote, &inboundExisted);
  if (result != 0) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to create ipsec policies %1 %2", LogArg::FromInt(result), Text(policy.id))
        .AddTag(kTag);
    return result;
  }
  result = CreateSAs(policy, local, remote);
  if (result != 0) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to create ipsec sa %1, delete resp policy %2", LogArg::FromInt(result),
               Text(policy.id))
        .AddTag(kTag);
    // An inbound policy that was there before is not this apply's to undo.
    DeletePolicies(policy, local, remote, !inboundExisted);
    return result;
  }
  policy.localVtep = local;
  policy.remoteVtep = remote;
  VANTIC_LOG(LVL_INFO, "[QEN]: Applied key policies count = %1", LogArg::FromInt(1));
  return 0;
}

int QenIPSecAgent::CreatePolicies(const QenKeyPolicy &policy, uint32_t local, uint32_t remote, bool *inboundExisted) {
  const uint32_t spi = static_cast<uint32_t>(policy.keys.front().spi);
  {
    NetlinkMessage out(XFRM_MSG_NEWPOLICY, sizeof(xfrm_userpolicy_info));
    xfrm_userpolicy_info *info = out.body<xfrm_userpolicy_info>();
    info->sel = HostSelector(local, remote);
    info->lft = Unlimited();
    info->dir = XFRM_POLICY_OUT;
    info->action = XFRM_POLICY_ALLOW;
    xfrm_user_tmpl tmpl{};
    tmpl.id.spi = htonl(spi);
    tmpl.id.proto = IPPROTO_ESP;
    tmpl.reqid = kReqid;
    tmpl.mode = XFRM_MODE_TRANSPORT;
    if (out.AddAttribute(kCreateBound, XFRMA_TMPL, &tmpl, sizeof tmpl) != 0 ||
        AddMark(out, kCreateBound, SpiMark(spi)) != 0 || NetlinkRequest(*transport_, out) != 0) {
      VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to apply qen outgoing policy %1", LogArg::FromInt(-1)).AddTag(kTag);
      return -1;
    }
    VANTIC_LOG(LVL_INFO, "[QEN]: Created ipsec outgoing policy %1 %2 %3", Address(local), Address(remote),
               Text(policy.id));
  }
  NetlinkMessage in(XFRM_MSG_NEWPOLICY, sizeof(xfrm_userpolicy_info));
  xfrm_userpolicy_info *info = in.body<xfrm_userpolicy_info>();
  info->sel = HostSelector(remote, local);
  info->lft = Unlimited();
  info->dir = XFRM_POLICY_IN;
  info->action = XFRM_POLICY_ALLOW;
  bool existed = false;
  if (NetlinkRequest(*transport_, in) != 0) {
    if (errno != EEXIST) {
      VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to apply qen incoming policy %1", LogArg::FromInt(-1)).AddTag(kTag);
      return -1;
    }
    existed = true;
  }
  *inboundExisted = existed;
  VANTIC_LOG(LVL_INFO, "[QEN]: Created ipsec incoming policy %1 %2 %3 %4", Address(remote), Address(local),
             Text(policy.id), LogArg::FromCStr(existed ? "true" : "false"));
  return 0;
}

int QenIPSecAgent::CreateSAs(const QenKeyPolicy &policy, uint32_t local, uint32_t remote) {
  const QenKey &key = policy.keys.front();
  const uint32_t spi = static_cast<uint32_t>(key.spi);
  AlgorithmPlan plan;
  if (!PlanAlgorithms(policy, key.keyLen(), &plan)) {
    return -1;
  }
  VANTIC_LOG(LVL_VERBOSE, "[QEN]: ipsec sa algorithms of policy %1 %2", Text(policy.id),
             Text(DescribePlan(plan, key.keyLen())));
  NetlinkMessage request(XFRM_MSG_NEWSA, sizeof(xfrm_usersa_info));
  xfrm_usersa_info *info = request.body<xfrm_usersa_info>();
  info->id.daddr.a4 = htonl(remote);
  info->id.spi = htonl(spi);
  info->id.proto = IPPROTO_ESP;
  info->saddr.a4 = htonl(local);
  info->lft = Unlimited();
  info->reqid = kReqid;
  info->family = AF_INET;
  info->mode = XFRM_MODE_TRANSPORT;
  if (AddMark(request, kCreateBound, SpiMark(spi)) != 0 || AddAlgorithms(request, plan, key, settings_.gcmSalt) != 0 ||
      NetlinkRequest(*transport_, request) != 0) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to create outgoing ipsec sa %1", LogArg::FromInt(-1)).AddTag(kTag);
    return -1;
  }
  VANTIC_LOG(LVL_INFO, "[QEN]: Created ipsec outgoing sa %1 %2 %3", Address(remote), Address(local), Text(policy.id));
  // The kernel takes the last of repeated attributes: this mark leaves the
  // inbound SA unmarked.
  info = request.body<xfrm_usersa_info>();
  info->saddr.a4 = htonl(remote);
  info->id.daddr.a4 = htonl(local);
  info->id.spi = htonl(spi);
  info->id.proto = IPPROTO_ESP;
  if (AddMark(request, kCreateBound, xfrm_mark{0, 0}) != 0 || NetlinkRequest(*transport_, request) != 0) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to create incoming ipsec sa %1", LogArg::FromInt(-1)).AddTag(kTag);
    return -1;
  }
  VANTIC_LOG(LVL_INFO, "[QEN]: Created ipsec incoming sa %1 %2 %3", Address(remote), Address(local), Text(policy.id));
  return 0;
}

int QenIPSecAgent::DeleteKeyPolicy(QenKeyPolicy &policy) {
  if (policy.keys.empty()) {
    // A policy withdrawn before its keys came: nothing to do, and normal.
    VANTIC_LOG(LVL_INFO, "[QEN]: Got a delete for keypolicy with no keys %1", Text(policy.id));
    return 0;
  }
  if (policy.localVtep == 0 && policy.remoteVtep == 0) {
    VANTIC_LOG(LVL_INFO, "[QEN]: Nothing installed to delete for keypolicy %1", Text(policy.id));
    return 0;
  }
  if (DeletePolicies(policy, policy.localVtep, policy.remoteVtep, true) != 0) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to delete security policy %1", Text(policy.id)).AddTag(kTag);
    return -1;
  }
  VANTIC_LOG(LVL_INFO, "[QEN]: Deleted ipsec policy %1", Text(policy.id));
  if (DeleteSA(policy, policy.localVtep, policy.remoteVtep) != 0) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to delete ipsec sa policy %1", Text(policy.id)).AddTag(kTag);
    return -1;
  }
  VANTIC_LOG(LVL_INFO, "[QEN]: Deleted ipsec sa for policy %1", Text(policy.id));
  policy.localVtep = 0;
  policy.remoteVtep = 0;
  return 0;
}

int QenIPSecAgent::DeletePolicies(const QenKeyPolicy &policy, uint32_t local, uint32_t remote, bool inbound) {
  const uint32_t spi = static_cast<uint32_t>(policy.keys.front().spi);
  // Each policy is asked for by its key, so that other IPsec users'
  // objects are neither read nor counted. The outbound policy must be
  // there; the inbound one carries no mark, and policies of one VTEP pair
  // share it: one that another delete removed already is gone as asked.
  // Each is asked for with the very mark it was created with.
  const xfrm_mark outMark = SpiMark(spi);
  struct Target {
    uint32_t saddr, daddr;
    uint8_t dir;
    const xfrm_mark *mark;
    bool (*ours)(const XfrmObject &);
    bool required;
  };
  std::vector<Target> targets = {{local, remote, XFRM_POLICY_OUT, &outMark, OurOutboundPolicy, true}};
  if (inbound) {
    targets.push_back({remote, local, XFRM_POLICY_IN, nullptr, OurInboundPolicy, false});
  }
  for (const Target &t : targets) {
    XfrmObject found;
    bool named = false;
    if (GetPolicy(*transport_, t.saddr, t.daddr, t.dir, t.mark, &found) == 0) {
      named = NamesPolicy(found, t.saddr, t.daddr, t.dir, t.mark);
    } else if (!Absent()) {
      return -1;
    }
    if (named && !t.ours(found)) {
      VANTIC_LOG(LVL_INFO, "[QEN]: Kept the ipsec %1 policy %2 %3 of another IPsec user, policy %4",
                 LogArg::FromCStr(t.dir == XFRM_POLICY_OUT ? "outgoing" : "incoming"), Address(t.saddr),
                 Address(t.daddr), Text(policy.id));
      named = false;
    }
    if (!named) {
      if (t.required) {
        VANTIC_LOG(LVL_ERROR, "[QEN]: No ipsec outgoing policy %1 %2 of policy %3 to delete", Address(t.saddr),
                   Address(t.daddr), Text(policy.id))
            .AddTag(kTag);
        errno = ENOENT;
        return -1;
      }
      continue;
    }
    if (DeleteObject(found) != 0 && (t.required || errno != ENOENT)) {
      return -1;
    }
  }
  return 0;
}

int QenIPSecAgent::DeleteSA(const QenKeyPolicy &policy, uint32_t local, uint32_t remote) {
  const uint32_t spi = static_cast<uint32_t>(policy.keys.front().spi);
  const xfrm_mark outMark = SpiMark(spi);
  struct Direction {
    uint32_t daddr;
    const xfrm_mark *mark;
  };
  const Direction directions[] = {{remote, &outMark}, {local, nullptr}};
  for (const Direction &d : directions) {
    XfrmObject found;
    bool named = false;
    if (GetSa(*transport_, d.daddr, spi, d.mark, &found) == 0) {
      named = NamesSa(found, d.daddr, spi, d.mark) && OurSa(found);
    } else if (!Absent()) {
      return -1;
    }
    if (!named) {
      VANTIC_LOG(LVL_ERROR, "[QEN]: No ipsec sa to %1 with spi %2 of policy %3 to delete", Address(d.daddr),
                 LogArg::FromUInt(spi), Text(policy.id))
          .AddTag(kTag);
      errno = ENOENT;
      return -1;
    }
    if (DeleteObject(found) != 0) {
      return -1;
    }
  }
  return 0;
}

int QenIPSecAgent::DeleteObject(const XfrmObject &object) {
  if (object.policy) {
    NetlinkMessage request(XFRM_MSG_DELPOLICY, sizeof(xfrm_userpolicy_id));
    xfrm_userpolicy_id *id = request.body<xfrm_userpolicy_id>();
    id->sel = object.selector;
    id->dir = object.dir;
    if (object.hasMark && AddMark(request, kDeleteBound, object.mark) != 0) {
      return -1;
    }
    return NetlinkRequest(*transport_, request);
  }
  NetlinkMessage request(XFRM_MSG_DELSA, sizeof(xfrm_usersa_id));
  xfrm_usersa_id *id = request.body<xfrm_usersa_id>();
  id->daddr = object.daddr;
  id->spi = object.spi;
  id->family = object.family;
  id->proto = object.proto;
  if ((object.hasMark && AddMark(request, kDeleteBound, object.mark) != 0) ||
      request.AddAttribute(kDeleteBound, XFRMA_SRCADDR, &object.saddr, sizeof object.saddr) != 0) {
    return -1;
  }
  return NetlinkRequest(*transport_, request);
}

int QenIPSecAgent::DeleteAllKeyPolicies() {
  std::vector<XfrmObject> policies;
  std::vector<XfrmObject> sas;
  if (DumpObjects(*transport_, XFRM_MSG_GETPOLICY, &policies) != 0 ||
      DumpObjects(*transport_, XFRM_MSG_GETSA, &sas) != 0) {
    return -1;
  }
  // Ours: outbound ESP policies with a template of our reqid and the mark
  // of its SPI, the inbound policies without template that mirror them,
  // and the SAs of our reqid, marked with their SPI or not at all.
  std::vector<XfrmObject> doomed;
  for (const XfrmObject &p : policies) {
    if (!OurOutboundPolicy(p)) {
      continue;
    }
    doomed.push_back(p);
    for (const XfrmObject &q : policies) {
      if (OurInboundPolicy(q) && q.selector.saddr.a4 == p.selector.daddr.a4 &&
          q.selector.daddr.a4 == p.selector.saddr.a4 &&
          std::none_of(doomed.begin(), doomed.end(), [&q](const XfrmObject &d) {
            return d.dir == q.dir && std::memcmp(&d.selector, &q.selector, sizeof q.selector) == 0;
          })) {
        doomed.push_back(q);
      }
    }
  }
  size_t policyCount = doomed.size();
  for (const XfrmObject &s : sas) {
    if (OurSa(s)) {
      doomed.push_back(s);
    }
  }
  for (const XfrmObject &object : doomed) {
    if (DeleteObject(object) != 0 && errno != ENOENT) {
      return -1;
    }
  }
  VANTIC_LOG(LVL_INFO, "[QEN]: Flushed %1 ipsec policies and %2 ipsec sas of an earlier run",
             LogArg::FromULong(policyCount), LogArg::FromULong(doomed.size() - policyCount));
  return 0;
}

}  // namespace Vantic
