// The synchronisation protocol with the management plane: sync-init
// requests, the complete inventory, batches of changes, acknowledgements and
// the acknowledgement timer.
#ifndef ORVDA_CORE_COMMUNICATION_HANDLER_H
#define ORVDA_CORE_COMMUNICATION_HANDLER_H

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "dataCollector.h"
#include "dataSender.h"
#include "thread.h"

namespace OrvDa {

class AckThread final : public Thread {
 public:
  AckThread() : Thread("AckThread") {}

 protected:
  void Run() override;
};

class CommunicationHandler final : public SenderPeer, public std::enable_shared_from_this<CommunicationHandler> {
 public:
  using Transport = std::function<void(const IdaMessage &)>;

  static bool Init(std::shared_ptr<DataSender> ds, std::shared_ptr<DataCollector> dc);
  static std::shared_ptr<CommunicationHandler> GetInstance() { return s_inst; }

  CommunicationHandler(std::shared_ptr<DataSender> ds, std::shared_ptr<DataCollector> dc);

  // Where messages go; the bus client unless a test sets its own.
  void SetTransport(Transport transport) { m_transport = std::move(transport); }

  void Start();
  void Stop();
  void HandleMsg(const IdaMessage &msg);
  void SendMsg(const IdaMessage &msg) override;
  void RaiseSyncInitRequest() override;
  void HandleAckTimeout();
  void InitAckTimer();
  void StartDcDs();

  std::shared_ptr<DataCollector> GetCollector() const { return m_dc; }
  std::shared_ptr<DataSender> GetSender() const { return m_ds; }
  bool IsLastMessageSentData() const { return m_isLastMessageSentData; }

 private:
  // Returns whether a timer was running.
  bool StopAckTimer();
  void SetSyncInit();

  std::atomic<bool> m_isLastMessageSentData{false};
  std::shared_ptr<DataSender> m_ds;
  std::shared_ptr<DataCollector> m_dc;
  AckThread m_ackThread;
  boost::posix_time::ptime m_tStartMack;
  boost::posix_time::ptime m_tEndMack;
  Transport m_transport;
  // The timer (and the send time it measures from) is armed and stopped
  // from the sender, the bus client's processing thread and the time-out
  // thread.
  std::mutex m_timerMutex;
  static std::shared_ptr<CommunicationHandler> s_inst;
  static const char *s_msgMack;
};

}  // namespace OrvDa

#endif
