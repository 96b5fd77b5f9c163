// Frames through the orv-agent link over its 4096-byte socket buffers: the
// agent writing to a peer that reads as fast as it can, and a peer writing
// frames that the link cuts out and hands to its handler.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "../linkBenchMain.h"
#include "dpMsg/dpMsg.h"
#include "framework/logger.h"
#include "framework/orvaDPLink.h"

namespace {

using Vantic::DataplaneLink;
using Vantic::OrvaDPLink;

// One listening socket in a folder of its own; accepts one connection.
class Peer {
 public:
  Peer() {
    char tmpl[] = "/tmp/orv-links-bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      return;
    }
    path_ = std::string(tmpl) + "/orva_link";
    listenFd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (listenFd_ >= 0 &&
        (bind(listenFd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 || listen(listenFd_, 1) != 0)) {
      close(listenFd_);
      listenFd_ = -1;
    }
  }
  bool ok() const { return listenFd_ >= 0; }
  const std::string &Path() const { return path_; }
  int Accept() { return ok() ? accept(listenFd_, nullptr, nullptr) : -1; }

 private:
  std::string path_;
  int listenFd_ = -1;
};

// A link connected to a peer socket, built once per benchmark: opened links
// keep two threads each for good.
struct Rig {
  Peer peer;
  boost::intrusive_ptr<OrvaDPLink> link;
  int fd = -1;
  std::atomic<uint64_t> received{0};  // frames handed to the link's handler
  std::atomic<uint64_t> peerRead{0};  // bytes the peer has read
  std::atomic<uint64_t> wanted{0};    // frames the peer is to have written
  std::string frame;

  Rig() {
    if (!peer.ok()) {
      return;
    }
    link.reset(new OrvaDPLink(
        peer.Path(), [this](const unsigned char *, int) { ++received; },
        [](DataplaneLink *, DataplaneLink::LinkStatus) {}, DataplaneLink::CheckHandler()));
    link->Open();
    fd = peer.Accept();
  }
  bool ok() const { return fd >= 0; }
};

// The peer reads everything the link writes.
Rig &SendRig() {
  static Rig *rig = [] {
    Rig *r = new Rig;
    if (!r->ok()) {
      return r;
    }
    std::thread([r] {
      char buf[65536];
      ssize_t n;
      while ((n = recv(r->fd, buf, sizeof buf, 0)) > 0) {
        r->peerRead += static_cast<uint64_t>(n);
      }
    }).detach();
    return r;
  }();
  return *rig;
}

// The peer writes rig.frame until it has written 'wanted' frames.
Rig &ReceiveRig() {
  static Rig *rig = [] {
    Rig *r = new Rig;
    if (!r->ok()) {
      return r;
    }
    std::thread([r] {
      uint64_t written = 0;
      for (;;) {
        if (written >= r->wanted) {
          std::this_thread::yield();
          continue;
        }
        if (send(r->fd, r->frame.data(), r->frame.size(), MSG_NOSIGNAL) < 0) {
          return;
        }
        ++written;
      }
    }).detach();
    return r;
  }();
  return *rig;
}

void BM_SendFrames(benchmark::State &state) {
  const size_t payload = static_cast<size_t>(state.range(0));
  Rig &rig = SendRig();
  if (!rig.ok()) {
    state.SkipWithError("no link to a peer");
    return;
  }
  uint64_t target = rig.peerRead;
  for (auto _ : state) {
    uint8_t *frame = DpMsgNew(DP_MSG_GENERAL, payload);
    rig.link->SendMsg(frame, static_cast<int>(kDpMsgHdrLen + payload));
    target += kDpMsgHdrLen + payload;
  }
  while (rig.peerRead < target) {
    std::this_thread::yield();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kDpMsgHdrLen + payload)));
}
BENCHMARK(BM_SendFrames)->Arg(0)->Arg(200)->Arg(4096)->Arg(70000)->UseRealTime();

void BM_ReceiveFrames(benchmark::State &state) {
  const size_t payload = static_cast<size_t>(state.range(0));
  Rig &rig = ReceiveRig();
  if (!rig.ok()) {
    state.SkipWithError("no link to a peer");
    return;
  }
  // The peer is idle between runs (it has written all it was asked for).
  while (rig.received < rig.wanted) {
    std::this_thread::yield();
  }
  rig.frame.assign(kDpMsgHdrLen + payload, 'p');
  DpMsgHdrSet(&rig.frame[0], DP_MSG_GENERAL, static_cast<uint32_t>(rig.frame.size()));
  uint64_t n = rig.wanted;
  for (auto _ : state) {
    rig.wanted = ++n;
    while (rig.received < n) {
      std::this_thread::yield();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kDpMsgHdrLen + payload)));
}
BENCHMARK(BM_ReceiveFrames)->Arg(0)->Arg(200)->Arg(4096)->Arg(70000)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  Vantic::Logger::logLevel = Vantic::LVL_ERROR;
  Vantic::Logger::outputToConsole = false;
  benchlinks::RunWithLinks(argc, argv, 64);
}
