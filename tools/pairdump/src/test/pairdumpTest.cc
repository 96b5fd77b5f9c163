// pairdump from the shell: logs framed here from protoc-encoded records,
// plain or compressed; lines, filters, streams and exit statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "toolTestKit.h"

namespace {

using tooltest::RunProgram;
using tooltest::RunResult;

std::string Record(const char *type, const std::string &text) {
  return tooltest::Frame(tooltest::ProtocEncode(ORV_MONITOR_PROTO_ROOT, "proto/monitor_pairs.proto",
                                                std::string("controller.monitor_proto.") + type, text));
}
std::string Delimiter(const std::string &text) { return Record("BatchDelimiter", text); }
std::string Key(const std::string &text) { return Record("MonitorKey", text); }

const char kUsage[] =
    "Usage: pairdump [-l] [-f <path>] [-m <monitor pair list>] <input file 1> <input file 2> ...\n"
    " If -l option set, times will be converted to local time.\n"
    " -f option will filter the output and displays only  a few monitor pairs specified in the file at "
    "<path>.\n"
    " -m takes a comma seprated list of monitor pairs that are of interest and filters the output\n";

const char kLengthMessage[] =
    "Length of message is greater than int max. Most likely this is due to a corruption. Skipping "
    "whatever remains of this file.\n";

class Pairdump : public ::testing::Test {
 protected:
  RunResult Dump(const std::vector<std::string> &args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {ORV_PAIRDUMP};
    argv.insert(argv.end(), args.begin(), args.end());
    tooltest::RunOptions o;
    o.cwd = dir_.path();
    o.env = std::move(env);
    return RunProgram(argv, o);
  }
  // The batch of the two pairs every test knows.
  std::string Batch() {
    return Delimiter("timestamp: 1000 key_count: 2") +
           Key("key: 'k1' value { type: INTEGER integer { value: 5 units: 'ms' } }") +
           Key("key: 'k2' value { type: STRING string { value: 'a\\nb' } }");
  }

  tooltest::TempDir dir_;
};

const char kK1[] = "19700101-00:00:01 | k1 type=1 value=5 count=0 min=0 max=0 units=ms\n";
const char kK2[] = "19700101-00:00:01 | k2 type=3 value=a\n";

TEST_F(Pairdump, OneBatch) {
  dir_.Write("log", Batch());
  RunResult r = Dump({"log"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kK1) + kK2);
  EXPECT_EQ(r.err, "");
}

TEST_F(Pairdump, ValueParts) {
  struct Case {
    std::string key;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"key: 'c' value { type: COUNTER epoch: 9 counter { value: 1 max_sample: 2 min_sample: 3 num_samples: 4"
       " units: 'u' min_value: -6 max_value: 7 } integer { value: 99 } }",
       "c type=2 value=1 count=4 min=-6 max=7 min_sample=3 max_sample=2 units=u"},
      {"key: 'h' value { type: HIST_INT hist_int { value: 1 max_sample: 2 min_sample: 3 num_samples: 4"
       " units: 'b' capacity: 8 samples: 5 samples: 6 } }",
       "h type=4 value=1 count=4 min_sample=3 max_sample=2 capacity=8 units=b"},
      {"key: 'i' value { type: INTEGER integer { value: -9223372036854775808 max_sample: 9223372036854775807"
       " min_sample: -1 num_samples: 3 } }",
       "i type=1 value=-9223372036854775808 count=3 min=-1 max=9223372036854775807 units="},
      {"key: 'none'", "none type=1 value=0 count=0 min=0 max=0 units="},
      {"key: 'bare' value { type: INTEGER }", "bare type=1 value=0 count=0 min=0 max=0 units="},
      {"key: 'hbare' value { type: HIST_INT }",
       "hbare type=4 value=0 count=0 min_sample=0 max_sample=0 capacity=0 units="},
      {"key: 'nl' value { type: STRING string { value: '\\nafter' } }", "nl type=3 value="},
      {"key: 'ss' value { type: STRING string { value: 'x y' } }", "ss type=3 value=x y"},
      {"value { type: STRING }", " type=3 value="},
  };
  std::string log = Delimiter("timestamp: 0 key_count: " + std::to_string(cases.size()));
  std::string expected;
  for (const Case &c : cases) {
    log += Key(c.key);
    expected += "19700101-00:00:00 | " + c.line + "\n";
  }
  dir_.Write("log", log);
  RunResult r = Dump({"log"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
}

// How a file's reading ends; every case ends with status 0.
TEST_F(Pairdump, StreamEnds) {
  const std::string k1 = Key("key: 'k1' value { type: INTEGER integer { value: 5 units: 'ms' } }");
  struct Case {
    const char *what;
    std::string log;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"empty file", "", "", ""},
      {"length 2^31", tooltest::Length64(0x80000000u) + Batch(), "", kLengthMessage},
      {"length 2^64-1", Batch() + tooltest::Length64(UINT64_MAX), std::string(kK1) + kK2, kLengthMessage},
      {"empty delimiter frame", tooltest::Length64(0) + Batch(), "",
       "Warning: possible corruption (delimiter with 0 keys found)\n"},
      {"negative key count: a batch without pairs", Delimiter("key_count: -3") + Batch(), std::string(kK1) + kK2, ""},
      {"value without its required type",
       Delimiter("timestamp: 1000 key_count: 2") + k1 + tooltest::Frame(std::string("\x12\x02\x10\x01", 4)), kK1,
       "Failed to parse message from the input stream.\n"},
      {"end-group tag inside a frame", Delimiter("key_count: 1") + tooltest::Frame(std::string("\x0c\x0a\x01k", 4)), "",
       "Failed to parse message from the input stream.\n"},
      {"frame longer than its record", Delimiter("key_count: 1") + tooltest::Frame("\x0a\x01k\xff"), "",
       "Failed to parse message from the input stream.\n"},
  };
  for (const Case &c : cases) {
    dir_.Write("log", c.log);
    RunResult r = Dump({"log"});
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    // The library's own lines (a missing required field) may come first.
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), c.err.size())), c.err) << c.what;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.what;
    }
  }
}

