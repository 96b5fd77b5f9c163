// Decoders of the host daemons' control-socket replies and of the software
// status file. Each is a pure function from the outside text (or bytes) to
// what it holds; the lines it had to skip come back as issues, worded as the
// record their caller logs after "[operation] ", so that nothing here logs.
#ifndef LOGICAL_EXPORTER_REPLY_PARSERS_H
#define LOGICAL_EXPORTER_REPLY_PARSERS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace LogicalExporter {

struct Issue {
  std::string text;  // after "[operation] "
};
using Issues = std::vector<Issue>;

// Port id -> true when the port (or its control connection) is up.
using StatusMap = std::unordered_map<std::string, bool>;

// "lport/status": id and link word; only "up" is up.
void ParsePortStatus(const std::string &reply, StatusMap &out, Issues &issues);

// "lport/list" and "lif/list": id, an unread field, control state; only "Up"
// is up. 'noIdText' is the record for a line without any field.
void ParseControlStatus(const std::string &reply, const char *noIdText, StatusMap &out, Issues &issues);

struct MacEntry {
  std::string mac;
  std::string vtepIp;
  std::string vtepMac;
};
void ParseMacTable(const std::string &reply, std::vector<MacEntry> &out, Issues &issues);

struct VtepEntry {
  int32_t label = 0;
  std::string vtepIp;
  std::string vtepMac;
  std::string segmentId;
};
void ParseVtepTable(const std::string &reply, std::vector<VtepEntry> &out, Issues &issues);

// Strict decimal: optional sign, digits only, within 32 bits.
bool ParseVtepLabel(const std::string &text, int32_t &out);

// A route target "ROUTER[;network=NET]": the router id and the filter (empty
// unless the second part is exactly "network" "=" NET).
void ParseRouteTarget(const std::string &target, std::string &routerId, std::string &filter);

int ConvertToCIDR(uint32_t mask);

struct RouteEntry {
  std::string routeType;
  std::string network;  // "ADDR/PREFIX"
  std::string routerPortId;
  std::string nextHop;
};
// "gomb/route": two header lines; lines whose network differs from a
// non-empty 'filter' are dropped silently.
void ParseRoutes(const std::string &reply, const std::string &filter, std::vector<RouteEntry> &out, Issues &issues);

struct ArpEntry {
  std::string ip;
  std::string mac;
};
// "neigh/show": only lines containing "reach" are read.
void ParseNeighbours(const std::string &reply, std::vector<ArpEntry> &out, Issues &issues);

// The first (up to) four bytes of the status file over the value 1, in the
// host's byte order.
uint32_t DecodeSoftwareStatus(const uint8_t *data, size_t len);

}  // namespace LogicalExporter

#endif
