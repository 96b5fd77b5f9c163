// The thread that turns queued inventory records into IdaMessages: the
// complete inventory as one MT_INIT, then batches of changes as MT_UPDATES,
// one message outstanding at a time.
#ifndef ORVDA_CORE_DATA_SENDER_H
#define ORVDA_CORE_DATA_SENDER_H

#include <atomic>
#include <memory>
#include <string>

#include "dataCollector.h"
#include "inventory_discovery_message.pb.h"
#include "thread.h"

namespace OrvDa {

using IdaMessage = com::dravon::orv::ida::IdaMessage;

enum stateType { WAITING_FOR_DATA = 0, WAITING = 1, DO_SYNC_INIT = 2 };

// Where the sender's messages go: the communication handler in the agent.
class SenderPeer {
 public:
  virtual void SendMsg(const IdaMessage &msg) = 0;
  virtual void RaiseSyncInitRequest() = 0;

 protected:
  ~SenderPeer() = default;
};

class DataSender final : public Thread {
 public:
  DataSender(const std::string &name, std::shared_ptr<DcQueue> queue, stateType state,
             long pauseMs = DS_WAIT_STATE * 1000L);
  ~DataSender();

  void SetPeer(SenderPeer *peer) { m_peer = peer; }
  void setState(stateType state);
  stateType getState() const { return m_state; }

  // Moves the record's object into the working message.
  static void AddIdaMessage(DcMessage &record, IdaMessage &msg);

 protected:
  void Run() override;

 private:
  void Pass(IdaMessage &working);
  void Send(IdaMessage &working);

  std::shared_ptr<DcQueue> m_syncMQ;
  // Written by the handler's threads and read here: atomic, not locked.
  std::atomic<stateType> m_state;
  SenderPeer *m_peer = nullptr;
  long m_pauseMs;
};

}  // namespace OrvDa

#endif
