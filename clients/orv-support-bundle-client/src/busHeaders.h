// The AMQP-style headers of a received bus record, read from the raw BSON
// bytes of its "amqp_headers" document.
#ifndef SBUNDLE_BUS_HEADERS_H
#define SBUNDLE_BUS_HEADERS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace OrvSb {

struct BusHeaders {
  std::string typeId;
  std::string correlationId;
  std::string replyTo;
  // Every string element in document order, for the verbose log.
  std::vector<std::pair<std::string, std::string>> strings;
  // Types of the elements that are neither strings nor 64-bit integers.
  std::vector<int> otherTypes;
};

// Reads the headers document at 'doc', of which 'avail' bytes may be read.
// Returns false, with 'out' untouched, when the document's own length does
// not fit in 'avail' or it does not end with its terminating zero; a
// truncated element ends the reading as if the document ended there.
bool ReadBusHeaders(const uint8_t *doc, size_t avail, BusHeaders &out);

}  // namespace OrvSb

#endif
