// blobtext against protoc --decode on the same program of 200000 facts (both
// as programs, from their files to their output files), and flowforge's
// emitter and whole run on 100000 facts against appending the same text to
// a string. Each pair is timed in one loop, so the ratios compare like with
// like. Then peak memory and time of blobtext on a 64 MiB field the schema
// does not know against the same bytes in a known field, and of both tools
// refusing a sparse 4 GiB file against reading a small program.
// ORV_BENCH_BLOBTEXT and ORV_BENCH_FLOWFORGE name other builds to measure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "benchCommon.h"
#include "executable.pb.h"
#include "ruleCompiler.h"
#include "toolTestKit.h"

namespace {

using Clock = std::chrono::steady_clock;
using controller::virt::executable::ExecutableMsg;

// 'facts' facts of two arguments over 200 tables, every table declared.
ExecutableMsg MakeProgram(int facts) {
  ExecutableMsg program;
  for (int t = 0; t < 200; ++t) {
    auto *table = program.add_table();
    table->set_name("table_" + std::to_string(t));
    table->set_type(controller::virt::executable::TableMsg::EXTENSIONAL);
  }
  for (int i = 0; i < facts; ++i) {
    auto *fact = program.add_fact();
    fact->set_name("table_" + std::to_string(i % 200));
    fact->add_argument(std::to_string(i));
    fact->add_argument("\"value " + std::to_string(i * 7) + "\"");
  }
  program.set_message_version(1);
  return program;
}

double Ns(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

void BM_BlobtextVsProtocDecode(benchmark::State &state) {
  tooltest::TempDir dir;
  const std::string raw = MakeProgram(200000).SerializeAsString();
  const std::string bin = dir.Write("program.bin", raw);
  const std::string tarvo = dir.Write("program.tarvo", tooltest::Gzip(raw));
  const std::string ours = dir.Path("blobtext.txt");
  const std::string theirs = dir.Path("protoc.txt");
  tooltest::RunOptions decode;
  decode.stdinPath = bin;
  decode.stdoutPath = theirs;
  Clock::duration blob{};
  Clock::duration protoc{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    tooltest::RunResult a = tooltest::RunProgram({ORV_BLOBTEXT, tarvo, ours});
    auto t1 = Clock::now();
    tooltest::RunResult b =
        tooltest::RunProgram({tooltest::ProtocPath(), "--decode=controller.virt.executable.ExecutableMsg",
                              "-I" ORV_RULE_PROTO_ROOT, ORV_RULE_PROTO_ROOT "/executable.proto"},
                             decode);
    auto t2 = Clock::now();
    if (a.status != 0 || b.status != 0) {
      state.SkipWithError(a.status != 0 ? "blobtext failed" : "protoc --decode failed");
      return;
    }
    blob += t1 - t0;
    protoc += t2 - t1;
  }
  if (tooltest::ReadFile(ours) != tooltest::ReadFile(theirs)) {
    state.SkipWithError("blobtext and protoc --decode differ");
    return;
  }
  state.counters["speedup_vs_protoc"] = Ns(protoc) / Ns(blob);
  state.counters["blobtext_ms"] = Ns(blob) / 1e6 / static_cast<double>(state.iterations());
  state.counters["protoc_ms"] = Ns(protoc) / 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BlobtextVsProtocDecode)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The emitter into a string stream (what flowforge does), the emitter into
// a file stream that flushes every line, and the whole tool, each against
// appending the finished text's lines to a string.
void BM_FlowforgeVsString(benchmark::State &state) {
  tooltest::TempDir dir;
  const ExecutableMsg program = MakeProgram(100000);
  const std::string tarvo = dir.Write("program.tarvo", tooltest::Gzip(program.SerializeAsString()));
  std::vector<flowforge::TableFacts> tables;
  if (!flowforge::GroupAndCheck(program, &tables).empty()) {
    state.SkipWithError("the program's facts do not check");
    return;
  }
  std::ostringstream reference;
  flowforge::WriteTables(reference, tables, "this");
  std::vector<std::string> lines;
  {
    std::istringstream in(reference.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
  }
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd) || chdir(dir.path().c_str()) != 0) {
    state.SkipWithError("cannot change into the temporary folder");
    return;
  }
  Clock::duration plain{}, emit{}, flushed{}, tool{};
  bool toolFailed = false;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string s;
    for (const std::string &l : lines) s += l;
    benchmark::DoNotOptimize(s.data());
    auto t1 = Clock::now();
    std::ostringstream out;
    flowforge::WriteTables(out, tables, "this");
    benchmark::DoNotOptimize(out.tellp());
    auto t2 = Clock::now();
    {
      std::ofstream file(dir.Path("flushed.cc"), std::ios::trunc);
      flowforge::WriteTables(file, tables, "this");
    }
    auto t3 = Clock::now();
    const char *argv[] = {"flowforge", tarvo.c_str(), "out.cc", nullptr};
    const int status = flowforge::FlowforgeMain(3, const_cast<char **>(argv));
    auto t4 = Clock::now();
    if (status != 0) {
      toolFailed = true;
      break;
    }
    plain += t1 - t0;
    emit += t2 - t1;
    flushed += t3 - t2;
    tool += t4 - t3;
  }
  // Back out of the folder before it goes, whatever happened.
  const bool back = chdir(cwd) == 0;
  if (toolFailed || !back) {
    state.SkipWithError(toolFailed ? "flowforge failed" : "cannot change back out of the temporary folder");
    return;
  }
  state.counters["emitter_over_string"] = Ns(emit) / Ns(plain);
  state.counters["flushing_file_over_string"] = Ns(flushed) / Ns(plain);
  state.counters["whole_tool_over_string"] = Ns(tool) / Ns(plain);
  state.counters["lines"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_FlowforgeVsString)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// 'head' then 'zeros' zero bytes, as gzip members of at most a MiB each.
std::string Zeros(const std::string &head, size_t zeros) {
  const size_t kMiB = 1 << 20;
  const std::string mib = tooltest::Gzip(std::string(kMiB, '\0'), 9);
  std::string out = tooltest::Gzip(head);
  for (size_t i = 0; i < zeros / kMiB; ++i) out += mib;
  return out;
}

std::string Varint(uint64_t v) {
  std::string out;
  for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
  return out + static_cast<char>(v);
}

void BM_BlobtextUnknownVsKnownField(benchmark::State &state) {
  tooltest::TempDir dir;
  const size_t n = 64u << 20;
  // A table whose name holds the bytes, and field 6, unknown to the schema.
  const std::string known =
      dir.Write("known.tarvo", Zeros("\x1a" + Varint(n + 1 + Varint(n).size()) + "\x0a" + Varint(n), n));
  const std::string unknown = dir.Write("unknown.tarvo", Zeros("\x32" + Varint(n), n));
  const std::string blobtext = toolbench::Tool("ORV_BENCH_BLOBTEXT", ORV_BLOBTEXT);
  toolbench::Measured k, u;
  for (auto _ : state) {
    k = toolbench::Measure({blobtext, known, dir.Path("known.txt")});
    u = toolbench::Measure({blobtext, unknown, dir.Path("unknown.txt")});
    if (k.status != 0 || u.status != 0) {
      state.SkipWithError("blobtext failed");
      return;
    }
  }
  toolbench::Report(state, "known", k, k);
  toolbench::Report(state, "unknown", u, k);
}
BENCHMARK(BM_BlobtextUnknownVsKnownField)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OversizedFileRefusal(benchmark::State &state) {
  tooltest::TempDir dir;
  const std::string small = dir.Write("small.tarvo", tooltest::Gzip(MakeProgram(10).SerializeAsString()));
  const std::string huge = dir.Path("huge.tarvo");
  {
    const int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const bool made = fd >= 0 && ftruncate(fd, off_t{4} << 30) == 0;
    if (fd >= 0) close(fd);
    if (!made) {
      state.SkipWithError("cannot make the sparse file");
      return;
    }
  }
  const std::string blobtext = toolbench::Tool("ORV_BENCH_BLOBTEXT", ORV_BLOBTEXT);
  const std::string flowforge = toolbench::Tool("ORV_BENCH_FLOWFORGE", ORV_FLOWFORGE);
  tooltest::RunOptions in;
  in.cwd = dir.path();
  toolbench::Measured bs, bh, fs, fh;
  for (auto _ : state) {
    bs = toolbench::Measure({blobtext, small, dir.Path("small.txt")});
    bh = toolbench::Measure({blobtext, huge, dir.Path("huge.txt")});
    fs = toolbench::Measure({flowforge, small, dir.Path("small.cc")}, in);
    fh = toolbench::Measure({flowforge, huge, dir.Path("huge.cc")}, in);
    if (bs.status != 0 || fs.status != 0 || bh.status != 1 || fh.status != 3) {
      state.SkipWithError("a tool did not read the small program or refuse the sparse file");
      return;
    }
  }
  toolbench::Report(state, "blobtext_refusal", bh, bs);
  toolbench::Report(state, "flowforge_refusal", fh, fs);
}
BENCHMARK(BM_OversizedFileRefusal)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
