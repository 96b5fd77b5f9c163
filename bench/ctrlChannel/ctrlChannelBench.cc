// Controller frames decoded from a socket pair, as a connection reads them
// (16 KiB reads handed to the receiver), against a plain read of the same
// bytes into the same buffer; and the joining of N fragments, after the
// receive road has run, against a plain copy of their bytes; and the whole
// receive road through asio, the channel lock and an app's dispatch against
// the same road without decoding.
// Both loops of a pair run in one benchmark, so that the ratio compares like
// with like ("vs_plain_read": 1 is as fast as the plain read). The decode
// from a socket filled beforehand measures the receive side alone, which a
// writer pacing both loops hides.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>

#include <boost/asio.hpp>

#include "framework/logger.h"
#include "orvChannel/app.h"
#include "orvChannel/appManager.h"
#include "orvChannel/ctrlMsg.h"
#include "orvChannel/ioWorker.h"

namespace {

using ORVChannel::CtrlMsgReceiver;
typedef std::chrono::steady_clock Clock;

const size_t kBatchBytes = 1 << 20;
const size_t kReadSize = 16384;

// A stream of whole frames of 'size' bytes, about kBatchBytes long.
std::vector<uint8_t> Batch(uint16_t size, size_t *frames) {
  std::vector<uint8_t> out;
  *frames = kBatchBytes / size;
  out.reserve(*frames * size);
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
    // As a connection decodes its reads.
    const uint8_t *p = buf;
    size_t left = static_cast<size_t>(n);
    receiver->ConsumeEach(&p, &left, 65535, [&messages](const uint8_t *msg, uint32_t) {
      benchmark::DoNotOptimize(msg[14]);
      ++messages;
      return true;
    });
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
    return;
  }
  double seconds = std::chrono::duration<double>(decode).count();
  state.counters["frames_per_s"] = seconds > 0 ? decoded / seconds : 0;
  state.counters["decode_over_plain_read"] =
      plain.count() > 0 ? static_cast<double>(decode.count()) / plain.count() : 0;
  // The same as a throughput ratio: 1 is as fast as the plain read.
  state.counters["vs_plain_read"] = decode.count() > 0 ? static_cast<double>(plain.count()) / decode.count() : 0;
}
BENCHMARK(BM_DecodeFromSocket)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096);

