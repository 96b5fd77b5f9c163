// Start-up of the encryption objects in the vantic program: the key-manager
// client always, the encryption module only with a pub/sub app.
#include <gtest/gtest.h>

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
    ASSERT_GE(run.WaitForLog("Vantic daemon is looping..."), 0) << run.Stdout() << run.Stderr();
    EXPECT_EQ(run.CountLogs("[QEN]: QenKeyClient initialized!"), 1u);
    size_t module = withPigeon ? 1 : 0;
    EXPECT_EQ(run.CountLogs("start qenMain"), module);
    EXPECT_EQ(run.CountLogs("Registering receiver QenReceiver with receiver module id 2"), module);
    EXPECT_EQ(run.CountLogs("[QEN]: QenRealizer initialized"), module);
    // The key-manager client comes first.
    if (withPigeon) {
      EXPECT_LT(run.WaitForLog("[QEN]: QenKeyClient initialized!", 0, 0), run.WaitForLog("start qenMain", 0, 0));
    }
  }
}

}  // namespace
