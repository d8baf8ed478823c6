/*
 * Builds policy source text for the formatter to work on. One function appends rules in a fixed
 * cycle of ten shapes until a byte target is reached, and the other draws shapes, spacing, row
 * breaks and comments from a random engine seeded by its caller. Each call that needs randomness
 * makes its own engine, so calls share no state and one does not disturb the next. Within a call,
 * the order of draws decides the text, so adding or removing a draw changes what follows for the
 * same seed.
 */
#pragma once
// Generated v1 policy modules for the formatter's tests and benchmark: rules of many kinds, with
// comments, collections over one or several rows, with modifiers, else chains and comprehensions,
// laid out in canonical and in non-canonical ways.
#include <cstdint>
#include <random>
#include <string>

namespace pexo::format::testutil {

// One rule of a few kinds, chosen by `i`; `n` varies the constants.
inline void AppendMixedRule(std::string& out, int i, int n) {
  // The index becomes part of each rule name, so calls with different `i` define different names.
  const std::string s = std::to_string(i);
  const std::string k = std::to_string(n);
  // With i = 23 the remainder is 3 and the rule is `obj_23`. A negative `i` gives a negative
  // remainder or 0, so callers count up from 0.
  switch (i % 10) {
    case 0:
      out += "# comment for rule " + s + "\nallow_" + s + " if {\n\tinput.user.role == \"admin\"\n\tinput.level > " +
             k + " # the level\n}\n\n";
      break;
    case 1:
      out += "names_" + s + " contains name if {\n\tsome name in input.names\n\tstartswith(name, \"a\")\n}\n\n";
      break;
    case 2:
      out += "f_" + s + "(x, y) := z if {\n\tz := (x + y) * " + k + " - (x / 2)\n}\n\n";
      break;
    case 3:
      out += "obj_" + s + "[k] := v if {\n\tsome k, v in input.obj\n\tv != null\n}\n\n";
      break;
    case 4:
      out += "every_" + s + " if {\n\tevery x in input.items {\n\t\tx.size < " + k + "\n\t}\n}\n\n";
      break;
    case 5:
      out += "compr_" + s + " := {k: count(v) | some k, v in input.groups; k != \"x\"}\n\n";
      break;
    case 6:
      out += "val_" + s + " := 1 if {\n\tinput.a\n} else := 2 if {\n\tinput.b\n} else := 3\n\n";
      break;
    case 7:
      out += "data_" + s +
             " := {\n\t\"a\": [1, 2, 3],\n\t\"b\": {\"c\": \"d\", \"e\": [true, false, null]},\n\t\"s\": {1, 2, " + k +
             "},\n}\n\n";
      break;
    case 8:
      // Refers to `allow_0`, which the call with i = 0 emits. The second `with` sits on its own
      // row, so the modifiers span two rows.
      out += "mocked_" + s + " if {\n\tallow_0 with input.user as {\"role\": \"admin\"}\n\t\twith input.level as " + k +
             "\n}\n\n";
      break;
    default:
      out += "short_" + s + " := " + k + "\n\nlist_" + s + " := [x | some x in input.xs; x > " + k + "]\n\n";
      break;
  }
}

// A module of about `bytes` bytes, in canonical form.
inline std::string MixedModule(size_t bytes) {
  std::mt19937 rng(42);
  std::string out = "package bench.mixed\n\nimport data.roles\nimport input.user as u\n\n";
  // The loop stops only once the target is reached, so the last rule may run past it; the extra
  // 1024 bytes leave room for that.
  out.reserve(bytes + 1024);
  // The size is tested before each append. A target smaller than the preamble therefore yields
  // just the package and import lines. The constants lie in 0 to 99.
  for (int i = 0; out.size() < bytes; ++i) AppendMixedRule(out, i, static_cast<int>(rng() % 100));
  return out;
}

// A module of `rules` random rules whose layout varies: spacing, rows of collections and calls, blank
// lines, comments above, at the end of lines and inside bodies.
inline std::string GeneratedModule(uint32_t seed, int rules) {
  std::mt19937 rng(seed);
  // Returns 0 to n - 1, so `n` must be positive. The engine is captured by reference and each call
  // advances it.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  auto sp = [&] { return pick(4) == 0 ? "  " : " "; };
  auto nl = [&] { return pick(3) == 0 ? "\n\n\n" : "\n\n"; };
  // A lambda cannot name itself, so the caller passes it in as `self` for the recursive cases.
  auto value = [&](int depth, auto& self) -> std::string {
    // Past depth 2 only the four scalar and reference cases can be drawn, which ends the
    // recursion. From depth 0, containers can occur at depths 0, 1 and 2, and depth 3 is a leaf.
    switch (depth > 2 ? pick(4) : pick(9)) {
      case 0:
        return std::to_string(pick(1000));
      case 1:
        // The doubled backslashes leave escape sequences in the generated source, which shows
        // whether a string keeps its written form.
        return "\"s" + std::to_string(pick(50)) + (pick(3) == 0 ? "\\n\\u00e9" : "") + "\"";
      case 2:
        return pick(2) ? "true" : "null";
      case 3:
        return "input.a" + std::to_string(pick(5)) + (pick(2) ? "[\"b-c\"]" : ".d");
      case 4: {
        std::string a = "[";
        const int n = pick(4);
        const bool multi = pick(3) == 0;
        for (int i = 0; i < n; ++i) {
          if (multi) a += "\n\t";
          a += self(depth + 1, self);
          // A multi-row list has a comma after its last element too: two elements give `[`, `a,`,
          // `b,`, `]` on four rows, while the one-row form is `[a, b]`.
          if (i + 1 < n || multi) a += multi ? "," : ", ";
        }
        if (multi && n > 0) a += "\n";
        return a + "]";
      }
      case 5: {
        const int n = 1 + pick(3);
        std::string o = "{";
        const bool multi = pick(2) == 0;
        for (int i = 0; i < n; ++i) {
          if (multi) o += "\n\t";
          o += "\"k" + std::to_string(i) + "\":" + sp() + self(depth + 1, self);
          if (i + 1 < n || multi) o += multi ? "," : ", ";
        }
        if (multi) o += "\n";
        return o + "}";
      }
      case 6: {
        const int n = pick(3);
        // `{}` would be an empty object, so an empty set has to be spelled `set()`.
        if (n == 0) return "set()";
        std::string o = "{";
        // Element i falls in 7i to 7i + 4, so 0 to 4 and then 7 to 11: the members are distinct
        // and ascending.
        for (int i = 0; i < n; ++i) o += (i ? ", " : "") + std::to_string(i * 7 + pick(5));
        return o + "}";
      }
      case 7:
        return "[x | some x in input.xs" + std::string(pick(2) ? "; x > 1" : "") + "]";
      default:
        return "concat(\",\"," + std::string(sp()) + "[\"a\", " + self(depth + 1, self) + "])";
    }
  };
  auto expr = [&](int i) -> std::string {
    switch (pick(10)) {
      case 0:
        return "input.x" + std::to_string(i) + " == " + value(1, value);
      case 1:
        return "y" + std::to_string(i) + " :=" + sp() + value(0, value);
      case 2:
        return "not input.deny" + std::to_string(pick(3));
      case 3:
        return "some k, v in input.m";
      case 4:
        return "count(input.xs)" + std::string(sp()) + ">" + sp() + std::to_string(pick(9));
      case 5:
        return "every e in input.es { e != " + value(2, value) + " }";
      case 6:
        return "input.role in {\"a\", \"b\"}";
      case 7:
        return "z" + std::to_string(i) + " := (1 + 2) * 3";
      case 8:
        // The second argument starts on a new row, so even a rule with a one-line body can cover
        // two rows.
        return "startswith(input.path,\n\t\t\"/api\")";
      default:
        return "x" + std::to_string(i) + " := {k: v | some k, v in input.obj}";
    }
  };
  std::string out = "# generated module " + std::to_string(seed) + "\npackage gen.p" + std::to_string(seed) +
                    "\n\nimport data.roles\n";
  if (pick(2)) out += "import input.user as u # the user\n";
  out += "\n";
  for (int r = 0; r < rules; ++r) {
    const std::string name = "r" + std::to_string(r);
    if (pick(4) == 0) out += "# about " + name + "\n";
    switch (pick(8)) {
      case 0:
        out += name + " := " + value(0, value) + nl();
        break;
      case 1:
        out += "default " + name + " := false" + nl();
        break;
      case 2:
        out += name + " if " + expr(r) + nl();
        break;
      case 3: {
        out += name + " contains x if {\n";
        const int n = 1 + pick(4);
        for (int i = 0; i < n; ++i) {
          if (pick(5) == 0) out += "\t# step " + std::to_string(i) + "\n";
          out += "\t" + expr(i) + (pick(6) == 0 ? " # note" : "") + "\n";
          if (pick(6) == 0) out += "\n";
        }
        // Closes the body with the expression that gives the head's `x` its value, whatever
        // expressions were drawn before it.
        out += "\tx := 1\n}" + std::string(nl());
        break;
      }
      case 4:
        out += "f" + std::to_string(r) + "(a, b) := a + b if {\n\ta > b\n}" + nl();
        break;
      case 5:
        out += name + " := 1 if {\n\tinput.a\n} else := 2 if input.b" + nl();
        break;
      case 6:
        out += name + " if {\n\t" + expr(r) + "\n\tinput.q with input.x as 1\n}" + nl();
        break;
      default:
        out += name + "[k] := v if {\n\tsome k, v in input.obj\n}" + nl();
        break;
    }
  }
  // A comment after the last rule has no following node to be attached to, which tests the end of
  // the module.
  if (pick(2)) out += "# trailing comment\n";
  return out;
}

}  // namespace pexo::format::testutil
