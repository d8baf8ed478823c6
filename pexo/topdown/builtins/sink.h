#pragma once
// The string builder of built-ins that assemble long texts: every write first asks the
// evaluation's cancellation handle, so a long join stops soon after the evaluation is cancelled, and
// its value budget, so a text grows no larger than the bytes the evaluation may still build.
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "pexo/topdown/builtin.h"
#include "pexo/topdown/errors.h"

namespace pexo::topdown::builtins {

class Sink {
 public:
  // `name` names the built-in in the stop error. Keeps bctx, which must outlive the sink.
  Sink(const BuiltinContext& bctx, std::string_view name, size_t initial) : bctx_(bctx), name_(name) {
    if (initial > 0) buf_.reserve(initial);
  }
  // Makes room for n more bytes.
  [[nodiscard]] ostrel::Status Grow(size_t n) {
    OSTREL_RETURN_IF_ERROR(Fits(n));
    buf_.reserve(buf_.size() + n);
    return ostrel::OkStatus();
  }
  [[nodiscard]] ostrel::Status WriteString(std::string_view s) {
    if (bctx_.Cancel != nullptr && bctx_.Cancel->Cancelled()) {
      return ostrel::Unexpected(NewHalt(NewError(CancelErr, nullptr, name_ + ": timed out before finishing")));
    }
    OSTREL_RETURN_IF_ERROR(Fits(s.size()));
    buf_.append(s);
    return ostrel::OkStatus();
  }
  const std::string& String() const { return buf_; }

 private:
  // A halt with the budget's error once the text would grow past the bytes left to build.
  ostrel::Status Fits(size_t more) const {
    if (bctx_.Values == nullptr || (buf_.size() + more <= static_cast<uint64_t>(INT64_MAX) &&
                                    bctx_.Values->Fits(static_cast<int64_t>(buf_.size() + more)))) {
      return ostrel::OkStatus();
    }
    return ostrel::Unexpected(NewHalt(ValueBudgetError(*bctx_.Values, bctx_.Location)));
  }

  const BuiltinContext& bctx_;
  std::string name_;
  std::string buf_;
};

}  // namespace pexo::topdown::builtins
