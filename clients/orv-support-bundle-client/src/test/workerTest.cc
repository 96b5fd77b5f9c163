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
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logCapture.h"
#include "util.h"
#include "workerThreads.h"

namespace {

namespace sb = com::dravon::orv::support_bundle;
using OrvSb::BundleRequest;
using OrvSb::Util;
using OrvSb::WorkerInfo;
using OrvSb::WorkerPaths;

// Uses lstat, so a symbolic link counts as existing by itself, even when it points nowhere; the
// tests that plant links rely on this.
bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The temporary stream is closed at the end of the statement, so the text is on file before a
// script started by the next line can read it.
void Write(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::trunc) << text; }

// Evaluates a Python expression over the JSON document in 'file' (bound to
// r) and returns its text, so that tests read the stand-ins' records with a
// real JSON parser.
std::string Py(const std::string &expr, const std::string &file) {
  // The path goes in as an argument and needs no quoting, while 'expr' is pasted into the program
  // text. Results pass through str(), so expected values are in Python's spelling: a list of
  // strings prints with single quotes, as in ['a', 'b'].
  std::string out, err;
  int rc =
      Util::ExecuteCmd({"/usr/bin/python3", "-c",
                        "import json,sys; r=json.load(open(sys.argv[1])); sys.stdout.write(str(" + expr + "))", file},
                       "", out, err);
  EXPECT_EQ(0, rc) << err;
  return out;
}

// The id also names the bundle directory under tmpRoot and the archive in it: "g1" gives
// g1/bundle-g1.tgz. The file server fields are left alone here; WithFileServer fills them in.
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
  // The quote and the backslash must be escaped in JSON, so this value shows up wrong escaping,
  // and it is easy to search for in the log records.
  r.password = "p\"w\\";
}

// Gives each test a folder of its own with copies of the scripts, and one WorkerInfo through which
// the test and the worker exchange the request and its status.
class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/sbundle-worker.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root = tmpl;
    bin = root + "/bin/";
    ASSERT_EQ(0, mkdir(bin.c_str(), 0700));
    ASSERT_EQ(0, mkdir((root + "/tmp").c_str(), 0700));
    std::string out;
    // The scripts are copied because their behaviour and record files lie beside them in 'bin'; a
    // shared folder would mix the records of different tests.
    for (const char *s : {"collect.py", "upload.py", "spellings.py"}) {
      ASSERT_EQ(0, Util::ExecuteCmd({"/bin/cp", std::string(SBUNDLE_STANDINS) + "/" + s, bin}, out));
    }
    paths.collect = bin + "collect.py";
    paths.upload = bin + "upload.py";
    paths.tmpRoot = root + "/tmp/";
    // Named here but not made: the tests either create it themselves, where mkdir must find it
    // missing, or expect the worker to do so.
    paths.outputDir = root + "/log";
  }
  void TearDown() override {
    std::string out;
    Util::ExecuteCmd({"/bin/rm", "-rf", root}, out);
  }
  // Status and request change under one lock, so a worker that takes the same lock can't see a
  // scheduled status with the previous request. A failed ASSERT here leaves just this helper: the
  // old request stays and the test goes on.
  void Schedule(const BundleRequest &r) {
    OrvSb::LockWorkerInfo lock(info);
    ASSERT_TRUE(info.Schedule());
    info.request = r;
  }
  // Returns a copy taken under the lock, since Tick may be running in another thread.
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
  // Used just for rows with fileServer set; the others never call WithFileServer.
  const char *fingerprint;
  sb::BundleStatus status;
  // Kept apart from the status because UPLOAD_FAILED alone does not tell whether the script was
  // started.
  bool uploadRan;
  bool delivered;  // the archive arrived at the file server's folder
};

