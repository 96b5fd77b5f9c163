// The gateway adapter: in gateway mode the hub between vantic's own
// control-plane side (connection 0, through the data-plane adapter's
// packet handler), the host-agent link (connection 1) and remote host agents
// over TCP (connections 2 and up). Every received LcpDpMsg is taken apart
// into configuration items; the controller decides where each goes, and the
// adapter collects what goes to one destination into one message.
//
// Threads: the gateway thread runs the gateway I/O service: every TCP
// completion, every queued message and link status, and the controller's
// calls back. The link's receive thread and SendMsg's callers only parse or
// copy and queue. A remote agent's frame reaches OnData without the channel
// lock, and is decoded, weighed against the bounds and stored without it:
// what the gateway stores for its peers (GwAgentStore) and the pending
// context are the gateway thread's own. The channel lock is taken for what
// it guards: the controller (which takes it itself), the pending tables and
// their flush, the state cache, the server's tables (which the server takes
// itself). The packet handler is called under the lock from a flush, and
// without it for the first message's notice, as the link's receive thread
// calls vantic's own side: that side takes the lock for what it guards.
//
// Ownership: held by a shared pointer (it hands shared pointers of itself to
// the controller and the server) before Start; lives until Stop, which the
// daemon never calls.
#ifndef VANTIC_PUBLICCLOUDGATEWAY_ADAPTERS_ORVAGWADAPTER_H
#define VANTIC_PUBLICCLOUDGATEWAY_ADAPTERS_ORVAGWADAPTER_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/intrusive_ptr.hpp>

#include "framework/orvaDPLink.h"
#include "publicCloudGateway/adapters/gwAgentStore.h"
#include "publicCloudGateway/adapters/gwCodec.h"
#include "publicCloudGateway/adapters/gwPendingOutput.h"
#include "publicCloudGateway/adapters/gwReaper.h"
#include "publicCloudGateway/adapters/gwSlicedParse.h"
#include "publicCloudGateway/adapters/gwTypes.h"
#include "publicCloudGateway/adapters/orvaTcpServer.h"

namespace com {
namespace dravon {
namespace orv {
namespace config {
class OrvConfigDeltaMsg;
}
namespace lcp {
class LcpDpMsg;
}
}  // namespace orv
}  // namespace dravon
}  // namespace com

