// The 0.x BSON interface and the library's wrappers over it.
#include "bson.h"
#include "zubBson.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the document's bytes out, as many as bson_size reports, so tests can compare whole
// documents by value and the result outlives bson_destroy.
Bytes Data(const bson &b) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(bson_data(&b));
  return Bytes(p, p + bson_size(&b));
}

// A document from its element bytes: size prefix and final NUL added.
Bytes Doc(const Bytes &elements) {
  // Sized once and filled: growing a 4-byte vector by insert trips GCC
  // 12's bounds analysis at -O2.
  uint32_t size = static_cast<uint32_t>(elements.size() + 5);
  // The size counts 4 prefix bytes, the elements and 1 final byte. Filling with zeros supplies
  // that final NUL, because the copy below stops one byte before the end.
  Bytes d(size, 0);
  for (int i = 0; i < 4; ++i) {
    // BSON sizes are little-endian: 7 element bytes give a size of 12, stored as 0c 00 00 00.
    d[i] = static_cast<uint8_t>(size >> (8 * i));
  }
  std::copy(elements.begin(), elements.end(), d.begin() + 4);
  return d;
}

TEST(Bson, EncodesEachElementTypeAsPublished) {
  // This comes to 14 bytes: 9 for the element (type, "t" and NUL, a 4-byte length, "x" and NUL)
  // plus 5 for size and terminator. That is the 14 that follows the key 'h' below.
  bson sub;
  bson_init(&sub);
  bson_append_string(&sub, "t", "x");
  bson_finish(&sub);

  bson b;
  bson_init(&b);
  EXPECT_EQ(BSON_OK, bson_append_int(&b, "i", -2));
  EXPECT_EQ(BSON_OK, bson_append_long(&b, "l", 0x0102030405060708LL));
  EXPECT_EQ(BSON_OK, bson_append_double(&b, "d", 1.0));
  EXPECT_EQ(BSON_OK, bson_append_bool(&b, "b", 1));
  EXPECT_EQ(BSON_OK, bson_append_string(&b, "s", "ab"));
  EXPECT_EQ(BSON_OK, bson_append_binary(&b, "p", BSON_BIN_BINARY, "\x01\x02", 2));
  // The old binary subtype carries its length twice. One data byte gives an outer length of 5,
  // then the subtype 0x02, then an inner length of 1, then the byte itself.
  EXPECT_EQ(BSON_OK, bson_append_binary(&b, "o", BSON_BIN_BINARY_OLD, "\x03", 1));
  EXPECT_EQ(BSON_OK, bson_append_bson(&b, "h", &sub));
  EXPECT_EQ(BSON_OK, bson_finish(&b));

  // Numbers are little-endian, so -2 is fe ff ff ff and 1.0 ends in f0 3f. A string's length
  // counts its NUL, so "ab" has 3, while a plain binary's length counts only its data and leaves
  // out the subtype byte.
  Bytes expected = Doc({
      0x10, 'i',  0,   0xfe, 0xff, 0xff, 0xff, 0x12, 'l',  0,   8,    7,    6,    5,   4, 3, 2, 1,   0x01, 'd', 0,
      0,    0,    0,   0,    0,    0,    0xf0, 0x3f, 0x08, 'b', 0,    1,    0x02, 's', 0, 3, 0, 0,   0,    'a', 'b',
      0,    0x05, 'p', 0,    2,    0,    0,    0,    0x00, 1,   2,    0x05, 'o',  0,   5, 0, 0, 0,   0x02, 1,   0,
      0,    0,    3,   0x03, 'h',  0,    14,   0,    0,    0,   0x02, 't',  0,    2,   0, 0, 0, 'x', 0,    0,
  });
  EXPECT_EQ(expected, Data(b));
  bson_destroy(&b);
  bson_destroy(&sub);
}

