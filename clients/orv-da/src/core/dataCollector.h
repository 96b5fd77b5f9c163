// Base of the inventory collectors, their factories (proxies) and the store
// that picks one by host type.
#ifndef ORVDA_CORE_DATA_COLLECTOR_H
#define ORVDA_CORE_DATA_COLLECTOR_H

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "hostInfo.h"
#include "inventory_discovery_message.pb.h"
#include "synchronizedQueue.h"
#include "thread.h"

namespace OrvDa {

using DcMessage = com::dravon::orv::ida::DcMessage;
using DcQueue = SynchronizedQueue<DcMessage>;

class DataCollector : public Thread {
 public:
  explicit DataCollector(const std::string &name) : Thread(name) {}
  DataCollector(const std::string &name, std::shared_ptr<DcQueue> queue) : Thread(name), m_syncMQ(std::move(queue)) {}

  virtual std::string GetHostId() = 0;
  virtual std::string GetHostVersion() = 0;

  // Queues a copy; a refused record asks for a complete resend.
  bool AddMessageToQueue(DcMessage msg);

  bool getBlockedState() const { return m_blockedState; }
  void setBlockedState(bool blocked);
  bool getSyncInitState() const { return m_syncInitState; }
  void setSyncInitState(bool syncInit);
  std::shared_ptr<DcQueue> getSyncMq() const { return m_syncMQ; }

 protected:
  // Waits 'ms' as an interruption point: only a stop request ends it early.
  static void TimedWait(long ms);

  std::shared_ptr<DcQueue> m_syncMQ;
  // Set by the bus client and the handler, read by the collector thread.
  std::atomic<bool> m_blockedState{false};
  std::atomic<bool> m_syncInitState{false};
};

class DataCollectorProxyBase {
 public:
  DataCollectorProxyBase() = default;
  virtual std::shared_ptr<DataCollector> CreateObject() = 0;
  virtual std::shared_ptr<DataCollector> CreateObject(std::shared_ptr<DcQueue> queue) = 0;
  virtual HostType GetDataCollectorType() = 0;

 protected:
  ~DataCollectorProxyBase() = default;
};

template <typename Collector>
class DataCollectorProxy : public DataCollectorProxyBase {
 public:
  explicit DataCollectorProxy(std::function<HostType()> type) : m_type(std::move(type)) {}
  std::shared_ptr<DataCollector> CreateObject() override { return std::make_shared<Collector>(); }
  std::shared_ptr<DataCollector> CreateObject(std::shared_ptr<DcQueue> queue) override {
    return std::make_shared<Collector>(std::move(queue));
  }
  HostType GetDataCollectorType() override { return m_type(); }

 private:
  std::function<HostType()> m_type;
};

// Proxies in registration order; the first whose type matches wins, so the
// stub proxy must be registered before the libvirt one.
class DataCollectorStore {
 public:
  static DataCollectorStore &GetInstance();
  void RegisterDCProxy(DataCollectorProxyBase *proxy) { m_dataCollectorProxies.push_back(proxy); }
  DataCollectorProxyBase *GetDCProxy(HostType type);

 private:
  std::vector<DataCollectorProxyBase *> m_dataCollectorProxies;
};

}  // namespace OrvDa

#endif
