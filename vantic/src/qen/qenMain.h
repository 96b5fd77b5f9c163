// The encryption module of the publish/subscribe app: takes the items of
// receiver module 2, rewrites them for this host, and hands each update to
// the data plane (sink 4) and then to the key policer.
#ifndef VANTIC_QEN_QENMAIN_H
#define VANTIC_QEN_QENMAIN_H

#include <cstdint>
#include <memory>
#include <string>

#include "cpDomain/pigeon/pigeonModule.h"
#include "cpDomain/pigeon/pigeonReceiver.h"
#include "qen/qenKeyPolicer.h"
#include "qen/qenStateCacheObserver.h"

namespace com {
namespace dravon {
namespace orv {
namespace qen {
class LcpQenMsg;
}
}  // namespace orv
}  // namespace dravon
}  // namespace com

namespace Vantic {

class QenMain;

// Where the key-manager endpoint and certificate of every key policy come
// from; tests put the two fixed files under a root of their own.
struct QenFilePaths {
  static const char kKeyServerFile[];
  static const char kCertFile[];

  std::string keyServer = kKeyServerFile;
  std::string cert = kCertFile;

  static QenFilePaths Under(const std::string &root);
};

// Lives inside QenMain; the pub/sub dispatcher calls it on the controller
// I/O thread with the channel lock and its own mutex held.
class QenReceiver : public PigeonReceiver {
 public:
  QenReceiver(QenMain *owner, const QenFilePaths &paths) : owner_(owner), paths_(paths) {}
  QenReceiver(const QenReceiver &) = delete;
  QenReceiver &operator=(const QenReceiver &) = delete;

  void OnUpdate(const Uuid &from, const PigeonProto::AtomicUpdateVersionMsg &version,
                const PigeonUpdateContainer &update) override;
  std::string GetName() const override { return name_; }
  uint32_t GetReceiverModuleId() const override { return kPigeonModuleEncryption; }

  // Rewrites the added items of 'in' (or its removed ones when 'added' is
  // false) into the same side of 'out'. Items that do not parse are left
  // out.
  void RewriteItems(const PigeonUpdateContainer &in, PigeonUpdateContainer &out, bool added) const;
  // Sets what this host decides in one item: the rule's direction, and the
  // key policy's expiry, operation type and key-manager endpoint.
  void RewriteMsg(com::dravon::orv::qen::LcpQenMsg &msg) const;

 private:
  QenMain *owner_;
  const QenFilePaths paths_;
  const std::string name_ = "QenReceiver";
  // The key-server file is optional: its absence is told once, until it
  // is read again. Guarded by the channel lock, as every update is.
  mutable bool absenceTold_ = false;
};

// The data-plane side: one serialised LcpQenUpdateMsg on sink 4.
class QENKvmRealizer {
 public:
  int Init() { return 0; }
  int Realize(const com::dravon::orv::qen::LcpQenUpdateMsg &update);
};

// Runs under the channel lock, which serialises every Realize.
class QenRealizer {
 public:
  // 'agent' empty: the IPsec agent on the kernel's XFRM socket.
  explicit QenRealizer(std::unique_ptr<QenPolicyAgent> agent = nullptr);
  ~QenRealizer();
  QenRealizer(const QenRealizer &) = delete;
  QenRealizer &operator=(const QenRealizer &) = delete;

  // 0 when the data plane and the key policer took the update, -1 without
  // them, else the policer's code or failing that the data plane's.
  int Realize(const PigeonUpdateContainer &update);

 private:
  std::unique_ptr<QenKeyPolicer> policer_;
  std::unique_ptr<QENKvmRealizer> kvmRealizer_;
};

// Created once by start-up with the pub/sub app and kept until the process
// ends; it has no lock of its own (the channel lock covers it).
class QenMain : public PigeonModule<QenMain> {
 public:
  // Builds the module and registers its receiver with the app's
  // dispatcher. Start-up goes through createInstance; 'agent' as for
  // QenRealizer.
  explicit QenMain(const boost::intrusive_ptr<PigeonApp> &pigeon, const QenFilePaths &paths = QenFilePaths(),
                   std::unique_ptr<QenPolicyAgent> agent = nullptr);
  ~QenMain() override;

  int Realize(const PigeonUpdateContainer &update) { return realizer_.Realize(update); }
  QenReceiver &Receiver() { return receiver_; }

 private:
  QenReceiver receiver_;
  QenRealizer realizer_;
  QenStateCacheObserver observer_;
};

}  // namespace Vantic

#endif
