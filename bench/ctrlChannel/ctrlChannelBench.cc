// Controller frames decoded from a socket pair, as a connection reads them
// (16 KiB reads handed to the receiver), against a plain read of the same
// bytes into the same buffer; and the joining of N fragments against a
// plain copy of their bytes. Both loops of a pair run in one benchmark, so
// that the ratio compares like with like.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "orvChannel/ctrlMsg.h"

namespace {

using ORVChannel::CtrlMsgReceiver;
typedef std::chrono::steady_clock Clock;

const size_t kBatchBytes = 1 << 20;
const size_t kReadSize = 16384;

// A stream of whole frames of 'size' bytes, about kBatchBytes long.
std::vector<uint8_t> Batch(uint16_t size, size_t *frames) {
  std::vector<uint8_t> out;
  *frames = kBatchBytes / size;
  for (size_t i = 0; i < *frames; ++i) {
    uint8_t *msg = ORVChannel::CtrlMsgAlloc(64, 7, size);
    out.insert(out.end(), msg, msg + size);
    ORVChannel::CtrlMsgFree(msg);
  }
  return out;
}

// Writes 'bytes' again and again into one end of a socket pair until the
// other end is shut.
class Feeder {
 public:
  explicit Feeder(const std::vector<uint8_t> &bytes) : bytes_(bytes) {
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds_);
    int big = 4 << 20;
    setsockopt(fds_[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fds_[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    thread_ = std::thread([this] {
      for (;;) {
        size_t at = 0;
        while (at < bytes_.size()) {
          ssize_t n = send(fds_[1], bytes_.data() + at, bytes_.size() - at, MSG_NOSIGNAL);
          if (n <= 0) {
            return;
          }
          at += static_cast<size_t>(n);
        }
      }
    });
  }
  ~Feeder() {
    shutdown(fds_[0], SHUT_RDWR);
    shutdown(fds_[1], SHUT_RDWR);
    thread_.join();
    close(fds_[0]);
    close(fds_[1]);
  }
  int fd() const { return fds_[0]; }

 private:
  const std::vector<uint8_t> &bytes_;
  int fds_[2];
  std::thread thread_;
};

// Reads exactly 'total' bytes; with a receiver, decodes them and returns
// the messages taken.
size_t ReadBatch(int fd, size_t total, uint8_t *buf, CtrlMsgReceiver *receiver) {
  size_t messages = 0;
  while (total > 0) {
    ssize_t n = read(fd, buf, total < kReadSize ? total : kReadSize);
    if (n <= 0) {
      return messages;
    }
    total -= static_cast<size_t>(n);
    if (!receiver) {
      benchmark::DoNotOptimize(buf[0]);
      continue;
    }
    const uint8_t *p = buf;
    size_t left = static_cast<size_t>(n);
    while (receiver->Consume(&p, &left, 65535) == CtrlMsgReceiver::MESSAGE) {
      uint32_t length = 0;
      uint8_t *msg = receiver->TakeMessage(&length);
      benchmark::DoNotOptimize(msg[14]);
      ORVChannel::CtrlMsgFree(msg);
      ++messages;
    }
  }
  return messages;
}

void BM_DecodeFromSocket(benchmark::State &state) {
  size_t frames = 0;
  std::vector<uint8_t> batch = Batch(static_cast<uint16_t>(state.range(0)), &frames);
  Feeder feeder(batch);
  CtrlMsgReceiver receiver;
  std::vector<uint8_t> buf(kReadSize);
  Clock::duration decode{};
  Clock::duration plain{};
  size_t decoded = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    decoded += ReadBatch(feeder.fd(), batch.size(), buf.data(), &receiver);
    Clock::time_point t1 = Clock::now();
    ReadBatch(feeder.fd(), batch.size(), buf.data(), nullptr);
    plain += Clock::now() - t1;
    decode += t1 - t0;
  }
  if (decoded != frames * state.iterations()) {
    state.SkipWithError("frames lost");
  }
  double seconds = std::chrono::duration<double>(decode).count();
  state.counters["frames_per_s"] = seconds > 0 ? decoded / seconds : 0;
  state.counters["decode_over_plain_read"] =
      plain.count() > 0 ? static_cast<double>(decode.count()) / plain.count() : 0;
}
BENCHMARK(BM_DecodeFromSocket)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096);

// N fragments of 4096 bytes in memory, joined by the receiver, against a
// copy of the same bytes into one buffer.
void BM_MergeFragments(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> stream;
  for (size_t i = 0; i < n; ++i) {
    uint8_t *f = ORVChannel::CtrlMsgAlloc(64, 7, 4096);
    f[4] = i + 1 < n ? 0x80 : 0;
    stream.insert(stream.end(), f, f + 4096);
    ORVChannel::CtrlMsgFree(f);
  }
  std::vector<uint8_t> copy(stream.size());
  CtrlMsgReceiver receiver;
  Clock::duration merge{};
  Clock::duration plain{};
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    const uint8_t *p = stream.data();
    size_t left = stream.size();
    if (receiver.Consume(&p, &left, 4096) != CtrlMsgReceiver::MESSAGE) {
      state.SkipWithError("no message");
      break;
    }
    uint32_t length = 0;
    uint8_t *merged = receiver.TakeMessage(&length);
    benchmark::DoNotOptimize(merged[length - 1]);
    ORVChannel::CtrlMsgFree(merged);
    Clock::time_point t1 = Clock::now();
    std::memcpy(copy.data(), stream.data(), stream.size());
    benchmark::DoNotOptimize(copy[copy.size() - 1]);
    plain += Clock::now() - t1;
    merge += t1 - t0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["merge_over_copy"] = plain.count() > 0 ? static_cast<double>(merge.count()) / plain.count() : 0;
}
BENCHMARK(BM_MergeFragments)->Arg(2)->Arg(16)->Arg(256)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
