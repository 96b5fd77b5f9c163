// A stand-in of the rule engine that flowforge's statements call, with just
// the names and call shapes they use. It records what was built, so a test
// can compile the generated text, run it and print the tables.
#ifndef TOOLS_FLOWFORGE_TEST_RULE_ENGINE_STUB_H
#define TOOLS_FLOWFORGE_TEST_RULE_ENGINE_STUB_H

#include <boost/array.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

struct Value {
  std::string text;
};

struct Tuple {
  template <std::size_t N>
  Tuple(bool flag, const boost::array<Value *, N> &elements) : flag(flag) {
    for (const Value *v : elements) values.push_back(v->text);
  }
  bool flag;
  std::vector<std::string> values;
};

class Table {
 public:
  Table(const std::string &name, const std::string &kind, std::size_t width) : name(name), kind(kind), width(width) {}
  virtual ~Table() = default;
  void insert(const Tuple &t) { rows.push_back(t.values); }

  std::string name;
  std::string kind;
  std::size_t width;
  std::vector<std::vector<std::string>> rows;
};

class InternalTable : public Table {
 public:
  InternalTable(const std::string &name, int columns) : Table(name, "internal", static_cast<std::size_t>(columns)) {}
};

namespace controller {

template <class T>
std::string Text(const T &v) {
  std::ostringstream o;
  o << v;
  return o.str();
}

template <class T>
Value *create_value(const T &v) {
  return new Value{Text(v)};
}

template <class T>
Table *create_constant_table(const std::string &name, const T &v) {
  Table *t = new Table(name, "constant", 1);
  t->rows.push_back({Text(v)});
  return t;
}

template <class T>
Table *create_enum_table(const std::string &name, const T &first, const std::vector<Value *> &values) {
  Table *t = new Table(name, "enum(" + Text(first) + ")", 1);
  for (const Value *v : values) t->rows.push_back({v->text});
  return t;
}

}  // namespace controller

// Owns the tables handed to add().
class Runner {
 public:
  Table *table(const std::string &name) {
    auto it = tables_.find(name);
    return it == tables_.end() ? nullptr : it->second.get();
  }
  void add(Table *t) {
    ++adds_;
    tables_[t->name].reset(t);
  }

  // One line per table, then one per row.
  std::string Dump() const {
    std::ostringstream o;
    o << "adds " << adds_ << "\n";
    for (const auto &[name, t] : tables_) {
      o << name << " " << t->kind << " " << t->width << "\n";
      for (const auto &row : t->rows) {
        o << " ";
        for (std::size_t i = 0; i < row.size(); ++i) o << (i ? "," : "") << row[i];
        o << "\n";
      }
    }
    return o.str();
  }

 private:
  std::map<std::string, std::unique_ptr<Table>> tables_;
  int adds_ = 0;
};

#endif
