#include "ovsdbWrapper.h"

#include <cstdlib>

#include "crestolLog.h"

namespace Crestol {

namespace {

// How long a walk waits for a replica that is not yet filled: long enough
// for a local server's first reply, short against the pull's deadline.
const int kSyncWaitMs = 2000;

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
}

void OvsdbWrapper::DestroyIdl() {
  if (!is_initialized_) {
    CLOG_E(14601, "[%s] Attempting to destroy an uninitialized Idl\n", __func__);
    return;
  }
  tn_ovsdb_destroy(idl_);
  idl_ = nullptr;
  is_initialized_ = false;
  synchronised_ = false;
}

void OvsdbWrapper::Run() { synchronised_ = tn_ovsdb_run(idl_, kSyncWaitMs); }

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
