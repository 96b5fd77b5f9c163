#include "dpDomain/platform.h"

#include <pwd.h>

#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "dpDomain/dpDomainManager.h"
#include "dpDomain/orvaDPAdapter.h"
#include "framework/logger.h"

namespace Vantic {

using ORVChannel::LogArg;

namespace {

// Never destroyed: the link's threads call into it for the life of the
// process.
OrvaDPAdapter *platformAdapter = nullptr;

// The uid of 'account', or 0 (root only) when it is empty or unknown.
uid_t AccountUid(const std::string &account) {
  if (account.empty()) {
    return 0;
  }
  struct passwd pw;
  struct passwd *found = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    VANTIC_LOG(LVL_ERROR, "Unknown orv-agent account %1: only root may serve the link", LogArg::FromString(account))
        .AddTag("errorCode:LCP00116");
    return 0;
  }
  return found->pw_uid;
}

}  // namespace

void InitPlatform(const boost::property_tree::ptree &config) {
  std::string path = config.get<std::string>("config.vantic.orvagentLink.path", "");
  std::string account = config.get<std::string>("config.vantic.orvagentLink.user", "");
  bool isGateway = config.get<bool>("config.vantic.is_gw", false);
  // One <agent> IPv4 address per child; empty admits every address.
  std::vector<std::string> allowedAgents;
  boost::optional<const boost::property_tree::ptree &> agents =
      config.get_child_optional("config.vantic.gw.allowedAgents");
  if (agents) {
    for (const auto &child : *agents) {
      if (child.first == "agent") {
        allowedAgents.push_back(child.second.get_value<std::string>());
      }
    }
  }
  platformAdapter = new OrvaDPAdapter(path, isGateway, AccountUid(account), allowedAgents);
  DPDomainManager::createInstance(platformAdapter);
  platformAdapter->Start(DPDomainManager::getInstance());
}

void UninitPlatform() {
  DPDomainManager::getInstance()->Stop();
  delete platformAdapter;
  platformAdapter = nullptr;
}

}  // namespace Vantic
