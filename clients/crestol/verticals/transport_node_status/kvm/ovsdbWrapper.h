// The OVSDB client of tn-status-reporter: owns the IDL replica and walks
// its Port and Interface rows. Not thread-safe; the reporter serialises
// every call under its IDL mutex. InitializeIdl and DestroyIdl run before
// the framework starts and after it stops.
#ifndef TN_OVSDB_WRAPPER_H
#define TN_OVSDB_WRAPPER_H

#include <string>

#include "tnOvsdb.h"

namespace Crestol {

class OvsdbWrapper {
 public:
  // 'ovsdbServer' (may be null: the default socket) is not copied; it
  // must outlive the wrapper.
  explicit OvsdbWrapper(const char *ovsdbServer) : ovsdb_server_(ovsdbServer) {}
  virtual ~OvsdbWrapper() = default;  // DestroyIdl releases the replica
  virtual void InitializeIdl();
  virtual void DestroyIdl();
  // The first row after one run of the replica, or null.
  virtual const ovsrec_interface *GetFirstInterface();
  virtual const ovsrec_interface *GetNextInterface(const ovsrec_interface *row);
  virtual const ovsrec_port *GetFirstPort();
  virtual const ovsrec_port *GetNextPort(const ovsrec_port *row);

  // Whether the last run found the replica holding the server's contents;
  // an empty walk means "nothing there" only then.
  bool IsSynchronised() const { return synchronised_; }
  const std::string &Remote() const { return remote_; }
  // The remote used without an argument: the run directory's db.sock.
  static std::string DefaultRemote();

 private:
  void Run();

  tn_ovsdb *idl_ = nullptr;
  const char *ovsdb_server_;
  bool is_initialized_ = false;
  bool synchronised_ = false;
  std::string remote_;
};

}  // namespace Crestol

#endif
