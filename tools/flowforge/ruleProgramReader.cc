#include "ruleProgramReader.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace flowforge {

namespace io = google::protobuf::io;
using controller::virt::executable::ExecutableMsg;

const size_t kMaxProgramBytes = INT_MAX;

namespace {

// Caps what a stream hands out at 'limit' bytes and remembers whether the
// source had more, so an oversized program is refused instead of being cut.
class CappedStream : public io::ZeroCopyInputStream {
 public:
  CappedStream(io::ZeroCopyInputStream *source, size_t limit) : source_(source), left_(limit) {}

  bool Next(const void **data, int *size) override {
    const void *p;
    int n;
    while (source_->Next(&p, &n)) {
      if (n <= 0) continue;
      if (left_ == 0) {
        overflowed_ = true;
        source_->BackUp(n);
        return false;
      }
      if (static_cast<size_t>(n) > left_) {
        source_->BackUp(n - static_cast<int>(left_));
        n = static_cast<int>(left_);
      }
      left_ -= static_cast<size_t>(n);
      last_ = n;
      *data = p;
      *size = n;
      return true;
    }
    return false;
  }
  void BackUp(int count) override {
    if (count <= 0 || count > last_) return;
    source_->BackUp(count);
    left_ += static_cast<size_t>(count);
    last_ -= count;
  }
  bool Skip(int count) override {
    const void *p;
    int n;
    while (count > 0) {
      if (!Next(&p, &n)) return false;
      if (n > count) {
        BackUp(n - count);
        return true;
      }
      count -= n;
    }
    return true;
  }
  int64_t ByteCount() const override { return source_->ByteCount(); }

  bool Overflowed() const { return overflowed_; }

 private:
  io::ZeroCopyInputStream *source_;
  size_t left_;
  int last_ = 0;
  bool overflowed_ = false;
};

}  // namespace

bool HasCompressionHeader(const uint8_t *data, size_t size) {
  if (size < 2) return false;
  if (data[0] == 0x1f && data[1] == 0x8b) return true;
  const unsigned cmf = data[0];
  const unsigned flg = data[1];
  const bool deflate = (cmf & 0x0f) == 8 && (cmf >> 4) <= 7;
  const bool check = ((cmf << 8) | flg) % 31 == 0;
  const bool dictionary = (flg & 0x20) != 0;
  return deflate && check && !dictionary;
}

bool DecodeRuleProgram(const uint8_t *data, size_t size, ExecutableMsg *program, size_t limit) {
  program->Clear();
  if (size == 0) return true;
  if (size > kMaxProgramBytes || !HasCompressionHeader(data, size)) return false;
  io::ArrayInputStream raw(data, static_cast<int>(size));
  io::GzipInputStream gz(&raw, io::GzipInputStream::AUTO);
  CappedStream capped(&gz, limit);
  // The inflater ends the stream on damaged data (or a dictionary it cannot
  // have) as if it were the end, so the parse alone may have accepted a
  // prefix: a clean end leaves Z_STREAM_END behind.
  const bool parsed = program->ParseFromZeroCopyStream(&capped);
  if (!parsed || capped.Overflowed() || gz.ZlibErrorCode() != Z_STREAM_END) {
    program->Clear();
    return false;
  }
  return true;
}

bool InflateRuleProgram(const uint8_t *data, size_t size, std::string *bytes, size_t limit) {
  bytes->clear();
  if (size == 0) return true;
  if (size > kMaxProgramBytes || !HasCompressionHeader(data, size)) return false;
  io::ArrayInputStream raw(data, static_cast<int>(size));
  io::GzipInputStream gz(&raw, io::GzipInputStream::AUTO);
  CappedStream capped(&gz, limit);
  // Rule programs compress well; a guess spares most regrowth.
  bytes->reserve(std::min(limit, size * 8));
  const void *chunk;
  int n;
  while (capped.Next(&chunk, &n)) bytes->append(static_cast<const char *>(chunk), static_cast<size_t>(n));
  if (capped.Overflowed() || gz.ZlibErrorCode() != Z_STREAM_END) {
    bytes->clear();
    return false;
  }
  return true;
}

bool ReadWholeFile(int fd, std::string *bytes) {
  bytes->clear();
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<uint64_t>(st.st_size) <= kMaxProgramBytes) {
    bytes->reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (bytes->size() + static_cast<size_t>(n) > kMaxProgramBytes) return false;
    bytes->append(buf, static_cast<size_t>(n));
  }
}

bool ReadRuleProgram(int fd, ExecutableMsg *program) {
  std::string bytes;
  if (!ReadWholeFile(fd, &bytes)) return false;
  return DecodeRuleProgram(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), program);
}

size_t WriteFully(int fd, const char *data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return done;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace flowforge
