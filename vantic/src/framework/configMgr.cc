#include "framework/configMgr.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <utility>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "cpDomain/sessionApp/sessionApp.h"
#include "framework/controllerInfoFile.h"
#include "framework/kelfdClient.h"
#include "framework/logger.h"
#include "framework/textUtil.h"
#include "mp_lcp_config.pb.h"
#include "orvChannel/appManager.h"
#include "orvChannel/ioWorker.h"
#include "qen/qenKeyClient.h"
#include "qen/qenSettings.h"

// Declares its C functions without a C++ guard.
extern "C" {
#include "fatal-signal.h"
}

namespace Vantic {

using boost::property_tree::ptree;
using ORVChannel::ConnConfig;
using ORVChannel::IOWorker;
using ORVChannel::LogArg;

const char ConfigManager::kBusAppName[] = "ControllerMgmtVertical";
const char ConfigManager::kControllerListType[] = "com.dravon.orv.config.MpLcpMsg";

namespace {

const char kDefaultConfigFile[] = "/etc/dravon/orv/controller-info.xml";
const char kDefaultHostPrivateKeyFile[] = "/etc/dravon/orv/host-privkey.pem";
const char kDefaultHostCertificateFile[] = "/etc/dravon/orv/host-cert.pem";
const char kConnectionList[] = "config.connectionList";

const int32_t kFirstRequestUs = 5000000;
const int32_t kRefusedRetryUs = 5000000;
const int32_t kNextRequestUs = 30000000;

boost::intrusive_ptr<ConfigManager> &Instance() {
  static boost::intrusive_ptr<ConfigManager> instance;
  return instance;
}

bool FileExists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A port read from the file that is no TCP port would wrap to another one:
// the entry is not taken. (An absent port reads as 0 and fails to connect.)
bool PortInRange(const ORVChannel::ConnConfig &conn) {
  if (conn.port >= 0 && conn.port <= 65535) {
    return true;
  }
  VANTIC_LOG(LVL_ERROR, "invalid port %1 for server %2 in controller information file", LogArg::FromInt(conn.port),
             LogArg::FromString(conn.server))
      .AddTag("errorCode:LCP00205");
  return false;
}

// A saved port text that is no number (or none that fits) was read as 0, and
// the entry connected to port 0: such an entry is refused. A missing port
// is still 0.
bool PortIsANumber(const ptree &entry) {
  boost::optional<const ptree &> port = entry.get_child_optional("port");
  if (!port || entry.get_optional<int32_t>("port")) {
    return true;
  }
  VANTIC_LOG(LVL_ERROR, "invalid port %1 for server %2 in controller information file",
             LogArg::FromString("\"" + port->data() + "\""),
             LogArg::FromString(entry.get<std::string>("server", "")))
      .AddTag("errorCode:LCP00205");
  return false;
}

std::string DottedIpv4(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." + std::to_string((ip >> 8) & 0xFF) +
         "." + std::to_string(ip & 0xFF);
}

// Held by every rewrite of the file and, once taken by the termination
// hook, never released: the process ends with the rewrite under way
// finished and none begun after it.
pthread_mutex_t rewriteMutex = PTHREAD_MUTEX_INITIALIZER;
bool terminationHookAdded = false;  // channel lock

// How long the end of the process waits for a rewrite under way.
const long kRewriteWaitMs = 5000;

// Past the wait the process ends with the rewrite unfinished: the file is
// never cut, and the temporary file left is removed at the next start.
void HoldRewrites(void *) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += kRewriteWaitMs / 1000;
  pthread_mutex_timedlock(&rewriteMutex, &until);
}

// The switch library catches the termination signals once the command
// line's socket exists and ends the process from its loop, after its hooks
// ran there (not in the signal handler, so a hook may wait). Before that,
// and when the command line could not start, EndAfterRewrite handles them:
// adding a hook would install the library's catcher with no loop to end
// the process, so none is added then. Channel lock held.
void AddTerminationHook() {
  if (terminationHookAdded) {
    return;
  }
  struct sigaction sa;
  if (sigaction(SIGTERM, nullptr, &sa) != 0 || (sa.sa_flags & SA_SIGINFO) || sa.sa_handler != fatal_signal_handler) {
    return;
  }
  fatal_signal_add_hook(HoldRewrites, nullptr, nullptr, true);
  terminationHookAdded = true;
}

// Before the library's catcher, a terminating signal runs EndAfterRewrite
// in whatever thread it lands on, where no lock may be taken: one atomic
// word says whether a rewrite is under way or the process is ending.
enum RewriteState { kRewriteIdle, kRewriteUnderWay, kRewriteEnding };
std::atomic<int> rewriteState(kRewriteIdle);
std::atomic<int> endSignal(0);  // the signal to end with, once one came
std::atomic<pthread_t> rewriter;
const int kTerminatingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGALRM};

