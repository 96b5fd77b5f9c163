// The message dispatcher: the in-process switchboard that carries serialized
// messages between the controller apps and the data-plane side, by domain and
// sink id.
#ifndef VANTIC_FRAMEWORK_MSGDISPATCHER_H
#define VANTIC_FRAMEWORK_MSGDISPATCHER_H

#include <cstdint>
#include <map>

namespace Vantic {

// A receiver of dispatched messages. The dispatcher never owns or deletes a
// sink; its owner keeps it alive while it is registered.
class MsgSink {
 public:
  // Handles one message. 'id' says which kind of message the 'length' bytes
  // at 'data' hold; the bytes stay the sender's and are valid only during
  // the call, so a sink copies or parses what it keeps. Runs on the
  // sender's thread.
  virtual void Process(uint32_t id, const void *data, uint32_t length) = 0;

 protected:
  ~MsgSink() = default;
};

// One per process. Domain 1 is the control-plane domain; every other domain
// value selects the data-plane domain, which the agent addresses as 0.
//
// Takes no lock: both tables are filled during start-up, before messages
// flow, and only read afterwards, so DispatchMsg may be called from any
// thread, several at once. Register and unregister only while nothing
// dispatches.
class MsgDispatcher {
 public:
  static const int32_t kControlPlane = 1;
  static const int32_t kDataPlane = 0;

  // Returns the dispatcher, building it with empty tables on the first call
  // (made by start-up on the main thread). It is never destroyed.
  static MsgDispatcher *getInstance();

  // Adds 'sink' under 'id' in the table of 'domain' and returns true.
  // Returns false, changing nothing, when 'sink' is null or the id is
  // already taken in that table (the first sink stays).
  bool RegisterSink(int32_t domain, uint32_t id, MsgSink *sink);

  // Removes 'id' from the table of 'domain' and returns true; returns false
  // when it is not there.
  bool UnregisterSink(int32_t domain, uint32_t id);

  // Calls Process of the sink under 'id' in 'domain' with the bytes and
  // returns when it has returned. An id without a sink is dropped silently.
  void DispatchMsg(int32_t domain, uint32_t id, const void *data, uint32_t length);

 private:
  typedef std::map<int32_t, MsgSink *> SinkTable;

  MsgDispatcher() = default;
  MsgDispatcher(const MsgDispatcher &) = delete;
  MsgDispatcher &operator=(const MsgDispatcher &) = delete;

  SinkTable &TableOf(int32_t domain) { return domain == kControlPlane ? cpSinks_ : dpSinks_; }

  SinkTable cpSinks_;
  SinkTable dpSinks_;
};

}  // namespace Vantic

#endif