TEST(Bson, FinishCopyAndViews) {
  bson b;
  bson_init(&b);
  bson_append_int(&b, "a", 1);
  // 4 bytes of size prefix and 7 of element (type, "a" and NUL, a 4-byte int). The terminator is
  // added by bson_finish, which brings the total to 12.
  EXPECT_EQ(11, bson_size(&b)) << "bytes so far while unfinished";
  bson_finish(&b);
  // A second finish succeeds and must not add another terminator; the size check that follows
  // would show 13 if it did.
  EXPECT_EQ(BSON_OK, bson_finish(&b));
  EXPECT_EQ(12, bson_size(&b));
  EXPECT_EQ(BSON_ERROR, bson_append_int(&b, "b", 2));
  // err is a set of bits, so the flag is tested with a mask and not by equality.
  EXPECT_TRUE(b.err & BSON_ALREADY_FINISHED);

  bson unfinished;
  // Initialised but never finished, so it has no terminator yet. Both copying it and embedding it
  // must be refused; the same copy variable then takes a good copy.
  bson_init(&unfinished);
  bson copy;
  EXPECT_EQ(BSON_ERROR, bson_copy(&copy, &unfinished));
  EXPECT_EQ(BSON_ERROR, bson_append_bson(&b, "u", &unfinished));
  ASSERT_EQ(BSON_OK, bson_copy(&copy, &b));
  EXPECT_EQ(Data(b), Data(copy));
  // Different buffers show that the copy is deep, which is why copy and b are each destroyed at
  // the end.
  EXPECT_NE(bson_data(&b), bson_data(&copy));

  // A view reads foreign bytes, refuses appends and frees nothing.
  bson view;
  bson_init_finished_data(&view, const_cast<char *>(bson_data(&b)));
  EXPECT_EQ(12, bson_size(&view));
  EXPECT_EQ(BSON_ERROR, bson_append_int(&view, "c", 3));
  // The view is destroyed while b is still in use. If that released the bytes, b would be left
  // with a dangling buffer and the destroy at the end would free it twice.
  bson_destroy(&view);
  EXPECT_EQ(12, bson_size(&b));

  bson *created = bson_create();
  bson_init(created);
  bson_append_string(created, "k", "v");
  bson_finish(created);
  EXPECT_EQ(14, bson_size(created));
  // A document from bson_create needs both calls in this order: first its contents are released,
  // then the struct that holds them.
  bson_destroy(created);
  bson_dispose(created);

  bson_destroy(&copy);
  bson_destroy(&unfinished);
  bson_destroy(&b);
}

TEST(Bson, IteratesAndConverts) {
  // In order: int 7, long -1, double 2.5 (its top bytes are 04 40), string "hi", an old-style
  // binary holding the single byte 9, and an embedded document {x: 5} of 12 bytes.
  Bytes d = Doc({
      0x10, 'i',  0,   7,   0,  0,    0,   0x12, 'l',  0,   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0x01, 'd', 0,   0,  0,    0,   0,    0,    0,   0x04, 0x40, 0x02, 's',  0,    3,    0,
      0,    0,    'h', 'i', 0,  0x05, 'p', 0,    5,    0,   0,    0,    0x02, 1,    0,    0,    0,
      9,    0x03, 'e', 0,   12, 0,    0,   0,    0x10, 'x', 0,    5,    0,    0,    0,    0,
  });
  bson_iterator it;
  bson_iterator_from_buffer(&it, reinterpret_cast<const char *>(d.data()));
  // Asked before the first step, this gives the first element's type without moving, so the next
  // call still returns that same element.
  EXPECT_EQ(BSON_INT, bson_iterator_more(&it));

  ASSERT_EQ(BSON_INT, bson_iterator_next(&it));
  EXPECT_STREQ("i", bson_iterator_key(&it));
  EXPECT_EQ(7, bson_iterator_int(&it));
  EXPECT_EQ(7, bson_iterator_long(&it));
  EXPECT_DOUBLE_EQ(7.0, bson_iterator_double(&it));
  // A reader of the wrong kind gives an empty result, "" or null, and does not take the int's
  // bytes for a length. Numeric readers do convert among themselves, as the lines above show.
  EXPECT_STREQ("", bson_iterator_string(&it)) << "not a string";
  EXPECT_EQ(nullptr, bson_iterator_bin_data(&it));

  ASSERT_EQ(BSON_LONG, bson_iterator_next(&it));
  EXPECT_EQ(-1, bson_iterator_long(&it));
  ASSERT_EQ(BSON_DOUBLE, bson_iterator_next(&it));
  // The stored 2.5 is cut to 2 when read as an int.
  EXPECT_EQ(2, bson_iterator_int(&it));
  ASSERT_EQ(BSON_STRING, bson_iterator_next(&it));
  EXPECT_STREQ("hi", bson_iterator_string(&it));
  EXPECT_EQ(3, bson_iterator_string_len(&it));
  ASSERT_EQ(BSON_BINDATA, bson_iterator_next(&it));
  EXPECT_EQ(BSON_BIN_BINARY_OLD, bson_iterator_bin_type(&it));
  // For the old subtype the reader gives the inner length, 1, and data that starts after it; the
  // element's own length field says 5.
  EXPECT_EQ(1, bson_iterator_bin_len(&it));
  EXPECT_EQ(9, bson_iterator_bin_data(&it)[0]);

  ASSERT_EQ(BSON_OBJECT, bson_iterator_next(&it));
  bson_iterator sub;
  // The nested walk has its own iterator. The outer one stays on the embedded document, so it can
  // still be viewed as an object afterwards and then stepped on.
  bson_iterator_subiterator(&it, &sub);
  ASSERT_EQ(BSON_INT, bson_iterator_next(&sub));
  EXPECT_EQ(5, bson_iterator_int(&sub));
  EXPECT_EQ(BSON_EOO, bson_iterator_next(&sub));
  bson view;
  bson_iterator_subobject(&it, &view);
  EXPECT_EQ(12, bson_size(&view));

  EXPECT_EQ(BSON_EOO, bson_iterator_next(&it));
  EXPECT_EQ(BSON_EOO, bson_iterator_next(&it)) << "stays at the end";
  EXPECT_STREQ("", bson_iterator_key(&it));
}

