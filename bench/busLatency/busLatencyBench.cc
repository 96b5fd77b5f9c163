// Registration latency of a bus client: the time from
// lunClient_InitNETClient to the acknowledgement callback, against an agent
// that acknowledges at once (the bus-agent stand-in), measured beside a plain
// TCP round trip on loopback (connect, one small frame each way) in the same
// run. Each registration starts from an empty client table, as a program's
// first one does, and is closed after its acknowledgement.
//
// Counters: "median_ms" of the registrations, "tcp_median_ms" of the round
// trips, "ratio" the first over the second (goal for the idle host: median
// at most 2 ms). The second case opens 10,000 other TCP sockets on loopback
// first, as on a busy hypervisor, and gives "ratio_to_idle", its median over
// the idle host's of the same run (goal: at most 1.5).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "repetitionFailure.h"

#ifdef BUS_LATENCY_NETCLIENT
#include "lunNetClient.h"
#else
#include "lunClientLib.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// The stand-in as a child process: scripted on its standard input, which
// stays open for the life of the program.
class Agent {
 public:
  Agent() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
      throw std::runtime_error("pipe");
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      close(in[1]);
      close(out[0]);
      execl(ZUB_AGENT_PATH, "zubAgent", "--port", "0", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toAgent_ = in[1];
    fromAgent_ = fdopen(out[0], "r");
    char line[128];
    if (!fromAgent_ || !fgets(line, sizeof line, fromAgent_) || std::sscanf(line, "listening %d", &port_) != 1) {
      throw std::runtime_error("the bus-agent stand-in did not start");
    }
  }
  ~Agent() {
    close(toAgent_);
    fclose(fromAgent_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int toAgent_ = -1;
  FILE *fromAgent_ = nullptr;
  int port_ = 0;
};

std::mutex ackMutex;
std::condition_variable ackCond;
COOKIE_ID acked = 0;

void OnMessage(lunClientMessage *m) {
  if (m->messageType == LUN_CLIENT_REGISTRATION_ACK) {
    std::lock_guard<std::mutex> lock(ackMutex);
    acked = m->cookieId;
    ackCond.notify_one();
  }
  std::free(m->msgBuffer);
}

void StartLoop() {
  static bool started = false;
  if (!started) {
    started = true;
    std::thread(lunClient_NETEventLoop, nullptr).detach();
  }
}

// One registration until its acknowledgement; -1 on failure, with the
// reason in 'why'.
double RegisterOnce(uint16_t port, std::string &why) {
  netClientInitSettings_t settings;
  settings.port = port;
  {
    std::lock_guard<std::mutex> lock(ackMutex);
    acked = 0;
  }
  auto start = Clock::now();
  COOKIE_ID c = -2024;
  // Only the first call can meet a loop that has not made its table yet.
  while (c == -2024) {
    c = lunClient_InitNETClient_Custom("orv", "LatencyVertical", 1, nullptr, &OnMessage, &settings);
  }
  if (c < 0) {
    why = "registration returned " + std::to_string(c);
    return -1;
  }
  bool got;
  {
    std::unique_lock<std::mutex> lock(ackMutex);
    got = ackCond.wait_for(lock, std::chrono::seconds(12), [c] { return acked == c; });
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  lunClient_CloseClient(c);
  if (!got) {
    why = "no acknowledgement within 12 s";
    return -1;
  }
  return ms;
}

// A loopback listener that answers every 4-byte frame with one of its own.
class EchoServer {
 public:
  EchoServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      throw std::runtime_error("echo listener");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(listener_, nullptr, nullptr);
        if (c < 0) {
          return;
        }
        uint8_t frame[4];
        if (recv(c, frame, sizeof frame, MSG_WAITALL) == static_cast<ssize_t>(sizeof frame)) {
          (void)!send(c, frame, sizeof frame, MSG_NOSIGNAL);
        }
        close(c);
      }
    });
  }
  ~EchoServer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  int listener_;
  uint16_t port_;
  std::thread thread_;
};

double RoundTripOnce(uint16_t port) {
  auto start = Clock::now();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint8_t frame[4] = {0, 0, 0, 0};
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            send(fd, frame, sizeof frame, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof frame) &&
            recv(fd, frame, sizeof frame, MSG_WAITALL) == static_cast<ssize_t>(sizeof frame);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  close(fd);
  return ok ? ms : -1;
}

double Median(std::vector<double> v) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Agent &TheAgent() {
  static Agent agent;
  return agent;
}

// The median of the idle host's registrations in this run, for the ratio of
// the busy host's; 0 until measured.
double idleMedianMs = 0;

