#pragma once
// METADATA comment blocks: a comment reading "METADATA" at the start of a line and the comment lines
// directly below it hold one YAML document that describes the statement below the block.
#include <string_view>
#include <vector>

#include "internal/core/result.h"
#include "pexo/ast/annotations.h"

namespace pexo::ast {

// Whether the comment opens a METADATA block: it starts in column 1 and its text begins "METADATA".
bool IsMetadataComment(const Comment& c);

struct MetadataResult {
  std::vector<AnnotationsPtr> blocks;
  Errors errors;
};
// Every block among the comments of one file, in order; a failed block yields an error, not a block.
MetadataResult ParseAnnotationBlocks(const std::vector<CommentPtr>& comments);

// "a b <c>": the name "a b" and the e-mail "c".
[[nodiscard]] ostrel::Result<AuthorAnnotation> parseAuthorString(std::string_view s);
// A reference into the schema document: `schema` or a reference below it; else "invalid schema
// reference".
[[nodiscard]] ostrel::Result<std::vector<TermPtr>> ParseSchemaRef(std::string_view text);

}  // namespace pexo::ast
