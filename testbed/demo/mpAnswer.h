// What the management plane says to vantic's bus app, scripted through the
// bus-agent stand-in: the correlation id of a request, and the RPC response
// (type 11) that answers it. Shared by the end-to-end run and the bus app's
// tests.
#ifndef TESTBED_DEMO_MPANSWER_H
#define TESTBED_DEMO_MPANSWER_H

#include <cstdint>
#include <string>
#include <vector>

#include "zubAgentStandIn.h"

namespace orvtest {

// The text value of 'key' in a document as the stand-in prints it in
// extended JSON ({ "k" : "v", ... }), or "".
inline std::string JsonString(const std::string &json, const std::string &key) {
  std::string open = "\"" + key + "\" : \"";
  size_t at = json.find(open);
  if (at == std::string::npos) {
    return "";
  }
  at += open.size();
  return json.substr(at, json.find('"', at) - at);
}

// Sends on connection 'conn' a response of type 11 to 'appType' whose
// headers hold 'id' under 'idKey' and the type name 'typeName', carrying
// 'payload' as application/protobuf.
inline void PushRpcResponse(ZubAgentStandIn &agent, int conn, const std::string &appType, const std::string &idKey,
                            const std::string &id, const std::string &typeName, const std::string &payload) {
  agent.Push(conn, "{\"msg_type\": {\"$numberLong\": \"11\"}, \"app_type\": \"" + appType +
                       "\", \"app_id\": \"orv\", \"amqp_headers\": {\"" + idKey + "\": \"" + id +
                       "\", \"__TypeId__\": \"" + typeName +
                       "\"}, \"content_type\": \"application/protobuf\", \"amqp_payload\": " +
                       ZubAgentStandIn::BinaryJson(std::vector<uint8_t>(payload.begin(), payload.end())) +
                       ", \"payload_len\": {\"$numberLong\": \"" + std::to_string(payload.size()) + "\"}}");
}

}  // namespace orvtest

#endif
