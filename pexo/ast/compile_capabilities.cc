// The capabilities the compiled modules require: the built-ins they call, the future keywords they
// import and the language features they use.
#include <algorithm>
#include <set>

#include "pexo/ast/compile_internal.h"

namespace pexo::ast {

namespace {

// Each list is built once on first use and never freed, so the returned reference stays valid for
// the life of the process. For kV2 the list is empty, so a future.keywords import in such a module
// adds no keyword.
const std::vector<std::string>& ImportableKeywords(LirraVersion v) {
  static const auto* v1 = new std::vector<std::string>{"and", "not", "or"};
  static const auto* none = new std::vector<std::string>{};
  static const auto* other = new std::vector<std::string>{"and", "contains", "every", "if", "in", "not", "or"};
  if (v == LirraVersion::kV1) return *v1;
  if (v == LirraVersion::kV2) return *none;
  return *other;
}

}  // namespace

void Compiler::buildRequiredCapabilities() {
  std::set<std::string> keywords;
  std::set<std::string> features;
  for (const auto& name : sorted_) {
    const LirraVersion v = moduleLirraVersion(*Modules[name]).first;
    auto it = imports_.find(name);
    if (it == imports_.end()) continue;
    for (const auto& imp : it->second) {
      const auto* path = imp->Path && imp->Path->get() ? imp->Path->get()->As<Ref>() : nullptr;
      if (path == nullptr) continue;
      if (detail::RefIsName(*path, "lirra.v1")) {
        if (Int(v) <= 0) features.insert(std::string(kFeatureLirraV1Import));
        continue;
      }
      if (detail::RefIsName(*path, "lirra.v2")) {
        if (Int(v) < 2) features.insert(std::string(kFeatureLirraV2Import));
        continue;
      }
      // The length test has to come first: the slice takes two terms, and a shorter path has none
      // to spare.
      if (path->size() < 2 || !detail::RefIsName(*NewRef(path->terms().Slice(0, 2)), "future.keywords")) continue;
      const auto& table = ImportableKeywords(v);
      // A two-term path imports the whole table. A third term imports just that keyword, and only
      // if the module's version lists it: future.keywords.in adds nothing in a kV1 module.
      if (path->size() == 2) {
        keywords.insert(table.begin(), table.end());
      } else if (const auto* kw = (*path)[2]->get()->As<StringValue>()) {
        if (std::find(table.begin(), table.end(), kw->text()) != table.end()) keywords.emplace(kw->text());
      }
    }
  }
  Required->FutureKeywords.assign(keywords.begin(), keywords.end());
  for (const auto& name : sorted_) {
    const Module& m = *Modules[name];
    const LirraVersion v = moduleLirraVersion(m).first;
    if (v == LirraVersion::kV1) {
      features.insert(std::string(kFeatureLirraV1));
    } else if (v == LirraVersion::kV2) {
      features.insert(std::string(kFeatureLirraV2));
    } else {
      for (const auto& r : m.Rules) {
        const auto& ref = r->Head->Reference;
        if (ref.size() <= 2) continue;
        // A negative index means no dynamic term and counts as the full length. For a three-term
        // head, d = -1 gives dyn = 3 and the string-prefix feature, while d = 2 gives the general
        // one.
        int d = NewRef(TermList(ref))->Dynamic();
        size_t dyn = d < 0 ? ref.size() : static_cast<size_t>(d);
        features.insert(std::string(dyn < ref.size() ? kFeatureRuleHeadRefs : kFeatureRuleHeadRefStringPrefixes));
      }
    }
  }
  // Each entry is replaced in place by its minimal form, so the name is tested before the move.
  for (auto& b : Required->Builtins) {
    if (!b) continue;
    if (b->Name == "internal.template_string") features.insert(std::string(kFeatureTemplateStrings));
    auto minimal = b->Minimal();
    if (!minimal) {
      // A declaration no registration would accept (a custom built-in handed to this compiler with both
      // a variadic tail and a result): the compile fails instead of listing a record it cannot reduce.
      recordErr(false, detail::InternalErr(b->Name + ": " + minimal.error().message()));
      continue;
    }
    b = std::move(*minimal);
  }
  // Written last because the loop over the built-ins can still add a feature. The set leaves the
  // list sorted and free of duplicates.
  Required->Features.assign(features.begin(), features.end());
}

}  // namespace pexo::ast
