/*
 * Carries an accepted bundle request through its two scripts to a final status, and cancels one
 * whose status nobody asks for. Tick takes a scheduled request and copies it under the lock;
 * Process then owns the temporary directory while Produce runs the collect script and, with the
 * path it printed, the upload script. Cancelling travels through the shared status alone: once it
 * is CANCELLING, the callback in the limits of the running script reports it. Failed runs leave
 * their log texts in _shownOut and _shownErr, which are valid until the next failed run.
 */
#include "workerThreads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sbLog.h"
#include "util.h"

namespace OrvSb {

namespace sb = com::dravon::orv::support_bundle;

namespace {

const int kTickSeconds = 5;
// In seconds and compared with '>': a request last asked about at 100 is still kept at 3100 and is
// cancelled from 3101 on.
const int64_t kStatusTimeout = 3000;

// 'json' must be finished JSON: strings pass through JsonString first, while numbers and nested
// objects go in as they are. Member("port", "22") gives "port": 22.
std::string Member(const char *key, const std::string &json) { return std::string("\"") + key + "\": " + json; }

// Removes everything below the open directory 'dirFd' (which it closes)
// without following symbolic links. Returns false if anything stayed.
bool RemoveBelow(int dirFd) {
  // On success the stream owns dirFd and closedir below closes it; on failure the descriptor is
  // still ours to close.
  DIR *d = fdopendir(dirFd);
  if (!d) {
    close(dirFd);
    return false;
  }
  bool ok = true;
  while (dirent *e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
      continue;
    }
    struct stat st;
    // A symbolic link is reported as itself here, so it is unlinked below like a file and its
    // target stays.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // The open fails if the entry has become a link since the fstatat. The recursive call closes
      // 'sub' whatever its result, and the emptied directory is then removed by name. A failure
      // only marks the result, so that the loop still removes the other entries.
      int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 || !RemoveBelow(sub) || unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR) != 0) {
        ok = false;
      }
    } else if (unlinkat(dirfd(d), e->d_name, 0) != 0) {
      ok = false;
    }
  }
  closedir(d);
  return ok;
}

}  // namespace

int64_t ScriptDeadlineSetting() {
  const char *v = std::getenv("ORV_SBUNDLE_SCRIPT_DEADLINE");
  if (!v || !*v) {
    return kDefaultScriptDeadlineSeconds;
  }
  char *end = nullptr;
  // strtoll reports overflow through errno and does not clear it on success, so an old value would
  // look like a failure.
  errno = 0;
  const long long n = std::strtoll(v, &end, 10);
  // The whole text must be the number: "90s" stops at the 's' and gives the default, as do "0",
  // "-5" and values above INT32_MAX. That bound also keeps the later conversion to milliseconds
  // within 64 bits.
  if (errno != 0 || *end != '\0' || n <= 0 || n > INT32_MAX) {
    return kDefaultScriptDeadlineSeconds;
  }
  return n;
}

TempBundleDirResource::TempBundleDirResource(const std::string &path) : _path(path) {
  if (mkdir(path.c_str(), 0700) != 0) {
    _error = std::strerror(errno);
    return;
  }
  _fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (_fd < 0 || fstat(_fd, &st) != 0) {
    // The reason is saved before close and rmdir, which may change errno.
    _error = std::strerror(errno);
    if (_fd >= 0) {
      close(_fd);
      _fd = -1;
    }
    // The destructor does nothing while _fd is negative, so the directory made above has to be
    // removed here.
    rmdir(path.c_str());
    return;
  }
  // Device and inode identify the created directory itself, whatever the path names later.
  _dev = st.st_dev;
  _ino = st.st_ino;
}

TempBundleDirResource::~TempBundleDirResource() {
  if (_fd < 0) {
    return;
  }
  // This also closes _fd, even when it fails, so the steps below work with the path.
  bool ok = RemoveBelow(_fd);
  struct stat st;
  // Only the directory that was created here goes; a path that now names
  // something else is left alone.
  if (lstat(_path.c_str(), &st) != 0 || st.st_dev != _dev || st.st_ino != _ino || rmdir(_path.c_str()) != 0) {
    ok = false;
  }
  if (!ok) {
    SB_ERROR(60014, "Could not remove bundle directory %s completely", _path.c_str());
  }
}

