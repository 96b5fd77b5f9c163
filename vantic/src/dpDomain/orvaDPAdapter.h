// The data-plane adapter: the agent's end of its exchange with orv-agent.
// Every message either way is one LcpDpMsg in a DpMsg frame on the link.
#ifndef VANTIC_DPDOMAIN_ORVADPADAPTER_H
#define VANTIC_DPDOMAIN_ORVADPADAPTER_H

#include <sys/types.h>

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "dpDomain/dpAdapter.h"
#include "framework/orvaDPLink.h"

namespace com {
namespace dravon {
namespace orv {
namespace lcp {
class LcpDpMsg;
}
}  // namespace orv
}  // namespace dravon
}  // namespace com

namespace Vantic {

namespace PublicCloud {
class OrvaGWAdapter;
}

// Built once by InitPlatform and never destroyed while the process runs.
// Threads: Start on the start-up thread; the receive, link-status and check
// callbacks on the link's threads (the latter two under its link mutex);
// SendMsg on any thread. No lock of its own; SendFullSync takes the channel
// lock so that the state it reads is consistent.
// What one frame from orv-agent decodes to.
enum class DpFrameResult { kOk, kNotWhole, kNotParsed };

// Decodes the LcpDpMsg of one frame (header included) into '*msg'. A frame
// is whole only when it holds a header and its header total is exactly
// 'length'; its payload must parse completely. Pure; any thread.
DpFrameResult DecodeDpFrame(const unsigned char *frame, size_t length, com::dravon::orv::lcp::LcpDpMsg *msg);

class OrvaDPAdapter final : public DPAdapter {
 public:
  // 'path' is the link socket, an empty one the link's built-in path.
  // 'peerAccount' is the uid besides root that orv-agent may run as. In
  // gateway mode 'allowedAgents' are the IPv4 addresses remote agents may
  // connect from (empty: any) and 'gatewayPort' their TCP port.
  OrvaDPAdapter(const std::string &path, bool isGateway, uid_t peerAccount = 0,
                const std::vector<std::string> &allowedAgents = {}, unsigned short gatewayPort = 5555);
  // Does not close the link.
  ~OrvaDPAdapter();
  OrvaDPAdapter(const OrvaDPAdapter &) = delete;
  OrvaDPAdapter &operator=(const OrvaDPAdapter &) = delete;

  // Outside gateway mode builds the link with this adapter's three callbacks
  // and opens it, returning the result of opening (true). In gateway mode
  // builds and starts the gateway adapter, which owns the link; false when
  // the gateway port cannot be bound.
  bool Start(DPDomainManager *manager) override;

  // Sets fullSyncWanted and sends the whole remote state.
  bool CPDomainInitFullSyncDone() override;
  void RemoteConfigPropObserverImpl(const com::dravon::orv::config::CcpLcpOrvConfigMsg &msg) override;
  void RemoteL2ObserverImpl(const com::dravon::orv::l2::L2UpdateMsg &msg) override;
  void RemoteSessionObserverImpl(const std::list<const com::dravon::orv::lcp::CcpSessionStateMsg *> &states) override;
  void CPMsgProcessorImpl(uint32_t id, const google::protobuf::Message &msg) override;

  // One message with the whole remote state, read from the manager.
  bool SendFullSync();
  // Closes the link when there is one; stops the gateway.
  void Stop();

  // Frames 'msg' with 'kind' (DpMsgKind) in header byte 1 and hands the
  // frame to the link. Returns the link's result: false when it refused the
  // frame or there is no link. In gateway mode hands 'msg' to the gateway
  // and returns true.
  bool SendMsg(int kind, const com::dravon::orv::lcp::LcpDpMsg &msg);

  // Handles one message from orv-agent: the first after each link-up is
  // its full synchronisation of the local state.
  void DpPacketHandler(const com::dravon::orv::lcp::LcpDpMsg &msg);

  // The link's callbacks. OnReceive takes one whole frame, header included,
  // and parses its payload. OnLinkStatus ends the process when the link goes
  // down. CheckConnection returns false when there is no connection or the
  // peer has closed it, and then also ends the process.
  void OnReceive(const unsigned char *frame, int length);
  void OnLinkStatus(DataplaneLink *link, DataplaneLink::LinkStatus status);
  bool CheckConnection(int socket);

  const std::string &Path() const { return path_; }
  // The gateway adapter in gateway mode once started, else null.
  const std::shared_ptr<PublicCloud::OrvaGWAdapter> &Gateway() const { return gateway_; }
  bool FullSyncWanted() const { return fullSyncWanted_; }

 private:
  DPDomainManager *manager_ = nullptr;
  std::string path_;
  boost::intrusive_ptr<OrvaDPLink> link_;
  // Set on the channel-lock threads and the link's reader, read by the
  // link's status callback: atomics, as no lock is shared by all three.
  // Gateway mode: builds and starts the gateway adapter.
  bool StartGateway();

  std::atomic<bool> fullSyncWanted_{false};
  std::atomic<bool> dpMsgSeen_{false};
  std::atomic<bool> dpInitDoneRaised_{false};
  const bool isGateway_;
  const uid_t peerAccount_;
  const std::vector<std::string> allowedAgents_;
  const unsigned short gatewayPort_;
  std::shared_ptr<PublicCloud::OrvaGWAdapter> gateway_;
};

}  // namespace Vantic

#endif
