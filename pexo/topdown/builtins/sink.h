#pragma once
// The string builder of built-ins that assemble long texts: every write first asks the
// evaluation's cancellation handle, so a long join stops soon after the evaluation is cancelled.
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "pexo/topdown/errors.h"
#include "pexo/topdown/topdown.h"

namespace pexo::topdown::builtins {

class Sink {
 public:
  // `name` names the built-in in the stop error; `cancel` may be null (writes never fail then).
  Sink(std::string_view name, size_t initial, Cancel* cancel) : name_(name), cancel_(cancel) {
    if (initial > 0) buf_.reserve(initial);
  }
  void Grow(size_t n) { buf_.reserve(buf_.size() + n); }
  [[nodiscard]] ostrel::Status WriteString(std::string_view s) {
    if (cancel_ != nullptr && cancel_->Cancelled()) {
      return ostrel::Unexpected(NewHalt(NewError(CancelErr, nullptr, name_ + ": timed out before finishing")));
    }
    buf_.append(s);
    return ostrel::OkStatus();
  }
  const std::string& String() const { return buf_; }

 private:
  std::string name_;
  Cancel* cancel_;
  std::string buf_;
};

}  // namespace pexo::topdown::builtins
