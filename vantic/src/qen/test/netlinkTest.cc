// One request and its acknowledgement through a fake kernel: what is
// skipped on the way, what fails, and the attribute bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "framework/logger.h"
#include "netlinkFakeKernel.h"
#include "qen/netlink.h"
#include "qenTestLog.h"

namespace Vantic {
namespace {

using test::FakeKernel;
using test::NetlinkBytes;
using testing::HasSubstr;
using testing::Not;

class NetlinkTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Logger::outputToConsole = true;
    Logger::logLevel = LVL_VERBOSE;
  }
  int Request(std::string *log, NetlinkTransport &transport) {
    NetlinkMessage request(XFRM_MSG_NEWPOLICY, sizeof(xfrm_userpolicy_info));
    int result = 0;
    *log = Logged([&] { result = NetlinkRequest(transport, request); });
    return result;
  }
  FakeKernel kernel_;
};

TEST_F(NetlinkTest, SkipsWhatIsNotTheKernelsAnswerToThisRequest) {
  const uint32_t seq = NetlinkNextSeq();
  nlmsghdr other{16, XFRM_MSG_NEWPOLICY, 0, seq + 100, 0};
  nlmsghdr ours{16, XFRM_MSG_NEWPOLICY, 0, FakeKernel::kRequestSeq, 0};
  // Another request's refusal, then a message of another type for this one.
  kernel_.before = {test::ErrorBytes(other, -ENOENT), NetlinkBytes(XFRM_MSG_NEWSA, FakeKernel::kRequestSeq, "x", 1)};
  std::string log;
  EXPECT_EQ(Request(&log, kernel_), 0);
  EXPECT_EQ(Count(log, "[QEN]: Unexpected reply!!!"), 1u);
  EXPECT_THAT(log, Not(HasSubstr("NETLINK answers")));

  // A refusal from a sender that is not the kernel counts for nothing; the
  // kernel's own ack behind it does.
  kernel_.before = {test::ErrorBytes(ours, -EPERM)};
  kernel_.noiseSender = 777;
  EXPECT_EQ(Request(&log, kernel_), 0);
  EXPECT_THAT(log, Not(HasSubstr("NETLINK answers")));
  ASSERT_EQ(kernel_.requests.size(), 2u);
  EXPECT_EQ(test::ParseRequest(kernel_.requests[0]).header.nlmsg_seq, seq);
  EXPECT_EQ(test::ParseRequest(kernel_.requests[1]).header.nlmsg_seq, seq + 1);
  EXPECT_EQ(test::ParseRequest(kernel_.requests[1]).header.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
}

TEST_F(NetlinkTest, Failures) {
  std::string log;
  kernel_.errors = {ENOENT};
  errno = 0;
  EXPECT_EQ(Request(&log, kernel_), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_THAT(log, HasSubstr("[QEN]: NETLINK answers: No such file or directory"));

  // A datagram cut short holds a length beyond its end.
  kernel_.before = {NetlinkBytes(XFRM_MSG_NEWSA, FakeKernel::kRequestSeq, std::string(20000, 'x').data(), 20000)};
  EXPECT_EQ(Request(&log, kernel_), -1);
  EXPECT_THAT(log, HasSubstr("[QEN]: Truncated message"));

  // A closed socket fails at the send; a kernel that goes quiet at the
  // receive.
  NetlinkSocket closed;
  const uint32_t seq = NetlinkNextSeq();
  EXPECT_EQ(Request(&log, closed), -1);
  EXPECT_THAT(log, HasSubstr("[QEN]: Failed to send msg to netlink Bad file descriptor 9"));
  EXPECT_EQ(NetlinkNextSeq(), seq + 1);
  struct Quiet : FakeKernel {
    int Send(const void *, size_t) override { return 0; }
  } quiet;
  EXPECT_EQ(Request(&log, quiet), -1);
  EXPECT_THAT(log, HasSubstr("[QEN]: EOF on netlink"));
}

TEST_F(NetlinkTest, AttributesStayWithinTheirBound) {
  NetlinkMessage request(XFRM_MSG_DELSA, sizeof(xfrm_usersa_id));
  EXPECT_EQ(request.size(), 40u);
  xfrm_mark mark{1, 2};
  EXPECT_EQ(request.AddAttribute(512, XFRMA_MARK, &mark, sizeof mark), 0);
  EXPECT_EQ(request.size(), 52u);
  // Three bytes of payload take four.
  EXPECT_EQ(request.AddAttribute(512, XFRMA_SRCADDR, "abc", 3), 0);
  EXPECT_EQ(request.size(), 60u);
  std::string log = Logged([&] { EXPECT_EQ(request.AddAttribute(64, XFRMA_SRCADDR, "abc", 3), -1); });
  EXPECT_THAT(log, HasSubstr("[QEN]: addattr ERROR: message exceeded bound of 64 8 60 60"));
  EXPECT_EQ(request.size(), 60u);
  std::string big(4096, 'k');
  EXPECT_EQ(request.AddAttribute(1u << 20, XFRMA_ALG_AEAD, big.data(), static_cast<int>(big.size())), -1);
  EXPECT_EQ(request.size(), 60u);
}

}  // namespace
}  // namespace Vantic
