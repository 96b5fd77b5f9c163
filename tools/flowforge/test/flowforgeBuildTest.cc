// flowforge's text, compiled with the real compiler inside a member function
// of a runner (and once through a runner pointer) against the stub rule
// engine, then run: the tables it builds are the program's, every value it
// creates is deleted (the program runs under AddressSanitizer), and a second
// run finds the tables and adds nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toolTestKit.h"

namespace {

using tooltest::RunProgram;
using tooltest::RunResult;

TEST(FlowforgeBuild, GeneratedTextCompilesAndBuildsTheTables) {
  tooltest::TempDir dir;
  const std::string program = tooltest::Gzip(
      tooltest::ProtocEncode(ORV_RULE_PROTO_ROOT, "executable.proto", "controller.virt.executable.ExecutableMsg",
                             "table { name: 'k' type: CONSTANT }\n"
                             "table { name: 'e' type: EXTENSIONAL }\n"
                             "table { name: '::g' }\n"
                             "fact { name: '::g' argument: '1' argument: '\"x\"' }\n"
                             "fact { name: 'e' argument: '10' }\n"
                             "fact { name: 'k' argument: '\"only\"' }\n"
                             "fact { name: 'e' argument: '20' }\n"
                             "fact { name: '::g' argument: '1 + 1' argument: 'std::string(\"y\")' }\n"
                             "fact { name: 'e' argument: '10' }\n"
                             "fact { name: 'e' argument: '30' }\n"));
  dir.Write("in.tarvo", program);
  tooltest::RunOptions here;
  here.cwd = dir.path();
  RunResult a = RunProgram({ORV_FLOWFORGE, "in.tarvo", "this.inc"}, here);
  ASSERT_EQ(a.status, 0) << a.err;
  RunResult b = RunProgram({ORV_FLOWFORGE, "in.tarvo", "r.inc", "r"}, here);
  ASSERT_EQ(b.status, 0) << b.err;

  dir.Write("main.cc",
            "#include \"ruleEngineStub.h\"\n"
            "#include <iostream>\n"
            "class Program : public Runner {\n"
            " public:\n"
            "  void Build() {\n"
            "#include \"this.inc\"\n"
            "  }\n"
            "};\n"
            "void BuildInto(Runner *r) {\n"
            "#include \"r.inc\"\n"
            "}\n"
            "int main() {\n"
            "  Program p;\n"
            "  p.Build();\n"
            "  p.Build();\n"
            "  std::cout << p.Dump();\n"
            "  Runner q;\n"
            "  BuildInto(&q);\n"
            "  std::cout << q.Dump();\n"
            "}\n");
  RunResult cc = RunProgram({ORV_CXX, "-std=c++17", "-Wall", "-Wextra", "-Werror", "-fsanitize=address,undefined",
                             "-I" ORV_STUB_DIR, "-I" + dir.path(), dir.Path("main.cc"), "-o", dir.Path("main")},
                            here);
  ASSERT_EQ(cc.status, 0) << cc.err;
  RunResult run = RunProgram({dir.Path("main")}, here);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string tables =
      "e enum(10) 1\n"
      " 10\n"
      " 20\n"
      " 30\n"
      "g internal 2\n"
      " 1,x\n"
      " 2,y\n"
      "k constant 1\n"
      " only\n";
  EXPECT_EQ(run.out, "adds 3\n" + tables + "adds 3\n" + tables);
}

}  // namespace
