#include "publicCloudGateway/adapters/orvaGWAdapter.h"

#include <future>
#include <utility>

#include <boost/asio/post.hpp>

#include "dpDomain/orvaDPAdapter.h"
#include "dpMsg/dpMsg.h"
#include "framework/logger.h"
#include "lcp_dp.pb.h"
#include "orvChannel/ioWorker.h"
#include "publicCloudGateway/adapters/gwCodec.h"
#include "publicCloudGateway/adapters/gwDescriptors.h"
#include "publicCloudGateway/adapters/gwLedger.h"
#include "publicCloudGateway/controller/gwController.h"
#include "stateCache/stateCacheConfigTable.h"

namespace Vantic {
namespace PublicCloud {

using com::dravon::orv::config::EntityPropertyMsg;
using com::dravon::orv::config::OrvConfigDeltaMsg;
using com::dravon::orv::config::TransportSwitchMsg;
using com::dravon::orv::lcp::LcpDpMsg;
using google::protobuf::Message;
using ORVChannel::LogArg;

namespace {

const char kVtepDevName[] = "orv-vtep0.0";

void LogReceived(const LcpDpMsg &msg, uint64_t source) {
  VANTIC_LOG(LVL_VERBOSE, "%1, from connection %2, message is: %3", LogArg::FromCStr("HandleMsg_"),
             LogArg::FromULongLong(source), LogArg::FromString(GwMessageText(msg)));
}

// Restores the pending context when a handler returns.
class ContextScope {
 public:
  ContextScope(uint64_t &context, uint64_t value) : context_(context), saved_(context) { context_ = value; }
  ~ContextScope() { context_ = saved_; }

 private:
  uint64_t &context_;
  uint64_t saved_;
};

}  // namespace

OrvaGWAdapter::OrvaGWAdapter(PacketHandler handler, const GwAdapterSettings &settings, GWController *controller,
                             const StateCacheConfigTable *table)
    : work_(boost::asio::make_work_guard(io_)),
      server_(std::make_shared<OrvaTcpServer>(io_, settings.port, settings.policy)),
      packetHandler_(std::move(handler)),
      link_(new OrvaDPLink(
          settings.linkPath, [this](const unsigned char *data, int length) { OnDpLinkData(data, length); },
          [this](DataplaneLink *link, DataplaneLink::LinkStatus status) { OnDpLinkStatus(link, status); }, nullptr,
          settings.peerAccount)),
      store_(settings.store),
      refusalLog_(settings.store.refusalLogPeriod),
      lock_(ORVChannel::IOWorker::GetMutex()),
      controller_(controller != nullptr ? controller : GWController::GetInstance()),
      table_(table),
      settings_(settings) {
  VANTIC_ASSERT(packetHandler_);
}

OrvaGWAdapter::~OrvaGWAdapter() {
  if (thread_.joinable()) {
    VANTIC_ASSERT(thread_.get_id() != std::this_thread::get_id());
    Stop();
  }
}

std::vector<ConfigurationDesc> OrvaGWAdapter::GetConfigurationDescs() { return GatewayConfigurationDescs(); }

void OrvaGWAdapter::Start() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  VANTIC_LOG(LVL_VERBOSE, "OrvaGwAdapter started");
  controller_->RegisterAdapter(shared_from_this());
  server_->AddListener(shared_from_this());
  // What a frame may cost is decided at its header, from what its agent
  // stores: the store is the gateway thread's, as the server's reads are.
  server_->SetLongestFrame([this](const boost::asio::ip::address &peer) {
    return GwLongestFrame(store_.Bounds(), store_.BytesOfAgent(peer.to_string()));
  });
  // What a frame parses into is bounded as what its agent stores is: a
  // frame whose parse would take more than an agent may hold could not be
  // stored either.
  server_->SetParseBounds(settings_.store.maxHeapPerAgent, settings_.store.maxHeapInAll);
  server_->Start();
  thread_ = std::thread([this] { Run(); });
  link_->Open();
}

void OrvaGWAdapter::Stop() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) {
    thread_.join();
  }
  link_->Close();
}

void OrvaGWAdapter::Run() {
  VANTIC_LOG(LVL_VERBOSE, "OrvaGwAdapter IO service running");
  // Every received message is handled here: a handler that throws is
  // reported and the service keeps running.
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception &e) {
      VANTIC_LOG(LVL_ERROR, "OrvaGwAdapter: handler failed: %1", LogArg::FromCStr(e.what()));
    }
  }
}

