// Exceptions of the bus library. They are raised by value and caught by
// reference, and never leave the library's plain functions.
#ifndef ZUB_UTIL_ZUB_EXCEPTION_H
#define ZUB_UTIL_ZUB_EXCEPTION_H

#include <exception>
#include <string>

namespace OrvZub {

class ZubException : public std::exception {
 public:
  const char *what() const noexcept override = 0;

 protected:
  std::string _what;
};

class ZubLibException : public ZubException {};
class SocketException : public ZubException {};

class BsonException : public ZubException {
 public:
  explicit BsonException(const char *reason) : m_reason(reason) {}
  const char *what() const noexcept override { return m_reason; }

 private:
  const char *m_reason;
};

class RegistrySizeError : public ZubLibException {
 public:
  const char *what() const noexcept override { return "Number of allowed clients exceeded"; }
};

class ExistingSelect : public ZubLibException {
 public:
  const char *what() const noexcept override { return "Existing listener loop"; }
};

class NoRegistryError : public ZubLibException {
 public:
  const char *what() const noexcept override { return "Listener could not find a registry"; }
};

class SocketShutdown : public SocketException {
 public:
  const char *what() const noexcept override { return "SocketShutdown"; }
};

// A failed system call on a socket: "SocketError on sd <sd>, in <call>:
// <error text> (<errno>)".
class SocketError : public SocketException {
 public:
  SocketError(const char *func, int code, int sd);
  const char *what() const noexcept override { return whatStr.c_str(); }
  int GetCode() const { return errorCode; }

 private:
  const char *errorFunc;
  int errorCode;
  int errorSock;
  std::string whatStr;
};

}  // namespace OrvZub

#endif
