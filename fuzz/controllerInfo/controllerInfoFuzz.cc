// The controller-information reader over any bytes, and the file it writes
// read back: what the configuration manager takes from the document (the
// connection list and the node UUID) must survive a rewrite unchanged.
// Element names are the system's own, so only documents of its own shape
// must read back whole; values come from the management plane and may be
// anything.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "framework/controllerInfoFile.h"
#include "fuzzCheck.h"

namespace {

using boost::property_tree::ptree;

using orvfuzz::Check;

// The values the configuration manager reads, in document order.
std::vector<std::string> Taken(const ptree &doc) {
  std::vector<std::string> out;
  if (boost::optional<const ptree &> list = doc.get_child_optional("config.connectionList")) {
    for (const ptree::value_type &child : *list) {
      for (const char *key : {"server", "port", "peername", "sslEnabled", "pemKey"}) {
        out.push_back(child.first + "/" + key + "=" + child.second.get<std::string>(key, ""));
      }
    }
  }
  out.push_back(doc.get<std::string>("config.transportNode.UUID", ""));
  return out;
}

bool Parse(const std::string &text, ptree *doc) {
  std::istringstream in(text);
  try {
    Vantic::ParseControllerInfo(in, doc);
  } catch (const boost::property_tree::ptree_error &) {
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  // Any bytes as a file: read without a crash; what a rewrite gives is read
  // again the same way.
  ptree doc;
  if (Parse(bytes, &doc)) {
    ptree back;
    if (Parse(Vantic::FormatControllerInfo(doc), &back)) {
      Check(Taken(back) == Taken(doc));
    }
  }

  // The same bytes as the values a controller list brings (server, peer
  // name, certificate, node UUID, split at NUL bytes) in a document of the
  // system's own shape: the rewrite must read back with every value intact.
  std::vector<std::string> values(1);
  for (char c : bytes) {
    if (c == '\0') {
      values.emplace_back();
    } else {
      values.back() += c;
    }
  }
  values.resize(4);
  ptree own;
  ptree &conn = own.add_child("config.connectionList.connection", ptree());
  conn.put("server", values[0]);
  conn.put("port", 1235);
  conn.put("peername", values[1]);
  conn.put("sslEnabled", true);
  conn.put("pemKey", values[2]);
  own.put("config.transportNode.UUID", values[3]);
  const std::string written = Vantic::FormatControllerInfo(own);
  ptree back;
  Check(Parse(written, &back));
  Check(Taken(back) == Taken(own));
  // A second rewrite changes nothing more.
  Check(Vantic::FormatControllerInfo(back) == written);
  return 0;
}
