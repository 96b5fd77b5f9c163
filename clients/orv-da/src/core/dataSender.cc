/*
 * Drains the queue of inventory records on the sender's own thread and merges their objects into
 * one working message that lives across passes. The state picks what a pass does: pause, gather a
 * complete inventory one record at a time until its end record, or send the waiting changes as one
 * batch. The state is set by other threads and by the sender itself, when it meets the start of a
 * complete inventory and asks the peer for a sync. SetPeer must be called before Start, since
 * sending and asking both go through the peer.
 */
#include "dataSender.h"

#include "daLog.h"

namespace OrvDa {

namespace ida = com::dravon::orv::ida;

namespace {

bool NotInitStart(const DcMessage &m) { return m.dc_message_type() != ida::DMT_INIT_START; }

}  // namespace

DataSender::DataSender(const std::string &name, std::shared_ptr<DcQueue> queue, stateType state, long pauseMs)
    : Thread(name), m_syncMQ(std::move(queue)), m_state(state), m_pauseMs(pauseMs) {}

DataSender::~DataSender() {
  // The body uses this object: it must end before the members go.
  if (IsStarted()) {
    Stop();
    Join();
  }
}

// The exchange returns the previous value in the same atomic step, so the logged change is right
// even when two threads set the state at once.
void DataSender::setState(stateType state) {
  stateType old = m_state.exchange(state);
  if (old != state) {
    DA_LOG_V("Changed DS state from [%d] to [%d]", static_cast<int>(old), static_cast<int>(state));
  }
}

// Ownership of the object passes from the record to the message without a copy; the record keeps
// its type, which Pass still reads afterwards.
void DataSender::AddIdaMessage(DcMessage &record, IdaMessage &msg) {
  if (record.has_inventory_object()) {
    msg.mutable_inventory_object()->AddAllocated(record.release_inventory_object());
  } else {
    DA_LOG_V("Fetched message do not have inventory object. Ignoring it.");
  }
}

void DataSender::Run() {
  IdaMessage working;
  try {
    for (;;) {
      Pass(working);
    }
  } catch (const boost::thread_interrupted &) {
    DA_LOG_V("Data Sender thread interrupted.");
  }
}

void DataSender::Pass(IdaMessage &working) {
  // Read once, so a change made by another thread during this pass takes effect in the next one.
  stateType state = m_state;
  // Bounds the batch below: with 3 records counted here, a fourth that arrives meanwhile waits for
  // a later pass.
  size_t n = m_syncMQ->Size();
  if (n == 0) {
    Sleep(m_pauseMs);
    return;
  }
  std::optional<ida::DcMessageType> head = m_syncMQ->PeekWith([](const DcMessage &m) { return m.dc_message_type(); });
  if (!head) {
    return;
  }
  switch (state) {
    case WAITING:
      DA_LOG_V("Data Sender going to wait.");
      Sleep(m_pauseMs);
      return;
    case DO_SYNC_INIT: {
      std::optional<DcMessage> rec = m_syncMQ->PopIf([](const DcMessage &) { return true; });
      // This branch does not pause between records, so a stop request is given its chance here.
      boost::this_thread::interruption_point();
      if (!rec) {
        return;
      }
      switch (rec->dc_message_type()) {
        case ida::DMT_INIT_START:
          // Drops whatever was gathered before the start record, such as older changes popped in
          // this same state.
          working.Clear();
          working.set_message_type(ida::MT_INIT);
          break;
        case ida::DMT_INIT:
          working.set_message_type(ida::MT_INIT);
          break;
        default:
          break;
      }
      AddIdaMessage(*rec, working);
      // The end record may carry an object too, so the send comes after it has been added.
      if (rec->dc_message_type() == ida::DMT_INIT_END) {
        Send(working);
      }
      return;
    }
    case WAITING_FOR_DATA:
      switch (*head) {
        case ida::DMT_INIT_START:
          // Set before the request, so that a state the peer sets in answer is not overwritten.
          // The start record stays queued for the DO_SYNC_INIT passes.
          setState(WAITING);
          m_peer->RaiseSyncInitRequest();
          return;
        case ida::DMT_UPDATE: {
          // A DMT_INIT_START is never taken here, even one pushed after a
          // Clear that emptied the queue between the peek and the take.
          size_t taken = 0;
          while (taken < n) {
            std::optional<DcMessage> rec = m_syncMQ->PopIf(NotInitStart);
            if (!rec) {
              break;
            }
            AddIdaMessage(*rec, working);
            taken++;
          }
          if (taken == 0) {
            return;
          }
          working.set_message_type(ida::MT_UPDATES);
          Send(working);
          return;
        }
        default:
          // Left over from a complete collection that lost its start
          // record: wait for the collector's reset instead of spinning.
          Sleep(m_pauseMs);
          return;
      }
  }
}

void DataSender::Send(IdaMessage &working) {
  DA_LOG_I("Size of chunk message being sent to MP [%d]", working.inventory_object_size());
  m_peer->SendMsg(working);
  working.Clear();
}

}  // namespace OrvDa
