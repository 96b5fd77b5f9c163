// A message parsed from its bytes in steps of bounded cost, with what a
// whole parse (ParseFromArray) gives: the same message, or a failure. The
// wire format makes a message's bytes, cut at field boundaries, merge into
// what the whole would parse to; so each step merges a run of whole fields,
// and a message field too long for one step is entered and its own fields
// merged, at the depth the whole parse would have reached. A field that is
// no message (a string, a packed list) is merged whole, as is a field whose
// nesting would reach the parse's recursion limit. An unknown group, kept
// whole by the parse, is entered at any size: its fields are read up to
// its end tag, so that a group of 16 MB costs its slices too.
//
// Each part is weighed before it is merged (GwWireFootprint): what the
// parse takes of the heap is known as it grows, and a caller that says no
// to a part stops the parse before that part is made.
//
// Pure: no log, no lock. One thread at a time.
#ifndef VANTIC_PUBLICCLOUDGATEWAY_ADAPTERS_GWSLICEDPARSE_H
#define VANTIC_PUBLICCLOUDGATEWAY_ADAPTERS_GWSLICEDPARSE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace google {
namespace protobuf {
class Message;
class UnknownFieldSet;
}
}  // namespace google

namespace Vantic {
namespace PublicCloud {

class GwSlicedParse {
 public:
  // kRefused: the caller said no to the next part's heap.
  enum Result { kMore, kDone, kFailed, kRefused };
  // Asked for the heap of the next part before it is merged; false stops
  // the parse.
  typedef std::function<bool(size_t bytes)> Take;

  // Parses the 'length' bytes at 'bytes' into '*msg', which it clears. The
  // caller keeps both alive and unchanged until a step has returned kDone
  // or kFailed; after kFailed '*msg' holds a part of the bytes.
  GwSlicedParse(const unsigned char *bytes, size_t length, google::protobuf::Message *msg);

  // Merges about 'budget' more bytes (at least one field); kMore while bytes
  // are left. Once done, failed or refused, returns the same again. 'take',
  // when given, is asked before each part is merged.
  Result Step(size_t budget, const Take &take = Take());
  size_t Parsed() const { return parsed_; }
  // The heap of what was merged, at most, as the parts were weighed (the
  // message's own object included).
  size_t Weight() const { return weight_; }
  // The L2 mapping updates and items the parse may make (by default any):
  // a part that would pass them is refused as 'take' refuses, and
  // TooManyL2Elements says so.
  void SetMostL2Elements(size_t most) { mostL2_ = most; }
  bool TooManyL2Elements() const { return tooManyL2_; }

 private:
  // A message being filled from bytes [pos, end), or the fields of an
  // unknown group 'group' from 'pos' on to its end tag (before 'end'),
  // nested 'depth' deep.
  struct Level {
    google::protobuf::Message *target;
    google::protobuf::UnknownFieldSet *unknown;
    int group;
    size_t pos;
    size_t end;
    int depth;
  };
  // Merges [level.pos, to) into the level's message or group.
  bool Merge(const Level &level, size_t to);
  // Whether a group of field 'number' met at 'level' is one the whole
  // parse keeps as an unknown field.
  bool UnknownGroup(const Level &level, int number) const;
  Result Fail() { return result_ = kFailed; }
  // Weighs the next part, of 'bytes' of heap and 'l2' L2 elements: false
  // (and the parse refused) when 'take' says no or the elements pass the
  // most.
  bool Weigh(const Take &take, size_t bytes, size_t l2 = 0);

  const unsigned char *bytes_;
  google::protobuf::Message *msg_;
  std::vector<Level> levels_;
  size_t parsed_ = 0;
  size_t weight_ = 0;
  size_t l2_ = 0;
  size_t mostL2_ = SIZE_MAX;
  bool tooManyL2_ = false;
  Result result_ = kMore;
};

}  // namespace PublicCloud
}  // namespace Vantic

#endif
