// The L2 apps' decoders over any bytes: none may read past what it is given,
// a decoded hello feature must apply, and a session control or update that
// decodes must come back the same through the frame that carries it.
#include <cstdint>
#include <cstdlib>

#include "cpDomain/vxlan/l2Frames.h"
#include "orvChannel/ctrlMsg.h"
#include "fuzzCheck.h"

namespace {

using orvfuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace Vantic;
  L2HelloFeature feature = DecodeL2HelloFeature(data, size);
  L2HelloParams params = ApplyL2HelloFeature(L2HelloParams(), feature, 4096);
  Check(params.maxPktLen == 4080);
  if (feature.hasBteAgeing) {
    Check(params.bteAgeingTime == feature.bteAgeingTime);
  }

  L2Notification note;
  Check(DecodeL2Notification(data, size, &note) == (size >= kL2NotificationLen));

  uint8_t code = 0;
  com::dravon::orv::l2::L2SessionParamMsg param;
  if (DecodeL2SessionControl(data, size, &code, &param)) {
    // What decodes comes back the same through the frame that carries it.
    uint8_t *frame = BuildBodyFrame(1024, kL2ProtoSessionCtrl, code, param.SerializeAsString());
    if (frame != nullptr) {
      uint8_t again = 0;
      com::dravon::orv::l2::L2SessionParamMsg back;
      Check(DecodeL2SessionControl(frame, ORVChannel::CtrlMsgGetLength(frame), &again, &back));
      Check(again == code && back.SerializeAsString() == param.SerializeAsString());
      ORVChannel::CtrlMsgFree(frame);
    }
  }

  com::dravon::orv::l2::L2UpdateMsg update;
  if (DecodeL2Update(data, size, &update)) {
    uint8_t *frame = BuildBodyFrame(64, kL2ProtoUpdate, 0, update.SerializeAsString());
    if (frame != nullptr) {
      com::dravon::orv::l2::L2UpdateMsg back;
      Check(DecodeL2Update(frame, ORVChannel::CtrlMsgGetLength(frame), &back));
      Check(back.SerializeAsString() == update.SerializeAsString());
      ORVChannel::CtrlMsgFree(frame);
    }
  }
  return 0;
}
