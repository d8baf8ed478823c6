#pragma once
// The one table style of the client's tabular output: no borders, lines or separators, one blank of
// padding on each side of a cell, left-aligned columns, header labels split at case changes and
// upper-cased ("ObjType" shows as OBJ TYPE). The table is laid out once all rows are known.

#include <ostream>
#include <string>
#include <vector>

namespace ostrel::table {

class Table {
 public:
  explicit Table(std::ostream& out) : out_(out) {}
  void Header(std::vector<std::string> labels) { header_ = std::move(labels); }
  void Append(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  void AppendBulk(std::vector<std::vector<std::string>> rows) {
    for (auto& r : rows) rows_.push_back(std::move(r));
  }
  void Render();

  // The label as the header shows it.
  static std::string HeaderLabel(const std::string& label);

 private:
  std::ostream& out_;
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

inline Table New(std::ostream& out) { return Table(out); }

}  // namespace ostrel::table
