// Base of every long-lived thread of the agent. Stopping is cooperative: a
// stop request surfaces as boost::thread_interrupted at the thread's next
// interruption point (a condition wait, a join, a boost sleep).
#ifndef ORVDA_COMMON_THREAD_H
#define ORVDA_COMMON_THREAD_H

#include <boost/thread.hpp>
#include <memory>
#include <string>

namespace OrvDa {

class Thread {
 public:
  explicit Thread(const std::string &name, bool noCleanup = false);
  ~Thread();
  Thread(const Thread &) = delete;
  Thread &operator=(const Thread &) = delete;

  void Start();
  void Stop();
  void Join();
  // Join waiting at most 'ms' milliseconds; false when the thread still runs.
  bool JoinFor(long ms);
  void Restart();
  void CleanUp();
  bool IsStarted() const { return m_thread != nullptr; }
  const std::string &Name() const { return m_threadName; }

  void operator()();

 protected:
  virtual void Run() = 0;
  // Sleeps 'ms' milliseconds as an interruption point.
  static void Sleep(long ms) { boost::this_thread::sleep_for(boost::chrono::milliseconds(ms)); }

 private:
  // The checks and record before a join.
  void BeginJoin();

  const std::string m_threadName;
  std::unique_ptr<boost::thread> m_thread;
  bool m_noCleanup;
};

}  // namespace OrvDa

#endif
