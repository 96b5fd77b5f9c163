// The IPsec agent of network encryption: turns a key policy and its first
// key into two kernel security policies and two ESP SAs in transport mode
// between this host's VTEP and a remote one, over XFRM netlink, and
// removes them again.
#ifndef VANTIC_QEN_QENIPSECAGENT_H
#define VANTIC_QEN_QENIPSECAGENT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

#include <boost/intrusive_ptr.hpp>

#include "qen/netlink.h"
#include "qen/qenKeyService.h"
#include "qen/qenSettings.h"
#include "stateCache/stateCacheL2Table.h"
#include "stateCache/stateCacheObserver.h"

namespace Vantic {

// Created by the daemon before the key policer that owns it; every
// operation runs with the policer's mutex held, which serialises the
// netlink socket and the sequence counter. Apply takes the channel lock
// around each L2 table query. The L2 table calls the observer side on the
// thread that changed it, with the channel lock held; it then hands the
// policer its retry callback when a VTEP entry changed.
class QenIPSecAgent : public QenPolicyAgent, private SCL2TableObserver {
 public:
  typedef QenIPSecSettings Settings;

  // 'transport' empty: the kernel socket. 'table' empty: the process's L2
  // table.
  explicit QenIPSecAgent(std::unique_ptr<NetlinkTransport> transport = nullptr,
                         boost::intrusive_ptr<StateCacheL2Table> table = nullptr, Settings settings = Settings());
  ~QenIPSecAgent() override;

  int Open() override;
  int Close() override;
  // Removes what an earlier run of the daemon left: the outbound policies
  // with a template of reqid 1 and the mark of its SPI, the inbound
  // policies mirroring them, and the SAs of reqid 1 (marked with their SPI
  // or unmarked). Objects of other IPsec users stay.
  int DeleteAllKeyPolicies() override;
  // 0 when the policies and SAs are in (the VTEP pair is written to
  // 'policy'), kPending while the host lacks a local or remote VTEP, else
  // -1.
  int ApplyKeyPolicy(QenKeyPolicy &policy) override;
  // Removes what apply created, named by the VTEP pair kept in 'policy';
  // objects of other IPsec users with the same selector or SPI stay.
  int DeleteKeyPolicy(QenKeyPolicy &policy) override;
  void SetRetryCallback(const std::function<void()> &retry) override { retry_ = retry; }

  // The local and remote VTEP addresses (host order) the L2 table holds.
  int GetVteps(std::set<uint32_t> &local, std::set<uint32_t> &remote);

 private:
  // '*inboundExisted' tells whether the inbound policy was there already.
  int CreatePolicies(const QenKeyPolicy &policy, uint32_t local, uint32_t remote, bool *inboundExisted);
  int CreateSAs(const QenKeyPolicy &policy, uint32_t local, uint32_t remote);
  // Delete only what carries vantic's own mark and reqid (the inbound
  // policy only when 'inbound'), found in a dump of the kernel's objects.
  int DeletePolicies(const QenKeyPolicy &policy, uint32_t local, uint32_t remote, bool inbound);
  int DeleteSA(const QenKeyPolicy &policy, uint32_t local, uint32_t remote);
  int DeleteObject(const XfrmObject &object);

  void RemoteL2AtomicUpdate(const com::dravon::orv::l2::L2UpdateMsg &delta) override;
  void LocalL2AtomicUpdate(const com::dravon::orv::l2::L2UpdateMsg &delta) override;
  void VtepsMayHaveChanged(const com::dravon::orv::l2::L2UpdateMsg &delta);

  std::unique_ptr<NetlinkTransport> transport_;
  boost::intrusive_ptr<StateCacheL2Table> table_;
  Settings settings_;
  bool open_ = false;
  std::function<void()> retry_;
};

}  // namespace Vantic

#endif
