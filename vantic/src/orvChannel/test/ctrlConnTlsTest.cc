// Controller connections over TLS: the host's certificate files, the
// controller's pinned certificate and the reasons of every failure. The
// cases run side by side, one controller stand-in per address.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include "channelTestUtil.h"
#include "ctrlStandin.h"
#include "orvChannel/configuration.h"
#include "orvChannel/ctrlConnPool.h"
#include "orvChannel/event.h"

namespace ORVChannel {
namespace {

using std::chrono::milliseconds;
using Testbed::Bytes;
using Testbed::ControllerStandin;
using TestUtil::Channel;
using TestUtil::Locked;
using TestUtil::Logs;

typedef std::chrono::steady_clock Clock;

// Gives null when the file cannot be opened or holds no PEM certificate. In the list below null
// stands for a missing controller certificate, so a failed load would turn one case into another.
X509 *LoadCert(const std::string &file) {
  FILE *f = std::fopen(file.c_str(), "r");
  X509 *cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) {
    std::fclose(f);
  }
  return cert;
}

std::string Reason(const std::string &address) {
  std::string reason;
  Locked([&] { reason = CtrlConnPool::GetInstance()->GetDisconnectReason(ControllerKey(address, 0)); });
  return reason;
}

// Looks every 100 ms, up to 300 times, and lets go of the channel lock between looks so that the
// connection attempts can proceed.
bool WaitForReason(const std::string &address, const std::string &reason) {
  for (int i = 0; i < 300; ++i) {
    if (Reason(address) == reason) {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  return false;
}

TEST(CtrlConnTls, PinnedCertificatesAndTheReasonsOfFailure) {
  Channel &ch = Channel::Get();
  std::string dir = Testbed::MakeTempDir();
  std::string ctrlCert, ctrlKey, otherCert, otherKey, hostCert, hostKey;
  ASSERT_TRUE(Testbed::MakeCertificate(dir, "controller", &ctrlCert, &ctrlKey));
  ASSERT_TRUE(Testbed::MakeCertificate(dir, "other", &otherCert, &otherKey));
  ASSERT_TRUE(Testbed::MakeCertificate(dir, "host", &hostCert, &hostKey));

  auto tls = [&](const std::string &address) {
    ControllerStandin::Options o;
    o.address = address;
    o.certFile = ctrlCert;
    o.keyFile = ctrlKey;
    o.requestClientCert = true;
    o.onAccept = Testbed::HelloFrame(1, Bytes());
    return std::unique_ptr<ControllerStandin>(new ControllerStandin(o));
  };
  const std::string noHost = "127.0.0.2", noCert = "127.0.0.3", pinned = "127.0.0.4", mismatch = "127.0.0.5";
  std::unique_ptr<ControllerStandin> noHostSide = tls(noHost), noCertSide = tls(noCert), pinnedSide = tls(pinned),
                                     mismatchSide = tls(mismatch);
  std::vector<ConnConfig> list;
  list.emplace_back(noHost, noHostSide->Port(), "", LoadCert(ctrlCert), true);
  list.emplace_back(noCert, noCertSide->Port(), "", nullptr, true);
  list.emplace_back(pinned, pinnedSide->Port(), "", LoadCert(ctrlCert), true);
  list.emplace_back(mismatch, mismatchSide->Port(), "", LoadCert(otherCert), true);
  Locked([&] { Configuration::SetControllerList(list); });

  // Created before the host's files were given: it keeps having no
  // context, also after they are.
  Locked([&] { CtrlConnPool::GetInstance()->RegisterAppConn(ControllerKey(noHost, 0), AppKey(64, 0)); });
  const std::string hostMissing = "Host certificate does not exist, need to restart vantic to create local certificate";
  EXPECT_TRUE(Logs().WaitFor(hostMissing, "LCP00023"));
  EXPECT_EQ(Reason(noHost), "incomplete_host_cert");

  bool ok = true;
  // The key file does not exist, so the pool reports failure and logs it; the usable pair is set
  // right after.
  Locked([&] { ok = CtrlConnPool::GetInstance()->SetHostCertFiles(dir + "/absent.pem", hostCert); });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(Logs().WaitForPrefix("Create SSL context from file failed: "));
  Locked([&] { Configuration::SetHostCertFiles(hostKey, hostCert); });

  Clock::time_point start = Clock::now();
  for (const std::string &a : {noCert, pinned, mismatch}) {
    Locked([&] { CtrlConnPool::GetInstance()->RegisterAppConn(ControllerKey(a, 0), AppKey(64, 0)); });
  }

  // The pinned certificate matches: TLS, HELLOs, ready.
  ASSERT_TRUE(ch.l2->WaitForEvents(pinned, kCtrlConnReady, 1));
  EXPECT_TRUE(Logs().WaitFor("certificate verifying successfully"));
  EXPECT_EQ(pinnedSide->Handshakes(), 1u);
  // The first frame read through TLS is the agent's HELLO, protocol 1.
  EXPECT_TRUE(pinnedSide->WaitFor(
      [](const std::vector<Testbed::Frame> &f) { return !f.empty() && f[0].ProtocolId() == 1; }, milliseconds(30000)));

  // Another certificate than the pinned one.
  EXPECT_TRUE(Logs().WaitFor("certificate verifying failed", "LCP00107"));
  EXPECT_TRUE(WaitForReason(mismatch, "host_rejected_controller_cert"));
  // A connection that never got ready raises no event at all, not even a down event.
  EXPECT_TRUE(ch.l2->Events(mismatch).empty());

  // No controller certificate: no handshake is even started, and the next
  // attempt comes 5 s later.
  EXPECT_TRUE(WaitForReason(noCert, "incomplete_controller_cert"));
  // Two records are needed to measure the wait between attempts; 4700 ms allows 300 ms of slack
  // below the 5 s.
  ASSERT_TRUE(Logs().WaitFor("certificate is empty", "LCP00106", 2, milliseconds(30000)));
  std::vector<Clock::time_point> empty = Logs().Times("certificate is empty");
  Clock::duration gap = empty[1] - empty[0];
  EXPECT_GE(gap, milliseconds(4700));
  // The first attempt must come sooner after registration than the second comes after the first.
  EXPECT_LT(empty[0] - start, gap) << "the first attempt does not wait for the retry time";
  EXPECT_EQ(noCertSide->Handshakes(), 0u);

  // The connection made before the files kept its empty context.
  EXPECT_TRUE(Logs().WaitFor(hostMissing, "LCP00023", 2));
  EXPECT_EQ(Reason(noHost), "incomplete_host_cert");

  for (const std::string &a : {noHost, noCert, pinned, mismatch}) {
    Locked([&] { CtrlConnPool::GetInstance()->UnregisterAppConn(ControllerKey(a, 0), AppKey(64, 0)); });
  }
  Testbed::RemoveTree(dir);
}

}  // namespace
}  // namespace ORVChannel
