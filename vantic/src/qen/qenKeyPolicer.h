// The key policer of network encryption: caches the key policies and key
// tokens the controllers publish, asks the key-manager client for the keys
// of each new or changed policy once its four tokens are in, and has the
// policy agent apply the answer.
#ifndef VANTIC_QEN_QENKEYPOLICER_H
#define VANTIC_QEN_QENKEYPOLICER_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "qen/qenKey.h"
#include "qen/qenKeyService.h"

namespace com {
namespace dravon {
namespace orv {
namespace qen {
class KeyPolicyConfigMsg;
class LcpKeyMsg;
class LcpQenUpdateMsg;
}  // namespace qen
}  // namespace orv
}  // namespace dravon
}  // namespace com

namespace google {
namespace protobuf {
template <typename T>
class RepeatedPtrField;
}
}  // namespace google

namespace Vantic {

// Owned by the encryption module's realizer. HandleMsg runs on the
// controller I/O thread with the channel lock held; KeyCallback on the
// key-manager client's thread, where it takes the channel lock first.
// Lock order, on every path: the channel lock, then 'mutex_', then the
// client's locks; the client calls KeyCallback with none of its own held.
class QenKeyPolicer {
 public:
  typedef com::dravon::orv::qen::KeyPolicyConfigMsg KeyPolicyConfigMsg;
  typedef com::dravon::orv::qen::LcpKeyMsg LcpKeyMsg;

  // Opens 'agent' and registers KeyCallback with 'service', which must
  // outlive the policer.
  QenKeyPolicer(QenKeyService *service, std::unique_ptr<QenPolicyAgent> agent);
  ~QenKeyPolicer();
  QenKeyPolicer(const QenKeyPolicer &) = delete;
  QenKeyPolicer &operator=(const QenKeyPolicer &) = delete;

  // Takes one update, already sent to the data plane: deletions, then
  // added policies, then their tokens. 0, or the last failure's code.
  int HandleMsg(const com::dravon::orv::qen::LcpQenUpdateMsg &update);
  // The keys answering one request; 0, or -1 after a failure.
  int KeyCallback(QenKeyList &keys);

  // A copy of the cached policy 'id'; false when there is none.
  bool GetPolicy(const std::string &id, QenKeyPolicy *out) const;
  // Applies the policies whose apply the agent left pending; the agent
  // calls it when they may go in now (from an L2 table observer).
  void ApplyPendingPolicies();

 private:
  int ProcessKeyPolicy(const KeyPolicyConfigMsg &msg, bool add);
  int ProcessKeys(const google::protobuf::RepeatedPtrField<LcpKeyMsg> &keys);
  int RequestKeys(QenKeyPolicy &policy);
  int AddKeyPolicy(const QenKeyPolicy &policy);
  int DeleteKeyPolicyByDp(QenKeyPolicy &policy);
  int DeleteKeys(QenKeyList &keys);
  void Fail(QenKeyPolicy &policy);
  int Apply(QenKeyPolicy &policy);
  void Retire(QenKeyPolicy &policy);
  int DeleteRetired(const std::string &id);
  static bool IsValidKeyPolicy(const KeyPolicyConfigMsg &msg);
  static bool IsValidKey(const LcpKeyMsg &msg);

  QenKeyService *service_;
  bool registered_ = false;
  std::unique_ptr<QenPolicyAgent> agent_;
  mutable std::recursive_mutex mutex_;  // guards everything below
  std::map<std::string, QenKeyPolicy> keyPolicyCache_;
  std::map<QenKeyId, QenKey> keyCache_;
  // Ids of policies with keys that wait for the agent to be able to apply.
  std::set<std::string> pending_;
  // What a policy had installed before its current keys, kept until the
  // new ones are in (or the policy goes).
  std::map<std::string, QenKeyPolicy> retired_;
  uint32_t nextVersion_ = 1;
};

}  // namespace Vantic

#endif
