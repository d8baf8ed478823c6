#include "pexo/ast/rule_index_testutil.h"

#include <gtest/gtest.h>

#include <utility>

#include "pexo/ast/index_unknown.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/term.h"
#include "pexo/ast/value_json.h"

namespace pexo::ast::indextest {

ModulePtr Parse(std::string_view rules, LirraVersion version) {
  std::string text = "package test\n";
  text += rules;
  ParserOptions opts;
  opts.lirraVersion = version;
  auto m = ParseModuleWithOpts("test.lirra", text, opts);
  if (!m) {
    ADD_FAILURE() << "parse: " << m.error().message() << "\n" << text;
    // An empty module instead of null, so callers can go on dereferencing the result after the
    // failure is recorded.
    return std::make_shared<Module>();
  }
  return *m;
}

std::vector<const Rule*> TopRules(const Module& m) {
  std::vector<const Rule*> out;
  for (const RulePtr& r : m.Rules) out.push_back(r.get());
  return out;
}

VirtualDocTest VirtualUnder(std::vector<std::string> prefixes) {
  return [prefixes = std::move(prefixes)](const Ref& ref) {
    const std::string text = ref.String();
    for (const std::string& p : prefixes) {
      // The prefix must end at a path boundary: "data.roles" covers data.roles.x and data.roles["a
      // b"], but not data.roles_rule.
      if (text == p || text.rfind(p + ".", 0) == 0 || text.rfind(p + "[", 0) == 0) return true;
    }
    return false;
  };
}

namespace {
ValuePtr MustJSON(std::string_view text) {
  auto v = ValueFromJSON(text);
  if (!v) {
    ADD_FAILURE() << "json: " << v.error().message();
    return nullptr;
  }
  return *v;
}
}  // namespace

// An empty input text means there is no input document, so each reference under input is
// undefined; "{}" is a document that merely has no members.
JsonResolver::JsonResolver(std::string_view input, std::string_view data, std::string_view args)
    : input_(input.empty() ? nullptr : MustJSON(input)), data_(MustJSON(data)), args_(MustJSON(args)) {}

ostrel::Result<ValuePtr> JsonResolver::Resolve(const Ref& ref) {
  const std::string key = ref.String();
  // Counted before a marked error is returned, so failed resolutions show up in the counts too.
  calls[key]++;
  if (unknown.count(key) != 0) return ostrel::Unexpected(UnknownValueErr());
  if (failing.count(key) != 0) return ostrel::Unexpected(ostrel::Error("resolve failed"));
  const Var* head = ref.empty() ? nullptr : ref[0]->get()->As<Var>();
  // A null value in a successful result stands for undefined. Unsupported heads, missing documents
  // and paths not found all end this way, never as errors.
  if (head == nullptr) return ValuePtr();
  ValuePtr doc;
  if (head->name() == "input") {
    doc = input_;
  } else if (head->name() == "data") {
    doc = data_;
  } else if (head->name() == "args") {
    doc = args_;
  }
  if (!doc) return ValuePtr();
  auto found = doc->Find(ref.span().subspan(1));
  if (!found) return ValuePtr();
  return *found;
}

std::map<const Rule*, int> RuleNumbers(const Module& m) {
  std::map<const Rule*, int> out;
  int n = 0;
  for (const RulePtr& top : m.Rules) {
    // An else branch is numbered right after its parent: a rule with one else takes 0 and 1, and
    // the next top-level rule is 2.
    for (const Rule* r = top.get(); r != nullptr; r = r->Else.get()) out[r] = n++;
  }
  return out;
}

namespace {
std::string List(const std::vector<const Rule*>& rules, const std::map<const Rule*, int>& nums) {
  std::string out;
  for (const Rule* r : rules) {
    if (!out.empty()) out += ' ';
    auto it = nums.find(r);
    // A rule that is not in the module prints as "?", so the comparison fails visibly instead of
    // throwing.
    out += it == nums.end() ? "?" : std::to_string(it->second);
  }
  return out;
}
}  // namespace

std::string Candidates(const IndexResult& r, const Module& m) { return List(r.Rules, RuleNumbers(m)); }

std::string Describe(const IndexResult& r, const Module& m) {
  const auto nums = RuleNumbers(m);
  std::string out = "rules=[" + List(r.Rules, nums) + "]";
  if (!r.Else.empty()) {
    std::map<int, std::string> chains;
    // Rekeyed by rule number, which makes the printed order follow the source and not the
    // container or the addresses of the rules.
    for (const auto& [head, chain] : r.Else) chains[nums.at(head)] = List(chain, nums);
    out += " else={";
    bool first = true;
    for (const auto& [k, v] : chains) {
      if (!first) out += ' ';
      first = false;
      out += std::to_string(k) + ":[" + v + "]";
    }
    out += "}";
  }
  if (r.Default != nullptr) out += " default=" + std::to_string(nums.at(r.Default));
  if (r.EarlyExit) out += " early";
  return out;
}

std::string TestString(const detail::refTable& table, const detail::refindex& t) {
  std::string out = table.refs[static_cast<size_t>(t.ref)]->String();
  if (t.Affix == detail::kPrefix) {
    out += " prefix ";
  } else if (t.Affix == detail::kSuffix) {
    out += " suffix ";
  } else if (t.Member) {
    out += " has ";
  } else {
    out += " = ";
  }
  const Var* v = t.Value->As<Var>();
  out += v != nullptr ? std::string(v->name()) : t.Value->String();
  if (t.Mapper) out += " [split \"" + t.Mapper->Key + "\"]";
  return out;
}

const Rule& Analysis::rule(size_t i) const { return *module->Rules.at(i); }

std::string Analysis::Tests(size_t i) const {
  auto it = ri.byRule.find(&rule(i));
  std::string out;
  if (it == ri.byRule.end()) return out;
  for (const auto& t : it->second) {
    if (!out.empty()) out += "; ";
    out += TestString(*ri.table, *t);
  }
  return out;
}

std::string Analysis::Memberships(size_t i) const {
  auto it = ri.membershipsByRule.find(&rule(i));
  std::string out;
  if (it == ri.membershipsByRule.end()) return out;
  for (const auto& m : it->second) {
    if (!out.empty()) out += "; ";
    out += m.key->String() + " in " + m.collection->String();
  }
  return out;
}

const detail::refStat& Analysis::Stat(std::string_view ref_text) const {
  static const detail::refStat none;
  for (size_t i = 0; i < ri.table->refs.size(); ++i) {
    if (ri.table->refs[i]->String() == ref_text) {
      // A reference may be in the table without having statistics, as `stats` can be shorter; it
      // then reads as the zero entry. Only a name missing from the table fails the test.
      return i < ri.stats.size() ? ri.stats[i] : none;
    }
  }
  ADD_FAILURE() << "no reference " << ref_text;
  return none;
}

std::unique_ptr<Analysis> Analyze(std::string_view rules, std::vector<std::string> virtual_prefixes,
                                  LirraVersion version) {
  auto a = std::make_unique<Analysis>();
  a->module = Parse(rules, version);
  a->is_virtual = VirtualUnder(std::move(virtual_prefixes));
  // The analysis receives the address of is_virtual. Analysis is created on the heap and returned
  // by pointer, so that address stays the same for the caller.
  a->ri = detail::newrefindices(&a->is_virtual);
  detail::Bindings bindings;
  for (const RulePtr& top : a->module->Rules) {
    for (const Rule* r = top.get(); r != nullptr; r = r->Else.get()) {
      if (r->Default || detail::bodySkipsIndexing(r->Body)) continue;
      // Variables are local to one body. Bindings left over from the previous rule could tie an
      // equally named variable to the wrong reference.
      bindings.clear();
      for (const ExprPtr& e : r->Body) a->ri.Update(*r, e, bindings);
    }
  }
  return a;
}

}  // namespace pexo::ast::indextest
