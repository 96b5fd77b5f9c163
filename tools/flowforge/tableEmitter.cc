/*
 * Prints C++ statements that look a table up through the runner and, if it is missing, build and
 * add it. WriteTableConstruction opens two nested blocks, picks one of three bodies by the width
 * and number of the facts, and closes the blocks again. The bodies use fixed variable names, which
 * do not clash between tables because each table's text stands in its own braces.
 */
#include "tableEmitter.h"

namespace flowforge {

using controller::virt::executable::FactMsg;

namespace {

// Starts a line: its indentation.
std::ostream &Line(std::ostream &out, int level) {
  WriteIndent(out, level);
  return out;
}

void EndLine(std::ostream &out) { out << '\n' << std::flush; }

std::string Variable(int i) { return "a" + std::to_string(i); }

void WriteConstant(std::ostream &out, const std::string &n, const FactList &facts, const std::string &runner) {
  Line(out, 3) << "Table* newtable = "
               << "controller::create_constant_table(" << '"' << n << '"' << ", " << facts[0]->argument(0) << ");";
  EndLine(out);
  WriteRunnerAdd(out, "newtable", runner);
}

void WriteEnum(std::ostream &out, const std::string &n, const FactList &facts, const std::string &runner) {
  Line(out, 3) << "std::vector<Value*> temp_array;";
  EndLine(out);
  for (const FactMsg *fact : facts) {
    Line(out, 3) << "temp_array.push_back(controller::create_value(" << fact->argument(0) << "));";
    EndLine(out);
  }
  // The first value is written twice, here and in temp_array: for e(10), e(20), e(30) the call
  // gets 10 and an array of 10, 20, 30.
  Line(out, 3) << "Table* newtable = "
               << "controller::create_enum_table(" << '"' << n << '"' << ", " << facts[0]->argument(0)
               << ", temp_array);";
  EndLine(out);
  WriteRunnerAdd(out, "newtable", runner);
  Line(out, 3) << "for (unsigned int i=0; i < temp_array.size(); ++i) {";
  EndLine(out);
  Line(out, 4) << "delete temp_array[i];";
  EndLine(out);
  WriteBlockClose(out, 3);
  Line(out, 3) << "temp_array.clear();";
  EndLine(out);
}

void WriteGeneral(std::ostream &out, const std::string &n, const FactList &facts, const std::string &runner) {
  const int width = facts[0]->argument_size();
  Line(out, 3) << "Table *table = new InternalTable(" << '"' << n << '"' << ", " << width << ");";
  EndLine(out);
  std::string list;
  // The variables are declared once per table and assigned anew for each fact, so the facts must
  // all have this width. For width 2, 'list' ends as "a0, a1".
  for (int i = 0; i < width; ++i) {
    Line(out, 3) << "Value* " << Variable(i) << ";";
    EndLine(out);
    if (i > 0) list += ", ";
    list += Variable(i);
  }
  for (const FactMsg *fact : facts) {
    for (int j = 0; j < fact->argument_size(); ++j) {
      Line(out, 3) << Variable(j) << " = controller::create_value(" << fact->argument(j) << ");";
      EndLine(out);
    }
    // The inner braces give each fact its own 'elements', which a second fact would otherwise
    // declare again.
    Line(out, 3) << "{";
    EndLine(out);
    Line(out, 4) << "boost::array<Value*, " << width << "> elements "
                 << "= { { " << list << " } };";
    EndLine(out);
    Line(out, 4) << "table->insert(Tuple(false, elements));";
    EndLine(out);
    WriteBlockClose(out, 3);
    // The deletes come before the next fact reuses the variables, or the pointers would be lost.
    for (int j = 0; j < fact->argument_size(); ++j) {
      Line(out, 3) << "delete " << Variable(j) << ";";
      EndLine(out);
    }
  }
  WriteRunnerAdd(out, "table", runner);
}

}  // namespace

void WriteIndent(std::ostream &out, int level) {
  for (int i = 0; i < level; ++i) {
    out.put(' ');
    out.put(' ');
  }
}

void WriteBlockClose(std::ostream &out, int level) {
  Line(out, level) << "}";
  EndLine(out);
}

void WriteRunnerAdd(std::ostream &out, const std::string &variable, const std::string &runner) {
  Line(out, 3) << runner << "->add(" << variable << ");";
  EndLine(out);
}

void WriteTableConstruction(std::ostream &out, const std::string &name, const FactList &facts,
                            const std::string &runner) {
  // An empty or one-character name simply compares unequal. "::g" becomes "g", and "::::g" becomes
  // "::g".
  const std::string n = name.compare(0, 2, "::") == 0 ? name.substr(2) : name;
  Line(out, 1) << "{";
  EndLine(out);
  Line(out, 2) << "Table* existingtable = " << runner << "->table(" << '"' << n << '"' << ");";
  EndLine(out);
  Line(out, 2) << "if (!existingtable) {";
  EndLine(out);
  const int width = facts[0]->argument_size();
  // The facts alone decide, not the declared type: one fact of width 1 makes a constant, several
  // make an enum, and any other width, 0 included, takes the general form.
  if (width == 1 && facts.size() == 1) {
    WriteConstant(out, n, facts, runner);
  } else if (width == 1) {
    WriteEnum(out, n, facts, runner);
  } else {
    WriteGeneral(out, n, facts, runner);
  }
  WriteBlockClose(out, 2);
  WriteBlockClose(out, 1);
}

bool IsValidTableName(const std::string &name) {
  // Taken as unsigned, so bytes from 0x80 up, as in UTF-8 names, do not count as control
  // characters. An empty name passes.
  for (unsigned char c : name) {
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace flowforge
