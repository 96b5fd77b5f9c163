/*
 * Carries a key policy from the controllers' message to installed data plane objects. HandleMsg
 * caches policies and tokens and, once a policy has its full set, asks the key service for the
 * keys. The answer arrives on another thread in KeyCallback, which matches it to the tokens and
 * passes the policy to the agent through Apply. A policy goes from NEW through KEYS_REQUESTED and
 * KEYS_RECEIVED to APPLIED, or ends in FAILED; a changed correlation id starts it again as NEW
 * under a fresh version. What the replaced version installed waits in retired_ for its removal.
 */
#include "qen/qenKeyPolicer.h"

#include <algorithm>

#include "framework/logger.h"
#include "msgPrint.h"
#include "orvChannel/ioWorker.h"
#include "orvChannel/logArg.h"
#include "qen/kmFrame.h"
#include "qen_lcp.pb.h"

namespace Vantic {

using com::dravon::orv::qen::LcpQenMsg;
using com::dravon::orv::qen::LcpQenUpdateMsg;
using ORVChannel::LogArg;

namespace {

const char kModuleTag[] = "errorCode:LCP01306";
const char kMessageTag[] = "errorCode:LCP01302";
const char kAnswerTag[] = "errorCode:LCP01303";
const char kClientTag[] = "errorCode:LCP01304";
const char kCertTag[] = "errorCode:LCP01310";
const char kQueueTag[] = "errorCode:LCP01313";
// ProcessKeys asks for keys only when one item brings exactly this many tokens: after three it
// returns -1 without a request, and a valid fifth one marks the policy failed.
const int kTokensPerPolicy = 4;

// Goes through UuidMsg so that key ids in the log read the same as ids taken from messages.
std::string KeyText(const QenKeyId &id) {
  com::dravon::orv::UuidMsg msg;
  msg.set_left(id.left);
  msg.set_right(id.right);
  return UuidMsgToString(msg);
}

LogArg Text(const std::string &text) { return LogArg::FromString(text); }

}  // namespace

// The 0 makes Apply mark the policy applied at once, so under this agent no policy waits in
// pending_.
int QenRecordingAgent::ApplyKeyPolicy(QenKeyPolicy &policy) {
  VANTIC_LOG(LVL_INFO, "[QEN]: agent applied key policy %1 with %2 keys", Text(policy.id),
             LogArg::FromULong(policy.keys.size()));
  return 0;
}

int QenRecordingAgent::DeleteKeyPolicy(QenKeyPolicy &policy) {
  VANTIC_LOG(LVL_INFO, "[QEN]: agent deleted key policy %1", Text(policy.id));
  return 0;
}

// An agent that fails to open or to clear leaves registered_ false and both callbacks unset; the
// object is still built, and the failure shows only in the log.
QenKeyPolicer::QenKeyPolicer(QenKeyService *service, std::unique_ptr<QenPolicyAgent> agent)
    : service_(service), agent_(std::move(agent)) {
  int result = agent_->Open();
  if (result != 0) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to open agent %1", LogArg::FromInt(result)).AddTag(kModuleTag);
    return;
  }
  // The cache starts empty, so a policy left in the data plane from before would have no entry
  // here through which it could be deleted.
  result = agent_->DeleteAllKeyPolicies();
  if (result != 0) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to delete all key policies %1", LogArg::FromInt(result)).AddTag(kModuleTag);
    return;
  }
  VANTIC_LOG(LVL_INFO, std::string("[QEN]: Deleted all keypolicies successfully"));
  agent_->SetRetryCallback([this] { ApplyPendingPolicies(); });
  service_->SetKeyCallback([this](QenKeyList &keys) { return KeyCallback(keys); });
  registered_ = true;
}

// The callback is withdrawn, so that a late answer cannot reach a policer
// that is gone.
QenKeyPolicer::~QenKeyPolicer() {
  // Both callbacks capture this; when the constructor returned early neither was set, and there is
  // nothing to withdraw.
  if (registered_) {
    service_->SetKeyCallback(nullptr);
    agent_->SetRetryCallback(nullptr);
  }
  // Close also runs after a failed Open, so an agent has to accept that.
  agent_->Close();
  agent_.reset();
  VANTIC_LOG(LVL_INFO, std::string("[QEN]: ~QenKeyPolicer cleanup done"));
}

