/*
 * Answers three kinds of status pull for a host: its physical NICs and bonds, totals over its
 * tunnels, and the details of each tunnel. Each callback takes the mutex shared with the OVSDB
 * wrapper, asks Current() whether the replica may be used, walks the rows and appends one message
 * to the caller's list; if the replica is not current it appends nothing. The kernel supplies what
 * the rows lack: NICs outside OVS and the IPv4 addresses of tunnel endpoints. Rows and their texts
 * belong to the replica, so they are used only while the mutex is held.
 */
#include "transportNodeStatusReporter.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <unordered_set>

#include "crestolLog.h"

namespace Crestol {

namespace {

const char *Get(const ovsrec_interface *row, tn_iface_map map, const char *key) { return tn_iface_get(row, map, key); }

// A null value, which is what a missing key gives, matches no text, so callers compare without
// checking first.
bool Is(const char *value, const char *text) { return value != nullptr && std::strcmp(value, text) == 0; }

// BFD state text -> message value; 0 for none of the four.
int BfdState(const char *text) {
  // The order matters: index plus one is both the enum value in GetTunnelsStatus and the index
  // into stateCounters in GetTunnelsSummary. For example "down" is at index 1, returns 2 and
  // selects num_down.
  static const char *const kStates[] = {"admin_down", "down", "init", "up"};
  for (int i = 0; i < 4; ++i) {
    if (Is(text, kStates[i])) {
      return i + 1;
    }
  }
  return 0;
}

// BFD diagnostic text, any case -> message value; 0 for none of the nine.
int BfdDiagnostic(const char *text) {
  // Tied in the same way to diagCounters and to the diagnostic enum: "Path Down" is at index 5,
  // returns 6 and selects num_path_down. Inserting a text shifts the value of those after it.
  static const char *const kDiagnostics[] = {"No Diagnostic",
                                             "Control Detection Time Expired",
                                             "Echo Function Failed",
                                             "Neighbor Signaled Session Down",
                                             "Forwarding Plane Reset",
                                             "Path Down",
                                             "Concatenated Path Down",
                                             "Administratively Down",
                                             "Reverse Concatenated Path Down"};
  for (int i = 0; text != nullptr && i < 9; ++i) {
    if (strcasecmp(text, kDiagnostics[i]) == 0) {
      return i + 1;
    }
  }
  return 0;
}

// The summary passes false and the per-tunnel list passes true, so a geneve row is listed by
// GetTunnelsStatus but does not enter the totals of GetTunnelsSummary.
bool IsTunnel(const char *type, bool withGeneve) {
  return Is(type, "stt") || Is(type, "vxlan") || (withGeneve && Is(type, "geneve"));
}

}  // namespace

// idl_mutex_ is bound through the member, since the parameter has been moved from by then; this
// relies on ovsdb_wrapper_ being declared before idl_mutex_ in the class. The shared pointer keeps
// the wrapper alive as long as this object.
TransportNodeStatusReporter::TransportNodeStatusReporter(std::shared_ptr<OvsdbWrapper> wrapper)
    : ovsdb_wrapper_(std::move(wrapper)), idl_mutex_(ovsdb_wrapper_->Mutex()) {
  ovsdb_wrapper_->InitializeIdl();
}

TransportNodeStatusReporter::~TransportNodeStatusReporter() { ovsdb_wrapper_->DestroyIdl(); }

bool TransportNodeStatusReporter::Current(const char *op) {
  switch (ovsdb_wrapper_->Refresh()) {
    case ReplicaCurrency::Verdict::kCurrent:
      return true;
    case ReplicaCurrency::Verdict::kBusy:
      // The server holds the connection but is behind or stalled: an
      // answer now could miss what it has not sent yet.
      CLOG_E(14603, "[%s] OVSDB %s is busy: no answer within %lld ms, no status reported\n", op,
             ovsdb_wrapper_->Remote().c_str(), static_cast<long long>(ReplicaCurrency::kBudget.count()));
      return false;
    case ReplicaCurrency::Verdict::kUnreachable:
    case ReplicaCurrency::Verdict::kWait:
      break;
  }
  // An empty replica of a server we cannot read would look like a node
  // without NICs or tunnels; say so instead of reporting it.
  CLOG_E(14602, "[%s] OVSDB %s is unreachable or not synchronised, no status reported\n", op,
         ovsdb_wrapper_->Remote().c_str());
  return false;
}

// A row counts as a NIC when its type is empty or unset and it has no "attached-mac" external id;
// the id disqualifies a row by its presence, whatever its value.
bool TransportNodeStatusReporter::IsInterfacePnic(const ovsrec_interface *row) {
  return Is(tn_iface_type(row), "") && Get(row, TN_IFACE_EXTERNAL_IDS, "attached-mac") == nullptr;
}

void TransportNodeStatusReporter::GetPnicBondsStatus(const PullTargetList &targets, PnicBondsMsgList &out) {
  (void)targets;  // the answer always covers the whole node
  std::lock_guard<std::mutex> lock(idl_mutex_);
  if (!Current(__func__)) {
    return;
  }
  auto msg = std::make_shared<tnpb::PnicBondsMsg>();
  int up = 0, down = 0, degraded = 0;
  // Every Interface row belongs to a port (the database removes those no
  // port refers to), so the port walk also names the interfaces
  // SetNonOvsPnics leaves out: one walk of one snapshot.
  known_interfaces_.clear();
  for (const ovsrec_port *port = ovsdb_wrapper_->GetFirstPort(); port != nullptr;
       port = ovsdb_wrapper_->GetNextPort(port)) {
    size_t n = tn_port_n_interfaces(port);
    // Names are collected before any filtering, so that interfaces which are not NICs are also
    // known and SetNonOvsPnics does not report them as NICs outside OVS.
    for (size_t i = 0; i < n; ++i) {
      known_interfaces_.insert(tn_iface_name(tn_port_interface(port, i)));
    }
    // Without this, a port with no interfaces would fall through to the bond branch and be
    // reported as a bond that is down.
    if (n == 0) {
      continue;
    }
    if (n == 1) {
      const ovsrec_interface *iface = tn_port_interface(port, 0);
      if (!IsInterfacePnic(iface)) {
        continue;
      }
      auto *e = msg->add_pnic_bonds();
      e->set_name(tn_iface_name(iface));
      e->set_type(tnpb::PnicBondMsg::PNIC);
      bool isUp = Is(tn_iface_link_state(iface), "up");
      e->set_status(isUp ? tnpb::PnicBondMsg::UP : tnpb::PnicBondMsg::DOWN);
      ++(isUp ? up : down);
      continue;
    }
    auto *e = msg->add_pnic_bonds();
    e->set_name(tn_port_name(port));
    e->set_type(tnpb::PnicBondMsg::BOND);
    int membersUp = 0, membersDown = 0;
    for (size_t i = 0; i < n; ++i) {
      const ovsrec_interface *iface = tn_port_interface(port, i);
      if (IsInterfacePnic(iface)) {
        ++(Is(tn_iface_link_state(iface), "up") ? membersUp : membersDown);
      }
    }
    // Only NIC members are counted. Two up and none down give UP, one up and one down give
    // DEGRADED, and none up gives DOWN, which also covers a bond where no member counted as a NIC.
    if (membersDown == 0 && membersUp > 0) {
      e->set_status(tnpb::PnicBondMsg::UP);
      ++up;
    } else if (membersUp > 0 && membersDown > 0) {
      e->set_status(tnpb::PnicBondMsg::DEGRADED);
      ++degraded;
    } else {
      e->set_status(tnpb::PnicBondMsg::DOWN);
      ++down;
    }
  }
  // Has to come after the walk, which fills known_interfaces_, and before the summary, because it
  // adds to up and down.
  SetNonOvsPnics(&up, &down, msg);
  known_interfaces_.clear();
  SetStatusSummaryMsg(up, down, degraded, msg->mutable_status_summary());
  out.push_back(msg);
  if (orv::Logger::logLevel >= orv::LVL_VERBOSE) {
    CLOG_V("[%s] Added PnicBondsMsg to outputList %s", __func__, msg->DebugString().c_str());
  }
}

void TransportNodeStatusReporter::SetNonOvsPnics(int *up, int *down, std::shared_ptr<tnpb::PnicBondsMsg> msg) {
  const std::unordered_set<std::string> &known = known_interfaces_;
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) {
    CLOG_E(14503, "[%s] getifaddrs returned an error: %s\n", __func__, strerror(errno));
    return;
  }
  for (struct ifaddrs *a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs() returns an entry per address, and some without any address. Keeping just the
    // AF_PACKET ones gives one entry per interface, so a NIC with several IP addresses is not
    // added repeatedly.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET || (a->ifa_flags & IFF_LOOPBACK)) {
      continue;
    }
    std::string name = a->ifa_name;
    // rfind() with position 0 can match only at the start, so this is a prefix test:
    // "genev_sys_6081" is skipped, while a name with that text further in is not.
    if (name == "ovs-system" || name.rfind("stt_sys", 0) == 0 || name.rfind("genev_sys", 0) == 0 || known.count(name)) {
      continue;
    }
    auto *e = msg->add_pnic_bonds();
    e->set_name(name);
    bool isUp = (a->ifa_flags & IFF_UP) != 0;
    e->set_status(isUp ? tnpb::PnicBondMsg::UP : tnpb::PnicBondMsg::DOWN);
    ++*(isUp ? up : down);
  }
  freeifaddrs(list);
}

