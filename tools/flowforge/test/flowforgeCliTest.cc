// flowforge from the shell: inputs encoded by protoc and compressed by zlib,
// the generated text compared whole, exit statuses and what the files look
// like afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "toolTestKit.h"

namespace {

using tooltest::RunProgram;
using tooltest::RunResult;

// Returns the serialized message without compression. Tests that need another wrapper or damaged
// bytes start from this and wrap it themselves.
std::string Encode(const std::string &text) {
  return tooltest::ProtocEncode(ORV_RULE_PROTO_ROOT, "executable.proto", "controller.virt.executable.ExecutableMsg",
                                text);
}

// Packs the whole message as one gzip member, the form that most tests hand to Compile.
std::string Program(const std::string &text) { return tooltest::Gzip(Encode(text)); }

// gtest builds a new fixture for each test, so each one has a scratch folder of its own. Cases
// looped over inside one test share that folder, and an out.cc from an earlier case stays there
// until it is replaced or unlinked.
class FlowforgeCli : public ::testing::Test {
 protected:
  // Runs flowforge in the scratch folder on 'program' (compressed bytes).
  RunResult Compile(const std::string &program, std::vector<std::string> extra = {}) {
    // Replaces the input of an earlier call but leaves out.cc alone, so a test can put an old
    // OUTFILE in place first and see what becomes of it.
    dir_.Write("in.tarvo", program);
    std::vector<std::string> argv = {ORV_FLOWFORGE, "in.tarvo", "out.cc"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    tooltest::RunOptions o;
    // Both file names are relative and resolve here. The temporary file is also made in the
    // current folder, which is why listing this folder shows whether one was left behind.
    o.cwd = dir_.path();
    return RunProgram(argv, o);
  }
  std::string Out() const { return tooltest::ReadFile(dir_.Path("out.cc")); }

  tooltest::TempDir dir_;
};

// The text expected for kTwoFacts, compared byte for byte, so indentation and the last line feed
// count. The width 2 comes from the argument count. a0 and a1 are declared once and reused: each
// fact creates its values, inserts the tuple and deletes them before the next fact assigns them
// again.
const char kTwoByTwo[] =
    "  {\n"
    "    Table* existingtable = this->table(\"t\");\n"
    "    if (!existingtable) {\n"
    "      Table *table = new InternalTable(\"t\", 2);\n"
    "      Value* a0;\n"
    "      Value* a1;\n"
    "      a0 = controller::create_value(1);\n"
    "      a1 = controller::create_value(\"x\");\n"
    "      {\n"
    "        boost::array<Value*, 2> elements = { { a0, a1 } };\n"
    "        table->insert(Tuple(false, elements));\n"
    "      }\n"
    "      delete a0;\n"
    "      delete a1;\n"
    "      a0 = controller::create_value(2);\n"
    "      a1 = controller::create_value(\"y\");\n"
    "      {\n"
    "        boost::array<Value*, 2> elements = { { a0, a1 } };\n"
    "        table->insert(Tuple(false, elements));\n"
    "      }\n"
    "      delete a0;\n"
    "      delete a1;\n"
    "      this->add(table);\n"
    "    }\n"
    "  }\n";

// Arguments are pasted into the output as C++ expressions. '1' becomes create_value(1), while the
// string has to bring its own double quotes: '"x"' becomes create_value("x").
const char kTwoFacts[] =
    "table { name: 't' type: EXTENSIONAL }\n"
    "fact { name: 't' argument: '1' argument: '\"x\"' }\n"
    "fact { name: 't' argument: '2' argument: '\"y\"' }\n";

TEST_F(FlowforgeCli, TwoFactsOfTwoArgumentsGiveTheGeneralBlock) {
  RunResult r = Compile(Program(kTwoFacts));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Out(), kTwoByTwo);
  // No temporary is left.
  EXPECT_EQ(tooltest::List(dir_.path()), (std::vector<std::string>{"in.tarvo", "out.cc"}));
}

// OUTFILE is the renamed temporary file and keeps its mode, 0600 under
// any umask that leaves the owner's bits, whether OUTFILE existed or not.
TEST_F(FlowforgeCli, OutfileKeepsTheTemporaryFilesMode) {
  dir_.Write("in.tarvo", Program(kTwoFacts));
  // None of these masks touches the owner's read and write bits, so 0600 comes through each of
  // them. A file created with 0666 would show the mask instead, for example 0644 under 022 and
  // 0666 under 000.
  for (const char *mask : {"022", "002", "077", "000"}) {
    for (const bool existed : {false, true}) {
      unlink(dir_.Path("out.cc").c_str());
      if (existed) {
        dir_.Write("out.cc", "old");
        // Gives the old file a known mode other than 0600. Had flowforge written into the existing
        // file, 0644 would remain and the check below would fail.
        ASSERT_EQ(chmod(dir_.Path("out.cc").c_str(), 0644), 0);
      }
      tooltest::RunOptions o;
      o.cwd = dir_.path();
      // With sh -c the first word after the script becomes $0 and the rest become "$@", so the
      // shell turns into flowforge in.tarvo out.cc. The umask is set in the child only, leaving
      // the test process as it was, and exec makes the reported status flowforge's own.
      RunResult r = RunProgram({"/bin/sh", "-c", std::string("umask ") + mask + " && exec \"$0\" \"$@\"",
                                ORV_FLOWFORGE, "in.tarvo", "out.cc"},
                               o);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(Out(), kTwoByTwo);
      struct stat st;
      ASSERT_EQ(stat(dir_.Path("out.cc").c_str(), &st), 0);
      // 07777 drops the file type from st_mode and keeps the permission, setuid, setgid and sticky
      // bits, so an extra special bit would fail too.
      EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << mask << (existed ? ", OUTFILE existed" : "");
    }
  }
}

// A file above the protobuf limit is refused by its size, before a byte of
// it is read: a sparse 4 GiB file ends at once, naming the bound.
TEST_F(FlowforgeCli, AFileAboveTheLimitIsRefusedAtOnce) {
  // Extending an absent file with truncate stores no data, so the 4294967296 bytes, about twice
  // the limit, cost next to no disk space.
  RunResult t = RunProgram({"/usr/bin/truncate", "-s", "4G", dir_.Path("in.tarvo")});
  ASSERT_EQ(t.status, 0) << t.err;
  tooltest::RunOptions o;
  o.cwd = dir_.path();
  // A reader that works through the zeros ends as a timeout here, not as a test that hangs for
  // long.
  o.timeoutMs = 20000;
  RunResult r = RunProgram({ORV_FLOWFORGE, "in.tarvo", "out.cc"}, o);
  EXPECT_FALSE(r.timedOut) << "the file was read";
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "Unable to read and parse from 'in.tarvo'.\n"
            "It is larger than 2147483647 bytes, the protobuf limit.\n");
  // Neither OUTFILE nor a temporary file may appear after a refusal.
  EXPECT_EQ(tooltest::List(dir_.path()), std::vector<std::string>{"in.tarvo"});
}