struct Malformed {
  const char *what;
  Bytes doc;  // exactly sized, so any read past it is caught
  // How many elements the walk must give before it ends at the fault.
  int goodElements;
};

// Each document holds one good int element, then a broken one; the walk
// gives the good one and then ends, reading nothing outside the bytes.
TEST(Bson, IteratorStaysWithinTheDocument) {
  const Bytes good = {0x10, 'a', 0, 1, 0, 0, 0};
  // Puts a tail behind the good element: the terminator is taken off, the tail and a new
  // terminator are added, and the size field is rewritten to cover them. A 3-byte tail turns 12
  // bytes into 15. The size is thus truthful and the tail alone is at fault.
  auto with = [&good](Bytes tail) {
    Bytes d = Doc(good);
    d.pop_back();
    d.insert(d.end(), tail.begin(), tail.end());
    d.push_back(0);
    uint32_t size = static_cast<uint32_t>(d.size());
    std::memcpy(d.data(), &size, 4);
    return d;
  };
  // The string without its NUL has length 2 but ends in 'y'. The wrong inner length claims 9 where
  // the outer 5 leaves room for 1. The early terminator is followed by a well-formed int that must
  // not be shown. A size of 4 is below the smallest document, 4 size bytes and a NUL, so there
  // even the first step gives the end.
  const std::vector<Malformed> cases = {
      {"key without NUL", with({0x10, 'k', 'k'}), 1},
      {"int cut short", with({0x10, 'k', 0, 1, 2}), 1},
      {"string longer than the document", with({0x02, 'k', 0, 100, 0, 0, 0, 'x', 0}), 1},
      {"string of negative length", with({0x02, 'k', 0, 0xff, 0xff, 0xff, 0xff, 'x', 0}), 1},
      {"string without its NUL", with({0x02, 'k', 0, 2, 0, 0, 0, 'x', 'y'}), 1},
      {"binary longer than the document", with({0x05, 'k', 0, 50, 0, 0, 0, 0, 1}), 1},
      {"binary of negative length", with({0x05, 'k', 0, 0xfe, 0xff, 0xff, 0xff, 0, 1}), 1},
      {"old binary with a wrong inner length", with({0x05, 'k', 0, 5, 0, 0, 0, 2, 9, 0, 0, 0, 1}), 1},
      {"embedded document beyond the end", with({0x03, 'k', 0, 40, 0, 0, 0, 0}), 1},
      {"embedded document below 5 bytes", with({0x03, 'k', 0, 4, 0, 0, 0}), 1},
      {"unknown element type", with({0x42, 'k', 0, 1, 2, 3, 4}), 1},
      {"terminator inside the document", with({0x00, 0x10, 'k', 0, 1, 0, 0, 0}), 1},
      {"size field below 5", Bytes{4, 0, 0, 0}, 0},
  };
  for (const Malformed &c : cases) {
    bson_iterator it;
    // The iterator gets no length here, so the document's own size field is the bound it has to
    // keep to.
    bson_iterator_from_buffer(&it, reinterpret_cast<const char *>(c.doc.data()));
    int seen = 0;
    while (bson_iterator_next(&it) != BSON_EOO) {
      EXPECT_EQ(BSON_INT, bson_iterator_type(&it)) << c.what;
      seen++;
      // Stops the test if a broken document makes the iterator go round without reaching the end.
      ASSERT_LT(seen, 5) << c.what;
    }
    EXPECT_EQ(c.goodElements, seen) << c.what;
    EXPECT_STREQ("", bson_iterator_key(&it)) << c.what;
  }
}