// Ends the process by 'sig' with its default action. Signal-safe.
[[noreturn]] void EndBySignal(int sig) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

// Takes the idle word for the end of the process and ends it; returns when
// a rewrite is under way (or another thread is ending the process).
void EndIfIdle(int sig) {
  int expected = kRewriteIdle;
  if (rewriteState.compare_exchange_strong(expected, kRewriteEnding)) {
    EndBySignal(sig);
  }
}

void EndAfterRewrite(int sig) {
  const int savedErrno = errno;
  endSignal.store(sig);
  EndIfIdle(sig);
  if (rewriteState.load() == kRewriteUnderWay && pthread_equal(rewriter.load(), pthread_self())) {
    // Landed in the rewrite itself: it ends the process when it is done.
    errno = savedErrno;
    return;
  }
  // Another thread rewrites: its end ends the process; this one waits, but
  // not for a rewrite that never ends (a disk that stopped answering). The
  // file is never cut either way: an unfinished rewrite leaves only its
  // temporary file, which the next start removes.
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    EndIfIdle(sig);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 >= kRewriteWaitMs) {
      EndBySignal(sig);
    }
    const struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

// One rewrite: held on the rewrite mutex (the library's hook waits on it)
// and on the atomic word (the early handler waits on it). Begun() is false
// when a terminating signal came first: the rewrite is not to start.
class RewriteLock {
 public:
  RewriteLock() {
    pthread_mutex_lock(&rewriteMutex);
    rewriter.store(pthread_self());
    int expected = kRewriteIdle;
    begun_ = rewriteState.compare_exchange_strong(expected, kRewriteUnderWay);
  }
  ~RewriteLock() {
    if (begun_) {
      rewriteState.store(kRewriteIdle);
      if (int sig = endSignal.load()) {
        EndIfIdle(sig);
      }
    }
    pthread_mutex_unlock(&rewriteMutex);
  }
  RewriteLock(const RewriteLock &) = delete;
  RewriteLock &operator=(const RewriteLock &) = delete;
  bool Begun() const { return begun_; }

 private:
  bool begun_;
};

// Writes 'text' to 'path' through a temporary file in the same directory,
// flushed before it is renamed over the old file, so that a crash or a full
// disk never leaves a cut file behind. The temporary file has one fixed name,
// so that one left by a process killed mid-rewrite is found at the next start.
// Returns "" or the error text. Channel lock held.
std::string ReplaceFile(const std::string &path, const std::string &text) {
  AddTerminationHook();
  RewriteLock rewrite;
  if (!rewrite.Begun()) {
    return "the process is ending";
  }
  std::string tmp = ConfigManager::TemporaryFileOf(path);
  if (unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return std::strerror(errno);
  }
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::strerror(errno);
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    fchmod(fd, st.st_mode & 07777);
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      std::string err = std::strerror(n < 0 ? errno : EIO);
      close(fd);
      unlink(tmp.c_str());
      return err;
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    std::string err = std::strerror(errno);
    unlink(tmp.c_str());
    return err;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    std::string err = std::strerror(errno);
    unlink(tmp.c_str());
    return err;
  }
  // The rename itself survives a power cut only once its directory is on disk.
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    return std::strerror(errno);
  }
  int rc = fsync(dirFd);
  int err = errno;
  close(dirFd);
  return rc == 0 ? "" : std::strerror(err);
}

