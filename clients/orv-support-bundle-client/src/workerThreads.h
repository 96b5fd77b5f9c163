// The bundle worker, which carries out an accepted request (bundle
// directory, collect script, upload script, final status), and the
// status-check thread, which cancels a request nobody follows any more.
//
// Both run on threads of their own until the process ends and act on the
// shared request record only inside LockWorkerInfo scopes; scripts run and
// sleeps happen outside them. Neither sends anything.
#ifndef SBUNDLE_WORKER_THREADS_H
#define SBUNDLE_WORKER_THREADS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "scriptOutput.h"
#include "thread.h"
#include "util.h"
#include "workerInfo.h"

namespace OrvSb {

// Seconds a script may run when the environment does not say.
constexpr int64_t kDefaultScriptDeadlineSeconds = 3600;
// Bytes kept of the start and of the end of each stream a script prints.
constexpr size_t kScriptKeepBytes = 64 << 10;

// The script deadline: ORV_SBUNDLE_SCRIPT_DEADLINE (whole seconds, above 0)
// when set to one, else kDefaultScriptDeadlineSeconds.
int64_t ScriptDeadlineSetting();

// Where the worker finds its interpreter and scripts and makes bundle
// directories, and how long a script may run; the defaults are the
// installed locations and the setting.
struct WorkerPaths {
  std::string python = "/usr/bin/python";
  std::string collect = "/opt/dravon/orv-support-bundle-client/bin/python/collect.py";
  std::string upload = "/opt/dravon/orv-support-bundle-client/bin/python/upload.py";
  std::string tmpRoot = "/var/tmp/";
  // Where the output of failed script runs is kept (scriptOutput.h), and
  // where earlier versions kept the upload's.
  std::string outputDir = kScriptOutputDir;
  std::string oldOutputDir = kOldUploadOutputDir;
  int64_t scriptDeadlineSeconds = ScriptDeadlineSetting();
};

// A bundle directory that this process created itself. The name is
// predictable and its parent world-writable, so it is made with one exclusive
// mkdir (an existing path is an error and stays untouched), and removal
// descends through descriptors without following symbolic links and removes
// the directory only while the path still names the one that was created.
class TempBundleDirResource {
 public:
  explicit TempBundleDirResource(const std::string &path);
  virtual ~TempBundleDirResource();
  TempBundleDirResource(const TempBundleDirResource &) = delete;
  TempBundleDirResource &operator=(const TempBundleDirResource &) = delete;

  bool Created() const { return _fd >= 0; }
  // The system error text of a failed creation.
  const std::string &Error() const { return _error; }

 private:
  std::string _path;
  int _fd = -1;
  dev_t _dev = 0;
  ino_t _ino = 0;
  std::string _error;
};

// The JSON string literal of 's' as the upload document writes it: a
// quotation mark, a backslash and control characters escaped, other bytes
// as they are.
std::string JsonString(const std::string &s);

// The upload document for 'request' with the collect script's output as the
// local path: one line of JSON, the password included, never logged.
std::string UploadDocument(const BundleRequest &request, const std::string &localPath);

class SupportBundleWorkerThread : public Thread {
 public:
  explicit SupportBundleWorkerThread(WorkerInfo &info, WorkerPaths paths = WorkerPaths());
  // Removes what earlier versions kept where a bundle gathers it, then
  // serves requests.
  void Run() override;
  void RemoveOldOutputs();

  // One pass of the loop without its sleep: starts the scheduled request,
  // if any, and carries it to its final status.
  void Tick();

  // The scripts run in process groups of their own within the deadline; a
  // CANCELLING status ends them. '*end' says how they ended.
  int RunCollectCmd(const std::string &bundleDir, const std::string &nodeId, const std::string &contentFilter,
                    uint32_t logAgeLimit, std::string &out, std::string &err, CmdEnd *end = nullptr);
  int RunUploadCmd(const std::string &document, const std::string &localPath, std::string &out, std::string &err,
                   CmdEnd *end = nullptr);
  // Called under the lock: sets UPLOADING and appends the upload document.
  void FormatUploadRequestJson(std::string &document, const std::string &localPath);

 private:
  void Process(const BundleRequest &request);
  // Runs the request's scripts in 'dir' and returns its final status (with
  // the success line in '*text'); the caller shows it once 'dir' is gone.
  BundleStatus Produce(const BundleRequest &request, const TempBundleDirResource &dir, std::string *text);
  // One of the two scripts: its name in log lines, its error-code tag and
  // the name its kept output files start with.
  struct Script {
    const char *name;
    const char *errorTag;
    const char *outputPrefix;
  };
  // Runs 'argv' within the limits and logs a failure; both scripts run
  // through it. A failed run's output is kept in a file, and its records
  // show the byte counts and the file's path in its place, left in
  // _shownOut and _shownErr.
  int RunScript(const Script &script, const std::vector<std::string> &argv, const std::string &input, std::string &out,
                std::string &err, CmdEnd *end);
  CmdLimits Limits();
  // Logs why a script was ended; returns the status the request ends with.
  BundleStatus Ended(const char *script, CmdEnd end, BundleStatus failed);

  // What the worker's failure records show of its last failed run's
  // standard output and error.
  void Show(const Script &script, int rc, const KeptStream &out, const KeptStream &err);

  WorkerInfo &_info;
  WorkerPaths _paths;
  std::string _shownOut;
  std::string _shownErr;
};

class SupportBundleStatusCheckThread : public Thread {
 public:
  explicit SupportBundleStatusCheckThread(WorkerInfo &info) : Thread(JOINABLE), _info(info) {}
  void Run() override;

  // One check: a processing request without a status request for more
  // than 3000 s becomes CANCELLING. Returns whether it did.
  bool Check();

 private:
  WorkerInfo &_info;
};

}  // namespace OrvSb

#endif
