// The libbson 1.23 side of the bus benchmark, in a process of its own (its
// names clash with the bus library's 0.x BSON interface). It encodes,
// reassembles and decodes the same documents as the bus library does, over
// the same pipeline, and answers each line "run SIZE FRAMES" (over the
// socket), "mem SIZE FRAMES" (in memory) or "dec SIZE FRAMES" (reassembly
// and decoding of frames encoded beforehand, read from the socket in
// 2,000-byte reads) on standard input with the
// nanoseconds the run took (-1 on failure).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <bson/bson.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline.h"

namespace {

const uint32_t kMaxFrameLen = 16u * 1024 * 1024;

// The fields a received document fills, as the bus library's record.
struct Record {
  int32_t messageType = 0;
  const char *appType = nullptr;
  const char *appId = nullptr;
  const uint8_t *headers = nullptr;
  const char *contentType = nullptr;
  const char *routingKey = nullptr;
  const uint8_t *payload = nullptr;
  int64_t payloadLen = 0;
};

volatile int64_t g_sink;

void Deliver(uint8_t *frame, uint32_t len) {
  bson_t doc;
  bson_iter_t it;
  Record r;
  if (bson_init_static(&doc, frame, len) && bson_iter_init(&it, &doc)) {
    while (bson_iter_next(&it)) {
      const char *key = bson_iter_key(&it);
      switch (bson_iter_type(&it)) {
        case BSON_TYPE_UTF8:
          if (std::strcmp(key, "app_type") == 0) {
            r.appType = bson_iter_utf8(&it, nullptr);
          } else if (std::strcmp(key, "app_id") == 0) {
            r.appId = bson_iter_utf8(&it, nullptr);
          } else if (std::strcmp(key, "content_type") == 0) {
            r.contentType = bson_iter_utf8(&it, nullptr);
          } else if (std::strcmp(key, "amqp_routing_key") == 0) {
            r.routingKey = bson_iter_utf8(&it, nullptr);
          }
          break;
        case BSON_TYPE_INT64:
          if (std::strcmp(key, "msg_type") == 0) {
            r.messageType = static_cast<int32_t>(bson_iter_int64(&it));
          } else if (std::strcmp(key, "payload_len") == 0) {
            r.payloadLen = bson_iter_int64(&it);
          }
          break;
        case BSON_TYPE_DOCUMENT:
          if (std::strcmp(key, "amqp_headers") == 0) {
            uint32_t hl;
            bson_iter_document(&it, &hl, &r.headers);
          }
          break;
        case BSON_TYPE_BINARY:
          if (std::strcmp(key, "amqp_payload") == 0) {
            bson_subtype_t sub;
            uint32_t pl;
            bson_iter_binary(&it, &sub, &pl, &r.payload);
            if (r.payloadLen != pl) {
              r.payload = nullptr;
            }
          }
          break;
        default:
          break;
      }
    }
  }
  g_sink = g_sink + r.payloadLen + r.messageType;
  std::free(frame);
}

// Reassembly as the bus library does it: a prefix may arrive split, each
// frame is copied once into its own heap block.
class FrameReader {
 public:
  size_t Feed(const uint8_t *p, size_t n) {
    size_t at = 0;
    while (at < n) {
      if (!frame_) {
        while (prefixLen_ < 4 && at < n) {
          prefix_[prefixLen_++] = p[at++];
        }
        if (prefixLen_ < 4) {
          break;
        }
        prefixLen_ = 0;
        uint32_t be;
        std::memcpy(&be, prefix_, 4);
        want_ = ntohl(be);
        if (want_ == 0 || want_ > kMaxFrameLen) {
          continue;
        }
        frame_ = static_cast<uint8_t *>(std::malloc(want_));
        have_ = 0;
      }
      size_t take = std::min<size_t>(want_ - have_, n - at);
      std::memcpy(frame_ + have_, p + at, take);
      have_ += static_cast<uint32_t>(take);
      at += take;
      if (have_ == want_) {
        Deliver(frame_, want_);
        frame_ = nullptr;
        decoded_++;
      }
    }
    return decoded_;
  }

 private:
  uint8_t prefix_[4];
  size_t prefixLen_ = 0;
  uint8_t *frame_ = nullptr;
  uint32_t want_ = 0;
  uint32_t have_ = 0;
  size_t decoded_ = 0;
};

int64_t Run(size_t size, size_t frames, char mode) {
  const std::vector<uint8_t> &payload = busbench::KeptPayload(size);
  bson_t headers;
  bson_init(&headers);
  BSON_APPEND_UTF8(&headers, "__TypeId__", busbench::kTypeId);
  BSON_APPEND_UTF8(&headers, "amqp_correlationId", busbench::kCorrelationId);
  // A fresh document for each frame, as the bus library's send builds one;
  // its bytes go out after the prefix in one gathered send.
  bson_t doc;
  bson_init(&doc);
  auto encode = [&payload, &headers, &doc](size_t, busbench::Frame &frame) {
    bson_destroy(&doc);
    bson_init(&doc);
    BSON_APPEND_INT64(&doc, "msg_type", 4);
    BSON_APPEND_UTF8(&doc, "app_type", busbench::kAppType);
    BSON_APPEND_UTF8(&doc, "app_id", "orv");
    BSON_APPEND_DOCUMENT(&doc, "amqp_headers", &headers);
    BSON_APPEND_UTF8(&doc, "content_type", busbench::kContentType);
    BSON_APPEND_UTF8(&doc, "amqp_routing_key", busbench::kRoutingKey);
    BSON_APPEND_BINARY(&doc, "amqp_payload", BSON_SUBTYPE_BINARY, payload.data(),
                       static_cast<uint32_t>(payload.size()));
    BSON_APPEND_INT64(&doc, "payload_len", static_cast<int64_t>(payload.size()));
    uint32_t be = htonl(doc.len);
    std::memcpy(frame.prefix, &be, 4);
    frame.parts.clear();
    frame.parts.push_back({frame.prefix, 4});
    frame.parts.push_back({bson_get_data(&doc), doc.len});
  };
  FrameReader reader;
  auto feed = [&reader](const uint8_t *p, size_t n) { return reader.Feed(p, n); };
  // Reads of 2,000 bytes, as the bus library's read was.
  auto read = [&reader](int fd) {
    uint8_t chunk[2000];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    return n > 0 ? reader.Feed(chunk, static_cast<size_t>(n)) : static_cast<size_t>(-1);
  };
  int64_t ns = mode == 'd'   ? busbench::RunDecodeOnly(encode, read, frames)
               : mode == 'm' ? busbench::RunInMemory(encode, feed, frames)
                             : busbench::RunPipeline(encode, feed, frames);
  bson_destroy(&doc);
  bson_destroy(&headers);
  return ns;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    size_t size = 0;
    size_t frames = 0;
    if (!(in >> cmd >> size >> frames) || (cmd != "run" && cmd != "mem" && cmd != "dec")) {
      std::cout << -1 << std::endl;
      continue;
    }
    std::cout << Run(size, frames, cmd[0]) << std::endl;
  }
  return 0;
}
