// One host-configuration unit at a time per host, across orva processes
// and tasks: an exclusive flock(2) on "/var/run/dravon/orva/hostconfig.lock"
// held while the unit runs. Its descriptor is close-on-exec, so no command
// the unit starts inherits the lock, and the kernel frees it when the
// holder dies, however it dies.
#ifndef ORVA_CORE_HOST_CONFIG_LOCK_H
#define ORVA_CORE_HOST_CONFIG_LOCK_H

#include <sys/types.h>

#include <string>

class HostConfigLock {
 public:
  static const char kPath[];
  // A unit may hold the host for a while (an "ifup" with DHCP); a second
  // one waits this long before it gives up.
  static const int kWaitSeconds = 30;

  explicit HostConfigLock(const std::string &path = kPath, int waitSeconds = kWaitSeconds);
  ~HostConfigLock();
  HostConfigLock(const HostConfigLock &) = delete;
  HostConfigLock &operator=(const HostConfigLock &) = delete;

  // Takes the lock, waiting up to the bound, and less when orva shuts
  // down; false with 'error' saying why.
  bool Acquire(std::string &error);

  // Makes the lock's folder and file and gives the file to 'owner', so an
  // agent that drops its root rights can still take the lock. Called while
  // still root; failures are left to Acquire to report.
  static void Prepare(const std::string &path, uid_t owner, gid_t group);

 private:
  std::string _path;
  int _waitSeconds;
  int _fd = -1;
};

#endif
