// Every reply decoder over the same bytes: none may crash, and what they
// give must hold together (entries carry their fields, labels round-trip).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agg_note.h"
#include "replyParsers.h"

using namespace LogicalExporter;

// Feeds one input to each decoder in turn. A result that does not hold together ends in abort(),
// which the fuzzer reports as a crash; rejected input simply falls through to the return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  Issues issues;

  StatusMap status;
  ParsePortStatus(text, status, issues);
  // Runs on the map ParsePortStatus has just filled, so it also meets entries that are already
  // there.
  ParseControlStatus(text, "no id", status, issues);

  std::vector<MacEntry> macs;
  ParseMacTable(text, macs, issues);
  for (const auto &e : macs) {
    if (e.mac.empty() || e.vtepIp.empty() || e.vtepMac.empty()) {
      abort();
    }
  }
  std::vector<VtepEntry> vteps;
  ParseVtepTable(text, vteps, issues);
  for (const auto &e : vteps) {
    int32_t again = 0;
    // For a label of -7 the text is "-7", which has to parse back to -7.
    if (!ParseVtepLabel(std::to_string(e.label), again) || again != e.label || e.segmentId.empty()) {
      abort();
    }
  }
  std::string router, filter;
  ParseRouteTarget(text, router, filter);
  std::vector<RouteEntry> routes;
  ParseRoutes(text, filter, routes, issues);
  for (const auto &e : routes) {
    // An empty filter lets every network through, so only a non-empty one can be checked.
    if (!filter.empty() && e.network != filter) {
      abort();
    }
  }
  std::vector<ArpEntry> arps;
  ParseNeighbours(text, arps, issues);
  DecodeSoftwareStatus(data, size);

  agg_note note;
  if (agg_note_decode(data, size, &note)) {
    char key[AGG_KEY_TEXT_LEN + 1];
    agg_key_format(note.aggregation_key, key);
    if (key[AGG_KEY_TEXT_LEN] != '\0' || size < AGG_NOTE_MIN_LEN) {
      abort();
    }
    // Only the type and key are compared, since the input may be longer than the encoded note.
    uint8_t again[AGG_NOTE_LEN];
    agg_note back;
    agg_note_encode(&note, again);
    if (!agg_note_decode(again, sizeof again, &back) || back.counter_type != note.counter_type ||
        memcmp(back.aggregation_key, note.aggregation_key, sizeof back.aggregation_key) != 0) {
      abort();
    }
  }
  return 0;
}