void OrvaGWAdapter::RunOnGatewayThread(const std::function<void()> &work) {
  std::promise<void> done;
  boost::asio::post(io_, [&] {
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      work();
    }
    done.set_value();
  });
  done.get_future().wait();
}

void OrvaGWAdapter::SendMsg(const LcpDpMsg &msg) {
  auto copy = std::make_shared<LcpDpMsg>(msg);
  boost::asio::post(io_, [this, copy] { HandleQueuedMsg(copy, 0); });
}

void OrvaGWAdapter::HandleQueuedMsg(const std::shared_ptr<LcpDpMsg> &msg, uint64_t source) { HandleMsg_(*msg, source); }

void OrvaGWAdapter::OnDpLinkData(const unsigned char *data, int length) {
  uint64_t id = 1;
  OnData(id, data, length < 0 ? 0 : static_cast<size_t>(length));
}

void OrvaGWAdapter::OnDpLinkStatus(DataplaneLink *, DataplaneLink::LinkStatus status) {
  bool up = status == DataplaneLink::LinkUp;
  boost::asio::post(io_, [this, up] {
    uint64_t id = 1;
    OnConnectionStatus(id, up);
  });
}

void OrvaGWAdapter::OnData(uint64_t &id, const unsigned char *frame, size_t length) {
  if (!firstMessageSeen_.exchange(true)) {
    // Without the lock, as the link's receive thread has always called it:
    // vantic's own side takes the lock for what it guards.
    LcpDpMsg notice;
    notice.set_atomic_update_end(true);
    packetHandler_(notice);
  }
  auto msg = std::make_shared<LcpDpMsg>();
  auto job = std::make_shared<Job>();
  job->source = id;
  job->msg = msg;
  job->frameLength = length;
  // A small frame, or one the whole decode refuses (not whole, too long to
  // parse), is decoded at once.
  if (id == 1 || length < kDpMsgHdrLen || length - kDpMsgHdrLen <= kParseSliceBytes ||
      length > static_cast<size_t>(INT32_MAX) || DpMsgTotalLenGet(frame) != length) {
    if (DecodeDpFrame(frame, length, msg.get()) != DpFrameResult::kOk) {
      RefuseFrame(id, length, true);
      return;
    }
    if (id == 1) {
      boost::asio::post(io_, [this, msg] { HandleQueuedMsg(msg, 1); });
      return;
    }
    LogReceived(*msg, id);
  } else {
    // A large frame is parsed in slices too: its bytes are the job's.
    job->payload.assign(reinterpret_cast<const char *>(frame) + kDpMsgHdrLen, length - kDpMsgHdrLen);
    job->parse.reset(new GwSlicedParse(reinterpret_cast<const unsigned char *>(job->payload.data()),
                                       job->payload.size(), msg.get()));
    job->parse->SetMostL2Elements(GwMostL2Elements(store_.Bounds(), store_.EntriesOfAgent(store_.AgentOf(id))));
  }
  // A frame's parse, split and apply go in slices, between other
  // connections' events; the connection reads its next frame only once
  // this one is done, so its updates keep their order and what waits for
  // it stays in its socket.
  if (RunSlice(*job)) {
    if (job->refused) {
      RefuseFrame(id, length, true, job->heavy);
    }
    return;
  }
  jobs_[id] = job;
  server_->HoldReading(id);
  boost::asio::post(io_, [this, job] { ContinueJob(job); });
}

void OrvaGWAdapter::RefuseFrame(uint64_t id, size_t length, bool post, bool logged) {
  // Applying what was read of a broken payload could withdraw or misroute
  // items; the peer is out of step, so its connection goes.
  static LogRateLimiter pace;
  uint64_t heldBack = 0;
  if (!logged && pace.Allow(&heldBack)) {
    VANTIC_LOG(LVL_ERROR,
               "GW: message of %1 bytes from connection %2 does not parse, dropped (%3 more since the last such line)",
               LogArg::FromULong(length), LogArg::FromULongLong(id), LogArg::FromULongLong(heldBack));
  }
  if (id <= 1) {
    return;
  }
  if (post) {
    boost::asio::post(io_, [this, id] { server_->Close(id); });
  } else {
    server_->Close(id);
  }
}

void OrvaGWAdapter::HandleMsg_(const LcpDpMsg &msg, const uint64_t &source) {
  // The caller keeps 'msg' for the call: a job that ends within it may
  // point into it.
  std::shared_ptr<const LcpDpMsg> held(&msg, [](const LcpDpMsg *) {});
  std::shared_ptr<Job> job = BeginJob(held, source);
  while (!ApplySlice(*job)) {
  }
}

