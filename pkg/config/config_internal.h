#pragma once
// The loader's YAML tree and decoding helpers, shared by load.cc and its tests.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/result.h"
#include "pkg/config/config.h"

namespace ostrel::config::detail {

struct MapEntry;

struct Node {
  enum class Kind { kNull, kScalar, kSeq, kMap };
  Kind kind = Kind::kNull;
  std::string scalar;
  bool quoted = false;  // a quoted scalar stays a text in JSON
  std::vector<Node> seq;
  std::vector<MapEntry> map;  // keys as written, in file order
};

// One key of a mapping with its value (a record of its own, since a pair cannot hold the
// still-incomplete Node).
struct MapEntry {
  MapEntry(std::string k, Node v) : first(std::move(k)), second(std::move(v)) {}
  std::string first;
  Node second;
};

using Errors = std::vector<Error>;

[[nodiscard]] Result<Node> ParseYAML(std::string_view text);
void Substitute(Node& n);
void SetDefault(Node& root, std::initializer_list<std::string_view> path, std::string value);
void ApplyEnvOverrides(Node& n, const std::string& path);
void AppendJSON(std::string& out, const Node& n);
std::string KindName(const Node& n);

// Reads the fields of one mapping; reports the keys no field asked for when it goes out of scope.
class MapReader {
 public:
  MapReader(const Node* n, std::string path, Errors* errs);
  ~MapReader();
  MapReader(const MapReader&) = delete;
  MapReader& operator=(const MapReader&) = delete;
  // The value under the field name (matched without regard to case), or nullptr when absent or null.
  const Node* Field(std::string_view name);
  std::string Sub(std::string_view name) const;

 private:
  const Node* node_;
  std::string path_;
  Errors* errs_;
  std::vector<bool> used_;
};

}  // namespace ostrel::config::detail
