#include "msgPrint.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>

#include <memory>
#include <type_traits>
#include <vector>

#include "edge_services_config.pb.h"
#include "mp_lcp_config.pb.h"
#include "qen_common.pb.h"
#include "qen_km.pb.h"
#include "routing_config.pb.h"

namespace Vantic {

const char kMaskedValue[] = "\"********\"";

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

}  // namespace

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

}  // namespace Vantic
