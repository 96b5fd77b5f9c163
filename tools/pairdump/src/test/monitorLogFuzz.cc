// Fuzz entry of the monitor-log reader: the first byte picks plain or
// decompressed reading, the time mode and a filter; the rest is the log.
// Whatever the bytes, the reader ends and every text it wrote ends a line.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "monitorLogReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  namespace io = google::protobuf::io;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  io::ArrayInputStream raw(data + 1, static_cast<int>(size - 1));
  io::GzipInputStream gzip(&raw, io::GzipInputStream::AUTO);
  io::ZeroCopyInputStream *top = (mode & 1) ? static_cast<io::ZeroCopyInputStream *>(&gzip) : &raw;
  io::CodedInputStream coded(top);
  // A small limit here keeps runs short; the limit logic is the library's.
  coded.SetTotalBytesLimit(1 << 20);
  pairdump::FilterSet filter = {"k1", ""};
  std::ostringstream out;
  std::ostringstream err;
  pairdump::DumpBatches(coded, (mode & 2) == 0, (mode & 4) != 0, filter, out, err);
  for (const std::string &text : {out.str(), err.str()}) {
    if (!text.empty() && text.back() != '\n') std::abort();
  }
  return 0;
}