// Reads the controller-information file (see ParseControllerInfo); a file
// that cannot be opened throws as a malformed one does.
void ReadControllerInfo(const std::string &path, ptree *doc) {
  boost::property_tree::read_xml(path, *doc, boost::property_tree::xml_parser::no_comments);
  DropLayoutWhitespace(doc);
}

// XML 1.0 cannot carry control characters other than tab and line ends: a
// value holding one (a "&#0;" in the file) would be written raw and the next
// start could not read the file at all. Returns the first offending element's
// name, or "" when the document can be written.
std::string FindUnwritableValue(const ptree &doc) {
  std::vector<std::pair<std::string, const ptree *>> todo{{"config", &doc}};
  while (!todo.empty()) {
    auto [name, node] = todo.back();
    todo.pop_back();
    for (unsigned char c : node->data()) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
        return name;
      }
    }
    for (const ptree::value_type &child : *node) {
      todo.emplace_back(child.first, &child.second);
    }
  }
  return "";
}

}  // namespace

void YomConnConfig::Reset() {
  ConnConfig::Reset();
  updatedByYom = false;
}

std::string YomConnConfig::ToString() const {
  return ConnConfig::ToString() + (updatedByYom ? "(updated by YOM)" : "");
}

ConfigManager::ConfigManager(const boost::intrusive_ptr<KelfdClient> &busClient, const std::string &configFile,
                             const std::string &hostPrivateKeyFile, const std::string &hostCertificateFile)
    : busClient_(busClient),
      configFile_(configFile),
      configTree_(new ptree),
      hostPrivateKeyFile_(hostPrivateKeyFile),
      hostCertificateFile_(hostCertificateFile) {}

ConfigManager::~ConfigManager() {}

bool ConfigManager::Init(const std::string &path) {
  VANTIC_ASSERT(!Instance());
  KelfdClient::CreateInstance(kBusAppName);
  boost::intrusive_ptr<ConfigManager> manager = Build(path, KelfdClient::GetInstance(kBusAppName));
  if (!manager) {
    return false;
  }
  // The bus app's callbacks ask for the instance from its own threads, and
  // an agent that acknowledges at once calls them before Open returns.
  Instance() = manager;
  manager->Start();
  return true;
}

boost::intrusive_ptr<ConfigManager> ConfigManager::GetInstance() { return Instance(); }

boost::intrusive_ptr<ConfigManager> ConfigManager::Create(const std::string &path,
                                                          const boost::intrusive_ptr<KelfdClient> &busClient) {
  boost::intrusive_ptr<ConfigManager> manager = Build(path, busClient);
  if (manager) {
    manager->Start();
  }
  return manager;
}

