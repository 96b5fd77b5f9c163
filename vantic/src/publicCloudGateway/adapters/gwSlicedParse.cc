#include "publicCloudGateway/adapters/gwSlicedParse.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/wire_format_lite.h>

namespace Vantic {
namespace PublicCloud {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::io::CodedInputStream;
using google::protobuf::internal::WireFormatLite;

namespace {

// The nesting a whole parse allows.
int Limit() { return CodedInputStream::GetDefaultRecursionLimit(); }

}  // namespace

GwSlicedParse::GwSlicedParse(const unsigned char *bytes, size_t length, Message *msg) : bytes_(bytes), msg_(msg) {
  msg_->Clear();
  levels_.push_back(Level{msg, 0, length, 0});
}

bool GwSlicedParse::Merge(const Level &level, size_t to) {
  CodedInputStream in(bytes_ + level.pos, static_cast<int>(to - level.pos));
  // What the whole parse would have left of its limit at this depth.
  in.SetRecursionLimit(Limit() - level.depth);
  return level.target->MergePartialFromCodedStream(&in) && in.ConsumedEntireMessage();
}

GwSlicedParse::Result GwSlicedParse::Step(size_t budget) {
  if (result_ != kMore) {
    return result_;
  }
  size_t spent = 0;
  while (!levels_.empty()) {
    if (spent > 0 && spent >= budget) {
      return kMore;
    }
    const Level level = levels_.back();
    if (level.pos == level.end) {
      levels_.pop_back();
      continue;
    }
    // Gathers whole fields up to the budget; a message field longer than
    // the budget ends the run and is entered.
    CodedInputStream in(bytes_ + level.pos, static_cast<int>(level.end - level.pos));
    in.SetRecursionLimit(Limit() - level.depth);
    size_t run = 0;
    const FieldDescriptor *enter = nullptr;
    size_t enterAt = 0;
    size_t enterLen = 0;
    while (level.pos + run < level.end) {
      uint32_t tag = in.ReadTagNoLastTag();
      if (tag == 0) {
        result_ = kFailed;
        return result_;
      }
      if (WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
        uint32_t len = 0;
        if (!in.ReadVarint32(&len)) {
          result_ = kFailed;
          return result_;
        }
        size_t at = level.pos + static_cast<size_t>(in.CurrentPosition());
        if (len > level.end - at) {
          result_ = kFailed;
          return result_;
        }
        const FieldDescriptor *field =
            level.target->GetDescriptor()->FindFieldByNumber(WireFormatLite::GetTagFieldNumber(tag));
        if (field != nullptr && field->type() == FieldDescriptor::TYPE_MESSAGE && !field->is_map() && len > budget &&
            level.depth + 1 < Limit()) {
          enter = field;
          enterAt = at;
          enterLen = len;
          break;
        }
        in.Skip(static_cast<int>(len));
      } else if (!WireFormatLite::SkipField(&in, tag)) {
        result_ = kFailed;
        return result_;
      }
      size_t next = static_cast<size_t>(in.CurrentPosition());
      if (run > 0 && spent + next > budget) {
        // This field starts the next run.
        break;
      }
      run = next;
    }
    if (run > 0) {
      if (!Merge(level, level.pos + run)) {
        result_ = kFailed;
        return result_;
      }
      levels_.back().pos += run;
      spent += run;
      parsed_ += run;
    }
    if (enter != nullptr) {
      // The parse of a field of a message merges it into the message the
      // field holds, or into a new element of a repeated one.
      Message *parent = levels_.back().target;
      const google::protobuf::Reflection *reflection = parent->GetReflection();
      Message *sub = enter->is_repeated() ? reflection->AddMessage(parent, enter) : reflection->MutableMessage(parent, enter);
      size_t header = enterAt - levels_.back().pos;
      spent += header;
      parsed_ += header;
      levels_.back().pos = enterAt + enterLen;
      levels_.push_back(Level{sub, enterAt, enterAt + enterLen, level.depth + 1});
    }
  }
  result_ = msg_->IsInitialized() ? kDone : kFailed;
  return result_;
}

}  // namespace PublicCloud
}  // namespace Vantic