// Copies under the lock, since the next update may overwrite or erase the cached entry; '*out' is
// untouched when the result is false.
bool QenKeyPolicer::GetPolicy(const std::string &id, QenKeyPolicy *out) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = keyPolicyCache_.find(id);
  if (it == keyPolicyCache_.end()) {
    return false;
  }
  *out = it->second;
  return true;
}

// A failed item is logged and the rest still run, so a non-zero result does not mean that the
// update was dropped.
int QenKeyPolicer::HandleMsg(const LcpQenUpdateMsg &update) {
  VANTIC_LOG(LVL_VERBOSE, std::string("[QEN]: QenKeyPolicer::Handlemsg start"));
  int last = 0;
  // Deletions go first: when one update removes and adds the same policy id, deleting later would
  // take out the entry just added.
  for (const LcpQenMsg &item : update.deleted()) {
    if (!item.has_key_policy()) continue;
    int result = ProcessKeyPolicy(item.key_policy(), false);
    if (result != 0) {
      VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to delete from keypolicy cache %1", LogArg::FromInt(result))
          .AddTag(kModuleTag);
      last = result;
    }
  }
  for (const LcpQenMsg &item : update.added()) {
    if (!item.has_key_policy()) continue;
    int result = ProcessKeyPolicy(item.key_policy(), true);
    if (result != 0) {
      // Ids only: the policy's text would carry the key manager's certificate.
      VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to add to keypolicy cache %1 %2", LogArg::FromInt(result),
                 Text(UuidMsgToString(item.key_policy().id())))
          .AddTag(kModuleTag);
      last = result;
    }
  }
  // A second pass over the added items, because ProcessKeys looks each token's policy up in the
  // cache and an item with tokens may stand ahead of the one with their policy.
  for (const LcpQenMsg &item : update.added()) {
    if (item.key_size() == 0) continue;
    int result = ProcessKeys(item.key());
    if (result != 0) {
      VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to add to key cache %1", LogArg::FromInt(result)).AddTag(kModuleTag);
      last = result;
    }
  }
  VANTIC_LOG(LVL_VERBOSE, std::string("[QEN]: QenKeyPolicer::Handlmsg done successfully"));
  return last;
}

bool QenKeyPolicer::IsValidKeyPolicy(const KeyPolicyConfigMsg &msg) {
  return msg.has_id() && msg.has_enc_algo() && msg.has_mac_algo() && msg.has_server() && msg.server().has_host() &&
         msg.server().has_port();
}

bool QenKeyPolicer::IsValidKey(const LcpKeyMsg &msg) {
  // ESP reserves SPI 0: a token carrying it is as good as one without.
  return msg.has_id() && msg.has_ticket() && msg.has_spi() && msg.spi() != 0 && msg.has_policy_id() &&
         msg.ticket().has_key_id() && msg.ticket().has_hv_id() && msg.ticket().has_expire() &&
         msg.ticket().has_signature();
}

