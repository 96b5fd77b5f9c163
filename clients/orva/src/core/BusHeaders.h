// The bus headers of a received message: a BSON document from the agent,
// decoded without trusting any length in it.
#ifndef ORVA_CORE_BUS_HEADERS_H
#define ORVA_CORE_BUS_HEADERS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct BusHeaderElement {
  int type = 0;  // the BSON type number
  std::string key;
  std::string text;    // for strings (type 2)
  int64_t number = 0;  // for 64-bit integers (type 18)
};

struct BusHeaders {
  // Every element, in document order.
  std::vector<BusHeaderElement> elements;
  // The five headers orva reads; a repeated key keeps its last value.
  std::string typeId;
  std::string correlationId;
  std::string replyTo;
  std::string sessionId;
  std::string messageId;
};

// Decodes the document at 'data', of which at most 'avail' bytes may be
// read. Returns 0, or -1 when the document or any element does not fit what
// is left or is not well formed; 'out' then holds the elements before the
// fault. Pure: no logging, no allocation beyond 'out'.
int DecodeBusHeaders(const uint8_t *data, size_t avail, BusHeaders &out);

#endif
