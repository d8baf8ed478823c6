#pragma once
// The capabilities record: which built-in functions, future keywords and language features an engine
// offers and which network hosts policies may reach. The parser reads one to decide which keywords and
// forms exist; the compiler resolves built-in calls against one and builds a second, the capabilities
// a compiled policy set requires. A record is a plain value owned by whoever built it; it shares the
// Builtin records of the registry. CapabilitiesForThisVersion reads the registry at the moment of the
// call.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/result.h"
#include "pexo/ast/builtins.h"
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

// A WebAssembly ABI version of an evaluation engine. This engine lists none.
struct WasmABIVersion {
  int Version = 0;  // JSON "version"
  int Minor = 0;    // JSON "minor_version"
};

struct Capabilities {
  // The built-in functions, sorted by name (byte order). JSON "builtins".
  std::vector<BuiltinPtr> Builtins;
  // Keywords a module may import as future keywords; sorted. JSON "future_keywords".
  std::vector<std::string> FutureKeywords;
  // Left empty by this engine. JSON "wasm_abi_versions".
  std::vector<WasmABIVersion> WasmABIVersions;
  // Names of language features; sorted. JSON "features".
  std::vector<std::string> Features;
  // Hosts that network operations of policies (http.send, name lookups) may reach: absent means no
  // restriction, a present list (even an empty one) allows exactly the hosts listed. Remote schema
  // references are stricter: they load only from hosts a present list names, so with the list absent
  // or empty none is loaded (see loadSchema). JSON "allow_net".
  std::optional<std::vector<std::string>> AllowNet;
  // The process environment variables that runtime information (pexo.runtime) may show: absent means
  // all of them, a present list only those named. A setting of the embedding; not part of the JSON
  // form.
  std::optional<std::vector<std::string>> AllowEnv;

  // Linear scans over the lists.
  bool ContainsBuiltin(std::string_view name) const;
  bool ContainsFutureKeyword(std::string_view keyword) const;
  bool ContainsFeature(std::string_view feature) const;
  // True when `feature` is listed, or when `v` is v2, "lirra_v2" is listed and v2 implies the feature
  // ("keywords_in_refs", "template_strings"). Callers pass v1 for an undefined version.
  bool ContainsFeatureAt(std::string_view feature, LirraVersion v) const;
  // Whether network operations may reach `host` (see AllowNet). Hosts compare without regard to case.
  bool AllowsNetHost(std::string_view host) const;
  // Whether runtime information may show the environment variable `name` (see AllowEnv).
  bool AllowsEnvVar(std::string_view name) const;

  // Inserts `b` into Builtins keeping name order, replacing a built-in of the same name in place.
  // Requires: Builtins sorted by name; no concurrent reader of this record.
  void addBuiltinSorted(BuiltinPtr b);

  // The oldest engine version whose capabilities cover this record's built-ins, future keywords and
  // features ("1.22.0", "0.25.0-rc2"), and true; the empty text and false when a name has no entry in
  // the engine's version index (the server's own built-ins, for example).
  std::pair<std::string, bool> MinimumCompatibleVersion() const;

  // {"builtins":[…],"future_keywords":[…],"wasm_abi_versions":[…],"features":[…],"allow_net":[…]}:
  // each built-in in its record's JSON form, members left out when their list is empty; "allow_net"
  // left out only when absent, so that an empty allow-list keeps meaning "no hosts".
  [[nodiscard]] ostrel::Result<std::string> MarshalJSON() const;
};

struct CapabilitiesOptions {
  // The language version whose future keywords and features are described; undefined means v1.
  LirraVersion CapabilitiesLirraVersion = LirraVersion::kUndefined;
  // List experimental future keywords too (there are none in this version).
  bool experimentalKeywords = false;
};

// A new record of this engine's capabilities for a language version: the registered built-ins sorted
// by name, and the version's future keywords and features (both sorted); AllowNet absent.
Capabilities CapabilitiesForThisVersion(CapabilitiesOptions opts = {});

// Byte-wise order of two built-ins' names: negative, zero or positive.
int cmpBuiltinName(const Builtin& a, const Builtin& b);

// Whether `hosts` lists `host`; host names compare without regard to case.
bool HostListed(const std::vector<std::string>& hosts, std::string_view host);

}  // namespace pexo::ast
