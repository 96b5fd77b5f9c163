// The measured road of a bus frame, the same for every codec: a sender
// thread encodes frames and writes them to a loopback TCP connection; the
// calling thread reads 2,000-byte chunks, as the bus library does, and feeds
// them to the codec's reassembly and decoding.
#ifndef BENCH_BUS_PIPELINE_H
#define BENCH_BUS_PIPELINE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace busbench {

// A frame as its sender hands it to the socket: stretches written in order
// by one gathered send, the length prefix first. The bytes stay valid until
// the next encode.
struct Part {
  const uint8_t *data;
  size_t len;
};
struct Frame {
  uint8_t prefix[4];
  std::vector<Part> parts;
};

// Replaces 'frame' with frame number 'i'.
using Encoder = std::function<void(size_t i, Frame &frame)>;
// Takes one received chunk; returns how many frames have been decoded so far.
using Feeder = std::function<size_t(const uint8_t *chunk, size_t n)>;

// Sends 'frames' frames; returns the nanoseconds until the last is decoded,
// or -1 when the connection fails.
int64_t RunPipeline(const Encoder &encode, const Feeder &feed, size_t frames);

// The same road without the socket and the sender thread: frame i is
// encoded, then fed in the 2,000-byte chunks a read would return, on the
// calling thread. Returns the nanoseconds for all frames, or -1 when not all
// were decoded.
int64_t RunInMemory(const Encoder &encode, const Feeder &feed, size_t frames);

// Reassembly and decoding alone, each codec reading the socket its own way:
// the frames are encoded beforehand into one stream, which a sender thread
// writes to 'writeFd'; the calling thread waits until 'readFd' is readable
// and calls 'read', which returns how many frames have been decoded so far.
// Returns the processor time of the calling thread from the first write to
// the last frame decoded (its reads and decoding; not the sender's writes),
// in nanoseconds, or -1 when not all were decoded. The second form makes its own loopback
// connection.
using Reader = std::function<size_t(int readFd)>;
int64_t RunDecodeOnly(const Encoder &encode, int writeFd, int readFd, const Reader &read, size_t frames);
int64_t RunDecodeOnly(const Encoder &encode, const Reader &read, size_t frames);

// What every benchmarked document carries besides its payload: the keys of a
// document as the agent delivers it.
constexpr const char *kAppType = "BenchVertical";
constexpr const char *kTypeId = "com.dravon.orv.bench.BenchMsg";
constexpr const char *kCorrelationId = "3f1c0a52-6d7e-4b8a-9c1d-2e3f4a5b6c7d:17";
constexpr const char *kContentType = "application/protobuf";
constexpr const char *kRoutingKey = "bench.reply";

// The payload of every frame of a run.
std::vector<uint8_t> Payload(size_t size);

// The same payload, made once per size and kept, so that no batch frees and
// refaults a large block outside the codec under test.
const std::vector<uint8_t> &KeptPayload(size_t size);

}  // namespace busbench

#endif
