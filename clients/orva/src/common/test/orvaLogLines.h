// Reading orva's log lines in-process, through the shared logger's sink.
#ifndef ORVA_TEST_ORVA_LOG_LINES_H
#define ORVA_TEST_ORVA_LOG_LINES_H

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "logCapture.h"

namespace orvatest {

// Every captured line that contains 'text'.
inline std::vector<std::string> LinesWith(const std::string &text) {
  std::vector<std::string> out;
  for (const auto &l : zubtest::LogCapture::Taken()) {
    if (l.second.find(text) != std::string::npos) {
      out.push_back(l.second);
    }
  }
  return out;
}

// The first line that contains 'text', waiting up to 'ms'; "" when none.
inline std::string WaitLine(const std::string &text, int ms = 30000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    auto lines = LinesWith(text);
    if (!lines.empty()) {
      return lines.front();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < end);
  return "";
}

// The structured-data parameter 'name' of a line, unescaped, or "".
inline std::string Param(const std::string &line, const std::string &name) {
  std::string key = " " + name + "=\"";
  size_t at = line.find(key);
  if (at == std::string::npos) {
    return "";
  }
  std::string value;
  for (at += key.size(); at < line.size() && line[at] != '"'; at++) {
    if (line[at] == '\\' && at + 1 < line.size()) {
      at++;
    }
    value += line[at];
  }
  return value;
}

// The text after the structured data.
inline std::string Text(const std::string &line) {
  size_t at = line.find("] ");
  return at == std::string::npos ? line : line.substr(at + 2);
}

}  // namespace orvatest

#endif
