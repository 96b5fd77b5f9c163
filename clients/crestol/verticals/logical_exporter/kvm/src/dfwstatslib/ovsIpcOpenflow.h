// The OpenFlow client of the firewall rule counters: reads table 45 of the
// managed bridge over its management socket. Only the collector's poll
// thread calls these, one connection at a time; the module state (the
// transaction counter and the socket path in use) is not locked.
#ifndef DFWSTATSLIB_OVS_IPC_OPENFLOW_H
#define DFWSTATSLIB_OVS_IPC_OPENFLOW_H

#include <cstddef>
#include <cstdint>

#include "le_deadline.h"
#include "ofRuleStats.h"

// Connects to the managed bridge (the default socket, else the one found by
// asking OVSDB for the bridge with external id bridge-id=orv-managed) and
// exchanges hellos. Returns true with '*fd' connected, else false and -1.
bool ovsIpcOpenflowOpen(int *fd);

// Reads the rule counters of one reply into 'stats' (at most 'capacity'),
// setting '*count'. With '*xid' 0 a new request is sent and '*xid' set to
// its transaction id; it stays set while more replies of the dump follow
// and is 0 when the dump is complete. Returns 0, or -1 on a failed
// exchange (then '*xid' is 0).
int ovsIpcGetRuleStats(int fd, rule_stats *stats, int capacity, int *count, uint32_t *xid);

// Closes 'fd'. Returns true.
bool ovsIpcOpenflowClose(int fd);

// Receives one message into 'buf' of 'size' bytes (at least 8): the header
// always, the body only when the header's transaction id is 'expectedXid',
// cut to what fits; the rest is drained. '*stored' is the number of bytes
// of the message now in 'buf'. Returns false on a failed read.
bool openflow_receive(int fd, uint8_t *buf, size_t size, uint32_t expectedXid, size_t *stored);

// The same, giving up at 'd' (a read that ends there has failed).
bool openflow_receive_by(int fd, uint8_t *buf, size_t size, uint32_t expectedXid, size_t *stored,
                         const le_deadline *d);

#endif
