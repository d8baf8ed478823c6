/*
 * Tests incoming directory messages before they are used, reshapes some of them, and computes
 * etags. The larger validators call the smaller ones in a fixed order and stop at the first
 * failure, so that order decides which error a caller sees. With a null holder they test the
 * message alone; with one they also look types and relations up in the model. The hashing half
 * passes one running FNV state through mutually recursive functions, so each caller must know what
 * the state holds when a call returns.
 */
#include "internal/azm/safe.h"

#include <cstring>

#include "brevane/directory/pkg/derr/derr.h"

namespace ostrel::azm::safe {

namespace d = directory::derr;

// An empty string falls through the loop and counts as not set. The range from '\t' to '\r' takes
// in tab, newline, vertical tab, form feed and carriage return, so " \t" is not set while " a " is
// set.
bool IsNotSet(std::string_view s) {
  for (char c : s) {
    // The blanks of the C locale, which the program keeps.
    if (c != ' ' && (c < '\t' || c > '\r')) return false;
  }
  return true;
}

// The type is tested before the id, so an identifier with both blank reports "type". The model
// lookup comes last because it needs a type that is set.
Status ValidateObjectIdentifier(const ObjectIdentifier* id, const Cache* holder) {
  if (id == nullptr) return Unexpected(d::ErrInvalidObjectIdentifier().Msg("not set (nil)"));
  if (IsNotSet(id->object_type())) return Unexpected(d::ErrInvalidObjectIdentifier().Msg("type"));
  if (IsNotSet(id->object_id())) return Unexpected(d::ErrInvalidObjectIdentifier().Msg("id"));
  if (holder != nullptr && !holder->ObjectExists(id->object_type())) {
    return Unexpected(d::ErrObjectTypeNotFound().Msg(id->object_type()));
  }
  return {};
}

// A selector may be partial: both parts blank matches the rule, and so does a type without an id.
// An id without a type fails, since the id has no type to belong to.
Status ValidateObjectSelector(const ObjectIdentifier* id, const Cache* holder) {
  if (id == nullptr) return Unexpected(d::ErrInvalidObjectSelector().Msg("not set (nil)"));
  if (IsNotSet(id->object_type())) {
    if (IsSet(id->object_id())) return Unexpected(d::ErrInvalidObjectSelector().Msg("type"));
    return {};
  }
  if (holder != nullptr && !holder->ObjectExists(id->object_type())) {
    return Unexpected(d::ErrObjectTypeNotFound().Msg(id->object_type()));
  }
  return {};
}

// Presence is tested here with empty(), not IsNotSet, so a relation of " " gets past the first
// tests and is left to the model lookup. The scope matters only with a holder.
Status ValidateRelationIdentifier(const RelationRef* ref, int scope, const Cache* holder) {
  if (ref == nullptr) return Unexpected(d::ErrInvalidRelation().Msg("relation not set (nil)"));
  if (ref->object.empty()) return Unexpected(d::ErrInvalidRelation().Msg("object"));
  if (ref->relation.empty()) return Unexpected(d::ErrInvalidRelation().Msg("relation"));
  if (holder == nullptr) return {};
  const std::string text = ref->String().value_or("");
  const bool rel = holder->RelationExists(ref->object, ref->relation);
  const bool perm = holder->PermissionExists(ref->object, ref->relation);
  if (scope == RelationOnly && !rel) return Unexpected(d::ErrRelationTypeNotFound().Msgf("relation: %s", text));
  if (scope == PermissionOnly && !perm) return Unexpected(d::ErrPermissionNotFound().Msgf("permission: %s", text));
  // Either kind satisfies this scope. When neither exists the error is the relation one, so an
  // unknown permission name is also reported as a relation type not found.
  if (scope == RelationOrPermission && !rel && !perm) {
    return Unexpected(d::ErrRelationTypeNotFound().Msgf("relation: %s", text));
  }
  return {};
}

namespace {

// Appends a further detail to a coded error.
Error AddDetail(const Error& err, std::string_view detail) {
  if (auto coded = errors::UnwrapBrevaneError(err)) return coded->Msg(detail);
  return err;
}

}  // namespace

// Accepts a valid check early and otherwise works through object, subject and relation in that
// order. The early test returns success or falls through, never an error, so it must not accept
// anything the later steps would refuse; a rule added below has to be added to it as well.
Status ValidateCheck(const graph::CheckRequest* req, const Cache* holder) {
  if (req == nullptr) return Unexpected(d::ErrInvalidRequest().Msg("check"));
  if (holder != nullptr) {
    // A check that passes every test below, found with one look at the model; any other is examined
    // test by test for its error.
    const auto m = holder->Current();
    // Both type lookups and the relation lookup go through the same m, so they are answered by one
    // model.
    const Object* o = m->FindObject(req->object_type());
    if (o != nullptr && IsSet(req->object_type()) && IsSet(req->object_id()) && IsSet(req->subject_type()) &&
        IsSet(req->subject_id()) && m->FindObject(req->subject_type()) != nullptr && !req->relation().empty() &&
        (o->HasRelation(req->relation()) || o->HasPermission(req->relation()))) {
      return {};
    }
  }
  const auto obj = Pair(req->object_type(), req->object_id());
  if (auto st = ValidateObjectIdentifier(&obj, holder); !st) return Unexpected(AddDetail(st.error(), "object_type"));
  const auto sub = Pair(req->subject_type(), req->subject_id());
  if (auto st = ValidateObjectIdentifier(&sub, holder); !st) return Unexpected(AddDetail(st.error(), "subject_type"));
  const RelationRef ref{req->object_type(), req->relation()};
  return ValidateRelationIdentifier(&ref, RelationOrPermission, holder);
}

// The object type is needed in practice even though its selector may be blank, because the
// relation test refuses an empty object type.
Status ValidateGetGraph(const graph::GetGraphRequest* req, const Cache* holder) {
  if (req == nullptr) return Unexpected(d::ErrInvalidRequest().Msg("get_graph"));
  const auto obj = Pair(req->object_type(), req->object_id());
  const auto sub = Pair(req->subject_type(), req->subject_id());
  OSTREL_RETURN_IF_ERROR(ValidateObjectSelector(&obj, holder));
  OSTREL_RETURN_IF_ERROR(ValidateObjectSelector(&sub, holder));
  const RelationRef ref{req->object_type(), req->relation()};
  OSTREL_RETURN_IF_ERROR(ValidateRelationIdentifier(&ref, RelationOrPermission, holder));
  // A failed Status converts to false, so this fires when neither side is a complete identifier.
  // With object "doc" and subject "user" but no ids it fails; adding the subject id "ann" is
  // enough to pass. The two inner errors are dropped in favour of the one below.
  if (!ValidateObjectIdentifier(&obj, holder) && !ValidateObjectIdentifier(&sub, holder)) {
    return Unexpected(d::ErrInvalidArgument().Msg("object_id or subject_id must be specified"));
  }
  return {};
}

Status ValidateObject(ObjectMsg* obj, const Cache* holder) {
  if (obj == nullptr) return Unexpected(d::ErrInvalidObject().Msg("not set (nil)"));
  // This also affects the etag: ObjectHash skips absent properties but hashes an empty struct, so
  // an object hashed before this line and after it gives different results.
  if (!obj->has_properties()) obj->mutable_properties();
  if (holder != nullptr && !holder->ObjectExists(obj->type())) {
    return Unexpected(d::ErrObjectTypeNotFound().Msg(obj->type()));
  }
  return {};
}

// Works as ValidateCheck does, with an early acceptance that has to agree with the detailed tests
// after it. The relation must be a relation of the object type; a permission name is refused. A
// blank subject relation counts as absent in both paths.
Status ValidateRelation(const mempool::RelationIdentifier* r, const Cache* holder) {
  if (r == nullptr) return Unexpected(d::ErrInvalidRelation().Msg("relation not set (nil)"));
  if (holder != nullptr && IsSet(r->relation()) && IsSet(r->object_type()) && IsSet(r->object_id()) &&
      IsSet(r->subject_type()) && IsSet(r->subject_id())) {
    // A relation that passes every test below, found with one look at the model (imports test each
    // relation they store); any other is examined test by test for its error.
    const auto m = holder->Current();
    const Object* o = m->FindObject(r->object_type());
    const Object* so = m->FindObject(r->subject_type());
    if (o != nullptr && so != nullptr && o->HasRelation(r->relation()) &&
        (!IsSet(r->subject_relation()) || so->HasRelation(r->subject_relation())) &&
        m->ValidateRelation(r->object_type(), r->object_id(), r->relation(), r->subject_type(), r->subject_id(),
                            r->subject_relation())) {
      return {};
    }
  }
  if (IsNotSet(r->relation())) return Unexpected(d::ErrInvalidRelation().Msg("relation"));
  const auto obj = Pair(r->object_type(), r->object_id());
  OSTREL_RETURN_IF_ERROR(ValidateObjectIdentifier(&obj, holder));
  const auto sub = Pair(r->subject_type(), r->subject_id());
  OSTREL_RETURN_IF_ERROR(ValidateObjectIdentifier(&sub, holder));
  // Without a model the presence tests are the whole validation.
  if (holder == nullptr) return {};
  if (!holder->RelationExists(r->object_type(), r->relation())) {
    return Unexpected(d::ErrRelationTypeNotFound().Msg(r->object_type() + ":" + r->relation()));
  }
  if (IsSet(r->subject_relation()) && !holder->RelationExists(r->subject_type(), r->subject_relation())) {
    return Unexpected(d::ErrRelationTypeNotFound().Msg(r->subject_type() + ":" + r->subject_relation()));
  }
  // The names are known to exist by now; what is left is whether the model accepts them in this
  // combination.
  return holder->ValidateRelation(r);
}

// A filter may leave parts out, and an entirely blank one passes. A relation name is looked up
// under its type, so a relation needs an object type and a subject relation needs a subject type.
Status ValidateRelations(const mempool::RelationIdentifier* r, const Cache* holder) {
  if (r == nullptr) return Unexpected(d::ErrInvalidRelation().Msg("relation not set (nil)"));
  const auto obj = Pair(r->object_type(), r->object_id());
  OSTREL_RETURN_IF_ERROR(ValidateObjectSelector(&obj, holder));
  const auto sub = Pair(r->subject_type(), r->subject_id());
  OSTREL_RETURN_IF_ERROR(ValidateObjectSelector(&sub, holder));
  if (IsSet(r->relation())) {
    if (IsNotSet(r->object_type())) return Unexpected(d::ErrInvalidRelation().Msg("object type not set"));
    if (holder != nullptr && !holder->RelationExists(r->object_type(), r->relation())) {
      return Unexpected(d::ErrRelationTypeNotFound().Msg(r->object_type() + ":" + r->relation()));
    }
  }
  if (IsSet(r->subject_relation())) {
    if (IsNotSet(r->subject_type())) return Unexpected(d::ErrInvalidRelation().Msg("subject type not set"));
    if (holder != nullptr && !holder->RelationExists(r->subject_type(), r->subject_relation())) {
      return Unexpected(d::ErrRelationTypeNotFound().Msg(r->subject_type() + ":" + r->subject_relation()));
    }
  }
  return {};
}

void ForEachCheckRequest(const ChecksRequest& req, const std::function<bool(graph::CheckRequest&&)>& fn) {
  const graph::CheckRequest& def = req.default_();
  // Returns a reference into the request, so nothing is copied until the setters run. The test is
  // empty(), so a field holding " " is kept and does not take the default. The parameter d hides
  // the namespace alias within the lambda.
  auto fb = [](const std::string& v, const std::string& d) -> const std::string& { return v.empty() ? d : v; };
  for (const auto& c : req.checks()) {
    graph::CheckRequest r;
    r.set_object_type(fb(c.object_type(), def.object_type()));
    r.set_object_id(fb(c.object_id(), def.object_id()));
    r.set_relation(fb(c.relation(), def.relation()));
    r.set_subject_type(fb(c.subject_type(), def.subject_type()));
    r.set_subject_id(fb(c.subject_id(), def.subject_id()));
    if (!fn(std::move(r))) return;
  }
}

// The callback always returns true, so no check is skipped and result i belongs to check i of the
// request.
std::vector<graph::CheckRequest> CheckRequests(const ChecksRequest& req) {
  std::vector<graph::CheckRequest> out;
  out.reserve(static_cast<size_t>(req.checks_size()));
  ForEachCheckRequest(req, [&](graph::CheckRequest&& r) {
    out.push_back(std::move(r));
    return true;
  });
  return out;
}

namespace {
// A template because the message types share these accessor names. The fields are copied, so the
// identifier does not depend on the message's lifetime.
template <class Msg>
mempool::RelationIdentifier SixFields(const Msg& m) {
  mempool::RelationIdentifier id;
  id.set_object_type(m.object_type());
  id.set_object_id(m.object_id());
  id.set_relation(m.relation());
  id.set_subject_type(m.subject_type());
  id.set_subject_id(m.subject_id());
  id.set_subject_relation(m.subject_relation());
  return id;
}
}  // namespace

SafeRelation Relation(const RelationMsg& rel) { return SafeRelation(SixFields(rel), true); }

SafeRelations GetRelation(const brevane::directory::reader::v3::GetRelationRequest& req) {
  return SafeRelations(SixFields(req), true);
}

// Here the subject relation may be left out of the filter, while Relation and GetRelation pass
// true whatever its value.
SafeRelations GetRelations(const GetRelationsRequest& req) {
  return SafeRelations(SixFields(req), HasSubjectRelation(req));
}

// An empty string alone can't tell "any subject relation" from "no subject relation"; the flag
// asks for the second.
bool HasSubjectRelation(const GetRelationsRequest& req) {
  return !req.subject_relation().empty() || req.with_empty_subject_relation();
}

namespace {

// Start value and multiplier of 64-bit FNV-1a. Changing either changes the etags, which would then
// no longer match stored ones.
constexpr uint64_t kOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kPrime = 0x100000001b3ull;

struct Fnv {
  uint64_t h = kOffset;
  void Reset() { h = kOffset; }
  // The xor comes before the multiplication, as FNV-1a requires. Bytes are read as unsigned so
  // that values above 127 are not sign-extended, and the product wraps modulo 2^64.
  void Write(const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) {
      h ^= b[i];
      h *= kPrime;
    }
  }
  void Write(std::string_view s) { Write(s.data(), s.size()); }
  // Writes the low byte first whatever the machine's byte order: 0x0102 goes in as 02, 01 and six
  // zeros.
  void Write64(uint64_t v) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    Write(b, 8);
  }
};

