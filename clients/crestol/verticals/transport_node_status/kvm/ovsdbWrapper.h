// The OVSDB client of tn-status-reporter: owns the IDL replica, keeps it
// current from a thread of its own and walks its Port and Interface rows.
// The replica changes only under Mutex(): a pull holds it, judges the
// replica once (Refresh), then walks the rows it needs of that one
// snapshot. InitializeIdl and DestroyIdl run before the framework starts
// and after it stops, without it.
#ifndef TN_OVSDB_WRAPPER_H
#define TN_OVSDB_WRAPPER_H

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "replicaCurrency.h"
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
  // The first row of the replica as it stands, or null; the walk is of
  // the snapshot Refresh judged, so neither runs the IDL nor waits.
  virtual const ovsrec_interface *GetFirstInterface();
  virtual const ovsrec_interface *GetNextInterface(const ovsrec_interface *row);
  virtual const ovsrec_port *GetFirstPort();
  virtual const ovsrec_port *GetNextPort(const ovsrec_port *row);

  // For a process about to exit: DestroyIdl then stops the loop and
  // closes nothing more, leaving the replica's memory to the end of the
  // process, so that a large one does not hold up the exit.
  void KeepReplicaAtExit() { keep_at_exit_ = true; }

  std::mutex &Mutex() { return mutex_; }
  // Judges, with Mutex() held, whether the replica may answer a pull: it
  // does once a round trip sent now has come back (kCurrent). Waits for
  // that with Mutex() released, at most ReplicaCurrency::kBudget; then
  // kBusy (connected, no answer) or kUnreachable. Not initialised:
  // kUnreachable at once.
  ReplicaCurrency::Verdict Refresh();
  const std::string &Remote() const { return remote_; }
  // The remote used without an argument: the run directory's db.sock.
  static std::string DefaultRemote();

 private:
  void Loop();

  tn_ovsdb *idl_ = nullptr;
  const char *ovsdb_server_;
  bool is_initialized_ = false;
  bool keep_at_exit_ = false;
  std::string remote_;

  std::mutex mutex_;
  std::condition_variable_any stepped_;  // notified after each step of the loop
  std::thread loop_;
  // Under mutex_: set to end the loop; the currency of the replica.
  bool stop_ = false;
  ReplicaCurrency currency_;
};

}  // namespace Crestol

#endif
