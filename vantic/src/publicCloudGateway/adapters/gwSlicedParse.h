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
// Pure: no log, no lock. One thread at a time.
#ifndef VANTIC_PUBLICCLOUDGATEWAY_ADAPTERS_GWSLICEDPARSE_H
#define VANTIC_PUBLICCLOUDGATEWAY_ADAPTERS_GWSLICEDPARSE_H

#include <cstddef>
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
  enum Result { kMore, kDone, kFailed };

  // Parses the 'length' bytes at 'bytes' into '*msg', which it clears. The
  // caller keeps both alive and unchanged until a step has returned kDone
  // or kFailed; after kFailed '*msg' holds a part of the bytes.
  GwSlicedParse(const unsigned char *bytes, size_t length, google::protobuf::Message *msg);

  // Merges about 'budget' more bytes (at least one field); kMore while bytes
  // are left. Once done or failed, returns the same again.
  Result Step(size_t budget);
  size_t Parsed() const { return parsed_; }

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

  const unsigned char *bytes_;
  google::protobuf::Message *msg_;
  std::vector<Level> levels_;
  size_t parsed_ = 0;
  Result result_ = kMore;
};

}  // namespace PublicCloud
}  // namespace Vantic

#endif