// Through a pipe a program compiles as from a file, and a pipe of 3 GiB of
// zeros is refused at its first bytes: no more is taken than a few chunks.
TEST_F(FlowforgeCli, ThroughAPipe) {
  // The feed offers total bytes made of piece. The program is offered once, as its total equals
  // its size, and the 1 MiB of zeros would have to be repeated 3072 times to reach 3 GiB.
  struct Case {
    const char *what;
    std::string piece;
    uint64_t total;
    int status;
    std::string err;
    std::string out;
  };
  const std::string program = Program(kTwoFacts);
  const std::vector<Case> cases = {
      {"a program", program, program.size(), 0, "", kTwoByTwo},
      {"zeros", std::string(1 << 20, '\0'), uint64_t{3} << 30, 3,
       "Unable to read and parse from 'pipe'.\nIt starts with no gzip or zlib header.\n", ""},
  };
  for (const Case &c : cases) {
    // Removes the output of the case before. Otherwise the zeros case, which expects no text,
    // would find the program's.
    unlink(dir_.Path("out.cc").c_str());
    // The feed has to exist before flowforge starts, since flowforge opens the pipe by name.
    tooltest::PipeFeed feed(dir_.Path("pipe"), c.piece, c.total);
    tooltest::RunOptions o;
    o.cwd = dir_.path();
    RunResult r = RunProgram({ORV_FLOWFORGE, "pipe", "out.cc"}, o);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    // A missing OUTFILE counts as empty text, so the refused case can share this comparison.
    EXPECT_EQ(tooltest::Exists(dir_.Path("out.cc")) ? Out() : "", c.out) << c.what;
    // For the program the bound is its own size. For the zeros it is 16 MiB out of 3 GiB, which
    // leaves room for pipe and read buffers yet fails if the reader keeps draining after the bad
    // header.
    EXPECT_LE(feed.Join(), std::min(c.total, uint64_t{16} << 20)) << c.what << ": bytes taken of the pipe";
  }
}

