// Polls tunnel-endpoint addresses obtained by DHCP on the second platform.
#ifndef ORVA_KRY_VTEP_IP_FETCHING_TASK_H
#define ORVA_KRY_VTEP_IP_FETCHING_TASK_H

#include "Thread.h"

class VtepIpFetchingTask : public Runnable {
 public:
  // Hands a follow-up poll to the task layer, which drops it on other hosts.
  void Run() override;
};

#endif