// An added policy with a new correlation id replaces the cached version whole and waits in state
// NEW for its tokens. One with the cached correlation id is left alone, so its keys and state
// survive a repeated message.
int QenKeyPolicer::ProcessKeyPolicy(const KeyPolicyConfigMsg &msg, bool add) {
  if (!IsValidKeyPolicy(msg)) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Invalid key policy message received %1", Text(MaskedLogText(msg)))
        .AddTag(kMessageTag);
    return -1;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const std::string id = UuidMsgToString(msg.id());
  auto it = keyPolicyCache_.find(id);
  if (!add) {
    if (it == keyPolicyCache_.end()) {
      VANTIC_LOG(LVL_ERROR, "[QEN]: Could not delete unknown key policy %1 ", Text(id)).AddTag(kModuleTag);
      return -1;
    }
    // On success this erases the entry behind 'it', so neither 'it' nor its policy may be used
    // afterwards.
    int result = DeleteKeyPolicyByDp(it->second);
    if (result != 0) {
      VANTIC_LOG(LVL_INFO, "[QEN]: Failed to delete key policy %1 result = %2", Text(id), LogArg::FromInt(result));
    }
    return result;
  }
  if (it != keyPolicyCache_.end() && it->second.correlationId == UuidMsgToString(msg.correlation_id())) {
    VANTIC_LOG(LVL_INFO, "[QEN]: Keypolicy received, no update required %1", Text(id));
    return 0;
  }
  if (it != keyPolicyCache_.end()) {
    // A request of the old version still waiting would only be answered
    // stale, ahead of the new one.
    service_->WithdrawKeys(KmServerKey{it->second.serverHost, it->second.serverPort}, id);
    // The new version starts without keys; what the old one installed
    // stays until the new keys are in.
    Retire(it->second);
    // A retry must not apply the old version's keys once the policy is replaced.
    pending_.erase(id);
  }
  QenKeyPolicy policy;
  policy.id = id;
  policy.encAlgo = msg.enc_algo();
  policy.macAlgo = msg.mac_algo();
  policy.expire = static_cast<int32_t>(msg.expire());
  policy.mode = msg.mode();
  policy.delay = static_cast<int32_t>(msg.delay());
  policy.lifetime = static_cast<int32_t>(msg.lifetime());
  policy.opType = msg.op_type();
  policy.rekeyType = msg.rekey_type();
  policy.correlationId = UuidMsgToString(msg.correlation_id());
  policy.state = KP_STATE_NEW;
  // Ties tokens and answers to this version: if a policy requested as version 3 changes and
  // becomes version 4, an answer still carrying 3 is dropped in KeyCallback. The counter is shared
  // by all policies, so the versions of one policy grow but need not be consecutive.
  policy.version = nextVersion_++;
  policy.serverHost = msg.server().host();
  policy.serverPort = msg.server().port();
  // A certificate that cannot be read is logged and the policy is cached all the same. An empty
  // field files nothing and leaves what was filed for this server before.
  if (!msg.server().servercert().empty() &&
      !service_->SetServerCertificate(KmServerKey{policy.serverHost, policy.serverPort}, msg.server().servercert())) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Invalid server certificate for policy %1", Text(id)).AddTag(kCertTag);
  }
  AddKeyPolicy(policy);
  VANTIC_LOG(LVL_INFO, "[QEN]: New qen keypolicy %1 created", Text(id));
  return 0;
}

// Overwrites the whole entry, its tokens and keys included. The caller already holds mutex_, which
// works because the mutex is recursive.
int QenKeyPolicer::AddKeyPolicy(const QenKeyPolicy &policy) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  keyPolicyCache_[policy.id] = policy;
  return 0;
}

// The agent removes the current objects, then the retired ones, before the cache is touched. If
// either step fails, the policy stays cached, so the entry that a repeated deletion needs is not
// lost.
int QenKeyPolicer::DeleteKeyPolicyByDp(QenKeyPolicy &policy) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int result = agent_->DeleteKeyPolicy(policy);
  if (result != 0) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to delete key policy by dp %1 %2", Text(policy.id), LogArg::FromInt(result))
        .AddTag(kModuleTag);
    return -1;
  }
  // A copy, because 'policy' is the cache entry itself and is destroyed by the erase below, while
  // the log line after it still needs the id.
  const std::string id = policy.id;
  result = DeleteRetired(id);
  if (result != 0) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to delete key policy by dp %1 %2", Text(id), LogArg::FromInt(result))
        .AddTag(kModuleTag);
    return -1;
  }
  service_->WithdrawKeys(KmServerKey{policy.serverHost, policy.serverPort}, id);
  DeleteKeys(policy.tokens);
  DeleteKeys(policy.keys);
  pending_.erase(id);
  keyPolicyCache_.erase(id);
  VANTIC_LOG(LVL_INFO, "[QEN]: Deleted key policy %1", Text(id));
  return 0;
}

