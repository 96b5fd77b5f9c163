// Drives the look at a held connection's first bytes with arbitrary ones
// (in a buffer of exactly their size, so a read past the end is caught): a
// whole request it finds lies within the bytes, ends with the closing
// brace, is found again alone, and is not whole a byte shorter.
#include <cstdint>
#include <vector>

#include "cli/cliRequestScan.h"
#include "fuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<char> bytes(data, data + size);
  size_t whole = Vantic::CliWholeRequestLength(bytes.data(), bytes.size());
  orvfuzz::Check(whole <= size);
  if (whole > 0) {
    orvfuzz::Check(bytes[whole - 1] == '}');
    std::vector<char> alone(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(whole));
    orvfuzz::Check(Vantic::CliWholeRequestLength(alone.data(), alone.size()) == whole);
    alone.pop_back();
    orvfuzz::Check(Vantic::CliWholeRequestLength(alone.data(), alone.size()) == 0);
  }
  return 0;
}
