#include "ruleProgramReader.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace flowforge {

namespace io = google::protobuf::io;
using controller::virt::executable::ExecutableMsg;

const size_t kMaxProgramBytes = INT_MAX;

InflateStream::InflateStream(const uint8_t *data, size_t size, size_t limit)
    : in_(data), left_(size), limit_(limit), buf_(kChunk) {
  // 15 + 32: a 32 KiB window, a gzip or a zlib header recognised.
  failed_ = inflateInit2(&z_, 15 + 32) != Z_OK;
  init_ = !failed_;
}

InflateStream::~InflateStream() {
  if (init_) inflateEnd(&z_);
}

bool InflateStream::Next(const void **data, int *size) {
  if (pos_ == end_ && !Fill()) return false;
  *data = buf_.data() + pos_;
  *size = static_cast<int>(end_ - pos_);
  count_ += static_cast<int64_t>(end_ - pos_);
  pos_ = end_;
  return true;
}

void InflateStream::BackUp(int count) {
  if (count <= 0 || static_cast<size_t>(count) > pos_) return;
  pos_ -= static_cast<size_t>(count);
  count_ -= count;
}

bool InflateStream::Skip(int count) {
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

bool InflateStream::Fill() {
  pos_ = end_ = 0;
  while (!failed_ && !done_) {
    if (z_.avail_in == 0 && left_ > 0) {
      const size_t n = std::min<size_t>(left_, 1u << 30);
      z_.next_in = const_cast<Bytef *>(in_);
      z_.avail_in = static_cast<uInt>(n);
      in_ += n;
      left_ -= n;
    }
    z_.next_out = buf_.data();
    z_.avail_out = static_cast<uInt>(kChunk);
    const int rc = inflate(&z_, Z_NO_FLUSH);
    const size_t produced = kChunk - z_.avail_out;
    if (rc == Z_STREAM_END) {
      // Another member may follow; it needs a header of its own.
      if (z_.avail_in > 0 || left_ > 0) {
        failed_ = inflateReset(&z_) != Z_OK;
      } else {
        done_ = true;
      }
    } else if (rc == Z_BUF_ERROR || rc == Z_OK) {
      // Input is refilled before each call, so no progress means the
      // data end before their stream does.
      if (produced == 0 && (rc == Z_BUF_ERROR || (z_.avail_in == 0 && left_ == 0))) failed_ = true;
    } else {
      failed_ = true;  // damaged data, or a dictionary it cannot have
    }
    if (produced > limit_ - total_) failed_ = tooLarge_ = true;
    if (failed_) return false;
    total_ += produced;
    if (produced > 0) {
      end_ = produced;
      return true;
    }
  }
  return false;
}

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

bool DecodeRuleProgram(const uint8_t *data, size_t size, ExecutableMsg *program, size_t limit, bool *tooLarge) {
  program->Clear();
  if (tooLarge) *tooLarge = false;
  if (size == 0) return true;
  if (size > kMaxProgramBytes || !HasCompressionHeader(data, size)) return false;
  InflateStream stream(data, size, limit);
  // A failure ends the stream as if it were the end, so the parse alone may
  // have accepted a prefix.
  const bool parsed = program->ParseFromZeroCopyStream(&stream);
  if (!parsed || stream.Failed()) {
    if (tooLarge) *tooLarge = stream.TooLarge();
    program->Clear();
    return false;
  }
  return true;
}

bool InflateRuleProgram(const uint8_t *data, size_t size, std::string *bytes, size_t limit) {
  bytes->clear();
  if (size == 0) return true;
  if (size > kMaxProgramBytes || !HasCompressionHeader(data, size)) return false;
  InflateStream stream(data, size, limit);
  // Rule programs compress well; a guess spares most regrowth.
  bytes->reserve(std::min(limit, size * 8));
  const void *chunk;
  int n;
  while (stream.Next(&chunk, &n)) bytes->append(static_cast<const char *>(chunk), static_cast<size_t>(n));
  if (stream.Failed()) {
    bytes->clear();
    return false;
  }
  return true;
}

std::string BoundText(Bound bound) {
  const std::string limit = std::to_string(kMaxProgramBytes);
  switch (bound) {
    case Bound::kFileSize:
      return "It is larger than " + limit + " bytes, the protobuf limit.\n";
    case Bound::kInflatedSize:
      return "It is larger than " + limit + " bytes once decompressed, the protobuf limit.\n";
    case Bound::kNone:
      break;
  }
  return "";
}

bool ReadWholeFile(int fd, std::string *bytes, Bound *bound) {
  bytes->clear();
  if (bound) *bound = Bound::kNone;
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // Refused before it is read: a sparse file of many GiB costs nothing to
  // make and minutes to read.
  if (regular && static_cast<uint64_t>(st.st_size) > kMaxProgramBytes) {
    if (bound) *bound = Bound::kFileSize;
    return false;
  }
  if (regular && st.st_size > 0) bytes->reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (bytes->size() + static_cast<size_t>(n) > kMaxProgramBytes) {
      if (bound) *bound = Bound::kFileSize;
      bytes->clear();
      return false;
    }
    bytes->append(buf, static_cast<size_t>(n));
  }
}

bool ReadRuleProgram(int fd, ExecutableMsg *program, Bound *bound) {
  std::string bytes;
  if (!ReadWholeFile(fd, &bytes, bound)) return false;
  bool tooLarge = false;
  const bool ok =
      DecodeRuleProgram(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), program, kMaxProgramBytes,
                        &tooLarge);
  if (bound && tooLarge) *bound = Bound::kInflatedSize;
  return ok;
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
