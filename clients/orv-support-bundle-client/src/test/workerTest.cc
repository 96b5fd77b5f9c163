// The worker and status-check threads, one pass at a time, against the
// recording collect and upload stand-ins run by the real interpreter from a
// private folder; the upload document; the bundle directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "encodedRuns.h"
#include "logCapture.h"
#include "logSafe.h"
#include "util.h"
#include "workerThreads.h"

namespace {

namespace sb = com::dravon::orv::support_bundle;
using OrvSb::BundleRequest;
using OrvSb::Util;
using OrvSb::WorkerInfo;
using OrvSb::WorkerPaths;

bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void Write(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::trunc) << text; }

// Evaluates a Python expression over the JSON document in 'file' (bound to
// r) and returns its text, so that tests read the stand-ins' records with a
// real JSON parser.
std::string Py(const std::string &expr, const std::string &file) {
  std::string out, err;
  int rc =
      Util::ExecuteCmd({"/usr/bin/python3", "-c",
                        "import json,sys; r=json.load(open(sys.argv[1])); sys.stdout.write(str(" + expr + "))", file},
                       "", out, err);
  EXPECT_EQ(0, rc) << err;
  return out;
}

BundleRequest Request(const std::string &id) {
  BundleRequest r;
  r.generateId = id;
  r.nodeId = "n1";
  r.contentFilter = "DEFAULT";
  r.managerServer = "m";
  r.managerPort = 443;
  r.managerThumbprint = "t";
  return r;
}

void WithFileServer(BundleRequest &r, const std::string &target, const std::string &fingerprint) {
  r.fileServerPort = 22;
  r.fileServer = "fs.example";
  r.protocolName = "sftp";
  r.targetDirectoryPath = target;
  r.sshFingerprint = fingerprint;
  r.username = "u";
  r.password = "p\"w\\";
}

class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sbundle-worker.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root = tmpl;
    bin = root + "/bin/";
    ASSERT_EQ(0, mkdir(bin.c_str(), 0700));
    ASSERT_EQ(0, mkdir((root + "/tmp").c_str(), 0700));
    std::string out;
    for (const char *s : {"collect.py", "upload.py"}) {
      ASSERT_EQ(0, Util::ExecuteCmd({"/bin/cp", std::string(SBUNDLE_STANDINS) + "/" + s, bin}, out));
    }
    paths.collect = bin + "collect.py";
    paths.upload = bin + "upload.py";
    paths.tmpRoot = root + "/tmp/";
  }
  void TearDown() override {
    std::string out;
    Util::ExecuteCmd({"/bin/rm", "-rf", root}, out);
  }
  void Schedule(const BundleRequest &r) {
    OrvSb::LockWorkerInfo lock(info);
    ASSERT_TRUE(info.Schedule());
    info.request = r;
  }
  sb::BundleStatus Status() {
    OrvSb::LockWorkerInfo lock(info);
    return info.status;
  }

  std::string root, bin;
  WorkerPaths paths;
  WorkerInfo info;
};

struct Outcome {
  const char *name;
  const char *collectBehaviour;  // "" for the stand-in's default
  const char *uploadBehaviour;
  bool fileServer;
  const char *fingerprint;
  sb::BundleStatus status;
  bool uploadRan;
  bool delivered;  // the archive arrived at the file server's folder
};

