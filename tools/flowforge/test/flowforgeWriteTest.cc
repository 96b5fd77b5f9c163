// flowforge when its output cannot be written: a current folder that is
// read-only, an OUTFILE on another file system, a full file system. Runs in
// the sandbox, which lets it mount small file systems of its own.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "toolTestKit.h"

namespace {

using tooltest::RunProgram;
using tooltest::RunResult;

// A tmpfs mounted on a fresh folder for the test's lifetime.
class Tmpfs {
 public:
  Tmpfs(const std::string &where, unsigned long flags, const char *options) : where_(where) {
    mkdir(where.c_str(), 0755);
    ok_ = mount("orv-tools-test", where.c_str(), "tmpfs", flags, options) == 0;
  }
  ~Tmpfs() {
    if (ok_) umount2(where_.c_str(), MNT_DETACH);
    rmdir(where_.c_str());
  }
  bool ok() const { return ok_; }
  const std::string &path() const { return where_; }

 private:
  std::string where_;
  bool ok_ = false;
};

std::string Program(int facts) {
  std::string text = "table { name: 't' }\n";
  for (int i = 0; i < facts; ++i) text += "fact { name: 't' argument: '" + std::to_string(i) + "' argument: 'x' }\n";
  return tooltest::Gzip(tooltest::ProtocEncode(ORV_RULE_PROTO_ROOT, "executable.proto",
                                               "controller.virt.executable.ExecutableMsg", text));
}

class FlowforgeWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    infile_ = dir_.Write("in.tarvo", Program(1));
    outfile_ = dir_.Write("out.cc", "old");
  }
  RunResult CompileIn(const std::string &cwd, const std::string &outfile) {
    tooltest::RunOptions o;
    o.cwd = cwd;
    return RunProgram({ORV_FLOWFORGE, infile_, outfile}, o);
  }

  tooltest::TempDir dir_;
  std::string infile_;
  std::string outfile_;
};

TEST_F(FlowforgeWrite, ReadOnlyCurrentFolder) {
  Tmpfs ro(dir_.Path("ro"), MS_RDONLY, "");
  ASSERT_TRUE(ro.ok());
  RunResult r = CompileIn(ro.path(), outfile_);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "Unable to open for write '" + outfile_ + "'.");
  EXPECT_EQ(tooltest::ReadFile(outfile_), "old");
}

TEST_F(FlowforgeWrite, OutfileOnAnotherFileSystem) {
  Tmpfs other(dir_.Path("other"), 0, "size=1m");
  ASSERT_TRUE(other.ok());
  const std::string outfile = other.path() + "/out.cc";
  {
    std::FILE *f = std::fopen(outfile.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("old", f);
    std::fclose(f);
  }
  RunResult r = CompileIn(dir_.path(), outfile);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "Unable to write '" + outfile + "'.");
  EXPECT_EQ(tooltest::ReadFile(outfile), "old");
  // The temporary file in the current folder is gone.
  EXPECT_EQ(tooltest::List(dir_.path()), (std::vector<std::string>{"in.tarvo", "other", "out.cc"}));
}

TEST_F(FlowforgeWrite, FullFileSystem) {
  infile_ = dir_.Write("in.tarvo", Program(2000));
  Tmpfs tiny(dir_.Path("tiny"), 0, "size=16k");
  ASSERT_TRUE(tiny.ok());
  RunResult r = CompileIn(tiny.path(), outfile_);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "Unable to write '" + outfile_ + "'.");
  EXPECT_EQ(tooltest::ReadFile(outfile_), "old");
  EXPECT_EQ(tooltest::List(tiny.path()), std::vector<std::string>{});
}

}  // namespace
