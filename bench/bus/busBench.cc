// Frames per second through encode -> loopback socket -> reassembly ->
// decode, for the bus library and, side by side in the same run, for
// libbson 1.23 with the same documents over the same pipeline (in a helper
// process: the two BSON libraries cannot share one). The counters give both
// rates and their ratio (ours over libbson's). BM_BusCodecInMemory runs the
// same documents without socket and sender thread, BM_BusDecode their
// reassembly and decoding alone (frames encoded beforehand, each codec
// reading the socket its own way: the bus library's client as its listen
// loop has it read, libbson's side in the 2,000-byte reads the bus library
// made).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pipeline.h"
#include "repetitionFailure.h"
#include "zubBson.h"
#include "zubLibClient.h"
#include "zubSocket.h"

namespace {

// Where a run's frames go: over the socket, or in memory, encoded as they
// are fed or beforehand.
enum class Mode { kSocket, kInMemory, kDecodeOnly };

size_t g_delivered;

void Count(lunClientMessage *m) {
  benchmark::DoNotOptimize(m->amqpPayload);
  g_delivered++;
  std::free(m->msgBuffer);
}

// Registers 'client' with a listener of ours on a loopback port; returns the
// listener's end of the connection, or null.
std::shared_ptr<OrvZub::Socket> RegisterWithOwnListener(OrvZub::ServerSocket &server, OrvZub::ZubLibClient &client) {
  server.Listen("0", "127.0.0.1");
  sockaddr_in a;
  socklen_t len = sizeof a;
  getsockname(server.GetDescriptor(), reinterpret_cast<sockaddr *>(&a), &len);
  std::string port = std::to_string(ntohs(a.sin_port));
  COOKIE_ID cookie;
  if (client.Init("127.0.0.1", port.c_str(), nullptr, cookie) != 0) {
    return nullptr;
  }
  return server.Accept();
}

// The bus library: its BSON wrapper encodes, a registered client reassembles
// and decodes. The client's own connection (to a listener of ours) only gives
// it the cookie id that decoding puts in every record.
class OurSide {
 public:
  OurSide() : client_("BenchVertical", 1, &Count) {
    agent_ = RegisterWithOwnListener(server_, client_);
    ok_ = agent_ != nullptr;
    headers_.Append("__TypeId__", busbench::kTypeId);
    headers_.Append("amqp_correlationId", busbench::kCorrelationId);
    headers_.Done();
  }

  int64_t Run(size_t size, size_t frames, Mode mode) {
    if (!ok_) {
      return -1;
    }
    const std::vector<uint8_t> &payload = busbench::KeptPayload(size);
    // As the library's send builds a record: a fresh document, the payload
    // referenced, the pieces written with the prefix by one gathered send.
    auto encode = [this, &payload](size_t, busbench::Frame &frame) {
      doc_.reset();
      OrvZub::BSON &doc = doc_.emplace();
      doc.Append("msg_type", int64_t{4});
      doc.Append("app_type", busbench::kAppType);
      doc.Append("app_id", "orv");
      doc.Append("amqp_headers", headers_);
      doc.Append("content_type", busbench::kContentType);
      doc.Append("amqp_routing_key", busbench::kRoutingKey);
      doc.AppendRef("amqp_payload", payload.data(), payload.size());
      doc.Append("payload_len", static_cast<int64_t>(payload.size()));
      doc.Done();
      uint32_t be = htonl(static_cast<uint32_t>(doc.GetSize()));
      std::memcpy(frame.prefix, &be, 4);
      OrvZub::BsonPiece pieces[OrvZub::kBsonMaxPieces];
      size_t n = doc.Pieces(pieces);
      frame.parts.clear();
      frame.parts.push_back({frame.prefix, 4});
      for (size_t i = 0; i < n; i++) {
        frame.parts.push_back({pieces[i].data, pieces[i].len});
      }
    };
    g_delivered = 0;
    auto feed = [this](const uint8_t *p, size_t n) {
      client_.ProcessMessage(p, n);
      return g_delivered;
    };
    switch (mode) {
      case Mode::kInMemory:
        return busbench::RunInMemory(encode, feed, frames);
      case Mode::kDecodeOnly: {
        // The client reads its own connection, as the listen loop has it do.
        auto read = [this](int) {
          return client_.OnMessageReceived() < 0 ? static_cast<size_t>(-1) : g_delivered;
        };
        return busbench::RunDecodeOnly(encode, agent_->GetDescriptor(), client_.GetSocketHandle(), read, frames);
      }
      case Mode::kSocket:
        break;
    }
    return busbench::RunPipeline(encode, feed, frames);
  }