boost::intrusive_ptr<ConfigManager> ConfigManager::Build(const std::string &path,
                                                         const boost::intrusive_ptr<KelfdClient> &busClient) {
  VANTIC_ASSERT(busClient);
  if (!FileExists(path)) {
    VANTIC_LOG(LVL_WARNING, "Configuration file %1 does not exist", LogArg::FromString(path));
    return nullptr;
  }
  ptree main;
  try {
    boost::property_tree::read_xml(
        path, main, boost::property_tree::xml_parser::no_comments | boost::property_tree::xml_parser::trim_whitespace);
  } catch (const boost::property_tree::ptree_error &e) {
    VANTIC_LOG(LVL_WARNING, "Failed to read %1: %2", LogArg::FromString(path), LogArg::FromCStr(e.what()));
    return nullptr;
  }
  boost::optional<ptree &> section = main.get_child_optional("config.vantic.configManager");
  if (!section) {
    VANTIC_LOG(LVL_WARNING, "No config.vantic.configManager in %1", LogArg::FromString(path));
    return nullptr;
  }
  if (!QenIPSecSettings::Configure(main)) {
    return nullptr;
  }
  std::string configFile = section->get<std::string>("configFile", kDefaultConfigFile);
  std::string keyFile = section->get<std::string>("hostPrivateKeyFile", kDefaultHostPrivateKeyFile);
  std::string certFile = section->get<std::string>("hostCertificateFile", kDefaultHostCertificateFile);
  size_t slash = configFile.rfind('/');
  std::string dir = slash == std::string::npos ? configFile : configFile.substr(0, slash);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    VANTIC_LOG(LVL_WARNING, "Directory %1 of the controller information file does not exist", LogArg::FromString(dir));
    return nullptr;
  }
  RemoveUnfinishedRewrite(configFile);

  return new ConfigManager(busClient, configFile, keyFile, certFile);
}

std::string ConfigManager::TemporaryFileOf(const std::string &configFile) { return configFile + ".tmp"; }

void ConfigManager::HoldTerminationForRewrites() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = EndAfterRewrite;
  sigfillset(&sa.sa_mask);
  sigdelset(&sa.sa_mask, SIGABRT);
  sigdelset(&sa.sa_mask, SIGSEGV);
  sa.sa_flags = SA_RESTART;
  for (int sig : kTerminatingSignals) {
    sigaction(sig, &sa, nullptr);
  }
}

void ConfigManager::RemoveUnfinishedRewrite(const std::string &configFile) {
  std::string tmp = TemporaryFileOf(configFile);
  if (unlink(tmp.c_str()) == 0) {
    VANTIC_LOG(LVL_INFO, "Removed %1, left by a rewrite of the controller information file that did not finish",
               LogArg::FromString(tmp));
  } else if (errno != ENOENT) {
    VANTIC_LOG(LVL_WARNING, "Cannot remove %1: %2", LogArg::FromString(tmp), LogArg::FromCStr(std::strerror(errno)));
  }
}

void ConfigManager::Start() {
  busClient_->Open();
  std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
  StartRequestTimer(kFirstRequestUs);
}

void ConfigManager::StartRequestTimer(int32_t intervalUs) {
  if (requestTimer_) {
    requestTimer_->Stop();
  }
  requestTimer_ = std::make_shared<ORVChannel::AsyncTimer<ConfigManager>>(
      IOWorker::GetIoService(), &ConfigManager::RequestControllerInfo, boost::intrusive_ptr<ConfigManager>(this));
  requestTimer_->Start(intervalUs);
}

YomConnConfig ConfigManager::ReadConnection(const ptree &child, bool updated) {
  std::string server = child.get<std::string>("server", "");
  int32_t port = child.get<int32_t>("port", 0);
  std::string peer = child.get<std::string>("peername", "");
  bool ssl = child.get<bool>("sslEnabled", false);
  X509 *cert = nullptr;
  if (ssl) {
    std::string pem = child.get<std::string>("pemKey", "");
    if (!pem.empty()) {
      ReadCertificate(pem, &cert);
      if (cert == nullptr) {
        VANTIC_LOG(LVL_INFO, "Read certificate for server %1 failed", LogArg::FromString(server));
      }
    }
  }
  return YomConnConfig(server, port, peer, cert, ssl, updated);
}

