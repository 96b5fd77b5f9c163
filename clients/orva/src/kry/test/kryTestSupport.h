// What the back-end's tests share: counting the host as the hypervisor,
// and reading the files the platform's stand-ins record.
#ifndef ORVA_KRY_TEST_KRY_TEST_SUPPORT_H
#define ORVA_KRY_TEST_KRY_TEST_SUPPORT_H

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Util.h"

namespace krytest {

// Start-up reads the kernel name and release from uname; a stand-in first
// in PATH answers for the hypervisor. True when the host now counts as it.
inline bool CountHostAsKry(const std::string &release) {
  char dir[] = "/tmp/kry-uname.XXXXXX";
  if (!mkdtemp(dir)) return false;
  std::string script = std::string(dir) + "/uname";
  std::ofstream(script) << "#!/bin/sh\necho Torvane " << release << "\n";
  chmod(script.c_str(), 0755);
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", (std::string(dir) + ":" + oldPath).c_str(), 1);
  int rc = Util::InitVersionInfo();
  setenv("PATH", oldPath.c_str(), 1);
  unlink(script.c_str());
  rmdir(dir);
  return rc == 0 && Util::IsKry() && Util::GetKryVersion() == release;
}

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

}  // namespace krytest

#endif
