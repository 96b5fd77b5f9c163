/*
 * Spawns a program with its standard input and output on two pipes and then trades single text
 * lines with it. The constructor blocks until the child's first line arrives, so a finished object
 * has a child that is up. Command writes one line and waits for its reply, and Ok adds the check
 * of that reply, so commands and replies stay paired in strict turn.
 */
#include "scriptedChild.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

extern char **environ;

namespace orvtest {

ScriptedChild::ScriptedChild(const std::string &name, const std::vector<std::string> &argv) : name_(name) {
  int toChild[2];
  int fromChild[2];
  // Close-on-exec keeps the original pipe ends out of the child, which gets just the copies that
  // adddup2 puts on 0 and 1. A child holding the write end of its own input would never see end of
  // file there.
  if (pipe2(toChild, O_CLOEXEC) != 0) {
    throw std::runtime_error(name_ + ": pipe failed");
  }
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    throw std::runtime_error(name_ + ": pipe failed");
  }
  std::vector<std::string> args = argv;
  std::vector<char *> cargv;
  // The pointers lead into the strings of args, so args must stay unchanged until the spawn is
  // done.
  for (std::string &a : args) {
    cargv.push_back(&a[0]);
  }
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  int rc = posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the child's ends closed here, a dead child shows up as end of file on from_ instead of an
  // endless wait.
  close(toChild[0]);
  close(fromChild[1]);
  if (rc != 0) {
    close(toChild[1]);
    close(fromChild[0]);
    pid_ = -1;
    throw std::runtime_error(name_ + ": cannot start " + args[0]);
  }
  to_ = fdopen(toChild[1], "w");
  from_ = fdopen(fromChild[0], "r");
  char line[512];
  if (!std::fgets(line, sizeof line, from_)) {
    throw std::runtime_error(name_ + " did not start");
  }
  first_ = line;
  if (!first_.empty() && first_.back() == '\n') {
    first_.pop_back();
  }
}

ScriptedChild::~ScriptedChild() {
  if (to_) {
    // Closing to_ flushes "quit" and ends the child's input. This has to come before waitpid, or
    // both sides could wait for each other.
    std::fputs("quit\n", to_);
    std::fclose(to_);
  }
  if (from_) {
    std::fclose(from_);
  }
  if (pid_ > 0) {
    int status;
    waitpid(pid_, &status, 0);
  }
}

std::string ScriptedChild::Command(const std::string &line) {
  if (std::fputs((line + "\n").c_str(), to_) < 0 || std::fflush(to_) != 0) {
    throw std::runtime_error(name_ + ": cannot write command " + line.substr(0, 80));
  }
  std::string reply;
  char buf[4096];
  // A reply longer than 4095 characters comes in several pieces, which are joined until one ends
  // in a newline.
  while (std::fgets(buf, sizeof buf, from_)) {
    reply += buf;
    if (reply.back() == '\n') {
      reply.pop_back();
      return reply;
    }
  }
  throw std::runtime_error(name_ + ": no reply to " + line.substr(0, 80));
}

std::string ScriptedChild::Ok(const std::string &line) {
  std::string reply = Command(line);
  if (reply == "ok") {
    return "";
  }
  // "ok 12" returns "12", while "okay" differs at the third character compared and throws.
  if (reply.compare(0, 3, "ok ") != 0) {
    throw std::runtime_error(name_ + ": '" + line.substr(0, 80) + "' gave '" + reply + "'");
  }
  return reply.substr(3);
}

std::string ScriptedChild::FromHex(const std::string &hex) {
  std::string out;
  if (hex == "-") {
    return out;
  }
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string ScriptedChild::Hex(const void *bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  std::string s;
  s.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // The high four bits come first, so byte 0x3f becomes "3f".
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

}  // namespace orvtest
