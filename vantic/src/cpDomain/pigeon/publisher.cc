/*
 * Sends one publication's changes to the master controller and keeps them locally whether or not a
 * session is up. A change is recorded in the publication first and then sent as its own update,
 * while a commit sends a barrier; messages are numbered, cut into frames and handed to the sender.
 * With no session the sending step does nothing, and the next session start sends the committed
 * and pending items. A failed send drops the session, so nothing more goes out until another one
 * is reported up.
 */
#include "cpDomain/pigeon/publisher.h"

#include <cstring>

#include "framework/logger.h"
#include "orvChannel/ctrlConnPool.h"
#include "orvChannel/ctrlMsg.h"
#include "orvChannel/ioWorker.h"
#include "orvChannel/logArg.h"

namespace Vantic {

using ORVChannel::LogArg;

namespace {

typedef std::lock_guard<std::recursive_mutex> Guard;

const uint16_t kPigeonAppType = 1027;

// The total is cut to 16 bits, so header, optional zero byte and payload together must stay within
// 65535; BuildPigeonFrames ensures this through its uint16_t packet limit.
uint8_t *Frame(const char *payload, size_t length, bool zeroByteFirst, bool more) {
  size_t total = ORVChannel::kCtrlMsgHdrLen + length + (zeroByteFirst ? 1 : 0);
  uint8_t *frame =
      ORVChannel::CtrlMsgAlloc(kPigeonAppType, ORVChannel::kCtrlMsgProtoPayload, static_cast<uint16_t>(total));
  uint8_t *body = frame + ORVChannel::kCtrlMsgHdrLen + (zeroByteFirst ? 1 : 0);
  if (length != 0) {
    memcpy(body, payload, length);
  }
  if (more) {
    frame[4] |= ORVChannel::kCtrlMsgMoreFragments;
  }
  return frame;
}

}  // namespace

std::vector<uint8_t *> BuildPigeonFrames(const std::string &serialized, uint16_t maxPktLen) {
  // Below 16 no fragment could carry a payload byte.
  VANTIC_ASSERT(maxPktLen > ORVChannel::kCtrlMsgHdrLen);
  std::vector<uint8_t *> frames;
  // The 1 counts the leading zero byte. With maxPktLen 10 above the header length, 9 serialized
  // bytes fit in one frame, while 10 make an 11-byte stream that is cut into fragments of 10 and
  // 1.
  if (serialized.size() + ORVChannel::kCtrlMsgHdrLen + 1 <= maxPktLen) {
    frames.push_back(Frame(serialized.data(), serialized.size(), true, false));
    return frames;
  }
  // The zero byte travels as the first byte of the stream that is cut.
  std::string stream(1, '\0');
  stream += serialized;
  size_t chunk = maxPktLen - ORVChannel::kCtrlMsgHdrLen;
  for (size_t offset = 0; offset < stream.size(); offset += chunk) {
    size_t length = std::min(chunk, stream.size() - offset);
    frames.push_back(Frame(stream.data() + offset, length, false, offset + length < stream.size()));
  }
  return frames;
}

Publisher::Publisher()
    : Publisher([](ORVChannel::CtrlSession &session, uint8_t *frame) { return session.SendMsg(frame, true); }) {}

Publisher::Publisher(const FrameSender &sender) : publication_(kPublicationId, kReceiverModuleId), sender_(sender) {}

PigeonProto::PigeonMsg Publisher::Update() const {
  PigeonProto::PigeonMsg msg;
  msg.mutable_update()->set_pub_id(kPublicationId);
  msg.mutable_update()->set_receiver_module_id(kReceiverModuleId);
  return msg;
}

void Publisher::OnMasterSessionUp(const boost::intrusive_ptr<ORVChannel::CtrlSession> &session) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  Guard guard(mutex_);
  // Holds because a session going down and a failed send both set the counter back to 0, and
  // messages dropped for lack of a session are not counted.
  VANTIC_ASSERT(_message_counter == 0);
  session_ = session;
  if (!session_) {
    return;
  }
  PigeonProto::PigeonMsg reset;
  reset.mutable_reset()->set_reason("New session is established");
  SendPigeonMsg(reset);

