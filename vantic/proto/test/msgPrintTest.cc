// The masking printer: secrets never reach the text, everything else prints
// as DebugString prints it, and the wire form keeps the secrets.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "lcp_dp.pb.h"
#include "mp_lcp_config.pb.h"
#include "msgPrint.h"
#include "qen_km.pb.h"
#include "qen_lcp.pb.h"

namespace {

using google::protobuf::Message;
namespace o = com::dravon::orv;

// An LcpDpMsg with a BGP neighbour password in its L3 update and a
// metadata-proxy secret in its edge-service update.
o::lcp::LcpDpMsg DpMsgWithSecrets() {
  o::lcp::LcpDpMsg msg;
  msg.set_atomic_update_end(true);
  // The mutable_ accessors create the submessages on the way down, so this one chain sets
  // l3_update and gives it its first cfg_msg. Later tests reach the same item again as index 0.
  o::l3::L3ConfigMsg *item = msg.mutable_l3_update()->add_cfg_msg();
  item->set_router_id(7);
  item->set_entity_type(o::config::BGP_NEIGHBOR);
  item->mutable_entity_update()->set_operation(o::l3::L3EntityUpdateMsg::UPDATE_OP);
  o::config::BgpNeighborMsg *peer = item->mutable_entity_update()->mutable_bgp_neighbor();
  // The name and the password are both wrapper messages with a field called string. Only the one
  // under password is secret, so a printer that went by the innermost field name would either hide
  // peer1 or show the password.
  peer->mutable_name()->set_string("peer1");
  peer->set_remote_as(65001);
  peer->mutable_password()->set_string("s3cr3t-pw");
  o::service::LogicalMdProxyServerMsg *proxy =
      msg.mutable_service_update()->add_added()->mutable_md_proxy()->mutable_mdproxy_server();
  proxy->set_server_url("http://md.example");
  // Here the secret is a plain string field, the other shape beside the nested password above.
  proxy->set_secret("md-s3cr3t");
  proxy->set_redirect_port(3128);
  return msg;
}

TEST(MsgPrint, LcpDpMsgPrintsFieldNamesWithoutTheSecrets) {
  const o::lcp::LcpDpMsg msg = DpMsgWithSecrets();
  // Both forms are checked by the same expectations, which therefore look only for pieces that do
  // not span a line break.
  for (const std::string &text : {Vantic::MaskedDebugString(msg), Vantic::MaskedShortDebugString(msg)}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find("s3cr3t-pw"), std::string::npos);
    EXPECT_EQ(text.find("md-s3cr3t"), std::string::npos);
    EXPECT_NE(text.find("password {"), std::string::npos);
    // DebugString puts string values in quotes and no quote is added here, so kMaskedValue has to
    // begin with the quote itself.
    EXPECT_NE(text.find(std::string("secret: ") + Vantic::kMaskedValue), std::string::npos);
    // The rest of the message is there as usual.
    EXPECT_NE(text.find("string: \"peer1\""), std::string::npos);
    EXPECT_NE(text.find("remote_as: 65001"), std::string::npos);
    EXPECT_NE(text.find("server_url: \"http://md.example\""), std::string::npos);
    EXPECT_NE(text.find("redirect_port: 3128"), std::string::npos);
  }
  // Strings stand unescaped in the wire format, so a plain search finds them. Serializing after
  // the printing also shows that the printer masked its output and not the message it was given.
  const std::string wire = msg.SerializeAsString();
  EXPECT_NE(wire.find("s3cr3t-pw"), std::string::npos);
  EXPECT_NE(wire.find("md-s3cr3t"), std::string::npos);
}

// Replacing the secrets by the mask by hand gives what the printer writes:
// the masked text has the exact form of DebugString and parses back.
TEST(MsgPrint, MaskedTextIsTheDebugTextWithMaskedValues) {
  o::lcp::LcpDpMsg masked = DpMsgWithSecrets();
  auto *peer = masked.mutable_l3_update()->mutable_cfg_msg(0)->mutable_entity_update()->mutable_bgp_neighbor();
  peer->mutable_password()->set_string("********");
  masked.mutable_service_update()->mutable_added(0)->mutable_md_proxy()->mutable_mdproxy_server()->set_secret(
      "********");
  const o::lcp::LcpDpMsg msg = DpMsgWithSecrets();
  // Whole-text equality pins down indentation, field order and quoting as well, which the
  // substring checks of the previous test leave open.
  EXPECT_EQ(Vantic::MaskedDebugString(msg), masked.DebugString());
  EXPECT_EQ(Vantic::MaskedShortDebugString(msg), masked.ShortDebugString());

  o::lcp::LcpDpMsg back;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(Vantic::MaskedDebugString(msg), &back));
  // Generated messages have no operator==, so the wire bytes are compared instead. The parsed
  // message holds the masks as ordinary string values.
  EXPECT_EQ(back.SerializeAsString(), masked.SerializeAsString());
}

