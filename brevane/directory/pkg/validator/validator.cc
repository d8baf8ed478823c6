#include "brevane/directory/pkg/validator/validator.h"

#include "brevane/directory/pkg/derr/derr.h"

// display_name is a deprecated field of Object that requests still carry; its form is still
// checked.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace ostrel::directory::validator {

namespace {

// The form of each rule is checked by hand, byte by byte, rather than by matching a regular
// expression: the checks run on every field of every request, and an import sends millions. Each
// accepts exactly the strings its pattern (named above it) accepts as a whole-string match with the
// pattern library's UTF-8 rules; validator_test compares the two on edge cases and random strings.
struct Rule {
  bool (*matches)(std::string_view);
  size_t max_bytes;
  const errors::CodedError& (*too_long)();
  std::string_view too_long_detail;
  const errors::CodedError& (*bad_form)();
  std::string_view bad_form_detail;
};

constexpr bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

// "^[a-zA-Z][a-zA-Z0-9._-]{1,62}[a-zA-Z0-9]$": every character is ASCII, so characters are bytes.
bool MatchesTypeIdentifier(std::string_view v) {
  if (v.size() < 3 || v.size() > 64) return false;
  if (!IsLetter(static_cast<unsigned char>(v.front()))) return false;
  const auto last = static_cast<unsigned char>(v.back());
  if (!IsLetter(last) && !IsDigit(last)) return false;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (!IsLetter(c) && !IsDigit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// "^\S{1,256}$": 1 to 256 characters, none of them tab, line feed, form feed, carriage return or
// space. A character outside ASCII is what the pattern library's UTF-8 form of "any character from
// U+0080 up" admits: a lead byte C2-DF with one continuation byte (80-BF), E0-EF with two, or F0-F4
// with three (overlong three- and four-byte forms and surrogates included). Any other byte at or
// above 0x80 (a stray continuation byte, C0, C1, F5-FF, a sequence cut short) is no character.
bool MatchesInstanceIdentifier(std::string_view v) {
  size_t chars = 0, i = 0;
  const size_t n = v.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(v[i]);
    size_t follow = 0;
    if (c < 0x80) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return false;
    } else if (c >= 0xC2 && c <= 0xDF) {
      follow = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      follow = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      follow = 3;
    } else {
      return false;
    }
    if (n - i - 1 < follow) return false;
    for (size_t k = 1; k <= follow; ++k) {
      if ((static_cast<unsigned char>(v[i + k]) & 0xC0) != 0x80) return false;
    }
    i += 1 + follow;
    ++chars;
  }
  return chars >= 1 && chars <= 256;
}

// "^[[:print:]]{0,100}$": up to 100 bytes from space to tilde.
bool MatchesDisplayName(std::string_view v) {
  if (v.size() > 100) return false;
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// "^\d{1,20}$": 1 to 20 ASCII digits.
bool MatchesEtag(std::string_view v) {
  if (v.empty() || v.size() > 20) return false;
  for (char ch : v) {
    if (!IsDigit(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

namespace {

const Rule& TypeRule() {
  static const Rule r{MatchesTypeIdentifier,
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
  static const Rule r{MatchesInstanceIdentifier,
                      256,
                      derr::ErrMaxLengthInstanceIdentifier,
                      "%q: max length of 256 characters exceeded",
                      derr::ErrInvalidInstanceIdentifier,
                      "%q: cannot contain any spaces or other whitespace characters"};
  return r;
}
const Rule& DisplayNameRule() {
  static const Rule r{MatchesDisplayName,
                      100,
                      derr::ErrMaxLengthDisplayName,
                      "%q: max length of 100 characters exceeded",
                      derr::ErrInvalidDisplayName,
                      "%q: can only contain printable characters"};
  return r;
}
const Rule& EtagRule() {
  static const Rule r{MatchesEtag,
                      20,
                      derr::ErrMaxLengthEtag,
                      "%q: max length of 20 characters exceeded",
                      derr::ErrInvalidEtag,
                      "%q: can only contain digits"};
  return r;
}

Status Apply(const Rule& r, std::string_view field, std::string_view value) {
  if (value.empty()) return OkStatus();
  // The byte length first, so that an over-long value never reaches the form check.
  if (value.size() > r.max_bytes) return Unexpected(r.too_long().Msgf(r.too_long_detail, field).error());
  if (!r.matches(value)) return Unexpected(r.bad_form().Msgf(r.bad_form_detail, field).error());
  return OkStatus();
}

Status PageSize(bool has_page, const common::PaginationRequest& page) {
  // The token first: a bad one is answered as itself, whatever the size says.
  if (has_page) OSTREL_RETURN_IF_ERROR(PageToken(page.token()));
  // A page that carries a token without a size is read with the default size: a client that hands
  // back the token it got need not repeat the size.
  const bool token_only = page.size() == 0 && !page.token().empty();
  if (has_page && !token_only && (page.size() <= 0 || page.size() > 100)) {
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

// Whether the containers inside `v`, the value of a container at `depth`, nest no deeper than the
// bound. The recursion ends at the bound.
bool ValueWithin(const google::protobuf::Value& v, int depth) {
  if (v.has_struct_value()) {
    if (depth + 1 > kMaxPropertiesDepth) return false;
    for (const auto& [k, x] : v.struct_value().fields()) {
      if (!ValueWithin(x, depth + 1)) return false;
    }
  } else if (v.has_list_value()) {
    if (depth + 1 > kMaxPropertiesDepth) return false;
    for (const auto& x : v.list_value().values()) {
      if (!ValueWithin(x, depth + 1)) return false;
    }
  }
  return true;
}

}  // namespace

Status Properties(std::string_view field, const google::protobuf::Struct& value) {
  for (const auto& [k, x] : value.fields()) {
    if (!ValueWithin(x, 1)) {
      return Unexpected(
          derr::ErrInvalidObject().Msgf("%q: nested deeper than %d levels", field, kMaxPropertiesDepth).error());
    }
  }
  return OkStatus();
}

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
  OSTREL_RETURN_IF_ERROR(Etag("etag", m->etag()));
  return m->has_properties() ? Properties("properties", m->properties()) : OkStatus();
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
