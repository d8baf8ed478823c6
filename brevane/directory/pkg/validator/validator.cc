#include "brevane/directory/pkg/validator/validator.h"

#include <re2/re2.h>

#include "brevane/directory/pkg/derr/derr.h"
#include "internal/core/fatal.h"

// display_name is a deprecated field of Object that requests still carry; its form is still
// checked.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace ostrel::directory::validator {

namespace {

struct Rule {
  const RE2* pattern;
  size_t max_bytes;
  const errors::CodedError& (*too_long)();
  std::string_view too_long_detail;
  const errors::CodedError& (*bad_form)();
  std::string_view bad_form_detail;
};

const RE2* Compile(const char* pattern) {
  auto* re = new RE2(pattern);
  if (!re->ok())
    Fatal("fatal: invalid field pattern " + std::string(pattern) + ": " + re->error());  // the patterns are constants
  return re;
}

// Compiled once per process and only read afterwards; RE2 matching is safe from any thread.
const Rule& TypeRule() {
  static const Rule r{Compile("^[a-zA-Z][a-zA-Z0-9._-]{1,62}[a-zA-Z0-9]$"),
                      64,
                      derr::ErrMaxLengthIdentifier,
                      "%q: max length of 64 characters exceeded",
                      derr::ErrInvalidIdentifier,
                      "%q: must start with a letter, can contain mixed case letters, digits, dots, "
                      "underscores, and "
                      "dashes, and must end with a letter or digit"};
  return r;
}
const Rule& InstanceRule() {
  static const Rule r{Compile("^\\S{1,256}$"),
                      256,
                      derr::ErrMaxLengthInstanceIdentifier,
                      "%q: max length of 256 characters exceeded",
                      derr::ErrInvalidInstanceIdentifier,
                      "%q: cannot contain any spaces or other whitespace characters"};
  return r;
}
const Rule& DisplayNameRule() {
  static const Rule r{Compile("^[[:print:]]{0,100}$"), 100,
                      derr::ErrMaxLengthDisplayName,   "%q: max length of 100 characters exceeded",
                      derr::ErrInvalidDisplayName,     "%q: can only contain printable characters"};
  return r;
}
const Rule& EtagRule() {
  static const Rule r{Compile("^\\d{1,20}$"), 20,
                      derr::ErrMaxLengthEtag, "%q: max length of 20 characters exceeded",
                      derr::ErrInvalidEtag,   "%q: can only contain digits"};
  return r;
}

Status Apply(const Rule& r, std::string_view field, std::string_view value) {
  if (value.empty()) return OkStatus();
  // The byte length first, so that an over-long value never reaches the pattern.
  if (value.size() > r.max_bytes) return Unexpected(r.too_long().Msgf(r.too_long_detail, field).error());
  if (!RE2::FullMatch(re2::StringPiece(value.data(), value.size()), *r.pattern)) {
    return Unexpected(r.bad_form().Msgf(r.bad_form_detail, field).error());
  }
  return OkStatus();
}

Status PageSize(bool has_page, const common::PaginationRequest& page) {
  // The token first: a bad one is answered as itself, whatever the size says.
  if (has_page) OSTREL_RETURN_IF_ERROR(PageToken(page.token()));
  if (has_page && (page.size() <= 0 || page.size() > 100)) {
    return Unexpected(derr::ErrInvalidArgument().Msg("pagination size must be >= 1 and <= 100").error());
  }
  return OkStatus();
}

Status MissingType(std::string_view type_field, std::string_view type, std::string_view id_field, std::string_view id) {
  if (!id.empty() && type.empty()) {
    return Unexpected(
        derr::ErrMissingIdentifierType()
            .Msgf("%q: no type specified for identifier %q, %q must be set", type_field, id_field, type_field)
            .error());
  }
  return OkStatus();
}

// The six identifying fields of a relation, in order.
template <class M>
Status RelationFields(const M& m) {
  OSTREL_RETURN_IF_ERROR(TypeIdentifier("object_type", m.object_type()));
  OSTREL_RETURN_IF_ERROR(InstanceIdentifier("object_id", m.object_id()));
  OSTREL_RETURN_IF_ERROR(TypeIdentifier("relation", m.relation()));
  OSTREL_RETURN_IF_ERROR(TypeIdentifier("subject_type", m.subject_type()));
  OSTREL_RETURN_IF_ERROR(InstanceIdentifier("subject_id", m.subject_id()));
  return TypeIdentifier("subject_relation", m.subject_relation());
}

template <class M>
Status RelationLookup(const M& m) {
  OSTREL_RETURN_IF_ERROR(RelationFields(m));
  OSTREL_RETURN_IF_ERROR(MissingType("object_type", m.object_type(), "object_id", m.object_id()));
  return MissingType("subject_type", m.subject_type(), "subject_id", m.subject_id());
}

}  // namespace

