// blobtext from the shell: its text against protoc --decode of the same
// bytes, the command line, and what happens to OUTPUT.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "toolTestKit.h"

namespace {

using tooltest::RunProgram;
using tooltest::RunResult;

const char kType[] = "controller.virt.executable.ExecutableMsg";

std::string Encode(const std::string &text) {
  return tooltest::ProtocEncode(ORV_RULE_PROTO_ROOT, "executable.proto", kType, text);
}

class Blobtext : public ::testing::Test {
 protected:
  // Runs 'program' (blobtext unless told) with 'args' in the scratch folder.
  RunResult Dump(const std::vector<std::string> &args, const char *program = ORV_BLOBTEXT) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    tooltest::RunOptions o;
    o.cwd = dir_.path();
    return RunProgram(argv, o);
  }
  // Dumps 'compressed' into "out.txt"; returns the run.
  RunResult DumpBytes(const std::string &compressed) {
    dir_.Write("in.tarvo", compressed);
    return Dump({"in.tarvo", "out.txt"});
  }
  std::string Out() const { return tooltest::ReadFile(dir_.Path("out.txt")); }
  mode_t Mode(const std::string &name) const {
    struct stat st;
    return stat(dir_.Path(name).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  tooltest::TempDir dir_;
};

const char kUsage[] = "usage: blobtext FILE.TARVO OUTPUT\n";

TEST_F(Blobtext, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the whole text, or its end when it starts with "..."
  };
  const std::vector<Case> cases = {
      {{}, std::string("Expecting 2 arguments. Given = 0\n") + kUsage},
      {{"a"}, std::string("Expecting 2 arguments. Given = 1\n") + kUsage},
      {{"a", "b", "c"}, std::string("Expecting 2 arguments. Given = 3\n") + kUsage},
      {{"--", "a", "b"}, std::string("Expecting 2 arguments. Given = 3\n") + kUsage},
      {{"-v", "a", "b"}, std::string("...") + kUsage},
      {{"a", "b", "-v"}, std::string("...") + kUsage},
  };
  for (const Case &c : cases) {
    RunResult r = Dump(c.args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
    if (c.err.compare(0, 3, "...") == 0) {
      // getopt's own diagnostic, then the usage line alone.
      EXPECT_NE(r.err, kUsage);
      EXPECT_EQ(r.err.find("Expecting"), std::string::npos);
      EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), sizeof kUsage - 1)), kUsage);
    } else {
      EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    }
  }
  EXPECT_FALSE(tooltest::Exists(dir_.Path("b")));
}

// The whole text equals protoc's decoding of the same bytes, for a program
// that uses every message, escapes and non-ASCII bytes.
TEST_F(Blobtext, TextEqualsProtocDecode) {
  const std::string raw = Encode(
      "query { id: 18446744073709551615 head_table: 'h' event_table: 'e' event_index: 'ei'\n"
      "  event_column: 1 event_column: -2 rank: -3 order: 4\n"
      "  op { type: SELECTION mapping { to: 1 from_: 2 } restrict_columns_pair { x: 1 y: 2 }\n"
      "       table: 't\\001\\377' index: 'i' next_column { x: 3 } } }\n"
      "index { name: 'i' table: 't' column: 0 column: 5 }\n"
      "table { name: 'plain' column { type: 'int' } }\n"
      "table { name: 'k' type: CONSTANT }\n"
      "fact { name: 'k' argument: '\"quoted\" \\\\ back' argument: 'tab\\there' }\n"
      "fact { name: 'utf' argument: '\\303\\251t\\303\\251' }\n"
      "assertion { type: NONATOMIC documentation: 'doc'\n"
      "  nonatom { operator: 'and' operand { type: ATOMIC atom { type: NUMERIC operator: '<'\n"
      "    operand { type: FUNCTION function { operator: 'f' operand { type: CONSTANT constant: '1' } } } } } } }\n"
      "message_type: EXECUTABLE_MSG message_version: 2\n");
  for (const std::string &packed : {tooltest::Gzip(raw), tooltest::Zlib(raw)}) {
    RunResult r = DumpBytes(packed);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string text = Out();
    EXPECT_EQ(text, tooltest::ProtocDecode(ORV_RULE_PROTO_ROOT, "executable.proto", kType, raw));
    EXPECT_NE(text.find("message_type: EXECUTABLE_MSG\n"), std::string::npos);
    EXPECT_NE(text.find("  type: CONSTANT\n"), std::string::npos);
    // The table without a type prints no type line.
    EXPECT_NE(text.find("table {\n  name: \"plain\"\n  column {\n    type: \"int\"\n  }\n}\n"), std::string::npos);
  }
}

