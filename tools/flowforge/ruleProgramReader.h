// Reading of rule-program files: one serialized ExecutableMsg, compressed as a
// gzip member or a zlib stream. flowforge and blobtext read them the same way.
#ifndef TOOLS_FLOWFORGE_RULE_PROGRAM_READER_H
#define TOOLS_FLOWFORGE_RULE_PROGRAM_READER_H

#include <cstddef>
#include <cstdint>
#include <string>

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

// Decodes the rule program held in 'data' into '*program' (cleared first).
// Zero bytes are the empty program. Fails when the header is missing, the
// compressed data are damaged (as reported by the inflater), more than
// 'limit' bytes come out, or the bytes are not one complete ExecutableMsg
// with every required field. Pure: no I/O, no logging.
bool DecodeRuleProgram(const uint8_t *data, size_t size, controller::virt::executable::ExecutableMsg *program,
                       size_t limit = kMaxProgramBytes);

// Decompresses the rule program held in 'data' into '*bytes', with the
// header, damage and 'limit' checks of DecodeRuleProgram; the bytes are not
// parsed. Pure.
bool InflateRuleProgram(const uint8_t *data, size_t size, std::string *bytes, size_t limit = kMaxProgramBytes);

// Reads the whole file behind 'fd' into '*bytes', refusing more than
// kMaxProgramBytes. Returns false on a read error or an oversized file.
bool ReadWholeFile(int fd, std::string *bytes);

// ReadWholeFile then DecodeRuleProgram.
bool ReadRuleProgram(int fd, controller::virt::executable::ExecutableMsg *program);

// Writes all of 'size' bytes to 'fd', going on after short writes and EINTR.
// Returns the count written: 'size' on success; less on failure, with errno
// set (ENOSPC for a write that made no progress).
size_t WriteFully(int fd, const char *data, size_t size);

}  // namespace flowforge

#endif
