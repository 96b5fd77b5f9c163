#include "publicCloudGateway/adapters/gwSlicedParse.h"

#include "publicCloudGateway/adapters/gwFootprint.h"

#include <cstdint>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format_lite.h>

namespace Vantic {
namespace PublicCloud {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::UnknownFieldSet;
using google::protobuf::io::CodedInputStream;
using google::protobuf::internal::WireFormatLite;

namespace {

// The nesting a whole parse allows.
int Limit() { return CodedInputStream::GetDefaultRecursionLimit(); }

}  // namespace

GwSlicedParse::GwSlicedParse(const unsigned char *bytes, size_t length, Message *msg) : bytes_(bytes), msg_(msg) {
  msg_->Clear();
  levels_.push_back(Level{msg, nullptr, 0, 0, length, 0});
}

bool GwSlicedParse::Merge(const Level &level, size_t to) {
  CodedInputStream in(bytes_ + level.pos, static_cast<int>(to - level.pos));
  // What the whole parse would have left of its limit at this depth.
  in.SetRecursionLimit(Limit() - level.depth);
  if (level.unknown != nullptr) {
    return level.unknown->MergeFromCodedStream(&in) && in.ConsumedEntireMessage();
  }
  return level.target->MergePartialFromCodedStream(&in) && in.ConsumedEntireMessage();
}

bool GwSlicedParse::UnknownGroup(const Level &level, int number) const {
  // Field 0 is no field: the parse refuses it where it refuses it.
  if (number == 0 || level.depth + 1 >= Limit()) {
    return false;
  }
  if (level.unknown != nullptr) {
    return true;
  }
  const google::protobuf::Descriptor *descriptor = level.target->GetDescriptor();
  const FieldDescriptor *field = descriptor->FindFieldByNumber(number);
  return (field == nullptr || field->type() != FieldDescriptor::TYPE_GROUP) &&
         descriptor->FindExtensionRangeContainingNumber(number) == nullptr;
}

bool GwSlicedParse::Weigh(const Take &take, size_t bytes, size_t l2) {
  if (l2 > mostL2_ - l2_) {
    tooManyL2_ = true;
    result_ = kRefused;
    return false;
  }
  if (take && !take(bytes)) {
    result_ = kRefused;
    return false;
  }
  weight_ += bytes;
  l2_ += l2;
  return true;
}

GwSlicedParse::Result GwSlicedParse::Step(size_t budget, const Take &take) {
  if (result_ != kMore) {
    return result_;
  }
  if (weight_ == 0 && !Weigh(take, GwObjectFootprint(msg_->GetDescriptor()))) {
    return result_;
  }
  size_t spent = 0;
  while (!levels_.empty()) {
    if (spent > 0 && spent >= budget) {
      return kMore;
    }
    const Level level = levels_.back();
    if (level.pos == level.end) {
      if (level.group != 0) {
        // A group without its end tag.
        return Fail();
      }
      levels_.pop_back();
      if (!levels_.empty()) {
        levels_.back().pos = level.end;
      }
      continue;
    }
    // Gathers whole fields up to the budget; a message field longer than
    // the budget, an unknown group or this group's end tag ends the run.
    CodedInputStream in(bytes_ + level.pos, static_cast<int>(level.end - level.pos));
    in.SetRecursionLimit(Limit() - level.depth);
    size_t run = 0;
    const FieldDescriptor *enter = nullptr;
    int enterGroup = 0;
    bool ended = false;
    size_t enterAt = 0;
    size_t enterLen = 0;
    while (level.pos + run < level.end) {
      // The parse reads a tag of at most 5 bytes and a length of at most 5
      // below 2^31; the stream, which merges an unknown group's fields, would
      // take longer ones.
      const int before = in.CurrentPosition();
      uint32_t tag = in.ReadTagNoLastTag();
      if (tag == 0 || in.CurrentPosition() - before > 5) {
        return Fail();
      }
      const int number = WireFormatLite::GetTagFieldNumber(tag);
      const WireFormatLite::WireType type = WireFormatLite::GetTagWireType(tag);
      if (type == WireFormatLite::WIRETYPE_END_GROUP) {
        if (level.group == 0 || number != level.group) {
          return Fail();
        }
        ended = true;
        enterAt = level.pos + static_cast<size_t>(in.CurrentPosition());
        break;
      }
      if (type == WireFormatLite::WIRETYPE_START_GROUP && UnknownGroup(level, number)) {
        enterGroup = number;
        enterAt = level.pos + static_cast<size_t>(in.CurrentPosition());
        break;
      }
      if (type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
        uint32_t len = 0;
        const int lenAt = in.CurrentPosition();
        if (!in.ReadVarint32(&len) || in.CurrentPosition() - lenAt > 5 || len > INT32_MAX) {
          return Fail();
        }
        size_t at = level.pos + static_cast<size_t>(in.CurrentPosition());
        if (len > level.end - at) {
          return Fail();
        }
        const FieldDescriptor *field =
            level.unknown != nullptr ? nullptr : level.target->GetDescriptor()->FindFieldByNumber(number);
        if (field != nullptr && field->type() == FieldDescriptor::TYPE_MESSAGE && !field->is_map() && len > budget &&
            level.depth + 1 < Limit()) {
          enter = field;
          enterAt = at;
          enterLen = len;
          break;
        }
        in.Skip(static_cast<int>(len));
      } else if (!WireFormatLite::SkipField(&in, tag)) {
        return Fail();
      }
      size_t next = static_cast<size_t>(in.CurrentPosition());
      if (run > 0 && spent + next > budget) {
        // This field starts the next run.
        break;
      }
      run = next;
    }
    if (run > 0) {
      const google::protobuf::Descriptor *type = level.unknown != nullptr ? nullptr : level.target->GetDescriptor();
      size_t l2 = 0;
      const size_t heap = GwWireFootprint(type, bytes_ + level.pos, run, &l2);
      if (!Weigh(take, heap, l2)) {
        return result_;
      }
      if (!Merge(level, level.pos + run)) {
        return Fail();
      }
      levels_.back().pos += run;
      spent += run;
      parsed_ += run;
    }
    if (enter == nullptr && enterGroup == 0 && !ended) {
      continue;
    }
    size_t header = enterAt - levels_.back().pos;
    spent += header;
    parsed_ += header;
    if (ended) {
      // The group is done; its parent goes on behind the end tag.
      levels_.pop_back();
      levels_.back().pos = enterAt;
      continue;
    }
    // The object (or set) a long field is entered into, before it is made.
    const size_t entered = enterGroup != 0 ? GwAllocated(sizeof(UnknownFieldSet)) + 2 * sizeof(google::protobuf::UnknownField)
                           : GwObjectFootprint(enter->message_type()) + (enter->is_repeated() ? 2 * sizeof(void *) : 0);
    const bool l2Element = enter != nullptr && enter->is_repeated() && GwIsL2Element(enter->message_type());
    if (!Weigh(take, entered, l2Element ? 1 : 0)) {
      return result_;
    }
    Level &parent = levels_.back();
    if (enterGroup != 0) {
      UnknownFieldSet *into = parent.unknown != nullptr
                                  ? parent.unknown
                                  : parent.target->GetReflection()->MutableUnknownFields(parent.target);
      parent.pos = enterAt;
      levels_.push_back(Level{nullptr, into->AddGroup(enterGroup), enterGroup, enterAt, level.end, level.depth + 1});
      continue;
    }
    // The parse of a field of a message merges it into the message the
    // field holds, or into a new element of a repeated one.
    const google::protobuf::Reflection *reflection = parent.target->GetReflection();
    Message *sub = enter->is_repeated() ? reflection->AddMessage(parent.target, enter)
                                        : reflection->MutableMessage(parent.target, enter);
    parent.pos = enterAt;
    levels_.push_back(Level{sub, nullptr, 0, enterAt, enterAt + enterLen, level.depth + 1});
  }
  result_ = msg_->IsInitialized() ? kDone : kFailed;
  return result_;
}

}  // namespace PublicCloud
}  // namespace Vantic