TEST_F(Worker, OutcomesOfOneRequest) {
  const Outcome cases[] = {
      {"to the manager", "", "", false, "", sb::UPLOADED_TO_MANAGER, true, false},
      {"to the file server", "", "", true, "SHA256:abc", sb::UPLOADED_TO_FILE_SERVER, true, true},
      {"FS with a newline means the manager", "", R"({"stdout": "FS\n"})", true, "SHA256:abc", sb::UPLOADED_TO_MANAGER,
       true, true},
      {"host key not given", "", "", true, "", sb::UPLOAD_FAILED, true, false},
      {"collect fails", R"({"exit": 2, "stdout": "partial"})", "", false, "", sb::GENERATION_FAILED, false, false},
      {"upload fails", "", R"({"exit": 1})", false, "", sb::UPLOAD_FAILED, true, false},
  };
  OrvSb::SupportBundleWorkerThread worker(info, paths);
  int n = 0;
  for (const Outcome &c : cases) {
    SCOPED_TRACE(c.name);
    for (const char *f :
         {"collect.record.json", "upload.record.json", "collect.behaviour.json", "upload.behaviour.json"}) {
      unlink((bin + f).c_str());
    }
    if (*c.collectBehaviour) {
      Write(bin + "collect.behaviour.json", c.collectBehaviour);
    }
    if (*c.uploadBehaviour) {
      Write(bin + "upload.behaviour.json", c.uploadBehaviour);
    }
    std::string id = "g" + std::to_string(++n);
    std::string dir = paths.tmpRoot + id;
    std::string target = root + "/fs/" + id;
    BundleRequest r = Request(id);
    if (c.fileServer) {
      WithFileServer(r, target, c.fingerprint);
    }
    Schedule(r);
    worker.Tick();
    EXPECT_EQ(c.status, Status());
    EXPECT_FALSE(Exists(dir)) << "the bundle directory outlives the request";

    std::string rec = bin + "collect.record.json";
    EXPECT_EQ("['collect.py', '" + dir + "', 'n1', 'DEFAULT', '0']", Py("r['argv']", rec));
    EXPECT_EQ("{}", Py("r['env']", rec));
    EXPECT_EQ("[0, 1, 2]", Py("r['fds']", rec));
    EXPECT_EQ("", Py("r['stdin']", rec));

    ASSERT_EQ(c.uploadRan, Exists(bin + "upload.record.json"));
    if (c.uploadRan) {
      std::string local = dir + "/bundle-" + id + ".tgz";
      EXPECT_EQ("['upload.py', '" + local + "']", Py("r['argv']", bin + "upload.record.json"));
      EXPECT_EQ(OrvSb::UploadDocument(r, local), Py("r['stdin']", bin + "upload.record.json"));
    }
    std::string arrived = target + "/bundle-" + id + ".tgz";
    EXPECT_EQ(c.delivered, Exists(arrived));
    if (c.delivered) {
      std::string list;
      EXPECT_EQ(0, Util::ExecuteCmd({"/bin/tar", "-tzf", arrived}, list));
      EXPECT_EQ("host-info.txt\n", list);
    }
  }
}

TEST_F(Worker, ScriptOutputsAreLoggedWithoutThePassword) {
  zubtest::LogCapture logs;
  Write(bin + "upload.behaviour.json", R"({"exit": 1, "stdout": "auth p\"w\\ refused", "stderr": "p\"w\\"})");
  BundleRequest r = Request("g1");
  WithFileServer(r, root + "/fs", "SHA256:abc");
  Schedule(r);
  OrvSb::SupportBundleWorkerThread(info, paths).Tick();
  EXPECT_EQ(sb::UPLOAD_FAILED, Status());
  EXPECT_EQ(2, logs.Count("errorCode=\"ZUB60015\""));
  EXPECT_EQ(1, logs.Count("Bundle upload failed, rc: 1, out: auth **** refused, err: ****"));
  EXPECT_EQ(0, logs.Count(r.password));
  EXPECT_EQ(0, logs.Count("p\\\"w"));
}

// An upload script that echoes its document shows the password in the
// spelling the client wrote it in; no spelling of it reaches a log record.
TEST_F(Worker, AnEchoingUploadScriptShowsNoSpellingOfThePassword) {
  struct Case {
    const char *password;
    const char *escaped;  // as it stands inside the document
  } cases[] = {
      {"p\"w\\", "p\\\"w\\\\"},
      {"tab\there", "tab\\there"},
      {"bell\a!", "bell\\u0007!"},
      {"\\", "\\\\"},
  };
  Write(bin + "upload.behaviour.json", R"({"exit": 1, "echo": true})");
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.escaped);
    zubtest::LogCapture logs;
    BundleRequest r = Request("g" + std::to_string(++n));
    WithFileServer(r, root + "/fs", "SHA256:abc");
    r.password = c.password;
    ASSERT_NE(std::string::npos, OrvSb::UploadDocument(r, "x").find(std::string("\"password\": \"") + c.escaped));
    Schedule(r);
    OrvSb::SupportBundleWorkerThread(info, paths).Tick();
    EXPECT_EQ(sb::UPLOAD_FAILED, Status());
    EXPECT_EQ(2, logs.Count("errorCode=\"ZUB60015\""));
    EXPECT_EQ(2, logs.Count("\"password\": \"****\"}}}}")) << "both streams, in the failure line";
    EXPECT_EQ(0, logs.Count(c.escaped));
    EXPECT_EQ(0, logs.Count(c.password));
  }
}

