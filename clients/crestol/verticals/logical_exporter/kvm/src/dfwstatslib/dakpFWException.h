// The firewall statistics library's exceptions: a message and a return
// code, one class per kind of error. The return codes are the numbers the
// data-path access returns; formatted messages hold at most 255 characters.
#ifndef DFWSTATSLIB_DAKP_FW_EXCEPTION_H
#define DFWSTATSLIB_DAKP_FW_EXCEPTION_H

#include <netinet/in.h>

#include <exception>
#include <string>

namespace DakpFirewall {

// Common base, so one handler for CDakpFWException & catches all the classes below and can read
// retcode(), while a handler for std::exception & sees just the text. The classes below derive
// from it directly and not from each other.
class CDakpFWException : public std::exception {
 public:
  CDakpFWException() = default;
  // Keeps the default code 5; a different code needs a derived class, as Set is protected.
  explicit CDakpFWException(const std::string &message) : mMessage(message) {}
  // Declaring this means there is no implicit move constructor, so moving an exception copies its
  // string.
  CDakpFWException(const CDakpFWException &) = default;
  ~CDakpFWException() override = default;
  // Points into the object's own string: valid while the exception lives, so text needed after the
  // handler must be copied.
  const char *what() const noexcept override { return mMessage.c_str(); }
  virtual int retcode() const { return mRetCode; }

 protected:
  // Derived constructors start from the default and then set both.
  void Set(const std::string &message, int retcode) {
    mMessage = message;
    mRetCode = retcode;
  }