TEST(Bson, PrintsOneLinePerElement) {
  bson sub;
  bson_init(&sub);
  bson_append_long(&sub, "n", 5);
  bson_finish(&sub);
  bson b;
  bson_init(&b);
  bson_append_string(&b, "s", "v");
  bson_append_bool(&b, "b", 0);
  bson_append_binary(&b, "p", 0, "x", 1);
  bson_append_bson(&b, "h", &sub);
  bson_finish(&b);
  // bson_print writes to stdout, so its output is captured in order to be compared.
  testing::internal::CaptureStdout();
  bson_print(&b);
  // Each line has the key, the type as a decimal number (18 is 0x12, a long) and the value. A
  // binary shows only its type name. Nested elements get one more tab, and an empty line follows
  // them.
  EXPECT_EQ("\ts : 2 \t v\n\tb : 8 \t false\n\tp : 5 \t BSON_BINDATA\n\th : 3 \t \n\t\tn : 18 \t 5\n\n",
            testing::internal::GetCapturedStdout());
  bson_destroy(&b);
  bson_destroy(&sub);
}

TEST(BsonWrapper, AppendStatuses) {
  OrvZub::BSON doc;
  OrvZub::BSON unfinished;
  bson raw;
  bson_init(&raw);
  // A refused append leaves the document usable: after the five refusals here, the append of "t"
  // and Done still succeed.
  EXPECT_EQ(OrvZub::BSON_STATUS_EMPTY_KEY, doc.Append("", int64_t{1}));
  EXPECT_EQ(OrvZub::BSON_STATUS_NOT_FINISHED, doc.Append("u", unfinished));
  EXPECT_EQ(OrvZub::BSON_STATUS_NOT_FINISHED, doc.Append("r", &raw));
  // The cast picks the overload for a raw bson pointer; a bare nullptr would not say which pointer
  // type is meant.
  EXPECT_EQ(OrvZub::BSON_STATUS_NULL, doc.Append("n", static_cast<const bson *>(nullptr)));
  // A null pointer is refused even with length 0, so an empty binary needs a pointer that is not
  // null.
  EXPECT_EQ(OrvZub::BSON_STATUS_NULL, doc.Append("b", static_cast<const uint8_t *>(nullptr), 0));
  EXPECT_EQ(0, doc.Append("t", "text"));
  EXPECT_FALSE(doc.IsDone());
  EXPECT_EQ(0, doc.Done());
  EXPECT_TRUE(doc.IsDone());
  EXPECT_EQ(OrvZub::BSON_STATUS_REFUSED, doc.Append("late", true));
  bson_destroy(&raw);

  // Built from bytes alone, with no length passed, so the size is taken from the document's
  // prefix. The wrapper then holds its own buffer, as the differing pointers show.
  OrvZub::BSON copy(doc.GetData());
  EXPECT_EQ(doc.GetSize(), copy.GetSize());
  EXPECT_NE(doc.GetData(), copy.GetData());
  EXPECT_THROW(OrvZub::BSON(static_cast<const uint8_t *>(nullptr)), std::invalid_argument);
  const uint8_t zero[5] = {0, 0, 0, 0, 0};
  // The size field reads 0, below the 5-byte minimum. The variable needs its name: BSON(zero) as a
  // statement would declare a variable called zero and not pass the array.
  EXPECT_THROW(OrvZub::BSON bad(zero), std::invalid_argument);
}