std::shared_ptr<OrvaGWAdapter::Job> OrvaGWAdapter::BeginJob(const std::shared_ptr<const LcpDpMsg> &msg,
                                                            uint64_t source) {
  LogReceived(*msg, source);
  auto job = std::make_shared<Job>();
  job->msg = msg;
  job->source = source;
  SplitSlice(*job, SIZE_MAX);
  return job;
}

bool OrvaGWAdapter::SplitSlice(Job &job, size_t budget) {
  if (!GetConfigurationInfoSlice(*job.msg, job.split, budget, job.infos, job.atomicEnd)) {
    return false;
  }
  job.splitDone = true;
  job.next = job.infos.begin();
  if (job.infos.empty() && job.source > 1) {
    server_->FrameCarriedNothing(job.source);
  }
  return true;
}

bool OrvaGWAdapter::RunSlice(Job &job) {
  if (job.parse) {
    if (sliceHook_) {
      sliceHook_(job.source, Stage::kParse);
    }
    // Each part is weighed against its agent's and the gateway's bounds
    // before it is made.
    GwSlicedParse::Result result = job.parse->Step(
        kParseSliceBytes, [this, &job](size_t bytes) { return server_->ReserveParse(job.source, bytes); });
    if (result == GwSlicedParse::kMore) {
      return false;
    }
    job.heap = job.parse->Weight();
    const bool tooMany = job.parse->TooManyL2Elements();
    const size_t most = GwMostL2Elements(store_.Bounds(), store_.EntriesOfAgent(store_.AgentOf(job.source)));
    job.parse.reset();
    std::string().swap(job.payload);
    if (result == GwSlicedParse::kFailed || result == GwSlicedParse::kRefused) {
      job.refused = true;
      // The server has written the line of a parse past a bound of heap.
      job.heavy = result == GwSlicedParse::kRefused;
      static LogRateLimiter pace;
      uint64_t heldBack = 0;
      if (tooMany && pace.Allow(&heldBack)) {
        VANTIC_LOG(LVL_ERROR,
                   "GW: frame of %1 bytes from connection %2 holds more than the %3 L2 updates and items its agent "
                   "may need, closed (%4 more since the last such line)",
                   LogArg::FromULong(job.frameLength), LogArg::FromULongLong(job.source), LogArg::FromULong(most),
                   LogArg::FromULongLong(heldBack));
      }
      return true;
    }
    LogReceived(*job.msg, job.source);
  }
  if (!job.splitDone) {
    if (sliceHook_) {
      sliceHook_(job.source, Stage::kSplit);
    }
    if (!SplitSlice(job, kSplitSliceEntries)) {
      return false;
    }
  }
  if (sliceHook_) {
    sliceHook_(job.source, Stage::kApply);
  }
  return ApplySlice(job);
}

bool OrvaGWAdapter::ApplySlice(Job &job) {
  ContextScope scope(context_, job.source);
  const uint64_t source = job.source;
  size_t bytes = 0;
  size_t items = 0;
  while (job.next != job.infos.end() && (items == 0 || (bytes < kSliceBytes && items < kSliceItems))) {
    ConfigurationInfo &info = *job.next++;
    ++items;
    bytes += info.msg->ByteSizeLong();
    if (GwAgentStore::IsCached(info.type)) {
      VANTIC_ASSERT(info.is_complete || !(info.type >= CONFIG_TYPE_DFW_RULE && info.type <= CONFIG_TYPE_DFW_SPAN));
      VANTIC_ASSERT(info.is_complete || !info.is_delete);
    }
    // The store is the gateway thread's own: a refused update costs about
    // its reading and holds up no one waiting for the channel lock.
    GwRefusal refusal;
    bool stored = store_.Apply(source, info, &refusal);
    if (storeHook_) {
      storeHook_(source, stored);
    }
    uint64_t heldBack = 0;
    if (!stored && refusalLog_.Allow(&heldBack)) {
      VANTIC_LOG(LVL_ERROR, "GW: %1 from connection %2 refused: %3 %4, past %5 (%6 more refused since the last such line)",
                 FromOutside(refusal.item), LogArg::FromULongLong(refusal.source), LogArg::FromULong(refusal.count),
                 LogArg::FromCStr(refusal.unit), LogArg::FromString(refusal.past), LogArg::FromULongLong(heldBack));
    }
    if (!stored) {
      // Past a bound: neither stored nor passed on.
      continue;
    }
    controller_->NotifyConfigurationChange(info.msg, info.type, info.id, source, info.is_delete, info.is_complete);
  }
  if (job.next != job.infos.end()) {
    return false;
  }
  if (source > 1) {
    // Stored reports keep the agent's slot from being taken back for a
    // newcomer; its VNI declarations alone do not.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    server_->Slots().SetHoldsState(source, store_.ReportsOf(source) > 0);
  }
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (job.atomicEnd) {
    FlushPendingMsgs(source);
  } else {
    // What the frame leaves waiting for a later end counts with what the
    // agent stores, from its next frame on: a frame is bounded by its own
    // size, an update left unfinished by the agent's bounds.
    CountPending(source);
  }
  return true;
}

