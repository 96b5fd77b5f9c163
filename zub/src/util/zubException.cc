/*
 * Turns a failed socket call into a complete message at construction, so what() only returns it,
 * and logs an internal fault before abort() ends the process without unwinding.
 */
#include "zubException.h"

#include <cstdlib>
#include <cstring>

#include "zubLog.h"

namespace OrvZub {

SocketError::SocketError(const char *func, int code, int sd) : errorFunc(func), errorCode(code), errorSock(sd) {
  whatStr = "SocketError on sd " + std::to_string(errorSock) + ", in " + errorFunc + ": " + std::strerror(code) + " (" +
            std::to_string(code) + ")";
}

void InternalFault(const char *text, const char *file, int line) {
  orv::Logger(orv::LVL_ERROR).subcomp("zublib").tag("errorCode:ZUB-101").put("%s (%s:%d)", text, file, line);
  std::abort();
}

}  // namespace OrvZub
