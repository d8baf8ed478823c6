/*
 * Gives shared source texts their numbers and works out what a location shows: its printed form,
 * JSON, end position, tab columns and order. Making a numbered SharedText stores its address in a
 * global table and freeing it clears the slot, so a text view needs only a number, an offset and a
 * length. A source's file and bias are fixed once made, so changing a location's file, or its text
 * while file and place stay, can mean a new source over the same bytes. Table updates run under
 * one mutex; lookups take none and rely on the view's reference keeping its source alive.
 */
#include "pexo/ast/location/location.h"

#include <new>
#include <ostream>
#include <string_view>
#include <vector>

#include "internal/core/mutex.h"
#include "internal/core/text.h"
#include "pexo/util/helpers.h"
#include "pexo/util/json_string.h"

namespace pexo::ast {

static_assert(sizeof(Location) == 24, "a location record stays in the allocator's 32-byte class");

namespace location_internal {
const SharedText** text_blocks[kBlocks];
}  // namespace location_internal

namespace {

int CompareInts(int a, int b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The numbers of the shared texts: taken when a text is made, given back when it is freed.
class TextNumbers {
 public:
  // Reuses the number freed last before making a new one. Number 16385, for example, lands in
  // block 1, slot 1 (16385 >> 14 and 16385 & 16383). After the highest 32-bit number next_ wraps
  // to 0, which the check below catches.
  uint32_t Take(const SharedText* t) {
    ostrel::MutexLock lock(mu_);
    uint32_t id;
    if (!free_.empty()) {
      id = free_.back();
      free_.pop_back();
    } else {
      // Every number in use at once: as out of memory as any allocation (each text costs far more).
      if (next_ == 0) throw std::bad_alloc();
      id = next_++;
      const uint32_t block = id >> location_internal::kSlotBits;
      if (location_internal::text_blocks[block] == nullptr) {
        location_internal::text_blocks[block] = new const SharedText*[location_internal::kSlots]();
      }
    }
    location_internal::text_blocks[id >> location_internal::kSlotBits][id & (location_internal::kSlots - 1)] = t;
    return id;
  }
  void Give(uint32_t id) {
    ostrel::MutexLock lock(mu_);
    // The slot is cleared before the number joins the free list, both under the lock, so a later
    // Take cannot have its entry overwritten.
    location_internal::text_blocks[id >> location_internal::kSlotBits][id & (location_internal::kSlots - 1)] = nullptr;
    free_.push_back(id);
  }

 private:
  ostrel::Mutex mu_;
  uint32_t next_ GUARDED_BY(mu_) = 1;  // 0 stands for no text
  std::vector<uint32_t> free_ GUARDED_BY(mu_);
};

TextNumbers& Numbers() {
  // Never destroyed, so texts freed during static destruction can still give their numbers back.
  static TextNumbers* n = new TextNumbers();
  return *n;
}

}  // namespace

SharedText::SharedText(std::shared_ptr<const std::string> text, LocationFile file, int bias, bool numbered)
    : bias_(bias), text_(std::move(text)), file_(std::move(file)) {
  // Taken in the body, once text and file are set, because Take publishes this object in the
  // table.
  if (numbered) id_ = Numbers().Take(this);
}

SharedText::~SharedText() {
  if (id_ != 0) Numbers().Give(id_);
}

util::Rc<const SharedText> SharedText::New(std::shared_ptr<const std::string> text, LocationFile file, int bias) {
  return util::Rc<const SharedText>::Adopt(new SharedText(std::move(text), std::move(file), bias, true));
}

util::Rc<const SharedText> SharedText::Name(std::string name) {
  return util::Rc<const SharedText>::Adopt(
      new SharedText(std::make_shared<const std::string>(std::move(name)), LocationFile(), 0, false));
}

const std::string& SharedText::Empty() {
  static const std::string* empty = new std::string();
  return *empty;
}

uint32_t LocationText::Own(std::string text) {
  // The reference made here is the one the new text holds.
  return SharedText::New(std::make_shared<const std::string>(std::move(text))).release()->id();
}

void LocationText::SetFile(const LocationFile& file) {
  if (file == this->file()) return;
  const SharedText* from = id_ == 0 ? nullptr : Source();
  // The new source shares the old one's bytes and bias, so offset_ and size_ stay valid unchanged.
  // It must exist before Release, which may free the source that `from` points to. With no source
  // before, a null text is made just to carry the file name.
  const uint32_t id = SharedText::New(from ? from->shared() : nullptr, file, from ? from->bias() : 0).release()->id();
  Release();
  id_ = id;
}

void LocationText::AssignKeepingFile(const LocationText& o) {
  const int at = located_offset();
  // Also covers self-assignment, which CopyAll ignores.
  if (o.file().compare(file()) == 0 && o.located_offset() == at) {
    CopyAll(o);
    return;
  }
  // The other text is named under another file or stands elsewhere: view the same text from a source
  // that names this file and stands here.
  const LocationFile keep = file();
  const SharedText* from = o.id_ == 0 ? nullptr : o.Source();
  // The bias makes up the difference between the two places: a location standing at 10 that takes
  // a text at offset 9 gets bias 1, and 9 + 1 still gives 10. It is negative when the new text
  // starts later. An empty `o` without a source still leaves file and place intact.
  const uint32_t id =
      SharedText::New(from ? from->shared() : nullptr, keep, at - static_cast<int>(o.offset_)).release()->id();
  Release();
  id_ = id;
  offset_ = o.offset_;
  size_ = o.size_;
}

void Location::AppendText(std::string& buf) const {
  if (!File().empty()) {
    buf += File();
    buf += ':';
    util::AppendInt(buf, Row);
  } else if (!Text.empty()) {
    buf += Text.view();
  } else {
    util::AppendInt(buf, Row);
    buf += ':';
    util::AppendInt(buf, Col);
  }
}

std::string Location::String() const {
  std::string out;
  out.reserve(StringLength());
  AppendText(out);
  return out;
}

// Has to choose its branches as AppendText does, since String reserves by it. File "p.txt" at row
// 12 gives 5 + 1 + 2 = 8.
size_t Location::StringLength() const {
  // Signs are not counted, so for negative rows and columns this is a lower bound.
  if (!File().empty()) return File().size() + 1 + static_cast<size_t>(util::NumDigitsInt(Row));
  if (!Text.empty()) return Text.size();
  return static_cast<size_t>(util::NumDigitsInt(Row)) + 1 + static_cast<size_t>(util::NumDigitsInt(Col));
}

// Unlike AppendText, never falls back to the text, so a message without a file starts with row and
// column.
std::string Location::Prefix() const {
  std::string p;
  if (!File().empty()) {
    p = File();
    p += ':';
    util::AppendInt(p, Row);
  } else {
    util::AppendInt(p, Row);
    p += ':';
    util::AppendInt(p, Col);
  }
  p += ": ";
  return p;
}

std::pair<int, int> Location::End() const { return EndOf(Row, Col, Text); }

// Rescans the row from its start up to the location. For the source "\tx\ty" and a location at the
// y (offset 3), the result is {1, 3}.
std::vector<int> Location::Tabs() const {
  std::vector<int> out;
  const std::string_view src = Text.source();
  // Offset includes the bias, so it may fall outside the source.
  if (src.empty() || Offset() < 0 || static_cast<size_t>(Offset()) > src.size()) return out;
  const size_t at = static_cast<size_t>(Offset());
  // At offset 0, at - 1 would wrap around and rfind would search the whole source.
  const size_t lf = at == 0 ? std::string_view::npos : src.rfind('\n', at - 1);
  size_t i = lf == std::string_view::npos ? 0 : lf + 1;
  // Columns count characters, a byte that starts none as one, as the scanner counts them.
  int col = 0;
  while (i < at) {
    ++col;
    if (src[i] == '\t') out.push_back(col);
    const size_t n = static_cast<unsigned char>(src[i]) < 0x80 ? 1 : ostrel::ValidUTF8Length(src, i);
    // Steps at least one byte, or an invalid one would keep the loop from ending.
    i += n == 0 ? 1 : n;
  }
  return out;
}

void Location::MarshalJSONTo(std::string& out, const LocationJSONOptions& opts) const {
  out += '{';
  if (!opts.ExcludeLocationFile) {
    out += "\"file\":";
    util::AppendJSONString(out, File());
    out += ',';
  }
  // Row is written in every case, so the file member can end with a comma and the text member
  // begin with one.
  out += "\"row\":";
  util::AppendInt(out, Row);
  out += ",\"col\":";
  util::AppendInt(out, Col);
  if (opts.IncludeLocationText && !Text.empty()) {
    out += ",\"text\":\"";
    // Base64 contains nothing that JSON must escape, so it goes between plain quotes.
    ostrel::AppendBase64(out, Text);
    out += '"';
  }
  out += '}';
}

std::string Location::MarshalJSON(const LocationJSONOptions& opts) const {
  std::string out;
  MarshalJSONTo(out, opts);
  return out;
}

void PrintTo(const LocationText& text, std::ostream* os) { *os << '"' << text.view() << '"'; }

// An empty name is kept as null, which lets empty() test the pointer alone.
LocationFile::LocationFile(std::string name) : name_(name.empty() ? nullptr : SharedText::Name(std::move(name))) {}

const LocationFile& LocationFile::None() {
  static const LocationFile* none = new LocationFile();
  return *none;
}

void PrintTo(const LocationFile& file, std::ostream* os) { *os << '"' << file.str() << '"'; }

bool Equal(const Location* a, const Location* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->File() == b->File() && a->Row == b->Row && a->Col == b->Col && a->Text.view() == b->Text.view();
}

// Text is not compared, so two locations that Equal tells apart by their text can still give 0
// here.
int Compare(const Location* a, const Location* b) {
  if (a == b) return 0;
  if (a == nullptr) return 1;
  if (b == nullptr) return -1;
  if (const int c = a->File().compare(b->File()); c != 0) return c < 0 ? -1 : 1;
  if (const int c = CompareInts(a->Row, b->Row); c != 0) return c;
  return CompareInts(a->Col, b->Col);
}

std::string String(const Location* loc) { return loc == nullptr ? std::string() : loc->String(); }

void AppendText(const Location* loc, std::string& buf) {
  if (loc != nullptr) loc->AppendText(buf);
}

size_t StringLength(const Location* loc) { return loc == nullptr ? 0 : loc->StringLength(); }

bool HasFile(const Location* loc) { return loc != nullptr && loc->HasFile(); }

std::pair<int, int> End(const Location* loc) { return loc == nullptr ? std::pair(0, 0) : loc->End(); }

// From (3, 5), "ab" ends at (3, 7), while "ab\nxyz" ends at (4, 4): one line feed, then column 1
// plus three characters. A text ending in a line feed leaves nothing to count and ends at column 1
// of the next row.
std::pair<int, int> EndOf(int row, int col, std::string_view text) {
  if (text.empty()) return {row, col};
  int lines = 0;
  size_t last_lf = std::string_view::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++lines;
      last_lf = i;
    }
  }
  std::string_view rest = text;
  if (lines > 0) {
    col = 1;
    rest = text.substr(last_lf + 1);
  }
  int chars = 0;
  size_t i = 0;
  while (i < rest.size()) {
    const size_t n = static_cast<unsigned char>(rest[i]) < 0x80 ? 1 : ostrel::ValidUTF8Length(rest, i);
    i += n == 0 ? 1 : n;
    ++chars;
  }
  return {row + lines, col + chars};
}

void AppendFormatValue(std::string& out, const Location& loc) { loc.AppendText(out); }

}  // namespace pexo::ast
