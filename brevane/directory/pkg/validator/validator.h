#pragma once
// Form checks of the identifiers and texts in directory requests, before the services touch the
// store. Each check returns the first failure as a coded error of the directory's table whose
// detail names the field in double quotes; empty fields pass and absent messages pass. Whether a
// type or relation exists is the services' business, not this module's.
//
// A page size outside 1..100 is a client error too: it answers E20015 (INVALID_ARGUMENT, HTTP 400)
// with the detail "pagination size must be >= 1 and <= 100". A page token longer than any key of the
// store is E20041 (checked before the size, so that it is the answer whatever the size).

#include <string_view>

#include "brevane/directory/common/v3/common.pb.h"
#include "brevane/directory/reader/v3/reader.pb.h"
#include "brevane/directory/writer/v3/writer.pb.h"
#include "internal/core/result.h"

namespace ostrel::directory::validator {

namespace common = brevane::directory::common::v3;
namespace reader = brevane::directory::reader::v3;
namespace writer = brevane::directory::writer::v3;

// How deep an object's properties may nest: the properties are the first level, each object or
// array inside one more. Every route reads an object this deep back: the gateway's JSON writer, the
// protobuf library's JSON writer (clients, policies, exports), whose bound is two of its levels per
// Struct level, and the binary decoders under their 100 levels (a Struct inside an object takes three
// of them). The gateway's body bound lets a REST write through exactly this deep too (its request and
// object take two of 32 levels). Deeper properties are refused with E20009.
inline constexpr int kMaxPropertiesDepth = 30;
[[nodiscard]] Status Properties(std::string_view field, const google::protobuf::Struct& value);

// The longest page token: longer than every key the store can hold (six escaped identifiers).
inline constexpr size_t kMaxPageTokenBytes = 2048;
[[nodiscard]] Status PageToken(std::string_view token);

// Field rules: `field` is the protocol-buffer name of the field being checked.
[[nodiscard]] Status TypeIdentifier(std::string_view field, std::string_view value);
[[nodiscard]] Status InstanceIdentifier(std::string_view field, std::string_view value);
[[nodiscard]] Status DisplayName(std::string_view field, std::string_view value);
[[nodiscard]] Status Etag(std::string_view field, std::string_view value);

// The form part of each field rule (the whole value against the rule's pattern, without its length
// limit): "^[a-zA-Z][a-zA-Z0-9._-]{1,62}[a-zA-Z0-9]$", "^\S{1,256}$", "^[[:print:]]{0,100}$" and
// "^\d{1,20}$" as whole-string matches in UTF-8, checked by hand.
bool MatchesTypeIdentifier(std::string_view value);
bool MatchesInstanceIdentifier(std::string_view value);
bool MatchesDisplayName(std::string_view value);
bool MatchesEtag(std::string_view value);

// Records and requests; a null pointer passes. An object's properties are checked last, for depth.
[[nodiscard]] Status Object(const common::Object* msg);
[[nodiscard]] Status ObjectIdentifier(const common::ObjectIdentifier* msg);
[[nodiscard]] Status Relation(const common::Relation* msg);
[[nodiscard]] Status GetObjectRequest(const reader::GetObjectRequest* msg);
[[nodiscard]] Status GetObjectsRequest(const reader::GetObjectsRequest* msg);
[[nodiscard]] Status GetObjectManyRequest(const reader::GetObjectManyRequest* msg);
[[nodiscard]] Status GetRelationRequest(const reader::GetRelationRequest* msg);
[[nodiscard]] Status GetRelationsRequest(const reader::GetRelationsRequest* msg);
[[nodiscard]] Status CheckRequest(const reader::CheckRequest* msg);
[[nodiscard]] Status GetGraphRequest(const reader::GetGraphRequest* msg);
[[nodiscard]] Status SetObjectRequest(const writer::SetObjectRequest* msg);
[[nodiscard]] Status DeleteObjectRequest(const writer::DeleteObjectRequest* msg);
[[nodiscard]] Status SetRelationRequest(const writer::SetRelationRequest* msg);
[[nodiscard]] Status DeleteRelationRequest(const writer::DeleteRelationRequest* msg);

}  // namespace ostrel::directory::validator