TEST(MsgPrint, MessagesWithoutSecretsPrintAsDebugString) {
  o::lcp::LcpDpMsg msg = DpMsgWithSecrets();
  auto *peer = msg.mutable_l3_update()->mutable_cfg_msg(0)->mutable_entity_update()->mutable_bgp_neighbor();
  // The secrets are cleared rather than masked, so what remains must come out exactly as the
  // library prints it.
  peer->clear_password();
  msg.mutable_service_update()->mutable_added(0)->mutable_md_proxy()->mutable_mdproxy_server()->clear_secret();
  o::config::OrvConfigDeltaMsg *delta = msg.add_remote_config_update();
  delta->set_entity_type(o::config::LOG_ROUTER);
  delta->add_property()->mutable_lr_name()->set_string("lr-1");
  // The explicit length of 2 is needed: built from the literal alone, the string would end at the
  // leading zero byte. Both bytes are unprintable, so this exercises escaping too.
  msg.mutable_pathwisp_update()->mutable_packet_out()->set_packet(std::string("\x00\xff", 2));
  // Calling the accessor is enough to mark the submessage as present, and it prints as an empty
  // pair of braces. The printer must not drop it.
  msg.mutable_l2_update();
  EXPECT_EQ(Vantic::MaskedDebugString(msg), msg.DebugString());
  EXPECT_EQ(Vantic::MaskedShortDebugString(msg), msg.ShortDebugString());
  EXPECT_EQ(Vantic::MaskedDebugString(o::lcp::LcpDpMsg()), "");
}

// A field number the schema does not know may hold anything a newer peer
// sends: at any depth it keeps its number and loses its value.
TEST(MsgPrint, UnknownFieldsPrintTheirNumbersOnly) {
  o::lcp::LcpDpMsg msg;
  msg.mutable_unknown_fields()->AddVarint(99, 123456789);
  msg.mutable_unknown_fields()->AddLengthDelimited(98, "s3cret-top");
  auto *delta = msg.add_remote_config_update();
  delta->set_entity_type(o::config::LOG_ROUTER);
  // 0x5eC7e7 is 6211559 in decimal, the number searched for below. With this field the test covers
  // a varint, a length-delimited and a fixed-width unknown value.
  delta->mutable_unknown_fields()->AddFixed32(97, 0x5eC7e7);
  delta->add_property()->mutable_lr_name()->mutable_unknown_fields()->AddLengthDelimited(96, "s3cret-deep");

  o::lcp::LcpDpMsg shown;
  // The library first tries to read a length-delimited unknown value as a nested message and
  // prints it as a string only if that fails. The asterisks do fail: the first byte, 0x2a, reads
  // as field 5 with a length, the second gives that length as 42, and only 6 bytes follow. The
  // mask is thus printed in quotes. The fields are added in the same order as in msg, as they
  // print in that order.
  shown.mutable_unknown_fields()->AddLengthDelimited(99, "********");
  shown.mutable_unknown_fields()->AddLengthDelimited(98, "********");
  auto *shownDelta = shown.add_remote_config_update();
  shownDelta->set_entity_type(o::config::LOG_ROUTER);
  shownDelta->mutable_unknown_fields()->AddLengthDelimited(97, "********");
  shownDelta->add_property()->mutable_lr_name()->mutable_unknown_fields()->AddLengthDelimited(96, "********");

  EXPECT_EQ(Vantic::MaskedDebugString(msg), shown.DebugString());
  EXPECT_EQ(Vantic::MaskedShortDebugString(msg), shown.ShortDebugString());
  for (const std::string &text : {Vantic::MaskedDebugString(msg), Vantic::MaskedShortDebugString(msg)}) {
    SCOPED_TRACE(text);
    for (const char *secret : {"123456789", "s3cret", "6211559"}) {
      EXPECT_EQ(text.find(secret), std::string::npos);
    }
    for (const char *number : {"99: ", "98: ", "97: ", "96: "}) {
      EXPECT_NE(text.find(number), std::string::npos);
    }
  }
  // The message handed in keeps what it carried.
  EXPECT_NE(msg.SerializeAsString().find("s3cret-deep"), std::string::npos);
}

