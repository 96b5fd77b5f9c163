// The text form of the controller-information file, apart from the file:
// reading a document from its bytes and writing it back the way the
// configuration manager saves it. No logging; any thread.
#ifndef VANTIC_FRAMEWORK_CONTROLLERINFOFILE_H
#define VANTIC_FRAMEWORK_CONTROLLERINFOFILE_H

#include <istream>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace Vantic {

// Reads the document from 'in' into '*doc': comments dropped, values kept as
// they are (a PEM certificate keeps its line ends). Throws
// boost::property_tree::ptree_error when it is not well formed.
void ParseControllerInfo(std::istream &in, boost::property_tree::ptree *doc);

// Drops the whitespace between elements, which would otherwise become the
// text of their parents and grow with every indented rewrite: where an
// element has children, its text loses leading and trailing whitespace.
void DropLayoutWhitespace(boost::property_tree::ptree *doc);

// The document as the file is written: tab-indented, UTF-8 declaration.
std::string FormatControllerInfo(const boost::property_tree::ptree &doc);

}  // namespace Vantic

#endif