std::string JsonString(const std::string &s) {
  std::string o = "\"";
  // Taken as unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fall under the
  // control character test below.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        o += "\\\"";
        break;
      case '\\':
        o += "\\\\";
        break;
      case '\b':
        o += "\\b";
        break;
      case '\f':
        o += "\\f";
        break;
      case '\n':
        o += "\\n";
        break;
      case '\r':
        o += "\\r";
        break;
      case '\t':
        o += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          o += buf;
        } else {
          o += static_cast<char>(c);
        }
    }
  }
  return o + "\"";
}

std::string UploadDocument(const BundleRequest &r, const std::string &localPath) {
  std::string doc = "{" + Member("local_path", JsonString(localPath)) + ", " +
                    Member("generate_id", JsonString(r.generateId)) + ", " +
                    Member("manager_info", "{" + Member("server", JsonString(r.managerServer)) + ", " +
                                               Member("port", std::to_string(r.managerPort)) + ", " +
                                               Member("thumbprint", JsonString(r.managerThumbprint)) + "}");
  // Port 0 means no file server: the document then carries manager_info alone, without
  // credentials.
  if (r.fileServerPort != 0) {
    size_t slash = localPath.rfind('/');
    // The uri ends in the bundle's own file name: a local path /var/tmp/b1/x.tgz with the target
    // /backups gives /backups/x.tgz. A path without a slash is taken whole.
    std::string file = slash == std::string::npos ? localPath : localPath.substr(slash + 1);
    std::string auth = "{" + Member("scheme_name", JsonString("password")) + ", " +
                       Member("username", JsonString(r.username)) + ", " + Member("password", JsonString(r.password)) +
                       "}";
    std::string protocol = "{" + Member("name", JsonString(r.protocolName)) + ", " +
                           Member("ssh_fingerprint", JsonString(r.sshFingerprint)) + ", " +
                           Member("authentication_scheme", auth) + "}";
    doc += ", " + Member("file_server_info", "{" + Member("server", JsonString(r.fileServer)) + ", " +
                                                 Member("port", std::to_string(r.fileServerPort)) + ", " +
                                                 Member("uri", JsonString(r.targetDirectoryPath + "/" + file)) + ", " +
                                                 Member("protocol", protocol) + "}");
  }
  return doc + "}";
}

SupportBundleWorkerThread::SupportBundleWorkerThread(WorkerInfo &info, WorkerPaths paths)
    : Thread(JOINABLE), _info(info), _paths(std::move(paths)) {}

void SupportBundleWorkerThread::Run() {
  SB_INFO("Support bundle worker thread started");
  RemoveOldOutputs();
  for (;;) {
    sleep(kTickSeconds);
    Tick();
  }
}

void SupportBundleWorkerThread::Tick() {
  BundleRequest request;
  {
    LockWorkerInfo lock(_info);
    // Scripts run on this same thread, so none is running now: the request was cancelled while it
    // waited. Without this step it would stay CANCELLING, which counts as processing, and Schedule
    // would refuse the next request.
    if (_info.GetStatus() == sb::CANCELLING) {
      _info.NewStatus(sb::CANCELLED);
      return;
    }
    if (!_info.StartNew()) {
      return;
    }
    // Copied so that the scripts can run without the lock.
    request = _info.request;
  }
  Process(request);
}

void SupportBundleWorkerThread::Process(const BundleRequest &request) {
  BundleStatus final;
  std::string text;
  {
    TempBundleDirResource dir(_paths.tmpRoot + request.generateId);
    final = Produce(request, dir, &text);
  }
  // The bundle's directory is gone before its final status shows: a client
  // that sees it may ask again with the same id at once.
  {
    LockWorkerInfo lock(_info);
    // Replaces whatever the status has become meanwhile: a cancel that arrives after the last
    // script has ended gives way to the result.
    _info.NewStatus(final);
  }
  if (!text.empty()) {
    SB_INFO("%s", text.c_str());
  }
}