void ConfigManager::ConfigLoad() {
  VANTIC_LOG(LVL_VERBOSE, "ConfigLoad: entry");
  std::unique_ptr<ptree> doc(new ptree);
  try {
    ReadControllerInfo(configFile_, doc.get());
  } catch (const boost::property_tree::ptree_error &e) {
    // A file not written yet is no fault; one that is there and cannot be
    // read is.
    if (FileExists(configFile_)) {
      VANTIC_LOG(LVL_ERROR, "Failed to load configuration : %1.", LogArg::FromCStr(e.what()))
          .AddTag("errorCode:LCP00205");
    } else {
      VANTIC_LOG(LVL_INFO, "Failed to load configuration : %1.", LogArg::FromCStr(e.what()));
    }
    return;
  }

  std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
  configTree_ = std::move(doc);
  boost::optional<ptree &> list = configTree_->get_child_optional(kConnectionList);
  if (list) {
    for (const ptree::value_type &child : *list) {
      if (!PortIsANumber(child.second)) {
        continue;
      }
      YomConnConfig conn = ReadConnection(child.second, false);
      if (!PortInRange(conn)) {
        continue;
      }
      if (ConnExists(conn)) {
        continue;
      }
      connections_.push_back(conn);
      VANTIC_LOG(LVL_VERBOSE, "Restored conn %1", LogArg::FromString(conn.ToString()));
    }
  }

  Uuid node;
  boost::optional<ptree &> transport = configTree_->get_child_optional("config.transportNode");
  if (transport) {
    std::string text = transport->get<std::string>("UUID", "");
    if (!UuidFromString(&node, text)) {
      VANTIC_LOG(LVL_INFO, "Invalid node UUID %1", LogArg::FromString(text));
    }
  }
  ORVChannel::Configuration::AddNodeUuid(node);
  VANTIC_LOG(LVL_VERBOSE, "Restored node UUID %1", LogArg::FromString(UuidToString(node)));
}

void ConfigManager::HandOn() {
  std::vector<ConnConfig> list(connections_.begin(), connections_.end());
  ORVChannel::Configuration::SetControllerList(list);
  // Without a session app (it is not enabled) the channel alone takes it.
  if (ORVChannel::AppManager::GetInstance()->FindApp(ORVChannel::kAppTypeSession, 0)) {
    SessionApp::getInstance()->UpdateControllerList(list);
  }
}

void ConfigManager::ApplyConfig() {
  std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
  if (!hostPrivateKeyFile_.empty() && !hostCertificateFile_.empty() && FileExists(hostPrivateKeyFile_) &&
      FileExists(hostCertificateFile_)) {
    ORVChannel::Configuration::SetHostCertFiles(hostPrivateKeyFile_, hostCertificateFile_);
    QenKeyClient::getInstance()->UpdateSslContext(hostPrivateKeyFile_, hostCertificateFile_);
  }
  if (!connections_.empty()) {
    HandOn();
  }
}

void ConfigManager::RequestControllerInfo() {
  std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
  if (controllerInfoReceived_) {
    requestTimer_->Cancel();
    return;
  }
  VANTIC_LOG(LVL_INFO, "Request controller info ...");
  uint8_t *frame = nullptr;
  uint32_t length = 0;
  BuildControllerInfoRequest(&frame, &length);
  bool sent = busClient_->SendMsg(frame, static_cast<int>(length));
  requestTimer_->Start(sent ? kNextRequestUs : kRefusedRetryUs);
}

void ConfigManager::SetBusConnected(bool ready) {
  std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
  if (!busConnected_ && ready && controllerInfoReceived_) {
    controllerInfoReceived_ = false;
    StartRequestTimer(kFirstRequestUs);
  }
  busConnected_ = ready;
}

void ConfigManager::BuildControllerInfoRequest(uint8_t **frame, uint32_t *length) {
  com::dravon::orv::config::MpLcpMsg msg;
  msg.mutable_sync_request();
  size_t size = msg.ByteSizeLong();
  uint32_t total = static_cast<uint32_t>(4 + size);
  uint8_t *buf = static_cast<uint8_t *>(malloc(total));
  if (buf == nullptr) {
    ExitOnAllocFailure();
  }
  buf[0] = static_cast<uint8_t>(CFG_TYPE_CONTROLLER_INFO_REQUEST >> 8);
  buf[1] = static_cast<uint8_t>(CFG_TYPE_CONTROLLER_INFO_REQUEST);
  buf[2] = static_cast<uint8_t>(total >> 8);
  buf[3] = static_cast<uint8_t>(total);
  msg.SerializeWithCachedSizesToArray(buf + 4);
  *frame = buf;
  *length = total;
}

