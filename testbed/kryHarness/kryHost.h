// Counting this host as the second platform's hypervisor, for the harness
// and the back-end's tests: start-up reads the kernel name and release from
// uname, and a stand-in first in PATH answers for the hypervisor while
// start-up asks. Nothing is added to orva itself.
#ifndef TESTBED_KRY_HARNESS_KRY_HOST_H
#define TESTBED_KRY_HARNESS_KRY_HOST_H

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "Util.h"

namespace krytest {

// True when the host now counts as the hypervisor with 'release'.
inline bool CountHostAsKry(const std::string &release) {
  char dir[] = "/tmp/kry-uname.XXXXXX";
  if (!mkdtemp(dir)) return false;
  std::string script = std::string(dir) + "/uname";
  std::ofstream(script) << "#!/bin/sh\necho Torvane '" << release << "'\n";
  chmod(script.c_str(), 0755);
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", (std::string(dir) + ":" + oldPath).c_str(), 1);
  int rc = Util::InitVersionInfo();
  setenv("PATH", oldPath.c_str(), 1);
  unlink(script.c_str());
  rmdir(dir);
  return rc == 0 && Util::IsKry() && Util::GetKryVersion() == release;
}

}  // namespace krytest

#endif
