/*
 * Keeps a local replica of an OVSDB database current on its own thread and lets callers walk its
 * rows. InitializeIdl creates the client and starts Loop, which steps it under the mutex and
 * blocks with the mutex released. Refresh takes a ticket, wakes the loop and waits until currency_
 * reaches a verdict; the caller still holds the mutex then, so the row getters see that same
 * state. DestroyIdl joins the loop before it lets go of the client.
 */
#include "ovsdbWrapper.h"

#include <signal.h>

#include <cstdlib>

#include "crestolLog.h"

namespace Crestol {

std::string OvsdbWrapper::DefaultRemote() {
  // With OVS_RUNDIR set to /tmp/ovs the result is unix:/tmp/ovs/db.sock.
  const char *dir = std::getenv("OVS_RUNDIR");
  return std::string("unix:") + (dir ? dir : "/var/run/openvswitch") + "/db.sock";
}

void OvsdbWrapper::InitializeIdl() {
  if (is_initialized_) {
    CLOG_E(14600, "[%s] Unable to intialize Idl because Idl is already initialized\n", __func__);
    return;
  }
  remote_ = ovsdb_server_ ? ovsdb_server_ : DefaultRemote();
  idl_ = tn_ovsdb_create(remote_.c_str());
  is_initialized_ = true;
  stop_ = false;
  currency_ = ReplicaCurrency();
  // Shutdown signals are the framework's: they must reach its wait, not
  // end this loop's poll.
  sigset_t block, previous;
  sigemptyset(&block);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) {
    sigaddset(&block, s);
  }
  // A new thread inherits the mask of its creator, so the signals are blocked just around the
  // start and the caller's own mask is put back after.
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  loop_ = std::thread([this] { Loop(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

OvsdbWrapper::~OvsdbWrapper() {
  if (is_initialized_) {
    DestroyIdl();
  }
}

void OvsdbWrapper::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    ReplicaCurrency::Replica r;
    r.synced = tn_ovsdb_step(idl_);
    r.connected = tn_ovsdb_connected(idl_);
    r.losses = tn_ovsdb_losses(idl_);
    r.answered = tn_ovsdb_pong(idl_);
    if (currency_.AfterRun(r)) {
      tn_ovsdb_ping(idl_);
    }
    stepped_.notify_all();
    // Only the server, the library's own timers or a pull wake it.
    tn_ovsdb_wait(idl_, -1);
    // Only the blocking runs unlocked; that is when a pull can take the mutex and read the rows.
    lock.unlock();
    tn_ovsdb_block();
    lock.lock();
  }
}

void OvsdbWrapper::DestroyIdl() {
  if (!is_initialized_) {
    CLOG_E(14601, "[%s] Attempting to destroy an uninitialized Idl\n", __func__);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  // The loop blocks without a timeout, so unless woken it might not see stop_, and the join would
  // hang.
  tn_ovsdb_wake(idl_);
  loop_.join();
  if (keep_at_exit_) {
    tn_ovsdb_keep_to_exit(idl_);
  } else {
    tn_ovsdb_destroy(idl_);
  }
  idl_ = nullptr;
  is_initialized_ = false;
}

ReplicaCurrency::Verdict OvsdbWrapper::Refresh() {
  if (!is_initialized_) {
    return ReplicaCurrency::Verdict::kUnreachable;
  }
  auto start = ReplicaCurrency::Clock::now();
  unsigned ticket = currency_.Begin();
  tn_ovsdb_wake(idl_);
  for (;;) {
    ReplicaCurrency::Verdict v = currency_.Judge(ticket, start, ReplicaCurrency::Clock::now());
    if (v != ReplicaCurrency::Verdict::kWait) {
      return v;
    }
    // Releases the mutex so the loop can step; an early wake-up merely leads to another judgement.
    stepped_.wait_until(mutex_, currency_.Deadline(start));
  }
}

const ovsrec_interface *OvsdbWrapper::GetFirstInterface() {
  if (!is_initialized_) {
    CLOG_E(14601, "[%s] Attempting to get interface on an uninitialized Idl\n", __func__);
    return nullptr;
  }
  return tn_ovsdb_first_interface(idl_);
}

const ovsrec_interface *OvsdbWrapper::GetNextInterface(const ovsrec_interface *row) {
  if (!is_initialized_) {
    CLOG_E(14601, "[%s] Attempting to get interface on an uninitialized Idl\n", __func__);
    return nullptr;
  }
  return tn_ovsdb_next_interface(row);
}

const ovsrec_port *OvsdbWrapper::GetFirstPort() {
  if (!is_initialized_) {
    CLOG_E(14601, "[%s] Attempting to get port on an uninitialized Idl\n", __func__);
    return nullptr;
  }
  return tn_ovsdb_first_port(idl_);
}

const ovsrec_port *OvsdbWrapper::GetNextPort(const ovsrec_port *row) {
  if (!is_initialized_) {
    CLOG_E(14601, "[%s] Attempting to get port on an uninitialized Idl\n", __func__);
    return nullptr;
  }
  return tn_ovsdb_next_port(row);
}

}  // namespace Crestol
