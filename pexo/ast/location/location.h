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

class SharedText;

namespace location_internal {
// Shared texts are found by a 32-bit number, so that a text view (and with it a location) is a third
// smaller than with a pointer: number n is slot n % kSlots of block n / kSlots. Blocks are made once
// and never move; a slot is written before its number is handed out and again only once the number
// is free, so reading one needs no lock.
inline constexpr uint32_t kSlotBits = 14;
inline constexpr uint32_t kSlots = 1u << kSlotBits;
inline constexpr uint32_t kBlocks = 1u << (32 - kSlotBits);
extern const SharedText** text_blocks[kBlocks];
inline const SharedText* TextAt(uint32_t id) { return text_blocks[id >> kSlotBits][id & (kSlots - 1)]; }
}  // namespace location_internal

// The file name of a location. It reads like a string; the locations of one parsed file share one
// copy of the name instead of each holding its own. Copies share the name, which is never changed.
// Copyable value.
class LocationFile {
 public:
  LocationFile() = default;
  LocationFile(std::string name);                                           // NOLINT: a file name reads as a string
  LocationFile(std::string_view name) : LocationFile(std::string(name)) {}  // NOLINT
  LocationFile(const char* name) : LocationFile(std::string_view(name)) {}  // NOLINT

  inline const std::string& str() const;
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

  // The no-file name every location without one reads.
  static const LocationFile& None();

 private:
  util::Rc<const SharedText> name_;  // null for no file
};

// A text shared by reference and never changed: the source of a parse (with the name of the file it
// was read from), or the text or file name of a location. A source also tells the locations whose
// text views it where they stand: `bias` bytes past the start of their text (a node whose text was
// widened, as to the parentheses around a term, stays where it stood).
class SharedText {
 public:
  static util::Rc<const SharedText> New(std::string text) {
    return New(std::make_shared<const std::string>(std::move(text)));
  }
  // Over a text already shared (a parser's source, which its scanner holds too). Requires: not null.
  static util::Rc<const SharedText> New(std::shared_ptr<const std::string> text) { return New(std::move(text), {}); }
  // A source read from `file`: the locations that view it name that file. A null text is an empty one.
  static util::Rc<const SharedText> New(std::shared_ptr<const std::string> text, LocationFile file, int bias = 0);
  SharedText(const SharedText&) = delete;
  SharedText& operator=(const SharedText&) = delete;

  const std::string& str() const { return text_ ? *text_ : Empty(); }
  const LocationFile& file() const { return file_; }
  int bias() const { return bias_; }
  const std::shared_ptr<const std::string>& shared() const { return text_; }
  uint32_t id() const { return id_; }

 private:
  friend class LocationFile;
  // A file name: never viewed by a text, so it takes no number.
  static util::Rc<const SharedText> Name(std::string name);
  SharedText(std::shared_ptr<const std::string> text, LocationFile file, int bias, bool numbered);
  ~SharedText();
  static const std::string& Empty();
  friend void RcRetain(const SharedText* t) { t->refs_.Retain(); }
  friend void RcRelease(const SharedText* t) {
    if (t->refs_.Release()) delete t;
  }
  mutable util::RefCount refs_;
  uint32_t id_ = 0;  // 0 for a file name
  int bias_ = 0;
  std::shared_ptr<const std::string> text_;
  LocationFile file_;
};

inline const std::string& LocationFile::str() const { return name_ ? name_->str() : SharedText::Empty(); }

