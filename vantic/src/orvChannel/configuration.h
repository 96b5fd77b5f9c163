// The channel's process-wide settings: the sizes of the thread pool, the
// controllers to connect to, the host's key and certificate files and the
// node UUIDs the channel announces. Knows nothing of files.
#ifndef VANTIC_ORVCHANNEL_CONFIGURATION_H
#define VANTIC_ORVCHANNEL_CONFIGURATION_H

#include <cstdint>
#include <string>
#include <vector>

#include "framework/textUtil.h"
#include "orvChannel/appKey.h"

typedef struct x509_st X509;

namespace ORVChannel {

// One controller; passed around by value. Owns its certificate: a copy
// owns a duplicate of it. No lock; one owner at a time.
class ConnConfig {
 public:
  // Empty server and peer name, port 0, no certificate, SSL off.
  ConnConfig();
  // Takes ownership of 'certificate' (may be null).
  ConnConfig(const std::string &server, int32_t port, const std::string &peerName, X509 *certificate, bool sslEnabled);
  ConnConfig(const ConnConfig &other);
  ConnConfig &operator=(const ConnConfig &other);
  virtual ~ConnConfig();

  // Port 0, no peer name, SSL off, no certificate; the server stays.
  virtual void Reset();

  // The certificate, still owned by the record, or null.
  X509 *GetCertificate() const { return certificate_; }
  // Takes ownership of 'certificate' (may be null), releasing the old one.
  void SetCertificate(X509 *certificate);

  // "<server>:<port>:<peer name>:ssl enabled" (or "ssl disabled").
  std::string ToString() const;

  std::string server;
  int32_t port;
  std::string peerName;
  bool sslEnabled;

 private:
  X509 *certificate_;
};

// Server, port, peer name and SSL flag equal, and the certificates both
// absent or both present and equal by X509_cmp.
bool operator==(const ConnConfig &a, const ConnConfig &b);
inline bool operator!=(const ConnConfig &a, const ConnConfig &b) { return !(a == b); }

// Static fields, touched only with the channel lock held or available
// (asserted by every operation).
class Configuration {
 public:
  // Both counts must be at least 1. Called by start-up before StartAll.
  static void SetWorkGroupConfig(int32_t ioThreads, int32_t workThreads);
  // The I/O threads (at program load the number of hardware threads) and
  // the work threads (32 at program load).
  static void GetWorkGroupConfig(int32_t *ioThreads, int32_t *workThreads);

  // Replaces the controller list by a copy of 'list' and hands the stored
  // list to the connection pool, which reconnects changed and drops
  // removed controllers.
  static void SetControllerList(const std::vector<ConnConfig> &list);
  // Appends a copy of every configured controller, in order, to '*out'.
  static void GetControllerConfigs(std::vector<ConnConfig> *out);
  // Copies the first controller whose server is 'address' into '*out' and
  // returns true; false, '*out' untouched, when there is none.
  static bool GetControllerConfig(const std::string &address, ConnConfig *out);
  // Appends one key per configured controller, in order: its server,
  // instance 0, no peer name.
  static void GetControllerKeys(std::vector<ControllerKey> *out);

  // Stores the two paths (neither may be empty) and hands them to the
  // connection pool, which rebuilds its SSL context from them.
  static void SetHostCertFiles(const std::string &privateKeyFile, const std::string &certificateFile);
  // Copies both paths and returns true; false, outputs untouched, while
  // either is unset.
  static bool GetHostCertFiles(std::string *privateKeyFile, std::string *certificateFile);

  // Inserts 'uuid' at the front of the node-UUID list.
  static void AddNodeUuid(const Vantic::Uuid &uuid);
  // Entry 'index' of the node-UUID list (the UUID announced on connections
  // of app instance 'index'), or the all-zero UUID when there is none.
  static Vantic::Uuid GetNodeUuid(uint32_t index);

 private:
  static int32_t ioThreads_;
  static int32_t workThreads_;
  static std::vector<ConnConfig> controllerList_;
  static std::string hostPrivateKeyFile_;
  static std::string hostCertificateFile_;
  static std::vector<Vantic::Uuid> nodeUuids_;
};

}  // namespace ORVChannel

#endif