// Empties 'keys' and drops their ids from keyCache_. Answered keys have the ids of their tokens,
// so deleting a policy's keys also frees the cached tokens that KeyCallback has already taken off
// the policy.
int QenKeyPolicer::DeleteKeys(QenKeyList &keys) {
  int position = 0;
  for (const QenKey &key : keys) {
    ++position;
    if (keyCache_.erase(key.keyId) != 0) {
      VANTIC_LOG(LVL_INFO, "[QEN]: Deleted key(%1) id %2", LogArg::FromInt(position), Text(KeyText(key.keyId)));
    }
  }
  keys.clear();
  return 0;
}

int QenKeyPolicer::ProcessKeys(const google::protobuf::RepeatedPtrField<LcpKeyMsg> &keys) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int count = 0;
  std::string policyText;
  for (const LcpKeyMsg &msg : keys) {
    if (!IsValidKey(msg)) {
      // The ticket's signature fetches the key: the id only.
      VANTIC_LOG(LVL_ERROR, "[QEN]: Invalid key message received %1", Text(UuidMsgToString(msg.id())))
          .AddTag(kMessageTag);
      return -1;
    }
    policyText = UuidMsgToString(msg.policy_id());
    auto it = keyPolicyCache_.find(policyText);
    if (it == keyPolicyCache_.end()) {
      VANTIC_LOG(LVL_ERROR, "[QEN]: Couldnt find policy id %1 for key id %2 ", Text(policyText),
                 Text(UuidMsgToString(msg.id())))
          .AddTag(kMessageTag);
      return -1;
    }
    QenKeyPolicy &policy = it->second;
    if (count == kTokensPerPolicy) {
      VANTIC_LOG(LVL_ERROR, "[QEN]: Received more than supported keys per policy %1.", Text(policyText))
          .AddTag(kMessageTag);
      policy.state = KP_STATE_FAILED;
      return -1;
    }
    // A repeated policy keeps its state in ProcessKeyPolicy, so the tokens sent along with it end
    // here, for example in APPLIED, without a second request.
    if (policy.state != KP_STATE_NEW) {
      VANTIC_LOG(LVL_INFO, "[QEN]: Ignore key request message as policy unchanged %1", Text(policyText));
      return 0;
    }
    QenKey token;
    token.keyId = QenKeyId::Of(msg.id());
    token.policyId = policyText;
    token.version = policy.version;
    token.spi = static_cast<int32_t>(msg.spi());
    token.ticket = msg.ticket();
    token.encAlgo = policy.encAlgo;
    token.macAlgo = policy.macAlgo;
    // keyCache_ is keyed by the key id alone, across all policies: a repeated id fails this policy
    // instead of overwriting a token already held.
    if (keyCache_.count(token.keyId) != 0) {
      VANTIC_LOG(LVL_ERROR, "[QEN]: BUG!!, duplicate key uuid received %1", Text(KeyText(token.keyId)))
          .AddTag(kMessageTag);
      policy.state = KP_STATE_FAILED;
      return -1;
    }
    keyCache_[token.keyId] = token;
    policy.tokens.push_back(token);
    VANTIC_LOG(LVL_INFO, "[QEN]: New keytoken %1 for policy %2 received", Text(KeyText(token.keyId)), Text(policy.id));
    ++count;
  }
  if (count != kTokensPerPolicy) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Couldnt get enough keys for policy %1", Text(policyText)).AddTag(kMessageTag);
    return -1;
  }
  // The loop has found this policy, so operator[] does not create an entry here.
  QenKeyPolicy &policy = keyPolicyCache_[policyText];
  int result = RequestKeys(policy);
  if (result != 0) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to queue key request for policy %1 rc = %2", Text(policyText),
               LogArg::FromInt(result))
        .AddTag(kQueueTag);
    policy.state = KP_STATE_FAILED;
    return -1;
  }
  return 0;
}

