/*
 * Prints rows of text as left-aligned columns under upper-case headings. Render first turns the
 * labels into headings, then measures each column over headings and rows, and then writes the
 * lines, so all rows must be present before it runs. Cells are trimmed in both passes, which keeps
 * the measured and the printed widths equal.
 */
#include "ostrel/table/table.h"

#include <algorithm>
#include <cctype>

namespace ostrel::table {
namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// The display width of UTF-8 text: one column per code point.
size_t Width(const std::string& s) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a code point and are not counted, so a two-byte é gives 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

enum class Class { kUpper, kLower, kDigit, kOther };

Class ClassOf(unsigned char c) {
  if (std::isupper(c)) return Class::kUpper;
  if (std::islower(c)) return Class::kLower;
  if (std::isdigit(c)) return Class::kDigit;
  return Class::kOther;
}

}  // namespace

// Splits a label into words and joins them in upper case: "ContainerID" becomes "CONTAINER ID",
// "user_id" becomes "USER ID" and "sha256" becomes "SHA 256".
std::string Table::HeaderLabel(const std::string& label) {
  // Pieces at every change of character class; an upper-case letter stays with the lower-case
  // letters that follow it.
  std::vector<std::string> pieces;
  std::string cur;
  Class prev = Class::kOther;
  for (size_t i = 0; i < label.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(label[i]);
    Class k = ClassOf(c);
    if (!cur.empty() && k != prev) {
      bool upper_then_lower = prev == Class::kUpper && k == Class::kLower;
      if (upper_then_lower) {
        // "ABCd": the last upper-case letter starts the new piece.
        if (cur.size() > 1) {
          // For "HTTPServer" cur is "HTTPS" when the e arrives: "HTTP" is stored and "S" starts
          // the next piece.
          char last = cur.back();
          cur.pop_back();
          pieces.push_back(cur);
          cur = std::string(1, last);
        }
      } else {
        pieces.push_back(cur);
        cur.clear();
      }
    }
    cur += static_cast<char>(c);
    prev = k;
  }
  if (!cur.empty()) pieces.push_back(cur);
  std::string out;
  for (const auto& p : pieces) {
    if (Trim(p).empty() || p == "_") continue;
    if (!out.empty()) out += ' ';
    out += p;
  }
  std::replace(out.begin(), out.end(), '_', ' ');
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return Trim(out);
}

void Table::Render() {
  std::vector<std::string> head;
  for (const auto& h : header_) head.push_back(HeaderLabel(h));
  size_t cols = head.size();
  // Rows may be longer or shorter than the header; the longest one sets the number of columns, and
  // missing cells print as blanks.
  for (const auto& r : rows_) cols = std::max(cols, r.size());
  std::vector<size_t> width(cols, 0);
  auto measure = [&](const std::vector<std::string>& row) {
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], Width(Trim(row[i])));
  };
  if (!head.empty()) measure(head);
  for (const auto& r : rows_) measure(r);
  auto line = [&](const std::vector<std::string>& row) {
    std::string out;
    for (size_t i = 0; i < cols; ++i) {
      std::string cell = i < row.size() ? Trim(row[i]) : "";
      out += ' ';
      out += cell;
      // Cannot go below zero, because width[i] is at least the width of this cell. With a column
      // width of 4, "ID" gets 3 spaces, and the leading space of the next cell makes the gap 4.
      if (i + 1 < cols) out += std::string(width[i] - Width(cell) + 1, ' ');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out_ << out << "\n";
  };
  if (!head.empty()) line(head);
  for (const auto& r : rows_) line(r);
  out_.flush();
}

}  // namespace ostrel::table