// The same message in the other wrapper must give the same text: the format is told from the
// leading bytes, as the file name is the same in both cases.
TEST_F(FlowforgeCli, ZlibAndGzipReadAlike) {
  RunResult r = Compile(tooltest::Zlib(Encode(kTwoFacts)));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Out(), kTwoByTwo);
}

// The other forms, each a whole expected text.
TEST_F(FlowforgeCli, BlockForms) {
  struct Case {
    const char *what;
    std::string program;
    std::string text;
  };
  // The facts choose the form, not the declared type. One distinct fact of one argument gives a
  // constant table, several give an enumeration, and any other width gives the general block, even
  // for c3, which is declared CONSTANT. The exact repeat of k's fact counts once, so it is no
  // second value. The enumeration keeps the order of the facts, R, G, B, and passes the first
  // value once more by itself.
  const std::vector<Case> cases = {
      {"constant: one fact of one argument, repeated exactly",
       "table { name: 'k' type: CONSTANT }\n"
       "fact { name: 'k' argument: '7' }\n"
       "fact { name: 'k' argument: '7' }\n",
       "  {\n"
       "    Table* existingtable = this->table(\"k\");\n"
       "    if (!existingtable) {\n"
       "      Table* newtable = controller::create_constant_table(\"k\", 7);\n"
       "      this->add(newtable);\n"
       "    }\n"
       "  }\n"},
      {"enumeration: three facts of one argument",
       "table { name: 'e' }\n"
       "fact { name: 'e' argument: 'R' }\n"
       "fact { name: 'e' argument: 'G' }\n"
       "fact { name: 'e' argument: 'B' }\n",
       "  {\n"
       "    Table* existingtable = this->table(\"e\");\n"
       "    if (!existingtable) {\n"
       "      std::vector<Value*> temp_array;\n"
       "      temp_array.push_back(controller::create_value(R));\n"
       "      temp_array.push_back(controller::create_value(G));\n"
       "      temp_array.push_back(controller::create_value(B));\n"
       "      Table* newtable = controller::create_enum_table(\"e\", R, temp_array);\n"
       "      this->add(newtable);\n"
       "      for (unsigned int i=0; i < temp_array.size(); ++i) {\n"
       "        delete temp_array[i];\n"
       "      }\n"
       "      temp_array.clear();\n"
       "    }\n"
       "  }\n"},
      {"no arguments: width 0, an empty list",
       "table { name: 'z' }\n"
       "fact { name: 'z' }\n",
       "  {\n"
       "    Table* existingtable = this->table(\"z\");\n"
       "    if (!existingtable) {\n"
       "      Table *table = new InternalTable(\"z\", 0);\n"
       "      {\n"
       "        boost::array<Value*, 0> elements = { {  } };\n"
       "        table->insert(Tuple(false, elements));\n"
       "      }\n"
       "      this->add(table);\n"
       "    }\n"
       "  }\n"},
      {"a constant table with three arguments is a general table",
       "table { name: 'c3' type: CONSTANT }\n"
       "fact { name: 'c3' argument: 'a' argument: 'b' argument: 'c' }\n",
       "  {\n"
       "    Table* existingtable = this->table(\"c3\");\n"
       "    if (!existingtable) {\n"
       "      Table *table = new InternalTable(\"c3\", 3);\n"
       "      Value* a0;\n"
       "      Value* a1;\n"
       "      Value* a2;\n"
       "      a0 = controller::create_value(a);\n"
       "      a1 = controller::create_value(b);\n"
       "      a2 = controller::create_value(c);\n"
       "      {\n"
       "        boost::array<Value*, 3> elements = { { a0, a1, a2 } };\n"
       "        table->insert(Tuple(false, elements));\n"
       "      }\n"
       "      delete a0;\n"
       "      delete a1;\n"
       "      delete a2;\n"
       "      this->add(table);\n"
       "    }\n"
       "  }\n"},
  };
  for (const Case &c : cases) {
    RunResult r = Compile(Program(c.program));
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(Out(), c.text) << c.what;
  }
}

