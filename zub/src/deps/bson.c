#include "bson.h"
#include "bsonCheck.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define INITIAL_BUFFER_SIZE 512 /* a whole bus record with a small payload */
#define GROWTH_HEADROOM 256
#define MAX_DEPTH 100 /* nesting accepted from a peer */
#define MAX_PRINT_DEPTH 32

/* Where an iterator rests once it has met an element that does not fit:
 * reads as an empty document, with room for the key and value pointers. */
static const char kStopped[8] = {0};
static char kEmptyDocument[5] = {5, 0, 0, 0, 0};

static int32_t ReadLE32(const char *p) {
  const unsigned char *u = (const unsigned char *)p;
  return (int32_t)((uint32_t)u[0] | (uint32_t)u[1] << 8 | (uint32_t)u[2] << 16 | (uint32_t)u[3] << 24);
}

static int64_t ReadLE64(const char *p) {
  const unsigned char *u = (const unsigned char *)p;
  uint64_t v = 0;
  int k;

  for (k = 7; k >= 0; k--) {
    v = v << 8 | u[k];
  }
  return (int64_t)v;
}

static double ReadDouble(const char *p) {
  int64_t bits = ReadLE64(p);
  double d;

  memcpy(&d, &bits, sizeof d);
  return d;
}

static void WriteLE32(char *p, int32_t v) {
  uint32_t u = (uint32_t)v;

  p[0] = (char)(u & 0xff);
  p[1] = (char)(u >> 8 & 0xff);
  p[2] = (char)(u >> 16 & 0xff);
  p[3] = (char)(u >> 24 & 0xff);
}

static void WriteLE64(char *p, int64_t v) {
  uint64_t u = (uint64_t)v;
  int k;

  for (k = 0; k < 8; k++) {
    p[k] = (char)(u >> (8 * k) & 0xff);
  }
}

static int CheckDocument(const char *data, size_t len, int depth);

/* Checks that a string value (int32 length including the NUL, the bytes, the
 * NUL) lies within 'room' bytes at 'v'; returns its size or -1. */
static long CheckStringValue(const char *v, size_t room) {
  int32_t l;

  if (room < 4) {
    return -1;
  }
  l = ReadLE32(v);
  if (l < 1 || (size_t)l > room - 4 || v[4 + l - 1] != 0) {
    return -1;
  }
  return 4 + (long)l;
}

/* Checks an embedded document of 'room' bytes at most; descends into it when
 * 'depth' is not negative. Returns its size or -1. */
static long CheckSubDocument(const char *v, size_t room, int depth) {
  int32_t l;

  if (room < 4) {
    return -1;
  }
  l = ReadLE32(v);
  if (l < 5 || (size_t)l > room) {
    return -1;
  }
  if (depth >= 0) {
    return CheckDocument(v, (size_t)l, depth + 1) == 0 ? l : -1;
  }
  return v[l - 1] == 0 ? l : -1;
}

/* Checks the element at 'p' (type byte, key, value) against 'end', the end
 * of its document, keeping room for the document's final NUL. Sets '*total'
 * to the element's length (and '*value', when given, to its value's first
 * byte) and returns 0, or returns -1. */
