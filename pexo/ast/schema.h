#pragma once
// JSON Schema documents and their static types. A SchemaSet holds the schema documents of a compile by
// reference: the input schema under the one-term reference `schema`, the schemas that METADATA
// annotations name under references below it (schema.pkg.thing). loadSchema compiles one document
// (drafts 04, 06 and 07) and converts it into a static type: scalar kinds, objects with named
// properties, arrays, unions ("anyOf"), combinations ("allOf"), references and self-reference; every
// other keyword has no effect on the type.
//
// A SchemaSet is filled by its builder and then only read; readers may share it across threads.
// loadSchema keeps no state between calls.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/result.h"
#include "pexo/ast/value.h"
#include "pexo/util/native.h"

namespace pexo::types {
class Type;
using TypePtr = std::shared_ptr<const Type>;
}  // namespace pexo::types

namespace pexo::ast {

class Ref;

class SchemaSet {
 public:
  SchemaSet() = default;

  // Stores a document under a reference, replacing an earlier one.
  void Put(const Ref& path, util::Native schema);
  // The document under the reference, or nullptr when there is none or it is null.
  const util::Native* Get(const Ref& path) const;

 private:
  struct Entry {
    Rc<Ref> path;
    util::Native schema;
  };
  std::vector<Entry> entries_;
};

// Fetches the text of a remote schema document by its URL; used only for hosts an allow-list names.
using SchemaFetcher = std::function<ostrel::Result<std::string>(const std::string& url)>;

// The static type of a schema document, or an error:
//   "no schema as input to compile"                  no document
//   "unable to compile the schema: %w"               a document the compiler refuses, or a remote
//                                                    reference it may not load ("remote reference
//                                                    loading disabled: %s")
//   "type checking: %w"                              a conversion failure ("unexpected schema type %v",
//                                                    "unable to merge these schemas...")
// Remote references (other than to the published meta-schemas) are loaded only from hosts that
// `allowNet` lists; with no list, or an empty one, none is loaded. `fetch` loads them; absent, the
// built-in HTTP fetcher (bounded time and size) is used. A conversion that yields no type (an "anyOf"
// that adds nothing) returns none without error.
[[nodiscard]] ostrel::Result<types::TypePtr> loadSchema(const util::Native* schema,
                                                        const std::optional<std::vector<std::string>>& allowNet,
                                                        const SchemaFetcher& fetch = nullptr);

// The fetcher used when none is given: HTTP(S) GET with a 10-second limit and at most 8 MiB of body.
[[nodiscard]] ostrel::Result<std::string> FetchSchemaHTTP(const std::string& url);

}  // namespace pexo::ast