// Eleven columns are the fewest that need a two-digit index. a10 must follow a9 in the element
// list, where sorting the names as text would put it right after a1.
TEST_F(FlowforgeCli, ElevenColumnsRunToA10) {
  std::string fact = "fact { name: 'w'";
  for (int i = 0; i < 11; ++i) fact += " argument: 'v" + std::to_string(i) + "'";
  RunResult r = Compile(Program("table { name: 'w' }\n" + fact + " }\n"));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = Out();
  EXPECT_NE(out.find("      Value* a10;\n"), std::string::npos);
  EXPECT_NE(out.find("      a10 = controller::create_value(v10);\n"), std::string::npos);
  EXPECT_NE(out.find("        boost::array<Value*, 11> elements = "
                     "{ { a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10 } };\n"),
            std::string::npos);
  EXPECT_NE(out.find("      delete a10;\n"), std::string::npos);
  // The indentation is made of spaces only, and a tab anywhere in the text fails.
  EXPECT_EQ(out.find('\t'), std::string::npos);
}

// Blocks follow the names in byte order; a leading "::" is dropped in the
// text only; a third argument replaces every "this".
TEST_F(FlowforgeCli, OrderNamesAndRunner) {
  // The names are given out of order on purpose. Sorting uses the full name, and ':' comes before
  // the letters, so "::::x", "::c" and "::net::ports" lead, followed by "A", "a" and "b". Sorting
  // the shortened names would put c after b. Only one leading "::" goes, so "::::x" is written as
  // "::x".
  std::string text;
  for (const char *n : {"b", "A", "a", "::c", "::net::ports", "::::x"}) {
    text += std::string("table { name: '") + n + "' }\nfact { name: '" + n + "' argument: '1' }\n";
  }
  RunResult r = Compile(Program(text), {"r"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = Out();
  std::vector<std::string> order;
  // Each block looks its table up once, so this collects one name per block in output order. The 9
  // is the length of the searched text, which puts start on the first character of the name.
  for (size_t p = out.find("->table(\""); p != std::string::npos; p = out.find("->table(\"", p + 1)) {
    size_t start = p + 9;
    order.push_back(out.substr(start, out.find('"', start) - start));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"::x", "c", "net::ports", "A", "a", "b"}));
  EXPECT_NE(out.find("create_constant_table(\"net::ports\", 1);"), std::string::npos);
  // None of the table names contains "this", so any hit would be a runner reference that was not
  // replaced.
  EXPECT_EQ(out.find("this"), std::string::npos);
  EXPECT_NE(out.find("    Table* existingtable = r->table(\"c\");\n"), std::string::npos);
  EXPECT_NE(out.find("      r->add(newtable);\n"), std::string::npos);
}

TEST_F(FlowforgeCli, EmptyProgramsGiveAnEmptyOutfile) {
  // Three ways to have nothing to emit: a file of zero bytes, which needs no compression header, a
  // compressed empty message, and a table declared without facts.
  for (const std::string &program : {std::string(), Program(""), Program("table { name: 't' type: CONSTANT }\n")}) {
    RunResult r = Compile(program);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Out(), "");
    // Without this a later round could pass on the empty file left by the round before.
    unlink(dir_.Path("out.cc").c_str());
  }
}