static int CheckElement(const char *p, const char *end, int depth, size_t *total, const char **value) {
  const char *keyEnd;
  const char *v;
  size_t room;
  long ds;

  if (p >= end - 1) {
    return -1;
  }
  keyEnd = memchr(p + 1, 0, (size_t)(end - (p + 1)));
  if (!keyEnd) {
    return -1;
  }
  v = keyEnd + 1;
  if (v >= end) {
    return -1;
  }
  room = (size_t)(end - v) - 1;

  switch ((unsigned char)*p) {
    case BSON_DOUBLE:
    case BSON_DATE:
    case BSON_TIMESTAMP:
    case BSON_LONG:
      ds = 8;
      break;
    case BSON_INT:
      ds = 4;
      break;
    case BSON_BOOL:
      ds = 1;
      break;
    case BSON_OID:
      ds = 12;
      break;
    case BSON_UNDEFINED:
    case BSON_NULL:
    case BSON_MAXKEY:
    case BSON_MINKEY:
      ds = 0;
      break;
    case BSON_STRING:
    case BSON_CODE:
    case BSON_SYMBOL:
      ds = CheckStringValue(v, room);
      break;
    case BSON_DBREF:
      ds = CheckStringValue(v, room);
      ds = (ds < 0 || (size_t)ds + 12 > room) ? -1 : ds + 12;
      break;
    case BSON_OBJECT:
    case BSON_ARRAY:
      ds = CheckSubDocument(v, room, depth);
      break;
    case BSON_BINDATA: {
      int32_t l;

      if (room < 5) {
        return -1;
      }
      l = ReadLE32(v);
      if (l < 0 || (size_t)l > room - 5) {
        return -1;
      }
      if ((unsigned char)v[4] == BSON_BIN_BINARY_OLD && (l < 4 || ReadLE32(v + 5) != l - 4)) {
        return -1;
      }
      ds = 5 + (long)l;
      break;
    }
    case BSON_REGEX: {
      const char *pattern = memchr(v, 0, room);
      const char *options = pattern ? memchr(pattern + 1, 0, room - (size_t)(pattern + 1 - v)) : NULL;

      if (!pattern || pattern + 1 >= v + room || !options) {
        return -1;
      }
      ds = options + 1 - v;
      break;
    }
    case BSON_CODEWSCOPE: {
      int32_t l;
      long sl;
      long scope;

      if (room < 4) {
        return -1;
      }
      l = ReadLE32(v);
      if (l < 14 || (size_t)l > room) {
        return -1;
      }
      sl = CheckStringValue(v + 4, (size_t)l - 4);
      if (sl < 0) {
        return -1;
      }
      scope = CheckSubDocument(v + 4 + sl, (size_t)l - 4 - (size_t)sl, depth);
      if (scope < 0 || 4 + sl + scope != l) {
        return -1;
      }
      ds = l;
      break;
    }
    default:
      return -1;
  }
  if (ds < 0 || (size_t)ds > room) {
    return -1;
  }
  *total = (size_t)(v - p) + (size_t)ds;
  if (value) {
    *value = v;
  }
  return 0;
}

static int CheckDocument(const char *data, size_t len, int depth) {
  const char *p;
  const char *end;

  if (depth > MAX_DEPTH || len < 5 || len > INT32_MAX || (size_t)ReadLE32(data) != len || data[len - 1] != 0) {
    return -1;
  }
  p = data + 4;
  end = data + len;
  while (p < end - 1) {
    size_t total;

    if (*p == 0 || CheckElement(p, end, depth, &total, NULL) != 0) {
      return -1;
    }
    p += total;
  }
  return 0;
}

int orvBsonCheckDocument(const char *data, size_t len) {
  if (!data) {
    return -1;
  }
  return CheckDocument(data, len, 0);
}

int orvBsonWalkStart(orvBsonWalk *w, const char *data, size_t len) {
  if (!data || len < 5 || len > INT32_MAX || (size_t)ReadLE32(data) != len || data[len - 1] != 0) {
    w->cur = w->end = NULL;
    return -1;
  }
  w->cur = data + 4;
  w->end = data + len;
  return 0;
}

int orvBsonWalkNext(orvBsonWalk *w, orvBsonElement *e) {
  size_t total;
  const char *p = w->cur;

  if (!p) {
    return -1;
  }
  if (p == w->end - 1) {
    return 0;
  }
  /* The same checks as CheckDocument's loop, embedded documents whole. */
  if (*p == 0 || CheckElement(p, w->end, 0, &total, &e->value) != 0) {
    w->cur = w->end = NULL;
    return -1;
  }
  e->type = (unsigned char)*p;
  e->key = p + 1;
  e->keyLen = (size_t)(e->value - e->key) - 1;
  w->cur = p + total;
  return 1;
}

/* ---- Iterator. ---- */

static void StopIterator(bson_iterator *i) {
  i->cur = kStopped;
  i->end = kStopped + 1;
}

