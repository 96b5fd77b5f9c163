/*
 * Drives a zubAgent child process from a test by turning each call into one text command. The
 * constructor starts the child and learns its port, which has to happen before a client can
 * connect. ConnOf then gives the connection number that the frame and send methods take.
 */
#include "zubAgentStandIn.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace orvtest {

ZubAgentStandIn::ZubAgentStandIn(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {ZUB_AGENT_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  child_.reset(new ScriptedChild("zubAgent", argv));
  // The child prints this line only after listen() succeeded, so clients may connect as soon as
  // the constructor returns.
  if (std::sscanf(child_->FirstLine().c_str(), "listening %d", &port_) != 1) {
    throw std::runtime_error("zubAgent did not start listening");
  }
}

// Asks again every 20 ms until the registration is there. With a timeout of 0 it still asks once.
// Only the sleeps are counted, so the real time can be a little longer.
int ZubAgentStandIn::ConnOf(const std::string &appType, int timeoutMs) {
  for (int waited = 0;; waited += 20) {
    std::string reply = Command("conn " + appType);
    if (reply.compare(0, 3, "ok ") == 0) {
      return std::stoi(reply.substr(3));
    }
    if (waited >= timeoutMs) {
      throw std::runtime_error("zubAgent: no registration of " + appType);
    }
    usleep(20000);
  }
}

int ZubAgentStandIn::FrameCount(int conn) { return std::stoi(Ok("count " + std::to_string(conn))); }

// Any reply but "ok" gives false, so a bad connection number looks the same as a timeout.
bool ZubAgentStandIn::WaitFrames(int conn, int n, int timeoutMs) {
  return Command("wait-count " + std::to_string(conn) + " " + std::to_string(n) + " " + std::to_string(timeoutMs)) ==
         "ok";
}

bool ZubAgentStandIn::WaitClosed(int conn, int timeoutMs) {
  return Command("wait-closed " + std::to_string(conn) + " " + std::to_string(timeoutMs)) == "ok";
}

std::string ZubAgentStandIn::Keys(int conn, int frame) {
  return Ok("keys " + std::to_string(conn) + " " + std::to_string(frame));
}

std::string ZubAgentStandIn::Get(int conn, int frame, const std::string &key) {
  return Ok("get " + std::to_string(conn) + " " + std::to_string(frame) + " " + key);
}

void ZubAgentStandIn::Push(int conn, const std::string &json) { Ok("push " + std::to_string(conn) + " " + json); }

void ZubAgentStandIn::Raw(int conn, const std::vector<uint8_t> &bytes) {
  Ok("raw " + std::to_string(conn) + " " + Hex(bytes));
}

void ZubAgentStandIn::Drop(int conn) { Ok("drop " + std::to_string(conn)); }

std::string ZubAgentStandIn::Hex(const std::vector<uint8_t> &bytes) {
  return ScriptedChild::Hex(bytes.data(), bytes.size());
}

std::string ZubAgentStandIn::Base64(const std::vector<uint8_t> &bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int k = 18; k >= 0; k -= 6) {
      out += alphabet[(v >> k) & 63];
    }
  }
  // One or two bytes are left; the absent ones count as zero and show up as padding. The single
  // byte 01 gives "AQ==", and 01 02 gives "AQI=".
  if (i < bytes.size()) {
    uint32_t v = bytes[i] << 16 | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string ZubAgentStandIn::BinaryJson(const std::vector<uint8_t> &bytes) {
  return "{\"$binary\": {\"base64\": \"" + Base64(bytes) + "\", \"subType\": \"00\"}}";
}

}  // namespace orvtest