// Every secret field of the schemas, in the messages that carry it.
TEST(MsgPrint, EverySecretFieldIsMasked) {
  // Each row has the secret to look for, a piece of text that must survive to show the field was
  // set, and a maker for the message. The maker returns the Message base, so rows with different
  // root types share one loop.
  const struct {
    const char *secret;
    const char *fieldName;
    std::function<std::unique_ptr<Message>()> make;
  } cases[] = {
      {"k3y-bytes", "key: ",
       [] {
         auto msg = std::make_unique<o::qen::KeyMgrMsg>();
         msg->add_key_response()->set_key("k3y-bytes");
         // A second element shows that masking reaches each entry of a repeated field and not just
         // the first.
         msg->add_key_response()->set_key("k3y-bytes");
         return msg;
       }},
      {"t1cket-sig", "signature: ",
       [] {
         auto msg = std::make_unique<o::qen::KeyMgrMsg>();
         msg->add_key_request()->mutable_ticket()->set_signature("t1cket-sig");
         return msg;
       }},
      {"t1cket-sig", "signature: ",
       [] {
         auto msg = std::make_unique<o::lcp::LcpDpMsg>();
         // The same ticket signature as in the row before, but under another root and at another
         // depth: masking must not depend on the path from the top.
         msg->mutable_qen_update()->add_added()->add_key()->mutable_ticket()->set_signature("t1cket-sig");
         return msg;
       }},
      {"t0ken", "auth_token: ",
       [] {
         auto msg = std::make_unique<o::config::LogicalRouterMsg>();
         msg->add_logical_router()->set_auth_token("t0ken");
         return msg;
       }},
      {"pw-alone", "string: ",
       [] {
         // The neighbour message is the root here, so the password has to be recognised without
         // the enclosing update messages.
         auto msg = std::make_unique<o::config::BgpNeighborMsg>();
         msg->mutable_password()->set_string("pw-alone");
         return msg;
       }},
      {"pw-unknown", "password {",
       [] {
         // A secret that arrives in an unknown field of the password
         // message is left out as well.
         auto msg = std::make_unique<o::config::BgpNeighborMsg>();
         msg->mutable_password()->mutable_unknown_fields()->AddLengthDelimited(5, "pw-unknown");
         return msg;
       }},
  };
  for (const auto &c : cases) {
    const std::unique_ptr<Message> msg = c.make();
    for (const std::string &text : {Vantic::MaskedDebugString(*msg), Vantic::MaskedShortDebugString(*msg),
                                    Vantic::MaskedLogText(*msg), Vantic::MaskedShortLogText(*msg)}) {
      SCOPED_TRACE(text);
      EXPECT_EQ(text.find(c.secret), std::string::npos);
      EXPECT_NE(text.find(c.fieldName), std::string::npos);
    }
    // Guards against an empty success: if the maker had not stored the secret, its absence from
    // the text would prove nothing.
    EXPECT_NE(msg->SerializeAsString().find(c.secret), std::string::npos);
  }
}