void ConfigManager::HandleMpMessage(const std::string &typeName, const std::string &, const std::string &,
                                    const uint8_t *payload, uint32_t length) {
  if (typeName != kControllerListType) {
    VANTIC_LOG(LVL_ERROR, "Get unknown message type: %1", LogArg::FromString(typeName)).AddTag("errorCode:LCP00204");
    return;
  }
  HandleControllerInfo(payload, length);
}

void ConfigManager::HandleControllerInfo(const uint8_t *payload, uint32_t length) {
  com::dravon::orv::config::MpLcpMsg msg;
  if (length > static_cast<uint32_t>(INT32_MAX) || !msg.ParseFromArray(payload, static_cast<int>(length))) {
    VANTIC_LOG(LVL_ERROR, "Failed to parse controller info message").AddTag("errorCode:LCP00205");
    return;
  }
  if (!msg.has_update()) {
    VANTIC_LOG(LVL_ERROR, "Invalid message payload").AddTag("errorCode:LCP00205");
    return;
  }
  const com::dravon::orv::config::MpLcpUpdateMsg &update = msg.update();
  int n = update.controller_list_size();
  VANTIC_LOG(LVL_INFO, "Received controller info message numConn %1", LogArg::FromInt(n));

  std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
  if (n == 0) {
    VANTIC_LOG(LVL_INFO, "Do nothing no change of controller info");
    return;
  }
  // The whole list is checked before anything changes: a bad entry anywhere
  // leaves the kept document, the connections and the channel as they were.
  std::vector<YomConnConfig> listed;
  for (const com::dravon::orv::config::ControllerInfoMsg &info : update.controller_list()) {
    if (!info.has_ip() || !info.ip().has_ipv4()) {
      VANTIC_LOG(LVL_ERROR, "no IP in controller info message").AddTag("errorCode:LCP00205");
      return;
    }
    std::string server = DottedIpv4(info.ip().ipv4());
    if (!info.has_port()) {
      VANTIC_LOG(LVL_ERROR, "no port in controller info message").AddTag("errorCode:LCP00205");
      return;
    }
    if (info.port() == 0 || info.port() > 65535) {
      VANTIC_LOG(LVL_ERROR, "invalid port %1 in controller info message", LogArg::FromUInt(info.port()))
          .AddTag("errorCode:LCP00205");
      return;
    }
    bool ssl = false;
    X509 *cert = nullptr;
    if (!info.has_ssl_enabled()) {
      VANTIC_LOG(LVL_WARNING, "no sslEnabled in controller info message");
    } else if (info.ssl_enabled()) {
      ssl = true;
      if (!info.has_certificate() || info.certificate().empty()) {
        VANTIC_LOG(LVL_ERROR, "no certificate in controller info message").AddTag("errorCode:LCP00205");
        return;
      }
      ReadCertificate(info.certificate(), &cert);
      if (cert == nullptr) {
        VANTIC_LOG(LVL_ERROR, "controller certificate format error").AddTag("errorCode:LCP00205");
        return;
      }
    }
    listed.emplace_back(server, static_cast<int32_t>(info.port()), "", cert, ssl, true);
  }

  for (YomConnConfig &conn : connections_) {
    conn.updatedByYom = false;
  }
  for (const YomConnConfig &conn : listed) {
    SetConfigView(conn, kSetView);

    auto same = connections_.begin();
    while (same != connections_.end() && !(same->server == conn.server && same->port == conn.port)) {
      ++same;
    }
    if (same == connections_.end()) {
      connections_.push_back(conn);
      VANTIC_LOG(LVL_INFO, "Added conn %1", LogArg::FromString(conn.ToString()));
      continue;
    }
    if (static_cast<const ConnConfig &>(*same) == conn) {
      same->updatedByYom = true;
    } else {
      connections_.erase(same);
      connections_.push_back(conn);
    }
    VANTIC_LOG(LVL_INFO, "Updated conn %1", LogArg::FromString(conn.ToString()));
  }
  controllerInfoReceived_ = true;
  SaveConfigFile();
  PurgeConnections();
  HandOn();
}

