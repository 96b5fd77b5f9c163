// Runs a framework program as a child process of a sandboxed test, with
// extra environment, and waits for its end with a time limit.
#ifndef CRESTOL_TEST_PROGRAM_SUPPORT_H
#define CRESTOL_TEST_PROGRAM_SUPPORT_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crestol.pb.h"
#include "zubAgentStandIn.h"

namespace crestoltest {

class Program {
 public:
  Program(const std::vector<std::string> &argv, const std::vector<std::string> &env = {}) {
    pid_ = fork();
    if (pid_ == 0) {
      for (const std::string &e : env) {
        // putenv keeps the pointer instead of copying; the strings in env outlive this use because
        // execv replaces the process.
        putenv(const_cast<char *>(e.c_str()));
      }
      std::vector<char *> args;
      for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
      }
      args.push_back(nullptr);
      execv(args[0], args.data());
      // Reached only when execv failed; _exit skips the exit handlers and stdio buffers inherited
      // from the test process.
      _exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;

  void Signal(int sig) { kill(pid_, sig); }
  pid_t Pid() const { return pid_; }
  // The wait status once the program ended, or -1 after 'timeoutMs'.
  int Wait(int timeoutMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int status;
      // WNOHANG keeps the call from blocking past the limit; polling comes before the deadline
      // check, so even a limit of 0 looks once.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return status;
      }
      if (std::chrono::steady_clock::now() >= until) {
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The temporary stream closes at the end of the statement, so the text is written out before the
// caller goes on; old content is replaced.
inline void WriteFile(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// Pushes one request to the program's connection as the agent would.
inline void PushRequest(orvtest::ZubAgentStandIn &agent, int conn, const std::string &app, const std::string &typeId,
                        const std::string &payload, const std::string &corrId, const std::string &replyTo) {
  std::vector<uint8_t> bytes(payload.begin(), payload.end());
  // The names and ids go into the JSON unescaped, so they must not contain quotes or backslashes.
  agent.Push(conn, "{\"msg_type\": {\"$numberLong\": \"8\"}, \"app_type\": \"" + app +
                       "\", \"amqp_headers\": {\"__TypeId__\": \"" + typeId + "\", \"amqp_correlationId\": \"" +
                       corrId + "\", \"amqp_replyTo\": \"" + replyTo +
                       "\"}, \"amqp_payload\": " + orvtest::ZubAgentStandIn::BinaryJson(bytes) +
                       ", \"payload_len\": {\"$numberLong\": \"" + std::to_string(bytes.size()) + "\"}}");
}

// The payload bytes of frame 'frame' ("binary 00:HEX").
inline std::string PayloadOf(orvtest::ZubAgentStandIn &agent, int conn, int frame) {
  std::string v = agent.Get(conn, frame, "amqp_payload");
  // Two hex digits make one byte: "binary 00:0801" yields the bytes 08 and 01.
  std::string hex = v.substr(v.find(':') + 1);
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace crestoltest

#endif
