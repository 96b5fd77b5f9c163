// The one error type that the support bundle client's threads and helpers
// raise: a message and the error number of the failed call (0 when none).
#ifndef SBUNDLE_COMMON_EXCEPTION_H
#define SBUNDLE_COMMON_EXCEPTION_H

#include <string>

namespace OrvSb {

class Exception {
 public:
  explicit Exception(std::string msg, int code = 0) : _msg(std::move(msg)), _code(code) {}
  virtual ~Exception() = default;

  const std::string &GetMsg() const { return _msg; }
  int GetCode() const { return _code; }

 private:
  std::string _msg;
  int _code;
};

}  // namespace OrvSb

#endif