// KEYS_REQUESTED is set only once the service has queued the tokens; from then on ProcessKeys
// ignores tokens sent again for this version.
int QenKeyPolicer::RequestKeys(QenKeyPolicy &policy) {
  if (service_ == nullptr) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to get qen key keyClient instance for %1 %2", Text(policy.id),
               Text(policy.serverHost))
        .AddTag(kClientTag);
    policy.state = KP_STATE_FAILED;
    return -1;
  }
  if (!service_->GetKeys(KmServerKey{policy.serverHost, policy.serverPort}, policy.tokens)) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to queue key request message for policy %1", Text(policy.id))
        .AddTag(kModuleTag);
    policy.state = KP_STATE_FAILED;
    return -1;
  }
  VANTIC_LOG(LVL_INFO, "[QEN]: Queued key request for policy %1 version %2 successfully", Text(policy.id),
             LogArg::FromUInt(policy.version));
  policy.state = KP_STATE_KEYS_REQUESTED;
  return 0;
}

// Retire goes first because it copies the policy with its keys, whose first SPI Apply reads later;
// clearing them before would lose it. The entry stays cached as FAILED, so further tokens are
// ignored until a policy with another correlation id replaces it.
void QenKeyPolicer::Fail(QenKeyPolicy &policy) {
  Retire(policy);
  pending_.erase(policy.id);
  policy.state = KP_STATE_FAILED;
  DeleteKeys(policy.tokens);
  DeleteKeys(policy.keys);
}

// Checks the whole answer before the agent sees any of it: the policy must still be cached, in the
// version that asked, each key fetched, and the set must match the tokens. An answer for a missing
// or newer policy is dropped with 0, since nothing is left to fail.
int QenKeyPolicer::KeyCallback(QenKeyList &keys) {
  if (keys.empty()) {
    return 0;
  }
  // The agent takes the channel lock under this mutex, and HandleMsg runs
  // under the channel lock: so the channel lock comes first here too.
  std::lock_guard<std::recursive_mutex> channel(ORVChannel::IOWorker::GetMutex());
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const QenKey &first = keys.front();
  auto it = keyPolicyCache_.find(first.policyId);
  if (it == keyPolicyCache_.end()) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Key policy %1 not found for key %2 in callback", Text(first.policyId),
               Text(KeyText(first.keyId)))
        .AddTag(kAnswerTag);
    return 0;
  }
  QenKeyPolicy &policy = it->second;
  if (policy.version != first.version) {
    VANTIC_LOG(LVL_INFO, "[QEN]: Ignore stale key response for policy %1 version %2 %3", Text(policy.id),
               LogArg::FromUInt(policy.version), LogArg::FromUInt(first.version));
    return 0;
  }
  // One key with a non-zero status fails the policy, so that no partial set is installed.
  for (const QenKey &key : keys) {
    if (key.status != 0) {
      VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to get key %1 for policy %2 from keyserver res=%3", Text(KeyText(key.keyId)),
                 Text(policy.id), LogArg::FromInt(key.status))
          .AddTag(kAnswerTag);
      Fail(policy);
      return -1;
    }
    VANTIC_LOG(LVL_INFO, "[QEN]: Fetched the key %1 policy %2", Text(KeyText(key.keyId)), Text(first.policyId));
  }
  // A key without its token would keep SPI 0 and be installed to match
  // all traffic.
  if (const char *mismatch = AnswerMismatch(keys, policy.tokens)) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Key answer for policy %1 refused: %2", Text(policy.id), LogArg::FromCStr(mismatch))
        .AddTag(kAnswerTag);
    Fail(policy);
    return -1;
  }
  policy.state = KP_STATE_KEYS_RECEIVED;
  // Each key takes its SPI from the token with the same id. That token then leaves the policy,
  // while its keyCache_ entry stays until the key is deleted.
  for (QenKey &key : keys) {
    auto token = std::find_if(policy.tokens.begin(), policy.tokens.end(),
                              [&key](const QenKey &t) { return t.keyId == key.keyId; });
    if (token != policy.tokens.end()) {
      key.spi = token->spi;
      policy.tokens.erase(token);
    }
  }
  // Apply compares only the first SPI of the old and the new set, so both have to be sorted: keys
  // with SPIs 7, 5, 8, 6 are stored as 5, 6, 7, 8 and compared by 5.
  std::stable_sort(keys.begin(), keys.end(), [](const QenKey &a, const QenKey &b) { return a.spi < b.spi; });
  if (policy.rekeyType != KeyPolicyConfigMsg::REKEY_ROTATE && policy.rekeyType != KeyPolicyConfigMsg::REKEY_NONE) {
    return 0;
  }
  // Has to come before the keys are replaced, because the retired copy must hold the keys that are
  // installed now.
  Retire(policy);
  DeleteKeys(policy.keys);
  // Kept in the cache so that ApplyPendingPolicies can install them after this call has ended.
  policy.keys = keys;
  return Apply(policy);
}

