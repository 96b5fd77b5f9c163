// The OVSDB client of tn-status-reporter: owns the IDL replica, keeps it
// current from a thread of its own and walks its Port and Interface rows.
// The replica changes only under Mutex(): callers hold it for the whole of
// a walk and while they read the rows. InitializeIdl and DestroyIdl run
// before the framework starts and after it stops, without it.
#ifndef TN_OVSDB_WRAPPER_H
#define TN_OVSDB_WRAPPER_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tnOvsdb.h"

namespace Crestol {

class OvsdbWrapper {
 public:
  // 'ovsdbServer' (may be null: the default socket) is not copied; it
  // must outlive the wrapper.
  explicit OvsdbWrapper(const char *ovsdbServer) : ovsdb_server_(ovsdbServer) {}
  virtual ~OvsdbWrapper();  // a wrapper still initialised stops its thread
  virtual void InitializeIdl();
  virtual void DestroyIdl();
  // The first row of a replica that has taken everything the server sent,
  // or null. Waits a bounded time for that, with Mutex() released.
  virtual const ovsrec_interface *GetFirstInterface();
  virtual const ovsrec_interface *GetNextInterface(const ovsrec_interface *row);
  virtual const ovsrec_port *GetFirstPort();
  virtual const ovsrec_port *GetNextPort(const ovsrec_port *row);

  std::mutex &Mutex() { return mutex_; }
  // Whether the last walk found the replica current and holding the
  // server's contents; an empty walk means "nothing there" only then.
  bool IsSynchronised() const { return synchronised_; }
  const std::string &Remote() const { return remote_; }
  // The remote used without an argument: the run directory's db.sock.
  static std::string DefaultRemote();

 private:
  void Run();
  void Loop();
  bool Current() const;

  tn_ovsdb *idl_ = nullptr;
  const char *ovsdb_server_;
  bool is_initialized_ = false;
  bool synchronised_ = false;
  std::string remote_;

  std::mutex mutex_;
  std::condition_variable_any stepped_;
  std::thread loop_;
  // Under mutex_: set to end the loop; the last step's view of the
  // replica; how many polls in a row passed without anything arriving.
  bool stop_ = false;
  bool loop_synced_ = false;
  int quiet_polls_ = 0;
  // Written by the loop without mutex_ around its poll.
  std::atomic<bool> in_poll_{false};
  std::atomic<long long> poll_since_ms_{0};
};

}  // namespace Crestol

#endif
