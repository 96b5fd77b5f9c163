// Keepalive on real timers: a keepalive after 10 s without a write, a reset
// after 12 silent ticks (30 s), and a HELLO that changes the interval. One
// controller stand-in that answers nothing but its HELLO.
#include <gtest/gtest.h>

#include "channelTestUtil.h"
#include "ctrlStandin.h"
#include "orvChannel/configuration.h"
#include "orvChannel/coreApp.h"
#include "orvChannel/ctrlConnPool.h"
#include "orvChannel/event.h"

namespace ORVChannel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Testbed::Bytes;
using Testbed::ControllerStandin;
using TestUtil::Channel;
using TestUtil::Locked;
using TestUtil::Logs;

typedef std::chrono::steady_clock Clock;

TEST(CoreAppKeepAlive, SilentControllerIsResetAndIntervalFollowsTheHello) {
  Channel &ch = Channel::Get();
  const std::string addr = "127.0.0.2";
  ControllerStandin::Options o;
  o.address = addr;
  o.answerKeepalive = false;
  o.onAccept = Testbed::HelloFrame(1, Bytes());
  ControllerStandin standin(o);
  Locked([&] {
    Configuration::SetControllerList({ConnConfig(addr, standin.Port(), "", nullptr, false)});
    CtrlConnPool::GetInstance()->RegisterAppConn(ControllerKey(addr, 0), AppKey(64, 0));
  });
  ASSERT_TRUE(ch.l2->WaitForEvents(addr, kCtrlConnReady, 1));

  // Two keepalives, 10 s apart, then the reset at the 12th silent tick.
  ASSERT_TRUE(ch.l2->WaitForEvents(addr, kCtrlConnDown, 1, milliseconds(90000)));
  Clock::time_point down = Clock::now();
  std::vector<Testbed::Frame> frames;
  for (const Testbed::Frame &f : standin.Frames()) {
    if (f.connection == 1) {
      frames.push_back(f);
    }
  }
  // Counted in ticks, not seconds: the HELLO, the keepalives of the 4th and
  // 8th ticks, and the reset on the 12th, before a third one was due.
  ASSERT_EQ(frames.size(), 3u);
  const Clock::time_point hello = frames[0].at;
  const Bytes keepalive = {0x01, 0xBA, 0xDB, 0xEE, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x02, 0x00, 0x0F, 0x00, 0x00};
  EXPECT_EQ(frames[1].bytes, keepalive);
  EXPECT_EQ(frames[2].bytes, keepalive);
  // Ticks every 2.5 s from the start of the core app, each timed from the
  // one before, so a busy machine only makes them later: the first
  // keepalive comes on the 4th tick after the HELLO was written, the next
  // 4 ticks after it, the reset on the 12th tick after the controller's
  // HELLO.
  EXPECT_GE(frames[1].at - hello, milliseconds(7300));
  EXPECT_GE(frames[2].at - frames[1].at, milliseconds(9500));
  EXPECT_GE(down - hello, milliseconds(27000));
  EXPECT_EQ(ch.l2->Events(addr)[1].reason, "keep_alive_timeout");
  EXPECT_TRUE(Logs().WaitFor("Core: no KeepAlive, connection 127.0.0.2:0 is reset by agent"));
  // The error line of the reset says why, at the default level too.
  const std::string resetLine = "Connection error with controller 127.0.0.2:0 on source port ";
  std::string reason = "(no error line)";
  for (const std::string &record : Logs().Records()) {
    if (Testbed::SyslogCollector::Message(record).rfind(resetLine, 0) == 0) {
      reason = Testbed::SyslogCollector::Param(record, "reason");
    }
  }
  EXPECT_EQ(reason, "keep_alive_timeout");

  // Back 1 s later; a HELLO with an interval of 20 s makes the ticks 5 s.
  ASSERT_TRUE(ch.l2->WaitForEvents(addr, kCtrlConnReady, 2, milliseconds(30000)));
  ASSERT_TRUE(standin.Send(Testbed::HelloFrame(1, Testbed::Tlv(3, Testbed::U16(20)))));
  EXPECT_TRUE(Logs().WaitFor("Core: reset keepAlive timer"));
  Locked([&] {
    EXPECT_EQ(CtrlConnPool::GetInstance()->GetKeepAliveInterval(), 20);
    EXPECT_EQ(CoreApp::GetInstance()->GetCheckInterval(), 5000000u);
  });
  Locked([&] { CtrlConnPool::GetInstance()->UnregisterAppConn(ControllerKey(addr, 0), AppKey(64, 0)); });
}

}  // namespace
}  // namespace ORVChannel
