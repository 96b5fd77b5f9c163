// An output stream for the offline-tool benchmarks that counts what it is
// given and keeps nothing, so printing is measured without a sink's cost.
#ifndef BENCH_TOOLS_BENCH_COMMON_H
#define BENCH_TOOLS_BENCH_COMMON_H

#include <streambuf>

namespace toolbench {

class NullBuf : public std::streambuf {
 public:
  size_t bytes = 0;

 protected:
  std::streamsize xsputn(const char *, std::streamsize n) override {
    bytes += static_cast<size_t>(n);
    return n;
  }
  int overflow(int c) override {
    ++bytes;
    return c;
  }
};

}  // namespace toolbench

#endif
