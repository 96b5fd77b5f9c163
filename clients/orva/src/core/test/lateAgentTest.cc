// orva's client started before the bus agent: it keeps trying every 5 s
// without an error line, says so once at warning level, and registers by its next try after the agent
// appears (in the sandbox).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Logger.h"
#include "OrvManager.h"
#include "ZubClient.h"
#include "orvaLogLines.h"
#include "zubAgentStandIn.h"

TEST(LateAgent, RegistersByTheNextTryAfterTheAgent) {
  zubtest::LogCapture capture;
  orv::Logger::logLevel = orv::LVL_TRIVIA;
  OrvManager::Init(false);
  ZubClient::GetInstance()->Open();
  std::this_thread::sleep_for(std::chrono::seconds(12));
  size_t failedBefore = orvatest::LinesWith("connecting to zub return cookie").size();
  orvtest::ZubAgentStandIn agent;
  int conn = agent.ConnOf("SwitchingVertical", 30000);
  ASSERT_GE(conn, 0);
  EXPECT_GE(failedBefore, 2u);
  // At most the try already under way as the agent came up fails; the
  // next one registers.
  EXPECT_LE(orvatest::LinesWith("connecting to zub return cookie").size(), failedBefore + 1);
  auto retries = orvatest::LinesWith("ScheduleTimer after");
  EXPECT_FALSE(retries.empty());
  for (const auto &l : retries) {
    EXPECT_NE(std::string::npos, l.find("ScheduleTimer after 5000000 microseconds")) << l;
  }
  // The missing agent is told once, at warning level, with the library's
  // error for a refused connection, not at every try.
  auto told = orvatest::LinesWith("The bus agent at 127.0.0.1:9002 refused the registration: error -2001 (the "
                                  "connection could not be made, or failed while registering); retrying every 5 s");
  ASSERT_EQ(1u, told.size());
  EXPECT_EQ("WARN", orvatest::Param(told[0], "level"));
  for (const auto &l : orvatest::LinesWith("errorCode=")) {
    EXPECT_NE(0u, orvatest::Param(l, "subcomp").find("ORVA[")) << "orva logs no error: " << l;
  }
  ZubClient::GetGlobalIOService().stop();
  ZubClient::StopGlobalIoThread();
  ZubClient::GetInstance()->DisconnectZub();
}
