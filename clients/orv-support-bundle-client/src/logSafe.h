// Script output made fit for a log record while a file-server password may
// be in it. The upload script is outside this program and may print the
// password in any spelling: the document's, another JSON encoder's, a URL's,
// a Python repr, a shell word, HTTP basic authentication's base64 of
// "user:password", hexadecimal, or only part of it.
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

// The spellings a script gets by encoding the secret's bytes: base64 of the
// secret and of "user:secret" (an Authorization: Basic header), and the
// hexadecimal of each of the two in lower and upper case; each once, none
// that SecretSpellings gives. Empty for an empty secret.
std::vector<std::string> EncodedSpellings(const std::string &secret, const std::string &user);

// 'text' with every spelling of the secret replaced by "****"; then every
// line that holds an encoded spelling, or still holds a piece of
// kSecretPieceBytes of any spelling (the whole spelling when it is
// shorter), replaced by a note saying it was left out; then cut to 4 KiB.
// 'user' is the user name that goes with the secret.
std::string LogSafe(const std::string &text, const std::string &secret, const std::string &user = "");

}  // namespace OrvSb

#endif
