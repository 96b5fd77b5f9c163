// Set-up shared by the KVM host-configuration tests: options from a JSON
// text, the host type from an lsb_release shim, and log capture.
#ifndef ORVA_KVM_TEST_KVM_TEST_SUPPORT_H
#define ORVA_KVM_TEST_KVM_TEST_SUPPORT_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Util.h"

namespace orvatest {

// Parses 'json' as orva's configuration file.
inline void LoadOptions(const std::string &json) {
  char tmpl[] = "/tmp/orva-opts.XXXXXX";
  int fd = mkstemp(tmpl);
  close(fd);
  std::ofstream(tmpl) << json;
  Util::ResetOptionsForTest();
  std::string arg = std::string("-config=") + tmpl;
  char prog[] = "orva";
  char *argv[] = {prog, &arg[0], nullptr};
  int argc = 2;
  bool daemonize = false;
  Util::ParseOptions(argc, argv, daemonize);
  unlink(tmpl);
}

// Detects the host as 'distribution' ("Ubuntu", "RedHat" or anything
// else) through an lsb_release first in PATH.
inline void DetectHost(const std::string &distribution) {
  char tmpl[] = "/tmp/orva-lsb.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/lsb_release") << "#!/bin/sh\necho " << distribution << "\n";
  chmod((dir + "/lsb_release").c_str(), 0755);
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (dir + ":" + path).c_str(), 1);
  Util::InitVersionInfo();
  setenv("PATH", path.c_str(), 1);
  std::system(("rm -rf " + dir).c_str());
}

// The standard output of shell line 'cmd'.
inline std::string Sh(const std::string &cmd) {
  std::string out;
  Util::ExecuteCmd(cmd, out);
  return out;
}

// The whole text of 'file' (empty when it cannot be read).
inline std::string Read(const std::string &file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether row 'index' (from 0) of a table is this run's. ORVA_TEST_SHARD
// "I/N" takes the rows whose index leaves I when divided by N, so that a
// table runs as N ctest entries side by side and each row in one of them,
// whatever the number of rows; without it every row is.
inline bool InShard(size_t index) {
  const char *shard = getenv("ORVA_TEST_SHARD");
  unsigned long i = 0, n = 1;
  if (!shard || sscanf(shard, "%lu/%lu", &i, &n) != 2 || n == 0) {
    return true;
  }
  return index % n == i;
}

// Starts the sandboxed KVM host of 'script' (testbed/orvaHost) in a new
// folder, puts its shims first in PATH and returns the folder; 'path' gets
// the PATH to restore.
inline std::string StartHost(const std::string &script, const std::string &prefix, std::string &path) {
  std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
  std::string dir = mkdtemp(&tmpl[0]);
  std::string bin = Util::Trim(Sh(script + " start " + dir + " 2>/dev/null"), "\n");
  path = getenv("PATH");
  setenv("PATH", (bin + ":" + path).c_str(), 1);
  return bin == dir + "/bin" ? dir : "";
}

// Stops the host StartHost made in 'dir', gives PATH back and removes the
// folder.
inline void StopHost(const std::string &script, const std::string &dir, const std::string &path) {
  setenv("PATH", path.c_str(), 1);
  Sh(script + " stop " + dir);
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace orvatest

#endif
