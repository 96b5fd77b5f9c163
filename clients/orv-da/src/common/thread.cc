/*
 * Runs a subclass's Run on a boost thread and manages the handle to it. A handle exists from Start
 * until CleanUp, even after Run has returned, and Start aborts while there is one. Stop only
 * requests an interruption, so a full shutdown is Stop, Join, CleanUp; Restart does the same and
 * then starts anew.
 */
#include "thread.h"

#include <cstdlib>

#include "daLog.h"

namespace OrvDa {

Thread::Thread(const std::string &name, bool noCleanup) : m_threadName(name), m_noCleanup(noCleanup) {}

// Sends no interruption: the join lasts until Run returns by itself or through an earlier Stop.
Thread::~Thread() {
  if (m_noCleanup) {
    return;
  }
  if (m_thread) {
    // A thread destroying itself cannot join itself; let it run out.
    if (m_thread->get_id() != boost::this_thread::get_id()) {
      Join();
    }
  }
  CleanUp();
}

void Thread::operator()() {
  DA_LOG_V("Starting () for thread. [%s]", m_threadName.c_str());
  Run();
  DA_LOG_V("Ending () for thread. [%s]", m_threadName.c_str());
}

void Thread::Start() {
  if (m_thread) {
    std::abort();
  }
  DA_LOG_V("Starting thread [%s].", m_threadName.c_str());
  // boost::thread raises boost::thread_resource_error when no thread can be made.
  m_thread.reset(new boost::thread([this]() { (*this)(); }));
  DA_LOG_V("Thread [%s] started.", m_threadName.c_str());
}

void Thread::Stop() {
  if (!m_thread) {
    std::abort();
  }
  DA_LOG_V("Stopping thread [%s].", m_threadName.c_str());
  m_thread->interrupt();
  DA_LOG_V("Thread [%s] stopped.", m_threadName.c_str());
}

void Thread::BeginJoin() {
  if (!m_thread) {
    std::abort();
  }
  // A thread waiting for its own end would never wake, so this is raised as an error instead.
  if (m_thread->get_id() == boost::this_thread::get_id()) {
    throw boost::thread_resource_error(boost::system::errc::resource_deadlock_would_occur,
                                       "OrvDa::Thread joined by itself");
  }
  DA_LOG_V("Joining thread [%s].", m_threadName.c_str());
}

void Thread::Join() {
  BeginJoin();
  m_thread->join();
  DA_LOG_V("Thread [%s] joined.", m_threadName.c_str());
}

bool Thread::JoinFor(long ms) {
  BeginJoin();
  // On a time-out the handle is kept, so the caller can join again.
  if (!m_thread->try_join_for(boost::chrono::milliseconds(ms))) {
    return false;
  }
  DA_LOG_V("Thread [%s] joined.", m_threadName.c_str());
  return true;
}

void Thread::Restart() {
  if (!m_thread) {
    std::abort();
  }
  DA_LOG_V("Restarting thread [%s].", m_threadName.c_str());
  m_thread->interrupt();
  DA_LOG_V("Thread [%s] is interrupted. Waiting for it to end.", m_threadName.c_str());
  // The join must come before CleanUp, which detaches: otherwise the old Run could overlap the new
  // one.
  Join();
  CleanUp();
  Start();
  DA_LOG_V("Thread [%s] restarted.", m_threadName.c_str());
}

void Thread::CleanUp() {
  if (!m_thread) {
    return;
  }
  DA_LOG_V("Cleaning up thread [%s].", m_threadName.c_str());
  m_thread->detach();
  m_thread.reset();
  DA_LOG_V("Thread [%s] cleaned up.", m_threadName.c_str());
}

}  // namespace OrvDa
