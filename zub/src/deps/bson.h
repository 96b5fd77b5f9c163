/*
 * The legacy 0.x BSON interface of the bus protocol: a document builder, its
 * finisher, a printer and an element iterator over raw documents.
 *
 * Programs build the headers documents they send and read the headers of the
 * records they receive with it. Every read of the iterator stays within the
 * document's own size (and within each embedded document's): an element that
 * does not fit ends the iteration as if the document ended there.
 */
#ifndef ZUB_DEPS_BSON_H
#define ZUB_DEPS_BSON_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BSON_OK 0
#define BSON_ERROR (-1)

/* Bits of bson.err. */
#define BSON_SIZE_OVERFLOW (1 << 0)    /* the document would outgrow 2 GiB */
#define BSON_ALREADY_FINISHED (1 << 4) /* an append after bson_finish() */
#define BSON_READ_ONLY (1 << 5)        /* an append to a view of foreign bytes */

typedef int bson_bool_t;

typedef enum {
  BSON_EOO = 0,
  BSON_DOUBLE = 1,
  BSON_STRING = 2,
  BSON_OBJECT = 3,
  BSON_ARRAY = 4,
  BSON_BINDATA = 5,
  BSON_UNDEFINED = 6,
  BSON_OID = 7,
  BSON_BOOL = 8,
  BSON_DATE = 9,
  BSON_NULL = 10,
  BSON_REGEX = 11,
  BSON_DBREF = 12,
  BSON_CODE = 13,
  BSON_SYMBOL = 14,
  BSON_CODEWSCOPE = 15,
  BSON_INT = 16,
  BSON_TIMESTAMP = 17,
  BSON_LONG = 18,
  BSON_MAXKEY = 127,
  BSON_MINKEY = 255
} bson_type;

/* Binary subtypes. */
enum {
  BSON_BIN_BINARY = 0,
  BSON_BIN_FUNC = 1,
  BSON_BIN_BINARY_OLD = 2,
  BSON_BIN_UUID = 3,
  BSON_BIN_MD5 = 5,
  BSON_BIN_USER = 0x80
};

/* A document: being built (owned storage, not finished), finished, or a
 * read-only view of bytes owned by someone else. */
typedef struct {
  char *data;   /* the document's bytes */
  char *cur;    /* where the next element goes */
  int dataSize; /* bytes allocated at data */
  bson_bool_t finished;
  int err; /* BSON_* bits above */
  char *errstr;
  bson_bool_t ownsData;
} bson;

/* A position in a document. 'end' bounds every read. */
typedef struct {
  const char *cur;
  bson_bool_t first;
  const char *end;
} bson_iterator;

/* Documents. */
bson *bson_create(void);
void bson_dispose(bson *b);
void bson_init(bson *b);
int bson_init_data(bson *b, char *data);
int bson_init_finished_data(bson *b, char *data);
int bson_finish(bson *b);
void bson_destroy(bson *b);
int bson_size(const bson *b);
const char *bson_data(const bson *b);
int bson_copy(bson *out, const bson *in);
void bson_print(const bson *b);
void bson_print_raw(const char *data, int depth);

/* Appending elements; each returns BSON_OK or BSON_ERROR. */
int bson_append_int(bson *b, const char *name, const int i);
int bson_append_long(bson *b, const char *name, const int64_t i);
int bson_append_double(bson *b, const char *name, const double d);
int bson_append_bool(bson *b, const char *name, const bson_bool_t v);
int bson_append_string(bson *b, const char *name, const char *str);
int bson_append_string_n(bson *b, const char *name, const char *str, int len);
int bson_append_binary(bson *b, const char *name, char type, const char *str, int len);
int bson_append_bson(bson *b, const char *name, const bson *sub);

/* Iterating. */
bson_iterator *bson_iterator_create(void);
void bson_iterator_dispose(bson_iterator *i);
void bson_iterator_init(bson_iterator *i, const bson *b);
void bson_iterator_from_buffer(bson_iterator *i, const char *buffer);
bson_type bson_iterator_more(const bson_iterator *i);
bson_type bson_iterator_next(bson_iterator *i);
bson_type bson_iterator_type(const bson_iterator *i);
const char *bson_iterator_key(const bson_iterator *i);
const char *bson_iterator_value(const bson_iterator *i);
double bson_iterator_double(const bson_iterator *i);
int bson_iterator_int(const bson_iterator *i);
int64_t bson_iterator_long(const bson_iterator *i);
bson_bool_t bson_iterator_bool(const bson_iterator *i);
const char *bson_iterator_string(const bson_iterator *i);
int bson_iterator_string_len(const bson_iterator *i);
int bson_iterator_bin_len(const bson_iterator *i);
char bson_iterator_bin_type(const bson_iterator *i);
const char *bson_iterator_bin_data(const bson_iterator *i);
void bson_iterator_subobject(const bson_iterator *i, bson *sub);
void bson_iterator_subiterator(const bson_iterator *i, bson_iterator *sub);

#ifdef __cplusplus
}
#endif

#endif
