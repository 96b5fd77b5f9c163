#include "orvAgentStandIn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

extern char **environ;

namespace orvtest {

namespace {

std::string FromHex(const std::string &hex) {
  std::string out;
  if (hex == "-") {
    return out;
  }
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

}  // namespace

OrvAgentStandIn::OrvAgentStandIn(const std::string &path, const std::vector<std::string> &args) {
  int toChild[2];
  int fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
    throw std::runtime_error("orvAgent: pipe failed");
  }
  std::vector<std::string> argv = {ORV_AGENT_PATH, "--path", path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char *> cargv;
  for (std::string &a : argv) {
    cargv.push_back(&a[0]);
  }
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  int rc = posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(toChild[0]);
  close(fromChild[1]);
  if (rc != 0) {
    close(toChild[1]);
    close(fromChild[0]);
    pid_ = -1;
    throw std::runtime_error("orvAgent: cannot start " + argv[0]);
  }
  to_ = fdopen(toChild[1], "w");
  from_ = fdopen(fromChild[0], "r");
  char line[256];
  if (!std::fgets(line, sizeof line, from_) || std::string(line) != "ok\n") {
    throw std::runtime_error(std::string("orvAgent did not start: ") + line);
  }
}

OrvAgentStandIn::~OrvAgentStandIn() {
  if (to_) {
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

std::string OrvAgentStandIn::Command(const std::string &line) {
  if (std::fputs((line + "\n").c_str(), to_) < 0 || std::fflush(to_) != 0) {
    throw std::runtime_error("orvAgent: cannot write command " + line.substr(0, 80));
  }
  std::string reply;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, from_)) {
    reply += buf;
    if (reply.back() == '\n') {
      reply.pop_back();
      return reply;
    }
  }
  throw std::runtime_error("orvAgent: no reply to " + line.substr(0, 80));
}

std::string OrvAgentStandIn::Ok(const std::string &line) {
  std::string reply = Command(line);
  if (reply == "ok") {
    return "";
  }
  if (reply.compare(0, 3, "ok ") != 0) {
    throw std::runtime_error("orvAgent: '" + line.substr(0, 80) + "' gave '" + reply + "'");
  }
  return reply.substr(3);
}

bool OrvAgentStandIn::Waited(const std::string &line) { return Command(line) == "ok"; }

int OrvAgentStandIn::Conns() { return std::stoi(Ok("conns")); }

bool OrvAgentStandIn::WaitConns(int n, int timeoutMs) {
  return Waited("wait-conns " + std::to_string(n) + " " + std::to_string(timeoutMs));
}

int OrvAgentStandIn::Count() { return std::stoi(Ok("count")); }

bool OrvAgentStandIn::WaitCount(int n, int timeoutMs) {
  return Waited("wait-count " + std::to_string(n) + " " + std::to_string(timeoutMs));
}

bool OrvAgentStandIn::WaitClosed(int timeoutMs) {
  return Waited("wait-closed " + std::to_string(timeoutMs));
}

int OrvAgentStandIn::Bad() { return std::stoi(Ok("bad")); }

OrvAgentStandIn::Frame OrvAgentStandIn::Get(int index) {
  std::istringstream in(Ok("frame " + std::to_string(index)));
  Frame f;
  std::string hex;
  in >> f.conn >> f.flags >> f.kind >> f.length >> hex;
  f.payload = FromHex(hex);
  return f;
}

void OrvAgentStandIn::Send(int kind, const std::string &payload, size_t piece) {
  Ok("send " + std::to_string(kind) + " " + Hex(payload) + " " + std::to_string(piece));
}

void OrvAgentStandIn::Raw(const std::string &bytes, size_t piece) {
  Ok("raw " + Hex(bytes) + " " + std::to_string(piece));
}

std::string OrvAgentStandIn::Hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s.empty() ? "-" : s;
}

}  // namespace orvtest
