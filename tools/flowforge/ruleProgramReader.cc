/*
 * Reads a compressed rule program from a descriptor, a stream or memory, and writes bytes out in
 * full. InflateStream sits between the source and the protobuf parser: the parser pulls with Next,
 * an empty buffer makes Fill run the inflater, and Fill calls Take once the inflater has used up
 * its input. To the puller a failure looks just like the end of the stream, so the decoding
 * functions ask Failed afterwards and drop what they got.
 */
#include "ruleProgramReader.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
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
const int kReadBlock = 1 << 16;

InflateStream::InflateStream(io::ZeroCopyInputStream *in, size_t limit, size_t inputLimit)
    : in_(in), limit_(limit), inputLimit_(inputLimit), buf_(kChunk) {
  // 15 + 32: a 32 KiB window, a gzip or a zlib header recognised.
  failed_ = inflateInit2(&z_, 15 + 32) != Z_OK;
  // inflateEnd may follow only a successful init. After a failed one the stream hands out nothing,
  // as Fill stops on failed_.
  init_ = !failed_;
}

InflateStream::~InflateStream() {
  if (init_) inflateEnd(&z_);
}

bool InflateStream::Next(const void **data, int *size) {
  // Bytes given back by BackUp are handed out again from the buffer; Fill runs only when none are
  // left there.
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
      // With 10 bytes to skip and a chunk of 65,536, this gives 65,526 back for the next call of
      // Next.
      BackUp(n - count);
      return true;
    }
    count -= n;
  }
  return true;
}

bool InflateStream::Take() {
  const void *data;
  int n;
  do {
    if (!in_->Next(&data, &n)) return false;
  } while (n <= 0);
  if (static_cast<size_t>(n) > inputLimit_ - taken_) {
    failed_ = true;
    refusal_ = Refusal::kFileSize;
    return false;
  }
  const auto *bytes = static_cast<const uint8_t *>(data);
  for (size_t i = 0; taken_ + i < 2 && i < static_cast<size_t>(n); ++i) head_[taken_ + i] = bytes[i];
  // True only for the piece that completes the first two bytes. With pieces of 1 and 5 bytes, the
  // first sets head_[0] and leaves this false; the second sets head_[1] and brings on the header
  // test.
  const bool headWhole = taken_ < 2 && taken_ + static_cast<size_t>(n) >= 2;
  taken_ += static_cast<size_t>(n);
  if (headWhole && !HasCompressionHeader(head_, 2)) {
    failed_ = true;
    refusal_ = Refusal::kNoHeader;
    return false;
  }
  // The inflater reads straight from the piece 'in_' lent, which stays valid until the next call
  // on 'in_'. Fill therefore asks for another only when avail_in is 0.
  z_.next_in = static_cast<Bytef *>(const_cast<void *>(data));
  z_.avail_in = static_cast<uInt>(n);
  return true;
}