/* Checks the element the iterator now rests on. A NUL type byte anywhere but
 * at the document's last byte is a broken document too. */
static void SettleIterator(bson_iterator *i) {
  size_t total;

  if (*i->cur == 0) {
    if (i->cur != i->end - 1) {
      StopIterator(i);
    }
    return;
  }
  if (CheckElement(i->cur, i->end, -1, &total, NULL) != 0) {
    StopIterator(i);
  }
}

/* Starts 'i' on the document at 'buf', which must lie below 'limit' when
 * 'limit' is given. */
static void StartIterator(bson_iterator *i, const char *buf, const char *limit) {
  int32_t size;

  i->first = 1;
  if (!buf) {
    StopIterator(i);
    return;
  }
  size = ReadLE32(buf);
  if (size < 5 || (limit && size > limit - buf) || buf[size - 1] != 0) {
    StopIterator(i);
    return;
  }
  i->cur = buf + 4;
  i->end = buf + size;
  SettleIterator(i);
}

int orvBsonIteratorFailed(const bson_iterator *i) { return i->cur == kStopped; }

/* Returns a new iterator for bson_iterator_init() or
 * bson_iterator_from_buffer(), or NULL; free it with bson_iterator_dispose(). */
bson_iterator *bson_iterator_create(void) {
  bson_iterator *i = malloc(sizeof *i);

  if (i) {
    StopIterator(i);
    i->first = 1;
  }
  return i;
}

void bson_iterator_dispose(bson_iterator *i) { free(i); }

/* Starts 'i' before the first element of 'b'. */
void bson_iterator_init(bson_iterator *i, const bson *b) { StartIterator(i, b ? b->data : NULL, NULL); }

/* Starts 'i' before the first element of the document at 'buffer'; the
 * document's own size bounds every later read. */
void bson_iterator_from_buffer(bson_iterator *i, const char *buffer) { StartIterator(i, buffer, NULL); }

/* Returns the type of the element 'i' rests on (BSON_EOO at the end). */
bson_type bson_iterator_more(const bson_iterator *i) { return (bson_type)(unsigned char)*i->cur; }

/* Moves to the next element (the first one on the first call) and returns
 * its type, BSON_EOO at the end or after an element that does not fit. */
bson_type bson_iterator_next(bson_iterator *i) {
  size_t total;

  if (i->first) {
    i->first = 0;
    return bson_iterator_more(i);
  }
  if (*i->cur == 0 || CheckElement(i->cur, i->end, -1, &total, NULL) != 0) {
    return BSON_EOO;
  }
  i->cur += total;
  SettleIterator(i);
  return bson_iterator_more(i);
}

bson_type bson_iterator_type(const bson_iterator *i) { return bson_iterator_more(i); }

/* Returns the current element's key ("" at the end). */
const char *bson_iterator_key(const bson_iterator *i) { return *i->cur ? i->cur + 1 : kStopped; }

/* Returns the first byte of the current element's value. */
const char *bson_iterator_value(const bson_iterator *i) {
  const char *key;

  if (!*i->cur) {
    return kStopped;
  }
  key = i->cur + 1;
  return key + strlen(key) + 1;
}

static double ClampToDouble(double d, double lo, double hi) {
  if (d != d) {
    return 0;
  }
  return d < lo ? lo : (d > hi ? hi : d);
}

/* Numeric readers convert between int, long and double elements and give 0
 * for any other type. */
double bson_iterator_double(const bson_iterator *i) {
  switch (bson_iterator_type(i)) {
    case BSON_DOUBLE:
      return ReadDouble(bson_iterator_value(i));
    case BSON_INT:
      return ReadLE32(bson_iterator_value(i));
    case BSON_LONG:
      return (double)ReadLE64(bson_iterator_value(i));
    default:
      return 0;
  }
}

int bson_iterator_int(const bson_iterator *i) {
  switch (bson_iterator_type(i)) {
    case BSON_INT:
      return ReadLE32(bson_iterator_value(i));
    case BSON_LONG:
      return (int)ReadLE64(bson_iterator_value(i));
    case BSON_DOUBLE:
      return (int)ClampToDouble(ReadDouble(bson_iterator_value(i)), INT_MIN, INT_MAX);
    default:
      return 0;
  }
}

