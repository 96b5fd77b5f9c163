// The host's side of the publish/subscribe protocol towards the master
// controller: one publication (id 1, for the controller's module 101),
// republished whole at the start of every master session.
#ifndef VANTIC_CPDOMAIN_PIGEON_PUBLISHER_H
#define VANTIC_CPDOMAIN_PIGEON_PUBLISHER_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <google/protobuf/message_lite.h>

#include "cpDomain/pigeon/publisherSession.h"
#include "orvChannel/ctrlSession.h"

namespace Vantic {

// Builds the controller frames of one message: one frame when it fits in
// 'maxPktLen', else fragments of at most 'maxPktLen' bytes, all but the
// last flagged. Session id left for the session to stamp. The caller owns
// the buffers.
std::vector<uint8_t *> BuildPigeonFrames(const std::string &serialized, uint16_t maxPktLen);

// Every operation holds the publisher's recursive mutex, inside the
// channel lock.
class Publisher {
 public:
  static const uint64_t kPublicationId = 1;
  static const uint32_t kReceiverModuleId = 101;
  static const uint64_t kBarrierVersion = 12;

  // Hands one frame to the session, which takes it over; true when
  // enqueued.
  typedef std::function<bool(ORVChannel::CtrlSession &session, uint8_t *frame)> FrameSender;

  Publisher();
  // Sends through 'sender' instead of the session itself.
  explicit Publisher(const FrameSender &sender);
  Publisher(const Publisher &) = delete;
  Publisher &operator=(const Publisher &) = delete;

  void OnMasterSessionUp(const boost::intrusive_ptr<ORVChannel::CtrlSession> &session);
  void OnMasterSessionDown(const boost::intrusive_ptr<ORVChannel::CtrlSession> &session);
  void AddItem(const google::protobuf::MessageLite &msg);
  void RemoveItem(const google::protobuf::MessageLite &msg);
  void Commit();

  uint64_t MessageCounter() const { return _message_counter; }
  bool HasMasterSession() const { return static_cast<bool>(session_); }

 private:
  // The pending change and its single-item update.
  void ChangeItem(const google::protobuf::MessageLite &msg, bool add);
  void SendPigeonMsg(PigeonProto::PigeonMsg msg);
  void SendFrames(std::vector<uint8_t *> frames);
  PigeonProto::PigeonMsg Update() const;

  std::recursive_mutex mutex_;
  boost::intrusive_ptr<ORVChannel::CtrlSession> session_;
  uint64_t _message_counter = 0;
  Publication publication_;
  FrameSender sender_;
};

}  // namespace Vantic

#endif
