// Script output made fit for a log record while a file-server password may
// be in it. The upload script is outside this program and may print the
// password in any spelling: the document's, another JSON encoder's, a URL's,
// a Python repr, a shell word, or only part of it; or encode it, or a
// document that holds it, in a way no list of spellings foresees. Those
// are judged by their shape.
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
// run that can carry encoded bytes (encodedRuns.h) and decodes to a piece
// of kPieceBytes of a spelling replaced by a note of its length, the words
// around it kept; then every line that still holds a piece of
// kSecretPieceBytes of any spelling (the whole spelling when it is
// shorter) replaced by a note saying it was left out; these two again
// until neither finds anything (a note beside what stays may form a piece
// with it); then cut to 4 KiB.
std::string LogSafe(const std::string &text, const std::string &secret);

}  // namespace OrvSb

#endif
