// Access to the firewall data path: the filter list, one filter's flow
// records and its rule ids. One mutex per object serialises its requests;
// the pointers handed out stay valid until the next request on the object.
#ifndef DFWSTATSLIB_DAKP_FLOW_IOCTL_H
#define DFWSTATSLIB_DAKP_FLOW_IOCTL_H

#include <cstdint>
#include <set>
#include <string>

#include "dakpProtocol.h"
#include "locks.h"

// Result codes of the access operations and of the table operations that
// pass them on; 8, 11 and 19 are the codes of COutOfMemoryException,
// CSocketException and CIoctlException.
enum : uint32_t {
  DAKP_RC_OK = 0,
  DAKP_RC_INVALID_ARGS = 3,
  DAKP_RC_NO_MEMORY = 8,
  DAKP_RC_OPEN_FAILED = 11,
  DAKP_RC_REQUEST_FAILED = 19,
};

class IDakpFlowIoctl {
 public:
  virtual uint32_t GetFilters(uuid **filters, uint32_t *count) = 0;
  // The records handed out are decoded, DAKP_FLOW_RECORD_LEN bytes each on
  // the wire.
  virtual uint32_t GetFlows(const uuid *filter, dakpFlowRecord **records, uint32_t *count) = 0;
  virtual uint32_t GetRuleIds(const uuid *filter, std::set<uint32_t> &ruleIds) = 0;
  virtual ~IDakpFlowIoctl();
  virtual bool openDevice() { return false; }
  virtual bool closeDevice() { return false; }

  static const char *ioctl_devname;

 protected:
  IDakpFlowIoctl() : m_devname(ioctl_devname) {}
  // Makes the result buffer at least 'size' bytes; its old contents go.
  bool checkBuffer(uint32_t size);

  std::string m_devname;
  int m_fd = -1;
  uint8_t *m_buffer = nullptr;
  uint32_t m_bufferSize = 0;
  Locks::Mutex m_lock;
};

class CDakpFlowIoctlKVM : public IDakpFlowIoctl {
 public:
  ~CDakpFlowIoctlKVM() override;
  uint32_t GetFilters(uuid **filters, uint32_t *count) override;
  uint32_t GetFlows(const uuid *filter, dakpFlowRecord **records, uint32_t *count) override;
  // The KVM data path has no rule-id request: 0, and 'ruleIds' unchanged.
  uint32_t GetRuleIds(const uuid *filter, std::set<uint32_t> &ruleIds) override;
  bool openDevice() override;
  bool closeDevice() override;
};

#endif
