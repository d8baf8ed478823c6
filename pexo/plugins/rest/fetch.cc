#include "pexo/plugins/rest/fetch.h"

#include <cctype>
#include <cstdlib>

#include "internal/core/text.h"

namespace pexo::rest::detail {

TimeBound::TimeBound(const ostrel::Context& parent, ostrel::Clock::duration timeout) {
  auto [ctx, cancel] = ostrel::WithTimeout(parent, timeout);
  ctx_ = ctx;
  cancel_ = std::move(cancel);
}

TimeBound::~TimeBound() { cancel_(); }

ostrel::Result<Response> FetchWithin(Request req, const ostrel::Context& parent, ostrel::Clock::duration timeout) {
  TimeBound bound(parent, timeout);
  req.Ctx = bound.ctx();
  return DefaultRoundTripperClient(TLSConfig{}, 0)->RoundTrip(req, RoundTripOptions{kMaxAnswerBytes});
}

std::string FormEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      ostrel::AppendHexByte(out, c, true);
    }
  }
  return out;
}

const util::Native* Member(const util::Native& v, std::string_view key) {
  return v.is_map() && v.map() != nullptr ? v.map()->FindField(key) : nullptr;
}

std::string TextMember(const util::Native& v, std::string_view key) {
  const util::Native* m = Member(v, key);
  return m != nullptr && m->is_string() ? m->text() : "";
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace pexo::rest::detail