Status PageToken(std::string_view token) {
  if (token.size() > kMaxPageTokenBytes) {
    return Unexpected(derr::ErrInvalidCursor()
                          .Msgf("page token longer than %d bytes", static_cast<int64_t>(kMaxPageTokenBytes))
                          .error());
  }
  return OkStatus();
}

Status TypeIdentifier(std::string_view field, std::string_view value) { return Apply(TypeRule(), field, value); }
Status InstanceIdentifier(std::string_view field, std::string_view value) {
  return Apply(InstanceRule(), field, value);
}
Status DisplayName(std::string_view field, std::string_view value) { return Apply(DisplayNameRule(), field, value); }
Status Etag(std::string_view field, std::string_view value) { return Apply(EtagRule(), field, value); }

Status Object(const common::Object* m) {
  if (m == nullptr) return OkStatus();
  OSTREL_RETURN_IF_ERROR(TypeIdentifier("type", m->type()));
  OSTREL_RETURN_IF_ERROR(InstanceIdentifier("id", m->id()));
  OSTREL_RETURN_IF_ERROR(DisplayName("display_name", m->display_name()));
  return Etag("etag", m->etag());
}

Status ObjectIdentifier(const common::ObjectIdentifier* m) {
  if (m == nullptr) return OkStatus();
  OSTREL_RETURN_IF_ERROR(TypeIdentifier("object_type", m->object_type()));
  return InstanceIdentifier("object_id", m->object_id());
}

Status Relation(const common::Relation* m) {
  if (m == nullptr) return OkStatus();
  OSTREL_RETURN_IF_ERROR(RelationFields(*m));
  return Etag("etag", m->etag());
}

Status GetObjectRequest(const reader::GetObjectRequest* m) {
  if (m == nullptr) return OkStatus();
  OSTREL_RETURN_IF_ERROR(TypeIdentifier("object_type", m->object_type()));
  return InstanceIdentifier("object_id", m->object_id());
}

Status GetObjectsRequest(const reader::GetObjectsRequest* m) {
  if (m == nullptr) return OkStatus();
  OSTREL_RETURN_IF_ERROR(TypeIdentifier("object_type", m->object_type()));
  return PageSize(m->has_page(), m->page());
}

Status GetObjectManyRequest(const reader::GetObjectManyRequest* m) {
  if (m == nullptr) return OkStatus();
  for (const auto& id : m->param()) OSTREL_RETURN_IF_ERROR(ObjectIdentifier(&id));
  return OkStatus();
}

Status GetRelationRequest(const reader::GetRelationRequest* m) {
  if (m == nullptr) return OkStatus();
  return RelationLookup(*m);
}

Status GetRelationsRequest(const reader::GetRelationsRequest* m) {
  if (m == nullptr) return OkStatus();
  OSTREL_RETURN_IF_ERROR(RelationLookup(*m));
  return PageSize(m->has_page(), m->page());
}

Status CheckRequest(const reader::CheckRequest* m) {
  if (m == nullptr) return OkStatus();
  OSTREL_RETURN_IF_ERROR(TypeIdentifier("object_type", m->object_type()));
  OSTREL_RETURN_IF_ERROR(InstanceIdentifier("object_id", m->object_id()));
  OSTREL_RETURN_IF_ERROR(TypeIdentifier("relation", m->relation()));
  OSTREL_RETURN_IF_ERROR(TypeIdentifier("subject_type", m->subject_type()));
  return InstanceIdentifier("subject_id", m->subject_id());
}

Status GetGraphRequest(const reader::GetGraphRequest* m) {
  if (m == nullptr) return OkStatus();
  return RelationFields(*m);
}

Status SetObjectRequest(const writer::SetObjectRequest* m) {
  if (m == nullptr || !m->has_object()) return OkStatus();
  return Object(&m->object());
}

Status DeleteObjectRequest(const writer::DeleteObjectRequest* m) {
  if (m == nullptr) return OkStatus();
  OSTREL_RETURN_IF_ERROR(TypeIdentifier("object_type", m->object_type()));
  return InstanceIdentifier("object_id", m->object_id());
}

Status SetRelationRequest(const writer::SetRelationRequest* m) {
  if (m == nullptr || !m->has_relation()) return OkStatus();
  return Relation(&m->relation());
}

Status DeleteRelationRequest(const writer::DeleteRelationRequest* m) {
  if (m == nullptr) return OkStatus();
  return RelationFields(*m);
}

}  // namespace ostrel::directory::validator
