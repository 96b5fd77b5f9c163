// The controller stream receiver over any bytes, read in chunks the input
// picks: the results and messages must be those of one whole read, and
// every message must come back the same through a split and a merge;
// a message handed out in place must lie inside the read it came in. The
// connection's loop over a read (ConsumeEach) must give what Consume does.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "orvChannel/ctrlMsg.h"
#include "fuzzCheck.h"

namespace {

using ORVChannel::CtrlMsgReceiver;
using Bytes = std::vector<uint8_t>;

using orvfuzz::Check;

struct Fed {
  std::vector<CtrlMsgReceiver::Result> results;
  std::vector<Bytes> messages;
};

Fed Feed(const uint8_t *data, size_t n, size_t chunk, uint16_t maxPktLen) {
  Fed fed;
  CtrlMsgReceiver r;
  for (size_t at = 0; at < n; at += chunk) {
    const uint8_t *p = data + at;
    size_t left = std::min(chunk, n - at);
    for (;;) {
      CtrlMsgReceiver::Result res = r.Consume(&p, &left, maxPktLen);
      if (res == CtrlMsgReceiver::NEED_MORE) {
        Check(left == 0);
        break;
      }
      fed.results.push_back(res);
      if (res != CtrlMsgReceiver::MESSAGE) {
        return fed;
      }
      uint32_t len = 0;
      const uint8_t *msg = r.TakeMessage(&len);
      Check(len >= ORVChannel::kCtrlMsgHdrLen);
      // A message handed out in place lies wholly in this read; any other
      // in the receiver's buffer, which never passes the bound. The last
      // read is shorter than a chunk: past it may lie that buffer.
      const bool inRead = msg >= data + at && msg < data + at + std::min(chunk, n - at);
      Check(inRead ? msg + len == p : len <= r.HeldBytes());
      Check(r.HeldBytes() <= CtrlMsgReceiver::kMaxMergedLen);
      fed.messages.emplace_back(msg, msg + len);
    }
  }
  return fed;
}

Fed FeedEach(const uint8_t *data, size_t n, size_t chunk, uint16_t maxPktLen) {
  Fed fed;
  CtrlMsgReceiver r;
  for (size_t at = 0; at < n; at += chunk) {
    const uint8_t *p = data + at;
    size_t left = std::min(chunk, n - at);
    CtrlMsgReceiver::Result res = r.ConsumeEach(&p, &left, maxPktLen, [&fed](const uint8_t *msg, uint32_t len) {
      Check(len >= ORVChannel::kCtrlMsgHdrLen);
      fed.results.push_back(CtrlMsgReceiver::MESSAGE);
      fed.messages.emplace_back(msg, msg + len);
      return true;
    });
    if (res != CtrlMsgReceiver::NEED_MORE) {
      Check(res != CtrlMsgReceiver::MESSAGE);
      fed.results.push_back(res);
      return fed;
    }
    Check(left == 0);
  }
  return fed;
}

// A fresh message with the fields and payload of 'm', cut by 'maxPktLen'
// and joined again, must give back the same payload and fields.
void RoundTrip(const Bytes &m, uint16_t maxPktLen) {
  using namespace ORVChannel;
  if (m.size() > UINT16_MAX) {
    return;  // the 16-bit field cannot describe it for a split
  }
  uint16_t length = static_cast<uint16_t>(m.size());
  uint8_t *msg = CtrlMsgAlloc(CtrlMsgGetMsgType(m.data()), CtrlMsgGetProtocolId(m.data()), length);
  std::memcpy(msg + kCtrlMsgHdrLen, m.data() + kCtrlMsgHdrLen, m.size() - kCtrlMsgHdrLen);
  CtrlMsgList parts = CtrlMsgSplit(msg, maxPktLen);
  if (!parts.empty()) {
    for (size_t i = 0; i < parts.size(); ++i) {
      Check(CtrlMsgGetLength(parts[i]) <= maxPktLen);
      Check(CtrlMsgHasMoreFragments(parts[i]) == (i + 1 < parts.size()));
    }
    uint32_t total = 0;
    uint8_t *merged = CtrlMsgMerge(parts, &total);
    Check(parts.empty());
    Check(total == length && std::memcmp(merged, msg, length) == 0);
    CtrlMsgFree(merged);
  }
  CtrlMsgFree(msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Two bytes of maximum packet length, one of chunk size, then the stream.
  if (size < 3) {
    return 0;
  }
  uint16_t maxPktLen = static_cast<uint16_t>(data[0] << 8 | data[1]);
  size_t chunk = data[2] + 1u;
  Fed whole = Feed(data + 3, size - 3, size, maxPktLen);
  Fed cut = Feed(data + 3, size - 3, chunk, maxPktLen);
  Check(whole.results == cut.results);
  Check(whole.messages == cut.messages);
  Fed each = FeedEach(data + 3, size - 3, chunk, maxPktLen);
  Check(each.results == cut.results);
  Check(each.messages == cut.messages);
  for (const Bytes &m : whole.messages) {
    RoundTrip(m, maxPktLen);
  }
  return 0;
}
