/*
 * Connects the published updates of network encryption to the data plane and the key policer. An
 * update enters at QenReceiver::OnUpdate, which parses, rewrites and interns each item and hands
 * the result to its owner. QenRealizer turns an update into one message, sends it to the data
 * plane through QENKvmRealizer and then gives the same message to QenKeyPolicer. The rewriting can
 * replace the key manager named by the controller with the one in the local files, which are read
 * again for each key policy. The key client has to exist before a QenRealizer is built.
 */
#include "qen/qenMain.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "framework/logger.h"
#include "framework/msgDispatcher.h"
#include "msgPrint.h"
#include "orvChannel/logArg.h"
#include "qen/qenIPSecAgent.h"
#include "qen/qenKeyClient.h"
#include "qen/qenKeyServerFile.h"
#include "qen_lcp.pb.h"

namespace Vantic {

using com::dravon::orv::qen::KeyPolicyConfigMsg;
using com::dravon::orv::qen::KeyServerInfoMsg;
using com::dravon::orv::qen::LcpQenMsg;
using com::dravon::orv::qen::LcpQenUpdateMsg;
using ORVChannel::LogArg;

const char QenFilePaths::kKeyServerFile[] = "/etc/dravon/orv/qenkeyserver.txt";
const char QenFilePaths::kCertFile[] = "/etc/dravon/orv/km.cert";

// Adds no separator, since both file names start with one: root "/tmp/t" gives
// "/tmp/t/etc/dravon/orv/km.cert".
QenFilePaths QenFilePaths::Under(const std::string &root) {
  QenFilePaths paths;
  paths.keyServer = root + kKeyServerFile;
  paths.cert = root + kCertFile;
  return paths;
}

namespace {

const char kErrorTag[] = "errorCode:LCP01306";
const uint32_t kQenSink = 4;
const size_t kMaxLoggedToken = 32;

// Reads at most 'limit' bytes of 'path' into '*out'. Returns 0, or the
// errno of the failed open; a failed read keeps what was read.
int ReadFileUpTo(const std::string &path, size_t limit, std::string *out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  out->clear();
  char buffer[4096];
  while (out->size() < limit) {
    // Never asks for more than the limit leaves: with 4097 the first read wants at most 4096 bytes
    // and, if it gets them, the next wants 1.
    size_t want = std::min(sizeof buffer, limit - out->size());
    ssize_t got = read(fd, buffer, want);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    out->append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return 0;
}

void LogItems(const ItemMultiset &items, const char *format) {
  for (const Item &item : items) {
    LcpQenMsg msg;
    msg.ParseFromString(item.GetBytes());
    // Tickets carry the signature that fetches the key: masked.
    VANTIC_LOG(LVL_VERBOSE, format, LogArg::FromString(MaskedLogText(msg)));
  }
}

}  // namespace

void QenReceiver::OnUpdate(const Uuid &from, const PigeonProto::AtomicUpdateVersionMsg &version,
                           const PigeonUpdateContainer &update) {
  PigeonUpdateContainer out;
  VANTIC_LOG(LVL_INFO, "[QEN]: QenReceiver got %1 with %2 from %3", LogArg::FromString(update.ToString(false)),
             LogArg::FromString(AtomicUpdateToString(version)), LogArg::FromString(UuidToString(from)));
  RewriteItems(update, out, true);
  RewriteItems(update, out, false);
  // Spares parsing and masking each item again when the lines would not be logged.
  if (LVL_VERBOSE <= Logger::logLevel) {
    LogItems(out.Added(), "[QEN]... update Added message %1");
    LogItems(out.Removed(), "[QEN]... update Removed message %1");
  }
  if (owner_->Realize(out) == 0) {
    VANTIC_LOG(LVL_INFO, std::string("[QEN]: QenMain successfully updated config"));
  } else {
    VANTIC_LOG(LVL_ERROR, std::string("[QEN]: QenMain: error happened in the process to update config"))
        .AddTag(kErrorTag);
  }
}

// Removed items are rewritten like added ones, so that a removal names the same values as its
// addition did, as long as the local files have not changed in between.
void QenReceiver::RewriteItems(const PigeonUpdateContainer &in, PigeonUpdateContainer &out, bool added) const {
  for (const Item &item : added ? in.Added() : in.Removed()) {
    LcpQenMsg msg;
    // A half-read item would reach the data plane and the key policer as
    // something the controller never sent.
    if (!msg.ParseFromString(item.GetBytes())) {
      VANTIC_LOG(LVL_ERROR, "[QEN]: Dropping %1 item of %2 bytes that does not parse",
                 LogArg::FromCStr(added ? "added" : "removed"), LogArg::FromUInt(item.Buffer().Length()))
          .AddTag(kErrorTag);
      continue;
    }
    RewriteMsg(msg);
    Item rewritten = ItemRegistry::getInstance().Intern(msg.SerializeAsString());
    if (added) {
      out.InsertAdded(rewritten);
    } else {
      out.InsertRemoved(rewritten);
    }
  }
}

// The changes to direction, expiry and operation type hold even when the key-server file is absent
// or refused; only the key manager then stays as the controller sent it.
void QenReceiver::RewriteMsg(LcpQenMsg &msg) const {
  if (msg.has_dfw_msg() && msg.dfw_msg().has_rule()) {
    msg.mutable_dfw_msg()->mutable_rule()->set_direction(com::dravon::orv::firewall::RD_BOTH);
  }
  if (!msg.has_key_policy()) {
    return;
  }
  KeyPolicyConfigMsg *policy = msg.mutable_key_policy();
  policy->set_expire(1000);
  if (policy->enc_algo() == KeyPolicyConfigMsg::ENC_NULL) {
    policy->set_op_type(KeyPolicyConfigMsg::INTEGRITY_ONLY);
  }
  // Creates an empty server when the item has none. If no file fills it in, it lacks host and
  // port, and the policer refuses the policy as invalid.
  KeyServerInfoMsg *server = policy->mutable_server();

  std::string text;
  // The extra byte tells a file of exactly kMaxSize, which is accepted, from a longer one, without
  // reading the rest.
  int err = ReadFileUpTo(paths_.keyServer, KeyServerFile::kMaxSize + 1, &text);
  if (err == ENOENT) {
    // The file is optional: without it the item keeps the key manager the
    // controller named.
    if (!absenceTold_) {
      absenceTold_ = true;
      VANTIC_LOG(LVL_VERBOSE,
                 "[QEN]: No key-server file /etc/dravon/orv/qenkeyserver.txt: items keep the key "
                 "manager they name");
    }
    return;
  }
  // The file was found, so its next disappearance is logged again.
  absenceTold_ = false;
  if (err != 0) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to open file /etc/dravon/orv/qenkeyserver.txt %1\n",
               LogArg::FromString(std::error_code(err, std::generic_category()).message()))
        .AddTag(kErrorTag);
    return;
  }
  if (text.size() > KeyServerFile::kMaxSize) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Key-server file /etc/dravon/orv/qenkeyserver.txt is larger than %1 bytes, not read",
               LogArg::FromUInt(KeyServerFile::kMaxSize))
        .AddTag(kErrorTag);
    return;
  }
  KeyServerFile file = ParseKeyServerFile(text);
  if (file.badPort) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Invalid key-manager port %1 in /etc/dravon/orv/qenkeyserver.txt, using %2",
               LogArg::FromString(file.portToken.substr(0, kMaxLoggedToken)), LogArg::FromUInt(file.port))
        .AddTag(kErrorTag);
  }
  server->set_host(file.host);
  server->set_port(file.port);
  std::string cert;
  // Host, port and certificate are replaced together, so the controller's certificate is not kept
  // for another host. If the file does not open, the field becomes empty and the policer files no
  // certificate.
  if (ReadFileUpTo(paths_.cert, SIZE_MAX, &cert) != 0) {
    cert.clear();
  }
  server->set_servercert(cert);
}