// Connected pairs over loopback holding 'count' TCP sockets open in this
// network namespace, as the connections of a busy hypervisor. Their
// descriptors sit above the select() limit, where they leave the bus
// client's own sockets below it.
class OtherSockets {
 public:
  explicit OtherSockets(int count) {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
      throw std::runtime_error("getrlimit");
    }
    const rlim_t want = static_cast<rlim_t>(kFirstFd + count + 64);
    if (limit.rlim_cur < want) {
      limit.rlim_cur = std::min(want, limit.rlim_max);
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      throw std::runtime_error("loopback listener for the other sockets");
    }
    for (int i = 0; i + 1 < count; i += 2) {
      int client = socket(AF_INET, SOCK_STREAM, 0);
      if (client < 0 || connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        throw std::runtime_error("connect " + std::to_string(i) + ": " + std::strerror(errno));
      }
      int server = accept(listener, nullptr, nullptr);
      if (server < 0) {
        throw std::runtime_error("accept " + std::to_string(i) + ": " + std::strerror(errno));
      }
      Keep(client);
      Keep(server);
    }
    close(listener);
  }
  ~OtherSockets() {
    for (int fd : fds_) {
      close(fd);
    }
  }
  size_t Count() const { return fds_.size(); }

 private:
  static const int kFirstFd = 2048;

  void Keep(int fd) {
    int high = fcntl(fd, F_DUPFD_CLOEXEC, kFirstFd);
    close(fd);
    if (high < 0) {
      throw std::runtime_error(std::string("moving a socket above the select() limit: ") + std::strerror(errno));
    }
    fds_.push_back(high);
  }

  std::vector<int> fds_;
};

// 'Iterations' registrations; their median into 'busMedian' and that of the
// plain round trips into 'tcpMedian'. False, with 'why', on a failure.
bool MeasureRegistrations(benchmark::State &state, benchbus::RepetitionFailure &failure, double &busMedian,
                          double &tcpMedian) {
  static EchoServer echo;
  std::vector<double> bus, tcp;
  for (auto _ : state) {
    if (failure.Failed()) {
      continue;
    }
    std::string why = "the TCP round trip failed";
    double b = RegisterOnce(static_cast<uint16_t>(TheAgent().Port()), why);
    double t = RoundTripOnce(echo.Port());
    if (b < 0 || t < 0) {
      failure.Fail(why);
      continue;
    }
    bus.push_back(b);
    tcp.push_back(t);
    state.SetIterationTime(b / 1000.0);
  }
  if (failure.Report()) {
    return false;
  }
  busMedian = Median(bus);
  tcpMedian = Median(tcp);
  return true;
}

void BM_RegistrationToAck(benchmark::State &state) {
  signal(SIGPIPE, SIG_IGN);
  TheAgent();
  StartLoop();
  benchbus::RepetitionFailure failure(state, "RegistrationToAck");
  double busMedian = 0;
  double tcpMedian = 0;
  if (!MeasureRegistrations(state, failure, busMedian, tcpMedian)) {
    return;
  }
  idleMedianMs = busMedian;
  state.counters["median_ms"] = busMedian;
  state.counters["tcp_median_ms"] = tcpMedian;
  state.counters["ratio"] = tcpMedian > 0 ? busMedian / tcpMedian : 0;
}

// The same with range(0) other TCP sockets open; "ratio_to_idle" is the
// median over that of BM_RegistrationToAck in this run (goal: at most 1.5).
void BM_RegistrationToAckBesideOtherSockets(benchmark::State &state) {
  signal(SIGPIPE, SIG_IGN);
  TheAgent();
  StartLoop();
  const int count = static_cast<int>(state.range(0));
  benchbus::RepetitionFailure failure(state, "RegistrationToAckBesideOtherSockets/" + std::to_string(count));
  static std::unique_ptr<OtherSockets> others;
  if (!others && !failure.Failed()) {
    try {
      others = std::make_unique<OtherSockets>(count);
    } catch (const std::exception &e) {
      failure.Fail(e.what());
    }
  }
  double busMedian = 0;
  double tcpMedian = 0;
  if (!MeasureRegistrations(state, failure, busMedian, tcpMedian)) {
    return;
  }
  state.counters["median_ms"] = busMedian;
  state.counters["idle_median_ms"] = idleMedianMs;
  state.counters["other_sockets"] = static_cast<double>(others->Count());
  state.counters["ratio_to_idle"] = idleMedianMs > 0 ? busMedian / idleMedianMs : 0;
}

// A handful of registrations suffices for a median; the slow loop took up
// to seconds each.
BENCHMARK(BM_RegistrationToAck)->UseManualTime()->Iterations(25)->Unit(benchmark::kMillisecond);
// After the idle case, whose median it is compared with.
BENCHMARK(BM_RegistrationToAckBesideOtherSockets)
    ->Arg(10000)
    ->UseManualTime()
    ->Iterations(25)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
