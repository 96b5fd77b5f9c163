/*
 * Lets one unit at a time configure the host by holding an exclusive flock on an open file.
 * Prepare can create the file beforehand and hand it to another user; Acquire opens it and retries
 * until the lock is taken, the wait runs out or orva shuts down. On success the descriptor stays
 * open in the object and the destructor's close frees the lock, so the object must live as long as
 * the work it guards.
 */
#include "HostConfigLock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "Logger.h"
#include "Util.h"

const char HostConfigLock::kPath[] = "/var/run/dravon/orva/hostconfig.lock";

namespace {

// Every missing folder on the way to 'path'.
void MakeParents(const std::string &path) {
  // For "/a/b/c" this makes "/a" and "/a/b" and leaves the last part to open. mkdir's result is
  // ignored because a folder that already exists is an error too; a real failure shows up in the
  // next open.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    mkdir(path.substr(0, at).c_str(), 0755);
  }
}

int OpenLockFile(const std::string &path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == ENOENT) {
    MakeParents(path);
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  return fd;
}

// Sleeps up to 'ms'; true when orva began to shut down meanwhile.
bool ShutdownWithin(int ms) {
  struct pollfd p = {fdShutdown[0], POLLIN, 0};
  // The descriptor is polled but not read, so what signals the shutdown stays there for others. An
  // interrupted poll counts as no shutdown, and Acquire's loop simply tries again.
  return poll(&p, 1, ms) > 0 && (p.revents & POLLIN);
}

}  // namespace

HostConfigLock::HostConfigLock(const std::string &path, int waitSeconds) : _path(path), _waitSeconds(waitSeconds) {}

HostConfigLock::~HostConfigLock() {
  if (_fd >= 0) {
    close(_fd);
  }
}

void HostConfigLock::Prepare(const std::string &path, uid_t owner, gid_t group) {
  int fd = OpenLockFile(path);
  if (fd >= 0) {
    if (fchown(fd, owner, group) != 0) {
      // Acquire says what is wrong when the agent cannot open it.
    }
    close(fd);
  }
}

bool HostConfigLock::Acquire(std::string &error) {
  const char *fn = "HostConfigLock";
  if (_fd < 0) {
    _fd = OpenLockFile(_path);
  }
  if (_fd < 0) {
    error = "cannot open the host-configuration lock [" + _path + "]: " + strerror(errno);
    ORVA_ERROR("41544", "[%s] %s", fn, error.c_str());
    return false;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(_waitSeconds);
  bool said = false;
  for (;;) {
    if (flock(_fd, LOCK_EX | LOCK_NB) == 0) {
      if (said) {
        ORVA_INFO("[%s] took [%s] after waiting", fn, _path.c_str());
      }
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      error = "cannot take the host-configuration lock [" + _path + "]: " + strerror(errno);
      break;
    }
    if (!said) {
      ORVA_INFO("[%s] another host configuration holds [%s]; waiting up to %d s", fn, _path.c_str(), _waitSeconds);
      said = true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (!Util::CommandsMayStart()) {
      error = "orva is shutting down while another host configuration holds [" + _path + "]; nothing was changed";
      break;
    }
    if (left <= 0) {
      error = "another host configuration is running on this host (it holds [" + _path + "]); gave up after " +
              std::to_string(_waitSeconds) + " s, nothing was changed";
      break;
    }
    // Short sleeps let a freed lock be noticed within about 100 ms: with 250 ms left the loop
    // sleeps 100, 100 and then 50.
    if (ShutdownWithin(static_cast<int>(left < 100 ? left : 100))) {
      error = "orva is shutting down while another host configuration holds [" + _path + "]; nothing was changed";
      break;
    }
  }
  ORVA_ERROR("41544", "[%s] %s", fn, error.c_str());
  // Resetting to -1 makes a later Acquire open the file afresh and keeps the destructor from
  // closing this descriptor number again.
  close(_fd);
  _fd = -1;
  return false;
}
