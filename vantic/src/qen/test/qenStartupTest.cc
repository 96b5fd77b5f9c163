// Start-up of the encryption objects in the vantic program: the key-manager
// client always, the encryption module only with a pub/sub app.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

#include "vanticRunner.h"

namespace {

using Testbed::VanticRunner;

const char kMain[] = "/etc/dravon/orv/vantic.xml";

std::string AppXml(const std::string &name) {
  return "<app><name>" + name + "</name><enabled>true</enabled><config/></app>";
}

TEST(QenStartup, TheModuleExistsOnlyWithAPubSubApp) {
  for (bool withPigeon : {true, false}) {
    SCOPED_TRACE(withPigeon ? "with pigeon" : "without pigeon");
    VanticRunner::WriteFile("/etc/dravon/orv/controller-info.xml", "<config/>\n");
    VanticRunner::WriteFile(kMain,
                            VanticRunner::MainConfig(5, AppXml("session") + (withPigeon ? AppXml("pigeon") : "")));
    VanticRunner run;
    run.Start({"-c", kMain});
    // Reaching the loop means start-up is over, so a count of 0 below says that a line was not
    // written, not that it is still to come.
    ASSERT_GE(run.WaitForLog("Vantic daemon is looping..."), 0) << run.Stdout() << run.Stderr();
    EXPECT_EQ(run.CountLogs("[QEN]: QenKeyClient initialized!"), 1u);
    size_t module = withPigeon ? 1 : 0;
    EXPECT_EQ(run.CountLogs("start qenMain"), module);
    EXPECT_EQ(run.CountLogs("Registering receiver QenReceiver with receiver module id 2"), module);
    EXPECT_EQ(run.CountLogs("[QEN]: QenRealizer initialized"), module);
    // The key-manager client comes first.
    if (withPigeon) {
      // The results are compared as positions in the log. Both lines were counted above, so
      // neither is missing here.
      EXPECT_LT(run.WaitForLog("[QEN]: QenKeyClient initialized!", 0, 0), run.WaitForLog("start qenMain", 0, 0));
    }
  }
}

// The GCM salt is key material: a value that is not eight hexadecimal
// digits stops start-up, and neither the log nor the console shows it.
TEST(QenStartup, AGcmSaltThatIsNotEightHexDigitsStopsStartUp) {
  VanticRunner::WriteFile("/etc/dravon/orv/controller-info.xml", "<config/>\n");
  // In order: six digits after the prefix, nine digits without one, eight characters of which two
  // are not hexadecimal, and at last the valid value, which must start normally.
  for (const char *salt : {"0x5eC2e7", "5eC2e7a9b", "0x5eC2e7zz", "0x5eC2e7a9"}) {
    SCOPED_TRACE(salt);
    const bool valid = std::string(salt) == "0x5eC2e7a9";
    VanticRunner::WriteFile(kMain, VanticRunner::MainConfig(5, AppXml("session") + AppXml("pigeon"),
                                                            std::string("<qen><gcmSalt>") + salt + "</gcmSalt></qen>"));
    VanticRunner run;
    run.Start({"-c", kMain});
    if (valid) {
      ASSERT_GE(run.WaitForLog("Vantic daemon is looping..."), 0) << run.Stdout() << run.Stderr();
      EXPECT_EQ(run.CountLogs("[QEN]: QenRealizer initialized"), 1u);
    } else {
      // The status is in the raw form of wait, so WIFEXITED comes first: the exit code means
      // something only after a normal exit, and a death by signal fails the test.
      int status = run.Wait();
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_NE(WEXITSTATUS(status), 0);
      EXPECT_NE(run.Stdout().find("is invalid!"), std::string::npos) << run.Stdout();
      EXPECT_EQ(run.CountLogs("[QEN]: config.vantic.qen.gcmSalt is not eight hexadecimal digits"), 1u);
      // The refusal comes before the encryption module begins to start.
      EXPECT_EQ(run.CountLogs("start qenMain"), 0u);
    }
    // All four values contain this piece, so one search per output covers the accepted salt as
    // well as the refused ones.
    EXPECT_EQ(run.CountLogs("5eC2e7"), 0u);
    EXPECT_EQ(run.Stdout().find("5eC2e7"), std::string::npos);
    EXPECT_EQ(run.Stderr().find("5eC2e7"), std::string::npos);
  }
}

}  // namespace