int QENKvmRealizer::Realize(const LcpQenUpdateMsg &update) {
  VANTIC_LOG(LVL_VERBOSE, std::string("[QEN]: QENKvmRealizer begin\n"));
  std::string bytes = update.SerializeAsString();
  MsgDispatcher::getInstance()->DispatchMsg(MsgDispatcher::kDataPlane, kQenSink, bytes.data(),
                                            static_cast<uint32_t>(bytes.size()));
  VANTIC_LOG(LVL_VERBOSE, std::string("[QEN]: QENKvmRealizer end\n"));
  return 0;
}

QenRealizer::QenRealizer(std::unique_ptr<QenPolicyAgent> agent) : kvmRealizer_(new QENKvmRealizer) {
  int result = kvmRealizer_->Init();
  if (result != 0) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to initialize qen DP %1\n", LogArg::FromInt(result)).AddTag(kErrorTag);
    // Without it Realize refuses each update with -1, so a failed start does not stop the process.
    kvmRealizer_.reset();
    return;
  }
  // Without the netlink permission the agent does not open: the policer
  // logs it and the module keeps running without kernel IPsec.
  if (!agent) {
    agent.reset(new QenIPSecAgent(nullptr, nullptr, QenIPSecSettings::Configured()));
  }
  // The policer keeps a bare pointer, which stays valid because the client lives until the process
  // ends.
  policer_.reset(new QenKeyPolicer(QenKeyClient::getInstance().get(), std::move(agent)));
  VANTIC_LOG(LVL_INFO, std::string("[QEN]: QenRealizer initialized\n"));
}

