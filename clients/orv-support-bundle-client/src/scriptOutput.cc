#include "scriptOutput.h"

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

const char kSuffix[] = ".log";

// N of "<prefix>N.log", N decimal without a leading zero that fits in 64
// bits; false for any other name.
bool OutputNumber(const std::string &name, const std::string &prefix, uint64_t *n) {
  const size_t pre = prefix.size(), suf = sizeof kSuffix - 1;
  if (name.size() <= pre + suf || name.compare(0, pre, prefix) != 0 ||
      name.compare(name.size() - suf, suf, kSuffix) != 0) {
    return false;
  }
  const std::string digits = name.substr(pre, name.size() - pre - suf);
  if (digits.size() > 20 || (digits.size() > 1 && digits[0] == '0')) {
    return false;
  }
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9' || v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) {
      return false;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *n = v;
  return true;
}

std::string Name(const std::string &prefix, uint64_t n) { return prefix + std::to_string(n) + kSuffix; }

bool WriteAll(int fd, const std::string &s) {
  for (size_t done = 0; done < s.size();) {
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
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    if (mkdir(path.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST) {
      return false;
    }
  }
  return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

std::string Fail(const std::string &what) { return what + ": " + std::strerror(errno); }

std::vector<std::string> Entries(int dfd) {
  std::vector<std::string> entries;
  const int copy = dup(dfd);
  DIR *d = copy >= 0 ? fdopendir(copy) : nullptr;
  if (!d) {
    if (copy >= 0) {
      close(copy);
    }
    return entries;
  }
  while (dirent *e = readdir(d)) {
    entries.emplace_back(e->d_name);
  }
  closedir(d);
  return entries;
}

}  // namespace

ScriptOutputPlan PlanScriptOutput(const std::vector<std::string> &entries, const std::string &prefix, size_t kept) {
  std::vector<std::pair<uint64_t, std::string>> outputs;
  for (const std::string &e : entries) {
    uint64_t n;
    if (OutputNumber(e, prefix, &n)) {
      outputs.emplace_back(n, e);
    }
  }
  std::sort(outputs.begin(), outputs.end());
  ScriptOutputPlan plan;
  // The new one counts among those kept.
  const size_t keepOld = kept == 0 ? 0 : kept - 1;
  const size_t drop = outputs.size() > keepOld ? outputs.size() - keepOld : 0;
  for (size_t i = 0; i < drop; ++i) {
    plan.remove.push_back(outputs[i].second);
  }
  if (outputs.empty()) {
    plan.next = Name(prefix, 1);
  } else if (outputs.back().first < UINT64_MAX) {
    plan.next = Name(prefix, outputs.back().first + 1);
  } else {
    // No number above the highest: the kept ones start again from 1, in
    // their order. The i-th of them has a number of at least i, so no
    // rename meets a name still in use.
    uint64_t n = 0;
    for (size_t i = drop; i < outputs.size(); ++i) {
      const std::string to = Name(prefix, ++n);
      if (to != outputs[i].second) {
        plan.rename.emplace_back(outputs[i].second, to);
      }
    }
    plan.next = Name(prefix, n + 1);
  }
  return plan;
}

std::string StreamSizes(const KeptStream &s) {
  return std::to_string(s.printed) + " bytes printed, " + std::to_string(s.text.size()) + " kept";
}

bool KeepScriptOutput(const std::string &dir, const std::string &prefix, int rc, const KeptStream &out,
                      const KeptStream &err, std::string *path, std::string *error) {
  if (!MakeFolder(dir)) {
    *error = Fail("cannot make " + dir);
    return false;
  }
  struct stat st;
  if (lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Whoever made the link chooses where the output would go.
    *error = dir + " is a symbolic link";
    return false;
  }
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    *error = Fail("cannot open " + dir);
    return false;
  }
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
  const ScriptOutputPlan plan = PlanScriptOutput(Entries(dfd), prefix, kScriptOutputsKept);
  // Old outputs go once the new one is written, except when the kept ones
  // are renumbered: the removed ones may hold the names they take.
  auto removeOld = [&plan, dfd] {
    for (const std::string &old : plan.remove) {
      unlinkat(dfd, old.c_str(), 0);
    }
  };
  if (!plan.rename.empty()) {
    removeOld();
    for (const auto &r : plan.rename) {
      renameat(dfd, r.first.c_str(), dfd, r.second.c_str());
    }
  }
  const int fd = openat(dfd, plan.next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = Fail("cannot create " + dir + "/" + plan.next);
    close(dfd);
    return false;
  }
  const std::string text = "exit status: " + std::to_string(rc) + "\nstandard output, " + StreamSizes(out) +
                           ":\n" + out.text + "\nstandard error, " + StreamSizes(err) + ":\n" + err.text + "\n";
  const bool written = fchmod(fd, 0600) == 0 && WriteAll(fd, text);
  if (!written) {
    *error = Fail("cannot write " + dir + "/" + plan.next);
  }
  close(fd);
  if (!written) {
    unlinkat(dfd, plan.next.c_str(), 0);
  } else if (plan.rename.empty()) {
    removeOld();
  }
  close(dfd);
  if (written) {
    *path = dir + "/" + plan.next;
  }
  return written;
}

int RemoveOldUploadOutputs(const std::string &oldDir) {
  const int dfd = open(oldDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    return 0;
  }
  int removed = 0;
  for (const std::string &e : Entries(dfd)) {
    uint64_t n;
    if (OutputNumber(e, kUploadOutputPrefix, &n) && unlinkat(dfd, e.c_str(), 0) == 0) {
      ++removed;
    }
  }
  close(dfd);
  rmdir(oldDir.c_str());
  return removed;
}

}  // namespace OrvSb
