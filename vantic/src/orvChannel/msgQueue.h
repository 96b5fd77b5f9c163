// The send queue of the agent: first in, first out, with an optional bound,
// optional blocking at either end and an open switch.
#ifndef VANTIC_ORVCHANNEL_MSGQUEUE_H
#define VANTIC_ORVCHANNEL_MSGQUEUE_H

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <type_traits>

namespace ORVChannel {

// The element-independent part of MsgQueue; elements are held as void *.
// Every operation takes mu_, which guards every field; the queue takes no
// other lock. Every notification wakes all waiters.
class MsgQueueBase {
 public:
  static const uint32_t kUnbounded = 0xFFFFFFFF;

  size_t Size() const;
  bool Empty() const;
  // True when bounded and holding at least the bound.
  bool Full() const;
  // A queue that is not open refuses every push and gives null on every pop.
  void SetOpen(bool open);
  // How many pushes and pops wait in the queue now.
  uint32_t Waiting() const;

 protected:
  MsgQueueBase(uint32_t capacity, bool blockWhenFull, bool blockWhenEmpty);
  ~MsgQueueBase() = default;

  bool PushPtr(void *element);
  void *PopPtr();
  // The first half of a clear: releases every waiting pop (null) and push
  // (refused), then hands over what was queued. The open flag is kept.
  std::deque<void *> Drain();

 private:
  bool FullLocked() const;

  std::deque<void *> items_;
  const uint32_t capacity_;
  const bool blockWhenFull_;
  uint32_t pushWaiters_ = 0;
  const bool blockWhenEmpty_;
  uint32_t popWaiters_ = 0;
  bool open_ = true;
  bool closing_ = false;  // set only while a clear waits out the waiters
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::condition_variable drained_;
};

// How a queue releases the elements that a clear or its destruction finds:
// by default as malloc'ed message buffers.
struct MsgQueueFree {
  void operator()(void *element) const { std::free(element); }
};

// A queue of owned pointers T. Push hands an element over (on refusal the
// caller keeps it); Pop hands the oldest back, or null. Any thread.
template <typename T, typename Release = MsgQueueFree>
class MsgQueue : public MsgQueueBase {
  static_assert(std::is_pointer<T>::value, "MsgQueue holds pointers");

 public:
  // 'capacity' kUnbounded means no bound. With 'blockWhenFull' a push into
  // a full queue waits for room instead of failing; with 'blockWhenEmpty' a
  // pop from an empty queue waits for an element instead of giving null.
  MsgQueue(uint32_t capacity, bool blockWhenFull, bool blockWhenEmpty)
      : MsgQueueBase(capacity, blockWhenFull, blockWhenEmpty) {}
  ~MsgQueue() { Clear(); }

  MsgQueue(const MsgQueue &) = delete;
  MsgQueue &operator=(const MsgQueue &) = delete;

  bool Push(T element) { return PushPtr(const_cast<void *>(static_cast<const void *>(element))); }
  T Pop() { return static_cast<T>(PopPtr()); }

  // Releases every waiter, then every queued element.
  void Clear() {
    for (void *element : Drain()) {
      Release()(static_cast<T>(element));
    }
  }
};

}  // namespace ORVChannel

#endif
