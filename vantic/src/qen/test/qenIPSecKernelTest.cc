// The IPsec agent against this machine's kernel, in a network namespace of
// its own (made in the sandbox): policies go in, and what happens to the
// SAs decides the rest. A kernel without ESP refuses them, and the agent
// must then take its policies out again; a kernel with ESP takes all four
// objects, and a delete removes them. Also the start-up flush on objects
// an "earlier run" left, and an operator's policies beside vantic's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "framework/logger.h"
#include "qen/netlink.h"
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

// A GCM policy whose first key, of SPI 0x100, holds 'key'.
QenKeyPolicy GcmPolicy(const std::string &key) {
  QenKeyPolicy policy;
  policy.id = kId;
  policy.encAlgo = KeyPolicyConfigMsg::ENC_AES_GCM_128;
  policy.macAlgo = KeyPolicyConfigMsg::MAC_ALG_SHA_256;
  QenKey first;
  first.spi = 0x100;
  first.keyData.Assign(key.data(), key.size());
  policy.keys.push_back(first);
  return policy;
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
  QenKeyPolicy policy = GcmPolicy("0123456789abcdef");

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

// Whatever the SPI that marks the outbound policy, the rollback (or the
// delete) leaves no policy and no SA in the kernel; SPI 0, whose mark
// would catch every unmarked packet between the VTEPs, is refused before
// anything is sent.
TEST_F(QenIPSecKernelTest, NothingStaysWhateverTheSpiAndSpiZeroIsRefused) {
  for (uint32_t spi : {0x1008u, 0x80000000u, 0xffffffffu, 0u}) {
    SCOPED_TRACE(spi);
    QenKeyPolicy policy = GcmPolicy("0123456789abcdef");
    policy.keys.front().spi = static_cast<int32_t>(spi);
    int result = 0;
    std::string log = Logged([&] { result = agent_->ApplyKeyPolicy(policy); });
    if (spi == 0) {
      EXPECT_EQ(result, -1);
      EXPECT_THAT(log, HasSubstr("has SPI 0, which ESP reserves"));
      EXPECT_THAT(log, Not(HasSubstr("Created ipsec")));
    } else if (result == 0) {
      EXPECT_EQ(agent_->DeleteKeyPolicy(policy), 0);
    } else {
      EXPECT_THAT(log, HasSubstr(std::string("[QEN]: Failed to create ipsec sa -1, delete resp policy ") + kId));
      EXPECT_THAT(log, Not(HasSubstr("to delete")));
    }
    EXPECT_EQ(Shell("ip xfrm policy list"), "");
    EXPECT_EQ(Shell("ip xfrm state list"), "");
  }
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

// An operator's policies for the same VTEP pair, one in vantic's inbound
// slot (ESP template, reqid 2, no mark) and one outbound under another
// mark, are there before and after a rollback and a delete.
TEST_F(QenIPSecKernelTest, RollbackAndDeleteKeepAnOperatorsPolicies) {
  Shell(
      "ip xfrm policy add src 10.0.0.2/32 dst 10.0.0.1/32 dir in tmpl proto esp reqid 2 mode transport;"
      "ip xfrm policy add src 10.0.0.1/32 dst 10.0.0.2/32 dir out tmpl proto esp spi 0x300 reqid 2 mode transport "
      "mark 0x300 mask 0xffffffff");
  const std::string before = Shell("ip xfrm policy list");
  ASSERT_THAT(before, HasSubstr("reqid 2"));
  ASSERT_THAT(before, HasSubstr("dir in"));

  QenKeyPolicy policy = GcmPolicy("0123456789abcdef0123456789abcdef");
  int result = 0;
  std::string log = Logged([&] { result = agent_->ApplyKeyPolicy(policy); });
  EXPECT_THAT(log, HasSubstr(std::string("[QEN]: Created ipsec incoming policy 167772162 167772161 ") + kId + " true"));
  if (result != 0) {
    EXPECT_THAT(log, HasSubstr(std::string("[QEN]: Failed to create ipsec sa -1, delete resp policy ") + kId));
  } else {
    EXPECT_EQ(agent_->DeleteKeyPolicy(policy), 0);
  }
  EXPECT_EQ(Shell("ip xfrm policy list"), before);

  // What an earlier life of vantic installed for the pair: its outbound
  // policy (the inbound slot is the operator's). The delete takes it and
  // nothing else; there are no SAs to delete.
  Shell(
      "ip xfrm policy add src 10.0.0.1/32 dst 10.0.0.2/32 dir out tmpl proto esp spi 0x100 reqid 1 mode transport "
      "mark 0x100 mask 0xffffffff");
  ASSERT_THAT(Shell("ip xfrm policy list"), HasSubstr("mark 0x100/0xffffffff"));
  policy.localVtep = 0x0a000001;
  policy.remoteVtep = 0x0a000002;
  log = Logged([&] { EXPECT_EQ(agent_->DeleteKeyPolicy(policy), -1); });
  EXPECT_THAT(log, HasSubstr(std::string("[QEN]: Deleted ipsec policy ") + kId));
  EXPECT_THAT(log, HasSubstr("[QEN]: Kept the ipsec incoming policy 167772162 167772161 of another IPsec user"));
  EXPECT_THAT(log, HasSubstr(std::string("[QEN]: Failed to delete ipsec sa policy ") + kId));
  EXPECT_EQ(Shell("ip xfrm policy list"), before);
}

// The kernel socket, counting the requests sent and the answer bytes read.
class CountingSocket : public NetlinkSocket {
 public:
  CountingSocket(size_t *sent, size_t *received) : sent_(sent), received_(received) {}
  int Send(const void *data, size_t size) override {
    ++*sent_;
    return NetlinkSocket::Send(data, size);
  }
  ssize_t Receive(uint8_t *buffer, size_t size, Received *received) override {
    ssize_t n = NetlinkSocket::Receive(buffer, size, received);
    if (n > 0) *received_ += static_cast<size_t>(n);
    return n;
  }

 private:
  size_t *sent_;
  size_t *received_;
};

// Beside 300 outbound policies of another IPsec user for other peers, the
// rollback (or delete) of vantic's objects reads none of them and leaves
// them all: the same requests and answer bytes as beside none.
TEST_F(QenIPSecKernelTest, RollbackAndDeleteCostTheSameBesideManyOtherPolicies) {
  agent_->Close();
  char batchPath[] = "/tmp/qen-other-policies.XXXXXX";
  int batchFd = mkstemp(batchPath);
  ASSERT_GE(batchFd, 0);
  close(batchFd);
  std::vector<size_t> sent, received;
  for (int others : {0, 300}) {
    SCOPED_TRACE(std::to_string(others) + " policies of another user");
    Shell("ip xfrm policy flush; ip xfrm state flush");
    {
      std::ofstream batch(batchPath);
      for (int i = 1; i <= others; ++i) {
        batch << "xfrm policy add src 10.0.0.1/32 dst 10.1." << i / 256 << "." << i % 256
              << "/32 dir out tmpl proto esp spi " << 0x1000 + i << " reqid 2 mode transport mark " << 0x1000 + i
              << " mask 0xffffffff\n";
      }
    }
    if (others > 0) Shell((std::string("ip -batch ") + batchPath).c_str());
    ASSERT_EQ(Count(Shell("ip xfrm policy list"), "reqid 2"), static_cast<size_t>(others));
    size_t requests = 0, bytes = 0;
    QenIPSecAgent agent(std::unique_ptr<NetlinkTransport>(new CountingSocket(&requests, &bytes)), table_);
    ASSERT_EQ(agent.Open(), 0);
    QenKeyPolicy policy = GcmPolicy("0123456789abcdef");
    if (agent.ApplyKeyPolicy(policy) == 0) {
      EXPECT_EQ(agent.DeleteKeyPolicy(policy), 0);
    }
    agent.Close();
    sent.push_back(requests);
    received.push_back(bytes);
    std::string left = Shell("ip xfrm policy list");
    EXPECT_EQ(Count(left, "reqid 2"), static_cast<size_t>(others));
    EXPECT_THAT(left, Not(HasSubstr("mark 0x100/")));
  }
  std::printf("requests %zu and %zu, answer bytes %zu and %zu beside 0 and 300 other policies\n", sent[0], sent[1],
              received[0], received[1]);
  EXPECT_EQ(sent[1], sent[0]);
  EXPECT_EQ(received[1], received[0]);
  unlink(batchPath);
}

}  // namespace
}  // namespace Vantic
