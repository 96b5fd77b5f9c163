// The vertical of tn-status-reporter: physical NICs and bonds, the tunnel
// summary and per-tunnel BFD state, read afresh from the OVSDB replica and
// the kernel on every pull. The framework may call the three callbacks on
// its own threads; each holds idl_mutex_ (the wrapper's, which its loop
// takes to update the replica) for its whole run, judges the replica once
// and walks that one snapshot. The inherited control-connection callback
// does not touch the replica and takes no lock.
#ifndef TN_TRANSPORT_NODE_STATUS_REPORTER_H
#define TN_TRANSPORT_NODE_STATUS_REPORTER_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "ovsdbWrapper.h"
#include "transportNodeStatusVertical.h"

namespace Crestol {

class TransportNodeStatusReporter : public TransportNodeStatusVertical {
 public:
  explicit TransportNodeStatusReporter(std::shared_ptr<OvsdbWrapper> wrapper);
  ~TransportNodeStatusReporter() override;

  void GetPnicBondsStatus(const PullTargetList &targets, PnicBondsMsgList &out) override;
  void GetTunnelsSummary(const PullTargetList &targets, TunnelsSummaryMsgList &out) override;
  void GetTunnelsStatus(const PullTargetList &targets, TunnelsMsgList &out) override;

 protected:
  virtual void SetNonOvsPnics(int *up, int *down, std::shared_ptr<tnpb::PnicBondsMsg> msg);
  bool IsInterfacePnic(const ovsrec_interface *row);
  bool GetIpv4Address(const std::string &name, uint32_t *address);

 private:
  // False, after logging why, when the replica may not answer this pull.
  bool Current(const char *op);

  std::shared_ptr<OvsdbWrapper> ovsdb_wrapper_;
  std::mutex &idl_mutex_;
  // Under idl_mutex_, during GetPnicBondsStatus: the names of the
  // snapshot's interfaces, for SetNonOvsPnics.
  std::unordered_set<std::string> known_interfaces_;
};

}  // namespace Crestol

#endif
