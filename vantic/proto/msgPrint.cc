#include "msgPrint.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "edge_services_config.pb.h"
#include "mp_lcp_config.pb.h"
#include "qen_common.pb.h"
#include "qen_km.pb.h"
#include "routing_config.pb.h"

namespace Vantic {

const char kMaskedValue[] = "\"********\"";
const size_t kLogTextLimit = 4096;

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::TextFormat;
using google::protobuf::UnknownFieldSet;

// A secret string or bytes field.
class MaskedScalarPrinter : public TextFormat::FastFieldValuePrinter {
 public:
  void PrintString(const std::string &, TextFormat::BaseTextGenerator *out) const override {
    out->PrintLiteral(kMaskedValue);
  }
  void PrintBytes(const std::string &, TextFormat::BaseTextGenerator *out) const override {
    out->PrintLiteral(kMaskedValue);
  }
};

// A secret wrapped in a message (the BGP password is a StringMsg): the set
// fields keep their names and lose their values. Unknown fields inside it are
// left out, since they could hold the secret as well.
class MaskedMessagePrinter : public TextFormat::FastFieldValuePrinter {
 public:
  bool PrintMessageContent(const Message &msg, int, int, bool singleLine,
                           TextFormat::BaseTextGenerator *out) const override {
    const Reflection *refl = msg.GetReflection();
    std::vector<const FieldDescriptor *> fields;
    refl->ListFields(msg, &fields);
    for (const FieldDescriptor *field : fields) {
      const int count = field->is_repeated() ? refl->FieldSize(msg, field) : 1;
      for (int i = 0; i < count; ++i) {
        out->PrintString(field->name());
        out->PrintLiteral(": ");
        out->PrintLiteral(kMaskedValue);
        out->PrintLiteral(singleLine ? " " : "\n");
      }
    }
    return true;
  }
};

// The secret fields of vantic's schemas.
std::vector<const FieldDescriptor *> SecretFields() {
  namespace o = com::dravon::orv;
  auto field = [](const Descriptor *d, int number) {
    const FieldDescriptor *f = d->FindFieldByNumber(number);
    GOOGLE_CHECK(f != nullptr);
    return f;
  };
  return {
      field(o::config::BgpNeighborMsg::descriptor(), o::config::BgpNeighborMsg::kPasswordFieldNumber),
      field(o::service::LogicalMdProxyServerMsg::descriptor(), o::service::LogicalMdProxyServerMsg::kSecretFieldNumber),
      field(o::qen::KeyResponseMsg::descriptor(), o::qen::KeyResponseMsg::kKeyFieldNumber),
      field(o::qen::LcpTicketMsg::descriptor(), o::qen::LcpTicketMsg::kSignatureFieldNumber),
      field(o::config::LogicalRouterMsg_LogicalRouterInfo::descriptor(),
            o::config::LogicalRouterMsg_LogicalRouterInfo::kAuthTokenFieldNumber),
  };
}

// Calls 'visit' on 'msg' and on every message set inside it.
template <typename Msg, typename Visit>
void ForEachMessage(Msg &msg, const Visit &visit) {
  visit(msg);
  const Reflection *refl = msg.GetReflection();
  std::vector<const FieldDescriptor *> fields;
  refl->ListFields(msg, &fields);
  for (const FieldDescriptor *field : fields) {
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
      continue;
    }
    if (!field->is_repeated()) {
      if constexpr (std::is_const_v<Msg>) {
        ForEachMessage(refl->GetMessage(msg, field), visit);
      } else {
        ForEachMessage(*refl->MutableMessage(&msg, field), visit);
      }
      continue;
    }
    for (int i = 0; i < refl->FieldSize(msg, field); ++i) {
      if constexpr (std::is_const_v<Msg>) {
        ForEachMessage(refl->GetRepeatedMessage(msg, field, i), visit);
      } else {
        ForEachMessage(*refl->MutableRepeatedMessage(&msg, field, i), visit);
      }
    }
  }
}

