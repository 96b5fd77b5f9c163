#include "cpDomain/cpDomainManager.h"

#include <mutex>

#include "cpDomain/gombb/gombb.h"
#include "cpDomain/pathwispApp/pathwispApp.h"
#include "framework/logger.h"
#include "orvChannel/appManager.h"
#include "orvChannel/ioWorker.h"

namespace Vantic {

using ORVChannel::LogArg;

CPDomainManager *CPDomainManager::getInstance() {
  static CPDomainManager *instance = new CPDomainManager;
  return instance;
}

void CPDomainManager::Startup() {
  MsgDispatcher *dispatcher = MsgDispatcher::getInstance();
  dispatcher->RegisterSink(MsgDispatcher::kControlPlane, 1, this);
  dispatcher->RegisterSink(MsgDispatcher::kControlPlane, 2, this);
  VANTIC_LOG(LVL_VERBOSE, "CPDomainManager startup");
}

void CPDomainManager::RegisterPhysicalMasterSessionApp(const ORVChannel::AppKey &app,
                                                       const SessionStateHandler &handler) {
  sessionApps_[app] = handler;
  VANTIC_LOG(LVL_VERBOSE, "Register app %1 for physical master session change",
             LogArg::FromString(app.ToString()));
}

void CPDomainManager::Process(uint32_t id, const void *data, uint32_t length) {
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  VANTIC_LOG(LVL_VERBOSE, "CPDomainManager Process, type is %1", LogArg::FromUInt(id));
  boost::intrusive_ptr<ORVChannel::AppManager> apps = ORVChannel::AppManager::GetInstance();
  if (id == 1) {
    PathwispApp *app = dynamic_cast<PathwispApp *>(
        apps->FindApp(ORVChannel::kAppTypePathwisp, 0).get());
    if (app != nullptr) {
      app->SendMsgToController(data, length);
    }
  } else if (id == 2) {
    Gombb *app = dynamic_cast<Gombb *>(apps->FindApp(ORVChannel::kAppTypeGombb, 0).get());
    if (app != nullptr) {
      app->ProcessL3UpdateFromDispatcher(data, length);
    }
  } else {
    VANTIC_LOG(LVL_VERBOSE, "CPDomainManager unsupported type");
  }
}

}  // namespace Vantic
