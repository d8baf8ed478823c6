#include "pexo/ast/capabilities.h"

#include <algorithm>
#include <mutex>

namespace pexo::ast {
namespace {

struct BuiltinRegistry {
  std::mutex mu;
  std::vector<CapabilityBuiltin> builtins;
};

BuiltinRegistry& Registry() {
  static BuiltinRegistry* r = new BuiltinRegistry();
  return *r;
}

}  // namespace

bool Capabilities::ContainsFeature(std::string_view feature) const {
  return std::find(Features.begin(), Features.end(), feature) != Features.end();
}

bool Capabilities::ContainsFeatureAt(std::string_view feature, LirraVersion v) const {
  if (ContainsFeature(feature)) return true;
  if (v == LirraVersion::kV2 && ContainsFeature(kFeatureLirraV2)) {
    return feature == kFeatureKeywordsInRefs || feature == kFeatureTemplateStrings;
  }
  return false;
}

void RegisterCapabilityBuiltin(CapabilityBuiltin b) {
  auto& r = Registry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (auto& have : r.builtins) {
    if (have.Name == b.Name) {
      have = std::move(b);
      return;
    }
  }
  r.builtins.push_back(std::move(b));
}

Capabilities CapabilitiesForThisVersion(CapabilitiesOptions opts) {
  Capabilities c;
  {
    auto& r = Registry();
    std::lock_guard<std::mutex> lock(r.mu);
    c.Builtins = r.builtins;
  }
  std::sort(c.Builtins.begin(), c.Builtins.end(),
            [](const CapabilityBuiltin& a, const CapabilityBuiltin& b) { return a.Name < b.Name; });
  switch (opts.CapabilitiesLirraVersion) {
    case LirraVersion::kV0:
    case LirraVersion::kV0V1:
      c.FutureKeywords = {"and", "contains", "every", "if", "in", "not", "or"};
      c.Features = {"keywords_in_refs", "lirra_v1",      "lirra_v1_import", "lirra_v2", "lirra_v2_import",
                    "rule_head_ref_string_prefixes", "rule_head_refs"};
      break;
    case LirraVersion::kV2:
      c.Features = {"keywords_in_refs", "lirra_v1",        "lirra_v1_import",
                    "lirra_v2",         "lirra_v2_import", "template_strings"};
      break;
    default:  // v1 and unset
      c.FutureKeywords = {"and", "not", "or"};
      c.Features = {"keywords_in_refs", "lirra_v1", "lirra_v2", "lirra_v2_import", "template_strings"};
      break;
  }
  return c;
}

}  // namespace pexo::ast