// Bytes that are not one canonical serialization (several concatenated, so
// fields out of order and an optional field given twice) print as parsed.
TEST_F(Blobtext, MergedSerializationsPrintAsParsed) {
  const std::string raw = Encode("fact { name: 't' argument: '1' }\nmessage_version: 1\n") +
                          Encode("table { name: 't' }\nassertion { type: ATOMIC atom { operator: 'a' } }\n") +
                          Encode("assertion { type: ATOMIC }\nmessage_version: 2\n");
  RunResult r = DumpBytes(tooltest::Gzip(raw));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = Out();
  EXPECT_EQ(text, tooltest::ProtocDecode(ORV_RULE_PROTO_ROOT, "executable.proto", kType, raw));
  EXPECT_NE(text.find("message_version: 2\n"), std::string::npos);
  EXPECT_LT(text.find("table {"), text.find("fact {"));
}

TEST_F(Blobtext, UnknownMessageTypeIsAnUnknownField) {
  // Field 1000 with 3000, not a CVersionType value, from the wire format.
  const std::string raw("\xc0\x3e\xb8\x17", 4);
  RunResult r = DumpBytes(tooltest::Gzip(raw));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Out(), "1000: 3000\n");
  EXPECT_EQ(Out(), tooltest::ProtocDecode(ORV_RULE_PROTO_ROOT, "executable.proto", kType, raw));
}

// A new OUTPUT gets 0700 less the umask, as open(2) with O_CREAT and 0700
// would make it.
TEST_F(Blobtext, NewOutputGets0700LessTheUmask) {
  dir_.Write("in.tarvo", tooltest::Gzip(Encode("message_version: 1\n")));
  for (const auto &[mask, mode] :
       {std::pair<const char *, mode_t>{"022", 0700}, {"077", 0700}, {"000", 0700}, {"0277", 0500}}) {
    unlink(dir_.Path("out.txt").c_str());
    RunResult r = Dump({"-c", std::string("umask ") + mask + " && exec \"$0\" \"$@\"", ORV_BLOBTEXT, "in.tarvo",
                        "out.txt"},
                       "/bin/sh");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Out(), "message_version: 1\n");
    EXPECT_EQ(Mode("out.txt"), mode) << "umask " << mask;
  }
}

// A file above the protobuf limit is refused by its size, before a byte of
// it is read: a sparse 4 GiB file ends at once, naming the bound.
TEST_F(Blobtext, AFileAboveTheLimitIsRefusedAtOnce) {
  tooltest::RunResult t = RunProgram({"/usr/bin/truncate", "-s", "4G", dir_.Path("in.tarvo")});
  ASSERT_EQ(t.status, 0) << t.err;
  tooltest::RunOptions o;
  o.cwd = dir_.path();
  o.timeoutMs = 20000;
  RunResult r = RunProgram({ORV_BLOBTEXT, "in.tarvo", "out.txt"}, o);
  EXPECT_FALSE(r.timedOut) << "the file was read";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Failed to parse the tarvo 'in.tarvo'.\n"
            "It is larger than 2147483647 bytes, the protobuf limit.\n");
  EXPECT_FALSE(tooltest::Exists(dir_.Path("out.txt")));
}

