#pragma once
// The engine configuration record: one JSON or YAML document, checked and completed by the
// configuration policy, with each plug-in section kept as raw JSON for its owner to parse. Records are
// plain values: copy with Clone for an independent copy.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/result.h"
#include "pexo/ast/term.h"
#include "pexo/util/native.h"

namespace pexo::config {

// Raw JSON: a section's JSON text; empty means the section is absent.
using RawJSON = std::string;

struct ServerConfig {
  RawJSON Metrics;
  RawJSON Encoding;
  RawJSON Decoding;
  std::optional<std::string> LoggerPlugin;
  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

struct StorageConfig {
  RawJSON Disk;
  friend bool operator==(const StorageConfig&, const StorageConfig&) = default;
};

struct Config {
  RawJSON Services;
  std::optional<std::map<std::string, std::string>> Labels;
  RawJSON Discovery;
  RawJSON Bundle;
  RawJSON Bundles;
  RawJSON DecisionLogs;
  RawJSON Status;
  std::optional<std::map<std::string, RawJSON>> Plugins;
  RawJSON Keys;
  std::optional<std::string> DefaultDecision;
  std::optional<std::string> DefaultAuthorizationDecision;
  RawJSON Caching;
  bool NDBuiltinCache = false;
  std::optional<std::string> PersistenceDirectory;
  RawJSON DistributedTracing;
  RawJSON MetricsExport;
  std::optional<ServerConfig> Server;
  std::optional<StorageConfig> Storage;
  // Top-level keys that name no field; empty when there are none.
  std::map<std::string, RawJSON> Extra;
  // The configuration policy's warnings, sorted.
  std::vector<std::string> Warnings;

  // Sorted names of the configured plug-ins: "bundles" (for bundle or bundles), "status",
  // "decision_logs" and every key of plugins.
  std::vector<std::string> PluginNames() const;
  bool PluginsEnabled() const;
  ast::TermPtr DefaultDecisionRef() const;
  ast::TermPtr DefaultAuthorizationDecisionRef() const;
  bool NDBuiltinCacheEnabled() const { return NDBuiltinCache; }
  // persistence_directory, or the working directory joined with ".pexo".
  [[nodiscard]] ostrel::Result<std::string> GetPersistenceDirectory() const;
  // The configuration as a generic object without service credentials and key material.
  [[nodiscard]] ostrel::Result<util::Native> ActiveConfig() const;
  // The record's JSON encoding (set fields only; Extra and Warnings left out).
  util::Native ToNative() const;
  // A deep copy.
  Config Clone() const { return *this; }

  friend bool operator==(const Config&, const Config&) = default;
};

// Parses and validates `raw` (JSON or YAML) for the engine instance `id`.
[[nodiscard]] ostrel::Result<Config> ParseConfig(std::string_view raw, std::string_view id);

// Decodes a raw JSON section (empty gives null).
[[nodiscard]] ostrel::Result<util::Native> DecodeRaw(const RawJSON& raw);

}  // namespace pexo::config
