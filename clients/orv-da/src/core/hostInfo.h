// What the agent knows of its host: type, version and the id under which the
// host is registered with the management plane.
#ifndef ORVDA_CORE_HOST_INFO_H
#define ORVDA_CORE_HOST_INFO_H

#include <memory>
#include <mutex>
#include <string>

#include "daConstants.h"
#include "daUtils.h"
#include "inventory_discovery_message.pb.h"

namespace OrvDa {

using HostType = com::dravon::orv::ida::HostType;

class HostInfo {
 public:
  // Detects the host with 'runner' (tests give a fake one); the pause after
  // an unregistered host is 'retryWaitMs'.
  static bool Init(CommandRunner runner = ExecuteCommand, long retryWaitMs = HOST_REGISTRATION_RETRY_WAIT * 1000L);
  static std::shared_ptr<HostInfo> GetInstance() { return s_inst; }
  static void ResetForTest() { s_inst.reset(); }

  HostInfo(CommandRunner runner, long retryWaitMs) : m_runner(std::move(runner)), m_retryWaitMs(retryWaitMs) {}

  bool GetHostInfo();
  bool DetermineHostId();
  // Detection runs again before every registration while the collector
  // reads these, so the fields are guarded.
  HostType GetHostType() const;
  std::string GetHostVersion() const;
  std::string GetHostId() const;
  std::string GetHostName() const;

 private:
  bool Run(const shellCommand &command, std::string &output);
  void SetType(HostType type);
  void SetVersion(const std::string &version);

  mutable std::mutex m_mutex;
  HostType m_hostType = com::dravon::orv::ida::STUB;
  std::string m_hostVersion;
  std::string m_hostId;
  std::string m_hostName;
  CommandRunner m_runner;
  long m_retryWaitMs;
  static std::shared_ptr<HostInfo> s_inst;
};

}  // namespace OrvDa

#endif
