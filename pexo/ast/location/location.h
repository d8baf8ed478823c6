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
#include "pexo/util/rc.h"

namespace pexo::ast {

// Which members the JSON form of a location carries; the caller passes the process-wide JSON node
// options it reads for each location written.
struct LocationJSONOptions {
  bool ExcludeLocationFile = false;  // leave out "file"
  bool IncludeLocationText = false;  // add "text" (base64) when the text is not empty
};

// A text shared by reference and never changed: the source of a parse, or the text or file name of a
// location.
class SharedText {
 public:
  static util::Rc<const SharedText> New(std::string text) {
    return New(std::make_shared<const std::string>(std::move(text)));
  }
  // Over a text already shared (a parser's source, which its scanner holds too). Requires: not null.
  static util::Rc<const SharedText> New(std::shared_ptr<const std::string> text) {
    return util::Rc<const SharedText>::Adopt(new SharedText(std::move(text)));
  }
  SharedText(const SharedText&) = delete;
  SharedText& operator=(const SharedText&) = delete;

  const std::string& str() const { return *text_; }

 private:
  explicit SharedText(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  friend void RcRetain(const SharedText* t) { t->refs_.Retain(); }
  friend void RcRelease(const SharedText* t) {
    if (t->refs_.Release()) delete t;
  }
  mutable util::RefCount refs_;
  std::shared_ptr<const std::string> text_;
};

// The source text of a location. The parser's locations view the source they were read from and keep
// it alive, so that the nested nodes of a tree share one copy of their text instead of each holding
// its own (a deep or long construct would otherwise cost memory quadratic in its size); a text given
// by value is held on its own. Copies share what they view, which is never changed. Copyable value.
class LocationText {
 public:
  LocationText() = default;
  LocationText(std::string text)  // NOLINT: a text of its own, as from a string
      : source_(text.empty() ? nullptr : SharedText::New(std::move(text))),
        size_(source_ ? static_cast<uint32_t>(source_->str().size()) : 0) {}
  LocationText(std::string_view text) : LocationText(std::string(text)) {}  // NOLINT
  LocationText(const char* text) : LocationText(std::string_view(text)) {}  // NOLINT
  // A view into `source`, which the text keeps alive. Requires: `view` lies inside the source, and the
  // source is shorter than 4 GiB.
  LocationText(util::Rc<const SharedText> source, std::string_view view)
      : source_(view.empty() ? nullptr : std::move(source)),
        offset_(view.empty() ? 0 : static_cast<uint32_t>(view.data() - source_->str().data())),
        size_(static_cast<uint32_t>(view.size())) {}

  operator std::string_view() const { return view(); }  // NOLINT: reads as the text it holds
  std::string_view view() const {
    return size_ == 0 ? std::string_view() : std::string_view(source_->str().data() + offset_, size_);
  }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  char operator[](size_t i) const { return view()[i]; }
  // The whole text the view lies in (empty for none) and the view's offset in it.
  std::string_view source() const { return source_ ? std::string_view(source_->str()) : std::string_view(); }
  size_t offset() const { return offset_; }

  friend bool operator==(const LocationText& a, std::string_view b) { return a.view() == b; }

 private:
  // The view is kept as an offset and a length into the source, so a location costs less.
  util::Rc<const SharedText> source_;
  uint32_t offset_ = 0;
  uint32_t size_ = 0;
};
void PrintTo(const LocationText& text, std::ostream* os);

// The file name of a location. It reads like a string; the locations of one parsed file share one
// copy of the name instead of each holding its own. Copies share the name, which is never changed.
// Copyable value.
class LocationFile {
 public:
  LocationFile() = default;
  LocationFile(std::string name)  // NOLINT: a file name reads as a string
      : name_(name.empty() ? nullptr : SharedText::New(std::move(name))) {}
  LocationFile(std::string_view name) : LocationFile(std::string(name)) {}  // NOLINT
  LocationFile(const char* name) : LocationFile(std::string_view(name)) {}  // NOLINT

  const std::string& str() const { return name_ ? name_->str() : Empty(); }
  operator const std::string&() const { return str(); }  // NOLINT: reads as the name it holds
  operator std::string_view() const { return str(); }    // NOLINT
  bool empty() const { return !name_; }
  size_t size() const { return str().size(); }
  const char* data() const { return str().data(); }
  const char* c_str() const { return str().c_str(); }
  int compare(const LocationFile& o) const { return name_ == o.name_ ? 0 : str().compare(o.str()); }

  friend bool operator==(const LocationFile& a, const LocationFile& b) { return a.compare(b) == 0; }
  friend bool operator==(const LocationFile& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const LocationFile& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const LocationFile& a, const char* b) { return a.str() == b; }
  friend bool operator<(const LocationFile& a, const LocationFile& b) { return a.compare(b) < 0; }
  friend std::string operator+(const LocationFile& a, std::string_view b) {
    std::string out = a.str();
    out += b;
    return out;
  }
  friend std::string operator+(const LocationFile& a, const char* b) { return a + std::string_view(b); }
  friend std::string operator+(const LocationFile& a, const std::string& b) { return a + std::string_view(b); }

 private:
  static const std::string& Empty();
  util::Rc<const SharedText> name_;  // null for no file
};
void PrintTo(const LocationFile& file, std::ostream* os);

// A location: a counted record, shared by reference (LocationPtr) between the nodes that stand at it.
// Copying a location copies its fields into a record of its own.
struct Location {
  LocationText Text;  // the node's source text; written to JSON only on request
  LocationFile File;  // "file"; empty when the source has none
  int Row = 0;        // "row": line number
  int Col = 0;        // "col": column number
  int Offset = 0;     // byte offset of the text in its source; no JSON member

  Location() = default;
  Location(const Location& o) : Text(o.Text), File(o.File), Row(o.Row), Col(o.Col), Offset(o.Offset) {}
  Location& operator=(const Location& o) {
    Text = o.Text;
    File = o.File;
    Row = o.Row;
    Col = o.Col;
    Offset = o.Offset;
    return *this;
  }

  // The columns of the tab characters before the location on its row (no JSON member; nothing reads
  // it but tests): worked out from the source the text views, which the parser's locations all do;
  // empty for a text held on its own.
  std::vector<int> Tabs() const;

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
  friend void RcRetain(const Location* l) { l->refs_.Retain(); }
  friend void RcRelease(const Location* l) {
    if (l->refs_.Release()) delete l;
  }
  std::string Prefix() const;
  mutable util::RefCount refs_;
};

// A shared location; null for none.
using LocationPtr = util::Rc<Location>;
// A new location record with the fields of `from` (default: empty).
inline LocationPtr NewLocation() { return util::MakeRc<Location>(); }
inline LocationPtr NewLocation(const Location& from) { return util::MakeRc<Location>(from); }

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