QenRealizer::~QenRealizer() {
  kvmRealizer_.reset();
  policer_.reset();
  VANTIC_LOG(LVL_INFO, std::string("[QEN]: QenRealizer deinitialized\n"));
}

int QenRealizer::Realize(const PigeonUpdateContainer &update) {
  if (!kvmRealizer_ || !policer_) {
    VANTIC_LOG(LVL_ERROR, std::string("[QEN]: Err! No realizer or policer instances found, ignore qen messages\n"))
        .AddTag(kErrorTag);
    return -1;
  }
  LcpQenUpdateMsg msg;
  ParseItemsInto<LcpQenMsg>(update.Removed(), msg.mutable_deleted(), "[QEN]", "removed");
  ParseItemsInto<LcpQenMsg>(update.Added(), msg.mutable_added(), "[QEN]", "added");
  // The policer gets the message even when the data plane refused it, and its code is the one
  // returned when both fail.
  int dataPlane = kvmRealizer_->Realize(msg);
  if (dataPlane != 0) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: QenRealizer::Realize failed %1\n", LogArg::FromInt(dataPlane)).AddTag(kErrorTag);
  }
  int policy = policer_->HandleMsg(msg);
  if (policy != 0) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: QenRealiazer::Realize failed to apply policy %1\n", LogArg::FromInt(policy))
        .AddTag(kErrorTag);
  }
  return policy != 0 ? policy : dataPlane;
}

QenMain::QenMain(const boost::intrusive_ptr<PigeonApp> &pigeon, const QenFilePaths &paths,
                 std::unique_ptr<QenPolicyAgent> agent)
    : PigeonModule(pigeon), receiver_(this, paths), realizer_(std::move(agent)) {
  // Comes last because an update may arrive once the receiver is registered, and by then the
  // realizer must be built.
  pigeon->Dispatcher().RegisterReceiver(&receiver_);
}

// The pub/sub app cannot forget a receiver: the module goes only when no
// update can reach it any more.
QenMain::~QenMain() = default;

}  // namespace Vantic
