// The collector's read-only libvirt connection, reopened at every use.
#ifndef ORVDA_KVM_LIBVIRT_CONNECTION_HANDLER_H
#define ORVDA_KVM_LIBVIRT_CONNECTION_HANDLER_H

#include <libvirt/libvirt.h>
#include <string>

namespace OrvDa {

class LibvirtConnectionHandler {
 public:
  static LibvirtConnectionHandler &GetInstance();
  int Connect();
  void Disconnect();
  virConnectPtr GetVirConn() const { return m_conn; }

 private:
  virConnectPtr m_conn = nullptr;
};

// The message of libvirt's last error, or "" when there is none.
std::string LastVirError();

}  // namespace OrvDa

#endif
