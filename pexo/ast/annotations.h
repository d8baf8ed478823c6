#pragma once
// METADATA annotation blocks: the record of one block and its component records, their order, copies,
// JSON text and target path. A block is owned by its module; rules hold copies bound to them.
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/core/result.h"
#include "pexo/ast/policy_module.h"
#include "pexo/util/native.h"

namespace pexo::ast {

// A URL split the RFC 3986 way, with the field names its JSON object form uses.
struct URL {
  std::string Scheme;
  std::string Opaque;
  std::string User;  // user information, as written
  std::string Host;
  std::string Path;
  std::string RawPath;
  bool OmitHost = false;
  bool ForceQuery = false;
  std::string RawQuery;
  std::string Fragment;
  std::string RawFragment;

  std::string String() const;
};
// Fails with `parse "<text>": invalid URL escape "%zz"` style errors for bad percent escapes.
[[nodiscard]] ostrel::Result<URL> ParseURL(std::string_view text);

struct AuthorAnnotation {
  std::string Name;
  std::string Email;
  std::string String() const;
};

struct RelatedResourceAnnotation {
  URL Ref;
  std::string Description;
};

struct SchemaAnnotation {
  std::vector<TermPtr> Path;
  std::vector<TermPtr> Schema;  // empty when the schema is given inline
  std::optional<util::Native> Definition;
};

struct CompileAnnotation {
  std::vector<std::vector<TermPtr>> Unknowns;
  std::vector<TermPtr> MaskRule;
};

// The statement a block is attached to.
using AnnotatedNode = std::variant<std::monostate, Package*, Import*, Rule*>;

struct Annotations {
  std::string Scope;
  std::string Title;
  bool Entrypoint = false;
  std::string Description;
  std::optional<std::vector<std::string>> Organizations;
  std::optional<std::vector<RelatedResourceAnnotation>> RelatedResources;
  std::optional<std::vector<AuthorAnnotation>> Authors;
  std::optional<std::vector<SchemaAnnotation>> Schemas;
  std::shared_ptr<CompileAnnotation> Compile;
  std::optional<util::Native> Custom;  // a text-keyed map
  std::optional<util::Native> Labels;  // a text-keyed map
  LocationPtr Location;
  LocationPtr endLoc;
  AnnotatedNode node;

  const LocationPtr& Loc() const { return Location; }
  void SetLoc(LocationPtr l) { Location = std::move(l); }
  const LocationPtr& EndLoc() const { return endLoc ? endLoc : Location; }
};

// The attached statement's address, or nullptr.
const void* NodePtr(const AnnotatedNode& n);

// A copy bound to `node`: lists and maps copied, locations shared.
AnnotationsPtr Copy(const Annotations& a, AnnotatedNode node);
// The path of the document the block applies to; empty for imports and unattached blocks.
std::vector<TermPtr> GetTargetPath(const Annotations& a);
class JsonWriter;
// The block as a policy object (what the metadata built-ins return): scope, title, entrypoint,
// description, organizations, related resources, authors, schemas, custom and labels, each only when
// set; the compile hints are never shown. An absent block gives an empty object. Fails with a
// "lirra_compile_error" at the block's location when a schema definition, the custom or the labels
// cannot become policy values.
[[nodiscard]] ostrel::Result<TermPtr> toTerm(const Annotations* a);
TermPtr toTerm(const AuthorAnnotation& a);
TermPtr toTerm(const RelatedResourceAnnotation& r);
// Reads {"ref": <URL text, or the URL's fields as an object>, "description": ...} onto `r`; members
// that are missing keep their values. On any error `r` is unchanged.
[[nodiscard]] ostrel::Status UnmarshalJSON(std::string_view bytes, RelatedResourceAnnotation& r);

// The block's JSON object: its keys in their fixed order ("scope" and "title" after "labels").
[[nodiscard]] ostrel::Status MarshalJSONTo(JsonWriter& w, const Annotations& a);
// The compact JSON text of the block.
std::string AnnotationsJSON(const Annotations& a);

}  // namespace pexo::ast
