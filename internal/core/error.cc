/*
 * Builds the immutable representations behind Error values and searches them. Adding a code or
 * data puts a new representation around the old one, while wrapping, joining and formatting list
 * the old ones as causes; Is then walks those causes. Message texts are put together at
 * construction, except that an annotated error asks its inner one.
 */
#include "internal/core/error.h"

#include <cstring>

#include "internal/core/fatal.h"
#include "internal/core/result.h"

namespace ostrel {

// The one virtual member without an inline body; common ABIs therefore emit the class's vtable in
// this translation unit.
ErrorRep::~ErrorRep() = default;

namespace {

// A plain error whose data was extended by WithCode or WithData: keeps the inner kind reachable.
class AnnotatedRep final : public ErrorRep {
 public:
  // `data` replaces the inner data entirely, so callers pass the full list. The causes are copied
  // because a chain walk follows causes() and does not see inner_.
  AnnotatedRep(std::shared_ptr<const ErrorRep> inner, std::string code,
               std::vector<std::pair<std::string, std::string>> data)
      : inner_(std::move(inner)) {
    text_ = inner_->text();
    code_ = std::move(code);
    data_ = std::move(data);
    causes_ = inner_->causes();
  }
  std::string Message() const override { return inner_->Message(); }
  // Recurses through stacked annotations: after e.WithCode(..).WithData(..), the outer layer asks
  // the middle one, whose inner_ is e.
  bool IsKind(const ErrorRep& target) const override { return &target == inner_.get() || inner_->IsKind(target); }

 private:
  std::shared_ptr<const ErrorRep> inner_;
};

class JoinedRep final : public ErrorRep {
 public:
  // Errors "a" and "b" give "2 errors occurred:\n\t* a\n\t* b\n\n". An empty list gives a count of
  // 0 and no causes.
  explicit JoinedRep(const std::vector<Error>& errors) {
    for (const Error& e : errors) causes_.push_back(e.rep_ptr());
    if (errors.size() == 1) {
      text_ = "1 error occurred:\n\t* " + errors[0].message() + "\n\n";
    } else {
      text_ = std::to_string(errors.size()) + " errors occurred:\n\t";
      for (size_t i = 0; i < errors.size(); ++i) {
        if (i > 0) text_ += "\n\t";
        text_ += "* " + errors[i].message();
      }
      text_ += "\n\n";
    }
  }
};

class SimpleRep final : public ErrorRep {
 public:
  SimpleRep(std::string text, std::vector<std::shared_ptr<const ErrorRep>> causes) {
    text_ = std::move(text);
    causes_ = std::move(causes);
  }
};

}  // namespace

Error::Error(std::string message)
    : rep_(std::make_shared<SimpleRep>(std::move(message), std::vector<std::shared_ptr<const ErrorRep>>{})) {}

Error::Error(std::shared_ptr<const ErrorRep> rep) : rep_(std::move(rep)) {
  // The accessors dereference rep_ unchecked, so a null argument gets a placeholder.
  if (rep_ == nullptr) rep_ = std::make_shared<SimpleRep>("<nil>", std::vector<std::shared_ptr<const ErrorRep>>{});
}

Error Error::WithCode(std::string code) const {
  return Error(std::make_shared<AnnotatedRep>(rep_, std::move(code), rep_->data()));
}

Error Error::WithData(std::string key, std::string value) const {
  auto data = rep_->data();
  bool replaced = false;
  for (auto& kv : data) {
    if (kv.first == key) {
      // Copied, not moved, since the loop goes on and may meet the key again. A replaced pair
      // keeps its position.
      kv.second = value;
      replaced = true;
    }
  }
  if (!replaced) data.emplace_back(std::move(key), std::move(value));
  return Error(std::make_shared<AnnotatedRep>(rep_, rep_->code(), std::move(data)));
}

void AppendFormatValue(std::string& out, const Error& err) { out += err.message(); }

Error JoinErrors(const std::vector<Error>& errors) { return Error(std::make_shared<JoinedRep>(errors)); }

// Not symmetric: for a plain e, Is(e.WithCode("x"), e) is true, but Is(e, e.WithCode("x")) is
// false.
bool Is(const Error& err, const Error& target) {
  const ErrorRep* t = target.rep_ptr().get();
  return WalkChain(err, [&](const ErrorRep& rep) { return &rep == t || rep.IsKind(*t); });
}

namespace detail {

// Scans the format only to find which argument each %w takes; FormatList writes the text. With
// "%d: %w", %d moves argi from 0 to 1, so args[1] becomes the cause.
Error MakeFormattedError(std::string_view fmt, const FormatArg* args, size_t n) {
  std::vector<std::shared_ptr<const ErrorRep>> causes;
  // Every %w operand that is an Error becomes a cause, in order.
  size_t argi = 0;
  for (size_t i = 0; i + 1 < fmt.size() && argi < n; ++i) {
    if (fmt[i] != '%') continue;
    size_t j = i + 1;
    if (fmt[j] == '%') {
      i = j;
      continue;
    }
    while (j < fmt.size() && std::strchr("-+# 0123456789.*", fmt[j]) != nullptr) {
      // A '*' takes an argument of its own, ahead of the one for the verb.
      if (fmt[j] == '*') ++argi;
      ++j;
    }
    if (j >= fmt.size()) break;
    // argi is tested again because a '*' may have moved it past the end. A %w operand that is no
    // Error uses up its argument but adds no cause.
    if (fmt[j] == 'w' && argi < n && args[argi].error != nullptr) {
      causes.push_back(args[argi].error->rep_ptr());
    }
    ++argi;
    i = j;
  }
  return Error(std::make_shared<SimpleRep>(FormatList(fmt, args, n), std::move(causes)));
}

Error MakeWrapped(const Error& cause, std::string context) {
  // The cause's message is appended, not formatted, so a '%' in it stays literal.
  std::string text = std::move(context);
  text += ": ";
  text += cause.message();
  return Error(
      std::make_shared<SimpleRep>(std::move(text), std::vector<std::shared_ptr<const ErrorRep>>{cause.rep_ptr()}));
}

[[noreturn]] void BadResultAccess(const Error* err) {
  Fatal(std::string("fatal: value of a failed Result accessed: ") +
        (err != nullptr ? err->message() : std::string("<no error>")));
}

}  // namespace detail
}  // namespace ostrel
