#include "qen/qenKeyPolicer.h"

#include "framework/logger.h"
#include "orvChannel/logArg.h"
#include "qen_lcp.pb.h"

namespace Vantic {

int QenKeyPolicer::HandleMsg(const com::dravon::orv::qen::LcpQenUpdateMsg &update) {
  VANTIC_LOG(LVL_INFO, "[QEN]: policer received %1 items",
             ORVChannel::LogArg::FromInt(update.added_size() + update.deleted_size()));
  return 0;
}

}  // namespace Vantic