BundleStatus SupportBundleWorkerThread::Produce(const BundleRequest &request, const TempBundleDirResource &dir,
                                                std::string *text) {
  if (!dir.Created()) {
    SB_ERROR(60014, "Could not create bundle directory %s%s: %s", _paths.tmpRoot.c_str(), request.generateId.c_str(),
             dir.Error().c_str());
    return sb::GENERATION_FAILED;
  }
  SB_INFO("Processing new bundle request");
  std::string out, err;
  CmdEnd end;
  int rc = RunCollectCmd(_paths.tmpRoot + request.generateId, request.nodeId, request.contentFilter,
                         request.logAgeLimit, out, err, &end);
  if (rc != 0) {
    // CANCELLED comes back only for a cancelled run. A deadline, a shutdown and a plain failure
    // give GENERATION_FAILED and get the record below, with the texts RunScript has just stored.
    const BundleStatus final = Ended("collect", end, sb::GENERATION_FAILED);
    if (final == sb::GENERATION_FAILED) {
      SB_ERROR(60014, "Bundle request failed, rc: %d, out: %s, err: %s", rc, _shownOut.c_str(), _shownErr.c_str());
    }
    return final;
  }
  // On success the collect script's output is the bundle's path. It is copied because the upload
  // run below uses 'out' for its own output.
  std::string localPath = out;
  std::string document;
  {
    LockWorkerInfo lock(_info);
    // Tested in the same lock scope that sets UPLOADING; otherwise a cancel that came between the
    // two scripts would be overwritten and lost.
    if (_info.GetStatus() == sb::CANCELLING) {
      return sb::CANCELLED;
    }
    FormatUploadRequestJson(document, localPath);
  }
  SB_INFO("Uploading bundle");
  rc = RunUploadCmd(document, localPath, out, err, &end);
  if (rc != 0) {
    const BundleStatus final = Ended("upload", end, sb::UPLOAD_FAILED);
    if (final == sb::UPLOAD_FAILED) {
      SB_ERROR(60015, "Bundle upload failed, rc: %d, out: %s, err: %s", rc, _shownOut.c_str(), _shownErr.c_str());
    }
    return final;
  }
  // The upload script tells by its output where the bundle went: exactly "FS" means the file
  // server, and other output counts as the manager.
  if (out == "FS") {
    *text = "Successfully authenticated and uploaded bundle to file server: " + request.fileServer;
    return sb::UPLOADED_TO_FILE_SERVER;
  }
  *text = "Successfully uploaded bundle to manager: " + request.managerServer;
  return sb::UPLOADED_TO_MANAGER;
}

CmdLimits SupportBundleWorkerThread::Limits() {
  CmdLimits limits;
  limits.deadlineMs = _paths.scriptDeadlineSeconds * 1000;
  limits.keepBytes = kScriptKeepBytes;
  // Takes the lock at each call, so a script must be started without holding it: the mutex cannot
  // be locked twice by one thread. It captures this object, which must outlive the run.
  limits.cancelled = [this] {
    LockWorkerInfo lock(_info);
    return _info.GetStatus() == sb::CANCELLING;
  };
  return limits;
}

BundleStatus SupportBundleWorkerThread::Ended(const char *script, CmdEnd end, BundleStatus failed) {
  switch (end) {
    case CmdEnd::kCancelled:
      SB_INFO("The %s script was ended: the request was cancelled", script);
      return sb::CANCELLED;
    case CmdEnd::kDeadline:
      // The failure status tells which script ran and so picks the error code: 60014 for collect,
      // 60015 for upload.
      if (failed == sb::GENERATION_FAILED) {
        SB_ERROR(60014, "The %s script was ended: it ran past its deadline of %lld s", script,
                 static_cast<long long>(_paths.scriptDeadlineSeconds));
      } else {
        SB_ERROR(60015, "The %s script was ended: it ran past its deadline of %lld s", script,
                 static_cast<long long>(_paths.scriptDeadlineSeconds));
      }
      return failed;
    case CmdEnd::kShutdown:
      SB_INFO("The %s script was ended: the client is shutting down", script);
      return failed;
    case CmdEnd::kExited:
      // Nothing is logged for a script that ended by itself, as the caller records that failure
      // with its rc.
      break;
  }
  return failed;
}

