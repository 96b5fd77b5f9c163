// What the agent knows of its host: type, version and the id under which the
// host is registered with the management plane.
#ifndef ORVDA_CORE_HOST_INFO_H
#define ORVDA_CORE_HOST_INFO_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daConstants.h"
#include "daUtils.h"
#include "osRelease.h"
#include "inventory_discovery_message.pb.h"

namespace OrvDa {

using HostType = com::dravon::orv::ida::HostType;

class HostInfo {
 public:
  // Pauses for 'ms' milliseconds; false when the agent is stopping.
  using Pause = std::function<bool(long ms)>;

  // Detects the host with 'runner' (tests give a fake one); the pause after
  // an unregistered host is 'retryWaitMs', taken by 'pause' (a plain sleep
  // when empty).
  static bool Init(CommandRunner runner = ExecuteCommand, long retryWaitMs = HOST_REGISTRATION_RETRY_WAIT * 1000L,
                   Pause pause = Pause());
  static std::shared_ptr<HostInfo> GetInstance() { return s_inst; }
  static void ResetForTest() { s_inst.reset(); }

  // 'osRelease' lists the os-release files to read, first found wins, when
  // the distribution command gives no name (tests give their own).
  HostInfo(CommandRunner runner, long retryWaitMs,
           std::vector<std::string> osRelease = {OS_RELEASE_PATH, OS_RELEASE_FALLBACK_PATH}, Pause pause = Pause())
      : m_runner(std::move(runner)),
        m_retryWaitMs(retryWaitMs),
        m_osRelease(std::move(osRelease)),
        m_pause(std::move(pause)) {}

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
  // The distribution's name and version on a Linux host: from the
  // distribution commands when the first answers with a name, otherwise
  // from the os-release file. False when neither gives one.
  bool KvmDistribution(std::string &name, std::string &version);
  // '*read' is the file that answered, or why none did.
  bool DistributionFromFile(std::string &name, std::string &version, std::string *read);
  void SetType(HostType type);
  void SetVersion(const std::string &version);

  mutable std::mutex m_mutex;
  HostType m_hostType = com::dravon::orv::ida::STUB;
  std::string m_hostVersion;
  std::string m_hostId;
  std::string m_hostName;
  CommandRunner m_runner;
  long m_retryWaitMs;
  std::vector<std::string> m_osRelease;
  Pause m_pause;
  // The fall-back is told once at warning level; detection runs again
  // before every registration.
  std::atomic<bool> m_toldFallback{false};
  static std::shared_ptr<HostInfo> s_inst;
};

}  // namespace OrvDa

#endif
