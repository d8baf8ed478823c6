// Writes a generated rule set (bench/ruleset.h) as a policy bundle directory, for timing a real server's
// start on it (bench/ruleset_server.sh): DIR/gen.lirra with the rules and DIR/default.lirra with
// `default allow := false`, so that every decision has an answer. Prints the input the last allow
// definition accepts.
//
// Usage: ruleset_bundle DIR [RULES [MIX]]   (MIX: complete, partial, functions or mixed; default mixed)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "ruleset.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [RULES [MIX]]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  bench::RuleSetSpec spec;
  spec.rules = argc > 2 ? std::atoi(argv[2]) : 100000;
  spec.mix = bench::RuleMix::kMixed;
  if (argc > 3) {
    bool known = false;
    for (bench::RuleMix m :
         {bench::RuleMix::kComplete, bench::RuleMix::kPartial, bench::RuleMix::kFunctions, bench::RuleMix::kMixed}) {
      if (bench::RuleMixName(m) == std::string_view(argv[3])) {
        spec.mix = m;
        known = true;
      }
    }
    if (!known) {
      std::fprintf(stderr, "unknown mix %s\n", argv[3]);
      return 2;
    }
  }
  const bench::RuleSet rs = bench::MakeRuleSet(spec);
  std::ofstream gen(dir + "/gen.lirra");
  gen << rs.policy;
  std::ofstream def(dir + "/default.lirra");
  def << "package " << rs.package << "\n\ndefault allow := false\n";
  if (!gen || !def) {
    std::fprintf(stderr, "cannot write into %s\n", dir.c_str());
    return 1;
  }
  std::printf("%s\n", rs.input.c_str());
  return 0;
}
