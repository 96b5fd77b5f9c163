/*
 * Answers a software status pull by reading up to four bytes of the status file and decoding them
 * into one message. The file is read anew on each pull.
 */
#include "fabricVerticalImpl.h"

#include <sys/stat.h>

#include <cstdio>

#include "crestolLog.h"
#include "replyParsers.h"

FabricVerticalImpl::FabricVerticalImpl(const std::string &appName, const std::string &statusFile)
    : FabricVertical(appName), status_file_(statusFile) {}

void FabricVerticalImpl::GetSoftwareStatus(const Crestol::PullTargetList &targets,
                                           Crestol::SoftwareStatusPropertiesMsgList &out) {
  (void)targets;
  struct stat st;
  // A missing file gives no message, while one that exists but cannot be opened still gives one,
  // decoded from zero bytes.
  if (stat(status_file_.c_str(), &st) != 0) {
    return;
  }
  uint8_t bytes[4];
  size_t got = 0;
  if (FILE *f = std::fopen(status_file_.c_str(), "rb")) {
    got = std::fread(bytes, 1, sizeof bytes, f);
    std::fclose(f);
  }
  auto msg = std::make_shared<Crestol::fabricpb::SoftwareStatusMsg>();
  msg->set_host_software_status(LogicalExporter::DecodeSoftwareStatus(bytes, got));
  out.push_back(msg);
  if (orv::Logger::logLevel >= orv::LVL_VERBOSE) {
    CLOG_V("%s\n", msg->DebugString().c_str());
  }
}
