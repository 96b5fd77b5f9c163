// orva's client started before the bus agent: it keeps trying every 5 s
// without an error line and registers soon after the agent appears (in
// the sandbox).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Logger.h"
#include "OrvManager.h"
#include "ZubClient.h"
#include "orvaLogLines.h"
#include "zubAgentStandIn.h"

TEST(LateAgent, RegistersWithinFiveSecondsOfTheAgent) {
  zubtest::LogCapture capture;
  orv::Logger::logLevel = orv::LVL_TRIVIA;
  OrvManager::Init(false);
  ZubClient::GetInstance()->Open();
  std::this_thread::sleep_for(std::chrono::seconds(12));
  auto start = std::chrono::steady_clock::now();
  orvtest::ZubAgentStandIn agent;
  int conn = agent.ConnOf("SwitchingVertical", 7000);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_GE(conn, 0);
  EXPECT_LT(took, 5.5);
  EXPECT_GE(orvatest::LinesWith("connecting to zub return cookie").size(), 2u);
  for (const auto &l : orvatest::LinesWith("errorCode=")) {
    EXPECT_NE(0u, orvatest::Param(l, "subcomp").find("ORVA[")) << "orva logs no error: " << l;
  }
  ZubClient::GetGlobalIOService().stop();
  ZubClient::StopGlobalIoThread();
  ZubClient::GetInstance()->DisconnectZub();
}