bool ConfigManager::SetConfigView(const ConnConfig &conn, int operation) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
  if (configTree_->empty()) {
    VANTIC_LOG(LVL_VERBOSE, "_configNode is NULL");
    return false;
  }
  boost::optional<ptree &> list = configTree_->get_child_optional(kConnectionList);
  bool found = false;
  if (list) {
    for (auto it = list->begin(); it != list->end(); ++it) {
      if (it->second.get<std::string>("server", "") == conn.server && it->second.get<int32_t>("port", 0) == conn.port) {
        list->erase(it);
        found = true;
        break;
      }
    }
  }
  if (operation == kUnsetView) {
    VANTIC_LOG(LVL_VERBOSE, found ? "Unset config view conn %1" : "Not exist config view conn %1",
               LogArg::FromString(conn.ToString()));
    return found;
  }
  if (found) {
    VANTIC_LOG(LVL_VERBOSE, "Delete and re-add controller entry %1", LogArg::FromString(conn.ToString()));
  }

  ptree entry;
  entry.put("<xmlattr>.id", list ? list->size() : 0);
  entry.put("server", conn.server);
  entry.put("port", conn.port);
  entry.put("sslEnabled", conn.sslEnabled);
  if (conn.sslEnabled) {
    std::string pem = CertificateToPem(conn.GetCertificate());
    if (pem.empty()) {
      VANTIC_LOG(LVL_INFO, "Controller %1 certificate format error", LogArg::FromString(conn.server));
      return false;
    }
    entry.put("pemKey", pem);
  }
  configTree_->add_child("config.connectionList.connection", entry);
  VANTIC_LOG(LVL_VERBOSE, "Set config view conn %1", LogArg::FromString(conn.ToString()));
  return true;
}

void ConfigManager::PurgeConnections() {
  std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
  if (connections_.empty()) {
    return;
  }
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->updatedByYom) {
      ++it;
      continue;
    }
    SetConfigView(*it, kUnsetView);
    VANTIC_LOG(LVL_VERBOSE, "Purged conn %1", LogArg::FromString(it->ToString()));
    it = connections_.erase(it);
  }
  SaveConfigFile();
}

void ConfigManager::SaveConfigFile() {
  std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
  if (configFile_.empty() || configTree_->empty()) {
    return;
  }
  std::string bad = FindUnwritableValue(*configTree_);
  if (!bad.empty()) {
    VANTIC_LOG(LVL_ERROR, "Failed to write controller information file %1: %2", LogArg::FromString(configFile_),
               LogArg::FromString("control character in element " + bad + ", old file kept"))
        .AddTag("errorCode:LCP00202");
    return;
  }
  const std::string text = FormatControllerInfo(*configTree_);
  // What is written must read back as the same document, or the next start
  // would lose the saved controllers and the node UUID.
  std::string err;
  try {
    std::istringstream back(text);
    ptree reread;
    ParseControllerInfo(back, &reread);
    if (reread != *configTree_) {
      err = "written text does not read back as the same document, old file kept";
    }
  } catch (const boost::property_tree::ptree_error &e) {
    err = std::string("written text does not read back (") + e.what() + "), old file kept";
  }
  if (err.empty()) {
    err = ReplaceFile(configFile_, text);
  }
  if (!err.empty()) {
    // The list is applied anyway: the channel keeps what the management
    // plane sent, and the next list rewrites the file.
    VANTIC_LOG(LVL_ERROR, "Failed to write controller information file %1: %2", LogArg::FromString(configFile_),
               LogArg::FromString(err))
        .AddTag("errorCode:LCP00202");
  }
}