int64_t bson_iterator_long(const bson_iterator *i) {
  switch (bson_iterator_type(i)) {
    case BSON_INT:
      return ReadLE32(bson_iterator_value(i));
    case BSON_LONG:
      return ReadLE64(bson_iterator_value(i));
    case BSON_DOUBLE: {
      /* The largest double below 2^63, so the conversion stays defined. */
      double d = ClampToDouble(ReadDouble(bson_iterator_value(i)), -9223372036854775808.0, 9223372036854774784.0);
      return (int64_t)d;
    }
    default:
      return 0;
  }
}

/* Returns the truth of a boolean or numeric element; false at the end and for
 * null, true for any other type. */
bson_bool_t bson_iterator_bool(const bson_iterator *i) {
  switch (bson_iterator_type(i)) {
    case BSON_BOOL:
      return bson_iterator_value(i)[0] != 0;
    case BSON_INT:
      return bson_iterator_int(i) != 0;
    case BSON_LONG:
      return bson_iterator_long(i) != 0;
    case BSON_DOUBLE:
      return bson_iterator_double(i) != 0;
    case BSON_EOO:
    case BSON_NULL:
      return 0;
    default:
      return 1;
  }
}

/* Returns the text of a string or symbol element (pointing into the
 * document), or "" for any other type. */
const char *bson_iterator_string(const bson_iterator *i) {
  switch (bson_iterator_type(i)) {
    case BSON_STRING:
    case BSON_SYMBOL:
      return bson_iterator_value(i) + 4;
    default:
      return "";
  }
}

/* Returns the stored length of a string, symbol or code element, counting
 * its NUL, or 0 for any other type. */
int bson_iterator_string_len(const bson_iterator *i) {
  switch (bson_iterator_type(i)) {
    case BSON_STRING:
    case BSON_SYMBOL:
    case BSON_CODE:
      return ReadLE32(bson_iterator_value(i));
    default:
      return 0;
  }
}

char bson_iterator_bin_type(const bson_iterator *i) {
  return bson_iterator_type(i) == BSON_BINDATA ? bson_iterator_value(i)[4] : 0;
}

/* Returns the byte count of a binary element's data, or 0. */
int bson_iterator_bin_len(const bson_iterator *i) {
  int32_t l;

  if (bson_iterator_type(i) != BSON_BINDATA) {
    return 0;
  }
  l = ReadLE32(bson_iterator_value(i));
  return (unsigned char)bson_iterator_bin_type(i) == BSON_BIN_BINARY_OLD ? l - 4 : l;
}

/* Returns the data of a binary element (pointing into the document), or
 * NULL for any other type. */
const char *bson_iterator_bin_data(const bson_iterator *i) {
  if (bson_iterator_type(i) != BSON_BINDATA) {
    return NULL;
  }
  return bson_iterator_value(i) + ((unsigned char)bson_iterator_bin_type(i) == BSON_BIN_BINARY_OLD ? 9 : 5);
}

/* Makes 'sub' a finished read-only view of the current embedded document or
 * array (an empty document for any other type); 'sub' does not own the bytes
 * and stays valid as long as they do. */
void bson_iterator_subobject(const bson_iterator *i, bson *sub) {
  bson_type t = bson_iterator_type(i);

  if (t == BSON_OBJECT || t == BSON_ARRAY) {
    bson_init_finished_data(sub, (char *)bson_iterator_value(i));
  } else {
    bson_init_finished_data(sub, kEmptyDocument);
  }
}

/* Starts 'sub' before the first element of the current embedded document or
 * array; 'sub' ends at once for any other type. */
void bson_iterator_subiterator(const bson_iterator *i, bson_iterator *sub) {
  bson_type t = bson_iterator_type(i);

  if (t == BSON_OBJECT || t == BSON_ARRAY) {
    StartIterator(sub, bson_iterator_value(i), i->end);
  } else {
    StopIterator(sub);
    sub->first = 1;
  }
}

