/*
 * Answers bus messages about support bundles. HandleBundleRequest picks a handler by the message's
 * type name, and the handler parses the payload and returns an id, a status and an error text.
 * Generate claims the shared WorkerInfo and records the request in it; Follow serves status and
 * cancel requests, which must name the id recorded there. Both parse before they take
 * LockWorkerInfo and touch WorkerInfo only while holding it.
 */
#include "bundleRequests.h"

#include <climits>

#include "sbLog.h"
#include "support_bundle.pb.h"
#include "util.h"

namespace OrvSb {

namespace sb = com::dravon::orv::support_bundle;

namespace {

const char *const kInvalidId = "Invalid generate id";
const char *const kConflict = "New bundle request received while another request already in progress";

// Parses outside bytes; a payload too large to be a message fails.
template <typename T>
bool Parse(T &msg, const uint8_t *payload, size_t len) {
  // ParseFromArray takes an int, so a length above INT_MAX must be refused before the cast. A null
  // payload is refused only when the length is not zero.
  if (len > static_cast<size_t>(INT_MAX) || (len > 0 && !payload)) {
    return false;
  }
  return msg.ParseFromArray(payload, static_cast<int>(len));
}

BundleAnswer Unparsable(const char *what) {
  // The id sits inside the payload that could not be parsed, so a fixed word takes its place.
  BundleAnswer a{"UNKNOWN", sb::INVALID_REQUEST, std::string("Failed to parse ") + what};
  SB_ERROR(60005, "Error parsing protobuf message");
  return a;
}

void StoreRequest(const sb::BundleGenerationRequestMsg &m, BundleRequest &r) {
  // Start from an empty request: without a file server in the message, the previous request's
  // server and credentials would otherwise remain.
  r = BundleRequest();
  r.generateId = m.generateid();
  r.nodeId = m.nodeid();
  r.contentFilter = m.contentfilter() == sb::ALL ? "ALL" : "DEFAULT";
  r.logAgeLimit = m.logagelimit();
  if (m.has_fileserver()) {
    const sb::FileServerInfoMsg &fs = m.fileserver();
    r.fileServerPort = fs.port();
    r.fileServer = fs.server();
    r.protocolName = fs.protocol().filetransferprotocol() == sb::SCP ? "scp" : "sftp";
    r.targetDirectoryPath = fs.targetdirectorypath();
    r.sshFingerprint = fs.protocol().fingerprint();
    r.username = fs.protocol().authinfo().passwordcreds().username();
    r.password = fs.protocol().authinfo().passwordcreds().password();
  }
  r.managerServer = m.httpsreposerver().server();
  r.managerPort = m.httpsreposerver().port();
  r.managerThumbprint = m.httpsreposerver().fingerprint();
}

BundleAnswer Generate(WorkerInfo &info, const uint8_t *payload, size_t len) {
  sb::BundleGenerationRequestMsg m;
  if (!Parse(m, payload, len)) {
    return Unparsable("BundleGenerationRequestMsg");
  }
  if (!ValidGenerateId(m.generateid())) {
    return {m.generateid(), sb::INVALID_REQUEST, kInvalidId};
  }
  std::string current;
  {
    LockWorkerInfo lock(info);
    // Claiming and storing share one lock, so no other holder of it sees a claimed worker with the
    // previous request's id.
    if (info.Schedule()) {
      SB_INFO("New bundle request received");
      StoreRequest(m, info.request);
      return {m.generateid(), sb::RUNNING, ""};
    }
    // Copied under the lock for use after it. If "a" is recorded and "b" is refused, the answer
    // carries "a" with CONFLICT.
    current = info.request.generateId;
  }
  SB_INFO("%s", kConflict);
  return {current, sb::CONFLICT, kConflict};
}

template <typename T>
std::optional<BundleAnswer> Follow(WorkerInfo &info, const uint8_t *payload, size_t len, bool cancel) {
  T m;
  if (!Parse(m, payload, len)) {
    return Unparsable(cancel ? "BundleGenerationCancellationRequestMsg" : "BundleStatusRequestMsg");
  }
  BundleStatus status;
  bool ignored = false;
  {
    LockWorkerInfo lock(info);
    if (m.generateid() != info.request.generateId) {
      return BundleAnswer{m.generateid(), sb::NOT_FOUND, kInvalidId};
    }
    if (!cancel) {
      status = info.StatusCheck();
    } else {
      if (info.Cancelable()) {
        info.NewStatus(sb::CANCELLING);
      } else {
        // A cancel that comes too late is no error: the answer carries the unchanged status and an
        // empty text.
        ignored = true;
      }
      status = info.GetStatus();
    }
  }
  if (ignored) {
    SB_INFO("Ignoring cancel request, task has progressed beyond point where it can be cancelled");
  }
  return BundleAnswer{m.generateid(), status, ""};
}

}  // namespace

// The id must work as a single path component: "a..b" passes, while "..", "a/b" and an empty id
// fail.
bool ValidGenerateId(const std::string &id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

std::optional<BundleAnswer> HandleBundleRequest(WorkerInfo &info, const std::string &typeId, const uint8_t *payload,
                                                size_t len) {
  if (typeId == Util::GetCanonicalName<sb::BundleGenerationRequestMsg>()) {
    return Generate(info, payload, len);
  }
  if (typeId == Util::GetCanonicalName<sb::BundleStatusRequestMsg>()) {
    return Follow<sb::BundleStatusRequestMsg>(info, payload, len, false);
  }
  if (typeId == Util::GetCanonicalName<sb::BundleGenerationCancellationRequestMsg>()) {
    return Follow<sb::BundleGenerationCancellationRequestMsg>(info, payload, len, true);
  }
  return std::nullopt;
}

}  // namespace OrvSb