 private:
  OrvZub::ServerSocket server_;
  OrvZub::ZubLibClient client_;
  std::shared_ptr<OrvZub::Socket> agent_;
  OrvZub::BSON headers_;
  std::optional<OrvZub::BSON> doc_;  // the frame being fed
  bool ok_ = false;
};

// The libbson side, driven over a pipe.
class LibbsonSide {
 public:
  LibbsonSide() {
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      execl(BUS_LIBBSON_SIDE, BUS_LIBBSON_SIDE, static_cast<char *>(nullptr));
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    to_ = fdopen(toChild[1], "w");
    from_ = fdopen(fromChild[0], "r");
  }
  ~LibbsonSide() {
    if (to_) {
      std::fclose(to_);
    }
    if (from_) {
      std::fclose(from_);
    }
    if (pid_ > 0) {
      waitpid(pid_, nullptr, 0);
    }
  }

  int64_t Run(size_t size, size_t frames, Mode mode) {
    long long ns = -1;
    const char *command = mode == Mode::kInMemory ? "mem" : mode == Mode::kDecodeOnly ? "dec" : "run";
    if (!to_ || std::fprintf(to_, "%s %zu %zu\n", command, size, frames) < 0 ||
        std::fflush(to_) != 0 || std::fscanf(from_, "%lld", &ns) != 1) {
      return -1;
    }
    return ns;
  }

