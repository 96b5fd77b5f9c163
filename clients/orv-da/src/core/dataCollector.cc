/*
 * Common parts of the collectors: handing messages to the bounded queue, two flags that other
 * threads may set, an interruptible wait, and the lookup of a collector proxy by host type.
 */
#include "dataCollector.h"

#include <boost/thread/condition_variable.hpp>

#include "daLog.h"

namespace OrvDa {

bool DataCollector::AddMessageToQueue(DcMessage msg) {
  bool added = m_syncMQ->Push(std::move(msg));
  // The refused message is lost, so the queue no longer holds every change; the flag records that.
  if (!added) {
    m_syncInitState = true;
  }
  return added;
}

void DataCollector::setBlockedState(bool blocked) {
  // The exchange returns the old value in one atomic step, so only a real change is logged.
  bool old = m_blockedState.exchange(blocked);
  if (old != blocked) {
    DA_LOG_V("Changed DC blocked state from [%d] to [%d]", old, blocked);
  }
}

void DataCollector::setSyncInitState(bool syncInit) {
  bool old = m_syncInitState.exchange(syncInit);
  if (old != syncInit) {
    DA_LOG_V("Changed DC sync init state from [%d] to [%d]", old, syncInit);
  }
}

void DataCollector::TimedWait(long ms) {
  boost::mutex mutex;
  boost::condition_variable never;
  boost::unique_lock<boost::mutex> lock(mutex);
  auto until = boost::chrono::steady_clock::now() + boost::chrono::milliseconds(ms);
  // Nothing notifies this condition: the wait ends by time-out or interruption, and spurious
  // wake-ups resume towards the same deadline.
  while (never.wait_until(lock, until) != boost::cv_status::timeout) {
  }
}

DataCollectorStore &DataCollectorStore::GetInstance() {
  static DataCollectorStore store;
  return store;
}

// The first proxy of the type wins; callers must handle null.
DataCollectorProxyBase *DataCollectorStore::GetDCProxy(HostType type) {
  for (DataCollectorProxyBase *proxy : m_dataCollectorProxies) {
    if (proxy->GetDataCollectorType() == type) {
      DA_LOG_V("Returning proxy for %d", static_cast<int>(type));
      return proxy;
    }
  }
  DA_LOG_E("ZUB20013", "Error while getting DC Proxy for %d", static_cast<int>(type));
  return nullptr;
}

}  // namespace OrvDa
