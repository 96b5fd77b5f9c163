#include "framework/controllerInfoFile.h"

#include <sstream>
#include <vector>

#include <boost/property_tree/xml_parser.hpp>

namespace Vantic {

using boost::property_tree::ptree;

namespace {

const char kLayout[] = " \t\r\n";

// Attributes are kept as a child of their element, but an element whose
// only child they are is a leaf: its text is a value, not layout.
bool HasChildElements(const ptree &node) {
  for (const ptree::value_type &child : node) {
    if (child.first != "<xmlattr>") {
      return true;
    }
  }
  return false;
}

}  // namespace

void ParseControllerInfo(std::istream &in, ptree *doc) {
  boost::property_tree::read_xml(in, *doc, boost::property_tree::xml_parser::no_comments);
  DropLayoutWhitespace(doc);
}

void DropLayoutWhitespace(ptree *doc) {
  std::vector<ptree *> todo(1, doc);
  while (!todo.empty()) {
    ptree *node = todo.back();
    todo.pop_back();
    if (!HasChildElements(*node)) {
      continue;
    }
    // The writer puts the children's indentation after the text, so a
    // rewrite read back would see the text grow: only the text inside the
    // layout counts.
    std::string &text = node->data();
    size_t first = text.find_first_not_of(kLayout);
    if (first == std::string::npos) {
      text.clear();
    } else {
      text = text.substr(first, text.find_last_not_of(kLayout) - first + 1);
    }
    for (ptree::value_type &child : *node) {
      todo.push_back(&child.second);
    }
  }
}

std::string FormatControllerInfo(const ptree &doc) {
  std::ostringstream text;
  boost::property_tree::write_xml(text, doc,
                                  boost::property_tree::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
  return text.str();
}

}  // namespace Vantic