// A log record holds the masked text when it is short, else its first
// kLogTextLimit bytes and the encoded size: the text of a large message is
// never printed whole.
TEST(MsgPrint, LogTextIsTheMaskedTextCutAfterTheLimit) {
  const struct {
    const char *name;
    std::function<o::lcp::LcpDpMsg()> make;
  } cases[] = {
      {"short, with secrets", DpMsgWithSecrets},
      {"many deltas, an unknown field in the first",
       [] {
         o::lcp::LcpDpMsg msg = DpMsgWithSecrets();
         for (int i = 0; i < 5000; ++i) {
           o::config::OrvConfigDeltaMsg *delta = msg.add_remote_config_update();
           delta->set_entity_type(o::config::LOG_ROUTER);
           delta->add_property()->mutable_lr_name()->set_string("lr-" + std::to_string(i));
         }
         // Placed in delta 0, since a value in one of the later deltas could fall beyond the cut
         // and never be printed at all.
         msg.mutable_remote_config_update(0)->mutable_unknown_fields()->AddLengthDelimited(97, "s3cret-unknown");
         return msg;
       }},
      {"one long string of two-byte characters",
       [] {
         o::lcp::LcpDpMsg msg;
         std::string name;
         for (int i = 0; i < 5000; ++i) name += "\xc3\xa9";
         msg.add_remote_config_update()->add_property()->mutable_lr_name()->set_string(name);
         return msg;
       }},
      {"one long bytes field",
       [] {
         o::lcp::LcpDpMsg msg;
         // Each of these bytes is escaped as \001, so 100,000 bytes of value become about 400,000
         // characters of text. The length of a value is no measure of its printed length.
         msg.mutable_pathwisp_update()->mutable_packet_out()->set_packet(std::string(100000, '\x01'));
         return msg;
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const o::lcp::LcpDpMsg msg = c.make();
    // The end member is what follows the size marker: the multi-line form closes with a newline,
    // the single-line form does not.
    const struct {
      std::string full, log, end;
    } forms[] = {{Vantic::MaskedDebugString(msg), Vantic::MaskedLogText(msg), "\n"},
                 {Vantic::MaskedShortDebugString(msg), Vantic::MaskedShortLogText(msg), ""}};
    for (const auto &f : forms) {
      // A text exactly as long as the limit still counts as short and must come back whole,
      // without a marker.
      if (f.full.size() <= Vantic::kLogTextLimit) {
        EXPECT_EQ(f.log, f.full);
        continue;
      }
      const std::string marker = "... (" + std::to_string(msg.ByteSizeLong()) + " bytes encoded)" + f.end;
      // Has to be a fatal check: the subtractions below are unsigned and would wrap round if the
      // record were shorter than the marker.
      ASSERT_GT(f.log.size(), marker.size());
      EXPECT_EQ(f.log.substr(f.log.size() - marker.size()), marker);
      const std::string shown = f.log.substr(0, f.log.size() - marker.size());
      EXPECT_LE(shown.size(), Vantic::kLogTextLimit);
      // A UTF-8 character takes at most 4 bytes, so backing up to a character boundary gives up at
      // most 3. Continuation bytes have 10 as their top two bits, which the test on the first byte
      // left out relies on: 0xa9 & 0xc0 is 0x80, a bad place to cut, while 0xc3 & 0xc0 is 0xc0, a
      // good one.
      EXPECT_GE(shown.size(), Vantic::kLogTextLimit - 3);
      EXPECT_EQ(f.full.compare(0, shown.size(), shown), 0);
      // Cut between characters.
      EXPECT_NE(static_cast<unsigned char>(f.full[shown.size()]) & 0xc0, 0x80);
      EXPECT_EQ(f.log.find("s3cret"), std::string::npos);
    }
    // The overload that is handed the size must agree with the one that works it out; it exists
    // for the multi-line form, hence forms[0].
    EXPECT_EQ(Vantic::MaskedLogText(msg, msg.ByteSizeLong()), forms[0].log);
  }
}

// What is printed before the cut is bounded by bytes: many long strings are
// not printed whole first.
TEST(MsgPrint, LogTextPrintsOnlyAboutTheLimit) {
  const struct {
    const char *name;
    int values;
    size_t size;
  } cases[] = {{"4,000 strings of 4 KB", 4000, 4000}, {"100,000 strings of 1 byte", 100000, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    o::lcp::LcpDpMsg msg;
    for (int i = 0; i < c.values; ++i) {
      msg.add_remote_config_update()->add_property()->mutable_lr_name()->set_string(std::string(c.size, 'n'));
    }
    // Starts as false so that the check below passes only if the call sets it.
    bool cut = false;
    std::unique_ptr<Message> part = Vantic::MaskedLogPart(msg, &cut);
    EXPECT_TRUE(cut);
    size_t printed = Vantic::MaskedDebugString(*part).size();
    // The part must print to more than the limit, or there would be too little text to fill a
    // record; the upper bound of four times the limit leaves room for the overshoot of the last
    // value and its enclosing braces.
    EXPECT_GT(printed, Vantic::kLogTextLimit);
    EXPECT_LT(printed, 4 * Vantic::kLogTextLimit);
  }
}

}  // namespace