// A frame that the end of its file cuts short, and an output that cannot be
// written, are failures: a message and a non-zero status. A cut file still
// lets the files after it be read.
TEST_F(Pairdump, FailuresOfTheRun) {
  const std::string k2 =
      tooltest::ProtocEncode(ORV_MONITOR_PROTO_ROOT, "proto/monitor_pairs.proto", "controller.monitor_proto.MonitorKey",
                             "key: 'k2' value { type: STRING string { value: 'a\\nb' } }");
  const std::string head = Delimiter("timestamp: 1000 key_count: 2") +
                           Key("key: 'k1' value { type: INTEGER integer { value: 5 units: 'ms' } }");
  const std::string cutMessage = "Message cut short by the end of the input stream.\n";
  struct Case {
    const char *what;
    std::vector<std::string> files;  // written as f0, f1, ...
    std::string stdoutPath;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      // The record is whole, its frame is not: it is not printed.
      {"pair frame cut short", {head + tooltest::Length64(k2.size() + 5) + k2}, "", 2, kK1, cutMessage},
      {"delimiter frame cut short",
       {tooltest::Length64(20) + std::string("\x10\xe8\x07\x18\x02", 5)},
       "",
       2,
       "",
       cutMessage},
      {"a cut file, then a good one",
       {head + tooltest::Length64(k2.size() + 1) + k2, Batch()},
       "",
       2,
       std::string(kK1) + kK1 + kK2,
       cutMessage},
      // Cut inside the 8-byte length, inside a field of a pair, inside the
      // first field of a frame that passes the length check.
      {"cut in a length", {Batch() + std::string(5, '\0')}, "", 2, std::string(kK1) + kK2, cutMessage},
      {"cut in a field", {head + tooltest::Length64(10) + "\x0a\x08" + "abc"}, "", 2, kK1, cutMessage},
      {"length 2^31-1 passes the length check", {tooltest::Length64(0x7fffffffu) + "x"}, "", 2, "", cutMessage},
      {"output to a full device", {Batch()}, "/dev/full", 3, "", "Failed to write the output"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {ORV_PAIRDUMP};
    for (size_t i = 0; i < c.files.size(); ++i) argv.push_back(dir_.Write("f" + std::to_string(i), c.files[i]));
    tooltest::RunOptions o;
    o.stdoutPath = c.stdoutPath;
    RunResult r = RunProgram(argv, o);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.what << ": " << r.err;
  }

  // A directory opens but cannot be read: a failure with its reason, not an
  // empty log; the files after it are not read.
  const std::string good = dir_.Write("good", Batch());
  for (const char *name : {"folder", "folder.gz"}) {
    ASSERT_EQ(mkdir(dir_.Path(name).c_str(), 0700), 0);
    RunResult r = RunProgram({ORV_PAIRDUMP, good, dir_.Path(name), good});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, std::string(kK1) + kK2) << name;
    EXPECT_EQ(r.err, "Failed to read " + dir_.Path(name) + ": Is a directory. Exiting.\n") << name;
  }
}

