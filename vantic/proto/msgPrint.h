// Text form of whole protocol buffer messages for vantic's logs and its CLI.
//
// Every place that turns a whole message into text goes through these
// functions instead of DebugString, so that secrets carried inside messages
// (BGP neighbour passwords, metadata-proxy secrets, key bytes from the key
// manager, key-ticket signatures, logical-router authentication tokens)
// never reach a log or a terminal. Serialization is not affected: the
// messages keep their secrets on the wire. Stateless; any thread.
#ifndef VANTIC_PROTO_MSGPRINT_H
#define VANTIC_PROTO_MSGPRINT_H

#include <cstddef>
#include <memory>
#include <string>

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google

namespace Vantic {

// What a secret value prints as.
extern const char kMaskedValue[];

// Returns the protobuf text form of 'msg', one field per line as DebugString
// writes it, with the value of every secret field replaced by kMaskedValue.
// The field names stay, so the text shows that a secret was set. Fields the
// schema does not know print with their numbers and kMaskedValue.
std::string MaskedDebugString(const google::protobuf::Message &msg);

// The same on a single line, as ShortDebugString writes it.
std::string MaskedShortDebugString(const google::protobuf::Message &msg);

// How much of a message's text a log record holds.
extern const size_t kLogTextLimit;

// The text for a log record: the masked text as above when it is at most
// kLogTextLimit bytes; otherwise its first kLogTextLimit bytes (cut on a
// character boundary) and then "... (N bytes encoded)", N the message's
// encoded size. Only the part that is shown is printed, so a record of a
// message of megabytes costs no more than one of a few kilobytes.
std::string MaskedLogText(const google::protobuf::Message &msg);
std::string MaskedShortLogText(const google::protobuf::Message &msg);
// The same for a caller that has just sized 'msg' ('encodedSize' is its
// ByteSizeLong): sizing a large message costs more than printing its start.
std::string MaskedLogText(const google::protobuf::Message &msg, size_t encodedSize);

// The leading part of 'msg' whose text the log texts above show: its values
// in print order until they print about kLogTextLimit bytes, strings cut a
// little past it. '*cut' tells whether anything was left out.
std::unique_ptr<google::protobuf::Message> MaskedLogPart(const google::protobuf::Message &msg, bool *cut);

}  // namespace Vantic

#endif
