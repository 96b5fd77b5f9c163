// Where the output of a failed script run goes. The upload script is handed
// the file-server password and may print it in any form, and the collect
// script prints what it found on the host, which may be anything: no filter
// of either could be complete, so their output never reaches a log record,
// only a file that root alone can read, in a folder of the client's own
// that no tree a bundle gathers reaches (not under /var/log, /etc, /opt,
// /run or /var/tmp). The last few files of each script are kept.
#ifndef SBUNDLE_SCRIPT_OUTPUT_H
#define SBUNDLE_SCRIPT_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace OrvSb {

constexpr char kScriptOutputDir[] = "/var/lib/dravon/orv-support-bundle-client";
// Where earlier versions kept the upload output: inside the host's logs,
// which a bundle gathers.
constexpr char kOldUploadOutputDir[] = "/var/log/dravon/orv-support-bundle-client";
constexpr size_t kScriptOutputsKept = 5;

constexpr char kCollectOutputPrefix[] = "collect-output-";
constexpr char kUploadOutputPrefix[] = "upload-output-";

// What to do in a folder whose entries are 'entries' to add one output
// named "<prefix>N.log" and keep 'kept' of them: the new file's name (N one
// above the highest there), the older outputs to remove and, once N would
// no longer fit in 64 bits, the kept ones to rename to 1, 2, ... in their
// order, the new one following them. Entries of any other name are left
// alone.
struct ScriptOutputPlan {
  std::string next;
  std::vector<std::string> remove;
  std::vector<std::pair<std::string, std::string>> rename;
};
ScriptOutputPlan PlanScriptOutput(const std::vector<std::string> &entries, const std::string &prefix, size_t kept);

// One stream of a run: what was kept of it and how many bytes it printed.
struct KeptStream {
  const std::string &text;
  uint64_t printed;
};

// "P bytes printed, K kept": what the records say of a stream.
std::string StreamSizes(const KeptStream &s);

// Writes the output of a run that ended with 'rc' into a new file
// "<prefix>N.log" of mode 0600 in 'dir' (made 0700 when missing; refused
// when it is a symbolic link or not a directory of this process's user),
// then removes the oldest files beyond kScriptOutputsKept. Returns true and
// sets '*path'; on failure returns false and sets '*error' to the reason.
// Logs nothing.
bool KeepScriptOutput(const std::string &dir, const std::string &prefix, int rc, const KeptStream &out,
                      const KeptStream &err, std::string *path, std::string *error);

// Removes the upload outputs that earlier versions kept in 'oldDir', and the
// folder once empty. Returns how many went; logs nothing.
int RemoveOldUploadOutputs(const std::string &oldDir);

}  // namespace OrvSb

#endif