void OrvaGWAdapter::ContinueJob(const std::shared_ptr<Job> &job) {
  auto current = jobs_.find(job->source);
  if (current == jobs_.end() || current->second != job) {
    // The connection went meanwhile: what it sent goes with it.
    DisposeOf(*job);
    return;
  }
  if (!RunSlice(*job)) {
    boost::asio::post(io_, [this, job] { ContinueJob(job); });
    return;
  }
  jobs_.erase(current);
  DisposeOf(*job);
  if (job->refused) {
    RefuseFrame(job->source, job->frameLength, false, job->heavy);
    return;
  }
  server_->ResumeReading(job->source);
}

void OrvaGWAdapter::DisposeOf(Job &job) {
  if (job.frameLength <= kDpMsgHdrLen + kParseSliceBytes && job.infos.size() <= kSplitSliceEntries) {
    return;
  }
  // The records point into the message: they go together.
  struct Remains {
    std::shared_ptr<const LcpDpMsg> msg;
    std::list<ConfigurationInfo> infos;
  };
  auto remains = std::make_shared<Remains>();
  if (job.parse) {
    job.heap = job.parse->Weight();
  }
  job.parse.reset();
  remains->infos.swap(job.infos);
  remains->msg.swap(job.msg);
  reaper_.Dispose(std::move(remains), job.heap);
}

size_t OrvaGWAdapter::CountL2Entries(uint64_t source) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return store_.CountL2Entries(source);
}

void OrvaGWAdapter::GWAdapterSend(const ConfigurationType &type, const std::string &id, const uint64_t &source,
                                  const std::list<uint64_t> &dests, bool remove) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const StateCacheConfigTable *table = table_ != nullptr ? table_ : StateCacheConfigTable::getInstance().get();
  std::shared_ptr<Message> msg = GetConfiguration_(store_, type, id, source, remove, table);
  if (!msg) {
    VANTIC_LOG(LVL_ERROR, "%1: cant find type = %2, id = %3", LogArg::FromCStr("GWAdapterSend"), LogArg::FromInt(type),
               LogArg::FromString(id));
    return;
  }
  SendConfiguration(type, *msg, dests, remove);
}

void OrvaGWAdapter::SendConfiguration(const ConfigurationType &type, const Message &config,
                                      const std::list<uint64_t> &dests, bool remove) {
  Pending &pending = pending_[context_];
  for (uint64_t dest : dests) {
    std::unique_ptr<GwPendingOutput> &out = pending.dests[dest];
    if (!out) {
      out.reset(new GwPendingOutput());
    }
    pending.bytes -= out->Bytes();
    pending.heap -= out->Heap();
    if (type == CONFIG_TYPE_CONFIG_APP_TN && dest != 1 && config.GetDescriptor() == OrvConfigDeltaMsg::descriptor()) {
      OrvConfigDeltaMsg copy(static_cast<const OrvConfigDeltaMsg &>(config));
      SetVtepLabelForConnection(copy, dest);
      out->Add(copy, remove);
    } else {
      out->Add(config, remove);
    }
    pending.bytes += out->Bytes();
    pending.heap += out->Heap();
  }
}

void OrvaGWAdapter::CountPending(uint64_t context) {
  if (context == kConnectionEvents) {
    return;
  }
  auto found = pending_.find(context);
  if (found == pending_.end()) {
    store_.SetPending(context, 0, 0);
  } else {
    store_.SetPending(context, found->second.bytes, found->second.heap);
  }
}

size_t OrvaGWAdapter::PendingBytes(uint64_t source) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto found = pending_.find(source);
  return found != pending_.end() ? found->second.bytes : 0;
}

size_t OrvaGWAdapter::WaitingHeap() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  size_t heap = 0;
  for (const auto &context : pending_) {
    heap += context.second.heap;
  }
  return heap;
}

size_t OrvaGWAdapter::PendingHeap(uint64_t source) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto found = pending_.find(source);
  return found != pending_.end() ? found->second.heap : 0;
}

