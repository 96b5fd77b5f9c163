/*
 * Keeps one shared libvirt handle, opened read-only on the configured URI. Connect always closes
 * the previous handle before opening a new one, so a pointer taken from GetVirConn must not be
 * kept across calls.
 */
#include "libvirtConnectionHandler.h"

#include <libvirt/virterror.h>

#include "daConstants.h"
#include "daLog.h"
#include "daProperties.h"

namespace OrvDa {

namespace {

// libvirt's default handler prints every error on stderr; ours are logged.
void QuietVirErrors(void *, virErrorPtr) {}

}  // namespace

std::string LastVirError() {
  virErrorPtr err = virGetLastError();
  return err && err->message ? err->message : "";
}

LibvirtConnectionHandler &LibvirtConnectionHandler::GetInstance() {
  static LibvirtConnectionHandler handler;
  return handler;
}

int LibvirtConnectionHandler::Connect() {
  // The handle of the previous call must go first; the assignment below would overwrite it and
  // leak it.
  Disconnect();
  virSetErrorFunc(nullptr, QuietVirErrors);
  auto props = DaProperties::GetInstance();
  std::string uri = props ? props->GetLibvirtUri() : DEFAULT_LIBVIRT_URI;
  m_conn = virConnectOpenReadOnly(uri.c_str());
  if (!m_conn) {
    DA_LOG_E("ZUB22004", "Failed to open connection to Host.");
    DA_LOG_E("ZUB22005", "Libvirt Error Message : %s", LastVirError().c_str());
    return -1;
  }
  DA_LOG_V("Connected to Host.");
  return 0;
}

void LibvirtConnectionHandler::Disconnect() {
  if (!m_conn) {
    return;
  }
  int refs = virConnectClose(m_conn);
  // Once null, a second Disconnect returns early instead of closing the handle twice.
  m_conn = nullptr;
  DA_LOG_V("Disconnected from Host. Returned reference count = %d", refs);
}

}  // namespace OrvDa
