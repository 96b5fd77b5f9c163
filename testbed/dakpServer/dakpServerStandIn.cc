/*
 * Answers requests in a loop: ServeConnection reads a header and its padded payload, builds a body
 * from the tables or the raw override, and Reply wraps it in a header. The setters and the serving
 * callback share the tables and knobs under mutex_, so a change made by a test shows from the next
 * reply built, even on a connection already open.
 */
#include "dakpServerStandIn.h"

#include <cstring>

namespace Testbed {

namespace {

// A vector of the four words has the ordering that std::map needs of its key.
std::vector<uint32_t> Key(const uuid &u) { return {u.parts[0], u.parts[1], u.parts[2], u.parts[3]}; }

}  // namespace

// The callback uses the mutex and the tables, so they must be constructed before server_ can run
// it; the declaration order in the class ensures that.
DakpServerStandIn::DakpServerStandIn(const std::string &path)
    : server_(std::make_unique<UnixStreamServer>(
          path, [this](UnixStreamServer &server, int fd) { ServeConnection(server, fd); })) {}

DakpServerStandIn::~DakpServerStandIn() = default;

void DakpServerStandIn::SetFilters(const std::vector<uuid> &filters) {
  std::lock_guard<std::mutex> lock(mutex_);
  filters_ = filters;
}
void DakpServerStandIn::SetFlows(const uuid &filter, const std::vector<dakpFlowRecord> &records) {
  std::lock_guard<std::mutex> lock(mutex_);
  flows_[Key(filter)] = records;
}
void DakpServerStandIn::SetStatus(uint16_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
}
// The sum is cut to 16 bits, so an offset of 0xFFFF answers command 1 as command 0.
void DakpServerStandIn::SetCommandOffset(uint16_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  commandOffset_ = offset;
}
// An empty vector still overrides the tables and gives a reply of length 0; nullopt goes back to
// them.
void DakpServerStandIn::SetRawPayload(std::optional<std::vector<uint8_t>> payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  raw_ = std::move(payload);
}
void DakpServerStandIn::SetLeadingUuid(std::optional<uuid> id) {
  std::lock_guard<std::mutex> lock(mutex_);
  leading_ = id;
}
void DakpServerStandIn::SetCloseAfter(int requests) {
  std::lock_guard<std::mutex> lock(mutex_);
  closeAfter_ = requests;
}

// Header, then the payload padded to 4 bytes; a non-zero status carries
// no payload.
std::vector<uint8_t> DakpServerStandIn::Reply(uint16_t command, const std::vector<uint8_t> &payload) {
  // Reads the knobs without locking, so the caller must hold mutex_. The length field counts the
  // payload without its padding: 5 bytes are announced as 5 and followed by 3 zero bytes.
  unix_socket_msg h{uint16_t(command + commandOffset_), status_, status_ ? 0u : uint32_t(payload.size()), 0};
  std::vector<uint8_t> out(sizeof h + (status_ ? 0 : dakp_padded_length(h.length)), 0);
  std::memcpy(out.data(), &h, sizeof h);
  if (status_ == 0 && !payload.empty()) {
    std::memcpy(out.data() + sizeof h, payload.data(), payload.size());
  }
  return out;
}

void DakpServerStandIn::ServeConnection(UnixStreamServer &server, int fd) {
  for (int served = 0;;) {
    unix_socket_msg h;
    if (!server.WaitReadable(fd) || !UnixStreamServer::ReadAll(fd, &h, sizeof h)) {
      return;
    }
    // The padding has to be read as well, or the next header would start in the middle of it.
    std::vector<uint8_t> payload(dakp_padded_length(h.length));
    if (!payload.empty() && !UnixStreamServer::ReadAll(fd, payload.data(), payload.size())) {
      return;
    }
    requests_++;
    std::vector<uint8_t> out;
    int closeAfter;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::vector<uint8_t> body;
      if (raw_) {
        body = *raw_;
      } else if (h.command == DAKP_CMD_GET_FILTERS) {
        for (const auto &u : filters_) {
          const auto *p = reinterpret_cast<const uint8_t *>(u.parts);
          body.insert(body.end(), p, p + DAKP_UUID_LEN);
        }
      } else if (h.command == DAKP_CMD_GET_FLOWS && payload.size() >= DAKP_UUID_LEN) {
        uuid asked;
        std::memcpy(asked.parts, payload.data(), DAKP_UUID_LEN);
        // The records are still looked up under the UUID asked for; the override changes just the
        // leading bytes.
        const uuid &lead = leading_ ? *leading_ : asked;
        const auto *p = reinterpret_cast<const uint8_t *>(lead.parts);
        body.insert(body.end(), p, p + DAKP_UUID_LEN);
        for (const auto &r : flows_[Key(asked)]) {
          size_t at = body.size();
          body.resize(at + DAKP_FLOW_RECORD_LEN);
          dakp_encode_flow_record(r, body.data() + at);
        }
      }
      out = Reply(h.command, body);
      closeAfter = closeAfter_;
    }
    // The reply is written before the count is tested, so with 2 the connection ends after its
    // second reply. While the knob is 0, served does not advance.
    if (!UnixStreamServer::WriteAll(fd, out) || (closeAfter > 0 && ++served >= closeAfter)) {
      return;
    }
  }
}

}  // namespace Testbed
