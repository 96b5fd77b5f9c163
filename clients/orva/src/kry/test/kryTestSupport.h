// What the back-end's tests share: counting the host as the hypervisor
// (kryHost.h), and reading the files the platform's stand-ins record.
#ifndef ORVA_KRY_TEST_KRY_TEST_SUPPORT_H
#define ORVA_KRY_TEST_KRY_TEST_SUPPORT_H

#include <fstream>
#include <sstream>
#include <string>

#include "kryHost.h"

namespace krytest {

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

}  // namespace krytest

#endif
