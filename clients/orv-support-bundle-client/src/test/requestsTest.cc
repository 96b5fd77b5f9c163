// The answers to the management plane's three requests, and what each does
// to the shared request record.
#include <gtest/gtest.h>

#include <string>

#include "bundleRequests.h"
#include "support_bundle.pb.h"

namespace {

namespace sb = com::dravon::orv::support_bundle;
using OrvSb::BundleAnswer;
using OrvSb::HandleBundleRequest;
using OrvSb::WorkerInfo;

// Feeds serialized requests to HandleBundleRequest and checks the answer, then what is left in the
// WorkerInfo passed with it. Gen and Follow build payloads, Ask sends one under a type name, and
// ExpectAnswer compares the three answer fields. The record lives through a whole test, so each
// answer depends on the calls before it. Where a test needs a later stage of the work, it writes
// info.status itself.
const std::string kGen = "com.dravon.orv.support_bundle.BundleGenerationRequestMsg";
const std::string kStatus = "com.dravon.orv.support_bundle.BundleStatusRequestMsg";
const std::string kCancel = "com.dravon.orv.support_bundle.BundleGenerationCancellationRequestMsg";

// Sets only the two ids. The last test relies on this: what Gen leaves out must not survive from
// an earlier request.
std::string Gen(const std::string &id) {
  sb::BundleGenerationRequestMsg m;
  m.set_generateid(id);
  m.set_nodeid("n1");
  return m.SerializeAsString();
}

// The type name passed to Ask decides whether this payload asks for the status or cancels.
std::string Follow(const std::string &id) {
  sb::BundleStatusRequestMsg m;  // same wire form as the cancellation request
  m.set_generateid(id);
  return m.SerializeAsString();
}

// A missing answer is recorded as a failure without ending the test. The placeholder's text
// matches no expected info, so the comparison that follows fails as well.
BundleAnswer Ask(WorkerInfo &info, const std::string &type, const std::string &payload) {
  auto a = HandleBundleRequest(info, type, reinterpret_cast<const uint8_t *>(payload.data()), payload.size());
  EXPECT_TRUE(a.has_value()) << type;
  return a.value_or(BundleAnswer{"", sb::INVALID_BUNDLE_STATUS, "no answer"});
}

void ExpectAnswer(const BundleAnswer &a, const std::string &id, sb::BundleStatus status, const std::string &info,
                  const std::string &what) {
  EXPECT_EQ(id, a.generateId) << what;
  EXPECT_EQ(status, a.status) << what;
  EXPECT_EQ(info, a.info) << what;
}

TEST(BundleRequests, AnswersBeforeAnyRequest) {
  WorkerInfo info;
  // A new record has an empty id, so this request matches and gets the record's own status without
  // a text. For "g1" the status is the same, but the text shows that the id did not match.
  ExpectAnswer(Ask(info, kStatus, Follow("")), "", sb::NOT_FOUND, "", "empty id matches the empty record");
  ExpectAnswer(Ask(info, kStatus, Follow("g1")), "g1", sb::NOT_FOUND, "Invalid generate id", "status other id");
  ExpectAnswer(Ask(info, kCancel, Follow("g1")), "g1", sb::NOT_FOUND, "Invalid generate id", "cancel other id");
  // Other type names get no answer at all, not an error answer, so Ask cannot be used here.
  EXPECT_FALSE(HandleBundleRequest(info, "com.dravon.orv.support_bundle.BundleStatusResponseMsg", nullptr, 0));
  EXPECT_FALSE(HandleBundleRequest(info, "", nullptr, 0));
}

TEST(BundleRequests, InvalidGenerationRequestsScheduleNothing) {
  WorkerInfo info;
  for (const char *id : {"", ".", "..", "../x", "a/b", "/"}) {
    ExpectAnswer(Ask(info, kGen, Gen(id)), id, sb::INVALID_REQUEST, "Invalid generate id", id);
  }
  // The explicit length keeps all three bytes; without it the string would end at the NUL and test
  // the id "a".
  const std::string nul("a\0b", 3);
  ExpectAnswer(Ask(info, kGen, Gen(nul)), nul, sb::INVALID_REQUEST, "Invalid generate id", "embedded NUL");

  // Each byte has its continuation bit set, so the first field tag never ends and parsing fails.
  // No id can be read, hence "UNKNOWN" in the answers.
  const std::string junk = "\xff\xff\xff";
  ExpectAnswer(Ask(info, kGen, junk), "UNKNOWN", sb::INVALID_REQUEST, "Failed to parse BundleGenerationRequestMsg",
               "junk generation");
  ExpectAnswer(Ask(info, kStatus, junk), "UNKNOWN", sb::INVALID_REQUEST, "Failed to parse BundleStatusRequestMsg",
               "junk status");
  ExpectAnswer(Ask(info, kCancel, junk), "UNKNOWN", sb::INVALID_REQUEST,
               "Failed to parse BundleGenerationCancellationRequestMsg", "junk cancellation");
  // One record took all the refused requests above, so a trace left by one of them would show
  // here.
  EXPECT_EQ(sb::NOT_FOUND, info.status);
  EXPECT_EQ("", info.request.generateId);
}

TEST(BundleRequests, OneRequestAtATime) {
  int64_t now = 100;
  // The clock reads now by reference, so assigning to now moves the record's time.
  WorkerInfo info([&now] { return now; });
  ExpectAnswer(Ask(info, kGen, Gen("g1")), "g1", sb::RUNNING, "", "accepted");
  EXPECT_EQ(sb::SCHEDULING, info.status) << "answered RUNNING, stored SCHEDULING";
  EXPECT_EQ(100, info.statusTime);

  const char *conflict = "New bundle request received while another request already in progress";
  for (sb::BundleStatus s : {sb::SCHEDULING, sb::RUNNING, sb::UPLOADING, sb::CANCELLING}) {
    info.status = s;
    // A conflict names the request in progress, "g1", not the refused "g2".
    ExpectAnswer(Ask(info, kGen, Gen("g2")), "g1", sb::CONFLICT, conflict, sb::BundleStatus_Name(s));
    EXPECT_EQ("g1", info.request.generateId);
  }

  // A status request refreshes the time; a cancellation does not.
  info.status = sb::UPLOADED_TO_MANAGER;
  now = 200;
  // The clock already stands at 200, so a statusTime still at 100 proves that the cancellation did
  // not stamp it.
  ExpectAnswer(Ask(info, kCancel, Follow("g1")), "g1", sb::UPLOADED_TO_MANAGER, "", "too late to cancel");
  EXPECT_EQ(100, info.statusTime);
  info.status = sb::UPLOADING;
  ExpectAnswer(Ask(info, kStatus, Follow("g1")), "g1", sb::UPLOADING, "", "status");
  EXPECT_EQ(200, info.statusTime);
  ExpectAnswer(Ask(info, kStatus, Follow("g2")), "g2", sb::NOT_FOUND, "Invalid generate id", "other id");
  EXPECT_EQ(sb::UPLOADING, info.status);

  // An upload is cancelled too: its script is ended.
  for (sb::BundleStatus s : {sb::SCHEDULING, sb::RUNNING, sb::UPLOADING}) {
    info.status = s;
    ExpectAnswer(Ask(info, kCancel, Follow("g1")), "g1", sb::CANCELLING, "", sb::BundleStatus_Name(s));
    EXPECT_EQ(sb::CANCELLING, info.status);
  }
}

TEST(BundleRequests, FinishedRequestIsReplacedWhole) {
  WorkerInfo info;
  // Values differ between similar fields, such as ports 443 and 22, so a mix-up in the copying
  // shows.
  sb::BundleGenerationRequestMsg m;
  m.set_generateid("g1");
  m.set_nodeid("node-1");
  m.set_contentfilter(sb::ALL);
  m.set_logagelimit(7);
  m.mutable_httpsreposerver()->set_server("m");
  m.mutable_httpsreposerver()->set_port(443);
  m.mutable_httpsreposerver()->set_fingerprint("t");
  sb::FileServerInfoMsg *fs = m.mutable_fileserver();
  fs->set_server("fs");
  fs->set_port(22);
  fs->set_targetdirectorypath("/up");
  fs->mutable_protocol()->set_filetransferprotocol(sb::SCP);
  fs->mutable_protocol()->set_fingerprint("SHA256:x");
  fs->mutable_protocol()->mutable_authinfo()->mutable_passwordcreds()->set_username("u");
  fs->mutable_protocol()->mutable_authinfo()->mutable_passwordcreds()->set_password("p");
  ExpectAnswer(Ask(info, kGen, m.SerializeAsString()), "g1", sb::RUNNING, "", "first");
  // A reference, so the checks after the second request read the replaced record.
  const OrvSb::BundleRequest &r = info.request;
  EXPECT_EQ("node-1", r.nodeId);
  EXPECT_EQ("ALL", r.contentFilter);
  EXPECT_EQ(7u, r.logAgeLimit);
  EXPECT_EQ(22u, r.fileServerPort);
  EXPECT_EQ("fs", r.fileServer);
  EXPECT_EQ("scp", r.protocolName);
  EXPECT_EQ("/up", r.targetDirectoryPath);
  EXPECT_EQ("SHA256:x", r.sshFingerprint);
  EXPECT_EQ("u", r.username);
  EXPECT_EQ("p", r.password);
  EXPECT_EQ("m", r.managerServer);
  EXPECT_EQ(443u, r.managerPort);
  EXPECT_EQ("t", r.managerThumbprint);

  for (sb::BundleStatus final : {sb::NOT_FOUND, sb::CANCELLED, sb::GENERATION_FAILED, sb::UPLOAD_FAILED,
                                 sb::UPLOADED_TO_FILE_SERVER, sb::UPLOADED_TO_MANAGER}) {
    // The last pass leaves a final status behind, which is what lets "g2" be accepted below.
    info.status = final;
    ExpectAnswer(Ask(info, kStatus, Follow("g1")), "g1", final, "", "final status stays answerable");
  }
  ExpectAnswer(Ask(info, kGen, Gen("g2")), "g2", sb::RUNNING, "", "after a final status");
  EXPECT_EQ("g2", r.generateId);
  EXPECT_EQ("DEFAULT", r.contentFilter);
  EXPECT_EQ(0u, r.fileServerPort);
  EXPECT_EQ("", r.fileServer);
  EXPECT_EQ("", r.protocolName);
  EXPECT_EQ("", r.targetDirectoryPath);
  EXPECT_EQ("", r.sshFingerprint);
  // Were the record only updated field by field, "g2" would run with the credentials of "g1".
  EXPECT_EQ("", r.password);
  EXPECT_EQ("", r.username);
  EXPECT_EQ("", r.managerServer);
}

}  // namespace
