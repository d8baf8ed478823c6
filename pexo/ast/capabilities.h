#pragma once
// The capabilities record: which built-in functions, future keywords and language features an engine
// offers. The parser reads it to decide which keywords and forms are available. Records are plain
// values; the tables behind CapabilitiesForThisVersion are built once and only read afterwards.
#include <string>
#include <string_view>
#include <vector>

#include "pexo/ast/lirra_version.h"

namespace pexo::ast {

// Feature names.
inline constexpr std::string_view kFeatureKeywordsInRefs = "keywords_in_refs";
inline constexpr std::string_view kFeatureLirraV1 = "lirra_v1";
inline constexpr std::string_view kFeatureLirraV2 = "lirra_v2";
inline constexpr std::string_view kFeatureLirraV1Import = "lirra_v1_import";
inline constexpr std::string_view kFeatureLirraV2Import = "lirra_v2_import";
inline constexpr std::string_view kFeatureRuleHeadRefs = "rule_head_refs";
inline constexpr std::string_view kFeatureRuleHeadRefStringPrefixes = "rule_head_ref_string_prefixes";
inline constexpr std::string_view kFeatureTemplateStrings = "template_strings";

// One built-in as the capabilities list it.
struct CapabilityBuiltin {
  std::string Name;
  bool Deprecated = false;
};

struct Capabilities {
  std::vector<CapabilityBuiltin> Builtins;
  std::vector<std::string> FutureKeywords;
  std::vector<std::string> Features;

  // True when `feature` is listed, or when `v` is v2, "lirra_v2" is listed and v2 implies the feature.
  bool ContainsFeatureAt(std::string_view feature, LirraVersion v) const;
  bool ContainsFeature(std::string_view feature) const;
};

struct CapabilitiesOptions {
  // The language version whose future keywords and features are described; undefined means the
  // default version.
  LirraVersion CapabilitiesLirraVersion = LirraVersion::kUndefined;
};

// The capabilities of this engine for a language version: the registered built-ins sorted by name, and
// the version's future keywords and features (both sorted).
Capabilities CapabilitiesForThisVersion(CapabilitiesOptions opts = {});

// Registers the built-ins that CapabilitiesForThisVersion lists. The built-in catalogue calls it; a
// later registration of the same name replaces the earlier one.
void RegisterCapabilityBuiltin(CapabilityBuiltin b);

}  // namespace pexo::ast
