// The KVM host configuration's text work, each against a plain read and
// split of the same text in the same run: the interface-table parse of
// "ovs-vsctl find interface" output, and the Ubuntu parser's rewrites of
// an interfaces file. Also the commands one host switch costs and the
// agent's own time per host switch, read from its ORVA_PERF_LOG line, with
// every command answered at once by a scripted runner.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "HostConfigTaskKvm.h"
#include "NetworkConfigParser.h"
#include "UbuntuNetworkConfigParser.h"
#include "Util.h"
#include "orvLogger.h"
#include "scriptedRunner.h"

using Clock = std::chrono::steady_clock;

namespace {

double Ns(Clock::time_point a, Clock::time_point b) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count());
}

// Writes two lines per record with no blank line between records. Record 255 gets the uuid
// 000000ff-0000-4000-8000-0000000000ff and the quoted name "eth255".
std::string InterfaceTable(int records) {
  std::string out;
  for (int i = 0; i < records; i++) {
    char uuid[64];
    std::snprintf(uuid, sizeof uuid, "%08x-0000-4000-8000-%012x", i, i);
    out += "_uuid               : " + std::string(uuid) + "\n";
    out += "name                : \"eth" + std::to_string(i) + "\"\n";
  }
  return out;
}

// The line count is only a size goal, at 20 bytes a line. For 50 the loop stops at 1025 bytes,
// after 11 stanzas of five lines, and the vtep0 stanza brings the file to 58 lines.
std::string InterfacesFile(int lines) {
  std::string out;
  for (int i = 0; out.size() < static_cast<size_t>(lines) * 20; i++) {
    std::string n = "eth" + std::to_string(i);
    out += "auto " + n + "\niface " + n +
           " inet static\n    address 10.0.0.5\n    netmask 255.255.255.0\n"
           "    mtu 1500\n";
  }
  // The interface the rewrites look for sits in the middle.
  size_t mid = out.size() / 2;
  // Moves on to the start of the next "auto" line so that the insertion never splits a stanza. If
  // none follows, npos + 1 wraps to 0 and the stanza goes to the front.
  mid = out.find("\nauto ", mid) + 1;
  out.insert(mid, "auto vtep0\niface vtep0 inet dhcp\n    mtu 1500\n");
  return out;
}

// The baseline: one split into lines, kept alive by DoNotOptimize so that the compiler cannot drop
// it.
void Plain(const std::string &text) {
  std::vector<std::string> lines;
  Util::Split(text, '\n', lines);
  benchmark::DoNotOptimize(lines.data());
}

// Times ours and the plain split back to back in each round, on the same unchanged text. Only the
// time of ours is passed to SetIterationTime, in seconds, so benchmarks built on this must be
// registered with UseManualTime.
template <typename Ours>
void AgainstPlain(benchmark::State &state, const std::string &text, Ours ours) {
  double oursNs = 0, plainNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    ours(text);
    auto t1 = Clock::now();
    Plain(text);
    auto t2 = Clock::now();
    oursNs += Ns(t0, t1);
    plainNs += Ns(t1, t2);
    state.SetIterationTime(Ns(t0, t1) / 1e9);
  }
  state.counters["ratio_vs_plain_split"] = oursNs / plainNs;
}