/* ---- Documents. ---- */

/* Returns a new, uninitialised document object for bson_init(), or NULL;
 * free it with bson_destroy() and bson_dispose(). */
bson *bson_create(void) { return calloc(1, sizeof(bson)); }

void bson_dispose(bson *b) { free(b); }

/* Starts an empty document. When memory is short, 'b->data' stays NULL and
 * every append fails. */
void bson_init(bson *b) {
  memset(b, 0, sizeof *b);
  b->data = malloc(INITIAL_BUFFER_SIZE);
  if (!b->data) {
    return;
  }
  memset(b->data, 0, 4);
  b->dataSize = INITIAL_BUFFER_SIZE;
  b->cur = b->data + 4;
  b->ownsData = 1;
}

static void InitView(bson *b, char *data, bson_bool_t finished) {
  memset(b, 0, sizeof *b);
  b->data = data;
  b->finished = finished;
  if (data) {
    int32_t size = ReadLE32(data);

    b->dataSize = size > 0 ? size : 0;
    b->cur = data + b->dataSize;
  }
}

/* Makes 'b' a read-only view of the complete document at 'data', which the
 * caller keeps; 'b' is finished once bson_finish() has been called. */
int bson_init_data(bson *b, char *data) {
  InitView(b, data, 0);
  return data ? BSON_OK : BSON_ERROR;
}

/* Makes 'b' a finished read-only view of the document at 'data'. */
int bson_init_finished_data(bson *b, char *data) {
  InitView(b, data, 1);
  return data ? BSON_OK : BSON_ERROR;
}

/* Frees the bytes 'b' owns; a view's bytes stay with their owner. */
void bson_destroy(bson *b) {
  if (!b) {
    return;
  }
  if (b->ownsData) {
    free(b->data);
  }
  memset(b, 0, sizeof *b);
}

/* Returns the document's size in bytes: its size field once finished, the
 * bytes written so far while being built, 0 without storage. */
int bson_size(const bson *b) {
  if (!b || !b->data) {
    return 0;
  }
  if (b->finished || !b->ownsData) {
    return ReadLE32(b->data);
  }
  return (int)(b->cur - b->data);
}

const char *bson_data(const bson *b) { return b ? b->data : NULL; }

/* Closes the document: writes its final NUL and its size. Returns BSON_OK
 * (also when already finished) or BSON_ERROR. */
int bson_finish(bson *b) {
  int size;

  if (!b || !b->data) {
    return BSON_ERROR;
  }
  if (b->finished) {
    return BSON_OK;
  }
  if (!b->ownsData) {
    b->finished = 1;
    return BSON_OK;
  }
  if (b->cur - b->data >= b->dataSize) {
    char *grown = realloc(b->data, (size_t)b->dataSize + 1);

    if (!grown) {
      return BSON_ERROR;
    }
    b->cur = grown + (b->cur - b->data);
    b->data = grown;
    b->dataSize += 1;
  }
  *b->cur++ = 0;
  size = (int)(b->cur - b->data);
  WriteLE32(b->data, size);
  b->finished = 1;
  return BSON_OK;
}

/* Makes 'out' an owned, finished copy of the finished document 'in'. */
int bson_copy(bson *out, const bson *in) {
  int size;

  if (!out || !in || !in->finished || !in->data) {
    return BSON_ERROR;
  }
  size = bson_size(in);
  if (size < 5) {
    return BSON_ERROR;
  }
  memset(out, 0, sizeof *out);
  out->data = malloc((size_t)size);
  if (!out->data) {
    return BSON_ERROR;
  }
  memcpy(out->data, in->data, (size_t)size);
  out->dataSize = size;
  out->cur = out->data + size;
  out->finished = 1;
  out->ownsData = 1;
  return BSON_OK;
}

