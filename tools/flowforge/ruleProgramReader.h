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

// True when 'data' starts with a gzip header (1f 8b) or a valid zlib header
// (deflate method, window of at most 32 KiB, header check multiple of 31, no
// preset dictionary). Without that test a file in neither format would decode
// as zero bytes, the empty program.
bool HasCompressionHeader(const uint8_t *data, size_t size);

// Decompresses gzip members and zlib streams held in memory, one after
// another as the library's gzip stream does, and hands the bytes out as a
// stream, a chunk at a time. Unlike that stream it tells a clean end from
// damaged data, a stream cut short (its check trailer included) and output
// beyond 'limit': Failed(), and TooLarge() for the last.
class InflateStream : public google::protobuf::io::ZeroCopyInputStream {
 public:
  InflateStream(const uint8_t *data, size_t size, size_t limit);
  ~InflateStream() override;
  InflateStream(const InflateStream &) = delete;
  InflateStream &operator=(const InflateStream &) = delete;

  bool Next(const void **data, int *size) override;
  void BackUp(int count) override;
  bool Skip(int count) override;
  int64_t ByteCount() const override { return count_; }

  // True when the data were damaged, cut short or too large.
  bool Failed() const { return failed_; }
  // True when more than 'limit' bytes came out.
  bool TooLarge() const { return tooLarge_; }

 private:
  static constexpr size_t kChunk = 1 << 16;

  // Inflates the next chunk into the buffer; false at the end or a failure.
  bool Fill();

  z_stream z_{};
  bool init_ = false;
  bool failed_ = false;
  bool tooLarge_ = false;
  bool done_ = false;
  const uint8_t *in_;
  size_t left_;
  size_t limit_;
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

// Decompresses the rule program held in 'data' into '*bytes', with the
// header, damage and 'limit' checks of DecodeRuleProgram; the bytes are not
// parsed. Pure.
bool InflateRuleProgram(const uint8_t *data, size_t size, std::string *bytes, size_t limit = kMaxProgramBytes);

// Which bound refused an input, if one did.
enum class Bound {
  kNone,
  kFileSize,      // the file holds more than kMaxProgramBytes
  kInflatedSize,  // it decompresses to more than kMaxProgramBytes
};

// The diagnostic line that names the bound (empty for kNone).
std::string BoundText(Bound bound);

// Reads the whole file behind 'fd' into '*bytes', refusing more than
// kMaxProgramBytes: a regular file by its size before a byte is read,
// anything else as it is read. Returns false on a read error or an
// oversized file; '*bound', when given, tells the two apart.
bool ReadWholeFile(int fd, std::string *bytes, Bound *bound = nullptr);

// ReadWholeFile then DecodeRuleProgram; '*bound' as for either.
bool ReadRuleProgram(int fd, controller::virt::executable::ExecutableMsg *program, Bound *bound = nullptr);

// Writes all of 'size' bytes to 'fd', going on after short writes and EINTR.
// Returns the count written: 'size' on success; less on failure, with errno
// set (ENOSPC for a write that made no progress).
size_t WriteFully(int fd, const char *data, size_t size);

}  // namespace flowforge

#endif
