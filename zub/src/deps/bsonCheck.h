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

/* A checked walk over a document, for readers that take each element's value
 * as they go: every element is checked once, on arrival, as
 * orvBsonCheckDocument would check it. */
typedef struct {
  const char *cur;
  const char *end;
} orvBsonWalk;

typedef struct {
  int type;          /* the element's type code (bson_type) */
  const char *key;   /* NUL-terminated, inside the document */
  size_t keyLen;     /* its length without the NUL */
  const char *value; /* the value's first byte; the whole value lies inside */
} orvBsonElement;

/* Starts a walk over the 'len' bytes at 'data'; returns 0, or -1 when its size
 * field is not 'len' or its last byte is not NUL. */
ZUB_BSON_HIDDEN int orvBsonWalkStart(orvBsonWalk *w, const char *data, size_t len);

/* Returns 1 with the next element in '*e', 0 once the walk has reached the
 * document's final NUL, or -1 (from then on) when an element does not fit
 * or an embedded document is broken. A walk that returned 0 checked exactly
 * what orvBsonCheckDocument checks. */
ZUB_BSON_HIDDEN int orvBsonWalkNext(orvBsonWalk *w, orvBsonElement *e);

/* Returns 1 when 'i' stopped at an element that did not fit its document. */
ZUB_BSON_HIDDEN int orvBsonIteratorFailed(const bson_iterator *i);

#ifdef __cplusplus
}
#endif

#endif
