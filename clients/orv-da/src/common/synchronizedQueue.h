// Bounded blocking FIFO shared between two threads of the agent. Every
// operation holds the lock for its whole duration; Pop waits as an
// interruption point so that a stop request ends a blocked consumer.
#ifndef ORVDA_COMMON_SYNCHRONIZED_QUEUE_H
#define ORVDA_COMMON_SYNCHRONIZED_QUEUE_H

#include <optional>
#include <utility>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <deque>

#include "daConstants.h"
#include "daLog.h"

namespace OrvDa {

template <typename T>
class SynchronizedQueue {
 public:
  // Takes the item by value: a caller that hands it over moves it in, with
  // no copy of a record's whole object.
  bool Push(T item) {
    boost::unique_lock<boost::mutex> lock(m_mutex);
    bool added = m_dataQueue.size() < MAX_QUEUE_SIZE;
    if (added) {
      m_dataQueue.push_back(std::move(item));
      DA_LOG_V("Message added to queue. New size is [%zu].", m_dataQueue.size());
    } else {
      DA_LOG_E("ZUB20012", "Message queue is full, not adding new message.");
    }
    m_cond.notify_all();
    return added;
  }

  T Pop() {
    boost::unique_lock<boost::mutex> lock(m_mutex);
    while (m_dataQueue.empty()) {
      DA_LOG_V("Waiting. Queue is empty.");
      m_cond.wait(lock);
    }
    return TakeFront();
  }

  // The head, or nothing when the queue is empty (a concurrent Clear may
  // empty it between a caller's Size and this call).
  std::optional<T> Peek() const {
    boost::unique_lock<boost::mutex> lock(m_mutex);
    if (m_dataQueue.empty()) {
      return std::nullopt;
    }
    return m_dataQueue.front();
  }

  // 'look' applied to the head under the lock, without copying it; nothing
  // when the queue is empty.
  template <typename Look>
  auto PeekWith(Look look) const -> std::optional<decltype(look(std::declval<const T &>()))> {
    boost::unique_lock<boost::mutex> lock(m_mutex);
    if (m_dataQueue.empty()) {
      return std::nullopt;
    }
    return look(m_dataQueue.front());
  }

  // Takes the head only when there is one and 'accept' approves it, in one
  // step under the lock, so that nothing pushed in between is taken blind.
  template <typename Pred>
  std::optional<T> PopIf(Pred accept) {
    boost::unique_lock<boost::mutex> lock(m_mutex);
    if (m_dataQueue.empty() || !accept(m_dataQueue.front())) {
      return std::nullopt;
    }
    return TakeFront();
  }

  size_t Size() const {
    boost::unique_lock<boost::mutex> lock(m_mutex);
    return m_dataQueue.size();
  }

  void Clear() {
    boost::unique_lock<boost::mutex> lock(m_mutex);
    DA_LOG_V("Clear Queue.");
    m_dataQueue.clear();
    DA_LOG_V("Queue cleared now it is empty.");
  }

 private:
  T TakeFront() {
    T item = std::move(m_dataQueue.front());
    m_dataQueue.pop_front();
    DA_LOG_V("Message removed from queue. New size is [%zu].", m_dataQueue.size());
    return item;
  }

  std::deque<T> m_dataQueue;
  mutable boost::mutex m_mutex;
  boost::condition_variable m_cond;
};

}  // namespace OrvDa

#endif