bool ConfigManager::ConnExists(const ConnConfig &conn) const {
  for (const YomConnConfig &c : connections_) {
    if (static_cast<const ConnConfig &>(c) == conn) {
      VANTIC_LOG(LVL_VERBOSE, "conn exists server %1, port %2, cert %3", LogArg::FromString(conn.server),
                 LogArg::FromInt(conn.port), LogArg::FromPointer(conn.GetCertificate()));
      return true;
    }
  }
  return false;
}

bool ConfigManager::ReloadControllerList(const std::string &path) {
  std::string file = path.empty() ? configFile_ : path;
  VANTIC_LOG(LVL_INFO, "Reload controller list from file %1", LogArg::FromString(file));
  // The command line names the file: only the configured one may be read.
  if (file != configFile_) {
    VANTIC_LOG(LVL_INFO, "Failed to reload controller list: %1.",
               LogArg::FromString(file + " is not the controller information file " + configFile_));
    return false;
  }
  ptree doc;
  try {
    ReadControllerInfo(file, &doc);
  } catch (const boost::property_tree::ptree_error &e) {
    VANTIC_LOG(LVL_ERROR, "Failed to reload controller list: %1.", LogArg::FromCStr(e.what()))
        .AddTag("errorCode:LCP00205");
    return false;
  }

  std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
  // Only the connection list is taken: the rest of the kept document, the
  // node UUID among it, stays as it was restored.
  boost::optional<ptree &> newList = doc.get_child_optional(kConnectionList);
  if (configTree_->empty()) {
    *configTree_ = doc;
  } else {
    ptree &root = configTree_->get_child("config", *configTree_);
    auto old = root.find("connectionList");
    if (old != root.not_found()) {
      if (newList) {
        old->second = *newList;
      } else {
        root.erase(root.to_iterator(old));
      }
    } else if (newList) {
      configTree_->put_child(kConnectionList, *newList);
    }
  }

  for (YomConnConfig &conn : connections_) {
    conn.updatedByYom = false;
  }
  boost::optional<ptree &> list = configTree_->get_child_optional(kConnectionList);
  if (list) {
    for (const ptree::value_type &child : *list) {
      if (!PortIsANumber(child.second)) {
        continue;
      }
      YomConnConfig conn = ReadConnection(child.second, true);
      if (!PortInRange(conn)) {
        continue;
      }
      bool found = false;
      for (YomConnConfig &c : connections_) {
        if (static_cast<const ConnConfig &>(c) == conn) {
          c.updatedByYom = true;
          found = true;
          break;
        }
      }
      if (!found) {
        connections_.push_back(conn);
        VANTIC_LOG(LVL_VERBOSE, "Added conn %1", LogArg::FromString(conn.ToString()));
      }
    }
  }
  for (auto it = connections_.begin(); it != connections_.end();) {
    it = it->updatedByYom ? it + 1 : connections_.erase(it);
  }
  HandOn();
  if (connections_.empty()) {
    controllerInfoReceived_ = false;
    if (requestTimer_) {
      requestTimer_->Start(kFirstRequestUs);
    }
  }
  return true;
}

void ConfigManager::ReadCertificate(const std::string &pem, X509 **out) {
  if (pem.empty()) {
    return;
  }
  BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) {
    ExitOnAllocFailure();
  }
  *out = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
}

std::string ConfigManager::CertificateToPem(X509 *certificate) {
  if (certificate == nullptr) {
    return "";
  }
  BIO *bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) {
    ExitOnAllocFailure();
  }
  std::string pem;
  if (PEM_write_bio_X509(bio, certificate) == 1) {
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    if (n > 0) {
      pem.assign(data, static_cast<size_t>(n));
    }
  }
  BIO_free(bio);
  return pem;
}

}  // namespace Vantic