TEST(BsonWrapper, IteratorTypesAndTypedReads) {
  // An int msg_type of 1, an empty array, a 2-byte binary "hi" and an empty embedded document of 5
  // bytes.
  Bytes d = Doc({
      0x10, 'm', 's',  'g', '_', 't', 'y', 'p', 'e', 0, 1,   0,   0,    0,   0x04, 'a', 0, 5, 0, 0,
      0,    0,   0x05, 'p', 0,   2,   0,   0,   0,   0, 'h', 'i', 0x03, 'e', 0,    5,   0, 0, 0, 0,
  });
  OrvZub::BsonIterator it(d.data());
  ASSERT_EQ(OrvZub::BSON_VAL_INT, it.GetNext());
  const char *key = nullptr;
  int64_t asLong = 0;
  // Typed reads do not widen: an int element is refused for an int64_t, unlike with the raw
  // iterator. A refused read leaves the key as it was, and the same element can then be read with
  // the right type.
  EXPECT_EQ(OrvZub::BSON_STATUS_WRONG_TYPE, it.GetKeyValue(key, asLong));
  EXPECT_EQ(nullptr, key);
  int32_t asInt = 0;
  EXPECT_EQ(0, it.GetKeyValue(key, asInt));
  EXPECT_STREQ("msg_type", key);
  EXPECT_EQ(1, asInt);

  // BSON_VAL_NONE marks an element the wrapper has no type for and is not the end of the walk, so
  // a loop must test for BSON_END.
  EXPECT_EQ(OrvZub::BSON_VAL_NONE, it.GetNext()) << "an array";
  ASSERT_EQ(OrvZub::BSON_VAL_RAW, it.GetNext());
  const uint8_t *data;
  size_t len;
  EXPECT_EQ(0, it.GetKeyValue(key, data, len));
  EXPECT_EQ(2u, len);
  EXPECT_EQ('h', data[0]);
  ASSERT_EQ(OrvZub::BSON_VAL_BSON, it.GetNext());
  OrvZub::BSON copy;
  EXPECT_EQ(0, it.GetKeyValue(key, copy));
  EXPECT_EQ(5, copy.GetSize());
  EXPECT_EQ(OrvZub::BSON_END, it.GetNext());
  // GetNext gives BSON_END both at the real end and at a fault; Malformed tells the two apart and
  // is worth asking after the walk.
  EXPECT_FALSE(it.Malformed());

  // The string claims 9 bytes, but only 'x', its NUL and the document's terminator follow the
  // length.
  Bytes broken = Doc({0x02, 'k', 0, 9, 0, 0, 0, 'x', 0});
  OrvZub::BsonIterator bad(broken.data());
  EXPECT_EQ(OrvZub::BSON_END, bad.GetNext());
  EXPECT_TRUE(bad.Malformed());
  EXPECT_THROW(OrvZub::BsonIterator(static_cast<const uint8_t *>(nullptr)), std::invalid_argument);
}

