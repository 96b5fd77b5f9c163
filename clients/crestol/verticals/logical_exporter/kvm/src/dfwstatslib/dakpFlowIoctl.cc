/*
 * Fetches filter lists and flow records over one connection to the data path's socket. A request
 * opens the connection if needed, sends the query, copies or decodes the reply into the object's
 * single buffer and frees the reply; a failed request closes the connection. Returned pointers
 * lead into that buffer, so they hold until the next request, and callers must not free them.
 */
#include "dakpFlowIoctl.h"

#include <cstring>
#include <new>

#include "crestolLog.h"
#include "orv_app_ctl.h"
#include "ovsIpcDakp.h"

const char *IDakpFlowIoctl::ioctl_devname = GetOvsDakpSocket();

IDakpFlowIoctl::~IDakpFlowIoctl() { delete[] m_buffer; }

bool IDakpFlowIoctl::checkBuffer(uint32_t size) {
  if (m_bufferSize >= size) {
    return true;
  }
  // The old contents are not kept, and pointers handed out earlier become invalid. A failed
  // allocation leaves the buffer null with size 0, so the next call tries again.
  delete[] m_buffer;
  m_buffer = new (std::nothrow) uint8_t[size]();
  if (!m_buffer) {
    m_bufferSize = 0;
    CLOG_E(11008, "Get buffer: out of memory\n");
    return false;
  }
  m_bufferSize = size;
  return true;
}

CDakpFlowIoctlKVM::~CDakpFlowIoctlKVM() { closeDevice(); }

bool CDakpFlowIoctlKVM::openDevice() {
  m_devname = ioctl_devname;
  int fd = ovsIpcInit(m_devname.c_str());
  if (fd < 0) {
    CLOG_W("Device open failed: m_fd = %d.\n", fd);
    m_fd = -1;
    return false;
  }
  m_fd = fd;
  CLOG_I("Device open ok: m_fd = %d.\n", m_fd);
  return true;
}

bool CDakpFlowIoctlKVM::closeDevice() {
  if (m_fd < 0) {
    return false;
  }
  ovsIpcDeinit(m_fd);
  // Marks the device closed, so the destructor cannot close the same descriptor twice and the next
  // request reopens it.
  m_fd = -1;
  return true;
}

uint32_t CDakpFlowIoctlKVM::GetFilters(uuid **filters, uint32_t *count) {
  if (!filters || !count) {
    CLOG_E(11003, "@%d invalid arguments\n", 27);
    return DAKP_RC_INVALID_ARGS;
  }
  *filters = nullptr;
  *count = 0;
  Locks::ScopedLock lock(m_lock);
  if (m_fd < 0 && !openDevice()) {
    return DAKP_RC_OPEN_FAILED;
  }
  int n = 0;
  uuid *reply = nullptr;
  uint32_t rc = DAKP_RC_OK;
  if (ovsIpcGetInterfaces(m_fd, &n, &reply) != 0 || !reply) {
    rc = DAKP_RC_REQUEST_FAILED;
    CLOG_E(11012, "Failed to get interface list: rc = %d\n", int(rc));
    // A failed request may leave the stream mid-message or the peer gone:
    // the next request starts on a fresh connection.
    closeDevice();
  } else if (!checkBuffer(uint32_t(n) * DAKP_UUID_LEN)) {
    rc = DAKP_RC_NO_MEMORY;
  } else {
    memcpy(m_buffer, reply, size_t(n) * DAKP_UUID_LEN);
    *filters = reinterpret_cast<uuid *>(m_buffer);
    *count = uint32_t(n);
  }
  ovsIpcFreeData(reply);
  return rc;
}

uint32_t CDakpFlowIoctlKVM::GetFlows(const uuid *filter, dakpFlowRecord **records, uint32_t *count) {
  if (!filter || !records || !count) {
    CLOG_E(11003, "@%d invalid arguments\n", 86);
    return DAKP_RC_INVALID_ARGS;
  }
  *records = nullptr;
  *count = 0;
  // Covers the connection and the filling of the buffer but ends at return; the caller has to keep
  // other requests away while it reads the records.
  Locks::ScopedLock lock(m_lock);
  if (m_fd < 0 && !openDevice()) {
    return DAKP_RC_OPEN_FAILED;
  }
  int n = 0;
  uint8_t *reply = nullptr;
  uint32_t rc = DAKP_RC_OK;
  if (ovsIpcGetFlows(m_fd, filter, &n, &reply) != 0 || !reply) {
    rc = DAKP_RC_REQUEST_FAILED;
    CLOG_E(11012, "Failed to get flow list: rc = %d\n", int(rc));
    closeDevice();
  } else if (!checkBuffer(uint32_t(n) * uint32_t(sizeof(dakpFlowRecord)))) {
    rc = DAKP_RC_NO_MEMORY;
  } else {
    // Decoded once here, so the tables never read the packed wire bytes.
    auto *out = reinterpret_cast<dakpFlowRecord *>(m_buffer);
    for (int i = 0; i < n; i++) {
      // Skips the DAKP_UUID_LEN bytes ahead of the records. The step in the reply is the wire
      // length, not sizeof(dakpFlowRecord): record 2 begins 2 * DAKP_FLOW_RECORD_LEN after record
      // 0.
      out[i] = dakp_decode_flow_record(reply + DAKP_UUID_LEN + size_t(i) * DAKP_FLOW_RECORD_LEN);
    }
    *records = out;
    *count = uint32_t(n);
  }
  ovsIpcFreeData(reply);
  return rc;
}

// Sends no request and leaves the set as passed in, so CDakpFilterTable::UpdateRuleIds hands the
// aggregator an empty set for each filter.
uint32_t CDakpFlowIoctlKVM::GetRuleIds(const uuid *, std::set<uint32_t> &) { return DAKP_RC_OK; }
