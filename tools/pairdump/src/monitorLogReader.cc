#include "monitorLogReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <ctime>
#include <exception>

#include "byteEscape.h"

namespace pairdump {

namespace io = google::protobuf::io;
using controller::monitor_proto::BatchDelimiter;
using controller::monitor_proto::MonitorKey;
using controller::monitor_proto::MonitorValue;

namespace {

void Line(std::ostream &s, const char *text) { s << text << '\n' << std::flush; }

void AppendNumber(std::string *line, const char *label, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  line->append(label);
  line->append(buf, r.ptr);
}

template <class Numbers>
void AppendUnits(std::string *line, const Numbers &n) {
  line->append(" units=");
  line->append(n.units());
}

bool EndsWithGz(const std::string &path) { return path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0; }

// A record's text is written a slice at a time, never built whole: a key
// of many MiB escapes to up to four times its size.
constexpr size_t kSliceBytes = 64 << 10;

void Write(std::ostream &out, const std::string &text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Writes the line of one pair, 'buf' its scratch buffer; false, writing
// nothing, for a value type the printer does not know.
bool WriteLine(std::ostream &out, const std::string &time, const MonitorKey &key, std::string *buf) {
  const MonitorValue &value = key.value();
  std::string &b = *buf;
  b.clear();
  // A string value goes out in place, the rest of a value is short.
  const bool isString = value.type() == MonitorValue::STRING;
  if (!isString && !AppendValue(&b, value)) return false;
  std::string valueText;
  valueText.swap(b);
  b.assign(time);
  b.append(" | ");
  // Key names are outside bytes: none reaches a terminal raw.
  const auto *k = reinterpret_cast<const uint8_t *>(key.key().data());
  const auto *kEnd = k + key.key().size();
  for (;;) {
    const auto *slice = k + std::min<size_t>(kSliceBytes, static_cast<size_t>(kEnd - k));
    tooltext::AppendEscaped(&b, k, slice);
    k = slice;
    if (k == kEnd) break;
    Write(out, b);
    b.clear();
  }
  b.push_back(' ');
  if (isString) {
    const std::string &s = value.string().value();
    AppendNumber(&b, "type=", 3);
    b.append(" value=");
    Write(out, b);
    out.write(s.data(), static_cast<std::streamsize>(std::min(s.find('\n'), s.size())));
    b.assign("\n");
  } else {
    b.append(valueText);
    b.push_back('\n');
  }
  Write(out, b);
  out.flush();
  return true;
}

// Reads and drops 'n' bytes; false when the stream ends first. Skip would
// not tell: over a file it seeks past the end and succeeds.
bool ReadPast(io::CodedInputStream &in, int n) {
  char buf[4096];
  while (n > 0) {
    const int k = std::min<int>(n, static_cast<int>(sizeof buf));
    if (!in.ReadRaw(buf, k)) return false;
    n -= k;
  }
  return true;
}

}  // namespace

int64_t ReadRecord(io::CodedInputStream &in, google::protobuf::Message *message, std::ostream &err) {
  const void *data;
  int size;
  // Nothing left (or the total-bytes limit): the end between frames.
  if (!in.GetDirectBufferPointer(&data, &size)) return 0;
  uint8_t raw[8];
  if (!in.ReadRaw(raw, sizeof raw)) {
    if (in.BytesUntilTotalBytesLimit() == 0) return 0;
    Line(err, "Message cut short by the end of the input stream.");
    return -1;
  }
  uint64_t length = 0;
  for (uint8_t b : raw) length = (length << 8) | b;
  if (length > static_cast<uint64_t>(INT_MAX)) {
    Line(err,
         "Length of message is greater than int max. Most likely this "
         "is due to a corruption. Skipping whatever remains of this "
         "file.");
    return 0;
  }
  const int start = in.CurrentPosition();
  io::CodedInputStream::Limit limit = in.PushLimit(static_cast<int>(length));
  const bool parsed = message->MergeFromCodedStream(&in) && in.ConsumedEntireMessage();
  // Whether the frame's bytes are all there tells a record that does not
  // parse from one that the end of the stream cut, inside a field too (at
  // the end of the stream the library's check passes as well).
  // Counted here: a limit that reaches INT_MAX reads as none.
  const bool whole = ReadPast(in, static_cast<int>(length) - (in.CurrentPosition() - start));
  if (!whole && in.BytesUntilTotalBytesLimit() != 0) {
    Line(err, "Message cut short by the end of the input stream.");
    return -1;
  }
  if (!parsed || !whole) {
    Line(err, "Failed to parse message from the input stream.");
    return 0;
  }
  in.PopLimit(limit);
  return static_cast<int64_t>(length) + 8;
}

std::string FormatBatchTime(int64_t timestampMs, bool useUtc) {
  const int64_t seconds = timestampMs / 1000;
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  const bool converted = useUtc ? gmtime_r(&t, &tm) != nullptr : localtime_r(&t, &tm) != nullptr;
  char buf[20];
  if (converted) {
    const size_t n = strftime(buf, sizeof buf, "%Y%m%d-%T", &tm);
    if (n > 0) return std::string(buf, n);
  }
  // Only corrupt logs get here: a year beyond the broken-down time, or one
  // too long for the buffer.
  return std::to_string(seconds);
}

bool AppendValue(std::string *line, const MonitorValue &value) {
  switch (value.type()) {
    case MonitorValue::INTEGER: {
      const auto &n = value.integer();
      AppendNumber(line, "type=", 1);
      AppendNumber(line, " value=", n.value());
      AppendNumber(line, " count=", n.num_samples());
      AppendNumber(line, " min=", n.min_sample());
      AppendNumber(line, " max=", n.max_sample());
      AppendUnits(line, n);
      return true;
    }
    case MonitorValue::COUNTER: {
      const auto &n = value.counter();
      AppendNumber(line, "type=", 2);
      AppendNumber(line, " value=", n.value());
      AppendNumber(line, " count=", n.num_samples());
      AppendNumber(line, " min=", n.min_value());
      AppendNumber(line, " max=", n.max_value());
      AppendNumber(line, " min_sample=", n.min_sample());
      AppendNumber(line, " max_sample=", n.max_sample());
      AppendUnits(line, n);
      return true;
    }
    case MonitorValue::STRING: {
      const std::string &s = value.string().value();
      AppendNumber(line, "type=", 3);
      line->append(" value=");
      line->append(s, 0, s.find('\n'));
      return true;
    }
    case MonitorValue::HIST_INT: {
      const auto &n = value.hist_int();
      AppendNumber(line, "type=", 4);
      AppendNumber(line, " value=", n.value());
      AppendNumber(line, " count=", n.num_samples());
      AppendNumber(line, " min_sample=", n.min_sample());
      AppendNumber(line, " max_sample=", n.max_sample());
      AppendNumber(line, " capacity=", n.capacity());
      AppendUnits(line, n);
      return true;
    }
  }
  return false;
}

DumpEnd DumpBatches(io::CodedInputStream &in, bool useUtc, bool filterOn, const FilterSet &filter, std::ostream &out,
                    std::ostream &err) {
  std::string line;
  for (;;) {
    BatchDelimiter delimiter;
    int64_t read;
    try {
      read = ReadRecord(in, &delimiter, err);
    } catch (...) {
      Line(err,
           "Error reading the batch delimiter. Looks like this "
           "binary log is corrupt. Exiting.");
      return DumpEnd::kRead;
    }
    if (read <= 0) return read < 0 ? DumpEnd::kCutShort : DumpEnd::kRead;
    if (delimiter.key_count() == 0) {
      Line(err, "Warning: possible corruption (delimiter with 0 keys found)");
      return DumpEnd::kRead;
    }
    // Every pair of the batch carries its time: converted once.
    std::string time;
    for (int32_t i = 0; i < delimiter.key_count(); ++i) {
      MonitorKey key;
      try {
        read = ReadRecord(in, &key, err);
      } catch (...) {
        Line(err,
             "Error reading the monitor pair. Looks like this "
             "binary log is corrupt. Exiting.");
        return DumpEnd::kRead;
      }
      if (read <= 0) return read < 0 ? DumpEnd::kCutShort : DumpEnd::kRead;
      if (time.empty()) time = FormatBatchTime(delimiter.timestamp(), useUtc);
      if (filterOn && filter.find(key.key()) == filter.end()) continue;
      if (!WriteLine(out, time, key, &line)) {
        Line(err, "Unknown message type encountered. Skipping this message.");
        continue;
      }
      if (!out) return DumpEnd::kOutputFailed;
    }
  }
}

MonitorLogReader::MonitorLogReader(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  file_.reset(new io::FileInputStream(fd));
  file_->SetCloseOnDelete(true);
  io::ZeroCopyInputStream *top = file_.get();
  if (EndsWithGz(path)) {
    gzip_.reset(new io::GzipInputStream(file_.get(), io::GzipInputStream::AUTO));
    top = gzip_.get();
  }
  coded_.reset(new io::CodedInputStream(top));
  // This library's coded streams take no separate warning threshold.
  coded_->SetTotalBytesLimit(kTotalBytesLimit);
}

MonitorLogReader::~MonitorLogReader() {
  coded_.reset();
  gzip_.reset();
  file_.reset();
}

int MonitorLogReader::ReadErrno() const { return file_ ? file_->GetErrno() : 0; }

DumpEnd MonitorLogReader::DumpBatches(bool filterOn, const FilterSet &filter, std::ostream &out, std::ostream &err) {
  return pairdump::DumpBatches(*coded_, useUtc_, filterOn, filter, out, err);
}

}  // namespace pairdump