bool HasUnknownFields(const Message &msg) {
  bool found = false;
  ForEachMessage(msg, [&found](const Message &m) { found = found || !m.GetReflection()->GetUnknownFields(m).empty(); });
  return found;
}

// Field numbers the schema does not know can carry anything a newer peer
// sends, secrets included: they keep their numbers and lose their values.
void MaskUnknownFields(Message *msg) {
  ForEachMessage(*msg, [](Message &m) {
    UnknownFieldSet *unknown = m.GetReflection()->MutableUnknownFields(&m);
    if (unknown->empty()) {
      return;
    }
    std::vector<int> numbers;
    for (int i = 0; i < unknown->field_count(); ++i) {
      numbers.push_back(unknown->field(i).number());
    }
    unknown->Clear();
    for (int number : numbers) {
      // Not a valid encoding of a message, so it prints as a string.
      unknown->AddLengthDelimited(number, "********");
    }
  });
}

class MaskingPrinter {
 public:
  explicit MaskingPrinter(bool singleLine) {
    // As DebugString and ShortDebugString set it up.
    printer_.SetSingleLineMode(singleLine);
    printer_.SetExpandAny(true);
    for (const FieldDescriptor *field : SecretFields()) {
      std::unique_ptr<TextFormat::FastFieldValuePrinter> masker;
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        masker.reset(new MaskedMessagePrinter);
      } else {
        masker.reset(new MaskedScalarPrinter);
      }
      // The printer owns what it accepts; each field is registered once.
      GOOGLE_CHECK(printer_.RegisterFieldValuePrinter(field, masker.get()));
      masker.release();
    }
  }

  std::string Print(const Message &msg) const {
    std::string text;
    if (!HasUnknownFields(msg)) {
      printer_.PrintToString(msg, &text);
      return text;
    }
    std::unique_ptr<Message> copy(msg.New());
    copy->CopyFrom(msg);
    MaskUnknownFields(copy.get());
    printer_.PrintToString(*copy, &text);
    return text;
  }

 private:
  TextFormat::Printer printer_;
};

// Copies into 'to' the leading part of 'from' in the order the text format
// prints it (set fields by number, each message's unknown fields after
// them), one field value at a time, until the copied values print at least
// 'budget' bytes; longer strings are cut to 'stringCut' bytes. Each value
// is charged what it prints at the least (its field's name and its shown
// bytes, or one byte), so the copy prints no less than it was charged and
// holds few values beyond the budget. Sets '*cut' when anything was left
// out. The text of the copy is a prefix of the text of 'from' up to where
// it was cut.
void Charge(size_t *budget, size_t bytes) { *budget = *budget > bytes ? *budget - bytes : 0; }

