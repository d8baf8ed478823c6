/*
 * Converts a Manifest to its protobuf message and back, with a mirrored pair of helpers for each
 * layer: plain values, annotations and the manifest itself. Encoding fills the whole message
 * before serializing it, and decoding parses the whole message before converting it, so a caller
 * gets a complete result or an error. Refs cross as text and are parsed again on the way in. Each
 * layer adds a prefix to an error, so the final text locates the failing element, as in "manifest
 * wasm[0]: annotations[2]: schemas[1]: definition: value nested too deeply".
 */
#include "pexo/bundle/proto.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/struct.pb.h>

#include <cmath>

#include "pexo/ast/parser.h"
#include "pexo/ast/ref.h"
#include "pexo/ast/term.h"
#include "pexo/bundle/v1/manifest.pb.h"
#include "pexo/util/json.h"
#include "pexo/util/roundtrip.h"

namespace pexo::bundle {

namespace pb = ::pexo::bundle::v1;
namespace gp = ::google::protobuf;

namespace {

// Bounds the recursion in both directions. A nested map costs two levels, one for entering its
// struct and one for its members, while a list costs one. From a struct at depth 0, members sit at
// 1, a map among them opens a struct at 2 with members at 3, and so on. Members at depth 101 are
// over the limit, so 50 nested maps with members fit.
constexpr int kMaxDepth = 100;

// Normalisation: the value as the standard JSON mapping would give it (numbers as 64-bit floats).
ostrel::Status nativeToValue(const util::Native& v, gp::Value* out, int depth);

ostrel::Status nativeToStruct(const util::Native& v, gp::Struct* out, int depth) {
  if (depth > kMaxDepth) return ostrel::Unexpected(ostrel::Error("value nested too deeply"));
  const util::NativeMap* m = v.map();
  if (m == nullptr) return ostrel::Unexpected(ostrel::Errorf("proto: invalid type: %T", v));
  for (const auto& e : *m) {
    // The entry is created before its value is converted, so a failure leaves a partly filled
    // message. That does no harm as long as callers drop the message along with the error, as
    // EncodeManifestProto does.
    OSTREL_RETURN_IF_ERROR(nativeToValue(e.value, &(*out->mutable_fields())[e.key], depth + 1));
  }
  return ostrel::OkStatus();
}

ostrel::Status nativeToValue(const util::Native& v, gp::Value* out, int depth) {
  if (depth > kMaxDepth) return ostrel::Unexpected(ostrel::Error("value nested too deeply"));
  util::Native plain = v;
  // RoundTrip changes its argument in place, hence the copy of v. Maps and lists are passed over
  // here because the recursion below reaches their members, and each scalar gets its own check
  // then.
  if (util::NeedsRoundTrip(plain) && !plain.is_map() && !plain.is_list()) {
    OSTREL_RETURN_IF_ERROR(util::RoundTrip(&plain));
  }
  switch (plain.kind()) {
    case util::Native::Kind::kNull:
      out->set_null_value(gp::NULL_VALUE);
      return ostrel::OkStatus();
    case util::Native::Kind::kBool:
      out->set_bool_value(plain.bool_value());
      return ostrel::OkStatus();
    case util::Native::Kind::kNumber: {
      // The text is rounded to a double, so 9007199254740993 is stored as 9007199254740992. A text
      // such as 1e999 overflows to infinity, which JSON cannot express, so it is refused.
      double d = std::strtod(plain.text().c_str(), nullptr);
      if (!std::isfinite(d)) return ostrel::Unexpected(ostrel::Errorf("proto: invalid number %s", plain.text()));
      out->set_number_value(d);
      return ostrel::OkStatus();
    }
    case util::Native::Kind::kString:
      out->set_string_value(plain.text());
      return ostrel::OkStatus();
    case util::Native::Kind::kList: {
      // Taking the mutable list sets the value's kind even when no element follows, so an empty
      // list arrives as a list and not as an unset value.
      auto* lv = out->mutable_list_value();
      if (plain.list()) {
        for (const auto& x : *plain.list()) OSTREL_RETURN_IF_ERROR(nativeToValue(x, lv->add_values(), depth + 1));
      }
      return ostrel::OkStatus();
    }
    case util::Native::Kind::kMap:
      // A map value with no map behind it turns into null, whereas an empty map goes on to
      // nativeToStruct and stays an empty struct.
      if (!plain.map()) {
        out->set_null_value(gp::NULL_VALUE);
        return ostrel::OkStatus();
      }
      return nativeToStruct(plain, out->mutable_struct_value(), depth + 1);
    default:
      return ostrel::Unexpected(ostrel::Errorf("proto: invalid type: %T", plain));
  }
}

util::Native valueToNative(const gp::Value& v, int depth);

util::Native structToNative(const gp::Struct& s, int depth) {
  util::NativeMap m;
  std::vector<std::string> keys;
  // Iteration order of a protobuf map is unspecified. Sorting the keys first makes the members go
  // into the result in the same order on each run.
  for (const auto& [k, _] : s.fields()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) m.Set(k, valueToNative(s.fields().at(k), depth + 1));
  return util::Native::Map(std::move(m));
}

util::Native valueToNative(const gp::Value& v, int depth) {
  // A value beyond the limit becomes an empty Native instead of an error, since the return type
  // has no room for one. Explicit null and a value whose kind was not set give the same result
  // through the default case.
  if (depth > kMaxDepth) return util::Native();
  switch (v.kind_case()) {
    case gp::Value::kBoolValue:
      return util::Native::Bool(v.bool_value());
    case gp::Value::kNumberValue:
      return util::Native::Float64(v.number_value());
    case gp::Value::kStringValue:
      return util::Native::String(v.string_value());
    case gp::Value::kListValue: {
      util::NativeList l;
      for (const auto& x : v.list_value().values()) l.push_back(valueToNative(x, depth + 1));
      return util::Native::List(std::move(l));
    }
    case gp::Value::kStructValue:
      return structToNative(v.struct_value(), depth + 1);
    default:
      return util::Native();
  }
}

std::string refText(const std::vector<ast::TermPtr>& terms) {
  // No terms gives an empty text. The decoder skips the parser for an empty path, schema or mask
  // rule, so a ref that was not set stays unset after the trip.
  if (terms.empty()) return "";
  return ast::NewRef(ast::TermList(std::vector<ast::TermPtr>(terms), true))->String();
}

ostrel::Result<std::vector<ast::TermPtr>> refTerms(std::string_view text) {
  OSTREL_ASSIGN_OR_RETURN(ast::TermPtr t, ast::ParseRef(text));
  const ast::Ref* r = t->get()->As<ast::Ref>();
  std::vector<ast::TermPtr> out;
  for (size_t i = 0; i < r->size(); ++i) out.push_back((*r)[i]);
  return out;
}

ostrel::Result<std::vector<ast::TermPtr>> schemaRefTerms(std::string_view text) {
  // Parsed as a term and not as a ref, because the bare word schema is a variable. So schema gives
  // one term, schema.input gives the two terms of that ref, and data.input is refused for its
  // head. The caller adds the refused text to the error.
  auto t = ast::ParseTerm(text);
  if (!t) return ostrel::Unexpected(ostrel::Error("invalid schema reference"));
  const ast::Value* v = (*t)->get();
  if (v->kind() == ast::ValueKind::kVar && v->String() == "schema") return std::vector<ast::TermPtr>{*t};
  if (const ast::Ref* r = v->As<ast::Ref>();
      r && !r->empty() && (*r)[0]->get()->kind() == ast::ValueKind::kVar && (*r)[0]->get()->String() == "schema") {
    std::vector<ast::TermPtr> out;
    for (size_t i = 0; i < r->size(); ++i) out.push_back((*r)[i]);
    return out;
  }
  return ostrel::Unexpected(ostrel::Error("invalid schema reference"));
}

ostrel::Status annotationsToProto(const ast::Annotations& a, pb::Annotations* out) {
  out->set_scope(a.Scope);
  out->set_title(a.Title);
  out->set_description(a.Description);
  out->set_entrypoint(a.Entrypoint);
  // The optional lists below become repeated fields, which cannot tell an empty list from an
  // absent one: both decode as absent.
  if (a.Organizations) {
    for (const auto& o : *a.Organizations) out->add_organizations(o);
  }
  if (a.RelatedResources) {
    for (const auto& r : *a.RelatedResources) {
      auto* rr = out->add_related_resources();
      rr->set_ref(r.Ref.String());
      rr->set_description(r.Description);
    }
  }
  if (a.Authors) {
    for (const auto& au : *a.Authors) {
      auto* x = out->add_authors();
      x->set_name(au.Name);
      x->set_email(au.Email);
    }
  }
  if (a.Schemas) {
    for (size_t i = 0; i < a.Schemas->size(); ++i) {
      const auto& s = (*a.Schemas)[i];
      auto* x = out->add_schemas();
      x->set_path(refText(s.Path));
      x->set_schema(refText(s.Schema));
      // Presence is what counts here. A definition that holds null is still written, and
      // has_definition finds it again when decoding.
      if (s.Definition) {
        auto st = nativeToValue(*s.Definition, x->mutable_definition(), 0);
        if (!st) {
          return ostrel::Unexpected(
              ostrel::Errorf("schemas[%d]: %w", static_cast<int64_t>(i), ostrel::Errorf("definition: %w", st.error())));
        }
      }
    }
  }
  if (a.Compile) {
    auto* c = out->mutable_compile();
    c->set_mask_rule(refText(a.Compile->MaskRule));
    for (const auto& u : a.Compile->Unknowns) c->add_unknowns(refText(u));
  }
  // An empty custom or labels map is left out of the message and so decodes as absent.
  if (a.Custom && a.Custom->map() && !a.Custom->map()->empty()) {
    auto st = nativeToStruct(*a.Custom, out->mutable_custom(), 0);
    if (!st) return ostrel::Unexpected(ostrel::Errorf("custom: %w", st.error()));
  }
  if (a.Labels && a.Labels->map() && !a.Labels->map()->empty()) {
    auto st = nativeToStruct(*a.Labels, out->mutable_labels(), 0);
    if (!st) return ostrel::Unexpected(ostrel::Errorf("labels: %w", st.error()));
  }
  if (a.Location) {
    auto* l = out->mutable_location();
    l->set_file(a.Location->File());
    l->set_row(a.Location->Row);
    l->set_col(a.Location->Col);
  }
  return ostrel::OkStatus();
}

ostrel::Result<ast::AnnotationsPtr> annotationsFromProto(const pb::Annotations& p) {
  auto a = std::make_shared<ast::Annotations>();
  a->Scope = p.scope();
  a->Title = p.title();
  a->Description = p.description();
  a->Entrypoint = p.entrypoint();
  if (p.organizations_size() > 0)
    a->Organizations = std::vector<std::string>(p.organizations().begin(), p.organizations().end());
  if (p.related_resources_size() > 0) {
    std::vector<ast::RelatedResourceAnnotation> rr;
    for (int i = 0; i < p.related_resources_size(); ++i) {
      const auto& x = p.related_resources(i);
      ast::RelatedResourceAnnotation r;
      r.Description = x.description();
      // An empty text does not go to the URL parser; r.Ref keeps its default and the entry is
      // still added for its description.
      if (!x.ref().empty()) {
        auto u = ast::ParseURL(x.ref());
        if (!u) {
          return ostrel::Unexpected(ostrel::Errorf("related_resources[%d]: %w", static_cast<int64_t>(i),
                                                   ostrel::Errorf("ref %q: %w", x.ref(), u.error())));
        }
        r.Ref = *u;
      }
      rr.push_back(std::move(r));
    }
    a->RelatedResources = std::move(rr);
  }
  if (p.authors_size() > 0) {
    std::vector<ast::AuthorAnnotation> au;
    for (const auto& x : p.authors()) au.push_back(ast::AuthorAnnotation{x.name(), x.email()});
    a->Authors = std::move(au);
  }
  if (p.schemas_size() > 0) {
    std::vector<ast::SchemaAnnotation> ss;
    for (int i = 0; i < p.schemas_size(); ++i) {
      const auto& x = p.schemas(i);
      ast::SchemaAnnotation s;
      // Captures i by reference, so path and schema errors carry the index of the entry at hand.
      auto wrap = [&](const ostrel::Error& e) {
        return ostrel::Unexpected(ostrel::Errorf("schemas[%d]: %w", static_cast<int64_t>(i), e));
      };
      if (!x.path().empty()) {
        auto r = refTerms(x.path());
        if (!r) return wrap(ostrel::Errorf("path %q: %w", x.path(), r.error()));
        s.Path = std::move(*r);
      }
      if (!x.schema().empty()) {
        auto r = schemaRefTerms(x.schema());
        if (!r) return wrap(ostrel::Errorf("schema %q: %w", x.schema(), r.error()));
        s.Schema = std::move(*r);
      }
      if (x.has_definition()) s.Definition = valueToNative(x.definition(), 0);
      ss.push_back(std::move(s));
    }
    a->Schemas = std::move(ss);
  }
  if (p.has_compile()) {
    auto c = std::make_shared<ast::CompileAnnotation>();
    // An empty text stands for no mask rule, the mirror of refText.
    if (!p.compile().mask_rule().empty()) {
      auto r = refTerms(p.compile().mask_rule());
      if (!r) {
        return ostrel::Unexpected(
            ostrel::Errorf("compile: %w", ostrel::Errorf("mask_rule %q: %w", p.compile().mask_rule(), r.error())));
      }
      c->MaskRule = std::move(*r);
    }
    for (int i = 0; i < p.compile().unknowns_size(); ++i) {
      auto r = refTerms(p.compile().unknowns(i));
      if (!r) {
        return ostrel::Unexpected(ostrel::Errorf(
            "compile: %w",
            ostrel::Errorf("unknowns[%d] %q: %w", static_cast<int64_t>(i), p.compile().unknowns(i), r.error())));
      }
      c->Unknowns.push_back(std::move(*r));
    }
    a->Compile = std::move(c);
  }
  if (p.has_custom()) a->Custom = structToNative(p.custom(), 0);
  if (p.has_labels()) a->Labels = structToNative(p.labels(), 0);
  // File, row and column are all that cross over; the rest of the location is whatever NewLocation
  // gives it.
  if (p.has_location()) {
    auto l = ast::NewLocation();
    l->SetFile(p.location().file());
    l->Row = p.location().row();
    l->Col = p.location().col();
    a->Location = std::move(l);
  }
  return a;
}

ostrel::Status manifestToProto(const Manifest& m, pb::Manifest* out) {
  out->set_revision(m.Revision);
  if (m.Roots) {
    for (const auto& r : *m.Roots) out->add_roots(r);
    // A repeated field cannot show whether an empty list was given or none at all. This flag keeps
    // the two apart: an empty list of roots decodes as an empty list, missing roots as no list.
    out->set_roots_set(true);
  }
  for (size_t i = 0; i < m.WasmResolvers.size(); ++i) {
    const auto& w = m.WasmResolvers[i];
    auto* x = out->add_wasm();
    x->set_entrypoint(w.Entrypoint);
    x->set_module(w.Module);
    for (size_t j = 0; j < w.Annotations.size(); ++j) {
      auto st = annotationsToProto(*w.Annotations[j], x->add_annotations());
      if (!st) {
        return ostrel::Unexpected(
            ostrel::Errorf("manifest wasm[%d]: %w", static_cast<int64_t>(i),
                           ostrel::Errorf("annotations[%d]: %w", static_cast<int64_t>(j), st.error())));
      }
    }
  }
  if (m.LirraVersion) out->set_lirra_version(static_cast<int32_t>(*m.LirraVersion));
  for (const auto& [k, v] : m.FileLirraVersions) (*out->mutable_file_lirra_versions())[k] = static_cast<int32_t>(v);
  if (m.Metadata.map() && !m.Metadata.map()->empty()) {
    auto st = nativeToStruct(m.Metadata, out->mutable_metadata(), 0);
    if (!st) return ostrel::Unexpected(ostrel::Errorf("manifest metadata: %w", st.error()));
  }
  return ostrel::OkStatus();
}

ostrel::Result<Manifest> manifestFromProto(const pb::Manifest& p) {
  Manifest m;
  m.Revision = p.revision();
  // Roots that arrive without the flag are ignored, so another writer of this message has to set
  // it too.
  if (p.has_roots_set() && p.roots_set()) m.Roots = std::vector<std::string>(p.roots().begin(), p.roots().end());
  for (int i = 0; i < p.wasm_size(); ++i) {
    const auto& x = p.wasm(i);
    WasmResolver w;
    w.Entrypoint = x.entrypoint();
    w.Module = x.module();
    for (int j = 0; j < x.annotations_size(); ++j) {
      auto a = annotationsFromProto(x.annotations(j));
      if (!a) {
        return ostrel::Unexpected(
            ostrel::Errorf("manifest wasm[%d]: %w", static_cast<int64_t>(i),
                           ostrel::Errorf("annotations[%d]: %w", static_cast<int64_t>(j), a.error())));
      }
      w.Annotations.push_back(std::move(*a));
    }
    m.WasmResolvers.push_back(std::move(w));
  }
  // Presence is tested so that a message without a version leaves the field unset and is not
  // mistaken for version 0.
  if (p.has_lirra_version()) m.LirraVersion = p.lirra_version();
  for (const auto& [k, v] : p.file_lirra_versions()) m.FileLirraVersions[k] = v;
  if (p.has_metadata()) m.Metadata = structToNative(p.metadata(), 0);
  return m;
}

}  // namespace

ostrel::Result<std::string> EncodeManifestProto(const Manifest& m) {
  pb::Manifest msg;
  OSTREL_RETURN_IF_ERROR(manifestToProto(m, &msg));
  std::string out;
  {
    gp::io::StringOutputStream sos(&out);
    // The coded stream gives back unused buffer space in its destructor, so out has its final
    // length once this block has ended. cos is declared after sos and is therefore destroyed
    // first, while sos still exists.
    gp::io::CodedOutputStream cos(&sos);
    // Without this, map fields may be written in varying order and equal manifests could give
    // different bytes.
    cos.SetSerializationDeterministic(true);
    if (!msg.SerializeToCodedStream(&cos)) return ostrel::Unexpected(ostrel::Error("proto: failed to encode manifest"));
  }
  return out;
}

ostrel::Result<Manifest> DecodeManifestProto(std::string_view bytes) {
  pb::Manifest msg;
  // Malformed bytes end here, so a partly read message does not reach manifestFromProto.
  if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return ostrel::Unexpected(ostrel::Error("proto: cannot parse invalid wire-format data"));
  }
  return manifestFromProto(msg);
}

}  // namespace pexo::bundle
