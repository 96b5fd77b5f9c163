/*
 * Binds a logical vertical's statistics callbacks to the client after letting the subclass bind
 * its status types; the handlers keep a plain 'this', so the vertical must outlive them.
 */
#include "vertical.h"

#include "crestolClient.h"

namespace Crestol {

void BaseLogicalVertical::Register(spCrestolClient client) {
  RegisterAdditionalCallbacks(client);
  client->RegisterOnDemandStatisticsMsgHandler([this](const TargetContextList &targets, spIStatsStoreFactory store) {
    UpdateOnDemandStatistics(targets, store);
  });
  client->RegisterPollStatisticsMsgHandler(
      [this](PollStatType type, spIStatsStoreFactory store) { UpdatePollStatistics(type, store); });
}

}  // namespace Crestol
