// The one bundle request of the support bundle client and its status, shared
// by the request handling (bus listen loop), the worker thread and the
// status-check thread.
//
// Every read or change happens inside one LockWorkerInfo scope; no other lock
// is taken while it is held, and no script runs and no thread sleeps under it.
#ifndef SBUNDLE_WORKER_INFO_H
#define SBUNDLE_WORKER_INFO_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "support_bundle.pb.h"

namespace OrvSb {

using com::dravon::orv::support_bundle::BundleStatus;

// The parameters of one generation request as the worker uses them.
struct BundleRequest {
  std::string generateId;
  std::string nodeId;
  std::string contentFilter;  // "ALL" or "DEFAULT"
  uint32_t logAgeLimit = 0;
  uint32_t fileServerPort = 0;  // 0: no file server
  std::string fileServer;
  std::string protocolName;  // "sftp" or "scp"
  std::string targetDirectoryPath;
  std::string sshFingerprint;
  std::string username;
  std::string password;  // leaves the process only on the upload script's input
  std::string managerServer;
  uint32_t managerPort = 0;
  std::string managerThumbprint;
};

// Seconds of a clock that never goes back; the status-check rule measures
// with it, and tests hand in their own.
using SecondsClock = std::function<int64_t()>;
int64_t MonotonicSeconds();

class WorkerInfo {
 public:
  explicit WorkerInfo(SecondsClock clock = MonotonicSeconds);

  std::mutex lock;
  BundleStatus status;
  int64_t statusTime;
  BundleRequest request;

  bool Processing() const;
  bool Cancelable() const;
  bool Schedule();
  bool StartNew();
  BundleStatus GetStatus() const { return status; }
  void NewStatus(BundleStatus s) { status = s; }
  BundleStatus StatusCheck();
  int64_t Now() const { return _clock(); }

 private:
  SecondsClock _clock;
};

class LockWorkerInfo {
 public:
  explicit LockWorkerInfo(WorkerInfo &info) : _info(info) { _info.lock.lock(); }
  virtual ~LockWorkerInfo() { _info.lock.unlock(); }
  LockWorkerInfo(const LockWorkerInfo &) = delete;
  LockWorkerInfo &operator=(const LockWorkerInfo &) = delete;

 private:
  WorkerInfo &_info;
};

// The process-wide record; never destroyed, since the threads that use it
// are not joined at exit.
WorkerInfo &GlobalWorkerInfo();

}  // namespace OrvSb

#endif
