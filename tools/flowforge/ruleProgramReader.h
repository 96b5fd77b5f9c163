// Reading of rule-program files: one serialized ExecutableMsg, compressed as a
// gzip member or a zlib stream. flowforge and blobtext read them the same way.
#ifndef TOOLS_FLOWFORGE_RULE_PROGRAM_READER_H
#define TOOLS_FLOWFORGE_RULE_PROGRAM_READER_H

#include <google/protobuf/io/zero_copy_stream.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "executable.pb.h"

namespace flowforge {

// The most decompressed bytes a program may hold: the default total-bytes
// limit of the library's coded input streams. Compressed files above it are
// refused as well.
extern const size_t kMaxProgramBytes;

// The bytes asked of the file at a time.
extern const int kReadBlock;

// True when 'data' starts with a gzip header (1f 8b) or a valid zlib header
// (deflate method, window of at most 32 KiB, header check multiple of 31, no
// preset dictionary). Without that test a file in neither format would decode
// as zero bytes, the empty program.
bool HasCompressionHeader(const uint8_t *data, size_t size);

// Why an input was refused, where the diagnostics name it.
enum class Refusal {
  kNone,
  kNoHeader,      // its first bytes are no gzip or zlib header
  kFileSize,      // the file holds more than kMaxProgramBytes
  kInflatedSize,  // it decompresses to more than kMaxProgramBytes
};

// Decompresses gzip members and zlib streams, one after another as the
// library's gzip stream does, from the compressed bytes 'in' hands out,
// and hands the bytes out as a stream, a chunk at a time: one chunk of
// each is held, whatever the input (a file, a pipe, a device). No bytes
// at all are the empty program. Unlike the library's stream it tells a
// clean end from input that starts with no gzip or zlib header (refused
// at its first two bytes), damaged data, a stream cut short (its check
// trailer included), more than 'inputLimit' bytes in and more than 'limit'
// out: Failed(), and Refused() for the missing header and the two bounds.
// 'in' is never backed up.
class InflateStream : public google::protobuf::io::ZeroCopyInputStream {
 public:
  InflateStream(google::protobuf::io::ZeroCopyInputStream *in, size_t limit, size_t inputLimit = kMaxProgramBytes);
  ~InflateStream() override;
  InflateStream(const InflateStream &) = delete;
  InflateStream &operator=(const InflateStream &) = delete;

  bool Next(const void **data, int *size) override;
  void BackUp(int count) override;
  bool Skip(int count) override;
  int64_t ByteCount() const override { return count_; }

  // True when the data were damaged, cut short or too large.
  bool Failed() const { return failed_; }
  // The header missing or the bound the data went past, if any.
  Refusal Refused() const { return refusal_; }
  // True when more than 'limit' bytes came out.
  bool TooLarge() const { return refusal_ == Refusal::kInflatedSize; }

 private:
  static constexpr size_t kChunk = 1 << 16;

  // Inflates the next chunk into the buffer; false at the end or a failure.
  bool Fill();
  // Hands the inflater the next piece of input; false at its end or past
  // 'inputLimit_'.
  bool Take();

  z_stream z_{};
  bool init_ = false;
  bool failed_ = false;
  Refusal refusal_ = Refusal::kNone;
  bool done_ = false;
  // At the end of a member (or before the first): the input may end here.
  bool memberEnd_ = true;
  google::protobuf::io::ZeroCopyInputStream *in_;
  size_t limit_;
  size_t inputLimit_;
  size_t taken_ = 0;
  uint8_t head_[2] = {};  // the first bytes, whatever pieces they came in
  size_t total_ = 0;
  std::vector<Bytef> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  int64_t count_ = 0;
};

// Decodes the rule program held in 'data' into '*program' (cleared first).
// Zero bytes are the empty program. Fails when the header is missing, the
// compressed data are damaged (as reported by the inflater), more than
// 'limit' bytes come out, or the bytes are not one complete ExecutableMsg
// with every required field; '*tooLarge', when given, tells the limit from
// the other failures. Pure: no I/O, no logging.
bool DecodeRuleProgram(const uint8_t *data, size_t size, controller::virt::executable::ExecutableMsg *program,
                       size_t limit = kMaxProgramBytes, bool *tooLarge = nullptr);

// The same from a stream of compressed bytes (see InflateStream), with no
// size of its own to check; '*refusal', when given, tells why it was
// refused. Pure.
bool DecodeRuleProgram(google::protobuf::io::ZeroCopyInputStream *in,
                       controller::virt::executable::ExecutableMsg *program, size_t limit = kMaxProgramBytes,
                       Refusal *refusal = nullptr);

// Decompresses the rule program held in 'data' into '*bytes', with the
// header, damage and 'limit' checks of DecodeRuleProgram; the bytes are not
// parsed. Pure.
bool InflateRuleProgram(const uint8_t *data, size_t size, std::string *bytes, size_t limit = kMaxProgramBytes);

// The diagnostic line that names the refusal (empty for kNone).
std::string RefusalText(Refusal refusal);

// Refusal::kFileSize when 'fd' is a regular file that holds more than
// kMaxProgramBytes: refused before a byte is read.
Refusal FileSizeRefusal(int fd);

// Reads the rule program from 'fd' as DecodeRuleProgram decodes it, one
// chunk at a time. Returns false on a read error or what DecodeRuleProgram
// refuses; '*refusal' as for it.
bool ReadRuleProgram(int fd, controller::virt::executable::ExecutableMsg *program, Refusal *refusal = nullptr);

// Writes all of 'size' bytes to 'fd', going on after short writes and EINTR.
// Returns the count written: 'size' on success; less on failure, with errno
// set (ENOSPC for a write that made no progress).
size_t WriteFully(int fd, const char *data, size_t size);

}  // namespace flowforge

#endif
