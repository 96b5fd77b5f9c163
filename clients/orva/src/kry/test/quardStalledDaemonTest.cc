// The host-daemon socket server against a daemon that sends requests and
// never reads a reply: once the replies fill the socket, shutdown must
// still end the server, and the reply that could not be written is logged;
// a worker that never finishes its request does not hold shutdown either.
// Its own program: the server shuts down once per process.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <cstdio>
#include <thread>
#include <vector>

#include "Logger.h"
#include "QuardHandler.h"
#include "fakeQuard.h"
#include "orvaLogLines.h"

namespace {

TEST(QuardStalledDaemon, ShutdownEndsWhileRepliesCannotBeWritten) {
  signal(SIGPIPE, SIG_IGN);
  orv::Logger::logLevel = orv::LVL_INFO;
  zubtest::LogCapture capture;
  ASSERT_EQ(0, pipe(fdShutdown));
  krytest::FakeDaemon daemon;
  QuardHandler *h = QuardHandler::GetInstance();
  h->Start();
  ASSERT_TRUE(daemon.Accept(10000));
  // One worker never comes back from its request: shutdown leaves it.
  h->SetServeHookForTest([](const VifRequest &r) {
    while (r._opId == "stuck-1") sleep(1000);
  });
  h->AddNewRequest(std::make_shared<VifRequest>("stuck-1", "lp", "ls", "tz"));

  // Far more requests than the socket can hold replies for; sent whole and
  // in order on a thread of their own, so that a message is never left
  // half sent while the agent still reads.
  std::vector<uint8_t> stream;
  for (int i = 0; i < 20000; i++) {
    uint8_t head[OpaqueNetworkMsg::kSize];
    EncodeOpaqueNetworkMsg(krytest::Msg(ADD_NETWORK, 0, "op-" + std::to_string(i)), head);
    stream.insert(stream.end(), head, head + sizeof head);
  }
  std::atomic<size_t> sent{0};
  std::atomic<bool> stopSending{false};
  std::thread sender([&] {
    while (sent < stream.size() && !stopSending) {
      pollfd p{daemon.Fd(), POLLOUT, 0};
      if (poll(&p, 1, 100) != 1) continue;
      ssize_t n = send(daemon.Fd(), stream.data() + sent, stream.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        break;
      }
    }
  });

  // The agent is stuck once neither its reading nor its replies move for a
  // few seconds with replies waiting unread.
  int unread = 0, still = 0;
  size_t lastSent = 0;
  for (int i = 0; i < 1200 && still < 30; i++) {
    usleep(100000);
    int now = 0;
    ioctl(daemon.Fd(), FIONREAD, &now);
    still = (now > 0 && now == unread && sent == lastSent) ? still + 1 : 0;
    unread = now;
    lastSent = sent;
  }
  ASSERT_GE(still, 30) << "the agent never filled the socket with replies";
  ASSERT_LT(sent.load(), stream.size());

  char one = 1;
  ASSERT_EQ(1, write(fdShutdown[1], &one, 1));
  std::atomic<bool> ended{false};
  std::thread joiner([&] {
    h->Join();
    ended = true;
  });
  for (int i = 0; i < 900 && !ended; i++) usleep(100000);
  if (!ended) {
    ADD_FAILURE() << "the server did not end within 90 s of shutdown";
    fflush(stdout);
    // The server's threads are stuck for good: end here rather than hang.
    _exit(1);
  }
  joiner.join();
  stopSending = true;
  sender.join();
  EXPECT_EQ(1u, orvatest::LinesWith("QuardHandler ended").size());
  EXPECT_EQ(0, h->PoolSize());
  EXPECT_FALSE(orvatest::LinesWith("errorCode=\"ZUB42069\"").empty());
  EXPECT_EQ(1u, orvatest::LinesWith("errorCode=\"ZUB42070\"").size());
}

}  // namespace
