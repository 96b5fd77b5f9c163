// What the encryption tests read of the log: the console copy of the lines
// a call writes; and what a fixed command prints.
#ifndef VANTIC_QEN_TEST_QENTESTLOG_H
#define VANTIC_QEN_TEST_QENTESTLOG_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace Vantic {

// The lines 'f' logs (Logger::outputToConsole must be set).
template <typename F>
std::string Logged(F f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// How often 'what' occurs in 'text'.
inline size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// The output of a fixed command line (no outside input reaches it).
inline std::string Shell(const char *command) {
  std::string out;
  FILE *pipe = popen(command, "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

}  // namespace Vantic

#endif