uint64_t HashValue(Fnv& f, const google::protobuf::Value& v);

// Map fields have no dependable order, so each key and value pair gets its own hash and these are
// combined with xor, which gives the same x in any order. On return f.h holds the result, and
// ObjectHash continues from it.
uint64_t HashStruct(Fnv& f, const google::protobuf::Struct& s) {
  uint64_t x = 0;
  for (const auto& [k, v] : s.fields()) {
    f.Reset();
    f.Write(k);
    // Has to be saved now, as HashValue resets the shared state.
    const uint64_t hk = f.h;
    const uint64_t hv = HashValue(f, v);
    f.Reset();
    f.Write64(hk);
    f.Write64(hv);
    x ^= f.h;
  }
  f.Reset();
  f.Write64(x);
  return f.h;
}

uint64_t HashValue(Fnv& f, const google::protobuf::Value& v) {
  switch (v.kind_case()) {
    case google::protobuf::Value::kBoolValue: {
      f.Reset();
      const unsigned char b = v.bool_value() ? 1 : 0;
      f.Write(&b, 1);
      return f.h;
    }
    case google::protobuf::Value::kNumberValue: {
      uint64_t bits;
      const double dv = v.number_value();
      // Copies the bit pattern, so 0.0 and -0.0 hash differently although they compare equal.
      std::memcpy(&bits, &dv, 8);
      f.Reset();
      f.Write64(bits);
      return f.h;
    }
    case google::protobuf::Value::kStringValue:
      f.Reset();
      f.Write(v.string_value());
      return f.h;
    case google::protobuf::Value::kListValue: {
      // Each step hashes the previous result with the next element, so order counts in a list. An
      // empty list returns 0 and leaves f untouched, which is why callers must use the return
      // value and not f.h.
      uint64_t h = 0;
      for (const auto& e : v.list_value().values()) {
        const uint64_t he = HashValue(f, e);
        f.Reset();
        f.Write64(h);
        f.Write64(he);
        h = f.h;
      }
      return h;
    }
    case google::protobuf::Value::kStructValue:
      return HashStruct(f, v.struct_value());
    default:  // null
      f.Reset();
      // Null writes the same eight zero bytes as the number 0, so the two hash alike.
      f.Write64(0);
      return f.h;
  }
}

}  // namespace

std::string ObjectHash(const ObjectMsg& obj) {
  Fnv f;
  // The return value is not needed: HashStruct leaves its result in f.h, and the writes below
  // carry on from there. Without properties they start from kOffset.
  if (obj.has_properties()) HashStruct(f, obj.properties());
  f.Write(obj.type());
  f.Write(obj.id());
  // The display name is deprecated in the API but still part of the stored etag.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  f.Write(obj.display_name());
#pragma GCC diagnostic pop
  return std::to_string(f.h);
}

// Each id goes in before its type, the reverse of ObjectHash. The order is part of the etag and
// can't be changed without changing the result.
std::string RelationHash(const mempool::RelationIdentifier& r) {
  Fnv f;
  f.Write(r.object_id());
  f.Write(r.object_type());
  f.Write(r.relation());
  f.Write(r.subject_id());
  f.Write(r.subject_type());
  f.Write(r.subject_relation());
  return std::to_string(f.h);
}

}  // namespace ostrel::azm::safe
