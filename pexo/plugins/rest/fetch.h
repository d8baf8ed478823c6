#pragma once
// What the credential sources share when they fetch credentials or a token from a service of the
// platform the engine runs on: the bound on an answer's size, one request under a time bound of its
// own, the form encoding of bodies and queries, the text members of a JSON answer and the environment.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "pexo/plugins/rest/rest.h"
#include "pexo/util/native.h"

namespace pexo::rest::detail {

// Answers of the credential services are small documents.
inline constexpr uint64_t kMaxAnswerBytes = 1 << 20;

// A context that ends after `timeout` or with its parent, and ends at the latest when this goes.
class TimeBound {
 public:
  TimeBound(const ostrel::Context& parent, ostrel::Clock::duration timeout);
  ~TimeBound();
  TimeBound(const TimeBound&) = delete;
  TimeBound& operator=(const TimeBound&) = delete;
  const ostrel::Context& ctx() const { return ctx_; }

 private:
  ostrel::Context ctx_;
  std::function<void()> cancel_;
};

// Sends the request through a client of the default TLS settings, within `timeout` of `parent`, with
// the answer bounded by kMaxAnswerBytes.
[[nodiscard]] ostrel::Result<Response> FetchWithin(Request req, const ostrel::Context& parent,
                                                   ostrel::Clock::duration timeout);

// Form encoding of a key or value: ASCII letters, digits and "-_.~" stay, a space becomes "+", every
// other byte "%XX".
std::string FormEscape(std::string_view s);

// The member `key` of an object; none for another value or a missing member.
const util::Native* Member(const util::Native& v, std::string_view key);
// The text of the string member `key` of an object; "" otherwise.
std::string TextMember(const util::Native& v, std::string_view key);

// The value of an environment variable; "" when it is not set.
std::string Env(const char* name);

}  // namespace pexo::rest::detail
