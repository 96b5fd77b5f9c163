// The IPsec agent against this machine's kernel, in a network namespace of
// its own (made in the sandbox): policies go in, and what happens to the
// SAs decides the rest. A kernel without ESP refuses them, and the agent
// must then take its policies out again; a kernel with ESP takes all four
// objects, and a delete removes them. Also the start-up flush on objects
// an "earlier run" left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdio>
#include <string>

#include "framework/logger.h"
#include "qen/qenIPSecAgent.h"
#include "qen_common.pb.h"
#include "qenTestL2.h"
#include "qenTestLog.h"
#include "stateCache/stateCacheL2Table.h"

namespace Vantic {
namespace {

using com::dravon::orv::qen::KeyPolicyConfigMsg;
using testing::HasSubstr;
using testing::Not;

const char kId[] = "00000000-0000-0007-0000-000000000008";

// The output of a fixed command line (no outside input reaches it).
std::string Shell(const char *command) {
  std::string out;
  FILE *pipe = popen(command, "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

class QenIPSecKernelTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Logger::outputToConsole = true;
    Logger::logLevel = LVL_VERBOSE;
    // A namespace of this test's own: nothing else's XFRM state is in it.
    ownNamespace_ = unshare(CLONE_NEWNET) == 0;
  }
  void SetUp() override {
    if (!ownNamespace_) {
      // Never the XFRM state of the namespace it was started in.
      FAIL() << "no network namespace of its own (root needed)";
    }
    Shell("ip xfrm policy flush; ip xfrm state flush");
    table_ = new StateCacheL2Table;
    table_->AtomicUpdateLocalL2CacheByOrvL2(Vtep(0x0a000001), true);
    table_->AtomicUpdateRemoteL2CacheByOrvL2(Vtep(0x0a000002), true, false);
    agent_.reset(new QenIPSecAgent(nullptr, table_));
    std::string log = Logged([&] { ASSERT_EQ(agent_->Open(), 0); });
    EXPECT_THAT(log, HasSubstr("[QEN]: Opened netlink socket for qen "));
  }
  void TearDown() override {
    if (agent_) agent_->Close();
  }

  static bool ownNamespace_;

  boost::intrusive_ptr<StateCacheL2Table> table_;
  std::unique_ptr<QenIPSecAgent> agent_;
};

bool QenIPSecKernelTest::ownNamespace_ = false;

TEST_F(QenIPSecKernelTest, ApplyAndItsRollbackOrDelete) {
  QenKeyPolicy policy;
  policy.id = kId;
  policy.encAlgo = KeyPolicyConfigMsg::ENC_AES_GCM_128;
  policy.macAlgo = KeyPolicyConfigMsg::MAC_ALG_SHA_256;
  QenKey key;
  key.spi = 0x100;
  key.keyData.Assign("0123456789abcdef", 16);
  policy.keys.push_back(key);

  int result = 0;
  std::string log = Logged([&] { result = agent_->ApplyKeyPolicy(policy); });
  EXPECT_THAT(log, HasSubstr(std::string("[QEN]: Created ipsec outgoing policy 167772161 167772162 ") + kId));
  EXPECT_THAT(log,
              HasSubstr(std::string("[QEN]: Created ipsec incoming policy 167772162 167772161 ") + kId + " false"));
  if (result != 0) {
    // No ESP in this kernel: the SA is refused and the policies go again.
    std::printf("this kernel refuses ESP SAs: checking the rollback\n");
    EXPECT_THAT(log, HasSubstr("[QEN]: Failed to create outgoing ipsec sa -1"));
    EXPECT_THAT(log, HasSubstr(std::string("[QEN]: Failed to create ipsec sa -1, delete resp policy ") + kId));
    EXPECT_THAT(Shell("ip xfrm policy list"), Not(HasSubstr("mark 0x100")));
    EXPECT_EQ(Shell("ip xfrm policy list"), "");
    return;
  }
  std::printf("this kernel accepts ESP SAs: checking the whole road\n");
  EXPECT_THAT(Shell("ip xfrm policy list"), HasSubstr("mark 0x100/0xffffffff"));
  std::string states = Shell("ip xfrm state list");
  EXPECT_EQ(Count(states, "rfc4106(gcm(aes))"), 2u);
  EXPECT_THAT(log, HasSubstr("[QEN]: Applied key policies count = 1"));
  log = Logged([&] { EXPECT_EQ(agent_->DeleteKeyPolicy(policy), 0); });
  EXPECT_EQ(Shell("ip xfrm policy list"), "");
  EXPECT_EQ(Shell("ip xfrm state list"), "");
}

TEST_F(QenIPSecKernelTest, StartUpFlushTakesOnlyOurObjects) {
  Shell(
      "ip xfrm policy add src 10.0.0.1/32 dst 10.0.0.2/32 dir out tmpl proto esp spi 0x100 reqid 1 mode transport "
      "mark 0x100 mask 0xffffffff;"
      "ip xfrm policy add src 10.0.0.2/32 dst 10.0.0.1/32 dir in;"
      "ip xfrm policy add src 10.0.0.1/32 dst 10.0.0.9/32 dir out tmpl proto esp spi 0x200 reqid 2 mode transport "
      "mark 0x200 mask 0xffffffff");
  ASSERT_THAT(Shell("ip xfrm policy list"), HasSubstr("mark 0x100/0xffffffff"));
  std::string log = Logged([&] { EXPECT_EQ(agent_->DeleteAllKeyPolicies(), 0); });
  EXPECT_THAT(log, HasSubstr("[QEN]: Flushed 2 ipsec policies and 0 ipsec sas of an earlier run"));
  std::string left = Shell("ip xfrm policy list");
  EXPECT_THAT(left, Not(HasSubstr("mark 0x100")));
  EXPECT_THAT(left, Not(HasSubstr("dir in")));
  EXPECT_THAT(left, HasSubstr("mark 0x200/0xffffffff"));
}

}  // namespace
}  // namespace Vantic
