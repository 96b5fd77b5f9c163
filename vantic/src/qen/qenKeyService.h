// What the key policer needs of the key-manager client, and what it needs
// of the agent that installs policies in the data plane: two small
// interfaces, so that tests hand in their own.
#ifndef VANTIC_QEN_QENKEYSERVICE_H
#define VANTIC_QEN_QENKEYSERVICE_H

#include <cstdint>
#include <functional>
#include <string>

#include "qen/qenKey.h"

namespace Vantic {

// The address of one key manager: IPv4 host text and port, ordered by host
// (byte-wise) then port.
struct KmServerKey {
  std::string host;
  uint32_t port = 0;

  bool operator<(const KmServerKey &o) const { return host < o.host || (host == o.host && port < o.port); }
  std::string ToString() const { return host + ":" + std::to_string(port); }
};

// The key-manager client as the policer sees it. The policer calls it with
// its own mutex held; the client calls the key callback on its own thread
// with none of its locks held.
class QenKeyService {
 public:
  typedef std::function<int(QenKeyList &)> KeyCallback;

  // Replaces the callback that gets the keys of every answer.
  virtual void SetKeyCallback(const KeyCallback &callback) = 0;
  // Queues a request for 'tokens' (copied) at 'server'; false when it was
  // not queued.
  virtual bool GetKeys(const KmServerKey &server, const QenKeyList &tokens) = 0;
  // Drops the requests of policy 'policyId' still waiting at 'server' (not
  // the one on the wire, whose answer comes as it comes).
  virtual void WithdrawKeys(const KmServerKey &server, const std::string &policyId) = 0;
  // Files the PEM certificate 'pem' as the one 'server' must present;
  // false, filing nothing, when 'pem' holds no readable certificate.
  virtual bool SetServerCertificate(const KmServerKey &server, const std::string &pem) = 0;

 protected:
  ~QenKeyService() = default;
};

// Installs and removes key policies in the data plane. Called with the
// policer's mutex held; every result is 0 or a failure code.
class QenPolicyAgent {
 public:
  // What ApplyKeyPolicy returns when the policy cannot be programmed yet;
  // the agent calls the retry callback once it may be.
  static constexpr int kPending = 1;

  virtual ~QenPolicyAgent() = default;
  virtual int Open() = 0;
  virtual int Close() = 0;
  virtual int DeleteAllKeyPolicies() = 0;
  virtual int ApplyKeyPolicy(QenKeyPolicy &policy) = 0;
  virtual int DeleteKeyPolicy(QenKeyPolicy &policy) = 0;
  virtual void SetRetryCallback(const std::function<void()> &) {}
};

// The agent while kernel IPsec is not programmed: logs each apply and
// delete with the policy id and succeeds.
class QenRecordingAgent : public QenPolicyAgent {
 public:
  int Open() override { return 0; }
  int Close() override { return 0; }
  int DeleteAllKeyPolicies() override { return 0; }
  int ApplyKeyPolicy(QenKeyPolicy &policy) override;
  int DeleteKeyPolicy(QenKeyPolicy &policy) override;
};

}  // namespace Vantic

#endif