  PigeonProto::PigeonMsg committed = Update();
  for (const Item &item : publication_.Committed()) {
    committed.mutable_update()->add_added_items(item.GetBytes());
  }
  SendPigeonMsg(committed);

  // The barrier goes between the two updates so that it covers the committed items alone; the
  // pending ones wait for the barrier of a later Commit.
  PigeonProto::PigeonMsg barrier;
  barrier.mutable_barrier()->mutable_version()->set_runtime_state_version(kBarrierVersion);
  SendPigeonMsg(barrier);

  PigeonProto::PigeonMsg pending = Update();
  for (const Item &item : publication_.Pending().Added()) {
    pending.mutable_update()->add_added_items(item.GetBytes());
  }
  for (const Item &item : publication_.Pending().Removed()) {
    pending.mutable_update()->add_removed_items(item.GetBytes());
  }
  SendPigeonMsg(pending);
}

void Publisher::OnMasterSessionDown(const boost::intrusive_ptr<ORVChannel::CtrlSession> &) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  Guard guard(mutex_);
  session_.reset();
  _message_counter = 0;
}

void Publisher::AddItem(const google::protobuf::MessageLite &msg) { ChangeItem(msg, true); }

void Publisher::RemoveItem(const google::protobuf::MessageLite &msg) { ChangeItem(msg, false); }

void Publisher::ChangeItem(const google::protobuf::MessageLite &msg, bool add) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  Guard guard(mutex_);
  // This update carries the single change even where the pending set cancels it: adding and then
  // removing A sends two messages but leaves nothing pending.
  PigeonProto::PigeonMsg single = Update();
  if (add) {
    publication_.AddItem(msg);
    single.mutable_update()->add_added_items(msg.SerializeAsString());
  } else {
    publication_.RemoveItem(msg);
    single.mutable_update()->add_removed_items(msg.SerializeAsString());
  }
  SendPigeonMsg(single);
}

void Publisher::Commit() {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  Guard guard(mutex_);
  publication_.Commit();
  PigeonProto::PigeonMsg barrier;
  barrier.mutable_barrier()->mutable_version()->set_runtime_state_version(kBarrierVersion);
  SendPigeonMsg(barrier);
}

void Publisher::SendPigeonMsg(PigeonProto::PigeonMsg msg) {
  if (!session_) {
    return;
  }
  // The counter advances by frame, not by message: a message sent as three frames at counter 5
  // carries 5, and the next one carries 8.
  msg.set_sequence_num(_message_counter);
  SendFrames(BuildPigeonFrames(msg.SerializeAsString(), ORVChannel::CtrlConnPool::GetInstance()->GetMaxPktLen()));
}

void Publisher::SendFrames(std::vector<uint8_t *> frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    if (sender_(*session_, frames[i])) {
      VANTIC_LOG(LVL_INFO, "Pigeon enqueued for sending message %1 to CCP.", LogArg::FromULongLong(_message_counter));
      ++_message_counter;
      continue;
    }
    VANTIC_LOG(LVL_ERROR,
               "Pigeon failed to send a message %1 to CCP. This should never happen because "
               "vantic uses infinite queues now. Resetting the session/connection",
               LogArg::FromULongLong(_message_counter))
        .AddTag("errorCode:LCP01210");
    session_->ResetConnection();
    // Without a session later sends return early, and the zero counter is what OnMasterSessionUp
    // requires.
    session_.reset();
    _message_counter = 0;
    // Frame i belongs to the sender even when the send failed, so only the frames after it are
    // freed here.
    for (size_t j = i + 1; j < frames.size(); ++j) {
      ORVChannel::CtrlMsgFree(frames[j]);
    }
    return;
  }
}

}  // namespace Vantic
