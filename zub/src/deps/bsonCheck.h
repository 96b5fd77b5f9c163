/*
 * Checks of untrusted BSON bytes, for the code that receives documents from a
 * peer. Not exported from the library.
 */
#ifndef ZUB_DEPS_BSON_CHECK_H
#define ZUB_DEPS_BSON_CHECK_H

#include <stddef.h>

#include "bson.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZUB_BSON_HIDDEN __attribute__((visibility("hidden")))

/* Returns 0 when the 'len' bytes at 'data' are one document whose own size is
 * 'len' and every element, string, binary value and embedded document of
 * which lies within it; otherwise -1. */
ZUB_BSON_HIDDEN int orvBsonCheckDocument(const char *data, size_t len);

/* Returns 1 when 'i' stopped at an element that did not fit its document. */
ZUB_BSON_HIDDEN int orvBsonIteratorFailed(const bson_iterator *i);

#ifdef __cplusplus
}
#endif

#endif
