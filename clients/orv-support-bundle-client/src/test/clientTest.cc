// The program itself in the sandbox: the bus-agent stand-in plays the
// management plane, the recording scripts are installed where the client
// runs them, and its log records arrive over UDP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support_bundle.pb.h"
#include "syslogCollector.h"
#include "zubAgentStandIn.h"

extern char **environ;

namespace {

namespace sb = com::dravon::orv::support_bundle;
using orvtest::ZubAgentStandIn;

const std::string kScripts = "/opt/dravon/orv-support-bundle-client/bin/python/";
const std::string kGen = "com.dravon.orv.support_bundle.BundleGenerationRequestMsg";
const std::string kStatus = "com.dravon.orv.support_bundle.BundleStatusRequestMsg";
const std::string kCancel = "com.dravon.orv.support_bundle.BundleGenerationCancellationRequestMsg";
const char *const kPassword = "p\"w\\";

bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

int RunTool(const std::vector<std::string> &argv) {
  std::vector<char *> args;
  for (const std::string &a : argv) {
    args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    return -1;
  }
  int status;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The client program, started with 'args' and ended by the test; 'env'
// (NAME=value texts) is added to the test's own environment. With
// 'outputs', its standard output and error go to the files 'outputs'.out
// and 'outputs'.err.
class Program {
 public:
  explicit Program(const std::vector<std::string> &args = {}, std::vector<std::string> env = {},
                   const std::string &outputs = "") {
    std::vector<std::string> argv = {SBUNDLE_CLIENT};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> raw;
    for (std::string &a : argv) {
      raw.push_back(&a[0]);
    }
    raw.push_back(nullptr);
    std::vector<char *> envp;
    for (char **e = environ; *e; ++e) {
      envp.push_back(*e);
    }
    for (std::string &e : env) {
      envp.push_back(&e[0]);
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!outputs.empty()) {
      posix_spawn_file_actions_addopen(&actions, 1, (outputs + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      posix_spawn_file_actions_addopen(&actions, 2, (outputs + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }
  bool Running() { return !exited_ && waitpid(pid_, &status_, WNOHANG) == 0; }
  // The exit status once it ended within 'ms', else -2.
  int Wait(int ms = 5000) {
    for (int waited = 0; !exited_ && waited < ms; waited += 20) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        exited_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -2;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

// Client processes that are not our children: the daemons.
std::vector<pid_t> Daemons() {
  std::vector<pid_t> pids;
  DIR *d = opendir("/proc");
  while (dirent *e = d ? readdir(d) : nullptr) {
    char exe[4096];
    std::string link = std::string("/proc/") + e->d_name + "/exe";
    ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
    if (n > 0 && std::string(exe, static_cast<size_t>(n)) == SBUNDLE_CLIENT) {
      std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
      std::string pid, comm, state;
      stat >> pid >> comm >> state;
      if (state != "Z") {
        pids.push_back(std::atoi(e->d_name));
      }
    }
  }
  if (d) {
    closedir(d);
  }
  return pids;
}

// The value of a "Name:   N kB" line of /proc/<pid>/status, in bytes.
uint64_t StatusBytes(pid_t pid, const std::string &name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) {
      return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10) * 1024;
    }
  }
  return 0;
}

// A process that no longer runs: gone, or a zombie nobody reaped yet.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string p, comm, state;
  return !(stat >> p >> comm >> state) || state == "Z";
}

// The pids a stand-in wrote to 'file' (the script's, then its children's),
// once it did, within 'ms'.
std::vector<pid_t> PidsOf(const std::string &file, int ms = 20000) {
  std::vector<pid_t> pids;
  for (int waited = 0; pids.empty() && waited < ms; waited += 50) {
    std::ifstream in(file);
    for (pid_t p; in >> p;) {
      pids.push_back(p);
    }
    if (pids.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return pids;
}

// Whether every one of 'pids' ended within 'ms'.
bool AllEnd(const std::vector<pid_t> &pids, int ms = 5000) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (std::all_of(pids.begin(), pids.end(), Ended)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::vector<uint8_t> Bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> Unhex(const std::string &hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The message of a record: what follows 'start' in it, without the line end
// the format may give it; "" when it does not hold 'start'.
std::string Message(const std::string &record, const std::string &start) {
  const size_t at = record.find(start);
  if (at == std::string::npos) {
    return "";
  }
  std::string m = record.substr(at);
  while (!m.empty() && (m.back() == '\n' || m.back() == '\0')) {
    m.pop_back();
  }
  return m;
}

const std::string kOutputDir = "/var/lib/dravon/orv-support-bundle-client";

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    collector.reset(new Testbed::SyslogCollector(5514));
    collector->WriteRsyslogConf();
    ASSERT_EQ(0, RunTool({"/bin/mkdir", "-p", kScripts}));
    for (const char *s : {"collect.py", "upload.py", "spellings.py"}) {
      ASSERT_EQ(0, RunTool({"/bin/cp", std::string(SBUNDLE_STANDINS) + "/" + s, kScripts}));
    }
    for (const char *f : {"collect.record.json", "upload.record.json", "collect.behaviour.json",
                          "upload.behaviour.json", "collect.pids", "upload.pids", "upload.printed.out",
                          "upload.printed.err", "collect.printed.out", "collect.printed.err", "collect.secret"}) {
      unlink((kScripts + f).c_str());
    }
  }

  void Behave(const std::string &script, const std::string &json) {
    std::ofstream(kScripts + script + ".behaviour.json", std::ios::trunc) << json;
  }

  void StartAgent(const std::vector<std::string> &args = {}) { agent.reset(new ZubAgentStandIn(args)); }

  // The client's connection once it registered.
  int Registered(int timeoutMs = 8000) {
    conn = agent->ConnOf("SupportBundle", timeoutMs);
    return conn;
  }

  void Push(const std::string &type, const std::string &payload, const std::string &corr = "c1",
            const std::string &reply = "r1", int msgType = 8) {
    agent->Push(conn, "{\"msg_type\": {\"$numberLong\": \"" + std::to_string(msgType) +
                          "\"}, \"app_type\": \"SupportBundle\", \"amqp_headers\": {\"__TypeId__\": \"" + type +
                          "\", \"amqp_correlationId\": \"" + corr + "\", \"amqp_replyTo\": \"" + reply +
                          "\"}, \"amqp_payload\": " + ZubAgentStandIn::BinaryJson(Bytes(payload)) +
                          ", \"payload_len\": {\"$numberLong\": \"" + std::to_string(payload.size()) + "\"}}");
  }

  // Sends a request and returns the one answer it gets.
  sb::BundleStatusResponseMsg Ask(const std::string &type, const std::string &payload) {
    int before = agent->FrameCount(conn);
    Push(type, payload);
    sb::BundleStatusResponseMsg m;
    EXPECT_TRUE(agent->WaitFrames(conn, before + 1)) << "no answer to " << type;
    if (agent->FrameCount(conn) > before) {
      std::string v = agent->Get(conn, before, "amqp_payload");
      EXPECT_EQ(0u, v.find("binary 00:")) << v;
      std::vector<uint8_t> bytes = Unhex(v.substr(std::string("binary 00:").size()));
      EXPECT_TRUE(m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    }
    return m;
  }

  static std::string Gen(const std::string &id, bool fileServer = false, const std::string &fingerprint = "fp",
                         const std::string &password = kPassword) {
    sb::BundleGenerationRequestMsg m;
    m.set_generateid(id);
    m.set_nodeid("node-1");
    m.mutable_httpsreposerver()->set_server("m");
    m.mutable_httpsreposerver()->set_port(443);
    m.mutable_httpsreposerver()->set_fingerprint("t");
    if (fileServer) {
      sb::FileServerInfoMsg *fs = m.mutable_fileserver();
      fs->set_server("fs.example");
      fs->set_port(22);
      fs->set_targetdirectorypath("/opt/dravon/delivered");
      fs->mutable_protocol()->set_filetransferprotocol(sb::SFTP);
      fs->mutable_protocol()->set_fingerprint(fingerprint);
      fs->mutable_protocol()->mutable_authinfo()->mutable_passwordcreds()->set_username("u");
      fs->mutable_protocol()->mutable_authinfo()->mutable_passwordcreds()->set_password(password);
    }
    return m.SerializeAsString();
  }

  static std::string Follow(const std::string &id) {
    sb::BundleStatusRequestMsg m;
    m.set_generateid(id);
    return m.SerializeAsString();
  }

  // Polls until the status is not 'passing' any more; returns the last.
  sb::BundleStatus PollWhile(const std::string &id, std::vector<sb::BundleStatus> passing, int timeoutMs = 30000) {
    sb::BundleStatus s = sb::INVALID_BUNDLE_STATUS;
    for (int waited = 0; waited < timeoutMs; waited += 250) {
      s = Ask(kStatus, Follow(id)).status();
      if (std::find(passing.begin(), passing.end(), s) == passing.end()) {
        return s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return s;
  }

  void ExpectAnswer(const sb::BundleStatusResponseMsg &m, const std::string &id, sb::BundleStatus s,
                    const std::string &info, const std::string &what) {
    EXPECT_EQ(id, m.generateid()) << what;
    EXPECT_EQ(s, m.status()) << what;
    EXPECT_EQ(info, m.info()) << what;
  }

  std::unique_ptr<Testbed::SyslogCollector> collector;
  std::unique_ptr<ZubAgentStandIn> agent;
  int conn = -1;
};

TEST_F(ClientTest, BundleRequestsFromGenerationToUpload) {
  StartAgent();
  Program client;
  ASSERT_GE(Registered(), 0);
  EXPECT_EQ("utf8 SupportBundle", agent->Get(conn, 0, "app_type"));

  // The answer to an accepted request, to the byte.
  int first = agent->FrameCount(conn);
  ExpectAnswer(Ask(kGen, Gen("g1", true)), "g1", sb::RUNNING, "", "accepted");
  EXPECT_EQ("int64 11", agent->Get(conn, first, "msg_type"));
  EXPECT_EQ("utf8 r1", agent->Get(conn, first, "amqp_routing_key"));
  EXPECT_EQ("utf8 application/protobuf", agent->Get(conn, first, "content_type"));
  EXPECT_EQ(
      "document { \"__TypeId__\" : \"com.dravon.orv.support_bundle.SupportBundle.BundleStatusResponseMsg\", "
      "\"amqp_correlationId\" : \"c1\" }",
      agent->Get(conn, first, "amqp_headers"));
  EXPECT_EQ("binary 00:0a02673110061a00", agent->Get(conn, first, "amqp_payload"));

  ExpectAnswer(Ask(kGen, Gen("g2")), "g1", sb::CONFLICT,
               "New bundle request received while another request already in progress", "conflict");
  for (const char *id : {"", ".", "..", "../x"}) {
    ExpectAnswer(Ask(kGen, Gen(id)), id, sb::INVALID_REQUEST, "Invalid generate id", id);
  }
  size_t mark = collector->Count();
  ExpectAnswer(Ask(kGen, "\xff\xff"), "UNKNOWN", sb::INVALID_REQUEST, "Failed to parse BundleGenerationRequestMsg",
               "unparsable");
  EXPECT_GE(collector->WaitFor("errorCode=\"ZUB60005\"] Error parsing protobuf message", mark), 0);
  ExpectAnswer(Ask(kStatus, Follow("g9")), "g9", sb::NOT_FOUND, "Invalid generate id", "status other id");
  ExpectAnswer(Ask(kCancel, Follow("g9")), "g9", sb::NOT_FOUND, "Invalid generate id", "cancel other id");
  // A type id of none of the three requests gets no answer: the next frame
  // answers the status request after it.
  int before = agent->FrameCount(conn);
  Push("com.dravon.orv.support_bundle.BundleStatusResponseMsg", Follow("g1"));
  ExpectAnswer(Ask(kStatus, Follow("g9")), "g9", sb::NOT_FOUND, "Invalid generate id", "after the unknown type");
  EXPECT_EQ(before + 1, agent->FrameCount(conn));

  EXPECT_EQ(sb::UPLOADED_TO_FILE_SERVER, PollWhile("g1", {sb::SCHEDULING, sb::RUNNING, sb::UPLOADING}));
  std::string out;
  ASSERT_TRUE(Exists("/opt/dravon/delivered/bundle-g1.tgz"));
  EXPECT_FALSE(Exists("/var/tmp/g1"));
  int listed = -1;
  {
    FILE *p = popen("/bin/tar -tzf /opt/dravon/delivered/bundle-g1.tgz", "r");
    ASSERT_NE(nullptr, p);
    char buf[256];
    while (fgets(buf, sizeof buf, p)) {
      out += buf;
    }
    listed = pclose(p);
  }
  EXPECT_EQ(0, listed);
  EXPECT_EQ("host-info.txt\n", out);
  EXPECT_GE(collector->WaitFor("Successfully authenticated and uploaded bundle to file server: fs.example"), 0);

  // The other signals leave it serving; SIGTERM ends it cleanly.
  for (int sig : {SIGUSR1, SIGHUP, SIGPIPE}) {
    kill(client.Pid(), sig);
  }
  ExpectAnswer(Ask(kStatus, Follow("g1")), "g1", sb::UPLOADED_TO_FILE_SERVER, "", "after the signals");
  EXPECT_TRUE(client.Running());
  kill(client.Pid(), SIGTERM);
  EXPECT_EQ(0, client.Wait());
  EXPECT_GE(collector->WaitFor("[main] support-bundle-client shutdown completed"), 0);
  for (const std::string &r : collector->Records()) {
    EXPECT_EQ(std::string::npos, r.find("p\"w")) << r;
    EXPECT_EQ(std::string::npos, r.find("p\\\"w")) << r;
  }
}

TEST_F(ClientTest, CancellationAndLateCancellation) {
  StartAgent();
  Program client;
  ASSERT_GE(Registered(), 0);
  ExpectAnswer(Ask(kGen, Gen("g1")), "g1", sb::RUNNING, "", "accepted");
  ExpectAnswer(Ask(kCancel, Follow("g1")), "g1", sb::CANCELLING, "", "cancel while scheduling");
  EXPECT_EQ(sb::CANCELLED, PollWhile("g1", {sb::CANCELLING}, 30000));
  EXPECT_FALSE(Exists(kScripts + "collect.record.json")) << "a cancelled request ran its collect script";

  ExpectAnswer(Ask(kGen, Gen("g2")), "g2", sb::RUNNING, "", "accepted after the cancellation");
  ASSERT_EQ(sb::UPLOADED_TO_MANAGER, PollWhile("g2", {sb::SCHEDULING, sb::RUNNING, sb::UPLOADING}));
  size_t mark = collector->Count();
  ExpectAnswer(Ask(kCancel, Follow("g2")), "g2", sb::UPLOADED_TO_MANAGER, "", "cancel once uploaded");
  EXPECT_GE(
      collector->WaitFor("Ignoring cancel request, task has progressed beyond point where it can be cancelled", mark),
      0);
  kill(client.Pid(), SIGTERM);
  EXPECT_EQ(0, client.Wait());
}

TEST_F(ClientTest, FailedScriptsAreReportedWithoutThePassword) {
  StartAgent();
  Program client;
  ASSERT_GE(Registered(), 0);
  Behave("collect", R"({"exit": 4, "stderr": "disk full"})");
  ExpectAnswer(Ask(kGen, Gen("g1", true)), "g1", sb::RUNNING, "", "accepted");
  EXPECT_EQ(sb::GENERATION_FAILED, PollWhile("g1", {sb::SCHEDULING, sb::RUNNING}));
  const int failed = collector->WaitFor("Bundle request failed, rc: 4, out: 0 bytes printed, 0 kept, err: 9 bytes "
                                        "printed, 9 kept; both kept in " + kOutputDir + "/collect-output-1.log");
  ASSERT_GE(failed, 0);
  EXPECT_NE(std::string::npos, Slurp(kOutputDir + "/collect-output-1.log").find("disk full"));
  EXPECT_FALSE(Exists("/var/tmp/g1"));

  // Host keys are the upload script's to check: an empty fingerprint fails.
  unlink((kScripts + "collect.behaviour.json").c_str());
  ExpectAnswer(Ask(kGen, Gen("g2", true, "")), "g2", sb::RUNNING, "", "accepted");
  EXPECT_EQ(sb::UPLOAD_FAILED, PollWhile("g2", {sb::SCHEDULING, sb::RUNNING, sb::UPLOADING}));
  // The upload script's words are in its output's file, not in a record.
  const int at = collector->WaitFor(
      "Bundle upload failed, rc: 3, out: 0 bytes printed, 0 kept, err: 41 bytes printed, 41 kept; both kept in ");
  ASSERT_GE(at, 0);
  const std::string shown = Message(collector->Record(at), "Bundle upload failed");
  EXPECT_NE(std::string::npos,
            Slurp(shown.substr(shown.find(kOutputDir))).find("refusing upload: no host key fingerprint\n"));
  EXPECT_FALSE(Exists("/var/tmp/g2"));
  for (const std::string &r : collector->Records()) {
    EXPECT_EQ(std::string::npos, r.find("p\"w")) << r;
  }
  kill(client.Pid(), SIGTERM);
  EXPECT_EQ(0, client.Wait());
}

// Whether /var/log is the sandbox's own overlay: only then may a test put
// a folder of its own over it.
bool InSandbox() {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    if (point == "/var/log" && line.find(" - overlay orv-sandbox ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Runs 'argv' with its standard output in 'outFile'; its exit status.
int RunToolTo(const std::vector<std::string> &argv, const std::string &outFile) {
  std::vector<char *> args;
  for (const std::string &a : argv) {
    args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return -1;
  }
  int status;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The scripts print the password and the Basic header of user name and
// password in the table of spellings of spellings.py (made with the real
// xxd, od, hexdump, base32 and iconv), for passwords of ASCII, controls and
// non-ASCII: the upload script, which is handed it, and the collect script,
// which found it somewhere and shows, as it fails, the hex dump of every
// file it gathers; then a bundle of the host's logs goes out. The records of
// each failed run hold the exit status, the byte counts and the path of the
// file that keeps the output, which is root's alone, outside every tree a
// bundle gathers. After each request every byte that left the client (its
// records, standard output and error, every frame it sent, every file of
// the bundle it handed over) is searched for every spelling of the
// password and for every 8-byte piece of one.
// Waits are for events, with bounds that hold on a loaded machine.
TEST_F(ClientTest, ScriptOutputNeverLeavesTheClient) {
  if (!InSandbox()) {
    GTEST_SKIP() << "puts a folder over /var/log: runs in the sandbox only";
  }
  // The host's logs are those of this run alone, so that what a bundle
  // holds comes from the client and its scripts.
  ASSERT_EQ(0, mount("orv-test-logs", "/var/log", "tmpfs", 0, "mode=0755"));
  const int kBoundMs = 240000;
  const std::vector<std::string> passwords = {
      "correct-horse-9/\"q\\",
      "tab\there\x01nul\x1b"
      "esc\x7f"
      "del\r\n",
      "p\xc3\xa4ss\xe2\x80\x8bw\xcd\xb8rd\xef\xbb\xbf\xf0\x9f\x94\x91\x7fk",
  };
  StartAgent();
  const std::string outputs = "/var/tmp/client";
  Program client({}, {}, outputs);
  ASSERT_GE(Registered(kBoundMs), 0);

  // Every byte that left the client since 'mark' and frame 'frame', and the
  // bundle 'archive' when given, searched for the password.
  auto expectNothingLeft = [&](const std::string &password, const std::string &id, size_t mark, int frame,
                               const std::string &archive) {
    const std::string dir = "/var/tmp/scan/" + id;
    ASSERT_EQ(0, RunTool({"/bin/mkdir", "-p", dir + "/bundle"}));
    std::ofstream(dir + "/records", std::ios::binary) << [&] {
      std::string all;
      const std::vector<std::string> records = collector->Records();
      for (size_t i = mark; i < records.size(); ++i) {
        all += records[i] + "\n";
      }
      return all;
    }();
    std::string frames;
    for (int f = frame; f < agent->FrameCount(conn); ++f) {
      const std::vector<uint8_t> b = Unhex(agent->Ok("bytes " + std::to_string(conn) + " " + std::to_string(f)));
      frames.append(b.begin(), b.end());
    }
    ASSERT_FALSE(frames.empty());
    std::ofstream(dir + "/frames", std::ios::binary) << frames;
    ASSERT_EQ(0, RunTool({"/bin/cp", outputs + ".out", outputs + ".err", dir}));
    if (!archive.empty()) {
      ASSERT_EQ(0, RunTool({"/bin/tar", "-xzf", archive, "-C", dir + "/bundle"}));
    }
    std::ofstream("/var/tmp/password", std::ios::binary) << password;
    const int rc =
        RunToolTo({"/usr/bin/python3", kScripts + "spellings.py", "/var/tmp/password", "u", dir}, dir + ".hits");
    EXPECT_EQ(0, rc) << Slurp(dir + ".hits").substr(0, 2000);
  };
  // The two records of a failed run, to the byte, and the file they name.
  auto expectKept = [&](const char *script, const char *failedLine, const char *invokedLine, size_t mark,
                        const std::string &out, const std::string &err) {
    const int failed = collector->WaitFor(failedLine, mark, kBoundMs);
    const int invoked = collector->WaitFor(invokedLine, mark, kBoundMs);
    ASSERT_GE(failed, 0);
    ASSERT_GE(invoked, 0);
    const std::string shown = Message(collector->Record(failed), failedLine);
    const size_t pathAt = shown.find(kOutputDir + "/" + script + "-output-");
    ASSERT_NE(std::string::npos, pathAt) << shown;
    const std::string path = shown.substr(pathAt);
    auto sizes = [](const std::string &t) {
      return std::to_string(t.size()) + " bytes printed, " + std::to_string(t.size()) + " kept";
    };
    EXPECT_EQ(std::string(failedLine) + "out: " + sizes(out) + ", err: " + sizes(err) + "; both kept in " + path,
              shown);
    EXPECT_EQ(std::string(invokedLine) + "output: " + sizes(out) + ", error: " + sizes(err) + "; both kept in " + path,
              Message(collector->Record(invoked), invokedLine));
    EXPECT_EQ("exit status: 1\nstandard output, " + sizes(out) + ":\n" + out + "\nstandard error, " + sizes(err) +
                  ":\n" + err + "\n",
              Slurp(path));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);
    ASSERT_EQ(0, stat(kOutputDir.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);
  };

  int n = 0;
  for (const std::string &password : passwords) {
    ++n;
    SCOPED_TRACE(n);
    // The upload script is handed the password and prints it.
    std::string id = "u" + std::to_string(n);
    Behave("upload", R"({"exit": 1, "spell": true})");
    size_t mark = collector->Count();
    int frame = agent->FrameCount(conn);
    ExpectAnswer(Ask(kGen, Gen(id, true, "fp", password)), id, sb::RUNNING, "", "accepted");
    EXPECT_EQ(sb::UPLOAD_FAILED, PollWhile(id, {sb::SCHEDULING, sb::RUNNING, sb::UPLOADING}, kBoundMs));
    const std::string out = Slurp(kScripts + "upload.printed.out");
    ASSERT_NE(std::string::npos, out.find("spelling header od -t x1z:\n")) << out;
    expectKept("upload", "Bundle upload failed, rc: 1, ", "Error invoking upload script, ret: 1, ", mark, out,
               Slurp(kScripts + "upload.printed.err"));
    expectNothingLeft(password, id, mark, frame, "");
    unlink((kScripts + "upload.behaviour.json").c_str());

    // The collect script found it and shows it, with what it gathers.
    id = "c" + std::to_string(n);
    std::ofstream(kScripts + "collect.secret", std::ios::binary) << password;
    Behave("collect", R"({"exit": 1, "spell": true, "dump": ["/var/log", "/etc/dravon", "/var/run/dravon"]})");
    mark = collector->Count();
    frame = agent->FrameCount(conn);
    ExpectAnswer(Ask(kGen, Gen(id, true, "fp", password)), id, sb::RUNNING, "", "accepted");
    EXPECT_EQ(sb::GENERATION_FAILED, PollWhile(id, {sb::SCHEDULING, sb::RUNNING}, kBoundMs));
    const std::string printed = Slurp(kScripts + "collect.printed.out");
    ASSERT_NE(std::string::npos, printed.find("spelling header xxd:\n"));
    expectKept("collect", "Bundle request failed, rc: 1, ", "Error invoking collect script, ret: 1, ", mark, printed,
               Slurp(kScripts + "collect.printed.err"));
    expectNothingLeft(password, id, mark, frame, "");

    // A bundle of all the host's logs goes to the file server.
    id = "b" + std::to_string(n);
    Behave("collect", R"({"gather": true})");
    sb::BundleGenerationRequestMsg all;
    ASSERT_TRUE(all.ParseFromString(Gen(id, true, "fp", password)));
    all.set_contentfilter(sb::ALL);
    mark = collector->Count();
    frame = agent->FrameCount(conn);
    ExpectAnswer(Ask(kGen, all.SerializeAsString()), id, sb::RUNNING, "", "accepted");
    EXPECT_EQ(sb::UPLOADED_TO_FILE_SERVER, PollWhile(id, {sb::SCHEDULING, sb::RUNNING, sb::UPLOADING}, kBoundMs));
    const std::string archive = "/opt/dravon/delivered/bundle-" + id + ".tgz";
    ASSERT_TRUE(Exists(archive));
    expectNothingLeft(password, id, mark, frame, archive);
    unlink((kScripts + "collect.behaviour.json").c_str());
  }
  kill(client.Pid(), SIGTERM);
  EXPECT_EQ(0, client.Wait(kBoundMs));
}

// A script that stalls, with children of its own: the deadline ends its
// whole group, the request fails saying so, and the next one is accepted.
TEST_F(ClientTest, ScriptsRunPastTheirDeadline) {
  StartAgent();
  Program client({}, {"ORV_SBUNDLE_SCRIPT_DEADLINE=6"});
  ASSERT_GE(Registered(), 0);
  Behave("upload", R"({"children": 2, "sleep": 3600})");
  ExpectAnswer(Ask(kGen, Gen("g1", true)), "g1", sb::RUNNING, "", "accepted");
  std::vector<pid_t> pids = PidsOf(kScripts + "upload.pids");
  ASSERT_EQ(3u, pids.size());
  EXPECT_EQ(sb::UPLOAD_FAILED, PollWhile("g1", {sb::SCHEDULING, sb::RUNNING, sb::UPLOADING}));
  EXPECT_TRUE(AllEnd(pids)) << "the script or its children outlived the deadline";
  int at = collector->WaitFor("The upload script was ended: it ran past its deadline of 6 s");
  ASSERT_GE(at, 0);
  EXPECT_EQ("ZUB60015", Testbed::SyslogCollector::Param(collector->Record(at), "errorCode"));
  EXPECT_GE(collector->WaitFor("Bundle upload failed, rc: -1"), 0);
  EXPECT_FALSE(Exists("/var/tmp/g1"));

  Behave("collect", R"({"children": 1, "sleep": 3600})");
  ExpectAnswer(Ask(kGen, Gen("g2")), "g2", sb::RUNNING, "", "accepted after the deadline");
  pids = PidsOf(kScripts + "collect.pids");
  ASSERT_EQ(2u, pids.size());
  EXPECT_EQ(sb::GENERATION_FAILED, PollWhile("g2", {sb::SCHEDULING, sb::RUNNING}));
  EXPECT_TRUE(AllEnd(pids));
  EXPECT_GE(collector->WaitFor("The collect script was ended: it ran past its deadline of 6 s"), 0);
  kill(client.Pid(), SIGTERM);
  EXPECT_EQ(0, client.Wait());
}

// A cancellation ends the running script's group at once, while collecting
// and while uploading; SIGTERM ends it before the client exits.
TEST_F(ClientTest, CancellationAndShutdownEndTheScripts) {
  StartAgent();
  Program client;
  ASSERT_GE(Registered(), 0);
  struct Case {
    const char *script;
    sb::BundleStatus running;
  } cases[] = {{"collect", sb::RUNNING}, {"upload", sb::UPLOADING}};
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    const std::string id = "c" + std::to_string(++n);
    unlink((kScripts + "collect.behaviour.json").c_str());
    Behave(c.script, R"({"children": 2, "sleep": 3600})");
    ExpectAnswer(Ask(kGen, Gen(id)), id, sb::RUNNING, "", "accepted");
    std::vector<pid_t> pids = PidsOf(kScripts + c.script + ".pids");
    ASSERT_EQ(3u, pids.size());
    ExpectAnswer(Ask(kStatus, Follow(id)), id, c.running, "", "running");
    ExpectAnswer(Ask(kCancel, Follow(id)), id, sb::CANCELLING, "", "cancel");
    EXPECT_EQ(sb::CANCELLED, PollWhile(id, {sb::CANCELLING}));
    EXPECT_TRUE(AllEnd(pids));
    EXPECT_GE(collector->WaitFor(std::string("The ") + c.script + " script was ended: the request was cancelled"), 0);
    EXPECT_FALSE(Exists("/var/tmp/" + id));
    unlink((kScripts + c.script + ".behaviour.json").c_str());
    unlink((kScripts + c.script + ".pids").c_str());
  }

  Behave("upload", R"({"children": 2, "sleep": 3600})");
  ExpectAnswer(Ask(kGen, Gen("c3")), "c3", sb::RUNNING, "", "accepted");
  std::vector<pid_t> pids = PidsOf(kScripts + "upload.pids");
  ASSERT_EQ(3u, pids.size());
  kill(client.Pid(), SIGTERM);
  EXPECT_EQ(0, client.Wait());
  EXPECT_TRUE(AllEnd(pids)) << "the script or its children outlived the client";
}

// Scripts that close their pipes and go on, with a child that left the
// group in a session of its own: the deadline, the cancellation and the
// client's own end still end all of it, a script that exits leaves no such
// child behind, and a new request is accepted after each.
TEST_F(ClientTest, ScriptsThatCloseTheirPipesOrLeaveTheGroup) {
  StartAgent();
  Program client({}, {"ORV_SBUNDLE_SCRIPT_DEADLINE=6"});
  ASSERT_GE(Registered(), 0);

  Behave("upload", R"({"children": 1, "setsid": true, "close": true, "sleep": 3600})");
  ExpectAnswer(Ask(kGen, Gen("p1", true)), "p1", sb::RUNNING, "", "accepted");
  std::vector<pid_t> pids = PidsOf(kScripts + "upload.pids");
  ASSERT_EQ(2u, pids.size());
  EXPECT_EQ(sb::UPLOAD_FAILED, PollWhile("p1", {sb::SCHEDULING, sb::RUNNING, sb::UPLOADING}));
  EXPECT_TRUE(AllEnd(pids)) << "the script or its child outlived the deadline";
  EXPECT_GE(collector->WaitFor("The upload script was ended: it ran past its deadline of 6 s"), 0);
  unlink((kScripts + "upload.pids").c_str());

  Behave("collect", R"({"children": 1, "setsid": true, "close": true, "sleep": 3600})");
  ExpectAnswer(Ask(kGen, Gen("p2")), "p2", sb::RUNNING, "", "accepted after the deadline");
  pids = PidsOf(kScripts + "collect.pids");
  ASSERT_EQ(2u, pids.size());
  ExpectAnswer(Ask(kCancel, Follow("p2")), "p2", sb::CANCELLING, "", "cancel");
  EXPECT_EQ(sb::CANCELLED, PollWhile("p2", {sb::CANCELLING}));
  EXPECT_TRUE(AllEnd(pids)) << "the script or its child outlived the cancellation";
  EXPECT_GE(collector->WaitFor("The collect script was ended: the request was cancelled"), 0);
  unlink((kScripts + "collect.behaviour.json").c_str());

  // An upload that succeeds with its child holding its pipes.
  Behave("upload", R"({"children": 1, "setsid": true})");
  ExpectAnswer(Ask(kGen, Gen("p3")), "p3", sb::RUNNING, "", "accepted after the cancellation");
  pids = PidsOf(kScripts + "upload.pids");
  ASSERT_EQ(2u, pids.size());
  EXPECT_EQ(sb::UPLOADED_TO_MANAGER, PollWhile("p3", {sb::SCHEDULING, sb::RUNNING, sb::UPLOADING}));
  EXPECT_TRUE(AllEnd(pids)) << "the script's child outlived it";
  unlink((kScripts + "upload.pids").c_str());

  // SIGTERM while such a script runs ends it and its child too.
  Behave("upload", R"({"children": 1, "setsid": true, "close": true, "sleep": 3600})");
  ExpectAnswer(Ask(kGen, Gen("p4")), "p4", sb::RUNNING, "", "accepted after the upload");
  pids = PidsOf(kScripts + "upload.pids");
  ASSERT_EQ(2u, pids.size());
  kill(client.Pid(), SIGTERM);
  EXPECT_EQ(0, client.Wait());
  EXPECT_TRUE(AllEnd(pids)) << "the script or its child outlived the client";
}

// A script that prints 64 MiB: the client keeps a head and a tail of it,
// and its peak memory hardly grows.
TEST_F(ClientTest, ScriptOutputIsHeldBounded) {
  StartAgent();
  Program client;
  ASSERT_GE(Registered(), 0);
  ExpectAnswer(Ask(kStatus, Follow("f0")), "f0", sb::NOT_FOUND, "Invalid generate id", "warm");
  const uint64_t before = StatusBytes(client.Pid(), "VmHWM");
  ASSERT_GT(before, 0u);
  Behave("upload", R"({"exit": 1, "flood": 67108864})");
  ExpectAnswer(Ask(kGen, Gen("f1")), "f1", sb::RUNNING, "", "accepted");
  EXPECT_EQ(sb::UPLOAD_FAILED, PollWhile("f1", {sb::SCHEDULING, sb::RUNNING, sb::UPLOADING}, 60000));
  // A head and a tail of it go to the output's file.
  const int at = collector->WaitFor("Bundle upload failed, rc: 1, out: ");
  ASSERT_GE(at, 0);
  const std::string shown = Message(collector->Record(at), "Bundle upload failed");
  const std::string kept = Slurp(shown.substr(shown.find(kOutputDir)));
  const std::string line = std::string(99, 'x') + "\n";
  EXPECT_EQ(0u, kept.find("exit status: 1\nstandard output, "));
  EXPECT_NE(std::string::npos, kept.find(" kept:\n" + line + line));
  EXPECT_NE(std::string::npos, kept.find("standard output, 67108864 bytes printed, ")) << kept.substr(0, 200);
  // 64 KiB of the start and of the end, cut inside a line.
  EXPECT_NE(std::string::npos, kept.find("x\n[66977792 bytes left out]\nx")) << "no note of what was left out";
  EXPECT_LT(kept.size(), size_t{256} << 10);
  const uint64_t after = StatusBytes(client.Pid(), "VmHWM");
  EXPECT_LT(after - before, uint64_t{16} << 20) << "peak " << before << " -> " << after;
  kill(client.Pid(), SIGTERM);
  EXPECT_EQ(0, client.Wait());
}

TEST_F(ClientTest, ConnectionLossAndRetries) {
  // No agent yet: the refused registration is retried every 5 s, and one
  // warning says which agent is missing and why.
  Program client;
  const std::string timer = "[StartWaitZubTimer] ScheduleTimer after 5000000 microseconds";
  int first = collector->WaitFor(timer);
  ASSERT_GE(first, 0);
  ASSERT_GE(collector->WaitFor(timer, static_cast<size_t>(first) + 1), 0);
  const std::string warning =
      "[ConnectZubStateTrans] Cannot register with the bus agent on 127.0.0.1:9002: error -2001 (the connection "
      "failed); retrying every 5 s";
  int warnings = 0;
  for (const std::string &r : collector->Records()) {
    if (r.find(warning) != std::string::npos) {
      ++warnings;
      EXPECT_NE(std::string::npos, r.find("level=\"WARN\"")) << r;
    }
  }
  EXPECT_EQ(1, warnings);
  StartAgent();
  ASSERT_GE(Registered(8000), 0);

  // The agent drops the connection while answers go out: the first answer
  // after the drop still fits in the socket, a later one fails and the
  // library delivers the close on the sending thread. The client comes
  // back on a new connection and answers there.
  for (int round = 0; round < 3; round++) {
    int old = conn;
    for (int i = 0; i < 20; i++) {
      Push(kStatus, Follow("g1"));
    }
    agent->Drop(old);
    for (int waited = 0; waited < 5000 && conn == old; waited += 50) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      conn = agent->ConnOf("SupportBundle");
    }
    ASSERT_NE(old, conn) << "no registration after the drop, round " << round;
    ExpectAnswer(Ask(kStatus, Follow("g1")), "g1", sb::NOT_FOUND, "Invalid generate id", "after reconnecting");
  }

  // An unrecognized message type disconnects, and it registers again.
  int old = conn;
  Push(kStatus, Follow("g1"), "c1", "r1", 4);
  EXPECT_TRUE(agent->WaitClosed(old));
  for (int waited = 0; waited < 5000 && conn == old; waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    conn = agent->ConnOf("SupportBundle");
  }
  EXPECT_NE(old, conn);
  EXPECT_GE(collector->WaitFor("errorCode=\"ZUB60002\"] [ZubClientRxCallback] Unrecognized messageType [4]"), 0);
  kill(client.Pid(), SIGTERM);
  EXPECT_EQ(0, client.Wait());
}

TEST_F(ClientTest, AnswersBeforeTheAcknowledgement) {
  // Registered but never acknowledged: answers still go out.
  StartAgent({"--no-ack"});
  Program client;
  ASSERT_GE(Registered(), 0);
  ExpectAnswer(Ask(kStatus, Follow("g1")), "g1", sb::NOT_FOUND, "Invalid generate id", "unacknowledged");
  kill(client.Pid(), SIGTERM);
  EXPECT_EQ(0, client.Wait());
}

TEST_F(ClientTest, CommandLine) {
  Program bad({"-x"});
  EXPECT_EQ(255, bad.Wait());
  int at = collector->WaitFor("[ParseOptions] Invalid input from command line: [-x]");
  ASSERT_GE(at, 0);
  EXPECT_EQ("ZUB60010", Testbed::SyslogCollector::Param(collector->Record(at), "errorCode"));

  // Daemon mode: the parent ends at once, the child serves until SIGTERM.
  // The first daemon finds no agent yet: its retry timer runs in the child.
  int registrations = 0;
  for (const char *arg : {"-d", "-daemon", "-dx"}) {
    SCOPED_TRACE(arg);
    Program parent({arg});
    EXPECT_EQ(0, parent.Wait());
    std::vector<pid_t> daemons = Daemons();
    ASSERT_EQ(1u, daemons.size());
    if (!agent) {
      EXPECT_GE(collector->WaitFor("[StartWaitZubTimer] ScheduleTimer after 5000000 microseconds"), 0);
      StartAgent();
    }
    EXPECT_EQ("ok", agent->Command("wait-reg " + std::to_string(++registrations) + " 8000"));
    conn = agent->ConnOf("SupportBundle");
    ExpectAnswer(Ask(kStatus, Follow("x")), "x", sb::NOT_FOUND, "Invalid generate id", arg);
    kill(daemons[0], SIGTERM);
    for (int waited = 0; waited < 5000 && !Daemons().empty(); waited += 50) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(Daemons().empty()) << "the daemon outlived SIGTERM";
  }
}

}  // namespace