bool InflateStream::Fill() {
  pos_ = end_ = 0;
  while (!failed_ && !done_) {
    if (z_.avail_in == 0 && !Take()) {
      // Input may end only where a member does (or before any byte).
      if (failed_) return false;
      // A lone byte is too short to be a header. With no bytes at all, memberEnd_ still has its
      // initial true and the stream ends cleanly.
      if (taken_ == 1) refusal_ = Refusal::kNoHeader;
      if (memberEnd_ && taken_ != 1) {
        done_ = true;
      } else {
        failed_ = true;
      }
      return false;
    }
    const uInt in = z_.avail_in;
    z_.next_out = buf_.data();
    z_.avail_out = static_cast<uInt>(kChunk);
    const int rc = inflate(&z_, Z_NO_FLUSH);
    const size_t produced = kChunk - z_.avail_out;
    if (rc == Z_STREAM_END) {
      // Another member may follow; it needs a header of its own.
      memberEnd_ = true;
      failed_ = inflateReset(&z_) != Z_OK;
    } else if (rc == Z_OK && (produced > 0 || z_.avail_in < in)) {
      memberEnd_ = false;
    } else {
      // Damaged data, a dictionary it cannot have, or no progress with
      // both input and room for output.
      failed_ = true;
    }
    // total_ stays at or below limit_, so the subtraction cannot wrap, and a chunk that would
    // cross the limit is not handed out. With a limit of 100,000, a first chunk of 65,536 leaves
    // 34,464, so a second full chunk is refused.
    if (produced > limit_ - total_) {
      failed_ = true;
      refusal_ = Refusal::kInflatedSize;
    }
    if (failed_) return false;
    total_ += produced;
    // A step that only consumed header or trailer bytes yields nothing, and the loop goes on.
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
  // For the bytes 78 9c the low four bits of the first are 8 and the high four are 7; 0x789c is
  // 30876, which is 996 times 31.
  const bool deflate = (cmf & 0x0f) == 8 && (cmf >> 4) <= 7;
  const bool check = ((cmf << 8) | flg) % 31 == 0;
  const bool dictionary = (flg & 0x20) != 0;
  return deflate && check && !dictionary;
}

bool DecodeRuleProgram(io::ZeroCopyInputStream *in, ExecutableMsg *program, size_t limit, Refusal *refusal) {
  program->Clear();
  if (refusal) *refusal = Refusal::kNone;
  InflateStream stream(in, limit);
  // A failure ends the stream as if it were the end, so the parse alone may
  // have accepted a prefix.
  const bool parsed = program->ParseFromZeroCopyStream(&stream);
  if (!parsed || stream.Failed()) {
    if (refusal) *refusal = stream.Refused();
    program->Clear();
    return false;
  }
  return true;
}

bool DecodeRuleProgram(const uint8_t *data, size_t size, ExecutableMsg *program, size_t limit, bool *tooLarge) {
  program->Clear();
  if (tooLarge) *tooLarge = false;
  if (size == 0) return true;
  // ArrayInputStream takes its size as an int, so anything larger is refused before the cast.
  if (size > kMaxProgramBytes) return false;
  io::ArrayInputStream bytes(data, static_cast<int>(size));
  Refusal refusal;
  const bool ok = DecodeRuleProgram(&bytes, program, limit, &refusal);
  if (tooLarge) *tooLarge = refusal == Refusal::kInflatedSize;
  return ok;
}

bool InflateRuleProgram(const uint8_t *data, size_t size, std::string *bytes, size_t limit) {
  bytes->clear();
  if (size == 0) return true;
  if (size > kMaxProgramBytes) return false;
  io::ArrayInputStream packed(data, static_cast<int>(size));
  InflateStream stream(&packed, limit);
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

std::string RefusalText(Refusal refusal) {
  const std::string limit = std::to_string(kMaxProgramBytes);
  switch (refusal) {
    case Refusal::kNoHeader:
      return "It starts with no gzip or zlib header.\n";
    case Refusal::kFileSize:
      return "It is larger than " + limit + " bytes, the protobuf limit.\n";
    case Refusal::kInflatedSize:
      return "It is larger than " + limit + " bytes once decompressed, the protobuf limit.\n";
    case Refusal::kNone:
      break;
  }
  return "";
}

Refusal FileSizeRefusal(int fd) {
  // Pipes, devices and a failed fstat pass this test; for them the stream's input limit applies
  // while reading.
  struct stat st;
  // A sparse file of many GiB costs nothing to make and minutes to read.
  const bool over = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxProgramBytes;
  return over ? Refusal::kFileSize : Refusal::kNone;
}

bool ReadRuleProgram(int fd, ExecutableMsg *program, Refusal *refusal) {
  program->Clear();
  const Refusal size = FileSizeRefusal(fd);
  if (refusal) *refusal = size;
  if (size != Refusal::kNone) return false;
  io::FileInputStream file(fd, kReadBlock);
  const bool ok = DecodeRuleProgram(&file, program, kMaxProgramBytes, refusal);
  // The file stream reports a read error as the end of input, so a read that fails at once could
  // otherwise decode as the empty program.
  if (file.GetErrno() != 0) {
    program->Clear();
    return false;
  }
  return ok;
}

size_t WriteFully(int fd, const char *data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, and the caller would see a stale one.
      if (n == 0) errno = ENOSPC;
      return done;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace flowforge
