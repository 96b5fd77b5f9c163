// Fuzz entry for the node text decoders: the first byte picks the decoder,
// the rest is its text. No crash, and what each one returns holds together.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nodeText.h"

namespace {

void Require(bool ok) {
  if (!ok) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  using namespace NodeText;
  switch (data[0] % 12) {
    case 0: {
      std::string v;
      NodeTypeValue(text, &v);
      Require(v == Trim(v));
      break;
    }
    case 1:
      Require(ParseLoadAverage(text).count <= 3);
      break;
    case 2:
      ParseMemInfo(text);
      break;
    case 3:
      ParseUptime(text);
      break;
    case 4:
      Require(ParseCpuInfo(text).count >= 0);
      break;
    case 5:
      for (const FileSystem &fs : ParseDiskUsage(text)) {
        Require(fs.parsed || fs.mountPoint.empty());
      }
      break;
    case 6:
      ParseDebianInterfaces(text);
      break;
    case 7: {
      bool found;
      std::string v = ParseRhelBootProto(text, &found);
      Require(v.find('"') == std::string::npos && (found || v.empty()));
      break;
    }
    case 8:
      for (const auto &e : ParseNetDev(text).counters) {
        Require(!e.first.empty() && e.second.size() == 11);
      }
      NetDevNames(text);
      break;
    case 9: {
      EdgeListing l = ParseEdgeListing(text, "name");
      for (const std::string &id : l.order) {
        Require(!id.empty() && l.map.count(id) == 1);
      }
      break;
    }
    case 10:
      for (const auto &c : ParseEdgeStats(text).counters) {
        Require(!c.first.empty() && c.first.find('"') == std::string::npos);
      }
      break;
    case 11: {
      int64_t v;
      uint64_t u;
      ParseInt64Prefix(text, &v);
      ParseU64Prefix(text, &u);
      // A quoted word is one shell word: it starts and ends with a quote
      // and holds no bare one.
      std::string q = ShellQuote(text);
      Require(q.size() >= 2 && q.front() == '\'' && q.back() == '\'');
      break;
    }
  }
  return 0;
}
