// A stand-in program run as a child process and scripted over its standard
// input: one command line in, one reply line out ("ok", "ok VALUE" or an
// error text). The fixtures of the stand-ins are built on it.
//
// One thread at a time drives a child. A child that died or refused a
// command raises std::runtime_error.
#ifndef TESTBED_SCRIPTED_CHILD_H
#define TESTBED_SCRIPTED_CHILD_H

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace orvtest {

class ScriptedChild {
 public:
  // Starts argv[0] with argv and returns once it printed its first line,
  // which is kept for FirstLine(). 'name' prefixes error texts.
  ScriptedChild(const std::string &name, const std::vector<std::string> &argv);
  // Sends "quit", closes the pipes and reaps the child.
  ~ScriptedChild();
  ScriptedChild(const ScriptedChild &) = delete;
  ScriptedChild &operator=(const ScriptedChild &) = delete;

  const std::string &FirstLine() const { return first_; }

  // Sends one command line and returns the reply line.
  std::string Command(const std::string &line);
  // The same for a command that must succeed: returns what follows "ok".
  std::string Ok(const std::string &line);

  // Lower-case hexadecimal text of 'bytes', as the stand-ins read it.
  static std::string Hex(const void *bytes, size_t size);
  // The bytes of such a text; "-" stands for none.
  static std::string FromHex(const std::string &hex);

 private:
  std::string name_;
  pid_t pid_ = -1;
  FILE *to_ = nullptr;
  FILE *from_ = nullptr;
  std::string first_;
};

}  // namespace orvtest

#endif
