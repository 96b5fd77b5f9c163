/*
 * Answers firewall statistics polls by leaving the store untouched; starting up just reports
 * success.
 */
#include "dfwStats.h"

void DFWVerticalImpl::GetPollStatistics(Crestol::PollStatType type, Crestol::spIStatsStoreFactory store) {
  (void)type;
  (void)store;
}

int dfwStatsInit() { return 0; }

int dfwStatsStart(bool ownClient) {
  (void)ownClient;
  return 0;
}
