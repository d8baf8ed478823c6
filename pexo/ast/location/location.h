#pragma once
// Location: where in which policy file a term or syntax-tree node stands. Locations are made by the
// policy parser and shared by reference between the nodes that point to them; an absent location (a
// null pointer) is allowed wherever a location is, and every free function here accepts one. A
// location that is no longer being built is only read, so it may be used from any number of threads.

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/format.h"

namespace pexo::ast {

// Which members the JSON form of a location carries; the caller passes the process-wide JSON node
// options it reads for each location written.
struct LocationJSONOptions {
  bool ExcludeLocationFile = false;  // leave out "file"
  bool IncludeLocationText = false;  // add "text" (base64) when the text is not empty
};

// The source text of a location. The parser's locations view the source they were read from and keep
// it alive, so that the nested nodes of a tree share one copy of their text instead of each holding
// its own (a deep or long construct would otherwise cost memory quadratic in its size); a text given
// by value is held on its own. Copies share what they view, which is never changed. Copyable value.
class LocationText {
 public:
  LocationText() = default;
  LocationText(std::string text)  // NOLINT: a text of its own, as from a string
      : source_(std::make_shared<const std::string>(std::move(text))), view_(*source_) {}
  LocationText(std::string_view text) : LocationText(std::string(text)) {}  // NOLINT
  LocationText(const char* text) : LocationText(std::string_view(text)) {}  // NOLINT
  // A view into `source`, which the text keeps alive. Requires: `view` lies inside *source.
  LocationText(std::shared_ptr<const std::string> source, std::string_view view)
      : source_(std::move(source)), view_(view) {}

  operator std::string_view() const { return view_; }  // NOLINT: reads as the text it holds
  std::string_view view() const { return view_; }
  bool empty() const { return view_.empty(); }
  size_t size() const { return view_.size(); }
  char operator[](size_t i) const { return view_[i]; }

  friend bool operator==(const LocationText& a, std::string_view b) { return a.view_ == b; }

 private:
  std::shared_ptr<const std::string> source_;
  std::string_view view_;
};
void PrintTo(const LocationText& text, std::ostream* os);

// The columns of the tab characters before a location on its row: the first `n` entries of a list that
// the locations of one row share and that only ever grows at its end. Copyable value.
struct TabColumns {
  std::shared_ptr<const std::vector<int>> cols;
  size_t n = 0;
};

struct Location {
  LocationText Text;  // the node's source text; written to JSON only on request
  std::string File;   // "file"; empty when the source has none
  int Row = 0;        // "row": line number
  int Col = 0;        // "col": column number
  int Offset = 0;     // byte offset of the text in its source; no JSON member
  TabColumns Tabs;    // filled by the policy parser; no JSON member

  // "file:row" when there is a file, else the text itself when there is one, else "row:col".
  std::string String() const;
  // Appends String()'s text.
  void AppendText(std::string& buf) const;
  // The exact length of String()'s text.
  size_t StringLength() const;
  bool HasFile() const { return !File.empty(); }

  // The location's prefix ("file:row: " or "row:col: ") followed by the formatted message. The prefix
  // is never read as a format, so a % in a file name stays as it is.
  template <class... Args>
  std::string Format(std::string_view fmt, const Args&... args) const;
  // An error whose message is Format's result.
  template <class... Args>
  [[nodiscard]] ostrel::Error Errorf(std::string_view fmt, const Args&... args) const;
  // An error reading "<Format's result>: <cause's message>" that unwraps to `cause`.
  template <class... Args>
  [[nodiscard]] ostrel::Error Wrapf(const ostrel::Error& cause, std::string_view fmt, const Args&... args) const;

  // The row and column just past the text.
  std::pair<int, int> End() const;

  // Appends the JSON object {"file":…,"row":…,"col":…[,"text":…]} (compact, HTML-safe strings).
  void MarshalJSONTo(std::string& out, const LocationJSONOptions& opts = {}) const;
  std::string MarshalJSON(const LocationJSONOptions& opts = {}) const;

 private:
  std::string Prefix() const;
};

// Absent locations are equal to each other and to nothing else; otherwise File, Row, Col and the bytes
// of Text decide (Offset and Tabs do not take part).
bool Equal(const Location* a, const Location* b);
// By File (bytes), then Row, then Col. An absent location sorts after every present one.
int Compare(const Location* a, const Location* b);
// The empty text for an absent location.
std::string String(const Location* loc);
void AppendText(const Location* loc, std::string& buf);
size_t StringLength(const Location* loc);
bool HasFile(const Location* loc);
// (0, 0) for an absent location.
std::pair<int, int> End(const Location* loc);
// The row and column just past `text` when it starts at (row, col): a line feed restarts the column
// at 1; columns count UTF-8 characters (a byte that starts no valid character counts as one).
std::pair<int, int> EndOf(int row, int col, std::string_view text);

void AppendFormatValue(std::string& out, const Location& loc);

// Inline definitions.

template <class... Args>
std::string Location::Format(std::string_view fmt, const Args&... args) const {
  std::string out = Prefix();
  out += ostrel::Format(fmt, args...);
  return out;
}

template <class... Args>
ostrel::Error Location::Errorf(std::string_view fmt, const Args&... args) const {
  return ostrel::Error(Format(fmt, args...));
}

template <class... Args>
ostrel::Error Location::Wrapf(const ostrel::Error& cause, std::string_view fmt, const Args&... args) const {
  return ostrel::Wrap(cause, "%s", Format(fmt, args...));
}

}  // namespace pexo::ast
