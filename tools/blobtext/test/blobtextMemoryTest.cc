// blobtext's peak memory on programs that inflate to far more than their
// file: the bytes are printed or refused as they inflate, never held whole.
// Measured by /usr/bin/time, each run a program of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "toolTestKit.h"

namespace {

const size_t kMiB = 1 << 20;
const long kMaxRssKiB = 100 * 1024;

// A varint.
std::string Varint(uint64_t v) {
  std::string out;
  for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
  return out + static_cast<char>(v);
}

// 'head' then 'zeros' zero bytes, compressed: one gzip member for the head,
// one per MiB of zeros.
std::string Compressed(const std::string &head, size_t zeros) {
  const std::string mib = tooltest::Gzip(std::string(kMiB, '\0'), 9);
  std::string out = tooltest::Gzip(head);
  for (size_t i = 0; i < zeros / kMiB; ++i) out += mib;
  if (zeros % kMiB != 0) out += tooltest::Gzip(std::string(zeros % kMiB, '\0'), 9);
  return out;
}

struct Measured {
  tooltest::RunResult result;
  long rssKiB = -1;
  std::string err;  // blobtext's own standard error
};

Measured Blobtext(const tooltest::TempDir &dir, const std::string &compressed) {
  dir.Write("in.tarvo", compressed);
  tooltest::RunOptions o;
  o.cwd = dir.path();
  Measured run;
  run.result = tooltest::RunProgram({"/usr/bin/time", "-q", "-f", "rss %M", ORV_BLOBTEXT, "in.tarvo", "out.txt"}, o);
  const size_t at = run.result.err.rfind("rss ");
  if (at != std::string::npos) {
    run.rssKiB = std::atol(run.result.err.c_str() + at + 4);
    run.err = run.result.err.substr(0, at);
  }
  return run;
}

TEST(BlobtextMemory, RefusedWithoutInflatingWhole) {
  tooltest::TempDir dir;
  const size_t kGiB = 1024 * kMiB;
  // A table of 10 bytes whose name claims 1 GiB, and the GiB after it.
  Measured r = Blobtext(dir, Compressed("\x1a\x0a\x0a" + Varint(kGiB), kGiB));
  EXPECT_EQ(r.result.status, 1) << r.result.err;
  EXPECT_EQ(r.err, "Failed to parse the tarvo 'in.tarvo'.\n");
  EXPECT_LT(r.rssKiB, kMaxRssKiB) << "KiB at peak";
  EXPECT_FALSE(tooltest::Exists(dir.Path("out.txt")));

  // A table as long as a length may be, its name filling it: one byte past
  // the protobuf limit of 2147483647 bytes.
  const uint64_t name = 0x7fffffffu - 11;
  Measured big = Blobtext(dir, Compressed("\x1a" + Varint(name + 6) + "\x0a" + Varint(name), name));
  EXPECT_EQ(big.result.status, 1) << big.result.err;
  EXPECT_EQ(big.err,
            "Failed to parse the tarvo 'in.tarvo'.\n"
            "It is larger than 2147483647 bytes once decompressed, the protobuf limit.\n");
  EXPECT_LT(big.rssKiB, kMaxRssKiB) << "KiB at peak";
  EXPECT_FALSE(tooltest::Exists(dir.Path("out.txt")));
}

// Through a pipe the bytes inflate as they are read, with a copy of them
// on disk for the passes after the first: a stream that inflates past the
// bound is refused at it, its memory never near the bytes it inflated to.
TEST(BlobtextMemory, APipePastTheBoundIsRefusedAsItInflates) {
  tooltest::TempDir dir;
  const std::string stream = Compressed("", size_t{2} << 30);
  tooltest::PipeFeed feed(dir.Path("pipe"), stream, stream.size());
  tooltest::RunOptions o;
  o.cwd = dir.path();
  o.env = {"TMPDIR=" + dir.path()};
  tooltest::RunResult r =
      tooltest::RunProgram({"/usr/bin/time", "-q", "-f", "rss %M", ORV_BLOBTEXT, "pipe", "out.txt"}, o);
  const size_t at = r.err.rfind("rss ");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.substr(0, at),
            "Failed to parse the tarvo 'pipe'.\n"
            "It is larger than 2147483647 bytes once decompressed, the protobuf limit.\n");
  EXPECT_LT(std::atol(r.err.c_str() + at + 4), kMaxRssKiB) << "KiB at peak";
  feed.Join();
  // Nothing but the FIFO: the copy went with the process.
  EXPECT_EQ(tooltest::List(dir.path()), std::vector<std::string>{"pipe"});
}

TEST(BlobtextMemory, ALargeFieldIsPrintedAsItInflates) {
  tooltest::TempDir dir;
  const size_t n = 32 * kMiB;
  Measured r = Blobtext(dir, Compressed("\x1a" + Varint(n + 1 + Varint(n).size()) + "\x0a" + Varint(n), n));
  EXPECT_EQ(r.result.status, 0) << r.result.err;
  EXPECT_EQ(r.err, "");
  EXPECT_LT(r.rssKiB, kMaxRssKiB) << "KiB at peak";
  const std::string text = tooltest::ReadFile(dir.Path("out.txt"));
  std::string expected = "table {\n  name: \"";
  for (size_t i = 0; i < n; ++i) expected += "\\000";
  expected += "\"\n}\n";
  EXPECT_TRUE(text == expected) << text.size() << " bytes, not " << expected.size();
}

// The same bytes in a field the schema does not know (field 6 of the
// program) print as they inflate too, at the peak of the known field.
TEST(BlobtextMemory, AnUnknownFieldIsPrintedAsItInflates) {
  tooltest::TempDir dir;
  const size_t n = 32 * kMiB;
  Measured known = Blobtext(dir, Compressed("\x1a" + Varint(n + 1 + Varint(n).size()) + "\x0a" + Varint(n), n));
  ASSERT_EQ(known.result.status, 0) << known.result.err;
  Measured unknown = Blobtext(dir, Compressed("\x32" + Varint(n), n));
  EXPECT_EQ(unknown.result.status, 0) << unknown.result.err;
  EXPECT_EQ(unknown.err, "");
  EXPECT_LT(unknown.rssKiB, known.rssKiB + 16 * 1024) << "KiB at peak, " << known.rssKiB << " for the known field";
  const std::string text = tooltest::ReadFile(dir.Path("out.txt"));
  std::string expected = "6: \"";
  for (size_t i = 0; i < n; ++i) expected += "\\000";
  expected += "\"\n";
  EXPECT_TRUE(text == expected) << text.size() << " bytes, not " << expected.size();
}

}  // namespace