TEST_F(Worker, CancelledRequests) {
  OrvSb::SupportBundleWorkerThread worker(info, paths);
  // Before it started: nothing runs, and a new request is accepted after.
  Schedule(Request("g1"));
  {
    OrvSb::LockWorkerInfo lock(info);
    info.NewStatus(sb::CANCELLING);
  }
  worker.Tick();
  EXPECT_EQ(sb::CANCELLED, Status());
  EXPECT_FALSE(Exists(bin + "collect.record.json"));

  // While collecting: the collect script is ended at once, whether it would
  // have succeeded or failed, and the upload never runs.
  for (bool collectFails : {false, true}) {
    SCOPED_TRACE(collectFails ? "collect fails" : "collect succeeds");
    unlink((bin + "collect.record.json").c_str());
    Write(bin + "collect.behaviour.json", collectFails ? R"({"sleep": 3600, "exit": 1})" : R"({"sleep": 3600})");
    Schedule(Request(collectFails ? "g3" : "g2"));
    std::thread t([&worker] { worker.Tick(); });
    while (!Exists(bin + "collect.record.json")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    {
      OrvSb::LockWorkerInfo lock(info);
      EXPECT_EQ(sb::RUNNING, info.status);
      info.NewStatus(sb::CANCELLING);
    }
    t.join();
    EXPECT_EQ(sb::CANCELLED, Status());
    EXPECT_FALSE(Exists(bin + "upload.record.json"));
    EXPECT_FALSE(Exists(paths.tmpRoot + (collectFails ? "g3" : "g2")));
  }
}

TEST_F(Worker, ExistingBundleDirectoryIsNeitherUsedNorTouched) {
  zubtest::LogCapture logs;
  std::string dir = paths.tmpRoot + "g1";
  ASSERT_EQ(0, symlink(root.c_str(), dir.c_str()));
  Schedule(Request("g1"));
  OrvSb::SupportBundleWorkerThread(info, paths).Tick();
  EXPECT_EQ(sb::GENERATION_FAILED, Status());
  EXPECT_FALSE(Exists(bin + "collect.record.json"));
  EXPECT_TRUE(Exists(dir)) << "someone else's path stays";
  EXPECT_TRUE(Exists(bin + "collect.py"));
  EXPECT_EQ(1, logs.Count("Could not create bundle directory " + dir + ": File exists"));
}

TEST_F(Worker, RemovalStaysInsideTheCreatedDirectory) {
  std::string outside = root + "/outside";
  ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
  Write(outside + "/victim", "x");
  std::string dir = paths.tmpRoot + "g1";
  {
    OrvSb::TempBundleDirResource d(dir);
    ASSERT_TRUE(d.Created());
    struct stat st;
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ASSERT_EQ(0, symlink(outside.c_str(), (dir + "/link").c_str()));
    ASSERT_EQ(0, mkdir((dir + "/sub").c_str(), 0700));
    Write(dir + "/sub/f", "y");
    ASSERT_EQ(0, symlink((outside + "/victim").c_str(), (dir + "/sub/vlink").c_str()));
  }
  EXPECT_FALSE(Exists(dir));
  EXPECT_TRUE(Exists(outside + "/victim"));

  // A path that names another directory by the end is left alone.
  {
    OrvSb::TempBundleDirResource d(dir);
    ASSERT_TRUE(d.Created());
    ASSERT_EQ(0, rename(dir.c_str(), (root + "/moved").c_str()));
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    Write(dir + "/other", "z");
  }
  EXPECT_TRUE(Exists(dir + "/other"));
}

TEST(UploadDocument, Shapes) {
  BundleRequest r = Request("g1");
  EXPECT_EQ(R"({"local_path": "/var/tmp/g1/b.tgz", "generate_id": "g1", "manager_info": {"server": "m", )"
            R"("port": 443, "thumbprint": "t"}})",
            OrvSb::UploadDocument(r, "/var/tmp/g1/b.tgz"));

  WithFileServer(r, "/up", "SHA256:abc");
  r.protocolName = "scp";
  r.username = "a\tb";
  std::string doc = OrvSb::UploadDocument(r, "/var/tmp/g1/b.tgz");
  EXPECT_EQ(R"({"local_path": "/var/tmp/g1/b.tgz", "generate_id": "g1", "manager_info": {"server": "m", )"
            R"("port": 443, "thumbprint": "t"}, "file_server_info": {"server": "fs.example", "port": 22, )"
            R"("uri": "/up/b.tgz", "protocol": {"name": "scp", "ssh_fingerprint": "SHA256:abc", )"
            R"("authentication_scheme": {"scheme_name": "password", "username": "a\tb", "password": "p\"w\\"}}}})",
            doc);
  // A real parser reads the secrets back exactly.
  std::string out, err;
  ASSERT_EQ(0, Util::ExecuteCmd({"/usr/bin/python3", "-c",
                                 "import json,sys; a=json.load(sys.stdin)['file_server_info']['protocol']"
                                 "['authentication_scheme']; sys.stdout.write(a['password']+'|'+a['username'])"},
                                doc, out, err))
      << err;
  EXPECT_EQ("p\"w\\|a\tb", out);

  r.fileServerPort = 0;  // a file server with port 0 is no file server
  EXPECT_EQ(std::string::npos, OrvSb::UploadDocument(r, "x").find("file_server_info"));
}

