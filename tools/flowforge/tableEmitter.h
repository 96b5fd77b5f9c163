// The C++ text that builds one fact table inside the rule engine: the table
// is asked of the runner by name and, only when the runner has none, created,
// filled and handed to it. Every line ends with one line feed and is flushed.
#ifndef TOOLS_FLOWFORGE_TABLE_EMITTER_H
#define TOOLS_FLOWFORGE_TABLE_EMITTER_H

#include <ostream>
#include <string>
#include <vector>

#include "executable.pb.h"

namespace flowforge {

using FactList = std::vector<const controller::virt::executable::FactMsg *>;

// Two blanks per level; nothing for level 0 or below.
void WriteIndent(std::ostream &out, int level);

// One line at 'level' holding "}".
void WriteBlockClose(std::ostream &out, int level);

// One line at level 3: runner "->add(" variable ");".
void WriteRunnerAdd(std::ostream &out, const std::string &variable, const std::string &runner);

// The whole block of one table. 'facts' is the table's list of distinct
// facts, never empty, every one as wide as the first (the compiler checks
// both). 'name' is the name the facts give; a leading "::" is dropped once.
// Arguments and the runner reference are C++ expressions, written unchanged.
void WriteTableConstruction(std::ostream &out, const std::string &name, const FactList &facts,
                            const std::string &runner);

// True when 'name' can stand between the double quotes of a C++ string
// literal unescaped: no '"', no '\\' and no control character.
bool IsValidTableName(const std::string &name);

}  // namespace flowforge

#endif
