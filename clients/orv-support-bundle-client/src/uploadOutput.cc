/*
 * Keeps a script run's exit status and both output streams in a numbered file inside a folder that
 * only its owner can open. KeepUploadOutput makes and checks the folder, lists it, and has
 * PlanUploadOutput choose the new name and the old files to drop. The plan works on names alone
 * and touches no files. Once the folder is open, work goes through its descriptor, so the checks
 * and the writing concern the same folder even if the path changes. Old files are removed only
 * after the new one is written.
 */
#include "uploadOutput.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace OrvSb {

namespace {

const char kPrefix[] = "upload-output-";
const char kSuffix[] = ".log";

// N of "upload-output-N.log", N decimal without a leading zero; false for
// any other name.
bool OutputNumber(const std::string &name, uint64_t *n) {
  const size_t pre = sizeof kPrefix - 1, suf = sizeof kSuffix - 1;
  if (name.size() <= pre + suf || name.compare(0, pre, kPrefix) != 0 ||
      name.compare(name.size() - suf, suf, kSuffix) != 0) {
    return false;
  }
  const std::string digits = name.substr(pre, name.size() - pre - suf);
  // With at most 18 digits neither stoull nor the later + 1 can overflow 64 bits. The length check
  // above leaves at least one digit.
  if (digits.size() > 18 || (digits.size() > 1 && digits[0] == '0') ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  *n = std::stoull(digits);
  return true;
}

std::string Name(uint64_t n) { return kPrefix + std::to_string(n) + kSuffix; }

bool WriteAll(int fd, const std::string &s) {
  for (size_t done = 0; done < s.size();) {
    // write may take just part of the data, so the loop goes on from 'done'.
    const ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Makes 'path' and its missing parents; the last one 0700, the others 0755.
bool MakeFolder(const std::string &path) {
  // Starts after the leading slash: "/a/b" makes "/a" here and "/a/b" below.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    if (mkdir(path.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST) {
      return false;
    }
  }
  return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

std::string Fail(const std::string &what) { return what + ": " + std::strerror(errno); }

}  // namespace

UploadOutputPlan PlanUploadOutput(const std::vector<std::string> &entries, size_t kept) {
  std::vector<std::pair<uint64_t, std::string>> outputs;
  for (const std::string &e : entries) {
    uint64_t n;
    if (OutputNumber(e, &n)) {
      outputs.emplace_back(n, e);
    }
  }
  // Sorted by number, so 10 follows 9; by name it would come first.
  std::sort(outputs.begin(), outputs.end());
  UploadOutputPlan plan;
  plan.next = Name(outputs.empty() ? 1 : outputs.back().first + 1);
  // The new one counts among those kept.
  const size_t keepOld = kept == 0 ? 0 : kept - 1;
  // With outputs 1 to 5 and kept 5, keepOld is 4 and only output 1 is dropped.
  for (size_t i = 0; i + keepOld < outputs.size(); ++i) {
    plan.remove.push_back(outputs[i].second);
  }
  return plan;
}

bool KeepUploadOutput(const std::string &dir, int rc, const std::string &out, const std::string &err,
                      std::string *path, std::string *error) {
  if (!MakeFolder(dir)) {
    *error = Fail("cannot make " + dir);
    return false;
  }
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    *error = Fail("cannot open " + dir);
    return false;
  }
  struct stat st;
  std::string refused;
  if (fstat(dfd, &st) != 0) {
    refused = Fail("cannot read " + dir);
  } else if (st.st_uid != geteuid()) {
    // Another user could read what is written there, or swap it.
    refused = dir + " belongs to uid " + std::to_string(st.st_uid);
  } else if ((st.st_mode & 077) != 0 && fchmod(dfd, 0700) != 0) {
    refused = Fail("cannot restrict " + dir);
  }
  if (!refused.empty()) {
    *error = refused;
    close(dfd);
    return false;
  }
  std::vector<std::string> entries;
  // closedir closes the descriptor it was given, so it gets a duplicate and dfd stays usable.
  if (DIR *d = fdopendir(dup(dfd))) {
    while (dirent *e = readdir(d)) {
      entries.emplace_back(e->d_name);
    }
    closedir(d);
  }
  const UploadOutputPlan plan = PlanUploadOutput(entries, kUploadOutputsKept);
  // O_EXCL makes an existing name an error, so no file is overwritten.
  const int fd = openat(dfd, plan.next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = Fail("cannot create " + dir + "/" + plan.next);
    close(dfd);
    return false;
  }
  const std::string text = "exit status: " + std::to_string(rc) + "\nstandard output, " +
                           std::to_string(out.size()) + " bytes:\n" + out + "\nstandard error, " +
                           std::to_string(err.size()) + " bytes:\n" + err + "\n";
  // Sets the exact mode whatever the umask was.
  const bool written = fchmod(fd, 0600) == 0 && WriteAll(fd, text);
  if (!written) {
    *error = Fail("cannot write " + dir + "/" + plan.next);
  }
  close(fd);
  if (!written) {
    // A partly written file is taken away again, and the old outputs stay.
    unlinkat(dfd, plan.next.c_str(), 0);
    close(dfd);
    return false;
  }
  for (const std::string &old : plan.remove) {
    unlinkat(dfd, old.c_str(), 0);
  }
  close(dfd);
  *path = dir + "/" + plan.next;
  return true;
}

}  // namespace OrvSb
