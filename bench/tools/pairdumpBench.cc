// pairdump's reader and printer on a log of about 10^6 pairs (about 100 MB),
// plain and gzip, against reading the same frames with the same streams and
// printing each record with the library's text format. Both sides write to
// a discarding stream and are timed in one loop.
#include <benchmark/benchmark.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/text_format.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>

#include "benchCommon.h"
#include "monitorLogReader.h"
#include "proto/monitor_pairs.pb.h"
#include "toolTestKit.h"

namespace {

namespace io = google::protobuf::io;
using Clock = std::chrono::steady_clock;
using controller::monitor_proto::BatchDelimiter;
using controller::monitor_proto::MonitorKey;
using controller::monitor_proto::MonitorValue;

constexpr int kBatches = 10000;
constexpr int kKeysPerBatch = 100;

// Frames one message as its eight-byte length followed by its serialized bytes. TextFormatDump
// decodes that length high byte first, so the two must stay in step.
void Append(std::string *log, const google::protobuf::Message &m) {
  const std::string bytes = m.SerializeAsString();
  *log += tooltest::Length64(bytes.size());
  *log += bytes;
}

// Each batch is one delimiter followed by exactly kKeysPerBatch key records. The declared
// key_count has to match the keys written, because a frame carries no type and the baseline tells
// delimiters from keys by counting.
std::string MakeLog() {
  std::string log;
  log.reserve(110u << 20);
  for (int b = 0; b < kBatches; ++b) {
    BatchDelimiter d;
    d.set_prefix("host-17");
    d.set_timestamp(1765843200000LL + b * 1000LL);
    d.set_key_count(kKeysPerBatch);
    Append(&log, d);
    for (int k = 0; k < kKeysPerBatch; ++k) {
      MonitorKey key;
      key.set_key("controller.datapath.logical_switch.flows.installed.pair_" + std::to_string(k));
      MonitorValue *v = key.mutable_value();
      v->set_epoch(b);
      // The four value types take turns, so each batch of 100 holds 25 of each and no single
      // printing path dominates the timing.
      switch (k % 4) {
        case 0:
          v->set_type(MonitorValue::INTEGER);
          // The product stays well inside an int: the largest k here is 96, giving at most 9999 *
          // 96 = 959904.
          v->mutable_integer()->set_value(b * k);
          v->mutable_integer()->set_num_samples(k);
          v->mutable_integer()->set_units("ms");
          break;
        case 1:
          v->set_type(MonitorValue::COUNTER);
          v->mutable_counter()->set_value(1LL << 40);
          v->mutable_counter()->set_max_value(b);
          v->mutable_counter()->set_units("packets");
          break;
        case 2:
          v->set_type(MonitorValue::STRING);
          v->mutable_string()->set_value("state up since " + std::to_string(b));
          break;
        default:
          v->set_type(MonitorValue::HIST_INT);
          v->mutable_hist_int()->set_value(k);
          v->mutable_hist_int()->set_capacity(16);
          v->mutable_hist_int()->set_units("us");
          break;
      }
      Append(&log, key);
    }
  }
  return log;
}

// Reads every frame with the same streams and prints each record with the
// text format: the baseline. False when the log cannot be read whole.
bool TextFormatDump(const std::string &path, bool gz, std::ostream &out) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  {
    io::FileInputStream file(fd);
    // The stream owns the descriptor from here on, so the early return on a parse failure closes
    // it too.
    file.SetCloseOnDelete(true);
    io::GzipInputStream gzip(&file, io::GzipInputStream::AUTO);
    io::CodedInputStream coded(gz ? static_cast<io::ZeroCopyInputStream *>(&gzip) : &file);
    // The limit counts bytes across the whole stream, not per frame, so it has to cover the entire
    // uncompressed log.
    coded.SetTotalBytesLimit(pairdump::kTotalBytesLimit);
    std::string text;
    int left = 0;
    for (;;) {
      uint8_t raw[8];
      if (!coded.ReadRaw(raw, sizeof raw)) break;
      uint64_t length = 0;
      // Folds the prefix high byte first: a prefix ending in bytes 1 and 44, the rest zero, gives
      // 1 * 256 + 44 = 300.
      for (uint8_t b : raw) length = (length << 8) | b;
      // Protobuf messages do not mark their own end. Without this limit the merge would run on
      // into the next frame's length.
      auto limit = coded.PushLimit(static_cast<int>(length));
      BatchDelimiter d;
      MonitorKey k;
      // 'left' is the number of keys still due in the current batch; at zero the next frame must
      // be a delimiter.
      google::protobuf::Message *m = left == 0 ? static_cast<google::protobuf::Message *>(&d) : &k;
      if (!m->MergeFromCodedStream(&coded)) return false;
      coded.PopLimit(limit);
      // A delimiter with key_count 100 sets 'left' to 100, and the hundredth key brings it back to
      // 0. A batch of zero keys leaves it at 0, so another delimiter is expected.
      left = left == 0 ? d.key_count() : left - 1;
      google::protobuf::TextFormat::PrintToString(*m, &text);
      out << text << std::flush;
    }
  }
  return true;
}