TEST(LogSafe, MasksThenCaps) {
  EXPECT_EQ("a **** b ****", OrvSb::LogSafe("a pw b pw", "pw"));
  EXPECT_EQ("************", OrvSb::LogSafe("pwpwpw", "pw")) << "adjacent occurrences";
  EXPECT_EQ("text", OrvSb::LogSafe("text", ""));
  std::string longText(5000, 'x');
  EXPECT_EQ(std::string(4096, 'x') + "...", OrvSb::LogSafe(longText, ""));
  // The secret at the cut is masked before cutting, never half shown.
  std::string edge = std::string(4094, 'x') + "secret";
  EXPECT_EQ(std::string(4094, 'x') + "**...", OrvSb::LogSafe(edge, "secret"));
  // The spelling the upload document gives the secret is masked as well.
  EXPECT_EQ("raw **** json ****", OrvSb::LogSafe("raw p\"w\\ json p\\\"w\\\\", "p\"w\\"));
  EXPECT_EQ("****", OrvSb::LogSafe("a\\u0001", "a\x01"));
}

// Spellings another program gives the secret are masked too; a line that
// still holds an 8-byte piece of one is left out.
TEST(LogSafe, OtherSpellingsAndPieces) {
  struct Case {
    const char *secret;
    const char *text;
    const char *logged;
  } cases[] = {
      {"a\"b\\c%d+e f/g'h", "sftp://u:a%22b%5Cc%25d%2Be%20f%2Fg%27h@fs/x", "sftp://u:****@fs/x"},
      {"a\"b\\c%d+e f/g'h", "pw=a%22b%5cc%25d%2be+f%2fg%27h&x", "pw=****&x"},
      {"p\xc3\xa4ssw\xc3\xb6rd", "{\"password\": \"p\\u00e4ssw\\u00f6rd\"}", "{\"password\": \"****\"}"},
      {"k\xf0\x9f\x94\x91y", "\"k\\uD83D\\uDD11y\"", "\"****\""},
      {"it's\tx/y", "'it\\'s\\tx/y' \"it's\\tx\\/y\"", "'****' \"****\""},
      {"\xc3\xa9t\xc3\xa9\xf0\x9f\x98\x80", "'\\xe9t\\xe9\\U0001f600'", "'****'"},
      {"a'b c", "echo 'a'\"'\"'b c'", "echo '****'"},
      // Cut short, or inside a spelling not derived here: the line goes.
      {"0123456789abcdefghij", "start\nprefix: 0123456789\nend",
       "start\n[line left out: it may hold the password]\nend"},
      {"0123456789abcdefghij", "a\nb=MDEy 345678 c\nd\n", "a\nb=MDEy 345678 c\nd\n"},
      {"0123456789abcdefghij", "x 23456789\ny 3456789a\nz", "[line left out: it may hold the password]\nz"},
      // The note's end joined to the next line makes a piece: it goes too.
      {"0123456789d]rx", "a 01234567\nrx ok", "[line left out: it may hold the passwor[left out: 5 characters] ok"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.logged, OrvSb::LogSafe(c.text, c.secret)) << c.text;
  }
  // Every spelling of a 5,000-byte secret, and the half of it, stays out.
  std::string secret;
  while (secret.size() < 5000) {
    secret += "Zq%+/ \xc3\xa9\"'\\";
  }
  for (const std::string &sp : OrvSb::SecretSpellings(secret)) {
    EXPECT_EQ("[****]", OrvSb::LogSafe("[" + sp + "]", secret)) << sp.substr(0, 40);
    // As a line left out, or as a run of escapes left out, with at most
    // the lone mark of an escape cut in two beside the note.
    const std::string half = OrvSb::LogSafe("ok\n" + sp.substr(0, sp.size() / 2) + "\nok", secret);
    EXPECT_TRUE(half == "ok\n[line left out: it may hold the password]\nok" ||
                (half.compare(0, 14, "ok\n[left out: ") == 0 && half.size() < 48))
        << half;
  }
}

