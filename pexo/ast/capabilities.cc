/*
 * Builds and queries capability records: sorted lists of built-ins, keywords and features, plus
 * optional allow-lists. CapabilitiesForThisVersion fills a record from the registry and from the
 * keyword and feature sets of one language version. The lookups then scan those lists, and
 * addBuiltinSorted relies on the name order it finds there. MinimumCompatibleVersion looks up the
 * listed names in a version index that the process builds once and keeps, and takes the highest
 * version by SemVer precedence. MarshalJSON writes the record as text with a fixed member order.
 */
#include "pexo/ast/capabilities.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "pexo/ast/capabilities_internal.h"
#include "pexo/ast/internal/tokens.h"
#include "pexo/capabilities/version_index.h"
#include "pexo/util/helpers.h"
#include "pexo/util/json_string.h"

namespace pexo::ast {
namespace {

template <class List>
bool ContainsText(const List& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Keywords listed only on request. None in this version.
bool isExperimental(std::string_view /*keyword*/) { return false; }

// The sorted keys of a future-keyword table, experimental ones left out unless asked for.
std::vector<std::string> filterFutureKeywords(const CapabilitiesOptions& opts, const internal::KeywordTable& table) {
  // The final sort makes the result independent of the order in which the table yields its
  // entries.
  std::vector<std::string> out;
  for (const auto& [word, token] : table.entries()) {
    if (!opts.experimentalKeywords && isExperimental(word)) continue;
    out.push_back(word);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The version index, by section and name; built on first use.
struct VersionIndex {
  // The keys are views, so the text behind them must live as long as the index, which is never
  // freed.
  std::map<std::string_view, detail::SemVer> builtins;
  std::map<std::string_view, detail::SemVer> features;
  std::map<std::string_view, detail::SemVer> keywords;
};

const VersionIndex& minVersionIndex() {
  // The static initializer runs once even when several threads make the first call. The index is
  // deliberately left on the heap, so it stays usable while other statics are destroyed at exit.
  static const VersionIndex* index = [] {
    auto* idx = new VersionIndex;
    for (const capabilities::VersionIndexRow& row : capabilities::VersionIndexRows()) {
      detail::SemVer v{row.major, row.minor, row.patch, std::string(row.pre_release)};
      if (row.section == "builtins") {
        // emplace keeps the first entry, so a second row with the same section and name changes
        // nothing. Rows of a section other than these three are skipped.
        idx->builtins.emplace(row.name, std::move(v));
      } else if (row.section == "features") {
        idx->features.emplace(row.name, std::move(v));
      } else if (row.section == "keywords") {
        idx->keywords.emplace(row.name, std::move(v));
      }
    }
    return idx;
  }();
  return *index;
}

// Compares two dot-separated pre-release identifier lists by semantic-versioning precedence.
int ComparePreRelease(std::string_view a, std::string_view b) {
  auto is_numeric = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  for (;;) {
    size_t da = a.find('.'), db = b.find('.');
    // Without a dot the find yields npos, and substr then takes the whole remaining text as the
    // last identifier.
    std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    const bool na = is_numeric(ia), nb = is_numeric(ib);
    int c = 0;
    if (na && nb) {
      // Numeric identifiers carry no leading zeros, so length orders them first.
      c = ia.size() != ib.size() ? (ia.size() < ib.size() ? -1 : 1) : ia.compare(ib);
    } else if (na != nb) {
      c = na ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    } else {
      c = ia.compare(ib);
    }
    // compare may return a value of any magnitude, so only its sign is passed on.
    if (c != 0) return c < 0 ? -1 : 1;
    const bool end_a = da == std::string_view::npos, end_b = db == std::string_view::npos;
    // With all shared identifiers equal, the list that ends first sorts first: "alpha" comes
    // before "alpha.1". Beyond this line both texts have a dot, which the two remove_prefix calls
    // depend on.
    if (end_a || end_b) return end_a == end_b ? 0 : (end_a ? -1 : 1);
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

}  // namespace

namespace detail {

int SemVer::Compare(const SemVer& other) const {
  if (Major != other.Major) return Major < other.Major ? -1 : 1;
  if (Minor != other.Minor) return Minor < other.Minor ? -1 : 1;
  if (Patch != other.Patch) return Patch < other.Patch ? -1 : 1;
  // An empty pre-release has to be settled here. ComparePreRelease would take it for an empty
  // identifier and put 0.25.0 before 0.25.0-rc2.
  if (PreRelease.empty() || other.PreRelease.empty()) {
    // A pre-release sorts before its release.
    if (PreRelease.empty() == other.PreRelease.empty()) return 0;
    return PreRelease.empty() ? 1 : -1;
  }
  return ComparePreRelease(PreRelease, other.PreRelease);
}

std::string SemVer::String() const {
  std::string out = std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch);
  if (!PreRelease.empty()) out += "-" + PreRelease;
  return out;
}

}  // namespace detail

bool Capabilities::ContainsBuiltin(std::string_view name) const {
  // Each entry is dereferenced, so Builtins must hold no null pointer; addBuiltinSorted keeps that
  // rule by ignoring null.
  return std::any_of(Builtins.begin(), Builtins.end(), [&](const BuiltinPtr& b) { return b->Name == name; });
}

bool Capabilities::ContainsFutureKeyword(std::string_view keyword) const {
  return ContainsText(FutureKeywords, keyword);
}

bool Capabilities::ContainsFeature(std::string_view feature) const { return ContainsText(Features, feature); }

bool Capabilities::ContainsFeatureAt(std::string_view feature, LirraVersion v) const {
  if (ContainsFeature(feature)) return true;
  // Listing "lirra_v2" is not enough by itself: the version asked about must be v2 too. Other
  // features, such as "lirra_v1_import", are not implied and have to be listed.
  if (v == LirraVersion::kV2 && ContainsFeature(kFeatureLirraV2)) {
    return feature == kFeatureKeywordsInRefs || feature == kFeatureTemplateStrings;
  }
  return false;
}

bool Capabilities::AllowsNetHost(std::string_view host) const {
  return !AllowNet.has_value() || HostListed(*AllowNet, host);
}

bool HostListed(const std::vector<std::string>& hosts, std::string_view host) {
  // Host names are case-insensitive: "Example.COM" is the host "example.com".
  return std::any_of(hosts.begin(), hosts.end(),
                     [host](const std::string& listed) { return util::EqualFoldASCII(listed, host); });
}

bool Capabilities::AllowsEnvVar(std::string_view name) const {
  // Unlike hosts, variable names match exactly, so a list with "HOME" does not admit "home".
  return !AllowEnv.has_value() || ContainsText(*AllowEnv, name);
}

int cmpBuiltinName(const Builtin& a, const Builtin& b) {
  int c = a.Name.compare(b.Name);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void Capabilities::addBuiltinSorted(BuiltinPtr b) {
  if (b == nullptr) return;
  // Finds the first entry whose name is not less than the new one, so an entry of the same name
  // can only be here. Adding "e" to b, d, f stops at "f"; the names differ, and "e" goes in before
  // it.
  auto it = std::lower_bound(Builtins.begin(), Builtins.end(), b,
                             [](const BuiltinPtr& x, const BuiltinPtr& y) { return cmpBuiltinName(*x, *y) < 0; });
  if (it != Builtins.end() && (*it)->Name == b->Name) {
    *it = std::move(b);
    return;
  }
  Builtins.insert(it, std::move(b));
}

std::pair<std::string, bool> Capabilities::MinimumCompatibleVersion() const {
  const VersionIndex& idx = minVersionIndex();
  detail::SemVer min{0, 17, 0, ""};  // the oldest version of the index
  // Lifts min to the version of one name and reports whether the name is in the section. Entries
  // at or below min leave it alone, so the order of the lists does not affect the result. With
  // "hex.encode" at 0.25.0-rc2 and "strings.split_n" at 1.19.0, min ends at 1.19.0.
  auto raise = [&](const std::map<std::string_view, detail::SemVer>& section, std::string_view name) {
    auto it = section.find(name);
    if (it == section.end()) return false;
    if (it->second.Compare(min) > 0) min = it->second;
    return true;
  };
  for (const BuiltinPtr& b : Builtins) {
    // One unknown name voids the whole answer, since no version can be vouched for; the min
    // reached so far is dropped.
    if (!raise(idx.builtins, b->Name)) return {"", false};
  }
  for (const std::string& kw : FutureKeywords) {
    if (!raise(idx.keywords, kw)) return {"", false};
  }
  for (const std::string& f : Features) {
    if (!raise(idx.features, f)) return {"", false};
  }
  return {min.String(), true};
}

ostrel::Result<std::string> Capabilities::MarshalJSON() const {
  std::string out = "{";
  auto member = [&](std::string_view key) {
    // A length above 1 means a member already follows the opening brace, so members that are left
    // out leave no stray comma.
    if (out.size() > 1) out += ',';
    util::AppendJSONString(out, key);
    out += ':';
  };
  auto texts = [&](std::string_view key, const std::vector<std::string>& list, bool keep_empty) {
    if (list.empty() && !keep_empty) return;
    member(key);
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ',';
      util::AppendJSONString(out, list[i]);
    }
    out += ']';
  };
  if (!Builtins.empty()) {
    member("builtins");
    out += '[';
    for (size_t i = 0; i < Builtins.size(); ++i) {
      if (i > 0) out += ',';
      // A built-in that fails to marshal ends the call with its error, and the partial text is
      // discarded.
      OSTREL_ASSIGN_OR_RETURN(std::string b, Builtins[i]->MarshalJSON());
      out += b;
    }
    out += ']';
  }
  texts("future_keywords", FutureKeywords, false);
  if (!WasmABIVersions.empty()) {
    member("wasm_abi_versions");
    out += '[';
    for (size_t i = 0; i < WasmABIVersions.size(); ++i) {
      if (i > 0) out += ',';
      out += "{\"version\":" + std::to_string(WasmABIVersions[i].Version) +
             ",\"minor_version\":" + std::to_string(WasmABIVersions[i].Minor) + "}";
    }
    out += ']';
  }
  texts("features", Features, false);
  // The has_value test separates absent from empty: absent writes nothing, while an empty list
  // passes keep_empty and is written as [].
  if (AllowNet.has_value()) texts("allow_net", *AllowNet, true);
  out += '}';
  return out;
}

Capabilities CapabilitiesForThisVersion(CapabilitiesOptions opts) {
  Capabilities c;
  c.Builtins = RegisteredBuiltins();
  // The sort sets up the order that addBuiltinSorted needs for its binary search. Being stable, it
  // keeps entries of equal name in registry order.
  std::stable_sort(c.Builtins.begin(), c.Builtins.end(),
                   [](const BuiltinPtr& a, const BuiltinPtr& b) { return cmpBuiltinName(*a, *b) < 0; });
  static const internal::KeywordTable kNone;
  // This table stands for v1 and undefined, as the default branch below sets only features; the
  // other branches replace it.
  const internal::KeywordTable* keywords = &internal::V2FutureKeywords();  // "not", "and", "or"
  switch (opts.CapabilitiesLirraVersion) {
    case LirraVersion::kV0:
    case LirraVersion::kV0V1:
      keywords = &internal::FutureKeywordTable();
      c.Features = {std::string(kFeatureRuleHeadRefStringPrefixes),
                    std::string(kFeatureRuleHeadRefs),
                    std::string(kFeatureLirraV1Import),
                    std::string(kFeatureLirraV2Import),
                    std::string(kFeatureLirraV1),
                    std::string(kFeatureLirraV2),
                    std::string(kFeatureKeywordsInRefs)};
      break;
    case LirraVersion::kV2:
      keywords = &kNone;
      c.Features = {std::string(kFeatureLirraV1Import),  std::string(kFeatureLirraV2Import),
                    std::string(kFeatureLirraV1),        std::string(kFeatureLirraV2),
                    std::string(kFeatureKeywordsInRefs), std::string(kFeatureTemplateStrings)};
      break;
    default:  // v1 and undefined
      c.Features = {std::string(kFeatureLirraV1), std::string(kFeatureLirraV2), std::string(kFeatureLirraV2Import),
                    std::string(kFeatureKeywordsInRefs), std::string(kFeatureTemplateStrings)};
      break;
  }
  c.FutureKeywords = filterFutureKeywords(opts, *keywords);
  // The lists above are not written in byte order. "rule_head_ref_string_prefixes" sorts before
  // "rule_head_refs", for example, because '_' is less than 's'.
  std::sort(c.Features.begin(), c.Features.end());
  return c;
}

}  // namespace pexo::ast
