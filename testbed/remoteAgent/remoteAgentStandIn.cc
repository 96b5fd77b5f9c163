/*
 * Drives the remoteAgent program as a child process, one command and one reply line at a time.
 * Sends and frame queries must succeed and raise an exception otherwise, while the two waits
 * report a timeout as false.
 */
#include "remoteAgentStandIn.h"

#include <sstream>
#include <stdexcept>

namespace orvtest {

namespace {

// The agent splits commands at blanks, so no bytes must still be a word. Without "-", an empty
// Send would make it read the piece size 0 as the hexadecimal and answer "err bad hex".
std::string Hex(const std::string &bytes) {
  return bytes.empty() ? "-" : ScriptedChild::Hex(bytes.data(), bytes.size());
}

}  // namespace

RemoteAgentStandIn::RemoteAgentStandIn(unsigned short port, const std::string &bindAddress) {
  std::vector<std::string> argv = {REMOTE_AGENT_PATH, "--port", std::to_string(port)};
  if (!bindAddress.empty()) {
    argv.push_back("--bind");
    argv.push_back(bindAddress);
  }
  child_.reset(new ScriptedChild("remoteAgent", argv));
  if (child_->FirstLine() != "ok") {
    throw std::runtime_error("remoteAgent did not start: " + child_->FirstLine());
  }
}

void RemoteAgentStandIn::Send(const std::string &payload, size_t piece) {
  // The agent adds the header: "AB" goes out as "send 4142 0" and becomes a frame of total length
  // 8.
  Ok("send " + Hex(payload) + " " + std::to_string(piece));
}

void RemoteAgentStandIn::Raw(const std::string &bytes, size_t piece) {
  Ok("raw " + Hex(bytes) + " " + std::to_string(piece));
}

bool RemoteAgentStandIn::WaitCount(int n, int timeoutMs) {
  return Command("wait-count " + std::to_string(n) + " " + std::to_string(timeoutMs)) == "ok";
}

bool RemoteAgentStandIn::WaitClosed(int timeoutMs) {
  return Command("wait-closed " + std::to_string(timeoutMs)) == "ok";
}

RemoteAgentStandIn::Frame RemoteAgentStandIn::Get(int index) {
  // 'length' counts the six header bytes too, so it is 6 for an empty payload.
  std::istringstream in(Ok("frame " + std::to_string(index)));
  Frame f;
  std::string header;
  std::string payload;
  in >> f.length >> header >> payload;
  f.header = ScriptedChild::FromHex(header);
  f.payload = ScriptedChild::FromHex(payload);
  return f;
}

}  // namespace orvtest