// The receive side alone: the socket holds a whole batch before each timed
// pass, so no writer paces the reads; decoding them against a plain read of
// the same bytes ("vs_plain_read": 1 is as fast as the plain read).
class FilledSocket {
 public:
  explicit FilledSocket(size_t bytes) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    // Room for the whole batch; the forced sizes pass the system's bounds
    // when the program may.
    int big = static_cast<int>(2 * bytes + (1 << 20));
    if (setsockopt(fds_[1], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0) {
      setsockopt(fds_[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    }
    if (setsockopt(fds_[0], SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0) {
      setsockopt(fds_[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
  }
  ~FilledSocket() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int fd() const { return fds_[0]; }
  // Writes 'bytes' whole without waiting; false when they do not fit.
  bool Fill(const std::vector<uint8_t> &bytes) {
    for (size_t at = 0; at < bytes.size();) {
      ssize_t n = send(fds_[1], bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) {
        return false;
      }
      at += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fds_[2];
};

void BM_DecodeFilledSocket(benchmark::State &state) {
  size_t frames = 0;
  std::vector<uint8_t> batch = Batch(static_cast<uint16_t>(state.range(0)), &frames);
  FilledSocket sock(batch.size());
  CtrlMsgReceiver receiver;
  std::vector<uint8_t> buf(kReadSize);
  Clock::duration decode{};
  Clock::duration plain{};
  size_t decoded = 0;
  // Fills the socket outside the timing, then reads it all with or
  // without 'receiver'; false when the socket cannot hold a batch.
  auto pass = [&](CtrlMsgReceiver *r, Clock::duration *spent) {
    state.PauseTiming();
    const bool filled = sock.Fill(batch);
    state.ResumeTiming();
    if (!filled) {
      return false;
    }
    Clock::time_point t0 = Clock::now();
    decoded += ReadBatch(sock.fd(), batch.size(), buf.data(), r);
    *spent += Clock::now() - t0;
    return true;
  };
  // Each goes first every other time, so that neither gains from the order.
  bool decodeFirst = true;
  for (auto _ : state) {
    const bool filled = decodeFirst ? pass(&receiver, &decode) && pass(nullptr, &plain)
                                    : pass(nullptr, &plain) && pass(&receiver, &decode);
    decodeFirst = !decodeFirst;
    if (!filled) {
      state.SkipWithError("the socket does not hold a batch");
      return;
    }
  }
  if (decoded != frames * state.iterations()) {
    state.SkipWithError("frames lost");
    return;
  }
  double seconds = std::chrono::duration<double>(decode).count();
  state.counters["frames_per_s"] = seconds > 0 ? decoded / seconds : 0;
  state.counters["vs_plain_read"] = decode.count() > 0 ? static_cast<double>(plain.count()) / decode.count() : 0;
}
BENCHMARK(BM_DecodeFilledSocket)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096);

// The whole receive road as a connection runs it: TCP on loopback read
// through asio into a 16 KiB buffer, the completion taking the channel lock,
// the receiver, and each message handed to the app of its type through the
// app manager; against the same road whose completion only takes the lock
// and touches the bytes. The peer writes from a thread of its own.
class CountingApp : public ORVChannel::App {
 public:
  CountingApp() : App(kType, 0) {}
  static const uint16_t kType = 64;  // the type of Batch() frames
  const std::string &GetName() const override { return name_; }
  void HandleEvent(const boost::intrusive_ptr<ORVChannel::Event> &) override {}
  void ReceiveMsg(const uint8_t *msg, uint32_t length, const ORVChannel::ControllerKey &) override {
    benchmark::DoNotOptimize(msg[length - 1]);
    ++received;
  }
  size_t received = 0;

 private:
  const std::string name_ = "bench";
};

class TcpRoad {
 public:
  TcpRoad() : acceptor_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)), socket_(io_) {
    peer_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(acceptor_.local_endpoint().port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(peer_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      return;
    }
    acceptor_.accept(socket_);
    ok_ = true;
  }
  ~TcpRoad() { close(peer_); }
  bool ok() const { return ok_; }

  // Sends 'bytes' from a thread and reads them all through asio; 'handle'
  // gets each read under the channel lock.
  void Run(const std::vector<uint8_t> &bytes, const std::function<void(const uint8_t *, size_t)> &handle) {
    std::thread writer([this, &bytes] {
      for (size_t at = 0; at < bytes.size();) {
        ssize_t n = send(peer_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) {
          return;
        }
        at += static_cast<size_t>(n);
      }
    });
    left_ = bytes.size();
    handle_ = &handle;
    StartRead();
    io_.restart();
    io_.run();
    writer.join();
  }

 private:
  typedef boost::asio::ip::tcp tcp;

  void StartRead() {
    socket_.async_read_some(boost::asio::buffer(buf_, sizeof buf_),
                            [this](const boost::system::error_code &error, size_t n) {
                              if (error) {
                                return;
                              }
                              {
                                std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
                                (*handle_)(buf_, n);
                              }
                              left_ -= std::min(left_, n);
                              if (left_ > 0) {
                                StartRead();
                              }
                            });
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket socket_;
  int peer_ = -1;
  bool ok_ = false;
  uint8_t buf_[kReadSize];
  size_t left_ = 0;
  const std::function<void(const uint8_t *, size_t)> *handle_ = nullptr;
};

// The app the receive road hands its messages to, registered once.
CountingApp &RoadApp() {
  static boost::intrusive_ptr<CountingApp> app = [] {
    boost::intrusive_ptr<CountingApp> a(new CountingApp);
    ORVChannel::AppManager::CreateInstance()->RegisterApp(a);
    return a;
  }();
  return *app;
}

TcpRoad &Road() {
  static TcpRoad road;
  return road;
}

// The receive road's reads, each decoded by 'receiver' and dispatched to the
// app of its type as a connection does.
std::function<void(const uint8_t *, size_t)> Dispatcher(CtrlMsgReceiver &receiver) {
  return [&receiver](const uint8_t *p, size_t left) {
    static const ORVChannel::ControllerKey key("127.0.0.1", 0);
    receiver.ConsumeEach(&p, &left, 65535, [](const uint8_t *msg, uint32_t length) {
      boost::intrusive_ptr<ORVChannel::App> target =
          ORVChannel::AppManager::GetInstance()->FindApp(ORVChannel::CtrlMsgGetMsgType(msg), 0);
      if (target) {
        target->ReceiveMsg(msg, length, key);
      }
      return true;
    });
  };
}

void BM_ReceivePath(benchmark::State &state) {
  Vantic::Logger::logLevel = Vantic::LVL_ERROR;
  CountingApp &app = RoadApp();
  TcpRoad &road = Road();
  if (!road.ok()) {
    state.SkipWithError("no loopback connection");
    return;
  }
  size_t frames = 0;
  std::vector<uint8_t> batch = Batch(static_cast<uint16_t>(state.range(0)), &frames);
  CtrlMsgReceiver receiver;
  auto dispatch = Dispatcher(receiver);
  auto touch = [](const uint8_t *p, size_t) { benchmark::DoNotOptimize(p[0]); };
  Clock::duration full{};
  Clock::duration plain{};
  app.received = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    road.Run(batch, dispatch);
    Clock::time_point t1 = Clock::now();
    road.Run(batch, touch);
    plain += Clock::now() - t1;
    full += t1 - t0;
  }
  if (app.received != frames * state.iterations()) {
    state.SkipWithError("frames lost");
    return;
  }
  double seconds = std::chrono::duration<double>(full).count();
  state.counters["frames_per_s"] = seconds > 0 ? app.received / seconds : 0;
  state.counters["vs_plain_read"] = full.count() > 0 ? static_cast<double>(plain.count()) / full.count() : 0;
}
BENCHMARK(BM_ReceivePath)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096);

// N fragments of 4096 bytes in memory, joined by a receiver as a connection
// joins them, against a copy of the same bytes into one buffer. The receive
// road runs first, on a worker thread as in the daemon: a join that
// allocates per fragment and per message meets the heap that road leaves,
// where freeing the joined message gave its pages back to the kernel and
// the next join faulted them in again (about 150x a copy at 1 MiB).
void BM_MergeFragments(benchmark::State &state) {
  Vantic::Logger::logLevel = Vantic::LVL_ERROR;
  RoadApp();
  TcpRoad &road = Road();
  if (!road.ok()) {
    state.SkipWithError("no loopback connection");
    return;
  }
  std::thread ioWorker([&road] {
    CtrlMsgReceiver roadReceiver;
    auto dispatch = Dispatcher(roadReceiver);
    for (uint16_t size : {16, 256, 4096}) {
      size_t frames = 0;
      road.Run(Batch(size, &frames), dispatch);
    }
  });
  ioWorker.join();
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> stream;
  stream.reserve(n * 4096);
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
  size_t joined = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    const uint8_t *p = stream.data();
    size_t left = stream.size();
    receiver.ConsumeEach(&p, &left, 4096, [&joined](const uint8_t *msg, uint32_t length) {
      benchmark::DoNotOptimize(msg[length - 1]);
      ++joined;
      return true;
    });
    Clock::time_point t1 = Clock::now();
    std::memcpy(copy.data(), stream.data(), stream.size());
    benchmark::DoNotOptimize(copy[copy.size() - 1]);
    plain += Clock::now() - t1;
    merge += t1 - t0;
  }
  if (joined != static_cast<size_t>(state.iterations())) {
    state.SkipWithError("messages lost");
    return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["merge_over_copy"] = plain.count() > 0 ? static_cast<double>(merge.count()) / plain.count() : 0;
}
BENCHMARK(BM_MergeFragments)->Arg(2)->Arg(16)->Arg(256)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
