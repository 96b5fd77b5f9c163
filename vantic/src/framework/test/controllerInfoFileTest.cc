// The controller-information text: a rewrite read back gives the same
// values, also where an element holds text and children.
#include "framework/controllerInfoFile.h"

#include <gtest/gtest.h>

#include <sstream>

namespace Vantic {
namespace {

using boost::property_tree::ptree;

ptree Parse(const std::string &text) {
  std::istringstream in(text);
  ptree doc;
  ParseControllerInfo(in, &doc);
  return doc;
}

TEST(ControllerInfoFile, RewritesReadBackTheSame) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const std::string text =
      "<config>\n  <connectionList>\n    <connection>\n      <server>10.0.0.1<note/></server>\n"
      "      <pemKey>" +
      pem + "</pemKey>\n    </connection>\n  </connectionList>\n</config>\n";
  ptree doc = Parse(text);
  for (int round = 0; round < 3; ++round) {
    doc = Parse(FormatControllerInfo(doc));
    const ptree &conn = doc.get_child("config.connectionList.connection");
    EXPECT_EQ("10.0.0.1", conn.get<std::string>("server")) << "text beside a child, round " << round;
    EXPECT_EQ(pem, conn.get<std::string>("pemKey")) << "a leaf keeps its line ends, round " << round;
    EXPECT_EQ("", doc.get_child("config").data()) << "layout is not text";
  }
  EXPECT_THROW(Parse("<config><unclosed></config"), boost::property_tree::ptree_error);
}

// An attribute does not make an element a parent: a leaf's text is used as
// it is, with or without attributes, also after rewrites.
TEST(ControllerInfoFile, ALeafWithAttributesKeepsItsText) {
  ptree doc = Parse(
      "<config><connectionList><connection id=\"0\"><server a=\"1\"> 10.0.0.1 </server>"
      "<peername> ctrl </peername></connection></connectionList></config>");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const ptree &conn = doc.get_child("config.connectionList.connection");
    EXPECT_EQ(" 10.0.0.1 ", conn.get<std::string>("server"));
    EXPECT_EQ("1", conn.get<std::string>("server.<xmlattr>.a"));
    EXPECT_EQ(" ctrl ", conn.get<std::string>("peername"));
    EXPECT_EQ("0", conn.get<std::string>("<xmlattr>.id"));
    EXPECT_EQ("", conn.data()) << "an element with children still loses its layout";
    doc = Parse(FormatControllerInfo(doc));
  }
}

}  // namespace
}  // namespace Vantic