// An input that is no regular file (a pipe, a device) is refused at its
// first bytes when they are no compression header: of a pipe of 3 GiB of
// zeros no more is taken than a few chunks.
TEST_F(Blobtext, AStreamWithoutAHeaderIsRefusedAtItsFirstBytes) {
  const std::string reason = "It starts with no gzip or zlib header.\n";
  {
    tooltest::PipeFeed feed(dir_.Path("pipe"), std::string(1 << 20, '\0'), uint64_t{3} << 30);
    tooltest::RunOptions o;
    o.cwd = dir_.path();
    RunResult r = RunProgram({ORV_BLOBTEXT, "pipe", "out.txt"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to parse the tarvo 'pipe'.\n" + reason);
    EXPECT_LT(feed.Join(), uint64_t{16} << 20) << "bytes taken of the pipe";
  }
  RunResult r = Dump({"/dev/zero", "out.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to parse the tarvo '/dev/zero'.\n" + reason);
  EXPECT_EQ(tooltest::List(dir_.path()), std::vector<std::string>{});
}

// Through a pipe a program prints as from a file, also where the bytes are
// read more than once: unknown fields planned first, bytes the wire printer
// declines parsed, an OUTPUT written in place after a pass that checks.
TEST_F(Blobtext, AProgramThroughAPipePrintsAsFromAFile) {
  struct Case {
    const char *what;
    std::string raw;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"canonical", Encode("table { name: 't' type: CONSTANT }\nfact { name: 't' argument: '1' }\n")},
      {"merged", Encode("message_version: 1\n") + Encode("table { name: 't' }\nmessage_version: 2\n")},
      {"an unknown field that prints as a message", std::string("\x32\x02\x08\x01", 4)},
  };
  for (const Case &c : cases) {
    const std::string packed = c.raw.empty() ? "" : tooltest::Gzip(c.raw);
    const std::string expected = tooltest::ProtocDecode(ORV_RULE_PROTO_ROOT, "executable.proto", kType, c.raw);
    RunResult file = DumpBytes(packed);
    EXPECT_EQ(file.status, 0) << c.what << ": " << file.err;
    EXPECT_EQ(Out(), expected) << c.what;
    // To a new file, and to a pipe.
    for (const std::string &command : {std::string("exec " ORV_BLOBTEXT " pipe out.txt"),
                                       std::string(ORV_BLOBTEXT " pipe /dev/stdout | cat >out.txt")}) {
      unlink(dir_.Path("out.txt").c_str());
      tooltest::PipeFeed feed(dir_.Path("pipe"), packed, packed.size());
      tooltest::RunOptions o;
      o.cwd = dir_.path();
      RunResult r = RunProgram({"/bin/sh", "-c", command}, o);
      EXPECT_EQ(r.status, 0) << c.what << ", " << command << ": " << r.err;
      EXPECT_EQ(r.err, "") << c.what << ", " << command;
      EXPECT_EQ(Out(), expected) << c.what << ", " << command;
      EXPECT_EQ(feed.Join(), packed.size()) << c.what << ", " << command;
    }
  }
}

// A pipe's bytes are read more than once from a copy in $TMPDIR: where
// none can be made, the run ends saying so, before OUTPUT is touched.
TEST_F(Blobtext, APipeWithoutRoomForItsCopyIsRefused) {
  const std::string packed = tooltest::Gzip(Encode("message_version: 1\n"));
  tooltest::PipeFeed feed(dir_.Path("pipe"), packed, packed.size());
  tooltest::RunOptions o;
  o.cwd = dir_.path();
  o.env = {"TMPDIR=" + dir_.Path("missing")};
  RunResult r = RunProgram({ORV_BLOBTEXT, "pipe", "out.txt"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to parse the tarvo 'pipe'.\nA copy of it cannot be made in '" + dir_.Path("missing") +
                       "': No such file or directory\n");
  EXPECT_FALSE(tooltest::Exists(dir_.Path("out.txt")));
}

TEST_F(Blobtext, OutputFileHandling) {
  // An empty program: nothing written, a new OUTPUT is created.
  RunResult r = DumpBytes("");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Out(), "");
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(Mode("out.txt"), 0700u & ~mask);
  // An existing, longer OUTPUT is emptied first and keeps its mode.
  dir_.Write("out.txt", std::string(4096, 'z'));
  ASSERT_EQ(chmod(dir_.Path("out.txt").c_str(), 0640), 0);
  r = DumpBytes(tooltest::Gzip(Encode("message_version: 1\n")));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Out(), "message_version: 1\n");
  EXPECT_EQ(Mode("out.txt"), 0640u);
  // A lone "-" is a file name.
  dir_.Write("-", tooltest::Zlib(Encode("message_version: 3\n")));
  r = Dump({"-", "out.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Out(), "message_version: 3\n");
}

TEST_F(Blobtext, Failures) {
  const std::string raw = Encode("fact { name: 't' argument: 'abc' }\n");
  struct Case {
    const char *what;
    std::string bytes;
    std::string reason;  // the line after the message
  };
  const std::vector<Case> unparsable = {
      {"compressed data end inside a field", tooltest::Gzip(raw.substr(0, raw.size() - 2)), ""},
      {"no compression header", raw, "It starts with no gzip or zlib header.\n"},
      {"damaged deflate data", tooltest::Zlib(raw).substr(0, 2) + std::string(12, '\xff'), ""},
      {"member cut before its check trailer", tooltest::Gzip(raw).substr(0, tooltest::Gzip(raw).size() - 1), ""},
  };
  for (const Case &c : unparsable) {
    RunResult r = DumpBytes(c.bytes);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, "Failed to parse the tarvo 'in.tarvo'.\n" + c.reason) << c.what;
    EXPECT_FALSE(tooltest::Exists(dir_.Path("out.txt"))) << c.what;
  }

  RunResult r = Dump({"missing.tarvo", "out.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to open the tarvo file 'missing.tarvo'.\n");

  dir_.Write("in.tarvo", tooltest::Gzip(raw));
  r = Dump({"in.tarvo", "no/such/folder"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to open the output file 'no/such/folder'.\n");

  // A write that fails is a failure.
  r = Dump({"in.tarvo", "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to write text output file, written = -1, err=No space left on device\n");
}

// The text goes to a temporary file in OUTPUT's folder, renamed onto OUTPUT
// once whole: a write that fails (here past a file-size limit) leaves an
// existing OUTPUT as it was, creates no new one and leaves nothing behind.
TEST_F(Blobtext, AFailedWriteLeavesOutputAsItWas) {
  std::string facts;
  for (int i = 0; i < 200; ++i) facts += "fact { name: 't' argument: '" + std::to_string(i) + "' }\n";
  dir_.Write("in.tarvo", tooltest::Gzip(Encode(facts)));
  dir_.Write("old.txt", "the old text\n");
  ASSERT_EQ(mkdir(dir_.Path("sub").c_str(), 0700), 0);
  for (const char *output : {"old.txt", "sub/new.txt"}) {
    SCOPED_TRACE(output);
    tooltest::RunOptions o;
    o.cwd = dir_.path();
    // Past the limit a write fails with EFBIG instead of raising SIGXFSZ.
    RunResult r = RunProgram(
        {"/bin/sh", "-c", std::string("trap '' XFSZ; ulimit -f 2; exec " ORV_BLOBTEXT " in.tarvo ") + output}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to write text output file, written = -1, err=File too large\n");
  }
  EXPECT_EQ(tooltest::ReadFile(dir_.Path("old.txt")), "the old text\n");
  EXPECT_EQ(tooltest::List(dir_.path()), (std::vector<std::string>{"in.tarvo", "old.txt", "sub"}));
  EXPECT_EQ(tooltest::List(dir_.Path("sub")), std::vector<std::string>{});

  // Through a symbolic link the file it names gets the text; the link stays.
  ASSERT_EQ(symlink("sub/target.txt", dir_.Path("link.txt").c_str()), 0);
  dir_.Write("sub/target.txt", "");
  RunResult r = Dump({"in.tarvo", "link.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tooltest::ReadFile(dir_.Path("sub/target.txt")).substr(0, 19), "fact {\n  name: \"t\"\n");
  struct stat st;
  ASSERT_EQ(lstat(dir_.Path("link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(tooltest::List(dir_.Path("sub")), std::vector<std::string>{"target.txt"});
}

}  // namespace
