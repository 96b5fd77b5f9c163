/*
 * Turns each fixture call into one text command for the child process and decodes its one-line
 * reply. Queries and sends go through Ok, which raises an exception on refusal; the wait calls
 * compare the raw reply instead, so anything but a plain "ok" becomes false. Payload bytes cross
 * in both directions as hexadecimal.
 */
#include "orvAgentStandIn.h"

#include <sstream>
#include <stdexcept>

namespace orvtest {

OrvAgentStandIn::OrvAgentStandIn(const std::string &path, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {ORV_AGENT_PATH, "--path", path};
  argv.insert(argv.end(), args.begin(), args.end());
  child_.reset(new ScriptedChild("orvAgent", argv));
  // The first line has to be exactly "ok" before commands make sense. Otherwise its text goes into
  // the exception, and child_ is destroyed as the constructor unwinds.
  if (child_->FirstLine() != "ok") {
    throw std::runtime_error("orvAgent did not start: " + child_->FirstLine());
  }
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

bool OrvAgentStandIn::WaitClosed(int timeoutMs) { return Waited("wait-closed " + std::to_string(timeoutMs)); }

int OrvAgentStandIn::Bad() { return std::stoi(Ok("bad")); }

OrvAgentStandIn::Frame OrvAgentStandIn::Get(int index) {
  // The reply splits at blanks into four numbers and the payload in hexadecimal, so the extraction
  // order must match the reply's.
  std::istringstream in(Ok("frame " + std::to_string(index)));
  Frame f;
  std::string hex;
  in >> f.conn >> f.flags >> f.kind >> f.length >> hex;
  f.payload = ScriptedChild::FromHex(hex);
  return f;
}

void OrvAgentStandIn::Send(int kind, const std::string &payload, size_t piece) {
  Ok("send " + std::to_string(kind) + " " + Hex(payload) + " " + std::to_string(piece));
}

void OrvAgentStandIn::Raw(const std::string &bytes, size_t piece) {
  Ok("raw " + Hex(bytes) + " " + std::to_string(piece));
}

std::string OrvAgentStandIn::Hex(const std::string &bytes) {
  // The stand-in reads "-" as no bytes.
  return bytes.empty() ? "-" : ScriptedChild::Hex(bytes.data(), bytes.size());
}

}  // namespace orvtest
