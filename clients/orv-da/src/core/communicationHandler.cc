/*
 * Drives the exchange with the management plane. Start sends SYNC_INIT_REQ, and the SYNC_INIT that
 * answers it starts the sender and the collector. Every send arms the acknowledgement timer first;
 * an ACK for data stops it and lets the sender go on, while an expiry returns to SYNC_INIT_REQ.
 * Whether the last message sent was data decides if an ACK counts.
 */
#include "communicationHandler.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdlib>

#include "daLog.h"
#include "daProperties.h"
#include "daUtils.h"
#include "zubClient.h"

namespace OrvDa {

namespace ida = com::dravon::orv::ida;

std::shared_ptr<CommunicationHandler> CommunicationHandler::s_inst;
const char *CommunicationHandler::s_msgMack = "sending data to zub and recieving ack for it";

// Fires at most once per start: an interruption from Stop or Restart ends it without any time-out
// handling.
void AckThread::Run() {
  DA_LOG_I("Ack Thread started.");
  auto props = DaProperties::GetInstance();
  int timeout = props ? props->GetAckTimeout() : 600;
  // A zero time-out would expire at once for ever, each expiry re-arming.
  if (timeout == 0) {
    timeout = 1;
  }
  try {
    // The steady clock keeps the deadline fixed when the host's wall clock is changed.
    boost::this_thread::sleep_until(boost::chrono::steady_clock::now() + boost::chrono::seconds(timeout));
    DA_LOG_I("Ack Thread timedout.");
    std::shared_ptr<CommunicationHandler> handler = CommunicationHandler::GetInstance();
    if (handler) {
      // Handled elsewhere: handling re-arms this timer, which joins this thread.
      boost::thread([handler]() { handler->HandleAckTimeout(); }).detach();
    }
  } catch (const boost::thread_interrupted &) {
    DA_LOG_I("Ack Thread interrupted.");
  }
  DA_LOG_I("Ending Ack Thread.");
}

bool CommunicationHandler::Init(std::shared_ptr<DataSender> ds, std::shared_ptr<DataCollector> dc) {
  if (s_inst) {
    std::abort();
  }
  s_inst = std::make_shared<CommunicationHandler>(std::move(ds), std::move(dc));
  return true;
}

CommunicationHandler::CommunicationHandler(std::shared_ptr<DataSender> ds, std::shared_ptr<DataCollector> dc)
    : m_ds(std::move(ds)), m_dc(std::move(dc)) {
  m_ds->SetPeer(this);
  // The client is looked up at each send, so it may be created after this handler. Without one the
  // message is dropped, and the timer armed in SendMsg later leads to a new request.
  m_transport = [](const IdaMessage &msg) {
    std::shared_ptr<ZubClient> client = ZubClient::GetInstance();
    if (client) {
      client->SendMsg(msg);
    }
  };
}

void CommunicationHandler::Start() {
  DA_LOG_V("Start Communication Handler.");
  RaiseSyncInitRequest();
}

void CommunicationHandler::Stop() {
  StopAckTimer();
  DA_LOG_V("Stop Communication Handler.");
}

// The lock is held across the join; this cannot deadlock because the timer thread never takes it.
// A timer that has expired still counts as started until CleanUp, so it gives true as well.
bool CommunicationHandler::StopAckTimer() {
  std::lock_guard<std::mutex> lock(m_timerMutex);
  if (!m_ackThread.IsStarted()) {
    return false;
  }
  m_ackThread.Stop();
  m_ackThread.Join();
  m_ackThread.CleanUp();
  DA_LOG_V("Ack Timer thread stopped.");
  return true;
}

void CommunicationHandler::SetSyncInit() { m_dc->setSyncInitState(true); }

void CommunicationHandler::HandleMsg(const IdaMessage &msg) {
  if (msg.message_type() == ida::MT_INIT || msg.message_type() == ida::MT_UPDATES) {
    DA_LOG_E("ZUB20020", "Communication Handler received MT_INIT or MT_UPDATES. Should not ever receive these.");
    return;
  }
  if (msg.message_type() != ida::MT_COMMAND) {
    return;
  }
  DA_LOG_I("Handling Command %s", ida::IdaCommand_Name(msg.ida_command()).c_str());
  switch (msg.ida_command()) {
    case ida::SYNC_INIT:
      if (!StopAckTimer()) {
        DA_LOG_W("Ack Timer thread is not started, so not trying to stop");
      }
      StartDcDs();
      break;
    case ida::ACK:
      // False after SYNC_INIT_REQ, which is a command: an ACK arriving then must not release the
      // sender before SYNC_INIT.
      if (m_isLastMessageSentData) {
        if (!StopAckTimer()) {
          DA_LOG_W("Ack Timer thread is not started, so not trying to stop");
        }
        m_ds->setState(WAITING_FOR_DATA);
        DA_LOG_V("Received ACK for sent data.");
        boost::posix_time::ptime start;
        {
          // The start time is copied under the lock because SendMsg writes it from other threads.
          std::lock_guard<std::mutex> lock(m_timerMutex);
          m_tEndMack = boost::posix_time::microsec_clock::local_time();
          start = m_tStartMack;
        }
        TimeLogging(start, m_tEndMack, s_msgMack);
      } else {
        DA_LOG_V("Received ACK out of order or ACK received during waiting for SYNC_INIT, ignoring.");
      }
      break;
    case ida::SYNC_INIT_REQ:
      DA_LOG_E("ZUB20020", "Communication Handler received SYNC_INIT_REQ. Should not ever receive these.");
      break;
    default:
      break;
  }
}

void CommunicationHandler::SendMsg(const IdaMessage &msg) {
  // Tested here so that the message is not turned into text when the line would not be logged.
  if (orv::Logger::logLevel >= orv::LVL_VERBOSE) {
    DA_LOG_V("Message Sent to MP Node via ZubClient. %s", msg.ShortDebugString().c_str());
  }
  // Armed before the hand-off, so that a quick ACK finds a timer to stop; armed afterwards, it
  // would run on with its answer already handled.
  InitAckTimer();
  // Both are set before the hand-off: an acknowledgement may be handled
  // before the send call returns.
  {
    std::lock_guard<std::mutex> lock(m_timerMutex);
    m_tStartMack = boost::posix_time::microsec_clock::local_time();
  }
  m_isLastMessageSentData = msg.message_type() != ida::MT_COMMAND;
  m_transport(msg);
}

// Restart joins the old timer, expired or not, so this must not run on the timer thread itself.
// WAITING is set before the message leaves, so it cannot overwrite the state set by an early ACK.
void CommunicationHandler::InitAckTimer() {
  {
    std::lock_guard<std::mutex> lock(m_timerMutex);
    if (m_ackThread.IsStarted()) {
      DA_LOG_I("Restarting Ack Timer, to initialize a new ack timer.");
      m_ackThread.Restart();
    } else {
      DA_LOG_I("Starting Ack Timer, to initialize a new ack timer.");
      m_ackThread.Start();
    }
  }
  m_ds->setState(WAITING);
}

void CommunicationHandler::HandleAckTimeout() {
  DA_LOG_V("Timeout as no communication from MP Node, Reset and send SYNC_INIT_REQ.");
  m_ds->setState(WAITING);
  // Set before the request goes out, so the collector's flag is in place when the answer is
  // handled.
  SetSyncInit();
  RaiseSyncInitRequest();
}

void CommunicationHandler::RaiseSyncInitRequest() {
  DA_LOG_I("Raising SYNC INIT REQ.");
  IdaMessage msg;
  msg.set_message_type(ida::MT_COMMAND);
  msg.set_ida_command(ida::SYNC_INIT_REQ);
  SendMsg(msg);
}

void CommunicationHandler::StartDcDs() {
  DA_LOG_I("Starting DC and DS - Start");
  // Set before Start, so that a new sender thread finds this state from the beginning. On a later
  // SYNC_INIT both threads are already started and only the states change.
  m_ds->setState(DO_SYNC_INIT);
  if (!m_ds->IsStarted()) {
    m_ds->Start();
  }
  // True when SYNC_INIT comes without a request, the last message sent being data; after a request
  // it is false, as SendMsg has just recorded a command.
  if (m_isLastMessageSentData) {
    SetSyncInit();
  }
  if (!m_dc->IsStarted()) {
    m_dc->Start();
  }
  DA_LOG_I("Starting DC and DS - Complete");
}

}  // namespace OrvDa
