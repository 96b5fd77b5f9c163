#include "VtepIpFetchingTask.h"

#include "OrvaUtil.h"

void VtepIpFetchingTask::Run() { OrvaUtil::DoVtepDhcpIpFetching(new VtepIpFetchingTask()); }
