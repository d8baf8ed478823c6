#pragma once
// Shared by the tests of the decision-log plug-in.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "pexo/plugins/logs/event.h"
#include "pexo/util/json.h"

namespace pexo::plugins::logs::testing {

inline util::Native JSON(std::string_view text) {
  util::Native v;
  auto st = util::UnmarshalJSON(text, &v);
  EXPECT_TRUE(st.has_value()) << text;
  return v;
}

inline std::string Text(const util::Native& v) { return util::MustMarshalJSON(v); }

// An event with the given id, input and a fixed time.
inline EventV1 MakeEvent(std::string id, std::string_view input = "{}") {
  EventV1 e;
  e.DecisionID = std::move(id);
  e.Path = "app/allow";
  e.Input = JSON(input);
  e.Result = util::Native::Bool(true);
  e.Timestamp.Seconds = 1700000000;
  return e;
}

}  // namespace pexo::plugins::logs::testing