// Under the first declaration the two facts would be refused with status 4 as multiple facts for a
// constant table. Success shows that the second declaration replaced it.
TEST_F(FlowforgeCli, LaterDeclarationCounts) {
  RunResult r =
      Compile(Program("table { name: 't' type: CONSTANT }\n"
                      "table { name: 't' type: EXTENSIONAL }\n"
                      "fact { name: 't' argument: '1' }\n"
                      "fact { name: 't' argument: '2' }\n"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(FlowforgeCli, UsageAndUnreadableInput) {
  tooltest::RunOptions o;
  o.cwd = dir_.path();
  // in.tarvo is never written in this test, yet the second command ends with status 1 and not 2:
  // the argument count is checked before the input is opened.
  for (const std::vector<std::string> &argv :
       {std::vector<std::string>{ORV_FLOWFORGE}, std::vector<std::string>{ORV_FLOWFORGE, "in.tarvo"}}) {
    RunResult r = RunProgram(argv, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "usage: flowforge INFILE OUTFILE [STRING_REFERENCE_TO_RUNNER]\n");
  }
  RunResult r = RunProgram({ORV_FLOWFORGE, "missing.tarvo", "out.cc"}, o);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Unable to open for read 'missing.tarvo'.\n");
  EXPECT_FALSE(tooltest::Exists(dir_.Path("out.cc")));
}

// Inputs that cannot be read: status 3, OUTFILE and the folder untouched.
TEST_F(FlowforgeCli, BadInputsLeaveOutfileUntouched) {
  const std::string good = Encode(kTwoFacts);
  std::string damaged = tooltest::Gzip(good, 0);  // stored blocks: the payload in clear
  damaged[damaged.size() / 2] ^= 0x5a;            // breaks the block or its check
  // Members may follow one another, so bytes after the first are read as another member, and these
  // do not start one. The message still has no reason line, because the missing header is named
  // only for the start of the input.
  std::string trailing = tooltest::Gzip(good) + "garbage!";
  const std::string noHeader = "It starts with no gzip or zlib header.\n";
  struct Case {
    const char *what;
    std::string bytes;
    std::string reason;  // the line after the message
  };
  // A zlib header, read as a big-endian number, must be a multiple of 31: 0x789d is 30877 and
  // leaves 1. 0x78bb is 30907, or 31 times 997, and passes, but its bit 0x20 asks for a preset
  // dictionary. The 8 bytes cut from gzip are its CRC and length, the 4 cut from zlib its Adler-32
  // sum. The last literal is split before "d" because a hex escape would take that letter as one
  // more digit.
  const std::vector<Case> cases = {
      {"compressed data end inside a field", tooltest::Gzip(good.substr(0, good.size() - 3)), ""},
      {"serialized program without compression", good, noHeader},
      {"zlib header with a bad check", std::string("\x78\x9d", 2) + tooltest::Zlib(good).substr(2), noHeader},
      {"zlib header asking for a dictionary", std::string("\x78\xbb", 2) + tooltest::Zlib(good).substr(2), noHeader},
      {"one byte", "\x1f", noHeader},
      {"damaged deflate data", damaged, ""},
      {"garbage after the member", trailing, ""},
      {"member cut before its check trailer", tooltest::Gzip(good).substr(0, tooltest::Gzip(good).size() - 8), ""},
      {"zlib stream without its check", tooltest::Zlib(good).substr(0, tooltest::Zlib(good).size() - 4), ""},
      // An AssertMsg without its required type, written from the wire format.
      {"a required field missing", tooltest::Gzip(std::string("\x2a\x03\x22\x01"
                                                              "d",
                                                              5)),
       ""},
  };
  for (const Case &c : cases) {
    // Put back for each case, so that finding "old" afterwards shows that this run neither wrote
    // nor removed OUTFILE.
    dir_.Write("out.cc", "old");
    RunResult r = Compile(c.bytes);
    EXPECT_EQ(r.status, 3) << c.what;
    // The library may log its own line first (a missing required field).
    const std::string message = "Unable to read and parse from 'in.tarvo'.\n" + c.reason;
    // Compares only the end of the error text. The min keeps the start from wrapping below zero:
    // if the text is shorter than the message, the start is 0 and the whole text is compared and
    // shown as a mismatch.
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), message.size())), message) << c.what;
    EXPECT_EQ(Out(), "old") << c.what;
    EXPECT_EQ(tooltest::List(dir_.path()), (std::vector<std::string>{"in.tarvo", "out.cc"})) << c.what;
  }
}

