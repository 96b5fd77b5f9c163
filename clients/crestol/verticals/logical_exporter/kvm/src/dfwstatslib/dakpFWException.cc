/*
 * Builds the message and return code of the library's exceptions. A constructor joins its
 * arguments into one text, through the bounded Format helper or by plain string concatenation, and
 * hands it with a fixed code to the base class's Set; just one CUnsupportedException overload
 * takes the code from its caller. Several classes share a code, so a handler that needs the exact
 * kind must catch the class and not compare retcode(). Nothing here checks the values: the
 * throwing code has already rejected them.
 */
#include "dakpFWException.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>

namespace DakpFirewall {

namespace {

// The 256-byte buffer of a formatted message.
__attribute__((format(printf, 1, 2))) std::string Format(const char *fmt, ...) {
  // Longer text is cut and not treated as an error: vsnprintf writes at most 255 characters and
  // the terminating NUL, so the conversion to std::string on return stays inside the buffer.
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Maps types 58 to 66 to the nine names in order, so 62 gives kNames[4], "tcp flags". Types
// outside that range give null, which the caller must test before printing. Adding or removing a
// name means changing the bounds as well.
const char *ProtocolSpecName(unsigned type) {
  static const char *const kNames[] = {"min protocol match placeholder",
                                       "tcp/udp port",
                                       "tcp/udp port range",
                                       "/tcp/udp port set",
                                       "tcp flags",
                                       "tcp options",
                                       "icmp type",
                                       "no state",
                                       "max protocol match placeholder"};
  return type >= 58 && type <= 66 ? kNames[type - 58] : nullptr;
}

}  // namespace

// Unsigned arguments are written with "%u": the same text as "%d" for every
// value below 2^31, and never a negative size or count above it.
CUnsupportedException::CUnsupportedException(int code, const std::string &text) { Set(text, code); }
// Code 7 is the default for this class; an int as first argument selects the overload above, which
// stores the caller's code.
CUnsupportedException::CUnsupportedException(const std::string &text) { Set(text, 7); }
// The number is joined on with no separator, so "type " and 5 give "type 5". Only the number goes
// through Format: the text is neither cut at 255 characters nor read as a format string.
CUnsupportedException::CUnsupportedException(const std::string &text, int n) { Set(text + Format("%d", n), 7); }
CUnsupportedException::CUnsupportedException(const std::string &text, unsigned n) { Set(text + Format("%u", n), 7); }
CUnsupportedException::CUnsupportedException(const std::string &a, const std::string &b) { Set(a + b, 7); }

CInvalidTimeoutException::CInvalidTimeoutException(const std::string &text) { Set("unrecognized timeout " + text, 56); }
CInvalidTimeoutException::CInvalidTimeoutException(unsigned id) { Set(Format("unrecognized timeout id %u", id), 56); }

CInvalidAddressException::CInvalidAddressException(const std::string &text) { Set(text, 33); }
CInvalidAddressException::CInvalidAddressException(const std::string &text, unsigned n) {
  // Unlike the CUnsupportedException overloads, this one puts a colon and a space before the
  // number: "bad mask" and 40 give "bad mask: 40".
  Set(text + Format(": %u", n), 33);
}

CInvalidAddrSetTypeException::CInvalidAddrSetTypeException(int type) {
  Set(Format("invalid addrset type: %d", type), 34);
}
CInvalidRuleActionException::CInvalidRuleActionException(unsigned action) {
  Set(Format("invalid rule action: %u", action), 35);
}
CInsufficientMsgBufException::CInsufficientMsgBufException(unsigned expected, unsigned got) {
  Set(Format("expect %u byte in message buffer, but only get %u bytes", expected, got), 9);
}
CInvalidEtherRangeException::CInvalidEtherRangeException(const std::string &text) { Set(text, 33); }

// The addresses must be in network byte order, as inet_ntop reads them. The buffers start as empty
// strings, so a failed conversion would print nothing rather than stray bytes.
CInvalidIPv4RangeException::CInvalidIPv4RangeException(in_addr low, in_addr high) {
  char a[INET_ADDRSTRLEN] = "";
  char b[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &low, a, sizeof a);
  inet_ntop(AF_INET, &high, b, sizeof b);
  Set(Format("invalid IPv4 range: %s - %s", a, b), 33);
}
// Two addresses of at most 45 characters and the 23 characters around them make 113, well inside
// Format's 255.
CInvalidIPv6RangeException::CInvalidIPv6RangeException(const in6_addr &low, const in6_addr &high) {
  char a[INET6_ADDRSTRLEN] = "";
  char b[INET6_ADDRSTRLEN] = "";
  inet_ntop(AF_INET6, &low, a, sizeof a);
  inet_ntop(AF_INET6, &high, b, sizeof b);
  Set(Format("invalid IPv6 range: %s - %s", a, b), 33);
}

CCannotOpenDevException::CCannotOpenDevException(const std::string &device, unsigned error) {
  Set(Format("cannot open device %s: %u", device.c_str(), error), 12);
}
CIoctlException::CIoctlException(const std::string &text) { Set(text, 19); }
CPortNotFoundException::CPortNotFoundException(const std::string &text) { Set(text, 21); }

CInvalidL4PortException::CInvalidL4PortException(unsigned port) { Set(Format("invalid TCP/UDP port: %u", port), 36); }
// A null pointer becomes an empty text; adding it to a std::string directly would be undefined
// behaviour.
CInvalidL4PortException::CInvalidL4PortException(const char *text) {
  Set(std::string("invalid TCP/UDP port: ") + (text ? text : ""), 36);
}
CInvalidL4PortException::CInvalidL4PortException(const std::string &text) { Set("invalid TCP/UDP port: " + text, 36); }
CInvalidL4PortRangeException::CInvalidL4PortRangeException(unsigned low, unsigned high) {
  Set(Format("invalid TCP/UDP port range: %u - %u", low, high), 36);
}
// Goes through Format, so a long text is cut, while the single-port string overload keeps it
// whole.
CInvalidL4PortRangeException::CInvalidL4PortRangeException(const std::string &text) {
  Set(Format("invalid TCP/UDP port range: %s", text.c_str()), 36);
}

CIntegerOverflowException::CIntegerOverflowException(const std::string &text, unsigned n) {
  Set(text + Format(": %u", n), 17);
}
COutOfMemoryException::COutOfMemoryException(unsigned size) {
  Set(Format("out of memory while trying to alloc %u bytes memory", size), 8);
}
CBufferTooSmallException::CBufferTooSmallException(unsigned size) {
  Set(Format("input buffer of %u bytes is too small", size), 9);
}
CCannotOpenFileException::CCannotOpenFileException(const std::string &name, const std::string &reason) {
  Set(name + " : " + reason, 12);
}
CCannotInitializeIOException::CCannotInitializeIOException(int channel) {
  Set(Format("cannot initialize IO channel: %d", channel), 10);
}
CUnknownProtocolSpecTypeException::CUnknownProtocolSpecTypeException(int type) {
  Set(Format("unknown protocol match type: %d", type), 41);
}
CUnknownMsgBufTypeException::CUnknownMsgBufTypeException(int type) {
  Set(Format("unknown message buffer type: %d", type), 3);
}
CUnknownIOTypeException::CUnknownIOTypeException(int type) { Set(Format("unknown IO channel type: %d", type), 15); }
CUnknownSocketTypeException::CUnknownSocketTypeException(int type) { Set(Format("unknown socket type: %d", type), 11); }
CTooManyL4PortException::CTooManyL4PortException(unsigned count) {
  Set(Format("too many TCP/UDP port: %u", count), 37);
}
CTooManyL4PortException::CTooManyL4PortException(const std::string &text) {
  Set(Format("too many TCP/UDP port: %s", text.c_str()), 37);
}
CInvalidRuleDirectionException::CInvalidRuleDirectionException(int direction) {
  Set(Format("invalid rule action id: %d", direction), 40);
}
CInvalidProtocolSpecDirException::CInvalidProtocolSpecDirException(int direction) {
  Set(Format("invalid protocol match dir (0-2): %d", direction), 41);
}
// The format pads to four digits and does not cut larger values: flags 2 print as 0x0002.
CInvalidTCPFlagsException::CInvalidTCPFlagsException(int flags) { Set(Format("invalid TCP flags: 0x%04x", flags), 38); }
// The fixed text takes 16 characters, so at most 239 characters of the oversized id reach the
// message.
CIDTooLongException::CIDTooLongException(const std::string &id) { Set(Format("id is too long: %s", id.c_str()), 32); }
CTCPOptionsTooLongException::CTCPOptionsTooLongException(int length) {
  Set(Format("TCP options is too long: %d", length), 39);
}
// A type outside the name table is named by its number.
CDuplicateProtocolSpecException::CDuplicateProtocolSpecException(unsigned specType) {
  // For type 62 the message ends in "match of tcp flags"; for 70, past the table, it ends in
  // "match of type 70".
  const char *name = ProtocolSpecName(specType);
  Set(name ? Format("duplicate definition of protocol match of %s", name)
           : Format("duplicate definition of protocol match of type %u", specType),
      41);
}
CSocketException::CSocketException(const std::string &text) { Set(text, 11); }
CIpfixPacketFullException::CIpfixPacketFullException() { Set("", 48); }
CInvalidInputDataException::CInvalidInputDataException(const std::string &text) { Set(text, 4); }
CUnknownIpfixTemplateTypeException::CUnknownIpfixTemplateTypeException(int type) {
  Set(Format("Unknown template: %d", type), 7);
}
CIpfixFWException::CIpfixFWException(const std::string &text) { Set(text, 6); }

}  // namespace DakpFirewall