void CopyLeadingPart(const Message &from, Message *to, size_t *budget, size_t stringCut, bool *cut) {
  const Reflection *refl = from.GetReflection();
  std::vector<const FieldDescriptor *> fields;
  refl->ListFields(from, &fields);
  for (const FieldDescriptor *field : fields) {
    const bool repeated = field->is_repeated();
    const int count = repeated ? refl->FieldSize(from, field) : 1;
    for (int i = 0; i < count; ++i) {
      if (*budget == 0) {
        *cut = true;
        return;
      }
      size_t charge = std::max<size_t>(1, field->name().size());
      switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_MESSAGE:
          Charge(budget, charge);
          CopyLeadingPart(repeated ? refl->GetRepeatedMessage(from, field, i) : refl->GetMessage(from, field),
                          repeated ? refl->AddMessage(to, field) : refl->MutableMessage(to, field), budget, stringCut,
                          cut);
          if (*cut) {
            return;
          }
          break;
        case FieldDescriptor::CPPTYPE_STRING: {
          std::string scratch;
          const std::string &value = repeated ? refl->GetRepeatedStringReference(from, field, i, &scratch)
                                              : refl->GetStringReference(from, field, &scratch);
          if (value.size() > stringCut) {
            *cut = true;
          }
          std::string shown = value.substr(0, stringCut);
          Charge(budget, charge + shown.size());
          if (repeated) {
            refl->AddString(to, field, std::move(shown));
          } else {
            refl->SetString(to, field, std::move(shown));
          }
          break;
        }
#define ORV_COPY_SCALAR(TYPE, Name)                                        \
  case FieldDescriptor::CPPTYPE_##TYPE:                                    \
    Charge(budget, charge + 1);                                            \
    if (repeated) {                                                        \
      refl->Add##Name(to, field, refl->GetRepeated##Name(from, field, i)); \
    } else {                                                               \
      refl->Set##Name(to, field, refl->Get##Name(from, field));            \
    }                                                                      \
    break;
          ORV_COPY_SCALAR(INT32, Int32)
          ORV_COPY_SCALAR(INT64, Int64)
          ORV_COPY_SCALAR(UINT32, UInt32)
          ORV_COPY_SCALAR(UINT64, UInt64)
          ORV_COPY_SCALAR(DOUBLE, Double)
          ORV_COPY_SCALAR(FLOAT, Float)
          ORV_COPY_SCALAR(BOOL, Bool)
          ORV_COPY_SCALAR(ENUM, EnumValue)
#undef ORV_COPY_SCALAR
      }
    }
  }
  // Unknown fields print with their numbers and a masked value whatever
  // they hold: their numbers are all the copy needs.
  const UnknownFieldSet &unknown = refl->GetUnknownFields(from);
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (*budget == 0) {
      *cut = true;
      return;
    }
    Charge(budget, 1);
    refl->MutableUnknownFields(to)->AddLengthDelimited(unknown.field(i).number(), "********");
  }
}

// 'print' over a copy of the leading part of 'msg' that prints more than
// kLogTextLimit bytes when 'msg' does: every value prints at least what it
// was charged, and a string cut a few bytes past the limit (room for a
// UTF-8 sequence) still prints past it.
// 'encodedSize' is that of 'msg', or kSizeUnknown.
const size_t kSizeUnknown = static_cast<size_t>(-1);
template <typename Print>
std::string LogText(const Message &msg, size_t encodedSize, const Print &print, const char *end) {
  bool cut = false;
  std::unique_ptr<Message> part = MaskedLogPart(msg, &cut);
  std::string text = print(*part);
  if (!cut && text.size() <= kLogTextLimit) {
    return text;
  }
  size_t keep = std::min(text.size(), kLogTextLimit);
  // Not inside a UTF-8 sequence.
  while (keep > 0 && keep < text.size() && (static_cast<unsigned char>(text[keep]) & 0xc0) == 0x80) {
    --keep;
  }
  text.resize(keep);
  if (encodedSize == kSizeUnknown) {
    encodedSize = msg.ByteSizeLong();
  }
  return text + "... (" + std::to_string(encodedSize) + " bytes encoded)" + end;
}

}  // namespace

std::unique_ptr<Message> MaskedLogPart(const Message &msg, bool *cut) {
  size_t budget = kLogTextLimit;
  *cut = false;
  std::unique_ptr<Message> part(msg.New());
  CopyLeadingPart(msg, part.get(), &budget, kLogTextLimit + 4, cut);
  return part;
}

std::string MaskedDebugString(const Message &msg) {
  // Built once; Print is const and keeps no state between calls.
  static const MaskingPrinter printer(false);
  return printer.Print(msg);
}

std::string MaskedShortDebugString(const Message &msg) {
  static const MaskingPrinter printer(true);
  std::string text = printer.Print(msg);
  // ShortDebugString drops the separator after the last field.
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string MaskedLogText(const Message &msg) { return MaskedLogText(msg, kSizeUnknown); }

std::string MaskedLogText(const Message &msg, size_t encodedSize) {
  return LogText(
      msg, encodedSize, [](const Message &m) { return MaskedDebugString(m); }, "\n");
}

std::string MaskedShortLogText(const Message &msg) {
  return LogText(
      msg, kSizeUnknown, [](const Message &m) { return MaskedShortDebugString(m); }, "");
}

}  // namespace Vantic
