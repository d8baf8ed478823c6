#include "ruleset.h"

#include <string>

namespace bench {
namespace {

// Definitions per function name: the index picks among them by their argument tests.
constexpr int kPerFunction = 100;

void Line(std::string& out, std::string_view text) {
  out += text;
  out += '\n';
}

std::string N(int i) { return std::to_string(i); }

// One complete definition of allow. With ground tests it holds only for the user of the same number.
void Complete(std::string& out, int i, bool ground) {
  if (ground) {
    Line(out, "allow if { input.user == \"u" + N(i) + "\"; input.action == \"read\"; input.tier == \"t" + N(i % 10) +
                  "\" }");
  } else {
    Line(out, "allow if { input.level > " + N(i) + "; count(input.groups) < " + N(i % 7 + 2) + " }");
  }
}

// One member of the partial set roles.
void Partial(std::string& out, int i, bool ground) {
  if (ground) {
    Line(out, "roles contains \"r" + N(i) + "\" if { input.member == \"u" + N(i) + "\" }");
  } else {
    Line(out, "roles contains \"r" + N(i) + "\" if { input.level > " + N(i) + " }");
  }
}

// One definition of function f<i / kPerFunction>; the definitions of one name never both hold.
void Function(std::string& out, int i, bool ground) {
  const std::string f = "f" + N(i / kPerFunction);
  if (ground) {
    Line(out, f + "(x, y) := concat(\"/\", [y, \"r" + N(i) + "\"]) if { x == \"u" + N(i) + "\" }");
  } else {
    Line(out, f + "(x, y) := concat(\"/\", [y, \"r" + N(i) + "\"]) if { x - " + N(i) + " == 0 }");
  }
}

// One definition of the object rule limits.
void ObjectRule(std::string& out, int i, bool ground) {
  if (ground) {
    Line(out, "limits[\"k" + N(i) + "\"] := " + N(i) + " if { input.tier == \"t" + N(i % 10) + "\" }");
  } else {
    Line(out, "limits[\"k" + N(i) + "\"] := " + N(i) + " if { input.level > " + N(i) + " }");
  }
}

}  // namespace

std::string_view RuleMixName(RuleMix mix) {
  switch (mix) {
    case RuleMix::kComplete:
      return "complete";
    case RuleMix::kPartial:
      return "partial";
    case RuleMix::kFunctions:
      return "functions";
    case RuleMix::kMixed:
      return "mixed";
  }
  return "";
}

RuleSet MakeRuleSet(const RuleSetSpec& spec) {
  RuleSet rs;
  rs.package = "gen";
  rs.query = "data.gen.allow";
  const int n = spec.rules < 1 ? 1 : spec.rules;
  std::string& p = rs.policy;
  p.reserve(static_cast<size_t>(n) * 80 + 256);
  Line(p, "package gen");
  Line(p, "");
  // The number of the rule the input is about, per shape: the last of that shape.
  int last_complete = -1;
  int last_partial = -1;
  int last_function = -1;
  bool has_objects = false;
  for (int i = 0; i < n; ++i) {
    if (spec.metadata) {
      Line(p, "# METADATA");
      Line(p, "# title: rule " + N(i));
      Line(p, "# description: generated definition number " + N(i));
    }
    RuleMix shape = spec.mix;
    if (shape == RuleMix::kMixed) {
      switch (i % 4) {
        case 0:
          shape = RuleMix::kComplete;
          break;
        case 1:
          shape = RuleMix::kPartial;
          break;
        case 2:
          shape = RuleMix::kFunctions;
          break;
        default:
          ObjectRule(p, i, spec.ground_tests);
          has_objects = true;
          continue;
      }
    }
    switch (shape) {
      case RuleMix::kComplete:
        Complete(p, i, spec.ground_tests);
        last_complete = i;
        break;
      case RuleMix::kPartial:
        Partial(p, i, spec.ground_tests);
        last_partial = i;
        break;
      default:
        Function(p, i, spec.ground_tests);
        last_function = i;
        break;
    }
  }
  // The decisions that read the other shapes. Each allow definition holds only for the input below.
  if (last_partial >= 0) Line(p, "allow if { \"r" + N(last_partial) + "\" in roles }");
  if (last_function >= 0) {
    const std::string f = "f" + N(last_function / kPerFunction);
    Line(p, "allow if { " + f + "(input.key, \"p\") == \"p/r" + N(last_function) + "\" }");
  }
  if (has_objects) Line(p, "allow if { limits.k3 == 3; input.user == \"nobody\" }");

  // The input names the last rule of each shape (user: complete rules, member: the set, key: the
  // functions); the level lies above every bound and there is one group, so that the forms without
  // ground tests hold too.
  const std::string key = spec.ground_tests ? "\"u" + N(last_function) + "\"" : N(last_function);
  rs.input = "{\"user\": \"u" + N(last_complete) + "\", \"member\": \"u" + N(last_partial) +
             "\", \"action\": \"read\", \"tier\": \"t" + N(last_complete % 10) + "\", \"level\": " + N(n + 1) +
             ", \"groups\": [\"g\"], \"key\": " + key + "}";
  return rs;
}

}  // namespace bench
