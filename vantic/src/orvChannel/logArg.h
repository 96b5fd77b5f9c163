// Positional log formatter: a format text with the placeholders "%1" to "%9"
// rendered with up to nine type-erased arguments. Stateless; any thread.
#ifndef VANTIC_ORVCHANNEL_LOGARG_H
#define VANTIC_ORVCHANNEL_LOGARG_H

#include <cstdint>
#include <string>

namespace ORVChannel {

// One argument of a log call: the value's 64 bits and the function that
// appends its text. Owns nothing: a text argument only points at the caller's
// characters, which outlive the log statement.
struct LogArg {
  typedef void (*Renderer)(std::string &out, const LogArg &arg);

  uint64_t value;
  Renderer renderer;

  static LogArg FromBool(bool v);
  static LogArg FromChar(char v);
  static LogArg FromInt(int32_t v);
  static LogArg FromUInt(uint32_t v);
  static LogArg FromLong(long v);
  static LogArg FromULong(unsigned long v);
  static LogArg FromLongLong(long long v);
  static LogArg FromULongLong(unsigned long long v);
  static LogArg FromFloat(float v);
  static LogArg FromDouble(double v);
  static LogArg FromPointer(const void *v);
  // 'v' must not be null.
  static LogArg FromCStr(const char *v);
  // Renders the characters up to the first NUL byte of 'v'.
  static LogArg FromString(const std::string &v);

  // Returns the rendering of 'arg' as a new string.
  static std::string ToString(const LogArg &arg);
};

// Appends 'format' to 'out' with "%N" replaced by args[N-1]. A placeholder
// beyond 'count' ends the text there; "%%" gives one "%"; a trailing "%" is
// dropped; "%" with any other character is copied as is.
void FormatLogArgs(std::string &out, const char *format, const LogArg *const *args, int count);

void FormatLogMessage_1arg(std::string &out, const char *format, const LogArg &a1);
void FormatLogMessage_2args(std::string &out, const char *format, const LogArg &a1, const LogArg &a2);
void FormatLogMessage_3args(std::string &out, const char *format, const LogArg &a1, const LogArg &a2, const LogArg &a3);
void FormatLogMessage_4args(std::string &out, const char *format, const LogArg &a1, const LogArg &a2, const LogArg &a3,
                            const LogArg &a4);
void FormatLogMessage_5args(std::string &out, const char *format, const LogArg &a1, const LogArg &a2, const LogArg &a3,
                            const LogArg &a4, const LogArg &a5);
void FormatLogMessage_6args(std::string &out, const char *format, const LogArg &a1, const LogArg &a2, const LogArg &a3,
                            const LogArg &a4, const LogArg &a5, const LogArg &a6);
void FormatLogMessage_7args(std::string &out, const char *format, const LogArg &a1, const LogArg &a2, const LogArg &a3,
                            const LogArg &a4, const LogArg &a5, const LogArg &a6, const LogArg &a7);
void FormatLogMessage_8args(std::string &out, const char *format, const LogArg &a1, const LogArg &a2, const LogArg &a3,
                            const LogArg &a4, const LogArg &a5, const LogArg &a6, const LogArg &a7, const LogArg &a8);
void FormatLogMessage_9args(std::string &out, const char *format, const LogArg &a1, const LogArg &a2, const LogArg &a3,
                            const LogArg &a4, const LogArg &a5, const LogArg &a6, const LogArg &a7, const LogArg &a8,
                            const LogArg &a9);

}  // namespace ORVChannel

#endif