// The argument counts records, not lines: 10000 means 20000 lines of text.
void BM_InterfaceTableParse(benchmark::State &state) {
  AgainstPlain(state, InterfaceTable(static_cast<int>(state.range(0))),
               [](const std::string &t) { benchmark::DoNotOptimize(ParseInterfaceTable(t).size()); });
}
BENCHMARK(BM_InterfaceTableParse)->Arg(100)->Arg(2000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_UbuntuApplyInterfaceConfig(benchmark::State &state) {
  AgainstPlain(state, InterfacesFile(static_cast<int>(state.range(0))), [](const std::string &t) {
    bool found;
    benchmark::DoNotOptimize(UbuntuNetworkConfigParser::ApplyInterfaceConfigText(
        t, "vtep0", false, "1600", true, "10.1.1.5", "", "255.255.255.0", found));
  });
}
BENCHMARK(BM_UbuntuApplyInterfaceConfig)
    ->Arg(50)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The output of the first rewrite is the input of the second, so the ratio sets two rewrites
// against a single split.
void BM_UbuntuMigrateAndBack(benchmark::State &state) {
  AgainstPlain(state, InterfacesFile(static_cast<int>(state.range(0))), [](const std::string &t) {
    benchmark::DoNotOptimize(UbuntuNetworkConfigParser::MigrateBackText(
        UbuntuNetworkConfigParser::MigrateText(t, "vtep0", "orv-mgmt.vtep0"), "vtep0", "orv-mgmt.vtep0"));
  });
}
BENCHMARK(BM_UbuntuMigrateAndBack)->Arg(50)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Two rewrites again: the first comments out the MTU of vtep0, the second works on that result and
// sets 9000 in place of the file's 1500.
void BM_UbuntuMtu(benchmark::State &state) {
  AgainstPlain(state, InterfacesFile(static_cast<int>(state.range(0))), [](const std::string &t) {
    bool found;
    benchmark::DoNotOptimize(UbuntuNetworkConfigParser::ApplyMtuText(
        UbuntuNetworkConfigParser::CommentOutMtuText(t, "vtep0"), "vtep0", "9000", found));
  });
}
BENCHMARK(BM_UbuntuMtu)->Arg(50)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The elapsed microseconds of the last ApplyHostConfig timing line.
long long lastApplyUs = 0;
// Gets the log lines while it is installed as the sink. A line without the timing text leaves
// lastApplyUs as it was; otherwise atoll reads the digits right after the equals sign and stops at
// the first other character.
void PerfSink(int, const char *line) {
  const char *at = std::strstr(line, "ORVA_PERF_LOG ApplyHostConfig execution time = ");
  if (at) {
    lastApplyUs = std::atoll(at + std::strlen("ORVA_PERF_LOG ApplyHostConfig execution time = "));
  }
}

void BM_CommandsPerHostSwitch(benchmark::State &state) {
  orv::logger_detail::SetSyslogSink(&PerfSink);
  orv::Logger::logLevel = orv::LVL_INFO;
  const int switches = static_cast<int>(state.range(0));
  HostConfigMsg msg;
  // Switch s owns NICs eth(2s) and eth(2s+1) and the VTEP address 10.1.s.5: switch 3 has eth6,
  // eth7 and 10.1.3.5. The stanzas written below cover the same NIC names.
  for (int s = 0; s < switches; s++) {
    auto *hs = msg.add_host_switches();
    hs->set_switch_name("hs-" + std::to_string(s));
    hs->set_transport_vlan(10);
    hs->set_subnet_mask("255.255.255.0");
    for (int n = 0; n < 2; n++) {
      auto *nic = hs->add_pnics();
      nic->set_device_name("eth" + std::to_string(s * 2 + n));
      nic->set_uplink_name("U" + std::to_string(n));
    }
    hs->add_vteps()->set_ip("10.1." + std::to_string(s) + ".5");
  }
  // The NICs' stanzas, so that every step runs as on a host.
  char tmpl[] = "/tmp/orva-bench.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string file = dir + "/interfaces";
  std::string stanzas;
  for (int n = 0; n < switches * 2; n++) {
    stanzas += "iface eth" + std::to_string(n) + " inet manual\n";
  }
  UbuntuNetworkConfigParser parser(file);
  SetNetworkConfigParserForTest(&parser);
  double commands = 0, perfUs = 0;
  for (auto _ : state) {
    // Each round starts from the same stanzas, as applying the configuration may change the file.
    // Writing it is kept out of the reported time.
    state.PauseTiming();
    std::FILE *f = std::fopen(file.c_str(), "w");
    std::fputs(stanzas.c_str(), f);
    std::fclose(f);
    state.ResumeTiming();
    // A new runner per round, so its lines hold this round's commands only.
    orvatest::ScriptedRunner runner;
    runner.On("ls ", 0, "orv-lldpd.ctl\n");
    HostConfigTaskKvm task(nullptr, "", "");
    task.getMessage() = msg;
    task.ApplyHostConfig(false, false);
    commands += static_cast<double>(runner.lines.size());
    // Read straight after the call, because the next timing line overwrites the value.
    perfUs += static_cast<double>(lastApplyUs);
  }
  // The parser is a local of this function, so the pointer to it is withdrawn before it goes out
  // of scope.
  SetNetworkConfigParserForTest(nullptr);
  std::remove(file.c_str());
  std::remove(dir.c_str());
  // The totals are divided by rounds and then by switches: 800 commands over 10 rounds of 8
  // switches give 10.
  state.counters["commands_per_switch"] = commands / state.iterations() / switches;
  state.counters["perf_log_us_per_switch"] = perfUs / state.iterations() / switches;
  orv::logger_detail::SetSyslogSink(nullptr);
}
// Without UseManualTime the reported time also includes setting up the runner and the task, while
// perf_log_us_per_switch holds only what the agent logged.
BENCHMARK(BM_CommandsPerHostSwitch)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
