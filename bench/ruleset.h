#pragma once
// Generated rule sets for the start-up benchmarks: one package of many small rules of the shapes a large
// policy is made of, with a decision query and an input whose answer the generator knows. The text is
// the same for the same arguments, so runs and programs compare alike.
#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

// The mix of rule shapes. Every shape comes in a form whose body the rule index can key on (equality
// tests of input against constants) and, with `ground_tests` off, in a form it cannot (comparisons and
// calls only), so that the index's cost and its absence both show.
enum class RuleMix : uint8_t {
  kComplete,   // `allow if { ... }`: many definitions of one boolean decision
  kPartial,    // `roles contains "r<i>" if { ... }` and `allow if { "admin" in roles }`
  kFunctions,  // `f<i>(x) := ... if { ... }`, each called by one `allow` definition
  kMixed,      // a quarter of each of the above plus object rules `limits[k] := v if { ... }`
};

struct RuleSetSpec {
  int rules = 1000;
  RuleMix mix = RuleMix::kMixed;
  bool ground_tests = true;
  // A METADATA block (title and description) above every rule, as documented policies carry them.
  bool metadata = false;
};

struct RuleSet {
  std::string package;  // "gen"
  std::string policy;   // the module text, one rule per line
  std::string query;    // "data.gen.allow"
  std::string input;    // a JSON input document the last allow definition accepts
};

// The rule set of `spec`. Rule i reads only constants derived from i, so that no two definitions are
// the same rule and the answer to `input` is true.
RuleSet MakeRuleSet(const RuleSetSpec& spec);

// "complete", "partial", "functions" or "mixed".
std::string_view RuleMixName(RuleMix mix);

}  // namespace bench