 private:
  pid_t pid_ = -1;
  FILE *to_ = nullptr;
  FILE *from_ = nullptr;
};

// About 8 MiB of frames per batch, between 8 and 2,000 frames.
size_t Batch(size_t payload) {
  size_t n = (8u << 20) / (payload + 256);
  return n < 8 ? 8 : (n > 2000 ? 2000 : n);
}

OurSide &Ours() {
  static OurSide ours;
  return ours;
}

LibbsonSide &Theirs() {
  static LibbsonSide theirs;
  return theirs;
}

// Both codecs the same way, alternating batches so that both see the same
// machine.
void RunBoth(benchmark::State &state, Mode mode) {
  OurSide &ours = Ours();
  LibbsonSide &theirs = Theirs();
  const size_t size = static_cast<size_t>(state.range(0));
  const size_t frames = Batch(size);
  double oursNs = 0;
  double theirsNs = 0;
  size_t total = 0;
  const char *name = mode == Mode::kInMemory ? "InMemory/" : mode == Mode::kDecodeOnly ? "Decode/" : "Frames/";
  benchbus::RepetitionFailure failure(state, name + std::to_string(size));
  for (auto _ : state) {
    if (failure.Failed()) {
      continue;
    }
    int64_t a = ours.Run(size, frames, mode);
    int64_t b = theirs.Run(size, frames, mode);
    if (a <= 0 || b <= 0) {
      failure.Fail(a <= 0 ? "our pipeline failed" : "the libbson pipeline failed");
      continue;
    }
    state.SetIterationTime(static_cast<double>(a) / 1e9);
    oursNs += static_cast<double>(a);
    theirsNs += static_cast<double>(b);
    total += frames;
  }
  if (failure.Report()) {
    return;
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["ours_fps"] = static_cast<double>(total) / (oursNs / 1e9);
  state.counters["libbson_fps"] = static_cast<double>(total) / (theirsNs / 1e9);
  state.counters["ratio"] = theirsNs / oursNs;
}

void BM_BusFrames(benchmark::State &state) { RunBoth(state, Mode::kSocket); }
void BM_BusCodecInMemory(benchmark::State &state) { RunBoth(state, Mode::kInMemory); }
void BM_BusDecode(benchmark::State &state) { RunBoth(state, Mode::kDecodeOnly); }

// The send path of a small frame: ZubLibClient::SendMessage of a record as
// the framework sends a reply (headers, content type, routing key, payload),
// against one plain send() of the same frame's bytes on the same connection,
// in alternating batches. The socket buffers hold a whole batch, which is
// read after it: a reader woken at every frame would charge the faster side
// more wake-ups than the slower one.
int64_t ThreadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class SendSide {
 public:
  SendSide() : client_("BenchVertical", 1, &Count) {
    agent_ = RegisterWithOwnListener(server_, client_);
    if (!agent_) {
      return;
    }
    const int room = 16 << 20;
    if (setsockopt(agent_->GetDescriptor(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0 ||
        setsockopt(client_.GetSocketHandle(), SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0) {
      return;
    }
    headers_.Append("__TypeId__", busbench::kTypeId);
    headers_.Append("amqp_correlationId", busbench::kCorrelationId);
    headers_.Done();
    ok_ = true;
  }
  ~SendSide() { client_.Close(false); }

  // Processor nanoseconds of the calling thread (its sends, the kernel's
  // work for them included, not the draining) for 'frames' sends of a
  // 'size'-byte payload, ours or plain.
  int64_t Run(size_t size, size_t frames, bool plain) {
    if (!ok_) {
      return -1;
    }
    const std::vector<uint8_t> &payload = busbench::KeptPayload(size);
    lunClientMessage msg{};
    msg.messageType = LUN_CLIENT_RPC_RESPONSE;
    msg.amqpHeaders = const_cast<bson *>(headers_.Get());
    msg.amqpContentType = busbench::kContentType;
    msg.amqpRoutingKey = busbench::kRoutingKey;
    msg.amqpPayload = payload.data();
    msg.amqpPayloadLen = static_cast<int64_t>(payload.size());
    msg.cookieId = client_.GetSocketHandle();
    const std::string session = client_.GetSessionId();
    if (plain && frameOf_ != size) {
      frame_ = FrameOf(msg, session);
      frameOf_ = size;
    }
    const int fd = msg.cookieId;  // the client's own connection
    const int64_t start = ThreadCpuNs();
    for (size_t i = 0; i < frames; i++) {
      if (plain ? send(fd, frame_.data(), frame_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame_.size())
                : client_.SendMessage(&msg, session, nullptr) < 0) {
        return -1;
      }
    }
    const int64_t ns = ThreadCpuNs() - start;
    return Drain() ? ns : -1;
  }

 private:
  // Reads what a batch wrote: loopback has it queued for the reader by the
  // time each send returns; anything still on its way is read after the
  // next batch.
  bool Drain() {
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      ssize_t n = recv(agent_->GetDescriptor(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      if (n == 0) {
        return false;
      }
    }
  }

  // The bytes our send writes for 'msg', as one block.
  std::vector<uint8_t> FrameOf(const lunClientMessage &msg, const std::string &session) {
    OrvZub::BSON doc;
    doc.Append("msg_type", static_cast<int64_t>(msg.messageType));
    doc.Append("app_type", "BenchVertical");
    doc.Append("app_id", true);
    doc.Append("amqp_headers", headers_);
    doc.Append("content_type", msg.amqpContentType);
    doc.Append("amqp_routing_key", msg.amqpRoutingKey);
    doc.Append("amqp_payload", msg.amqpPayload, static_cast<size_t>(msg.amqpPayloadLen));
    doc.Append("payload_len", msg.amqpPayloadLen);
    doc.Append("amqp-message-id", "1000000");
    doc.Append("session-id", session.c_str());
    doc.Done();
    std::vector<uint8_t> out(4 + static_cast<size_t>(doc.GetSize()));
    uint32_t be = htonl(static_cast<uint32_t>(doc.GetSize()));
    std::memcpy(out.data(), &be, 4);
    std::memcpy(out.data() + 4, doc.GetData(), static_cast<size_t>(doc.GetSize()));
    return out;
  }

  OrvZub::ServerSocket server_;
  OrvZub::ZubLibClient client_;
  std::shared_ptr<OrvZub::Socket> agent_;
  OrvZub::BSON headers_;
  std::vector<uint8_t> frame_;
  size_t frameOf_ = 0;  // the payload size of frame_
  bool ok_ = false;
};

void BM_SendPath(benchmark::State &state) {
  static SendSide side;
  const size_t size = static_cast<size_t>(state.range(0));
  const size_t frames = 2000;
  double oursNs = 0;
  double plainNs = 0;
  size_t round = 0;
  benchbus::RepetitionFailure failure(state, "SendPath/" + std::to_string(size));
  for (auto _ : state) {
    if (failure.Failed()) {
      continue;
    }
    // Turn about which goes first, so that neither always meets the
    // connections as the other left them.
    const bool plainFirst = (state.iterations() + round++) % 2 == 0;
    int64_t b = plainFirst ? side.Run(size, frames, true) : 0;
    int64_t a = side.Run(size, frames, false);
    if (!plainFirst) {
      b = side.Run(size, frames, true);
    }
    if (a <= 0 || b <= 0) {
      failure.Fail("a send failed");
      continue;
    }
    state.SetIterationTime(static_cast<double>(a) / 1e9);
    oursNs += static_cast<double>(a);
    plainNs += static_cast<double>(b);
  }
  if (failure.Report()) {
    return;
  }
  state.counters["ours_ns_per_frame"] = oursNs / static_cast<double>(frames * state.iterations());
  state.counters["plain_ns_per_frame"] = plainNs / static_cast<double>(frames * state.iterations());
  state.counters["vs_plain_send"] = plainNs / oursNs;
}

BENCHMARK(BM_SendPath)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_BusFrames)->Arg(100)->Arg(4096)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMillisecond);
// Encode, reassembly and decode alone, where the codecs' own costs show.
BENCHMARK(BM_BusCodecInMemory)->Arg(100)->Arg(4096)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMillisecond);
// Reassembly and decode of frames encoded beforehand.
BENCHMARK(BM_BusDecode)->Arg(100)->Arg(4096)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