TEST_F(FlowforgeCli, CheckProblems) {
  struct Case {
    const char *what;
    std::string program;
    std::string err;
  };
  // Problems are joined without line feeds. Constant tables come in name order, x before y
  // although y is declared first, and undeclared facts follow. Names pass through two layers of
  // escapes: four backslashes in the C++ literal are two in the protobuf text and one in the name.
  // The error prints the name raw, line feed included.
  const std::vector<Case> cases = {
      {"constant table with two facts",
       "table { name: 't' type: CONSTANT }\nfact { name: 't' argument: '1' }\n"
       "fact { name: 't' argument: '2' }\n",
       "Found multiple facts for constant table 't'."},
      {"fact without declaration", "fact { name: 'u' argument: '1' }\n", "Found fact without declaration 'u'."},
      {"both, constant tables first and in order, on one line",
       "table { name: 'y' type: CONSTANT }\ntable { name: 'x' type: CONSTANT }\n"
       "fact { name: 'u' argument: '1' }\n"
       "fact { name: 'y' argument: '1' }\nfact { name: 'y' argument: '2' }\n"
       "fact { name: 'x' argument: '1' }\nfact { name: 'x' argument: '2' }\n",
       "Found multiple facts for constant table 'x'.Found multiple facts for constant table 'y'."
       "Found fact without declaration 'u'."},
      {"facts of different widths",
       "table { name: 't' }\nfact { name: 't' argument: '1' argument: '2' }\n"
       "fact { name: 't' argument: '3' }\n",
       "Found facts of different widths for table 't'."},
      {"a fact without arguments beside one-argument facts",
       "table { name: 't' }\nfact { name: 't' argument: '1' }\nfact { name: 't' }\n",
       "Found facts of different widths for table 't'."},
      {"quote in a table name", "table { name: 'a\"b' }\nfact { name: 'a\"b' argument: '1' }\n",
       "Invalid table name 'a\"b'."},
      {"backslash in a table name", "table { name: 'a\\\\b' }\nfact { name: 'a\\\\b' argument: '1' }\n",
       "Invalid table name 'a\\b'."},
      {"line feed in a table name", "table { name: 'a\\nb' }\nfact { name: 'a\\nb' argument: '1' }\n",
       "Invalid table name 'a\nb'."},
  };
  for (const Case &c : cases) {
    RunResult r = Compile(Program(c.program));
    // Status 4 means that the program was decoded but failed the checks, as opposed to 3 for input
    // that cannot be read.
    EXPECT_EQ(r.status, 4) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(tooltest::List(dir_.path()), std::vector<std::string>{"in.tarvo"}) << c.what;
  }
}

// The coded-stream default limit of this library: INT_MAX bytes. A program
// just above it, built from gzip members of repeated message_version fields
// (nothing kept in memory), fails as a parse failure; the same members under
// the limit are read.
TEST_F(FlowforgeCli, ProgramAboveTheDefaultLimitFails) {
  const std::string field = Encode("message_version: 0\n");
  // Stops the test before the fill loop if the field has another size. An empty encoding would
  // keep that loop from ever ending.
  ASSERT_EQ(field.size(), 3u);
  std::string chunk;
  // 64 MiB is 67108864, which is not a multiple of 3, so the loop stops at 67108866 bytes. The
  // chunk thus ends on a whole field, and its copies join into one valid message.
  const size_t kChunk = 64u << 20;
  chunk.reserve(kChunk);
  while (chunk.size() < kChunk) chunk += field;
  const std::string member = tooltest::Gzip(chunk, 9);
  // Two members inflate to 134217732 bytes, far below the limit, which shows that the member
  // itself is good and that only the total makes the large program fail.
  std::string two = member + member;
  RunResult small = Compile(two);
  EXPECT_EQ(small.status, 0) << small.err;
  std::string big;
  // The division gives 31 and the added one makes 32 members, 2147483712 bytes in all, 65 above
  // INT_MAX. Rounding down and adding one exceeds the limit for any chunk size.
  const size_t members = (size_t{INT_MAX} / chunk.size()) + 1;
  for (size_t i = 0; i < members; ++i) big += member;
  RunResult r = Compile(big);
  EXPECT_EQ(r.status, 3);
  // The words "once decompressed" set this apart from the refusal by file size: the compressed
  // file is far below the bound, and only the inflated total passes it.
  EXPECT_EQ(r.err,
            "Unable to read and parse from 'in.tarvo'.\n"
            "It is larger than 2147483647 bytes once decompressed, the protobuf limit.\n");
}

}  // namespace