// Only the first 134200000 bytes of a stream are read: a batch that ends
// exactly there is printed whole, one byte more and its last pair is not.
TEST_F(Pairdump, TotalBytesLimit) {
  const std::string head = Delimiter("timestamp: 1000 key_count: 2") +
                           Key("key: 'k1' value { type: INTEGER integer { value: 5 units: 'ms' } }");
  for (size_t extra : {0, 1}) {
    // A MonitorKey whose key is a long run of 'x', written from the wire
    // format (tag 0x0a, a 4-byte varint length, the bytes), compressed as
    // gzip members: one for the frame's start, then one per MiB of 'x'.
    const size_t n = 134200000 - head.size() - 8 - 5 + extra;
    std::string start = head + tooltest::Length64(n + 5) + "\x0a";
    for (size_t v = n, i = 0; i < 4; ++i, v >>= 7) start += static_cast<char>((v & 0x7f) | (i < 3 ? 0x80 : 0));
    const size_t kMiB = 1 << 20;
    const std::string mib = tooltest::Gzip(std::string(kMiB, 'x'), 9);
    std::string log = tooltest::Gzip(start);
    for (size_t i = 0; i < n / kMiB; ++i) log += mib;
    log += tooltest::Gzip(std::string(n % kMiB, 'x'));
    dir_.Write("log.gz", log);
    RunResult r = Dump({"-m", "k1", "log.gz"});
    EXPECT_EQ(r.status, 0) << extra;
    EXPECT_EQ(r.out, kK1) << extra;
    if (extra == 0) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find("Failed to parse message from the input stream.\n"), std::string::npos);
    }
  }
}

