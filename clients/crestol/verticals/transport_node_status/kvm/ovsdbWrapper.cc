#include "ovsdbWrapper.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>

#include "crestolLog.h"

namespace Crestol {

namespace {

// How long a walk waits for a replica that is idle but not the server's
// contents (connecting, or the connection lost): long enough for a local
// server's first reply. One that is still taking what the server sends (a
// large update) is waited for longer, and not for ever.
const int kSyncWaitMs = 2000;
const int kCatchUpWaitMs = 20000;

// The replica has taken what the server sent once its loop has polled this
// long twice in a row with nothing arriving. The library reads a large
// update in slices and then polls again at once, so one slice never looks
// like the end of it; two quiet polls keep a loop that was only slow to be
// scheduled from passing for one that found nothing.
const int kQuietMs = 25;

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string OvsdbWrapper::DefaultRemote() {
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
  loop_synced_ = false;
  quiet_polls_ = 0;
  // Shutdown signals are the framework's: they must reach its wait, not
  // end this loop's poll.
  sigset_t block, previous;
  sigemptyset(&block);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) {
    sigaddset(&block, s);
  }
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
    loop_synced_ = tn_ovsdb_step(idl_);
    // Once quiet, only the server (or the library's own timers) wakes it.
    tn_ovsdb_wait(idl_, quiet_polls_ < 1 ? kQuietMs : -1);
    long long since = NowMs();
    poll_since_ms_ = since;
    in_poll_ = true;
    stepped_.notify_all();
    lock.unlock();
    tn_ovsdb_block();
    in_poll_ = false;
    bool quiet = NowMs() - since >= kQuietMs;
    lock.lock();
    quiet_polls_ = quiet ? quiet_polls_ + 1 : 0;
  }
}

bool OvsdbWrapper::Current() const { return in_poll_ && quiet_polls_ >= 1 && NowMs() - poll_since_ms_ >= kQuietMs; }

void OvsdbWrapper::DestroyIdl() {
  if (!is_initialized_) {
    CLOG_E(14601, "[%s] Attempting to destroy an uninitialized Idl\n", __func__);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  tn_ovsdb_wake(idl_);
  loop_.join();
  tn_ovsdb_destroy(idl_);
  idl_ = nullptr;
  is_initialized_ = false;
  synchronised_ = false;
}

// Called with mutex_ held; the wait releases it so that the loop can step.
void OvsdbWrapper::Run() {
  long long start = NowMs();
  for (;;) {
    bool current = Current();
    long long waited = NowMs() - start;
    if ((current && loop_synced_) || waited >= kCatchUpWaitMs || (current && waited >= kSyncWaitMs)) {
      synchronised_ = current && loop_synced_;
      return;
    }
    stepped_.wait_for(mutex_, std::chrono::milliseconds(kQuietMs / 2));
  }
}

const ovsrec_interface *OvsdbWrapper::GetFirstInterface() {
  if (!is_initialized_) {
    CLOG_E(14601, "[%s] Attempting to get interface on an uninitialized Idl\n", __func__);
    return nullptr;
  }
  Run();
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
  Run();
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