namespace Vantic {

class StateCacheConfigTable;

namespace PublicCloud {

class GWController;

struct GwAdapterSettings {
  std::string linkPath;   // the host-agent link's socket
  uid_t peerAccount = 0;  // the uid besides root orv-agent may run as
  unsigned short port = OrvaTcpServer::kPort;
  GwAcceptPolicy policy;
  // What one remote agent (its address, over all its connections) and all
  // of them together may keep stored; vantic's own side and the host-agent
  // link are not bounded.
  GwStoreBounds store;
};

class OrvaGWAdapter : public GWAdapter,
                      public OrvaTcpConnectionListener,
                      public std::enable_shared_from_this<OrvaGWAdapter> {
 public:
  typedef std::function<void(const com::dravon::orv::lcp::LcpDpMsg &)> PacketHandler;

  // Opens the listening socket (raises boost::system::system_error when
  // the port cannot be bound) and builds the closed link. 'controller' and
  // 'table' default to the process-wide ones.
  OrvaGWAdapter(PacketHandler handler, const GwAdapterSettings &settings, GWController *controller = nullptr,
                const StateCacheConfigTable *table = nullptr);
  ~OrvaGWAdapter() override;

  std::vector<ConfigurationDesc> GetConfigurationDescs() override;
  void GWAdapterSend(const ConfigurationType &type, const std::string &id, const uint64_t &source,
                     const std::list<uint64_t> &dests, bool remove) override;
  void SendConfiguration(const ConfigurationType &type, const google::protobuf::Message &config,
                         const std::list<uint64_t> &dests, bool remove) override;
  void OnConnectionStatus(uint64_t &id, bool up) override;
  void OnData(uint64_t &id, const unsigned char *frame, size_t length) override;

  // Registers with the controller, starts accepting, the gateway thread and
  // the host-agent link. Once.
  virtual void Start();
  // Queues a copy of 'msg' as a message from connection 0.
  virtual void SendMsg(const com::dravon::orv::lcp::LcpDpMsg &msg);
  // Stops the gateway thread and closes the link; for tests and tear-down.
  void Stop();

  void OnDpLinkData(const unsigned char *data, int length);
  void OnDpLinkStatus(DataplaneLink *link, DataplaneLink::LinkStatus status);

  unsigned short Port() const { return server_->Port(); }
  OrvaTcpServer &Server() { return *server_; }
  // Runs 'work' on the gateway thread under the channel lock and waits.
  void RunOnGatewayThread(const std::function<void()> &work);
  // Returns once what large frames left has been freed (and the allocator
  // trimmed, as its rule has it). Any thread but the gateway thread.
  void WaitForFreedRemains() { reaper_.WaitIdle(); }
  // How many times freed remains trimmed the allocator.
  size_t RemainsTrims() { return reaper_.Trims(); }

  // Exposed for tests. HandleMsg_ runs on the gateway thread (or one that
  // stands for it while the thread is not running) and takes the channel
  // lock for what it guards; FlushPendingMsgs needs the caller to hold it.
  void HandleMsg_(const com::dravon::orv::lcp::LcpDpMsg &msg, const uint64_t &source);
  void FlushPendingMsgs(uint64_t context);
  // The accessors of what is stored run on the gateway thread
  // (RunOnGatewayThread), or once the HandleMsg_ that changed it has
  // returned: it changes the store outside the channel lock. Connection
  // changes and the controller's sends change it under the lock, which
  // these two take.
  // Items stored of 'source'.
  size_t StoredCount(uint64_t source);
  // About the encoded bytes of what waits, for every destination, for the
  // update 'source' has not ended yet; what a frame leaves waiting counts
  // with what its agent stores. Under the channel lock, which it takes.
  size_t PendingBytes(uint64_t source);
  // About the heap the same takes, which counts with the heap its agent
  // stores.
  size_t PendingHeap(uint64_t source);
  // The same of every source together: the ledger's row of what waits for
  // an atomic end. Under the channel lock, which it takes.
  size_t WaitingHeap();
  // L2 entries stored of 'source', counted afresh.
  size_t CountL2Entries(uint64_t source);
  // Names the agent of 'source' (the server does at connection); for
  // drivers that feed the adapter without sockets.
  void BindAgent(uint64_t source, const std::string &agent) { store_.Bind(source, agent); }
  // What the gateway stores for its peers, with the counts the bounds
  // hold.
  const GwAgentStore &Store() const { return store_; }
  // Entries stored of one agent and, beyond each agent's exempt part, of
  // all.
  size_t L2EntriesOfAgent(const std::string &agent) const { return store_.EntriesOfAgent(agent); }
  size_t L2EntriesOfAgentVni(const std::string &agent, ConfigurationType type, const std::string &vni) const {
    return store_.L2EntriesOfAgentVni(agent, type, vni);
  }
  size_t L2EntriesInAll() const { return store_.EntriesInAll(); }
  const GwAdapterSettings &Settings() const { return settings_; }
  // For tests: called on the gateway thread as each item of a received
  // message has been stored (true) or refused (false), before it is
  // routed. Set on the gateway thread.
  void SetStoreHook(const std::function<void(uint64_t source, bool stored)> &hook) { storeHook_ = hook; }
  // For tests: called on the gateway thread as each slice of a remote
  // agent's frame begins, with what the slice does. Set on the gateway
  // thread.
  enum class Stage { kParse, kSplit, kApply };
  void SetSliceHook(const std::function<void(uint64_t source, Stage stage)> &hook) { sliceHook_ = hook; }

 private:
  // What waits of one context, per destination, and its bytes in all.
  struct Pending {
    std::unordered_map<uint64_t, std::unique_ptr<GwPendingOutput>> dests;
    size_t bytes = 0;
    size_t heap = 0;
  };

  // One received message being parsed, split into its items and applied:
  // the payload and its parse while it is parsed, where the split stands,
  // the items and the next one to apply.
  struct Job {
    std::shared_ptr<const com::dravon::orv::lcp::LcpDpMsg> msg;
    uint64_t source = 0;
    size_t frameLength = 0;
    std::string payload;
    std::unique_ptr<GwSlicedParse> parse;
    bool refused = false;  // its payload did not parse, or would pass a bound
    bool heavy = false;    // its parse would pass a bound of heap (the server wrote the line)
    size_t heap = 0;       // what its parse took, as weighed
    GwSplitCursor split;
    bool splitDone = false;
    std::list<ConfigurationInfo> infos;
    std::list<ConfigurationInfo>::iterator next;
    bool atomicEnd = false;
  };

  void HandleQueuedMsg(const std::shared_ptr<com::dravon::orv::lcp::LcpDpMsg> &msg, uint64_t source);
  std::shared_ptr<Job> BeginJob(const std::shared_ptr<const com::dravon::orv::lcp::LcpDpMsg> &msg, uint64_t source);
  // Splits the next slice of the job's message into items; true once it is
  // split.
  bool SplitSlice(Job &job, size_t budget);
  // Applies the job's items up to one slice's worth; true once all are
  // applied (and the update flushed when it ends an atomic update).
  bool ApplySlice(Job &job);
  // One slice of a remote agent's frame: of its parse, then of its split,
  // then of its apply, each bounded; true once it is applied or refused.
  bool RunSlice(Job &job);
  // A payload that does not parse: the line (unless 'logged'), and its
  // connection's close (posted when 'post').
  void RefuseFrame(uint64_t id, size_t length, bool post, bool logged = false);
  // Hands what a large frame's job holds to the reaper; a small one's is
  // freed with the job.
  void DisposeOf(Job &job);
  // Applies the next slice of the remote connection's job, then gives the
  // thread to other work, until the job is done and the connection reads
  // on.
  void ContinueJob(const std::shared_ptr<Job> &job);
  void Run();
  void SetVtepLabelForConnection(com::dravon::orv::config::OrvConfigDeltaMsg &config, uint64_t dest);
  void WriteTo(uint64_t dest, com::dravon::orv::lcp::LcpDpMsg &msg);
  // Tells the store what waits of 'context' when it is a remote source's.
  void CountPending(uint64_t context);

  // Declared first: it outlives the server and the connections on it.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<OrvaTcpServer> server_;
  PacketHandler packetHandler_;
  boost::intrusive_ptr<OrvaDPLink> link_;
  GwAgentStore store_;
  // Refusals of the store: one line a period.
  LogRateLimiter refusalLog_;
  std::recursive_mutex &lock_;
  GWController *controller_;
  const StateCacheConfigTable *table_;
  std::thread thread_;
  std::atomic<bool> firstMessageSeen_{false};
  // Pending messages per context: the source whose update they belong to,
  // or kConnectionEvents for what connection changes caused. A source's
  // atomic_update_end flushes only its own context, so one source's end
  // marker never sends another's unfinished update. What a remote
  // source's frame leaves in its context counts against its agent's
  // bounds; the context is flushed when the source goes, ahead of the
  // withdrawal of what it reported.
  std::map<uint64_t, Pending> pending_;
  uint64_t context_ = 0;
  GwAdapterSettings settings_;
  std::function<void(uint64_t, bool)> storeHook_;
  std::function<void(uint64_t, Stage)> sliceHook_;
  // The frame each remote connection has being applied, in slices; the
  // connection reads no more until it is done. Gateway thread only.
  std::unordered_map<uint64_t, std::shared_ptr<Job>> jobs_;
  GwReaper reaper_;
};

// What one slice of a received message applies at most before the gateway
// thread serves other connections: items up to these encoded bytes (at
// least one item) or this count.
const size_t kSliceBytes = 256u << 10;
const size_t kSliceItems = 512;
// What one slice parses of a frame larger than this, at most (about; at
// least one field that is not a message), and splits of its message into
// items.
const size_t kParseSliceBytes = 64u << 10;
const size_t kSplitSliceEntries = 4096;

// The pending context of connection changes (no connection has this id).
const uint64_t kConnectionEvents = UINT64_MAX;

}  // namespace PublicCloud
}  // namespace Vantic

#endif