TEST_F(Worker, OutcomesOfOneRequest) {
  // The reported destination follows what the upload script prints, not what the request asked
  // for. In the newline row the archive does arrive at the file server's folder, yet the status
  // names the manager, because "FS\n" is not taken for "FS".
  const Outcome cases[] = {
      {"to the manager", "", "", false, "", sb::UPLOADED_TO_MANAGER, true, false},
      {"to the file server", "", "", true, "SHA256:abc", sb::UPLOADED_TO_FILE_SERVER, true, true},
      {"FS with a newline means the manager", "", R"({"stdout": "FS\n"})", true, "SHA256:abc", sb::UPLOADED_TO_MANAGER,
       true, true},
      {"host key not given", "", "", true, "", sb::UPLOAD_FAILED, true, false},
      {"collect fails", R"({"exit": 2, "stdout": "partial"})", "", false, "", sb::GENERATION_FAILED, false, false},
      {"upload fails", "", R"({"exit": 1})", false, "", sb::UPLOAD_FAILED, true, false},
  };
  // One worker and one WorkerInfo serve all rows, so each row after the first also checks that the
  // outcome before it, failures included, lets a new request be scheduled.
  OrvSb::SupportBundleWorkerThread worker(info, paths);
  int n = 0;
  for (const Outcome &c : cases) {
    SCOPED_TRACE(c.name);
    // A record left by the row before would pass for one of this row: after "host key not given",
    // an old upload record would make "collect fails" look as if the upload had run. On the first
    // pass the files are missing and unlink's failure does not matter.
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
    // A new id for each row gives it its own bundle directory and target folder, so an archive
    // delivered earlier can't satisfy this row's check.
    std::string id = "g" + std::to_string(++n);
    std::string dir = paths.tmpRoot + id;
    std::string target = root + "/fs/" + id;
    BundleRequest r = Request(id);
    if (c.fileServer) {
      WithFileServer(r, target, c.fingerprint);
    }
    Schedule(r);
    // Tick carries the request through to its end on this thread, so the status read next is the
    // final one.
    worker.Tick();
    EXPECT_EQ(c.status, Status());
    EXPECT_FALSE(Exists(dir)) << "the bundle directory outlives the request";

    std::string rec = bin + "collect.record.json";
    EXPECT_EQ("['collect.py', '" + dir + "', 'n1', 'DEFAULT', '0']", Py("r['argv']", rec));
    // The record must show an empty environment, no descriptors beyond the standard three and an
    // empty standard input, so that neither variables nor files the client has open reach the
    // script.
    EXPECT_EQ("{}", Py("r['env']", rec));
    EXPECT_EQ("[0, 1, 2]", Py("r['fds']", rec));
    EXPECT_EQ("", Py("r['stdin']", rec));

    // An ASSERT, because the checks below read this record and would only add confusing failures
    // if it were missing.
    ASSERT_EQ(c.uploadRan, Exists(bin + "upload.record.json"));
    if (c.uploadRan) {
      std::string local = dir + "/bundle-" + id + ".tgz";
      // The archive's path is the sole argument. The request with its password goes through
      // standard input, because arguments can be seen in the process list.
      EXPECT_EQ("['upload.py', '" + local + "']", Py("r['argv']", bin + "upload.record.json"));
      EXPECT_EQ(OrvSb::UploadDocument(r, local), Py("r['stdin']", bin + "upload.record.json"));
    }
    std::string arrived = target + "/bundle-" + id + ".tgz";
    EXPECT_EQ(c.delivered, Exists(arrived));
    if (c.delivered) {
      // Listing the archive shows that it arrived whole and readable, with exactly one entry; its
      // mere existence would not.
      std::string list;
      EXPECT_EQ(0, Util::ExecuteCmd({"/bin/tar", "-tzf", arrived}, list));
      EXPECT_EQ("host-info.txt\n", list);
    }
  }
}