// A record of a 16 MiB key is printed as it is read: the key is held once,
// its escaped text (four times its size) never whole. Peak memory by
// /usr/bin/time against a run of a small record.
TEST_F(Pairdump, ALargeRecordIsPrintedInPieces) {
  const size_t n = 16 << 20;
  std::string value = tooltest::ProtocEncode(ORV_MONITOR_PROTO_ROOT, "proto/monitor_pairs.proto",
                                             "controller.monitor_proto.MonitorValue",
                                             "type: STRING string { value: 'v' }");
  std::string record = "\x0a";
  for (size_t v = n; v >= 0x80; v >>= 7) record += static_cast<char>((v & 0x7f) | 0x80);
  record += static_cast<char>(n >> 21);
  record += std::string(n, '\x01') + "\x12" + static_cast<char>(value.size()) + value;
  auto peak = [this](const std::string &log) {
    dir_.Write("log.gz", tooltest::Gzip(log, 9));
    tooltest::RunOptions o;
    o.cwd = dir_.path();
    o.stdoutPath = dir_.Path("out.txt");
    RunResult r = RunProgram({"/usr/bin/time", "-q", "-f", "rss %M", ORV_PAIRDUMP, "log.gz"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t at = r.err.rfind("rss ");
    return at == std::string::npos ? -1L : std::atol(r.err.c_str() + at + 4);
  };
  const long small = peak(Batch());
  const long big = peak(Delimiter("timestamp: 1000 key_count: 1") + tooltest::Frame(record));
  EXPECT_LT(big - small, static_cast<long>(2 * n / 1024)) << "KiB at peak, " << small << " for a small record";
  struct stat st;
  ASSERT_EQ(stat(dir_.Path("out.txt").c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), std::string("19700101-00:00:01 |  type=3 value=v\n").size() + 4 * n);
}

TEST_F(Pairdump, Compression) {
  const std::string log = Batch();
  const std::string both = std::string(kK1) + kK2;
  struct Case {
    const char *name;
    std::string bytes;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"a.gz", tooltest::Gzip(log), both},
      {"z.gz", tooltest::Zlib(log), both},
      {"plain.gz", log, ""},    // not compressed: nothing, and no message of ours
      {"upper.GZ", log, both},  // read as it is
      {"more.gzip", log, both},
  };
  for (const Case &c : cases) {
    dir_.Write(c.name, c.bytes);
    RunResult r = Dump({c.name});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST_F(Pairdump, Filters) {
  dir_.Write("log", Delimiter("timestamp: 1000 key_count: 5") + Key("key: 'a'") + Key("key: 'b'") + Key("key: ' b'") +
                        Key("key: 'c'") + Key("key: 'a\\r'"));
  dir_.Write("names", "c\n\nb");
  dir_.Write("crlf", "a\r\nb\r\n");
  auto line = [](const char *key) {
    return std::string("19700101-00:00:01 | ") + key + " type=1 value=0 count=0 min=0 max=0 units=\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"-m", "a,,b", "log"}, line("a") + line("b")},
      {{"-m", "a, b", "log"}, line("a") + line(" b")},
      {{"-m", "", "log"}, ""},
      {{"-m", "c", "-f", "missing", "log"}, line("c")},
      {{"-f", "names", "log"}, line("b") + line("c")},
      {{"-f", "crlf", "log"}, line("a\\r")},  // the carriage return is printed escaped
      {{"-m", "b", "-m", "c", "log"}, line("c")},
      {{"log", "-m", "a"}, line("a")},  // options after the file names
  };
  for (const Case &c : cases) {
    RunResult r = Dump(c.args);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
  }
  // A filter file that cannot be opened or read is reported on standard
  // error, never taken for an empty list.
  mkdir(dir_.Path("folder").c_str(), 0700);
  for (const auto &[file, err] : std::vector<std::pair<std::string, std::string>>{
           {"missing", "Unable to open the file missing\n"},
           {"folder", "Unable to read the file folder: Is a directory\n"}}) {
    RunResult r = Dump({"-f", file, "log"});
    EXPECT_EQ(r.status, 1) << file;
    EXPECT_EQ(r.out, "") << file;
    EXPECT_EQ(r.err, err) << file;
  }
}

// Key names are outside bytes: control characters and bytes outside
// printable ASCII are printed escaped as blobtext prints them.
TEST_F(Pairdump, KeysArePrintedEscaped) {
  struct Case {
    const char *key;  // protoc text
    const char *printed;
  };
  const std::vector<Case> cases = {
      {"esc\\033[2Jx", "esc\\033[2Jx"},
      {"bell\\a tab\\t cr\\r nl\\n del\\177", "bell\\007 tab\\t cr\\r nl\\n del\\177"},
      {"q\\\" a\\\\b", "q\\\" a\\\\b"},
      {"\\303\\251t\\303\\251", "\\303\\251t\\303\\251"},
      {"plain.name_1", "plain.name_1"},
  };
  std::string log = Delimiter("timestamp: 0 key_count: " + std::to_string(cases.size()));
  std::string expected;
  for (const Case &c : cases) {
    log += Key(std::string("key: '") + c.key + "'");
    expected += std::string("19700101-00:00:00 | ") + c.printed + " type=1 value=0 count=0 min=0 max=0 units=\n";
  }
  dir_.Write("log", log);
  RunResult r = Dump({"log"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected);
  // Filters still match the key's own bytes.
  r = Dump({"-m", "plain.name_1", "log"});
  EXPECT_EQ(r.out, "19700101-00:00:00 | plain.name_1 type=1 value=0 count=0 min=0 max=0 units=\n");
}

TEST_F(Pairdump, LocalTimeFollowsTz) {
  dir_.Write("log", Batch());
  RunResult r = Dump({"-l", "log"}, {"TZ=<+03>-3"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, 21), "19700101-03:00:01 | k");
  r = Dump({"log"}, {"TZ=<+03>-3"});
  EXPECT_EQ(r.out, std::string(kK1) + kK2);
}

TEST_F(Pairdump, SeveralFiles) {
  dir_.Write("one", Batch());
  dir_.Write("bad", tooltest::Length64(0x80000000u));
  dir_.Write("three", Delimiter("timestamp: 2000 key_count: 1") + Key("key: 'z'"));
  const std::string z = "19700101-00:00:02 | z type=1 value=0 count=0 min=0 max=0 units=\n";
  RunResult r = Dump({"one", "bad", "three"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kK1) + kK2 + z);
  EXPECT_EQ(r.err, kLengthMessage);

  r = Dump({"one", "missing", "three"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(kK1) + kK2);
  EXPECT_EQ(r.err, "Failed to open missing. Exiting.\n");
}

TEST_F(Pairdump, Usage) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    bool ownDiagnostic;  // getopt writes a line before the usage
  };
  const std::vector<Case> cases = {
      {{}, "", false},           {{"-l"}, "monitor pair dumps not specified.\n", false},
      {{"-x", "log"}, "", true}, {{"log", "-m"}, "", true},
      {{"-f"}, "", true},
  };
  for (const Case &c : cases) {
    RunResult r = Dump(c.args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    if (c.ownDiagnostic) {
      ASSERT_GT(r.err.size(), sizeof kUsage - 1);
      EXPECT_EQ(r.err.substr(r.err.size() - (sizeof kUsage - 1)), kUsage);
    } else {
      EXPECT_EQ(r.err, kUsage) << testing::PrintToString(c.args);
    }
  }
}

}  // namespace
