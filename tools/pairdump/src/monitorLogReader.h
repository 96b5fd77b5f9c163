// Reading and printing of monitor-pair logs: frames of an 8-byte big-endian
// length and one serialized record, in batches of a BatchDelimiter and its
// key_count MonitorKey records.
#ifndef TOOLS_PAIRDUMP_MONITOR_LOG_READER_H
#define TOOLS_PAIRDUMP_MONITOR_LOG_READER_H

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/message.h>

#include <boost/scoped_ptr.hpp>
#include <boost/unordered_set.hpp>
#include <cstdint>
#include <ostream>
#include <string>

#include "proto/monitor_pairs.pb.h"

namespace pairdump {

using FilterSet = boost::unordered_set<std::string>;

// How much of a file's (decompressed) stream is read at most.
constexpr int kTotalBytesLimit = 134200000;

// Reads one frame from 'in' into 'message': returns L + 8 on success, 0 when
// no message was read (end of stream between frames, a length above
// INT_MAX, a whole frame whose record does not parse, lacks a required field
// or does not fill it, the total-bytes limit), -1 when the stream ends
// inside the frame: inside its 8-byte length or its record, at a field's
// boundary or inside a field.
// The tool's own diagnostics go to 'err'. The library may throw on exhausted
// memory; callers catch around it.
int64_t ReadRecord(google::protobuf::io::CodedInputStream &in, google::protobuf::Message *message, std::ostream &err);

// How the reading of a stream ended.
enum class DumpEnd {
  kRead,          // at its end, or at its first unreadable frame (reported)
  kCutShort,      // in a frame that the end of the stream cuts short
  kOutputFailed,  // a line could not be written to 'out' (nothing reported)
};

// Reads and prints every batch of 'in' until its end or the first frame that
// cannot be read: one line per pair that passes the filter, to 'out', each
// flushed, its key escaped as blobtext escapes bytes. A stream of bytes in,
// text out: no file access.
DumpEnd DumpBatches(google::protobuf::io::CodedInputStream &in, bool useUtc, bool filterOn, const FilterSet &filter,
                    std::ostream &out, std::ostream &err);

// The batch time of 'timestampMs' as "%Y%m%d-%T", in UTC or local time; the
// seconds in decimal when the time cannot be converted or does not fit.
std::string FormatBatchTime(int64_t timestampMs, bool useUtc);

// The value part of a pair's line; false for a type number the printer does
// not know.
bool AppendValue(std::string *line, const controller::monitor_proto::MonitorValue &value);

// One log file: the file stream, when the path ends in ".gz" a
// decompressing stream over it, and the coded stream on top. Single thread.
class MonitorLogReader {
 public:
  explicit MonitorLogReader(const std::string &path);
  // The coded stream goes first, then the decompressing stream, then the
  // file stream, which closes the file: each reads from the next.
  ~MonitorLogReader();
  MonitorLogReader(const MonitorLogReader &) = delete;
  MonitorLogReader &operator=(const MonitorLogReader &) = delete;

  // False when the file could not be opened.
  bool ok() const { return coded_ != nullptr; }
  void SetUseUtc(bool useUtc) { useUtc_ = useUtc; }
  DumpEnd DumpBatches(bool filterOn, const FilterSet &filter, std::ostream &out, std::ostream &err);
  // The error number of a failed read of the file (a directory, an I/O
  // error), which ends the stream as its end would; 0 when none failed.
  int ReadErrno() const;

 private:
  boost::scoped_ptr<google::protobuf::io::FileInputStream> file_;
  boost::scoped_ptr<google::protobuf::io::GzipInputStream> gzip_;
  boost::scoped_ptr<google::protobuf::io::CodedInputStream> coded_;
  bool useUtc_ = true;
};

}  // namespace pairdump

#endif