void TransportNodeStatusReporter::GetTunnelsSummary(const PullTargetList &targets, TunnelsSummaryMsgList &out) {
  (void)targets;
  std::lock_guard<std::mutex> lock(idl_mutex_);
  if (!Current(__func__)) {
    return;
  }
  auto msg = std::make_shared<tnpb::TunnelsSummaryMsg>();
  int up = 0, down = 0;
  BFDStatusCount states;
  BFDDiagnosticCount diags;
  std::unordered_set<uint32_t> vteps;
  const ovsrec_interface *row = ovsdb_wrapper_->GetFirstInterface();
  // Slot 0 is a filler for the helpers' "no match" result; the tests on s and d keep it from being
  // dereferenced.
  int32_t *stateCounters[] = {nullptr, &states.num_admin_down, &states.num_down, &states.num_init, &states.num_up};
  int32_t *diagCounters[] = {nullptr,
                             &diags.num_no_diagnostic,
                             &diags.num_control_detection_time_expired,
                             &diags.num_echo_function_failed,
                             &diags.num_neighbor_signaled_session_down,
                             &diags.num_forwarding_plane_reset,
                             &diags.num_path_down,
                             &diags.num_concatenated_path_down,
                             &diags.num_administratively_down,
                             &diags.num_reverse_concatenated_path_down};
  for (; row != nullptr; row = ovsdb_wrapper_->GetNextInterface(row)) {
    if (!IsTunnel(tn_iface_type(row), false)) {
      continue;
    }
    const char *state = Get(row, TN_IFACE_BFD_STATUS, "state");
    // Every tunnel enters exactly one of these totals, and a missing state counts as down. A row
    // in state "init" therefore raises both down and num_init.
    ++(Is(state, "up") ? up : down);
    if (int s = BfdState(state)) {
      ++*stateCounters[s];
    }
    if (int d = BfdDiagnostic(Get(row, TN_IFACE_BFD_STATUS, "diagnostic"))) {
      ++*diagCounters[d];
    }
    const char *vtep = Get(row, TN_IFACE_EXTERNAL_IDS, "vtep-interface");
    uint32_t address;
    if (vtep != nullptr && GetIpv4Address(vtep, &address)) {
      vteps.insert(ntohl(address));
    }
  }
  SetTunnelStatusSummaryMsg(up, down, states, diags, msg->mutable_status_summary());
  for (uint32_t a : vteps) {
    msg->add_vtep_ips()->set_ipv4(a);
  }
  out.push_back(msg);
  if (orv::Logger::logLevel >= orv::LVL_VERBOSE) {
    CLOG_V("[%s] Added TunnelsSummaryMsg to outputList %s", __func__, msg->DebugString().c_str());
  }
}

