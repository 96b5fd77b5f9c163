#include "framework/kelfdClient.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "framework/logger.h"

namespace Vantic {

namespace {

std::mutex registryMutex;
std::map<std::string, boost::intrusive_ptr<KelfdClient>> &Registry() {
  static std::map<std::string, boost::intrusive_ptr<KelfdClient>> registry;
  return registry;
}

}  // namespace

KelfdClient::KelfdClient(const std::string &name)
    : DataplaneLink(MsgHandler(), StatusHandler(), CheckHandler()), name_(name) {}

void KelfdClient::CreateInstance(const std::string &name) {
  std::lock_guard<std::mutex> lock(registryMutex);
  VANTIC_ASSERT(Registry().count(name) == 0);
  Registry()[name] = new KelfdClient(name);
}

boost::intrusive_ptr<KelfdClient> KelfdClient::GetInstance(const std::string &name) {
  std::lock_guard<std::mutex> lock(registryMutex);
  auto it = Registry().find(name);
  return it == Registry().end() ? nullptr : it->second;
}

bool KelfdClient::Open() { return true; }

void KelfdClient::Close() {}

void KelfdClient::ScheduleReopen() {}

// Never registered: every frame is refused.
bool KelfdClient::SendMsg(unsigned char *msg, int) {
  VANTIC_LOG(LVL_WARNING, "%1 not connected to ZUB", ORVChannel::LogArg::FromString(name_));
  free(msg);
  return false;
}

}  // namespace Vantic