/* Makes room for 'n' more bytes (plus the final NUL). */
static int Reserve(bson *b, size_t n) {
  size_t used = (size_t)(b->cur - b->data);
  size_t want;
  char *grown;

  if (n > (size_t)INT_MAX - used - 1) {
    b->err |= BSON_SIZE_OVERFLOW;
    return BSON_ERROR;
  }
  want = used + n + 1;
  if (want <= (size_t)b->dataSize) {
    return BSON_OK;
  }
  /* Doubling, and past a large value some room for the small elements that
   * usually follow it, so that they do not move the whole document again. */
  if (want < (size_t)b->dataSize * 2 && (size_t)b->dataSize * 2 <= (size_t)INT_MAX) {
    want = (size_t)b->dataSize * 2;
  } else if (want <= (size_t)INT_MAX - GROWTH_HEADROOM) {
    want += GROWTH_HEADROOM;
  }
  grown = realloc(b->data, want);
  if (!grown) {
    return BSON_ERROR;
  }
  b->cur = grown + used;
  b->data = grown;
  b->dataSize = (int)want;
  return BSON_OK;
}

/* Writes the type byte and key of a new element with a value of 'size'
 * bytes to follow. */
static int AppendStart(bson *b, int type, const char *name, size_t size) {
  size_t keyLen;

  if (!b || !name || !b->data) {
    return BSON_ERROR;
  }
  if (b->finished && b->ownsData) {
    b->err |= BSON_ALREADY_FINISHED;
    return BSON_ERROR;
  }
  if (!b->ownsData) {
    b->err |= BSON_READ_ONLY;
    return BSON_ERROR;
  }
  keyLen = strlen(name) + 1;
  if (keyLen > (size_t)INT_MAX || Reserve(b, 1 + keyLen + size) != BSON_OK) {
    return BSON_ERROR;
  }
  *b->cur++ = (char)type;
  memcpy(b->cur, name, keyLen);
  b->cur += keyLen;
  return BSON_OK;
}

static void AppendBytes(bson *b, const void *p, size_t n) {
  if (n) {
    memcpy(b->cur, p, n);
    b->cur += n;
  }
}

int bson_append_int(bson *b, const char *name, const int i) {
  if (AppendStart(b, BSON_INT, name, 4) != BSON_OK) {
    return BSON_ERROR;
  }
  WriteLE32(b->cur, i);
  b->cur += 4;
  return BSON_OK;
}

int bson_append_long(bson *b, const char *name, const int64_t i) {
  if (AppendStart(b, BSON_LONG, name, 8) != BSON_OK) {
    return BSON_ERROR;
  }
  WriteLE64(b->cur, i);
  b->cur += 8;
  return BSON_OK;
}

int bson_append_double(bson *b, const char *name, const double d) {
  int64_t bits;

  if (AppendStart(b, BSON_DOUBLE, name, 8) != BSON_OK) {
    return BSON_ERROR;
  }
  memcpy(&bits, &d, sizeof bits);
  WriteLE64(b->cur, bits);
  b->cur += 8;
  return BSON_OK;
}

int bson_append_bool(bson *b, const char *name, const bson_bool_t v) {
  if (AppendStart(b, BSON_BOOL, name, 1) != BSON_OK) {
    return BSON_ERROR;
  }
  *b->cur++ = v ? 1 : 0;
  return BSON_OK;
}

/* Appends the 'len' bytes at 'str' as a string (a NUL is added). */
int bson_append_string_n(bson *b, const char *name, const char *str, int len) {
  if (!str || len < 0 || len == INT_MAX || AppendStart(b, BSON_STRING, name, 4 + (size_t)len + 1) != BSON_OK) {
    return BSON_ERROR;
  }
  WriteLE32(b->cur, len + 1);
  b->cur += 4;
  AppendBytes(b, str, (size_t)len);
  *b->cur++ = 0;
  return BSON_OK;
}

int bson_append_string(bson *b, const char *name, const char *str) {
  size_t len;

  if (!str) {
    return BSON_ERROR;
  }
  len = strlen(str);
  if (len >= (size_t)INT_MAX) {
    return BSON_ERROR;
  }
  return bson_append_string_n(b, name, str, (int)len);
}

/* Appends 'len' bytes of subtype 'type'; the old binary subtype 2 carries its
 * length a second time inside the value. */