// A missing file gives an empty string, so the comparison in the caller fails with a readable
// difference.
std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An upload script that echoes its document, password and all, on both
// streams: each failed run's records show only the byte counts and the
// file that holds the output; that file is root's alone, in a folder of
// its own made where it was missing, and the last five are kept.
TEST_F(Worker, FailedUploadOutputGoesToAFileOfItsOwn) {
  // Neither "lib" nor "sbundle" exists yet, so the worker has to make the parent as well as the
  // folder.
  paths.outputDir = root + "/lib/sbundle";
  Write(bin + "upload.behaviour.json", R"({"exit": 1, "echo": true})");
  OrvSb::SupportBundleWorkerThread worker(info, paths);
  // Seven runs against a limit of five: run 6 drops file 1 and run 7 drops file 2, which leaves 3
  // to 7, the n > 2 checked after the loop.
  for (int n = 1; n <= 7; ++n) {
    SCOPED_TRACE(n);
    zubtest::LogCapture logs;
    BundleRequest r = Request("g" + std::to_string(n));
    WithFileServer(r, root + "/fs", "SHA256:abc");
    Schedule(r);
    worker.Tick();
    EXPECT_EQ(sb::UPLOAD_FAILED, Status());
    // The script echoes its standard input, so the expected output is the document itself, rebuilt
    // here with the archive path the worker uses. Both streams carry it, hence one size for both.
    const std::string doc = OrvSb::UploadDocument(r, paths.tmpRoot + r.generateId + "/bundle-" + r.generateId + ".tgz");
    const std::string file = paths.outputDir + "/upload-output-" + std::to_string(n) + ".log";
    const std::string size = std::to_string(doc.size());
    const std::string out = size + " bytes printed, " + size + " kept";
    const std::string err = out + "; both kept in " + file;
    EXPECT_EQ(1, logs.Count("Error invoking upload script, ret: 1, output: " + out + ", error: " + err + "\n"));
    EXPECT_EQ(1, logs.Count("Bundle upload failed, rc: 1, out: " + out + ", err: " + err));
    // Two searches for two forms: the JSON document would show its quoted key, while there the
    // password's quote has a backslash before it; the unescaped password would show p directly
    // followed by a quote.
    EXPECT_EQ(0, logs.Count("\"password\"")) << "the output itself reached a record";
    EXPECT_EQ(0, logs.Count("p\""));
    EXPECT_EQ("exit status: 1\nstandard output, " + out + ":\n" + doc + "\nstandard error, " + out + ":\n" + doc + "\n",
              Slurp(file));
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    // The mask 07777 takes in the set-id and sticky bits too, so those must be clear as well.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(geteuid(), st.st_uid);
  }
  struct stat st;
  ASSERT_EQ(0, stat(paths.outputDir.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  for (int n = 1; n <= 7; ++n) {
    EXPECT_EQ(n > 2, Exists(paths.outputDir + "/upload-output-" + std::to_string(n) + ".log")) << n;
  }

  // A folder open to others is closed first; one of another user, or a
  // symbolic link, is not written to, and the records say why.
  ASSERT_EQ(0, chmod(paths.outputDir.c_str(), 0755));
  BundleRequest r = Request("g8");
  Schedule(r);
  worker.Tick();
  ASSERT_EQ(0, stat(paths.outputDir.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  EXPECT_TRUE(Exists(paths.outputDir + "/upload-output-8.log"));
  // Giving the folder to another uid needs root, so this test has to run as root; the later chown
  // back to 0 rests on that too.
  ASSERT_EQ(0, chown(paths.outputDir.c_str(), 4321, 4321));
  {
    zubtest::LogCapture logs;
    Schedule(Request("g9"));
    worker.Tick();
    // Failing to keep the output changes the log text and not the outcome of the request.
    EXPECT_EQ(sb::UPLOAD_FAILED, Status());
    EXPECT_EQ(1, logs.Count("kept; not kept: " + paths.outputDir + " belongs to uid 4321\n"));
    EXPECT_FALSE(Exists(paths.outputDir + "/upload-output-9.log"));
  }
  // Ownership is restored first, so that the link is the one remaining reason to refuse.
  ASSERT_EQ(0, chown(paths.outputDir.c_str(), 0, 0));
  const std::string real = paths.outputDir;
  paths.outputDir = root + "/lib/link";
  ASSERT_EQ(0, symlink(real.c_str(), paths.outputDir.c_str()));
  {
    // A new worker is built after the change, so that it starts with the link as its output
    // folder.
    OrvSb::SupportBundleWorkerThread linked(info, paths);
    zubtest::LogCapture logs;
    Schedule(Request("g10"));
    linked.Tick();
    EXPECT_EQ(1, logs.Count("kept; not kept: " + paths.outputDir + " is a symbolic link\n"));
    // Files 4 to 8 are there by now and the refused run added none, so 9 is the number a write
    // through the link would have taken.
    EXPECT_FALSE(Exists(real + "/upload-output-9.log"));
  }
}

// The collect script prints what it found on the host, which may be
// anything: a failed run's output goes to a file of its own as well, and
// the records show only its sizes and the file.
TEST_F(Worker, FailedCollectOutputGoesToAFileOfItsOwn) {
  zubtest::LogCapture logs;
  // The same password in both forms, plain on one stream and JSON-escaped on the other. These are
  // the decoded values of the behaviour text below, 17 and 6 bytes long, so the records must say
  // "17 bytes printed, 17 kept" and "6 bytes printed, 6 kept".
  const std::string out = "auth p\"w\\ refused", err = "p\\\"w\\\\";
  Write(bin + "collect.behaviour.json", R"({"exit": 1, "stdout": "auth p\"w\\ refused", "stderr": "p\\\"w\\\\"})");
  BundleRequest r = Request("g1");
  WithFileServer(r, root + "/fs", "SHA256:abc");
  Schedule(r);
  OrvSb::SupportBundleWorkerThread(info, paths).Tick();
  EXPECT_EQ(sb::GENERATION_FAILED, Status());
  // The collect outputs have their own prefix and their own numbers, starting from 1.
  const std::string file = paths.outputDir + "/collect-output-1.log";
  auto sizes = [](const std::string &t) {
    return std::to_string(t.size()) + " bytes printed, " + std::to_string(t.size()) + " kept";
  };
  const std::string shown = sizes(out) + ", err: " + sizes(err) + "; both kept in " + file;
  EXPECT_EQ(1, logs.Count("Error invoking collect script, ret: 1, output: " + sizes(out) + ", error: " + sizes(err) +
                          "; both kept in " + file + "\n"));
  EXPECT_EQ(1, logs.Count("Bundle request failed, rc: 1, out: " + shown));
  EXPECT_EQ(0, logs.Count("p\""));
  EXPECT_EQ("exit status: 1\nstandard output, " + sizes(out) + ":\n" + out + "\nstandard error, " + sizes(err) +
                ":\n" + err + "\n",
            Slurp(file));
}

// A kept output with a number near the end of the range stops no later
// keeping; the upload outputs earlier versions kept where bundles gather
// them are removed when the worker starts.
TEST_F(Worker, OutputNumbersAndOldOutputs) {
  ASSERT_EQ(0, mkdir(paths.outputDir.c_str(), 0700));
  // The number has 18 digits, so the next one, 1000000000000000000, has 19. The first run must
  // take that and the second the one after it, which shows that the longer name is recognised in
  // turn.
  Write(paths.outputDir + "/upload-output-999999999999999999.log", "old");
  Write(bin + "upload.behaviour.json", R"({"exit": 1})");
  OrvSb::SupportBundleWorkerThread worker(info, paths);
  for (const char *id : {"g1", "g2"}) {
    Schedule(Request(id));
    worker.Tick();
  }
  EXPECT_TRUE(Exists(paths.outputDir + "/upload-output-1000000000000000000.log"));
  EXPECT_TRUE(Exists(paths.outputDir + "/upload-output-1000000000000000001.log"));

  paths.oldOutputDir = root + "/oldlog";
  ASSERT_EQ(0, mkdir(paths.oldOutputDir.c_str(), 0700));
  for (const char *f : {"upload-output-1.log", "upload-output-2.log"}) {
    Write(paths.oldOutputDir + "/" + f, "p\"w\\");
  }
  zubtest::LogCapture logs;
  // The old folder was set in 'paths' after the first worker was built, so a new worker is made
  // for it. Both files are outputs, so the folder ends up empty and goes too.
  OrvSb::SupportBundleWorkerThread(info, paths).RemoveOldOutputs();
  EXPECT_FALSE(Exists(paths.oldOutputDir));
  EXPECT_EQ(1, logs.Count("Removed 2 upload outputs kept in " + paths.oldOutputDir + ", where bundles gather them"));
  // A folder that holds anything else stays, with that.
  ASSERT_EQ(0, mkdir(paths.oldOutputDir.c_str(), 0700));
  Write(paths.oldOutputDir + "/notes.txt", "x");
  Write(paths.oldOutputDir + "/upload-output-3.log", "x");
  OrvSb::SupportBundleWorkerThread(info, paths).RemoveOldOutputs();
  EXPECT_TRUE(Exists(paths.oldOutputDir + "/notes.txt"));
  EXPECT_FALSE(Exists(paths.oldOutputDir + "/upload-output-3.log"));
}

// The plan is worked out from a list of names alone, so the cases need no folder and can use
// numbers that no real run would reach.
TEST(ScriptOutput, Plan) {
  // The largest 64-bit unsigned value, 2^64 - 1, after which there is no next number.
  const std::string max = "upload-output-18446744073709551615.log";
  struct Case {
    std::vector<std::string> entries;
    // Counts the file about to be written: with five outputs present and a limit of 5, one is
    // removed, so that four old ones and the new one remain.
    size_t kept;
    std::string next;
    std::vector<std::string> remove;
    // Pairs of old and new name. In the case with 2, 3, 7 and the maximum and a limit of 3, files
    // 2 and 3 go, 7 becomes 1, the maximum becomes 2 and the new file is 3. Removal has to come
    // before renaming, since "upload-output-2.log" is both removed and then used again.
    std::vector<std::pair<std::string, std::string>> rename;
  } cases[] = {
      {{}, 5, "upload-output-1.log", {}, {}},
      {{".", "..", "upload-output-2.log", "upload-output-10.log"}, 5, "upload-output-11.log", {}, {}},
      {{"upload-output-3.log", "upload-output-1.log", "upload-output-2.log", "upload-output-4.log",
        "upload-output-5.log"},
       5,
       "upload-output-6.log",
       {"upload-output-1.log"},
       {}},
      {{"upload-output-9.log", "upload-output-10.log", "upload-output-11.log"},
       2,
       "upload-output-12.log",
       {"upload-output-9.log", "upload-output-10.log"},
       {}},
      // Other names stay, whatever they look like; the other script's too.
      {{"upload-output-01.log", "upload-output-.log", "upload-output-1x.log", "upload-output-1.log.tmp",
        "notes.txt", "upload-output-99999999999999999999.log", "collect-output-7.log"},
       1,
       "upload-output-1.log",
       {},
       {}},
      // Near the end of the range the numbers go on; at its end the kept
      // ones start again from 1.
      {{"upload-output-999999999999999999.log"}, 5, "upload-output-1000000000000000000.log", {}, {}},
      {{"upload-output-2.log", "upload-output-3.log", max, "upload-output-7.log"},
       3,
       "upload-output-3.log",
       {"upload-output-2.log", "upload-output-3.log"},
       {{"upload-output-7.log", "upload-output-1.log"}, {max, "upload-output-2.log"}}},
      {{"upload-output-1.log", max}, 5, "upload-output-3.log", {}, {{max, "upload-output-2.log"}}},
  };
  for (const Case &c : cases) {
    const OrvSb::ScriptOutputPlan plan = OrvSb::PlanScriptOutput(c.entries, OrvSb::kUploadOutputPrefix, c.kept);
    EXPECT_EQ(c.next, plan.next);
    EXPECT_EQ(c.remove, plan.remove) << c.next;
    EXPECT_EQ(c.rename, plan.rename) << c.next;
  }
}

TEST_F(Worker, CancelledRequests) {
  OrvSb::SupportBundleWorkerThread worker(info, paths);
  // Before it started: nothing runs, and a new request is accepted after.
  Schedule(Request("g1"));
  {
    OrvSb::LockWorkerInfo lock(info);
    // Set between Schedule and Tick, so the worker finds the request already cancelled when it
    // first looks.
    info.NewStatus(sb::CANCELLING);
  }
  worker.Tick();
  EXPECT_EQ(sb::CANCELLED, Status());
  EXPECT_FALSE(Exists(bin + "collect.record.json"));

  // While collecting: the collect script is ended at once, whether it would
  // have succeeded or failed, and the upload never runs.
  for (bool collectFails : {false, true}) {
    SCOPED_TRACE(collectFails ? "collect fails" : "collect succeeds");
    // The record serves below as the sign that the script has started, so the one from the pass
    // before has to go first.
    unlink((bin + "collect.record.json").c_str());
    // The hour of sleep makes the point: the join below returns soon only if the script is ended
    // early, not if the worker waits for it.
    Write(bin + "collect.behaviour.json", collectFails ? R"({"sleep": 3600, "exit": 1})" : R"({"sleep": 3600})");
    Schedule(Request(collectFails ? "g3" : "g2"));
    // Tick blocks while the script runs, so it needs a thread of its own for the test to cancel in
    // the meantime.
    std::thread t([&worker] { worker.Tick(); });
    while (!Exists(bin + "collect.record.json")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    {
      OrvSb::LockWorkerInfo lock(info);
      // Reads the field directly because the lock is already held here. The block ends before the
      // join, so that the worker can take the lock to finish.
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
  // The link leads to the test's own root. If the worker used it, files would land there, and a
  // removal that followed it would take the scripts along.
  ASSERT_EQ(0, symlink(root.c_str(), dir.c_str()));
  Schedule(Request("g1"));
  OrvSb::SupportBundleWorkerThread(info, paths).Tick();
  EXPECT_EQ(sb::GENERATION_FAILED, Status());
  EXPECT_FALSE(Exists(bin + "collect.record.json"));
  EXPECT_TRUE(Exists(dir)) << "someone else's path stays";
  // collect.py can be reached through the link, so finding it still there shows that nothing was
  // deleted that way.
  EXPECT_TRUE(Exists(bin + "collect.py"));
  EXPECT_EQ(1, logs.Count("Could not create bundle directory " + dir + ": File exists"));
}

TEST_F(Worker, RemovalStaysInsideTheCreatedDirectory) {
  std::string outside = root + "/outside";
  ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
  Write(outside + "/victim", "x");
  std::string dir = paths.tmpRoot + "g1";
  {
    // The directory is made by the constructor and removed when 'd' goes out of scope, which is
    // why the checks on removal stand after the block.
    OrvSb::TempBundleDirResource d(dir);
    ASSERT_TRUE(d.Created());
    struct stat st;
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    // Links to a directory and to a file, one at the top and one in a subfolder, so the removal is
    // tested at both depths: it must delete the links and leave what they point to.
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
    // The created directory moves away and a different one takes its name. The path still matches,
    // so only the identity of the directory can tell them apart, and the contents of the newcomer
    // must survive.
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
  // A control character must be escaped as well; in the raw string below, \t is a backslash and a
  // letter, not a tab.
  r.username = "a\tb";
  std::string doc = OrvSb::UploadDocument(r, "/var/tmp/g1/b.tgz");
  // The uri joins the target folder and the last part of the local path: "/up" and
  // "/var/tmp/g1/b.tgz" give "/up/b.tgz".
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
    // The clock reads 'now' by reference, so adding to the variable moves the time without any
    // waiting.
    WorkerInfo info([&now] { return now; });
    OrvSb::SupportBundleStatusCheckThread check(info);
    // Status and time are set directly, which also reaches states that a request gets to only
    // after a run. No other thread exists here, so no lock is taken.
    info.status = c.status;
    info.statusTime = now;
    now += c.elapsed;
    // The limit must be passed, not just reached: 3000 does not cancel and 3001 does. A request
    // already in CANCELLING still counts as cancelled by the check, while finished ones are left
    // alone at any age.
    EXPECT_EQ(c.cancels, check.Check()) << sb::BundleStatus_Name(c.status) << " " << c.elapsed;
    EXPECT_EQ(c.cancels ? sb::CANCELLING : c.status, info.status) << sb::BundleStatus_Name(c.status);
  }

  // Polled every few minutes, a long request is never cancelled.
  int64_t now = 0;
  WorkerInfo info([&now] { return now; });
  OrvSb::SupportBundleStatusCheckThread check(info);
  ASSERT_TRUE(info.Schedule());
  // 100 steps of 300 add up to 30000, ten times the limit, yet each poll comes 300 after the last,
  // so the time since a poll never gets near 3000.
  for (int i = 0; i < 100; i++) {
    now += 300;
    info.StatusCheck();
    EXPECT_FALSE(check.Check());
  }
  EXPECT_EQ(sb::SCHEDULING, info.status);
}

}  // namespace
