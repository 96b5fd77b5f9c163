// How much of a client's first bytes make one whole request, read from a
// copy of what waits in the socket (taken with MSG_PEEK, so the request
// stays there for the JSON-RPC reader): a held connection whose request is
// already whole and small can be told from one whose request is still
// arriving, or never ends, without reading it.
#ifndef VANTIC_CLI_CLIREQUESTSCAN_H
#define VANTIC_CLI_CLIREQUESTSCAN_H

#include <cstddef>

namespace Vantic {

// The bytes a held connection's request is looked at through: more than
// any command's whole request with its arguments.
const size_t kCliSmallRequestBytes = 8192;

// The length of the JSON object that 'bytes' begin with (after white
// space), up to its closing brace, when all of it lies within 'length';
// 0 when it does not end there or the bytes begin with anything but an
// object. Only the nesting of brackets and the strings are followed: what
// the object holds is the JSON-RPC reader's to judge.
size_t CliWholeRequestLength(const char *bytes, size_t length);

}  // namespace Vantic

#endif
