#include "qen/qenKeyClient.h"

#include "framework/logger.h"
#include "orvChannel/configuration.h"

namespace Vantic {

using ORVChannel::LogArg;

namespace {

boost::intrusive_ptr<QenKeyClient> &Instance() {
  static boost::intrusive_ptr<QenKeyClient> instance;
  return instance;
}

}  // namespace

QenKeyClient::QenKeyClient() { ORVChannel::Configuration::GetHostCertFiles(&privateKeyFile_, &certificateFile_); }

void QenKeyClient::createInstance() {
  VANTIC_ASSERT(!Instance());
  Instance() = new QenKeyClient;
  VANTIC_LOG(LVL_INFO, "[QEN]: QenKeyClient initialized!");
}

boost::intrusive_ptr<QenKeyClient> QenKeyClient::getInstance() {
  VANTIC_ASSERT(Instance());
  return Instance();
}

// No key-manager session to reset yet.
bool QenKeyClient::UpdateSslContext(const std::string &privateKeyFile, const std::string &certificateFile) {
  VANTIC_LOG(LVL_VERBOSE, "YOM configured privateKeyFile %1, certificate %2", LogArg::FromString(privateKeyFile),
             LogArg::FromString(certificateFile));
  privateKeyFile_ = privateKeyFile;
  certificateFile_ = certificateFile;
  return true;
}

}  // namespace Vantic