// Encoded as a script may print it: the run goes, with its length shown,
// and the words around it stay; a run that decodes to no piece stays.
TEST(LogSafe, EncodedRunsGoByTheirShape) {
  struct Case {
    const char *secret, *text, *logged;
  } cases[] = {
      {"correct-horse", "> GET /\n> Authorization: Basic dTpjb3JyZWN0LWhvcnNl\n> Accept: */*",
       "> GET /\n> Authorization: Basic [left out: 20 characters]\n> Accept: */*"},
      {"correct-horse", "pw 636f72726563742d686f727365\nok", "pw [left out: 26 characters]\nok"},
      {"correct-horse", "dump 63 6F 72 72 65 63 74 2D 68 6F 72 73 65 done", "dump [left out: 38 characters] done"},
      {"correct-horse", "mac 63:6f:72:72:65 end", "mac [left out: 14 characters] end"},
      {"correct-horse", "list ['0x63', '0x6f', '0x72', '0x72'] end", "list ['[left out: 28 characters]'] end"},
      {"correct-horse", "bytes: '\\x63\\x6f\\x72\\x72' end", "bytes: '[left out: 16 characters]' end"},
      {"correct-horse", "url %63%6F%72%72 end", "url [left out: 12 characters] end"},
      // od -x: 16-bit words in host order, after an octal offset.
      {"correct-horse", "0000000 6f63 7272 6365 2d74\n0000010\n", "[left out: 35 characters]\n"},
      // xxd: its text column holds no 8-byte piece here.
      {"correct-horse", "00000000: 2263 6f72 7265 6374 2d22  \"correct-\"\n",
       "[line left out: it may hold the password]\n"},
      // base64 of a document, wrapped: only its lines that hold a piece go.
      {"correct-horse", "begin\neyJwYXNzd29y\nZCI6ICJjb3JyZWN0\nLWhvcnNlIn0=\nend",
       "begin\neyJwYXNzd29y\n[left out: 29 characters]\nend"},
      {"correct-horse", "base64url: Y29ycmVjdC1ob3JzZQ\n", "base64url: [left out: 18 characters]\n"},
      // Quoted-printable with a soft line break, and the word split across lines.
      {"h\xc3\xa9llo-w", "qp h=C3=A9llo-=\nw done", "qp [left out: 14 characters] done"},
      {"h\xc3\xa9llo-w", "split h\xc3\xa9ll\no-w done", "split [left out: 9 characters] done"},
      // Escapes among plain characters: json.dumps of DEL, repr of U+200B
      // beside a printable non-ASCII letter, octal escapes of UTF-8.
      {"ab\x7f"
       "cdef",
       "json \"ab\\u007fcdef\" end", "json \"[left out: 12 characters]\" end"},
      {"\xc3\xa4\xe2\x80\x8b\xc3\xa4", "repr '\xc3\xa4\\u200b\xc3\xa4' end", "repr '[left out: 10 characters]' end"},
      {"k\xf0\x9f\x94\x91y!", "octal $'k\\360\\237\\224\\221y!' end", "octal $'[left out: 19 characters]' end"},
      {"k\xf0\x9f\x94\x91y!", "cp U+006B U+1F511 U+0079 end", "cp U+[left out: 19 characters] end"},
      // Short secrets: the whole of it is the piece.
      {"pw", "b64 cHc=\nhex 753A7077\nok", "b64 [left out: 4 characters]\nhex [left out: 8 characters]\nok"},
      {"correct-horse", "nothing here 1234 deadbeef Y2FmZQ== \\x41\\x42",
       "nothing here 1234 deadbeef Y2FmZQ== \\x41\\x42"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.logged, OrvSb::LogSafe(c.text, c.secret)) << c.text;
  }
}

