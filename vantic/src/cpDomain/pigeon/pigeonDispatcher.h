// The publish/subscribe dispatcher: turns the master controller's
// publications into consistent deliveries to the subscriber modules, at
// barriers, within a publisher session and across a new one.
#ifndef VANTIC_CPDOMAIN_PIGEON_PIGEONDISPATCHER_H
#define VANTIC_CPDOMAIN_PIGEON_PIGEONDISPATCHER_H

#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/unordered_map.hpp>

#include "cpDomain/pigeon/pigeonEventFile.h"
#include "cpDomain/pigeon/pigeonReceiver.h"
#include "cpDomain/pigeon/publisherSession.h"

namespace Vantic {

struct PigeonDispatcherOptions {
  bool deduplicate = false;
};

// Every operation holds the dispatcher's recursive mutex, inside the
// channel lock; receivers are called synchronously with both held and may
// call back in.
class PigeonDispatcher {
 public:
  PigeonDispatcher();
  explicit PigeonDispatcher(const PigeonDispatcherOptions &options);
  // Records into 'eventFile'; deduplication off.
  explicit PigeonDispatcher(const PigeonEventFile &eventFile);
  PigeonDispatcher(const PigeonDispatcher &) = delete;
  PigeonDispatcher &operator=(const PigeonDispatcher &) = delete;
  virtual ~PigeonDispatcher() = default;

  virtual void HandleControllerMsg(const PigeonProto::PigeonMsg &msg);
  virtual void OnMasterSessionEstablished(const Uuid &publisher);
  // Replaces a receiver registered under the same module id.
  virtual void RegisterReceiver(PigeonReceiver *receiver);
  // The current session's publisher, or the all-zero UUID.
  virtual const Uuid &GetCurrentPublisherId();

  bool Deduplicate() const { return deduplicate_; }
  const PigeonEventFile &EventFile() const { return eventFile_; }

 private:
  typedef boost::unordered_map<uint32_t, ItemMultiset> Snapshots;

  void CreateNewSession(const Uuid &publisher);
  void HandleBarrier(const PigeonProto::BarrierMsg &barrier);
  void BarrierWithinSession(const PigeonProto::BarrierMsg &barrier);
  void BarrierAcrossSessions(const PigeonProto::BarrierMsg &barrier);
  void NotifyModule(uint32_t moduleId, const Uuid &publisher, const PigeonProto::AtomicUpdateVersionMsg &version,
                    const PigeonUpdateContainer &container);
  void DeduplicateInto(uint32_t moduleId, const PigeonUpdateContainer &in, PigeonUpdateContainer *out);

  boost::unordered_map<uint32_t, PigeonReceiver *> receivers_;
  Snapshots snapshots_;
  std::unique_ptr<PublisherSession> _currSession;
  std::unique_ptr<PublisherSession> _prevSession;
  std::recursive_mutex mutex_;
  PigeonEventFile eventFile_;
  bool deduplicate_ = false;
};

}  // namespace Vantic

#endif
