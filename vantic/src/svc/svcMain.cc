/*
 * Hands edge-services changes from the publish/subscribe app to the data plane. Once the SvcMain
 * constructor has registered the receiver, OnUpdate logs a delivery and passes it through its
 * owner to SvcRealizer::Realize, which parses the items into one message and dispatches the bytes.
 * The result comes back the same way and only picks the log line.
 */
#include "svc/svcMain.h"

#include "edge_services_lcp.pb.h"
#include "framework/logger.h"
#include "framework/msgDispatcher.h"
#include "orvChannel/logArg.h"

namespace Vantic {

using ORVChannel::LogArg;

namespace {

const uint32_t kServicesSink = 5;

typedef com::dravon::orv::service::LcpEdgeServicesMsg ServicesMsg;

}  // namespace

SvcMain::SvcMain(const boost::intrusive_ptr<PigeonApp> &pigeon) : PigeonModule(pigeon), receiver_(this) {
  // Registered in the body, when receiver_ and realizer_, both needed by a delivery, are
  // constructed.
  pigeon->Dispatcher().RegisterReceiver(&receiver_);
}

void SvcReceiver::OnUpdate(const Uuid &publisher, const PigeonProto::AtomicUpdateVersionMsg &version,
                           const PigeonUpdateContainer &changes) {
  VANTIC_LOG(LVL_INFO, "SvcReceiver got %1 with %2 from %3", LogArg::FromString(changes.ToString(false)),
             LogArg::FromString(AtomicUpdateToString(version)), LogArg::FromString(UuidToString(publisher)));
  if (owner_->Realize(changes) == 0) {
    VANTIC_LOG(LVL_INFO, std::string("SvcMain successfully updated config"));
  } else {
    VANTIC_LOG(LVL_ERROR, std::string("SvcMain: error happened in the process to update config"))
        .AddTag("errorCode:LCP01501");
  }
}

int SvcRealizer::Realize(const PigeonUpdateContainer &changes) {
  com::dravon::orv::service::LcpEdgeServicesUpdateMsg update;
  bool removedOk = ParseItemsInto<ServicesMsg>(changes.Removed(), update.mutable_deleted(), "SvcReceiver", "removed");
  bool addedOk = ParseItemsInto<ServicesMsg>(changes.Added(), update.mutable_added(), "SvcReceiver", "added");
  std::string bytes = update.SerializeAsString();
  MsgDispatcher::getInstance()->DispatchMsg(MsgDispatcher::kDataPlane, kServicesSink, bytes.data(),
                                            static_cast<uint32_t>(bytes.size()));
  // A result of 1 does not mean nothing was sent: the message with the items that did parse has
  // already been dispatched.
  return removedOk && addedOk ? 0 : 1;
}

}  // namespace Vantic