int QenKeyPolicer::Apply(QenKeyPolicy &policy) {
  const std::string id = policy.id;
  auto retired = retired_.find(id);
  // Old objects under the same SPI would refuse the new ones: they go
  // first.
  if (retired != retired_.end() && !retired->second.keys.empty() && !policy.keys.empty() &&
      retired->second.keys.front().spi == policy.keys.front().spi) {
    DeleteRetired(id);
  }
  int result = agent_->ApplyKeyPolicy(policy);
  if (result == QenPolicyAgent::kPending) {
    // The state stays KEYS_RECEIVED, which ApplyPendingPolicies asks for; retired objects still
    // kept remain in place meanwhile.
    VANTIC_LOG(LVL_INFO, "[QEN]: Key policy %1 waits for its local and remote VTEP", Text(id));
    pending_.insert(id);
    return 0;
  }
  pending_.erase(id);
  if (result == 0) {
    VANTIC_LOG(LVL_INFO, "[QEN]: Applied key policy to dataplane successfully %1", Text(id));
    policy.state = KP_STATE_APPLIED;
    // With the new objects in, the old ones can go; removing them earlier would leave a gap
    // without keys.
    DeleteRetired(id);
    return 0;
  }
  VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to apply keypolicy to dataplane %1 rc = %2", Text(id), LogArg::FromInt(result))
      .AddTag(kModuleTag);
  Fail(policy);
  return -1;
}

void QenKeyPolicer::ApplyPendingPolicies() {
  // The agent takes the channel lock under this mutex: it comes first (the
  // L2 table's callers hold it already).
  std::lock_guard<std::recursive_mutex> channel(ORVChannel::IOWorker::GetMutex());
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A copy, because Apply and the erase below change pending_ during the loop.
  const std::set<std::string> ids = pending_;
  for (const std::string &id : ids) {
    auto it = keyPolicyCache_.find(id);
    if (it == keyPolicyCache_.end() || it->second.state != KP_STATE_KEYS_RECEIVED) {
      pending_.erase(id);
      continue;
    }
    Apply(it->second);
  }
}

// Keeps what 'policy' has installed for deletion once its next keys are
// in; an older kept set goes first.
void QenKeyPolicer::Retire(QenKeyPolicy &policy) {
  // Both VTEPs at 0 stand for nothing installed, so there is nothing to keep.
  if (policy.localVtep == 0 && policy.remoteVtep == 0) {
    return;
  }
  if (retired_.count(policy.id) != 0) {
    DeleteRetired(policy.id);
  }
  retired_[policy.id] = policy;
  // Marks the cached policy as having nothing installed, so that a second Retire does not file the
  // same objects again.
  policy.localVtep = 0;
  policy.remoteVtep = 0;
}

// Removes what policy 'id' had installed before its current keys. 0, or
// the agent's result, with the kept set still kept.
int QenKeyPolicer::DeleteRetired(const std::string &id) {
  auto it = retired_.find(id);
  if (it == retired_.end()) {
    return 0;
  }
  int result = agent_->DeleteKeyPolicy(it->second);
  if (result != 0) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to delete the previous ipsec objects of key policy %1 %2", Text(id),
               LogArg::FromInt(result))
        .AddTag(kModuleTag);
    return result;
  }
  retired_.erase(it);
  return 0;
}

}  // namespace Vantic
