// flowforge: the fact tables of a rule program, grouped, checked and written
// as table-construction statements.
//
// Rule-program files are trusted build inputs: fact arguments and the runner
// reference are C++ expressions copied into the output as they are. Only
// table names, which land inside string literals, are checked.
#ifndef TOOLS_FLOWFORGE_RULE_COMPILER_H
#define TOOLS_FLOWFORGE_RULE_COMPILER_H

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "executable.pb.h"
#include "tableEmitter.h"

namespace flowforge {

// Exit statuses of the tool.
enum Status {
  kOk = 0,
  kUsage = 1,
  kCannotOpen = 2,
  kCannotReadOrWrite = 3,
  kProblems = 4,
};

// One table that has facts: its name as the facts give it and its distinct
// facts in the order of their first appearance.
using TableFacts = std::pair<std::string, FactList>;

// Groups the facts of 'program' by table (dropping exact repeats) into
// '*tables', in ascending byte order of the names, and runs the checks. The
// lists point into 'program', which must outlive them. Returns the problem
// messages, each without a line end, in check order; empty when there is
// none.
std::string GroupAndCheck(const controller::virt::executable::ExecutableMsg &program, std::vector<TableFacts> *tables);

// Writes the blocks of every table, in order.
void WriteTables(std::ostream &out, const std::vector<TableFacts> &tables, const std::string &runner);

// The whole tool; returns its exit status. Diagnostics go to standard error.
int FlowforgeMain(int argc, char **argv);

}  // namespace flowforge

#endif
