// The configuration manager: owner of the controller-information file and
// of the saved controller connections. It restores them at start-up, asks
// the management plane for the controller list until one is applied,
// applies every list it receives, and hands each list to the channel and
// the session app.
#ifndef VANTIC_FRAMEWORK_CONFIGMGR_H
#define VANTIC_FRAMEWORK_CONFIGMGR_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include "orvChannel/configuration.h"
#include "orvChannel/refCounter.h"

namespace ORVChannel {
template <typename T>
class AsyncTimer;
}

namespace Vantic {

class KelfdClient;

// One saved controller connection.
class YomConnConfig : public ORVChannel::ConnConfig {
 public:
  YomConnConfig() = default;
  // Takes ownership of 'certificate' (may be null).
  YomConnConfig(const std::string &server, int32_t port, const std::string &peerName, X509 *certificate,
                bool sslEnabled, bool updated)
      : ConnConfig(server, port, peerName, certificate, sslEnabled), updatedByYom(updated) {}

  // As the base's, and clears updatedByYom.
  void Reset() override;
  // The base's text, followed by "(updated by YOM)" when updatedByYom.
  std::string ToString() const;

  // Confirmed by the latest list from the management plane or a reload.
  bool updatedByYom = false;
};

// One instance per process, created by Init and never freed.
//
// Threads: the main thread runs Init, ConfigLoad and ApplyConfig; the bus
// app's receive thread SetBusConnected, HandleMpMessage and
// HandleControllerInfo; the command line thread ReloadControllerList; an
// I/O thread RequestControllerInfo. Every field below except busClient_
// is guarded by the channel lock, which each of those operations takes.
class ConfigManager : public RefCounter<ConfigManager> {
 public:
  static const char kBusAppName[];          // "ControllerMgmtVertical"
  static const char kControllerListType[];  // "com.dravon.orv.config.MpLcpMsg"
  enum ConfigMsgType : uint16_t {
    CFG_TYPE_CONTROLLER_INFO = 1,
    CFG_TYPE_CONTROLLER_INFO_REQUEST = 3,
  };
  // SetConfigView operations.
  enum { kUnsetView = 0, kSetView = 1 };

  ~ConfigManager() override;

  // Creates the instance from the main configuration file 'path' with the
  // bus app "ControllerMgmtVertical"; a second call stops the process.
  // Returns false, logging why, when the file, its configManager element or
  // the directory of the controller-information file is missing: start-up
  // cannot go on then.
  static bool Init(const std::string &path);
  // The instance, or null before Init.
  static boost::intrusive_ptr<ConfigManager> GetInstance();
  // Builds a manager over the main configuration file 'path' that talks to
  // the management plane through 'busClient' (which it opens), and arms its
  // first request in 5 seconds; null, logged, when Init would fail. Init
  // uses it; so do tests, with a bus app of their own.
  static boost::intrusive_ptr<ConfigManager> Create(const std::string &path,
                                                    const boost::intrusive_ptr<KelfdClient> &busClient);

  // Restores the saved connections and the node UUID from the
  // controller-information file.
  void ConfigLoad();
  // Hands the host key and certificate files and the saved connections to
  // the channel and the session app.
  void ApplyConfig();
  // Rereads the connection list of the controller-information file (the
  // configured one; an empty path means it, any other path is refused)
  // into the kept document and applies it. Returns false when refused or
  // unreadable.
  bool ReloadControllerList(const std::string &path);
  // The bus app is registered with the zub agent (true) or lost it.
  void SetBusConnected(bool ready);
  // One payload message from the bus; only controller lists are taken.
  void HandleMpMessage(const std::string &typeName, const std::string &correlationId, const std::string &replyTo,
                       const uint8_t *payload, uint32_t length);
  // Applies a serialized MpLcpMsg controller list.
  void HandleControllerInfo(const uint8_t *payload, uint32_t length);
  // The request timer's callback.
  void RequestControllerInfo();

  // Sets '*frame' to a new malloc'ed controller-information request and
  // '*length' to its size; the caller owns the frame.
  static void BuildControllerInfoRequest(uint8_t **frame, uint32_t *length);
  // Edits the connection's entry of the kept document (kSetView: replace or
  // add; kUnsetView: remove). The caller may take the channel lock.
  bool SetConfigView(const ORVChannel::ConnConfig &conn, int operation);
  // Drops the connections the latest list did not confirm, and saves.
  void PurgeConnections();
  // Writes the kept document to the controller-information file.
  void SaveConfigFile();
  // True when an equal connection is saved.
  bool ConnExists(const ORVChannel::ConnConfig &conn) const;

  // Parses the first certificate of 'pem' into '*out' (the caller owns
  // it): null when it does not parse; '*out' unchanged when 'pem' is empty.
  static void ReadCertificate(const std::string &pem, X509 **out);
  // The certificate in PEM form; "" when it cannot be written.
  static std::string CertificateToPem(X509 *certificate);
  // The temporary file a rewrite of 'configFile' writes before renaming it.
  static std::string TemporaryFileOf(const std::string &configFile);
  // Until the command line server's library catches them, SIGTERM, SIGINT,
  // SIGHUP and SIGALRM end the process with the same signal only once the
  // rewrite of the file under way has finished, and no rewrite begins
  // after one arrived. Called by start-up before it starts any thread.
  static void HoldTerminationForRewrites();

 private:
  ConfigManager(const boost::intrusive_ptr<KelfdClient> &busClient, const std::string &configFile,
                const std::string &hostPrivateKeyFile, const std::string &hostCertificateFile);

  // The entry of 'child' of the connection list; "Read certificate for
  // server %1 failed" when its pemKey does not parse.
  static YomConnConfig ReadConnection(const boost::property_tree::ptree &child, bool updated);
  // The manager over 'path', not yet talking to the bus; null, logged, when
  // Init would fail.
  static boost::intrusive_ptr<ConfigManager> Build(const std::string &path,
                                                   const boost::intrusive_ptr<KelfdClient> &busClient);
  // Removes the temporary file of a rewrite cut short by the process's end.
  static void RemoveUnfinishedRewrite(const std::string &configFile);
  // Opens the bus app and arms the first request.
  void Start();
  // Hands 'connections_' to the channel and the session app.
  void HandOn();
  void StartRequestTimer(int32_t intervalUs);

  boost::intrusive_ptr<KelfdClient> busClient_;
  std::vector<YomConnConfig> connections_;
  bool controllerInfoReceived_ = false;
  std::shared_ptr<ORVChannel::AsyncTimer<ConfigManager>> requestTimer_;
  bool busConnected_ = false;
  std::string configFile_;
  std::unique_ptr<boost::property_tree::ptree> configTree_;
  std::string hostPrivateKeyFile_;
  std::string hostCertificateFile_;
};

}  // namespace Vantic

#endif
