/*
 * Turns the raw bytes of a BSON headers document into a BusHeaders: the length frame is checked
 * first, because the iterator gets only a pointer and no bound, then one pass sorts the elements
 * into a local result.
 */
#include "busHeaders.h"

#include <cstring>

#include "bson.h"

namespace OrvSb {

bool ReadBusHeaders(const uint8_t *doc, size_t avail, BusHeaders &out) {
  if (!doc || avail < 5) {
    return false;
  }
  int32_t size;
  std::memcpy(&size, doc, 4);  // BSON lengths are little-endian, as is the host
  if (size < 5 || static_cast<size_t>(size) > avail || doc[size - 1] != 0) {
    return false;
  }
  BusHeaders h;
  bson_iterator it;
  bson_iterator_from_buffer(&it, reinterpret_cast<const char *>(doc));
  while (bson_iterator_more(&it)) {
    bson_type t = bson_iterator_next(&it);
    if (t == BSON_EOO) {
      break;
    }
    if (t == BSON_STRING) {
      std::string key = bson_iterator_key(&it);
      std::string value = bson_iterator_string(&it);
      if (key == "__TypeId__") {
        h.typeId = value;
      } else if (key == "amqp_correlationId") {
        h.correlationId = value;
      } else if (key == "amqp_replyTo") {
        h.replyTo = value;
      }
      // Moved last, once the named fields have their copies; a repeated key overwrites its field
      // but keeps each entry here.
      h.strings.emplace_back(std::move(key), std::move(value));
    } else if (t != BSON_LONG) {
      h.otherTypes.push_back(static_cast<int>(t));
    }
  }
  out = std::move(h);
  return true;
}

}  // namespace OrvSb