void Run(benchmark::State &state, bool gz) {
  tooltest::TempDir dir;
  const std::string log = MakeLog();
  const std::string path = gz ? dir.Write("pairs.log.gz", tooltest::Gzip(log, 1)) : dir.Write("pairs.log", log);
  toolbench::NullBuf oursBuf, theirsBuf;
  std::ostream ours(&oursBuf), theirs(&theirsBuf), err(&theirsBuf);
  pairdump::FilterSet none;
  Clock::duration reader{}, textFormat{};
  // The framework's own time covers both sides together, so each side's share is summed separately
  // for the counters.
  for (auto _ : state) {
    auto t0 = Clock::now();
    {
      // Opening and destroying the reader fall inside the timed span, as the baseline also opens
      // and closes its file within its call.
      pairdump::MonitorLogReader r(path);
      r.SetUseUtc(true);
      r.DumpBatches(false, none, ours, err);
    }
    auto t1 = Clock::now();
    const bool read = TextFormatDump(path, gz, theirs);
    auto t2 = Clock::now();
    if (!read) {
      state.SkipWithError("the text format baseline cannot read the log");
      return;
    }
    reader += t1 - t0;
    textFormat += t2 - t1;
  }
  const double pairs = static_cast<double>(kBatches) * kKeysPerBatch;
  // Above 1 means the reader is faster: 3 s of text format against 1 s of reader gives 3.
  state.counters["speedup_vs_textformat"] =
      std::chrono::duration<double>(textFormat).count() / std::chrono::duration<double>(reader).count();
  state.counters["log_MB"] = static_cast<double>(log.size()) / 1e6;
  state.counters["pairs"] = pairs;
  // 'reader' sums all iterations, so it is divided by them as well: 2 s over two iterations of
  // 10^6 pairs is 1000 ns per pair.
  state.counters["ours_ns_per_pair"] =
      std::chrono::duration<double, std::nano>(reader).count() / pairs / static_cast<double>(state.iterations());
}

void BM_PairdumpPlain(benchmark::State &state) { Run(state, false); }
void BM_PairdumpGzip(benchmark::State &state) { Run(state, true); }
BENCHMARK(BM_PairdumpPlain)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PairdumpGzip)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The program itself on one record of a 64 MiB key: its peak memory over
// the record's size, above its peak on a small log. ORV_BENCH_PAIRDUMP
// names another build to measure.
void BM_PairdumpLargeRecord(benchmark::State &state) {
  tooltest::TempDir dir;
  const size_t n = 64u << 20;
  BatchDelimiter d;
  d.set_timestamp(1000);
  d.set_key_count(1);
  const auto pair = [](const std::string &name) {
    MonitorKey key;
    key.set_key(name);
    key.mutable_value()->set_type(MonitorValue::STRING);
    key.mutable_value()->mutable_string()->set_value("v");
    return key;
  };
  // Both logs start with this same delimiter announcing one key, so they differ only in the length
  // of that key.
  std::string head;
  Append(&head, d);
  std::string smallLog = head;
  Append(&smallLog, pair("k"));
  const MonitorKey key = pair(std::string(n, '\x01'));
  std::string bigLog = head;
  Append(&bigLog, key);
  const double recordMiB = static_cast<double>(key.ByteSizeLong()) / (1 << 20);
  const std::string small = dir.Write("small.gz", tooltest::Gzip(smallLog));
  const std::string big = dir.Write("big.gz", tooltest::Gzip(bigLog, 9));
  const std::string pairdump = toolbench::Tool("ORV_BENCH_PAIRDUMP", ORV_PAIRDUMP);
  tooltest::RunOptions o;
  o.stdoutPath = dir.Path("out.txt");
  // Declared outside the loop because the counters below read the last run's figures.
  toolbench::Measured s, b;
  for (auto _ : state) {
    s = toolbench::Measure({pairdump, small}, o);
    b = toolbench::Measure({pairdump, big}, o);
    if (s.status != 0 || b.status != 0) {
      state.SkipWithError("pairdump failed");
      return;
    }
  }
  state.counters["peak_MiB"] = b.peakMiB;
  state.counters["small_peak_MiB"] = s.peakMiB;
  // Subtracting the small run's peak removes the program's fixed cost. Peaks of 138 and 10 MiB
  // with a 64 MiB record give (138 - 10) / 64 = 2.
  state.counters["peak_over_record"] = (b.peakMiB - s.peakMiB) / recordMiB;
  state.counters["seconds"] = b.seconds;
}
BENCHMARK(BM_PairdumpLargeRecord)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