void TransportNodeStatusReporter::GetTunnelsStatus(const PullTargetList &targets, TunnelsMsgList &out) {
  (void)targets;
  std::lock_guard<std::mutex> lock(idl_mutex_);
  if (!Current(__func__)) {
    return;
  }
  auto msg = std::make_shared<tnpb::TunnelsMsg>();
  const ovsrec_interface *row = ovsdb_wrapper_->GetFirstInterface();
  for (; row != nullptr; row = ovsdb_wrapper_->GetNextInterface(row)) {
    const char *type = tn_iface_type(row);
    if (!IsTunnel(type, true)) {
      continue;
    }
    auto *t = msg->add_tunnels();
    t->set_tunnel_name(tn_iface_name(row));
    t->set_status(Is(Get(row, TN_IFACE_BFD_STATUS, "state"), "up") ? tnpb::TunnelMsg::UP : tnpb::TunnelMsg::DOWN);
    if (const char *vtep = Get(row, TN_IFACE_EXTERNAL_IDS, "vtep-interface")) {
      t->set_egress_interface(vtep);
      uint32_t address;
      if (GetIpv4Address(vtep, &address)) {
        t->mutable_local_ip()->set_ipv4(ntohl(address));
      }
    }
    if (const char *remote = Get(row, TN_IFACE_OPTIONS, "remote_ip")) {
      // "flow" and other non-addresses leave the field out rather
      // than report an undefined number.
      struct in_addr a;
      if (inet_pton(AF_INET, remote, &a) == 1) {
        t->mutable_remote_ip()->set_ipv4(ntohl(a.s_addr));
      }
    }
    // VXLAN can be the fallback because IsTunnel() has let through just these three types.
    t->set_encap(Is(type, "stt")      ? tnpb::TunnelMsg::STT
                 : Is(type, "geneve") ? tnpb::TunnelMsg::GENEVE
                                      : tnpb::TunnelMsg::VXLAN);
    auto *bfd = t->mutable_bfd_properties();
    if (int s = BfdState(Get(row, TN_IFACE_BFD_STATUS, "state"))) {
      bfd->set_state(static_cast<tnpb::BFDPropertiesMsg::State>(s));
    }
    if (int s = BfdState(Get(row, TN_IFACE_BFD_STATUS, "remote_state"))) {
      bfd->set_remote_state(static_cast<tnpb::BFDPropertiesMsg::State>(s));
    }
    if (const char *f = Get(row, TN_IFACE_BFD_STATUS, "forwarding")) {
      bfd->set_forwarding(Is(f, "true"));
    }
    const char *cpath = Get(row, TN_IFACE_BFD, "cpath_down");
    // Read from the bfd column, not bfd_status: a tunnel is active unless cpath_down is present
    // with a value other than "false".
    bfd->set_active(cpath == nullptr || Is(cpath, "false"));
    if (int d = BfdDiagnostic(Get(row, TN_IFACE_BFD_STATUS, "diagnostic"))) {
      bfd->set_diagnostic(static_cast<tnpb::BFDPropertiesMsg::BFDDiagnostic>(d));
    }
    if (int d = BfdDiagnostic(Get(row, TN_IFACE_BFD_STATUS, "remote_diagnostic"))) {
      bfd->set_remote_diagnostic(static_cast<tnpb::BFDPropertiesMsg::BFDDiagnostic>(d));
    }
  }
  out.push_back(msg);
  if (orv::Logger::logLevel >= orv::LVL_VERBOSE) {
    CLOG_V("[%s] Added TunnelsMsg to outputList %s", __func__, msg->DebugString().c_str());
  }
}

// Asks the kernel for the interface's IPv4 address. The result is in network byte order, so
// callers apply ntohl(); on failure the reason is logged and *address is left untouched.
bool TransportNodeStatusReporter::GetIpv4Address(const std::string &name, uint32_t *address) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    CLOG_E(14501, "[%s] Unable to open socket to get IP address for interface: %s, %s\n", __func__, name.c_str(),
           strerror(errno));
    return false;
  }
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  ifr.ifr_addr.sa_family = AF_INET;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%.15s", name.c_str());
  int rc = ioctl(fd, SIOCGIFADDR, &ifr);
  // Saved at once, because close() may change errno before it is logged.
  int err = errno;
  close(fd);
  if (rc != 0) {
    CLOG_E(14502, "[%s] Unable to get IP address for interface: %s, %s\n", __func__, name.c_str(), strerror(err));
    return false;
  }
  *address = reinterpret_cast<struct sockaddr_in &>(ifr.ifr_addr).sin_addr.s_addr;
  return true;
}

}  // namespace Crestol