int SupportBundleWorkerThread::RunScript(const Script &script, const std::vector<std::string> &argv,
                                         const std::string &input, std::string &out, std::string &err, CmdEnd *end) {
  // Kept locally because 'end' may be null, while the cancel test below needs the value in any
  // case.
  CmdEnd ended;
  Util::Printed printed;
  int rc = Util::ExecuteBounded(argv, input, Limits(), out, err, &ended, &printed);
  if (end) {
    *end = ended;
  }
  // A cancelled script's output is no failure to report.
  if (rc != 0 && ended != CmdEnd::kCancelled) {
    // Comes before the log record because it fills the two texts shown there. The raw 'out' and
    // 'err' stay out of the log, since the upload script may print the password.
    Show(script, rc, {out, printed.out}, {err, printed.err});
    SB_LOG(orv::LVL_ERROR, script.errorTag, "Error invoking %s script, ret: %d, output: %s, error: %s\n", script.name,
           rc, _shownOut.c_str(), _shownErr.c_str());
  }
  return rc;
}

void SupportBundleWorkerThread::Show(const Script &script, int rc, const KeptStream &out, const KeptStream &err) {
  std::string path, error;
  _shownOut = StreamSizes(out);
  // Failing to keep the file changes only the text, where the reason takes the place of the path;
  // the script's result stands.
  if (KeepScriptOutput(_paths.outputDir, script.outputPrefix, rc, out, err, &path, &error)) {
    _shownErr = StreamSizes(err) + "; both kept in " + path;
  } else {
    _shownErr = StreamSizes(err) + "; not kept: " + error;
  }
}

void SupportBundleWorkerThread::RemoveOldOutputs() {
  const int removed = RemoveOldUploadOutputs(_paths.oldOutputDir);
  if (removed > 0) {
    SB_INFO("Removed %d upload outputs kept in %s, where bundles gather them", removed, _paths.oldOutputDir.c_str());
  }
}

int SupportBundleWorkerThread::RunCollectCmd(const std::string &bundleDir, const std::string &nodeId,
                                             const std::string &contentFilter, uint32_t logAgeLimit, std::string &out,
                                             std::string &err, CmdEnd *end) {
  return RunScript({"collect", "errorCode:ZUB60014", kCollectOutputPrefix},
                   {_paths.python, _paths.collect, bundleDir, nodeId, contentFilter, std::to_string(logAgeLimit)}, "",
                   out, err, end);
}

int SupportBundleWorkerThread::RunUploadCmd(const std::string &document, const std::string &localPath, std::string &out,
                                            std::string &err, CmdEnd *end) {
  // The document holds the password and so goes in as the script's input; as an argument it would
  // show in process listings.
  return RunScript({"upload", "errorCode:ZUB60015", kUploadOutputPrefix}, {_paths.python, _paths.upload, localPath}, document, out, err,
                   end);
}

void SupportBundleWorkerThread::FormatUploadRequestJson(std::string &document, const std::string &localPath) {
  // The caller already holds the lock, so taking it here would deadlock. Status and document
  // belong to one scope, so that no other thread sees one without the other.
  _info.NewStatus(sb::UPLOADING);
  document += UploadDocument(_info.request, localPath);
}

void SupportBundleStatusCheckThread::Run() {
  SB_INFO("Support bundle status thread started");
  for (;;) {
    Check();
    sleep(kTickSeconds);
  }
}

bool SupportBundleStatusCheckThread::Check() {
  bool cancel;
  {
    LockWorkerInfo lock(_info);
    // Counted from the last StatusCheck or, before the first one, from Schedule, so a request that
    // has waited long without being asked about is cancelled too.
    cancel = _info.Processing() && _info.Now() - _info.statusTime > kStatusTimeout;
    if (cancel) {
      _info.NewStatus(sb::CANCELLING);
    }
  }
  if (cancel) {
    SB_INFO("No status message received within last %f seconds, canceling active request",
            static_cast<double>(kStatusTimeout));
  }
  return cancel;
}

}  // namespace OrvSb
