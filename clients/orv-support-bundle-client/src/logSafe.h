// Text made fit for a log record while a file-server password may be in it.
// Only the client's own texts and the output of the collect script, which
// is never handed the password, are logged this way: the upload script's
// output, which may hold the password in any form, is kept out of the log
// altogether (uploadOutput.h).
#ifndef SBUNDLE_LOG_SAFE_H
#define SBUNDLE_LOG_SAFE_H

#include <cstddef>
#include <string>
#include <vector>

namespace OrvSb {

// The JSON string literal of 's' as the upload document writes it: a
// quotation mark, a backslash and control characters escaped, other bytes
// as they are.
std::string JsonString(const std::string &s);

// A piece of a spelling this long or longer is enough to drop a line.
constexpr size_t kSecretPieceBytes = 8;

// Every spelling of 'secret' this program can derive (the secret itself
// first), each once; empty for an empty secret. Non-ASCII text is read as
// UTF-8 where it is valid.
std::vector<std::string> SecretSpellings(const std::string &secret);

// 'text' with every spelling of the secret replaced by "****"; then every
// line that still holds a piece of kSecretPieceBytes of any spelling (the
// whole spelling when it is shorter) replaced by a note saying it was left
// out, again until nothing is found (a note beside what stays may form a
// piece with it); then cut to 4 KiB.
std::string LogSafe(const std::string &text, const std::string &secret);

}  // namespace OrvSb

#endif