// An encoder a script may apply, and its inverse, which reads what is left
// of its output whatever stands in it.
struct Encoding {
  std::string name;
  std::function<std::string(const std::string &)> encode;
  std::function<std::string(const std::string &)> decode;
};

std::string HexDigitsOnly(const std::string &s, const std::string &prefix) {
  std::string digits, t = s;
  for (size_t at; !prefix.empty() && (at = t.find(prefix)) != std::string::npos;) t.erase(at, prefix.size());
  for (char c : t) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  std::string out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

std::vector<Encoding> Encodings(std::mt19937 &rng) {
  std::vector<Encoding> all;
  const char *const seps[] = {"", " ", ":", "-", ", ", "\n"};
  const char *const prefixes[] = {"", "0x", "\\x", "%"};
  for (const char *sep : seps) {
    for (const char *prefix : prefixes) {
      const size_t group = 1 + rng() % 4;
      const bool upper = rng() % 2 == 1;
      const std::string p = prefix, sp = sep;
      all.push_back({"hex '" + p + "' '" + sp + "' " + std::to_string(group),
                     [=](const std::string &s) {
                       std::string o;
                       for (size_t i = 0; i < s.size(); i += group) {
                         if (i > 0) o += sp;
                         o += p;
                         for (size_t k = i; k < i + group && k < s.size(); ++k) {
                           char b[3];
                           std::snprintf(b, sizeof b, upper ? "%02X" : "%02x", static_cast<unsigned char>(s[k]));
                           o += b;
                         }
                       }
                       return o;
                     },
                     [=](const std::string &s) { return HexDigitsOnly(s, p); }});
    }
  }
  // od -x: 16-bit words in host (little-endian) order.
  all.push_back({"od -x",
                 [](const std::string &s) {
                   std::string o;
                   for (size_t i = 0; i < s.size(); i += 2) {
                     char b[8];
                     const unsigned lo = static_cast<unsigned char>(s[i]);
                     const unsigned hi = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
                     std::snprintf(b, sizeof b, " %02x%02x", hi, lo);
                     o += b;
                   }
                   return o;
                 },
                 [](const std::string &s) {
                   std::string b = HexDigitsOnly(s, "");
                   for (size_t i = 0; i + 1 < b.size(); i += 2) std::swap(b[i], b[i + 1]);
                   return b;
                 }});
  for (bool url : {false, true}) {
    const size_t width = 4 + rng() % 73;
    all.push_back({std::string(url ? "base64url" : "base64") + " wrapped at " + std::to_string(width),
                   [=](const std::string &s) {
                     static const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
                     static const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
                     const char *a = url ? kUrl : kStd;
                     std::string flat;
                     for (size_t i = 0; i < s.size(); i += 3) {
                       uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << 16;
                       if (i + 1 < s.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8;
                       if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
                       flat += a[(v >> 18) & 63];
                       flat += a[(v >> 12) & 63];
                       flat += i + 1 < s.size() ? a[(v >> 6) & 63] : '=';
                       flat += i + 2 < s.size() ? a[v & 63] : '=';
                     }
                     std::string o;
                     for (size_t i = 0; i < flat.size(); i += width) o += (i ? "\n" : "") + flat.substr(i, width);
                     return o;
                   },
                   [](const std::string &s) {
                     std::string chars, all;
                     for (char c : s) {
                       if (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("+/-_", c)) chars += c;
                     }
                     // Every alignment: the inverse does not know where a run began.
                     for (size_t shift = 0; shift < 4; ++shift) {
                       for (size_t i = shift; i + 3 < chars.size(); i += 4) {
                         uint32_t v = 0;
                         for (size_t k = 0; k < 4; ++k) {
                           const char c = chars[i + k];
                           const char *at = std::strchr(
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", c == '-'   ? '+'
                                                                                                   : c == '_' ? '/'
                                                                                                              : c);
                           v = v << 6 |
                               static_cast<uint32_t>(
                                   at ? at - "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/" : 0);
                         }
                         all += static_cast<char>(v >> 16);
                         all += static_cast<char>(v >> 8);
                         all += static_cast<char>(v);
                       }
                       all += '\n';
                     }
                     return all;
                   }});
  }
  // Quoted-printable, with soft line breaks.
  const size_t qpWidth = 4 + rng() % 20;
  all.push_back({"quoted-printable",
                 [=](const std::string &s) {
                   std::string o, line;
                   for (unsigned char c : s) {
                     char b[4];
                     if (c >= 33 && c <= 126 && c != '=') {
                       b[0] = static_cast<char>(c), b[1] = 0;
                     } else {
                       std::snprintf(b, sizeof b, "=%02X", c);
                     }
                     if (line.size() + std::strlen(b) > qpWidth) {
                       o += line + "=\n";
                       line.clear();
                     }
                     line += b;
                   }
                   return o + line;
                 },
                 [](const std::string &s) {
                   std::string o;
                   for (size_t i = 0; i < s.size(); ++i) {
                     if (s[i] == '=' && i + 1 < s.size() && s[i + 1] == '\n') {
                       ++i;
                     } else if (s[i] == '=' && i + 2 < s.size() &&
                                std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                                std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
                       o += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                       i += 2;
                     } else {
                       o += s[i];
                     }
                   }
                   return o;
                 }});
  // Octal escapes of every byte that is not a letter, as $'...' or od -c.
  all.push_back({"octal",
                 [](const std::string &s) {
                   std::string o;
                   for (unsigned char c : s) {
                     char b[8];
                     std::snprintf(b, sizeof b, std::isalpha(c) ? "%c" : "\\%03o", c);
                     o += b;
                   }
                   return o;
                 },
                 [](const std::string &s) {
                   std::string o;
                   for (size_t i = 0; i < s.size(); ++i) {
                     if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
                       o += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
                       i += 3;
                     } else {
                       o += s[i];
                     }
                   }
                   return o;
                 }});
  return all;
}

// Random passwords of ASCII, control and non-ASCII characters, each
// printed whole or in part, alone or inside the upload document, in random
// encodings among plain words. Whatever of the encoding is kept decodes to
// no 4-byte piece of the password; the masking's own reading finds no run
// with one; the words around it stay.
TEST(LogSafe, NoDecodedPieceSurvives) {
  std::mt19937 rng(20261217);
  const char *const alphabet[] = {"a",
                                  "Z",
                                  "7",
                                  "-",
                                  " ",
                                  "%",
                                  "+",
                                  "/",
                                  "=",
                                  "\"",
                                  "\\",
                                  "'",
                                  "\x01",
                                  "\t",
                                  "\x7f",
                                  "\x1b",
                                  "\xc3\xa9",
                                  "\xe2\x80\x8b",
                                  "\xef\xbb\xbf",
                                  "\xf0\x9f\x94\x91",
                                  "\xcd\xb8"};
  const char *const words[] = {"upload", "of", "the", "bundle", "went", "wrong", "retry", "now", "status", "ok:"};
  size_t cases = 0;
  for (int round = 0; round < 12; ++round) {
    std::string password;
    for (size_t n = 3 + rng() % 14; password.size() < n;) password += alphabet[rng() % 21];
    for (const Encoding &e : Encodings(rng)) {
      SCOPED_TRACE(e.name);
      std::string part = password;
      if (rng() % 3 == 0) {
        const size_t from = rng() % (password.size() - 3);
        part = password.substr(from, 4 + rng() % (password.size() - from - 3));
      }
      if (rng() % 3 == 0) part = "{\"password\": " + OrvSb::JsonString(part) + "}";
      const std::string encoded = e.encode(part);
      if (encoded == part) continue;  // plain text: pieces of 8 bytes are what counts there
      const std::string before = words[rng() % 10], after = words[rng() % 10];
      const std::string text = "first " + before + " << " + encoded + " >> " + after + " last";
      const std::string logged = OrvSb::LogSafe(text, password);
      ++cases;
      EXPECT_TRUE(OrvSb::EncodedSpans(logged, OrvSb::Pieces(OrvSb::SecretSpellings(password))).empty()) << logged;
      const size_t open = logged.find(" << "), close = logged.rfind(" >> ");
      if (open == std::string::npos || close == std::string::npos || close < open) {
        // Left out as a line that held a piece of a spelling.
        EXPECT_NE(std::string::npos, logged.find("[line left out")) << logged;
        continue;
      }
      EXPECT_EQ(0u, logged.find("first " + before + " << ")) << logged;
      EXPECT_NE(std::string::npos, logged.find(" >> " + after + " last")) << logged;
      const std::string decoded = e.decode(logged.substr(open + 4, close - open - 4));
      for (const std::string &whole : {password, OrvSb::JsonString(password)}) {
        for (size_t i = 0; i + 4 <= whole.size(); ++i) {
          EXPECT_EQ(std::string::npos, decoded.find(whole.substr(i, 4))) << logged;
        }
      }
    }
  }
  EXPECT_GT(cases, 300u);
}

TEST(StatusCheck, CancelsOnlyForgottenProcessingRequests) {
  struct Case {
    sb::BundleStatus status;
    int64_t elapsed;
    bool cancels;
  } cases[] = {
      {sb::SCHEDULING, 3000, false}, {sb::SCHEDULING, 3001, true}, {sb::RUNNING, 3001, true},
      {sb::UPLOADING, 3001, true},   {sb::CANCELLING, 3001, true}, {sb::UPLOADED_TO_MANAGER, 9000, false},
      {sb::CANCELLED, 9000, false},  {sb::NOT_FOUND, 9000, false},
  };
  for (const Case &c : cases) {
    int64_t now = 1000;
    WorkerInfo info([&now] { return now; });
    OrvSb::SupportBundleStatusCheckThread check(info);
    info.status = c.status;
    info.statusTime = now;
    now += c.elapsed;
    EXPECT_EQ(c.cancels, check.Check()) << sb::BundleStatus_Name(c.status) << " " << c.elapsed;
    EXPECT_EQ(c.cancels ? sb::CANCELLING : c.status, info.status) << sb::BundleStatus_Name(c.status);
  }

  // Polled every few minutes, a long request is never cancelled.
  int64_t now = 0;
  WorkerInfo info([&now] { return now; });
  OrvSb::SupportBundleStatusCheckThread check(info);
  ASSERT_TRUE(info.Schedule());
  for (int i = 0; i < 100; i++) {
    now += 300;
    info.StatusCheck();
    EXPECT_FALSE(check.Check());
  }
  EXPECT_EQ(sb::SCHEDULING, info.status);
}

}  // namespace
