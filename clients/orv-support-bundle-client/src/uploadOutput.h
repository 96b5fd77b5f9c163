// Where the output of a failed upload run goes. The upload script is handed
// the file-server password and may print it in any form, so no filter of
// its output could be complete: its output never reaches a log record, only
// a file that root alone can read, in a folder of the client's own. The
// last few such files are kept.
#ifndef SBUNDLE_UPLOAD_OUTPUT_H
#define SBUNDLE_UPLOAD_OUTPUT_H

#include <cstddef>
#include <string>
#include <vector>

namespace OrvSb {

constexpr char kUploadOutputDir[] = "/var/log/dravon/orv-support-bundle-client";
constexpr size_t kUploadOutputsKept = 5;

// What to do in a folder whose entries are 'entries' to add one output and
// keep 'kept' of them: the new file's name ("upload-output-N.log", N one
// above the highest there) and the older outputs to remove. Entries of any
// other name are left alone.
struct UploadOutputPlan {
  std::string next;
  std::vector<std::string> remove;
};
UploadOutputPlan PlanUploadOutput(const std::vector<std::string> &entries, size_t kept);

// Writes the output of an upload run that ended with 'rc' into a new file
// of mode 0600 in 'dir' (made 0700 when missing; refused when it is not a
// directory of this process's user), then removes the oldest files beyond
// kUploadOutputsKept. Returns true and sets '*path'; on failure returns
// false and sets '*error' to the reason. Logs nothing.
bool KeepUploadOutput(const std::string &dir, int rc, const std::string &out, const std::string &err,
                      std::string *path, std::string *error);

}  // namespace OrvSb

#endif