// A document with referenced binaries gives, as pieces and once gathered, the
// very bytes of the same document built with copies, however many binaries
// it refers to and whatever follows them.
TEST(BsonWrapper, ReferencedBinariesGiveTheCopiedBytes) {
  const size_t big = OrvZub::kBsonRefMinLen;
  struct Case {
    const char *name;
    std::vector<size_t> binaries;
  } cases[] = {
      {"below the reference length", {big - 1}},
      {"at it", {big}},
      {"large, then small", {1u << 20, 3}},
      {"more than are referenced", {big, big + 1, big + 2, big + 3, big + 4, big + 5}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // AppendRef keeps pointing at these bytes, so they are all in place before the documents are
    // built and are left alone while the documents are read.
    std::vector<Bytes> values;
    for (size_t n : c.binaries) {
      Bytes v(n);
      for (size_t i = 0; i < n; i++) {
        // The pattern depends on both position and binary: byte 0 of the first is 0 and of the
        // second is 1. Pieces that are swapped or shifted therefore change the joined bytes.
        v[i] = static_cast<uint8_t>(i * 13 + values.size());
      }
      values.push_back(v);
    }
    OrvZub::BSON copied;
    OrvZub::BSON referenced;
    for (OrvZub::BSON *d : {&copied, &referenced}) {
      ASSERT_EQ(0, d->Append("msg_type", int64_t{4}));
      for (size_t i = 0; i < values.size(); i++) {
        std::string key = "p" + std::to_string(i);
        ASSERT_EQ(0, d == &copied ? d->Append(key.c_str(), values[i].data(), values[i].size())
                                  : d->AppendRef(key.c_str(), values[i].data(), values[i].size()));
        // An element after each binary makes the document go on with bytes of its own behind a
        // referenced one.
        ASSERT_EQ(0, d->Append("after", "tail"));
      }
    }
    EXPECT_EQ(copied.GetSize(), referenced.GetSize()) << "unfinished";
    ASSERT_EQ(0, copied.Done());
    ASSERT_EQ(0, referenced.Done());
    ASSERT_EQ(0, referenced.Done()) << "finishing twice changes nothing";
    const Bytes want(copied.GetData(), copied.GetData() + copied.GetSize());
    ASSERT_EQ(want.size(), static_cast<size_t>(referenced.GetSize()));

    OrvZub::BsonPiece pieces[OrvZub::kBsonMaxPieces];
    size_t n = referenced.Pieces(pieces);
    size_t refs = std::count_if(c.binaries.begin(), c.binaries.end(), [&](size_t b) { return b >= big; });
    // Each referenced binary adds two pieces, the document's own bytes before it and the binary,
    // and one last piece holds the rest. Nothing referenced gives 1; a large binary followed by a
    // small one gives 3. Binaries beyond kBsonMaxRefs add no pieces.
    EXPECT_EQ(2 * std::min(refs, OrvZub::kBsonMaxRefs) + 1, n);
    Bytes joined;
    for (size_t i = 0; i < n; i++) {
      joined.insert(joined.end(), pieces[i].data, pieces[i].data + pieces[i].len);
    }
    EXPECT_EQ(want, joined);

    // A copy of the wrapper shares the document: reading it through one
    // gathers it for both.
    OrvZub::BSON alias = referenced;
    EXPECT_EQ(want, Bytes(alias.GetData(), alias.GetData() + alias.GetSize()));
    // Reading through alias has already gathered the shared document, so it is now a single piece.
    ASSERT_EQ(1u, referenced.Pieces(pieces));
    EXPECT_EQ(want, Bytes(pieces[0].data, pieces[0].data + pieces[0].len));
  }
}

// Reading a document that refers to a binary before it is finished, or
// embedding it, gathers it first; building it goes on as usual.
TEST(BsonWrapper, ReferencedBinariesGatherWhenRead) {
  // Twice the minimum length, so AppendRef really refers to the bytes and does not copy them.
  Bytes v(OrvZub::kBsonRefMinLen * 2, 0x42);
  OrvZub::BSON copied;
  OrvZub::BSON referenced;
  ASSERT_EQ(0, copied.Append("p", v.data(), v.size()));
  ASSERT_EQ(0, referenced.AppendRef("p", v.data(), v.size()));
  OrvZub::BsonPiece pieces[OrvZub::kBsonMaxPieces];
  EXPECT_EQ(0u, referenced.Pieces(pieces)) << "unfinished";
  ASSERT_NE(nullptr, referenced.GetData());
  // The first four bytes are left out because the size field is only compared once both documents
  // are finished.
  EXPECT_EQ(0, std::memcmp(copied.GetData() + 4, referenced.GetData() + 4, copied.GetSize() - 4));
  ASSERT_EQ(0, copied.Append("n", int32_t{7}));
  ASSERT_EQ(0, referenced.Append("n", int32_t{7}));
  ASSERT_EQ(0, copied.Done());
  ASSERT_EQ(0, referenced.Done());
  EXPECT_EQ(Bytes(copied.GetData(), copied.GetData() + copied.GetSize()),
            Bytes(referenced.GetData(), referenced.GetData() + referenced.GetSize()));

  OrvZub::BSON inner;
  ASSERT_EQ(0, inner.AppendRef("p", v.data(), v.size()));
  ASSERT_EQ(0, inner.Done());
  OrvZub::BSON outer;
  // Embedding needs the inner document's bytes in one run, so the referenced binary is gathered
  // here; the walk below reads it back out of the outer document.
  ASSERT_EQ(0, outer.Append("h", inner));
  ASSERT_EQ(0, outer.Done());
  OrvZub::BsonIterator it(outer);
  ASSERT_EQ(OrvZub::BSON_VAL_BSON, it.GetNext());
  const char *key;
  OrvZub::BSON back;
  ASSERT_EQ(0, it.GetKeyValue(key, back));
  OrvZub::BsonIterator in(back);
  ASSERT_EQ(OrvZub::BSON_VAL_RAW, in.GetNext());
  const uint8_t *data;
  size_t len;
  ASSERT_EQ(0, in.GetKeyValue(key, data, len));
  EXPECT_EQ(v, Bytes(data, data + len));
  EXPECT_FALSE(in.Malformed());
}

}  // namespace