int bson_append_binary(bson *b, const char *name, char type, const char *str, int len) {
  int old = (unsigned char)type == BSON_BIN_BINARY_OLD;

  if (len < 0 || (len > 0 && !str) || (old && len > INT_MAX - 4)) {
    return BSON_ERROR;
  }
  if (AppendStart(b, BSON_BINDATA, name, 5 + (old ? 4 : 0) + (size_t)len) != BSON_OK) {
    return BSON_ERROR;
  }
  WriteLE32(b->cur, old ? len + 4 : len);
  b->cur += 4;
  *b->cur++ = type;
  if (old) {
    WriteLE32(b->cur, len);
    b->cur += 4;
  }
  AppendBytes(b, str, (size_t)len);
  return BSON_OK;
}

/* Appends the finished document 'sub' as an embedded document. */
int bson_append_bson(bson *b, const char *name, const bson *sub) {
  int size;

  if (!sub || !sub->finished || !sub->data) {
    return BSON_ERROR;
  }
  size = bson_size(sub);
  if (size < 5 || AppendStart(b, BSON_OBJECT, name, (size_t)size) != BSON_OK) {
    return BSON_ERROR;
  }
  AppendBytes(b, sub->data, (size_t)size);
  return BSON_OK;
}

/* ---- Printing. ---- */

static void PrintRaw(const char *data, const char *limit, int depth) {
  bson_iterator i;
  int t;

  StartIterator(&i, data, limit);
  while (bson_iterator_next(&i)) {
    const char *v = bson_iterator_value(&i);

    for (t = 0; t <= depth; t++) {
      printf("\t");
    }
    printf("%s : %d \t ", bson_iterator_key(&i), (int)bson_iterator_type(&i));
    switch (bson_iterator_type(&i)) {
      case BSON_DOUBLE:
        printf("%f", bson_iterator_double(&i));
        break;
      case BSON_STRING:
        printf("%s", bson_iterator_string(&i));
        break;
      case BSON_SYMBOL:
        printf("SYMBOL: %s", bson_iterator_string(&i));
        break;
      case BSON_OID:
        for (t = 0; t < 12; t++) {
          printf("%02x", (unsigned char)v[t]);
        }
        break;
      case BSON_BOOL:
        printf("%s", bson_iterator_bool(&i) ? "true" : "false");
        break;
      case BSON_DATE:
        printf("%ld", (long)ReadLE64(v));
        break;
      case BSON_BINDATA:
        printf("BSON_BINDATA");
        break;
      case BSON_UNDEFINED:
        printf("BSON_UNDEFINED");
        break;
      case BSON_NULL:
        printf("BSON_NULL");
        break;
      case BSON_REGEX:
        printf("BSON_REGEX: %s", v);
        break;
      case BSON_CODE:
        printf("BSON_CODE: %s", v + 4);
        break;
      case BSON_CODEWSCOPE:
        printf("BSON_CODE_W_SCOPE: %s", v + 8);
        break;
      case BSON_INT:
        printf("%d", bson_iterator_int(&i));
        break;
      case BSON_LONG:
        printf("%lld", (long long)bson_iterator_long(&i));
        break;
      case BSON_TIMESTAMP:
        printf("i: %d, t: %d", ReadLE32(v), ReadLE32(v + 4));
        break;
      case BSON_OBJECT:
      case BSON_ARRAY:
        printf("\n");
        if (depth + 1 < MAX_PRINT_DEPTH) {
          PrintRaw(v, i.end, depth + 1);
        }
        break;
      default:
        fprintf(stderr, "can't print type : %d\n", (int)bson_iterator_type(&i));
    }
    printf("\n");
  }
}

/* Prints every element of the document at 'data' on standard output, one
 * line each ("key : type \t value"), indented by 'depth' + 1 tabs. */
void bson_print_raw(const char *data, int depth) { PrintRaw(data, NULL, depth); }

void bson_print(const bson *b) {
  if (b && b->data) {
    PrintRaw(b->data, NULL, 0);
  }
}