 private:
  std::string mMessage;
  // None of the fixed codes set by the derived constructors is 5, so 5 points to a plain
  // CDakpFWException or to a code a caller passed to CUnsupportedException.
  int mRetCode = 5;
};

// A class whose constructors only set message and return code.
#define DAKP_FW_EXCEPTION_CLASS(Name, ...) \
  class Name : public CDakpFWException {   \
   public:                                 \
    __VA_ARGS__                            \
    Name(const Name &) = default;          \
    ~Name() override = default;            \
  }

// The semicolons inside the parentheses end constructor declarations, the one after them ends the
// class. The number overloads are int and unsigned: a wider argument, such as size_t, converts
// equally well to both and must be cast, or the call is ambiguous.
DAKP_FW_EXCEPTION_CLASS(CUnsupportedException, CUnsupportedException(int code, const std::string &text);
                        explicit CUnsupportedException(const std::string &text);
                        CUnsupportedException(const std::string &text, int n);
                        CUnsupportedException(const std::string &text, unsigned n);
                        CUnsupportedException(const std::string &a, const std::string &b););
DAKP_FW_EXCEPTION_CLASS(CInvalidTimeoutException, explicit CInvalidTimeoutException(const std::string &text);
                        explicit CInvalidTimeoutException(unsigned id););
// Code 33 is shared with the Ether, IPv4 and IPv6 range classes below, so retcode() alone cannot
// tell them apart.
DAKP_FW_EXCEPTION_CLASS(CInvalidAddressException, explicit CInvalidAddressException(const std::string &text);
                        CInvalidAddressException(const std::string &text, unsigned n););
DAKP_FW_EXCEPTION_CLASS(CInvalidAddrSetTypeException, explicit CInvalidAddrSetTypeException(int type););
DAKP_FW_EXCEPTION_CLASS(CInvalidRuleActionException, explicit CInvalidRuleActionException(unsigned action););
DAKP_FW_EXCEPTION_CLASS(CInsufficientMsgBufException, CInsufficientMsgBufException(unsigned expected, unsigned got););
DAKP_FW_EXCEPTION_CLASS(CInvalidEtherRangeException, explicit CInvalidEtherRangeException(const std::string &text););
// Prints the two ends as given; whether low is above high is for the throwing code to check.
DAKP_FW_EXCEPTION_CLASS(CInvalidIPv4RangeException, CInvalidIPv4RangeException(in_addr low, in_addr high););
DAKP_FW_EXCEPTION_CLASS(CInvalidIPv6RangeException,
                        CInvalidIPv6RangeException(const in6_addr &low, const in6_addr &high););
DAKP_FW_EXCEPTION_CLASS(CCannotOpenDevException, CCannotOpenDevException(const std::string &device, unsigned error););
DAKP_FW_EXCEPTION_CLASS(CIoctlException, explicit CIoctlException(const std::string &text););
DAKP_FW_EXCEPTION_CLASS(CPortNotFoundException, explicit CPortNotFoundException(const std::string &text););
// A literal 0 converts equally well to unsigned and const char *, so the call is ambiguous and
// does not compile; write 0u for port 0.
DAKP_FW_EXCEPTION_CLASS(CInvalidL4PortException, explicit CInvalidL4PortException(unsigned port);
                        explicit CInvalidL4PortException(const char *text);
                        explicit CInvalidL4PortException(const std::string &text););
// Not derived from CInvalidL4PortException: a handler for that class misses range errors, though
// both carry code 36.
DAKP_FW_EXCEPTION_CLASS(CInvalidL4PortRangeException, CInvalidL4PortRangeException(unsigned low, unsigned high);
                        explicit CInvalidL4PortRangeException(const std::string &text););
DAKP_FW_EXCEPTION_CLASS(CIntegerOverflowException, CIntegerOverflowException(const std::string &text, unsigned n););
// Not a std::bad_alloc, so handlers for that type miss it. CDakpFilterTable::Instance throws it.
DAKP_FW_EXCEPTION_CLASS(COutOfMemoryException, explicit COutOfMemoryException(unsigned size););
DAKP_FW_EXCEPTION_CLASS(CBufferTooSmallException, explicit CBufferTooSmallException(unsigned size););
DAKP_FW_EXCEPTION_CLASS(CCannotOpenFileException,
                        CCannotOpenFileException(const std::string &name, const std::string &reason););
DAKP_FW_EXCEPTION_CLASS(CCannotInitializeIOException, explicit CCannotInitializeIOException(int channel););
// Code 41 also belongs to CInvalidProtocolSpecDirException and CDuplicateProtocolSpecException.
DAKP_FW_EXCEPTION_CLASS(CUnknownProtocolSpecTypeException, explicit CUnknownProtocolSpecTypeException(int type););
DAKP_FW_EXCEPTION_CLASS(CUnknownMsgBufTypeException, explicit CUnknownMsgBufTypeException(int type););
DAKP_FW_EXCEPTION_CLASS(CUnknownIOTypeException, explicit CUnknownIOTypeException(int type););
DAKP_FW_EXCEPTION_CLASS(CUnknownSocketTypeException, explicit CUnknownSocketTypeException(int type););
DAKP_FW_EXCEPTION_CLASS(CTooManyL4PortException, explicit CTooManyL4PortException(unsigned count);
                        explicit CTooManyL4PortException(const std::string &text););
DAKP_FW_EXCEPTION_CLASS(CInvalidRuleDirectionException, explicit CInvalidRuleDirectionException(int direction););
DAKP_FW_EXCEPTION_CLASS(CInvalidProtocolSpecDirException, explicit CInvalidProtocolSpecDirException(int direction););
DAKP_FW_EXCEPTION_CLASS(CInvalidTCPFlagsException, explicit CInvalidTCPFlagsException(int flags););
DAKP_FW_EXCEPTION_CLASS(CIDTooLongException, explicit CIDTooLongException(const std::string &id););
DAKP_FW_EXCEPTION_CLASS(CTCPOptionsTooLongException, explicit CTCPOptionsTooLongException(int length););
DAKP_FW_EXCEPTION_CLASS(CDuplicateProtocolSpecException, explicit CDuplicateProtocolSpecException(unsigned specType););
DAKP_FW_EXCEPTION_CLASS(CSocketException, explicit CSocketException(const std::string &text););
// Takes no details; handlers recognise it by its class or by code 48.
DAKP_FW_EXCEPTION_CLASS(CIpfixPacketFullException, CIpfixPacketFullException(););
DAKP_FW_EXCEPTION_CLASS(CInvalidInputDataException, explicit CInvalidInputDataException(const std::string &text););
// Carries code 7, the same as the default of CUnsupportedException.
DAKP_FW_EXCEPTION_CLASS(CUnknownIpfixTemplateTypeException, explicit CUnknownIpfixTemplateTypeException(int type););
DAKP_FW_EXCEPTION_CLASS(CIpfixFWException, explicit CIpfixFWException(const std::string &text););

#undef DAKP_FW_EXCEPTION_CLASS

}  // namespace DakpFirewall

#endif
