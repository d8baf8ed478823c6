/*
 * Turns front-end errors into text and JSON, compares and orders them, and carries them inside
 * ostrel::Error. Both ToError forms wrap their input in one private record type, which AsErrors
 * looks for to hand the list back. Sorting falls back on the output of ErrorText, so a change to
 * that text can also reorder errors.
 */
#include "pexo/ast/errors.h"

#include <algorithm>

#include "internal/core/text.h"

namespace pexo::ast {
namespace {

class FrontendErrorRep final : public ostrel::ErrorRep {
 public:
  explicit FrontendErrorRep(Errors errs, bool list) : errs_(std::move(errs)), list_(list) {
    // Reads errs_, because errs has already been moved from here.
    if (!errs_.empty()) code_ = errs_[0]->Code;
  }
  std::string Message() const override {
    // A list of one reads "1 error occurred: ...", while an error wrapped alone gives just its own
    // text; list_ tells the two apart.
    if (!list_ && errs_.size() == 1) return errs_[0]->ErrorText();
    return errs_.ErrorText();
  }
  const Errors& errs() const { return errs_; }

 private:
  Errors errs_;
  bool list_;
};

int CompareErrors(const Error& a, const Error& b) {
  const Location* la = a.Location.get();
  const Location* lb = b.Location.get();
  // Two errors that share one location record, or both lack one, go straight to the text
  // comparison.
  if (la != lb) {
    if (la == nullptr) return 1;
    if (lb == nullptr) return -1;
    if (int c = la->File().compare(lb->File()); c != 0) return c;
    if (la->Row != lb->Row) return la->Row < lb->Row ? -1 : 1;
    if (la->Col != lb->Col) return la->Col < lb->Col ? -1 : 1;
  }
  return a.ErrorText().compare(b.ErrorText());
}

}  // namespace

std::string Error::ErrorText() const {
  std::string out;
  if (Location) {
    if (!Location->File().empty()) {
      out += Location->File() + ":" + std::to_string(Location->Row) + ": ";
    } else {
      // The column appears only when there is no file name: row 3, column 7 gives "f:3: " with
      // file f and "3:7: " without.
      out += std::to_string(Location->Row) + ":" + std::to_string(Location->Col) + ": ";
    }
  }
  out += Code;
  out += ": ";
  out += Message;
  if (Details) {
    for (const auto& line : Details->Lines()) {
      out += "\n\t";
      out += line;
    }
  }
  return out;
}

void Error::MarshalJSONTo(std::string& out) const {
  out += "{\"code\":";
  ostrel::AppendJSONString(out, Code, {.keep_invalid_utf8 = true});
  out += ",\"message\":";
  ostrel::AppendJSONString(out, Message, {.keep_invalid_utf8 = true});
  if (Location) {
    out += ",\"location\":";
    Location->MarshalJSONTo(out);
  }
  if (Details) {
    out += ",\"details\":";
    Details->MarshalJSONTo(out);
  }
  out += "}";
}

bool Equal(const Error* a, const Error* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  if (a->Code != b->Code || a->Message != b->Message) return false;
  if (!pexo::ast::Equal(a->Location.get(), b->Location.get())) return false;
  // Past this check both have details or neither has, so testing one side is enough.
  if ((a->Details == nullptr) != (b->Details == nullptr)) return false;
  if (a->Details) return a->Details->Lines() == b->Details->Lines();
  return true;
}

std::string Errors::ErrorText() const {
  if (empty()) return "no error(s)";
  if (size() == 1) return "1 error occurred: " + front()->ErrorText();
  std::string out = std::to_string(size()) + " errors occurred:\n";
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out += "\n";
    out += (*this)[i]->ErrorText();
  }
  return out;
}

void Errors::Sort() {
  // Entries must not be null. Those that compare equal may end up in either order, as std::sort is
  // not stable.
  std::sort(begin(), end(), [](const ErrorPtr& a, const ErrorPtr& b) { return CompareErrors(*a, *b) < 0; });
}

ostrel::Error ToError(Errors errs) { return ostrel::Error(std::make_shared<FrontendErrorRep>(std::move(errs), true)); }

ostrel::Error ToError(ErrorPtr err) {
  return ostrel::Error(std::make_shared<FrontendErrorRep>(Errors{std::move(err)}, false));
}

const Errors* AsErrors(const ostrel::Error& err) {
  const auto* rep = ostrel::As<FrontendErrorRep>(err);
  // The result points into the record held by err, so it must not outlive that record.
  return rep ? &rep->errs() : nullptr;
}

}  // namespace pexo::ast
