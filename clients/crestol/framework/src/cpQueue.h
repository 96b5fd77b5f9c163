// A bounded producer/consumer queue. Any number of producers, one consumer:
// a waiting consumer is woken only when the queue goes from empty to one
// item. The waits are Boost interruption points, so interrupting the
// consumer's Boost thread ends its Dequeue with boost::thread_interrupted.
#ifndef CRESTOL_SRC_CP_QUEUE_H
#define CRESTOL_SRC_CP_QUEUE_H

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <cstddef>
#include <queue>

namespace Crestol {

template <typename T>
class CPQueue {
 public:
  CPQueue(unsigned maxSize, bool blockOnFull) : _max(maxSize), _blockOnFull(blockOnFull) {}

  // False, with the item not taken, when the queue is full and does not
  // block.
  bool Enqueue(T &item) {
    boost::unique_lock<boost::mutex> lock(_queueMutex);
    while (_queue.size() >= _max) {
      if (!_blockOnFull) {
        return false;
      }
      _notFull.wait(lock);
    }
    _queue.push(item);
    if (_queue.size() == 1) {
      _notEmpty.notify_one();
    }
    return true;
  }

  T Dequeue() {
    boost::unique_lock<boost::mutex> lock(_queueMutex);
    while (_queue.empty()) {
      _notEmpty.wait(lock);
    }
    T item = _queue.front();
    _queue.pop();
    if (_queue.size() + 1 == _max) {
      _notFull.notify_one();
    }
    return item;
  }

  size_t GetSize() {
    boost::unique_lock<boost::mutex> lock(_queueMutex);
    return _queue.size();
  }

 private:
  unsigned _max;
  bool _blockOnFull;
  std::queue<T> _queue;
  boost::condition_variable _notEmpty;
  boost::condition_variable _notFull;
  boost::mutex _queueMutex;
};

}  // namespace Crestol

#endif