void OrvaGWAdapter::SetVtepLabelForConnection(OrvConfigDeltaMsg &config, uint64_t dest) {
  for (EntityPropertyMsg &property : *config.mutable_property()) {
    if (property.property_type() != EntityPropertyMsg::TN_TRANSPORT_SWITCHES) {
      continue;
    }
    for (TransportSwitchMsg &ts : *property.mutable_tn_transport_switches()) {
      if (ts.vtep_labels_size() == 0) {
        continue;
      }
      com::dravon::orv::config::VtepLabelMsg *label = ts.mutable_vtep_labels(0);
      label->set_label(static_cast<uint32_t>(dest) | static_cast<uint32_t>(dest >> 32));
      if (label->dev_name() != "transport") {
        label->set_dev_name(kVtepDevName);
      }
      return;
    }
  }
}

void OrvaGWAdapter::OnConnectionStatus(uint64_t &id, bool up) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  ContextScope scope(context_, kConnectionEvents);
  jobs_.erase(id);
  if (!up) {
    // What the source changed since its last atomic end goes out before
    // what it reported is withdrawn: the readers' view then ends without
    // it, a deletion it made included, and nothing of it waits on. What
    // waits for it as a destination can no longer be sent.
    FlushPendingMsgs(id);
    for (auto &context : pending_) {
      auto dest = context.second.dests.find(id);
      if (dest != context.second.dests.end()) {
        context.second.bytes -= dest->second->Bytes();
        context.second.heap -= dest->second->Heap();
        context.second.dests.erase(dest);
      }
    }
  }
  controller_->NotifyConnectionChange(id, up);
  if (!up) {
    controller_->WithdrawSource(id);
  }
  FlushPendingMsgs(kConnectionEvents);
  // Only now that the controller and the flush have read them do the
  // connection's stored copies go, and its counts with them.
  store_.DropSource(id);
  if (up && id > 1) {
    std::string peer = server_->PeerOf(id);
    if (!peer.empty()) {
      store_.Bind(id, peer);
    }
  }
  if (up && id != 1) {
    LcpDpMsg greeting;
    greeting.mutable_dfw_update();
    greeting.mutable_qen_update();
    SendConfiguration(CONFIG_TYPE_INVALID, greeting, {id}, false);
    FlushPendingMsgs(kConnectionEvents);
  }
}

void OrvaGWAdapter::FlushPendingMsgs(uint64_t context) {
  auto found = pending_.find(context);
  if (found == pending_.end()) {
    return;
  }
  Pending pending;
  std::swap(pending, found->second);
  pending_.erase(found);
  CountPending(context);
  for (auto &entry : pending.dests) {
    LcpDpMsg msg;
    entry.second->Take(msg);
    entry.second.reset();
    if (entry.first == 0) {
      msg.set_atomic_update_end(true);
      packetHandler_(msg);
      continue;
    }
    // In frames a peer accepts; only the last ends the update.
    std::vector<LcpDpMsg> frames;
    size_t dropped = SplitForFrames(msg, kDpMsgMaxLen - kDpMsgHdrLen, frames);
    if (dropped > 0) {
      VANTIC_LOG(LVL_ERROR, "GW: %1 items for connection %2 exceed the largest frame each alone, dropped",
                 LogArg::FromULong(dropped), LogArg::FromULongLong(entry.first));
    }
    for (size_t i = 0; i < frames.size(); ++i) {
      frames[i].set_atomic_update_end(i + 1 == frames.size());
      WriteTo(entry.first, frames[i]);
    }
  }
}

void OrvaGWAdapter::WriteTo(uint64_t dest, LcpDpMsg &msg) {
  size_t size = msg.ByteSizeLong();
  if (size > kDpMsgMaxLen - kDpMsgHdrLen) {
    VANTIC_LOG(LVL_ERROR, "GW: message of %1 bytes for connection %2 exceeds the largest frame, dropped",
               LogArg::FromULong(size), LogArg::FromULongLong(dest));
    return;
  }
  if (dest == 1) {
    uint8_t *frame = DpMsgNew(DP_MSG_GENERAL, size);
    if (frame == nullptr) {
      ExitOnAllocFailure();
    }
    msg.SerializeWithCachedSizesToArray(frame + kDpMsgHdrLen);
    link_->SendMsg(frame, static_cast<int>(size + kDpMsgHdrLen));
    return;
  }
  std::string frame = EncodeGwFrame(0, msg);
  server_->Send(dest, reinterpret_cast<const unsigned char *>(frame.data()), frame.size());
}

size_t OrvaGWAdapter::StoredCount(uint64_t source) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return store_.ItemsOf(source);
}

}  // namespace PublicCloud
}  // namespace Vantic
