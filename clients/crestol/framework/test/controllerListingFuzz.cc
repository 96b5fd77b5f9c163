// Fuzz entry for the controller listing reader: no crash, and every entry
// read has a non-empty upper-case status word.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "controllerListing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Crestol::ControllerStatusMap map;
  std::vector<Crestol::ListingIssue> issues;
  Crestol::ParseControllerListing(std::string(reinterpret_cast<const char *>(data), size), map, issues);
  for (const auto &e : map) {
    if (e.second.empty()) {
      std::abort();
    }
    for (char c : e.second) {
      if (std::islower(static_cast<unsigned char>(c))) {
        std::abort();
      }
    }
  }
  return 0;
}
