/*
 * Turns a compressed rule program into an output file of table-construction statements.
 * FlowforgeMain reads the program, GroupAndCheck sorts its facts into one list per table and
 * collects the problems, and WriteTables renders the lists into a string only when there were
 * none. Commit then puts that string on disk through a temporary file, so a refused program leaves
 * the output file untouched. The lists point into the parsed program, which has to stay alive and
 * unchanged until the text is written.
 */
#include "ruleCompiler.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/functional/hash.hpp>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "ruleProgramReader.h"

namespace flowforge {

using controller::virt::executable::ExecutableMsg;
using controller::virt::executable::FactMsg;
using controller::virt::executable::TableMsg;

namespace {

struct FactMsgHash {
  size_t operator()(const FactMsg *f) const {
    // Arguments are mixed in by position, matching FactMsgEq: equal facts hash alike, and swapped
    // arguments make a different fact.
    size_t seed = 0;
    std::hash<std::string> h;
    boost::hash_combine(seed, h(f->name()));
    for (const std::string &a : f->argument()) boost::hash_combine(seed, h(a));
    return seed;
  }
};

struct FactMsgEq {
  bool operator()(const FactMsg *a, const FactMsg *b) const {
    // The counts are compared first because the loop indexes both facts by the size of 'a'.
    if (a->name() != b->name() || a->argument_size() != b->argument_size()) return false;
    for (int i = 0; i < a->argument_size(); ++i) {
      if (a->argument(i) != b->argument(i)) return false;
    }
    return true;
  }
};

void Problem(std::string *out, const char *text, const std::string &name) {
  *out += text;
  *out += " '";
  *out += name;
  *out += "'.";
}

}  // namespace

std::string GroupAndCheck(const ExecutableMsg &program, std::vector<TableFacts> *tables) {
  std::unordered_map<std::string, TableMsg::Type> declared;
  // A table declared twice keeps the type of its last declaration.
  for (const TableMsg &t : program.table()) declared[t.name()] = t.type();

  // std::string compares as unsigned bytes, a prefix first: the output order.
  std::map<std::string, FactList> byTable;
  std::unordered_set<const FactMsg *, FactMsgHash, FactMsgEq> seen;
  seen.reserve(static_cast<size_t>(program.fact_size()));
  for (const FactMsg &fact : program.fact()) {
    // Only the first of several equal facts gets through: e(10), e(20), e(10) leaves the list 10,
    // 20.
    if (seen.insert(&fact).second) byTable[fact.name()].push_back(&fact);
  }

  std::string problems;
  for (const auto &[name, facts] : byTable) {
    auto d = declared.find(name);
    // Repeats are already gone here, so a constant given twice with the same value passes.
    if (d != declared.end() && d->second == TableMsg::CONSTANT && facts.size() > 1) {
      Problem(&problems, "Found multiple facts for constant table", name);
    }
  }
  for (const auto &entry : byTable) {
    if (declared.count(entry.first) == 0) {
      Problem(&problems, "Found fact without declaration", entry.first);
    }
  }
  // A fact wider or narrower than the table's first would reuse or skip the
  // value variables of the generated block: refused, not written wrong.
  for (const auto &[name, facts] : byTable) {
    // A name enters byTable together with its first fact, so facts[0] exists.
    const int width = facts[0]->argument_size();
    for (const FactMsg *f : facts) {
      if (f->argument_size() != width) {
        Problem(&problems, "Found facts of different widths for table", name);
        break;
      }
    }
  }
  // Names go between the quotes of a string literal.
  for (const auto &entry : byTable) {
    if (!IsValidTableName(entry.first)) Problem(&problems, "Invalid table name", entry.first);
  }

  tables->clear();
  tables->reserve(byTable.size());
  // The map's key is const and is copied; the list is moved, so byTable must not be read after
  // this.
  for (auto &entry : byTable) tables->emplace_back(entry.first, std::move(entry.second));
  return problems;
}

void WriteTables(std::ostream &out, const std::vector<TableFacts> &tables, const std::string &runner) {
  for (const TableFacts &t : tables) WriteTableConstruction(out, t.first, t.second, runner);
}

namespace {

// Moves the written temporary file onto 'outfile'; on any failure removes
// it and leaves 'outfile' as it was.
bool Commit(int fd, const char *temp, const std::string &text, const char *outfile) {
  const bool written = WriteFully(fd, text.data(), text.size()) == text.size();
  // The descriptor is closed even after a failed write, and an error from close counts too, as
  // some file systems report a lost write only there.
  const bool closed = close(fd) == 0;
  if (written && closed && rename(temp, outfile) == 0) return true;
  unlink(temp);
  return false;
}

}  // namespace

int FlowforgeMain(int argc, char **argv) {
  static const char kUsageText[] = "usage: flowforge INFILE OUTFILE [STRING_REFERENCE_TO_RUNNER]\n";
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsageText, stdout);
    return std::fflush(stdout) == 0 ? 0 : kUsage;
  }
  if (argc < 3) {
    std::fputs(kUsageText, stderr);
    return kUsage;
  }
  const char *infile = argv[1];
  const char *outfile = argv[2];
  int in = open(infile, O_RDONLY | O_NOCTTY);
  if (in < 0) {
    std::fprintf(stderr, "Unable to open for read '%s'.\n", infile);
    return kCannotOpen;
  }
  ExecutableMsg program;
  Refusal refusal;
  if (!ReadRuleProgram(in, &program, &refusal)) {
    std::fprintf(stderr, "Unable to read and parse from '%s'.\n", infile);
    std::fputs(RefusalText(refusal).c_str(), stderr);
    close(in);
    return kCannotReadOrWrite;
  }
  close(in);

  std::vector<TableFacts> tables;
  const std::string problems = GroupAndCheck(program, &tables);
  if (!problems.empty()) {
    std::fputs(problems.c_str(), stderr);
    return kProblems;
  }

  // Made only after the checks have passed, so a refused program leaves no temporary file behind.
  char temp[] = "rulk-flowforge-tempXXXXXX";
  int fd = mkstemp(temp);
  if (fd < 0) {
    std::fprintf(stderr, "Unable to open for write '%s'.", outfile);
    return kCannotReadOrWrite;
  }
  // Without a third argument the text fits inside a member function of the runner.
  const std::string runner = argc > 3 ? argv[3] : "this";
  std::ostringstream text;
  WriteTables(text, tables, runner);
  if (!Commit(fd, temp, text.str(), outfile)) {
    std::fprintf(stderr, "Unable to write '%s'.", outfile);
    return kCannotReadOrWrite;
  }
  return kOk;
}

}  // namespace flowforge