// The source text of a location. The parser's locations view the source they were read from and keep
// it alive, so that the nested nodes of a tree share one copy of their text instead of each holding
// its own (a deep or long construct would otherwise cost memory quadratic in its size); a text given
// by value is held on its own. Copies share what they view, which is never changed. The source of a
// parse also names the file it was read from and where its locations stand, which a location's text
// carries (LocatedText).
// Copyable value.
class LocationText {
 public:
  LocationText() = default;
  LocationText(std::string text)  // NOLINT: a text of its own, as from a string
      : id_(text.empty() ? 0 : Own(std::move(text))),
        size_(id_ == 0 ? 0 : static_cast<uint32_t>(Source()->str().size())) {}
  LocationText(std::string_view text) : LocationText(std::string(text)) {}  // NOLINT
  LocationText(const char* text) : LocationText(std::string_view(text)) {}  // NOLINT
  // A view into `source`, which the text keeps alive (even when the view is empty, for its file and
  // its offset). Requires: `view` lies inside the source (an empty view anywhere in it or with no
  // data), and the source is shorter than 4 GiB.
  LocationText(const util::Rc<const SharedText>& source, std::string_view view)
      : id_(source ? source->id() : 0),
        offset_(source && view.data() != nullptr ? static_cast<uint32_t>(view.data() - source->str().data()) : 0),
        size_(static_cast<uint32_t>(view.size())) {
    if (source) RcRetain(source.get());
  }
  // The `size` bytes of `source` from `offset`, which may lie at its end (an empty view there). Requires:
  // source not null, offset + size within it or size 0, and the source shorter than 4 GiB.
  LocationText(const util::Rc<const SharedText>& source, size_t offset, size_t size)
      : id_(source->id()), offset_(static_cast<uint32_t>(offset)), size_(static_cast<uint32_t>(size)) {
    RcRetain(source.get());
  }
  LocationText(const LocationText& o) : id_(o.id_), offset_(o.offset_), size_(o.size_) { Retain(); }
  LocationText(LocationText&& o) noexcept : id_(o.id_), offset_(o.offset_), size_(o.size_) {
    o.id_ = 0;
    o.offset_ = o.size_ = 0;
  }
  LocationText& operator=(const LocationText& o) {
    CopyAll(o);
    return *this;
  }
  LocationText& operator=(LocationText&& o) noexcept {
    if (this != &o) {
      Release();
      id_ = std::exchange(o.id_, 0);
      offset_ = std::exchange(o.offset_, 0);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~LocationText() { Release(); }

  operator std::string_view() const { return view(); }  // NOLINT: reads as the text it holds
  std::string_view view() const {
    return size_ == 0 ? std::string_view() : std::string_view(Source()->str().data() + offset_, size_);
  }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  char operator[](size_t i) const { return view()[i]; }
  // The whole text the view lies in (empty for none or for an empty view) and the view's offset in it.
  std::string_view source() const { return size_ == 0 ? std::string_view() : std::string_view(Source()->str()); }
  size_t offset() const { return offset_; }
  // The text from byte `pos` on, viewing the same source (so its offset moves by `pos`) and keeping
  // its file. Requires: pos <= size().
  LocationText substr(size_t pos) const {
    LocationText out(*this);
    out.offset_ += static_cast<uint32_t>(pos);
    out.size_ -= static_cast<uint32_t>(pos);
    return out;
  }

  friend bool operator==(const LocationText& a, std::string_view b) { return a.view() == b; }

 protected:
  const SharedText* Source() const { return location_internal::TextAt(id_); }
  const LocationFile& file() const { return id_ == 0 ? LocationFile::None() : Source()->file(); }
  // Where the location of this text stands in its source.
  int located_offset() const { return static_cast<int>(offset_) + (id_ == 0 ? 0 : Source()->bias()); }
  // Names `file` from now on, viewing what it viewed and standing where it stood.
  void SetFile(const LocationFile& file);
  // Copies all of `o`, its file too.
  void CopyAll(const LocationText& o) {
    if (this == &o) return;
    o.Retain();
    Release();
    id_ = o.id_;
    offset_ = o.offset_;
    size_ = o.size_;
  }
  void AssignKeepingFile(const LocationText& o);

 private:
  static uint32_t Own(std::string text);
  void Retain() const {
    if (id_ != 0) RcRetain(Source());
  }
  void Release() const {
    if (id_ != 0) RcRelease(Source());
  }
  // The view is kept as a source number, an offset and a length, so a location costs less.
  uint32_t id_ = 0;  // 0: no source
  uint32_t offset_ = 0;
  uint32_t size_ = 0;
};
void PrintTo(const LocationText& text, std::ostream* os);

// The text of a location, which also names the location's file and offset. It reads as a LocationText;
// setting it to another text keeps the file and the offset, so that a location's text, file and offset
// are set apart as three fields.
class LocatedText : public LocationText {
 public:
  LocatedText() = default;
  LocatedText(const LocatedText&) = default;
  // The text of `text`, with the file and the offset its source gives it.
  explicit LocatedText(LocationText text) : LocationText(std::move(text)) {}
  LocatedText& operator=(const LocatedText& o) {
    if (this != &o) AssignKeepingFile(o);
    return *this;
  }
  LocatedText& operator=(const LocationText& o) {
    AssignKeepingFile(o);
    return *this;
  }

 private:
  friend struct Location;
};

void PrintTo(const LocationFile& file, std::ostream* os);

// A location: a counted record, shared by reference (LocationPtr) between the nodes that stand at it.
// Copying a location copies its fields into a record of its own. The record is 24 bytes: the file and
// the offset are told by the source the text views.
struct Location {
  LocatedText Text;  // the node's source text; written to JSON only on request
  int Row = 0;       // "row": line number
  int Col = 0;       // "col": column number

  Location() = default;
  // At (row, col), with the text of `text` and the file and offset its source gives it (a view of a
  // parse's source stands at its text).
  Location(LocationText text, int row, int col) : Text(std::move(text)), Row(row), Col(col) {}
  Location(const Location& o) : Text(o.Text), Row(o.Row), Col(o.Col) {}
  Location& operator=(const Location& o) {
    Text.CopyAll(o.Text);
    Row = o.Row;
    Col = o.Col;
    return *this;
  }

  // "file"; empty when the source has none.
  const LocationFile& File() const { return Text.file(); }
  void SetFile(const LocationFile& file) { Text.SetFile(file); }
  // The byte offset of the text in its source; no JSON member.
  int Offset() const { return Text.located_offset(); }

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
  bool HasFile() const { return !File().empty(); }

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

  // True when the caller holds the only reference.
  bool IsUnique() const { return refs_.IsUnique(); }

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
inline LocationPtr NewLocation(LocationText text, int row, int col) {
  return util::MakeRc<Location>(std::move(text), row, col);
}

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
