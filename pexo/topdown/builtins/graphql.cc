// The graphql built-ins: graphql.parse, graphql.parse_and_verify, graphql.parse_query,
// graphql.parse_schema, graphql.is_valid and graphql.schema_is_valid. Documents are parsed and
// validated by the parser and validator of graphql/; this unit turns documents into policy values
// (records as objects with fixed keys, then pruned of nulls, empties and positions), reads such
// values back into documents, formats the parser's and validator's errors, and keeps validated
// schemas, parsed schema documents and schema values in the "graphql" named value cache.
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "internal/core/text.h"
#include "pexo/topdown/builtins/families.h"
#include "pexo/topdown/builtins/graphql/graphql.h"
#include "pexo/topdown/builtins/opaque.h"
#include "pexo/topdown/cache/cache.h"

namespace pexo::topdown::builtins {
namespace {

namespace gql = pexo::graphql;
using ostrel::Result;

constexpr const char* kCacheName = "graphql";
// The three prefixes keep the validated schema, the parsed document and the value form of one
// operand apart, since all three are stored under the same hash in one bucket.
constexpr const char* kSchemaPrefix = "gql_schema-";
constexpr const char* kSchemaDocPrefix = "gql_schema_doc-";
constexpr const char* kSchemaASTPrefix = "gql_schema_ast-";

// ---- documents to policy values ----

using Members = std::vector<ast::TermPair>;

// The keys of the value form and the texts that recur in it, entered in the interned string table
// at start-up so that building a value allocates no term for them.
constexpr std::string_view kInterned[] = {"Operations",
                                          "Fragments",
                                          "Description",
                                          "Operation",
                                          "Name",
                                          "VariableDefinitions",
                                          "Directives",
                                          "SelectionSet",
                                          "Variable",
                                          "Type",
                                          "DefaultValue",
                                          "Used",
                                          "NamedType",
                                          "Elem",
                                          "NonNull",
                                          "Raw",
                                          "Children",
                                          "Kind",
                                          "ExpectedTypeHasDefault",
                                          "Value",
                                          "Arguments",
                                          "Location",
                                          "Alias",
                                          "TypeCondition",
                                          "VariableDefinition",
                                          "Schema",
                                          "SchemaExtension",
                                          "DirectiveExtensions",
                                          "Definitions",
                                          "Extensions",
                                          "OperationTypes",
                                          "Locations",
                                          "IsRepeatable",
                                          "Interfaces",
                                          "Fields",
                                          "Types",
                                          "EnumValues",
                                          "BuiltIn",
                                          "query",
                                          "mutation",
                                          "subscription",
                                          "SCALAR",
                                          "OBJECT",
                                          "INTERFACE",
                                          "UNION",
                                          "ENUM",
                                          "INPUT_OBJECT",
                                          "String",
                                          "Int",
                                          "Float",
                                          "Boolean",
                                          "ID",
                                          "id",
                                          "name",
                                          "true",
                                          "false",
                                          "null",
                                          "Position"};

TermPtr S(std::string_view s) { return ast::InternedTerm(s); }
TermPtr Bool(bool b) { return ast::InternedTerm(b); }

// Adds a member; absent values and empty lists are left out, as pruning would drop them anyway.
void Put(Members& m, const char* key, TermPtr v) {
  if (v == nullptr) return;
  if (const auto* a = v->get()->As<ast::Array>(); a != nullptr && a->Len() == 0) return;
  m.emplace_back(S(key), std::move(v));
}
TermPtr Obj(Members m) { return ast::ObjectTerm(std::span<const ast::TermPair>(m)); }

template <class T, class F>
TermPtr List(const std::vector<T>& xs, F f) {
  ast::TermList out;
  for (const T& x : xs) out.push_back(f(x));
  return ast::ArrayTerm(std::move(out));
}

TermPtr Strings(const std::vector<std::string>& xs) {
  return List(xs, [](const std::string& s) { return S(s); });
}

// List types nest through "Elem", each level with its own "NonNull": for [Int!]! the outer object
// is non-null and its "Elem" is the object for Int!, non-null as well.
TermPtr TypeTerm(const gql::Type& t) {
  Members m;
  Put(m, "NamedType", S(t.named_type));
  if (t.elem) Put(m, "Elem", TypeTerm(*t.elem));
  Put(m, "NonNull", Bool(t.non_null));
  return Obj(std::move(m));
}

TermPtr ValueTerm(const gql::Value* v) {
  // An absent value becomes a null pointer, not a JSON null, and Put then omits the key. So a
  // variable without a default has no "DefaultValue" at all.
  if (v == nullptr) return nullptr;
  Members m;
  Put(m, "Raw", S(v->raw));
  Put(m, "Children", List(v->children, [](const gql::ChildValue& c) {
        Members cm;
        Put(cm, "Name", S(c.name));
        Put(cm, "Value", ValueTerm(c.value.get()));
        return Obj(std::move(cm));
      }));
  // The kind is written as the number of the enumerator, and Reader::ValueRec accepts 0 to 9 back.
  // Renumbering gql::ValueKind would therefore change the policy values and their reading.
  Put(m, "Kind", ast::InternedTerm(static_cast<int64_t>(v->kind)));
  // A constant: the record of the document has nothing to fill it from, and the reader checks its
  // type but drops the value.
  Put(m, "ExpectedTypeHasDefault", Bool(false));
  return Obj(std::move(m));
}

TermPtr ArgumentsTerm(const std::vector<gql::Argument>& args) {
  return List(args, [](const gql::Argument& a) {
    Members m;
    Put(m, "Name", S(a.name));
    Put(m, "Value", ValueTerm(a.value.get()));
    return Obj(std::move(m));
  });
}

TermPtr DirectivesTerm(const std::vector<gql::Directive>& ds) {
  return List(ds, [](const gql::Directive& d) {
    Members m;
    Put(m, "Name", S(d.name));
    Put(m, "Arguments", ArgumentsTerm(d.arguments));
    // Written empty for every directive; Reader::Dir expects a string here if the key is present
    // and discards it.
    Put(m, "Location", S(""));
    return Obj(std::move(m));
  });
}

// Declared ahead because selections and selection sets contain each other.
TermPtr SelectionSetTerm(const gql::SelectionSet& set);

// No kind tag is written; the keys present are the only trace of the kind. A field has "Alias" and
// "Name", a spread has "Name" without a selection set, and an inline fragment has "TypeCondition".
TermPtr SelectionTerm(const gql::Selection& s) {
  Members m;
  switch (s.kind) {
    case gql::Selection::Kind::kField:
      Put(m, "Alias", S(s.alias));
      Put(m, "Name", S(s.name));
      Put(m, "Arguments", ArgumentsTerm(s.arguments));
      Put(m, "Directives", DirectivesTerm(s.directives));
      Put(m, "SelectionSet", SelectionSetTerm(s.selection_set));
      break;
    case gql::Selection::Kind::kFragmentSpread:
      Put(m, "Name", S(s.name));
      Put(m, "Directives", DirectivesTerm(s.directives));
      break;
    case gql::Selection::Kind::kInlineFragment:
      Put(m, "TypeCondition", S(s.type_condition));
      Put(m, "Directives", DirectivesTerm(s.directives));
      Put(m, "SelectionSet", SelectionSetTerm(s.selection_set));
      break;
  }
  return Obj(std::move(m));
}

TermPtr SelectionSetTerm(const gql::SelectionSet& set) { return List(set, SelectionTerm); }

TermPtr VariableDefinitionsTerm(const std::vector<gql::VariableDefinition>& vs) {
  return List(vs, [](const gql::VariableDefinition& v) {
    Members m;
    Put(m, "Description", S(v.description));
    Put(m, "Variable", S(v.variable));
    Put(m, "Type", TypeTerm(v.type));
    Put(m, "DefaultValue", ValueTerm(v.default_value.get()));
    Put(m, "Directives", DirectivesTerm(v.directives));
    // Written false for every variable, whether the query uses it or not, since the value is built
    // from the parsed document alone.
    Put(m, "Used", Bool(false));
    return Obj(std::move(m));
  });
}

// Builds the unpruned value; callers pass it through Prune. A document with no operations and no
// fragments gives an empty object, because Put drops both lists.
TermPtr QueryTerm(const gql::QueryDocument& doc) {
  Members m;
  Put(m, "Operations", List(doc.operations, [](const gql::OperationDefinition& op) {
        Members om;
        Put(om, "Description", S(op.description));
        Put(om, "Operation", S(op.operation));
        Put(om, "Name", S(op.name));
        Put(om, "VariableDefinitions", VariableDefinitionsTerm(op.variable_definitions));
        Put(om, "Directives", DirectivesTerm(op.directives));
        Put(om, "SelectionSet", SelectionSetTerm(op.selection_set));
        return Obj(std::move(om));
      }));
  Put(m, "Fragments", List(doc.fragments, [](const gql::FragmentDefinition& f) {
        Members fm;
        Put(fm, "Description", S(f.description));
        Put(fm, "Name", S(f.name));
        // The key is singular here and plural for operations. Reader::Fragment looks up the same
        // spelling, so the two must be changed together.
        Put(fm, "VariableDefinition", VariableDefinitionsTerm(f.variable_definition));
        Put(fm, "TypeCondition", S(f.type_condition));
        Put(fm, "Directives", DirectivesTerm(f.directives));
        Put(fm, "SelectionSet", SelectionSetTerm(f.selection_set));
        return Obj(std::move(fm));
      }));
  return Obj(std::move(m));
}

// Definitions of arguments, with type and default value, as opposed to ArgumentsTerm, which writes
// the arguments given at a use.
TermPtr ArgumentDefinitionsTerm(const std::vector<gql::ArgumentDefinition>& args) {
  return List(args, [](const gql::ArgumentDefinition& a) {
    Members m;
    Put(m, "Description", S(a.description));
    Put(m, "Name", S(a.name));
    Put(m, "DefaultValue", ValueTerm(a.default_value.get()));
    Put(m, "Type", TypeTerm(a.type));
    Put(m, "Directives", DirectivesTerm(a.directives));
    return Obj(std::move(m));
  });
}

TermPtr SchemaDefinitionsTerm(const std::vector<gql::SchemaDefinition>& defs) {
  return List(defs, [](const gql::SchemaDefinition& d) {
    Members m;
    Put(m, "Description", S(d.description));
    Put(m, "Directives", DirectivesTerm(d.directives));
    Put(m, "OperationTypes", List(d.operation_types, [](const gql::OperationTypeDefinition& o) {
          Members om;
          Put(om, "Operation", S(o.operation));
          // The type of a root operation is a plain name here, not the nested object that TypeTerm
          // makes for fields, arguments and variables.
          Put(om, "Type", S(o.type));
          return Obj(std::move(om));
        }));
    return Obj(std::move(m));
  });
}

TermPtr DirectiveDefinitionsTerm(const std::vector<gql::DirectiveDefinition>& defs) {
  return List(defs, [](const gql::DirectiveDefinition& d) {
    Members m;
    Put(m, "Description", S(d.description));
    Put(m, "Name", S(d.name));
    Put(m, "Arguments", ArgumentDefinitionsTerm(d.arguments));
    Put(m, "Locations", Strings(d.locations));
    Put(m, "IsRepeatable", Bool(d.is_repeatable));
    return Obj(std::move(m));
  });
}

TermPtr DefinitionsTerm(const std::vector<gql::Definition>& defs) {
  return List(defs, [](const gql::Definition& d) {
    Members m;
    // Unlike the numeric "Kind" of a value, a definition's kind is written as a name such as
    // "OBJECT", and Reader::Def compares with the same DefinitionKindName.
    Put(m, "Kind", S(gql::DefinitionKindName(d.kind)));
    Put(m, "Description", S(d.description));
    Put(m, "Name", S(d.name));
    Put(m, "Directives", DirectivesTerm(d.directives));
    Put(m, "Interfaces", Strings(d.interfaces));
    // All kinds of definition share this one shape. Lists that do not apply, such as "EnumValues"
    // of an object type, are empty and so never reach the result.
    Put(m, "Fields", List(d.fields, [](const gql::FieldDefinition& f) {
          Members fm;
          Put(fm, "Description", S(f.description));
          Put(fm, "Name", S(f.name));
          Put(fm, "Arguments", ArgumentDefinitionsTerm(f.arguments));
          Put(fm, "DefaultValue", ValueTerm(f.default_value.get()));
          Put(fm, "Type", TypeTerm(f.type));
          Put(fm, "Directives", DirectivesTerm(f.directives));
          return Obj(std::move(fm));
        }));
    Put(m, "Types", Strings(d.types));
    Put(m, "EnumValues", List(d.enum_values, [](const gql::EnumValueDefinition& e) {
          Members em;
          Put(em, "Description", S(e.description));
          Put(em, "Name", S(e.name));
          Put(em, "Directives", DirectivesTerm(e.directives));
          return Obj(std::move(em));
        }));
    Put(m, "BuiltIn", Bool(d.built_in));
    return Obj(std::move(m));
  });
}

TermPtr SchemaTerm(const gql::SchemaDocument& doc) {
  Members m;
  Put(m, "Schema", SchemaDefinitionsTerm(doc.schema));
  Put(m, "SchemaExtension", SchemaDefinitionsTerm(doc.schema_extension));
  // Both directive members hold definitions of directives. The uses of directives sit inside the
  // individual definitions, under the same key "Directives" but in another shape.
  Put(m, "Directives", DirectiveDefinitionsTerm(doc.directives));
  Put(m, "DirectiveExtensions", DirectiveDefinitionsTerm(doc.directive_extensions));
  Put(m, "Definitions", DefinitionsTerm(doc.definitions));
  Put(m, "Extensions", DefinitionsTerm(doc.extensions));
  return Obj(std::move(m));
}

// ---- pruning ----

bool Composite(const ast::Value& v) { return v.As<ast::Array>() != nullptr || v.As<ast::Object>() != nullptr; }

// Only arrays and objects can count as empty. An empty string, false and 0 do not, so Prune keeps
// them.
bool Empty(const ast::Value& v) {
  if (const auto* a = v.As<ast::Array>()) return a->Len() == 0;
  if (const auto* o = v.As<ast::Object>()) return o->Len() == 0;
  return false;
}

// Arrays and objects rebuilt without null members, "Position" keys and members that prune to
// empty; other values unchanged.
// The term itself when nothing is dropped, so that values built without nulls and empties are
// walked but not copied.
TermPtr Prune(const TermPtr& t) {
  const ast::Value& v = *t->get();
  if (const auto* a = v.As<ast::Array>()) {
    ast::TermList out;
    bool changed = false;
    for (const TermPtr& e : a->Elems()) {
      if (e->get()->As<ast::Null>() != nullptr) {
        // Dropping an element moves the later ones up: [null, 1] becomes [1].
        changed = true;
        continue;
      }
      if (Composite(*e->get())) {
        TermPtr p = Prune(e);
        if (Empty(*p->get())) {
          changed = true;
          continue;
        }
        // Prune returns the same term when nothing changed, so comparing pointers detects a change
        // at any depth. It has to happen before p is moved from on the next line.
        changed = changed || p.get() != e.get();
        out.push_back(std::move(p));
        continue;
      }
      out.push_back(e);
    }
    return changed ? ast::ArrayTerm(std::move(out)) : t;
  }
  if (const auto* o = v.As<ast::Object>()) {
    Members out;
    out.reserve(o->Len());
    bool changed = false;
    for (const ast::ObjectEntry& e : o->Strict().sortedKeys()) {
      // Positions are dropped whatever their value is, and before the value is looked at, so no
      // work goes into pruning a subtree that is discarded.
      if (const auto* k = e.key->get()->As<ast::StringValue>(); k != nullptr && k->text() == "Position") {
        changed = true;
        continue;
      }
      const ast::Value& mv = *e.value->get();
      if (mv.As<ast::Null>() != nullptr) {
        changed = true;
        continue;
      }
      if (Composite(mv)) {
        TermPtr p = Prune(e.value);
        if (Empty(*p->get())) {
          changed = true;
          continue;
        }
        changed = changed || p.get() != e.value.get();
        out.emplace_back(e.key, std::move(p));
        continue;
      }
      out.emplace_back(e.key, e.value);
    }
    // Rebuilding only on a change lets unchanged subtrees be shared with the input instead of
    // copied.
    return changed ? Obj(std::move(out)) : t;
  }
  return t;
}

// ---- policy values back to documents ----

// The failure of a document nested deeper than the reader follows.
const ostrel::Error& ErrTooDeep() {
  static const ostrel::Error* e = new ostrel::Error(
      NewBoundErr("cannot read GraphQL document: nesting deeper than " + std::to_string(gql::kMaxDepth) + " levels"));
  return *e;
}

// Reads objects in the value form back into document records. Unknown keys are ignored; a known
// key whose value has the wrong kind fails the reading; null stands for an absent member.
class Reader {
 public:
  // Each top-level list goes through Records with the member function that reads one element. Both
  // lists may be absent, so an empty object reads as an empty document.
  Result<std::shared_ptr<gql::QueryDocument>> Query(const ast::Object& o) {
    auto doc = std::make_shared<gql::QueryDocument>();
    OSTREL_RETURN_IF_ERROR(Records(o, "Operations", doc->operations, &Reader::Operation));
    OSTREL_RETURN_IF_ERROR(Records(o, "Fragments", doc->fragments, &Reader::Fragment));
    return doc;
  }

  // The counterpart of SchemaTerm: the same six keys, where each pair of base and extension lists
  // shares one element reader.
  Result<std::shared_ptr<gql::SchemaDocument>> Schema(const ast::Object& o) {
    auto doc = std::make_shared<gql::SchemaDocument>();
    OSTREL_RETURN_IF_ERROR(Records(o, "Schema", doc->schema, &Reader::SchemaDef));
    OSTREL_RETURN_IF_ERROR(Records(o, "SchemaExtension", doc->schema_extension, &Reader::SchemaDef));
    OSTREL_RETURN_IF_ERROR(Records(o, "Directives", doc->directives, &Reader::DirectiveDef));
    OSTREL_RETURN_IF_ERROR(Records(o, "DirectiveExtensions", doc->directive_extensions, &Reader::DirectiveDef));
    OSTREL_RETURN_IF_ERROR(Records(o, "Definitions", doc->definitions, &Reader::Def));
    OSTREL_RETURN_IF_ERROR(Records(o, "Extensions", doc->extensions, &Reader::Def));
    return doc;
  }

 private:
  static ostrel::Error Bad(const char* key, const char* want) {
    return ostrel::Error(std::string("cannot read GraphQL document: key \"") + key + "\" must be " + want);
  }

  // Absent and null both come back as a null pointer. The readers then leave their target as it
  // was, so the default of the record field stands.
  static const ast::Value* Member(const ast::Object& o, const char* key) {
    TermPtr v = o.Get(*S(key));
    if (v == nullptr || v->get()->As<ast::Null>() != nullptr) return nullptr;
    return v->get();
  }

  // The elements of a list member; a set counts as the array it is written as in JSON.
  static bool Elements(const ast::Value& v, std::vector<TermPtr>& out) {
    if (const auto* a = v.As<ast::Array>()) {
      out.assign(a->Elems().begin(), a->Elems().end());
      return true;
    }
    if (const auto* st = v.As<ast::Set>()) {
      st->Foreach([&](const TermPtr& t) { out.push_back(t); });
      return true;
    }
    return false;
  }

  static Status Str(const ast::Object& o, const char* key, std::string& out) {
    const ast::Value* v = Member(o, key);
    // A missing key is no error and leaves out untouched; only a value of the wrong kind fails.
    if (v == nullptr) return ostrel::OkStatus();
    const auto* s = v->As<ast::StringValue>();
    if (s == nullptr) return Fail(Bad(key, "a string"));
    out = std::string(s->text());
    return ostrel::OkStatus();
  }

  // Inside this class the name hides the free function Bool that makes terms.
  static Status Bool(const ast::Object& o, const char* key, bool& out) {
    const ast::Value* v = Member(o, key);
    if (v == nullptr) return ostrel::OkStatus();
    const auto* b = v->As<ast::Boolean>();
    if (b == nullptr) return Fail(Bad(key, "a boolean"));
    out = b->value();
    return ostrel::OkStatus();
  }

  static Status StrList(const ast::Object& o, const char* key, std::vector<std::string>& out) {
    const ast::Value* v = Member(o, key);
    if (v == nullptr) return ostrel::OkStatus();
    std::vector<TermPtr> elems;
    if (!Elements(*v, elems)) return Fail(Bad(key, "an array of strings"));
    for (const TermPtr& e : elems) {
      // Null elements are skipped as if absent, while any other element that is not a string fails
      // the whole list.
      if (e->get()->As<ast::Null>() != nullptr) continue;
      const auto* s = e->get()->As<ast::StringValue>();
      if (s == nullptr) return Fail(Bad(key, "an array of strings"));
      out.emplace_back(s->text());
    }
    return ostrel::OkStatus();
  }

  // Members that only validation fills: objects when present, otherwise not read.
  static Status Annotation(const ast::Object& o, const char* key) {
    const ast::Value* v = Member(o, key);
    if (v != nullptr && v->As<ast::Object>() == nullptr) return Fail(Bad(key, "an object"));
    return ostrel::OkStatus();
  }

  // Has three outcomes: the object, a null pointer for an absent member, or an error for another
  // kind. Success alone does not mean that there is an object, so callers test the pointer too.
  static Result<const ast::Object*> Record(const ast::Object& o, const char* key) {
    const ast::Value* v = Member(o, key);
    if (v == nullptr) return static_cast<const ast::Object*>(nullptr);
    const auto* r = v->As<ast::Object>();
    if (r == nullptr) return ostrel::Unexpected(Bad(key, "an object"));
    return r;
  }

  template <class T>
  Status Records(const ast::Object& o, const char* key, std::vector<T>& out,
                 Status (Reader::*read)(const ast::Object&, T&)) {
    const ast::Value* v = Member(o, key);
    if (v == nullptr) return ostrel::OkStatus();
    std::vector<TermPtr> elems;
    if (!Elements(*v, elems)) return Fail(Bad(key, "an array"));
    for (const TermPtr& e : elems) {
      if (e->get()->As<ast::Null>() != nullptr) continue;
      const auto* r = e->get()->As<ast::Object>();
      if (r == nullptr) return Fail(Bad(key, "an array of objects"));
      // Each element starts from a default record, so keys missing in one element cannot take over
      // values from the one before.
      T x;
      OSTREL_RETURN_IF_ERROR((this->*read)(*r, x));
      out.push_back(std::move(x));
    }
    return ostrel::OkStatus();
  }

  // Counts one nesting level for as long as it lives. The destructor undoes the count on every way
  // out, early error returns included, so depth_ is back to its old value when the reader returns.
  struct Nest {
    Reader& r;
    explicit Nest(Reader& reader) : r(reader) { ++r.depth_; }
    ~Nest() { --r.depth_; }
    Status Check() const {
      // Exactly kMaxDepth levels pass and one more fails. Types, values and selection sets share
      // the counter: a value two levels deep inside three nested selection sets counts as five.
      if (r.depth_ > gql::kMaxDepth) return Fail(ErrTooDeep());
      return ostrel::OkStatus();
    }
  };

  Status TypeRef(const ast::Object& o, gql::Type& t) {
    Nest n(*this);
    OSTREL_RETURN_IF_ERROR(n.Check());
    OSTREL_RETURN_IF_ERROR(Str(o, "NamedType", t.named_type));
    OSTREL_ASSIGN_OR_RETURN(const ast::Object* elem, Record(o, "Elem"));
    // An element type makes this a list type, and the recursion takes one level per list. Reading
    // stays bounded because the count is checked before going down.
    if (elem != nullptr) {
      t.elem = std::make_shared<gql::Type>();
      OSTREL_RETURN_IF_ERROR(TypeRef(*elem, *t.elem));
    }
    return Bool(o, "NonNull", t.non_null);
  }

  Status TypeMember(const ast::Object& o, const char* key, gql::Type& t) {
    OSTREL_ASSIGN_OR_RETURN(const ast::Object* r, Record(o, key));
    // Without the key the type keeps its defaults, and no error is raised.
    if (r != nullptr) OSTREL_RETURN_IF_ERROR(TypeRef(*r, t));
    return ostrel::OkStatus();
  }

  Status ValueMember(const ast::Object& o, const char* key, std::shared_ptr<gql::Value>& out) {
    OSTREL_ASSIGN_OR_RETURN(const ast::Object* r, Record(o, key));
    // The pointer stays null when the member is absent, which later code can tell from a value
    // that is present but has no content.
    if (r == nullptr) return ostrel::OkStatus();
    out = std::make_shared<gql::Value>();
    return ValueRec(*r, *out);
  }

  Status ValueRec(const ast::Object& o, gql::Value& v) {
    Nest n(*this);
    OSTREL_RETURN_IF_ERROR(n.Check());
    OSTREL_RETURN_IF_ERROR(Str(o, "Raw", v.raw));
    OSTREL_RETURN_IF_ERROR(Records(o, "Children", v.children, &Reader::Child));
    if (const ast::Value* k = Member(o, "Kind")) {
      const auto* num = k->As<ast::Number>();
      std::optional<int64_t> i = num != nullptr ? num->Int64() : std::nullopt;
      // Rejects non-numbers, numbers without an integer value and integers outside 0 to 9, so the
      // cast below cannot make a kind beyond the accepted range. An absent "Kind" keeps the
      // default.
      if (!i || *i < 0 || *i > 9) return Fail(Bad("Kind", "a value kind from 0 to 9"));
      v.kind = static_cast<gql::ValueKind>(*i);
    }
    OSTREL_RETURN_IF_ERROR(Annotation(o, "Comment"));
    OSTREL_RETURN_IF_ERROR(Annotation(o, "Definition"));
    OSTREL_RETURN_IF_ERROR(Annotation(o, "VariableDefinition"));
    OSTREL_RETURN_IF_ERROR(Annotation(o, "ExpectedType"));
    // The flag must be a boolean if present, but its value is not kept, as the writer puts a
    // constant there.
    bool ignored = false;
    return Bool(o, "ExpectedTypeHasDefault", ignored);
  }

  Status Child(const ast::Object& o, gql::ChildValue& c) {
    OSTREL_RETURN_IF_ERROR(Str(o, "Name", c.name));
    OSTREL_RETURN_IF_ERROR(Annotation(o, "Comment"));
    return ValueMember(o, "Value", c.value);
  }

  Status Arg(const ast::Object& o, gql::Argument& a) {
    OSTREL_RETURN_IF_ERROR(Str(o, "Name", a.name));
    OSTREL_RETURN_IF_ERROR(Annotation(o, "Comment"));
    return ValueMember(o, "Value", a.value);
  }

  Status Dir(const ast::Object& o, gql::Directive& d) {
    OSTREL_RETURN_IF_ERROR(Str(o, "Name", d.name));
    OSTREL_RETURN_IF_ERROR(Records(o, "Arguments", d.arguments, &Reader::Arg));
    OSTREL_RETURN_IF_ERROR(Annotation(o, "ParentDefinition"));
    OSTREL_RETURN_IF_ERROR(Annotation(o, "Definition"));
    // Read into a local only to check that it is a string; the directive record does not receive
    // it.
    std::string location;
    return Str(o, "Location", location);
  }

  // Unlike Records, it skips elements that are not objects instead of failing on them. The member
  // itself must still be an array or a set.
  Status SelSet(const ast::Object& o, gql::SelectionSet& out) {
    const ast::Value* v = Member(o, "SelectionSet");
    if (v == nullptr) return ostrel::OkStatus();
    std::vector<TermPtr> elems;
    if (!Elements(*v, elems)) return Fail(Bad("SelectionSet", "an array"));
    // Counted only once the member is known to exist, so a field without a selection set adds no
    // level.
    Nest n(*this);
    OSTREL_RETURN_IF_ERROR(n.Check());
    for (const TermPtr& e : elems) {
      const auto* r = e->get()->As<ast::Object>();
      if (r == nullptr) continue;
      // A field when it reads as one, else a fragment spread, else an inline fragment; an element
      // that reads as none is dropped.
      gql::Selection s;
      if (!FieldSel(*r, s)) {
        // The failed reading may already have filled the alias, name or arguments, so the next
        // attempt starts from a fresh record.
        s = gql::Selection{};
        if (!SpreadSel(*r, s)) {
          s = gql::Selection{};
          if (!InlineSel(*r, s)) {
            if (depth_error_) return Fail(*depth_error_);
            continue;
          }
        }
      }
      out.push_back(std::move(s));
    }
    return ostrel::OkStatus();
  }

  // The three readings of a selection; a nesting failure is kept so that it is not mistaken for
  // a selection of another kind.
  bool Keep(Status st) {
    if (!st && ostrel::Is(st.error(), ErrTooDeep())) depth_error_ = st.error();
    return st.has_value();
  }

  bool FieldSel(const ast::Object& o, gql::Selection& s) {
    s.kind = gql::Selection::Kind::kField;
    // The lambda gives the macros a function to return from; the Status it yields is then turned
    // into the boolean that this reader returns.
    return Keep([&]() -> Status {
      OSTREL_RETURN_IF_ERROR(Str(o, "Alias", s.alias));
      OSTREL_RETURN_IF_ERROR(Str(o, "Name", s.name));
      OSTREL_RETURN_IF_ERROR(Records(o, "Arguments", s.arguments, &Reader::Arg));
      OSTREL_RETURN_IF_ERROR(Records(o, "Directives", s.directives, &Reader::Dir));
      OSTREL_RETURN_IF_ERROR(Annotation(o, "Comment"));
      OSTREL_RETURN_IF_ERROR(Annotation(o, "Definition"));
      OSTREL_RETURN_IF_ERROR(Annotation(o, "ObjectDefinition"));
      // Last, so that a selection that is no field fails before its subtree is read.
      return SelSet(o, s.selection_set);
    }());
  }

  bool SpreadSel(const ast::Object& o, gql::Selection& s) {
    s.kind = gql::Selection::Kind::kFragmentSpread;
    return Keep([&]() -> Status {
      OSTREL_RETURN_IF_ERROR(Str(o, "Name", s.name));
      OSTREL_RETURN_IF_ERROR(Records(o, "Directives", s.directives, &Reader::Dir));
      OSTREL_RETURN_IF_ERROR(Annotation(o, "ObjectDefinition"));
      OSTREL_RETURN_IF_ERROR(Annotation(o, "Definition"));
      return Annotation(o, "Comment");
    }());
  }

  bool InlineSel(const ast::Object& o, gql::Selection& s) {
    s.kind = gql::Selection::Kind::kInlineFragment;
    return Keep([&]() -> Status {
      OSTREL_RETURN_IF_ERROR(Str(o, "TypeCondition", s.type_condition));
      OSTREL_RETURN_IF_ERROR(Records(o, "Directives", s.directives, &Reader::Dir));
      OSTREL_RETURN_IF_ERROR(Annotation(o, "ObjectDefinition"));
      OSTREL_RETURN_IF_ERROR(Annotation(o, "Comment"));
      return SelSet(o, s.selection_set);
    }());
  }

  Status VarDef(const ast::Object& o, gql::VariableDefinition& v) {
    OSTREL_RETURN_IF_ERROR(Str(o, "Description", v.description));
    OSTREL_RETURN_IF_ERROR(Str(o, "Variable", v.variable));
    OSTREL_RETURN_IF_ERROR(TypeMember(o, "Type", v.type));
    OSTREL_RETURN_IF_ERROR(ValueMember(o, "DefaultValue", v.default_value));
    OSTREL_RETURN_IF_ERROR(Records(o, "Directives", v.directives, &Reader::Dir));
    OSTREL_RETURN_IF_ERROR(Annotation(o, "Comment"));
    OSTREL_RETURN_IF_ERROR(Annotation(o, "Definition"));
    // Checked to be a boolean and then dropped, so a value cannot state that a variable is used.
    bool used = false;
    return Bool(o, "Used", used);
  }

  Status Operation(const ast::Object& o, gql::OperationDefinition& op) {
    OSTREL_RETURN_IF_ERROR(Str(o, "Description", op.description));
    OSTREL_RETURN_IF_ERROR(Str(o, "Operation", op.operation));
    OSTREL_RETURN_IF_ERROR(Str(o, "Name", op.name));
    OSTREL_RETURN_IF_ERROR(Records(o, "VariableDefinitions", op.variable_definitions, &Reader::VarDef));
    OSTREL_RETURN_IF_ERROR(Records(o, "Directives", op.directives, &Reader::Dir));
    OSTREL_RETURN_IF_ERROR(SelSet(o, op.selection_set));
    return Annotation(o, "Comment");
  }

  Status Fragment(const ast::Object& o, gql::FragmentDefinition& f) {
    OSTREL_RETURN_IF_ERROR(Str(o, "Description", f.description));
    OSTREL_RETURN_IF_ERROR(Str(o, "Name", f.name));
    // The singular key matches what QueryTerm writes for fragments; with the plural one, which
    // operations use, the variables would silently be ignored as an unknown key.
    OSTREL_RETURN_IF_ERROR(Records(o, "VariableDefinition", f.variable_definition, &Reader::VarDef));
    OSTREL_RETURN_IF_ERROR(Str(o, "TypeCondition", f.type_condition));
    OSTREL_RETURN_IF_ERROR(Records(o, "Directives", f.directives, &Reader::Dir));
    OSTREL_RETURN_IF_ERROR(SelSet(o, f.selection_set));
    OSTREL_RETURN_IF_ERROR(Annotation(o, "Definition"));
    return Annotation(o, "Comment");
  }

  Status SchemaDef(const ast::Object& o, gql::SchemaDefinition& d) {
    OSTREL_RETURN_IF_ERROR(Str(o, "Description", d.description));
    OSTREL_RETURN_IF_ERROR(Records(o, "Directives", d.directives, &Reader::Dir));
    return Records(o, "OperationTypes", d.operation_types, &Reader::OpType);
  }

  Status OpType(const ast::Object& o, gql::OperationTypeDefinition& t) {
    OSTREL_RETURN_IF_ERROR(Str(o, "Operation", t.operation));
    // A plain type name, in line with SchemaDefinitionsTerm; an object in the form of TypeTerm
    // fails here as not being a string.
    return Str(o, "Type", t.type);
  }

  Status ArgDef(const ast::Object& o, gql::ArgumentDefinition& a) {
    OSTREL_RETURN_IF_ERROR(Str(o, "Description", a.description));
    OSTREL_RETURN_IF_ERROR(Str(o, "Name", a.name));
    OSTREL_RETURN_IF_ERROR(ValueMember(o, "DefaultValue", a.default_value));
    OSTREL_RETURN_IF_ERROR(TypeMember(o, "Type", a.type));
    return Records(o, "Directives", a.directives, &Reader::Dir);
  }

  Status DirectiveDef(const ast::Object& o, gql::DirectiveDefinition& d) {
    OSTREL_RETURN_IF_ERROR(Str(o, "Description", d.description));
    OSTREL_RETURN_IF_ERROR(Str(o, "Name", d.name));
    // These are argument definitions with types, so the element reader is ArgDef, whereas the
    // directives applied to a field or type read their arguments with Arg.
    OSTREL_RETURN_IF_ERROR(Records(o, "Arguments", d.arguments, &Reader::ArgDef));
    OSTREL_RETURN_IF_ERROR(StrList(o, "Locations", d.locations));
    return Bool(o, "IsRepeatable", d.is_repeatable);
  }

  Status FieldDef(const ast::Object& o, gql::FieldDefinition& f) {
    OSTREL_RETURN_IF_ERROR(Str(o, "Description", f.description));
    OSTREL_RETURN_IF_ERROR(Str(o, "Name", f.name));
    OSTREL_RETURN_IF_ERROR(Records(o, "Arguments", f.arguments, &Reader::ArgDef));
    OSTREL_RETURN_IF_ERROR(ValueMember(o, "DefaultValue", f.default_value));
    OSTREL_RETURN_IF_ERROR(TypeMember(o, "Type", f.type));
    return Records(o, "Directives", f.directives, &Reader::Dir);
  }

  Status EnumDef(const ast::Object& o, gql::EnumValueDefinition& e) {
    OSTREL_RETURN_IF_ERROR(Str(o, "Description", e.description));
    OSTREL_RETURN_IF_ERROR(Str(o, "Name", e.name));
    return Records(o, "Directives", e.directives, &Reader::Dir);
  }

  Status Def(const ast::Object& o, gql::Definition& d) {
    std::string kind;
    // The kind is the one required member: when the key is missing the string stays empty, matches
    // no name below, and the definition is refused.
    OSTREL_RETURN_IF_ERROR(Str(o, "Kind", kind));
    static const gql::DefinitionKind kKinds[] = {gql::DefinitionKind::kScalar,    gql::DefinitionKind::kObject,
                                                 gql::DefinitionKind::kInterface, gql::DefinitionKind::kUnion,
                                                 gql::DefinitionKind::kEnum,      gql::DefinitionKind::kInputObject};
    bool known = false;
    for (gql::DefinitionKind k : kKinds) {
      // Comparing through DefinitionKindName keeps reader and writer on the same spelling. A new
      // kind must be added to kKinds, or its values can be written but not read back.
      if (kind == gql::DefinitionKindName(k)) {
        d.kind = k;
        known = true;
      }
    }
    if (!known) return Fail(Bad("Kind", "one of SCALAR, OBJECT, INTERFACE, UNION, ENUM, INPUT_OBJECT"));
    OSTREL_RETURN_IF_ERROR(Str(o, "Description", d.description));
    OSTREL_RETURN_IF_ERROR(Str(o, "Name", d.name));
    OSTREL_RETURN_IF_ERROR(Records(o, "Directives", d.directives, &Reader::Dir));
    OSTREL_RETURN_IF_ERROR(StrList(o, "Interfaces", d.interfaces));
    OSTREL_RETURN_IF_ERROR(Records(o, "Fields", d.fields, &Reader::FieldDef));
    OSTREL_RETURN_IF_ERROR(StrList(o, "Types", d.types));
    OSTREL_RETURN_IF_ERROR(Records(o, "EnumValues", d.enum_values, &Reader::EnumDef));
    // Only the prelude's own definitions are built in; a value cannot make its types so.
    bool built_in = false;
    return Bool(o, "BuiltIn", built_in);
  }

  // The number of Nest objects alive, shared by the type, value and selection readers of this
  // object.
  int depth_ = 0;
  std::optional<ostrel::Error> depth_error_;
};

// ---- errors ----

bool Unsigned(std::string_view s) {
  // An empty text would otherwise pass the loop and then make std::stoi throw in FormatError.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "message in GraphQL string at location L:C" for an error text of the form
// "source:L:C: message" (a list of violations takes its first one's position); otherwise the text
// prefixed with "GraphQL parse error: ".
ostrel::Error FormatError(const std::string& text) {
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  // Cuts at the first three colons only, so colons inside the message survive. "input:3:14:
  // Expected Name" gives "input", "3" and "14", with " Expected Name" left in rest.
  while (parts.size() < 3) {
    size_t i = rest.find(':');
    if (i == std::string_view::npos) break;
    parts.push_back(rest.substr(0, i));
    rest.remove_prefix(i + 1);
  }
  // Fewer than ten digits means at most 999999999, which fits an int, so std::stoi below cannot
  // throw for being out of range. Longer numbers take the general form at the end.
  if (parts.size() == 3 && Unsigned(parts[1]) && Unsigned(parts[2]) && parts[1].size() < 10 && parts[2].size() < 10) {
    std::string_view msg = rest;
    while (!msg.empty() && msg.front() == ' ') msg.remove_prefix(1);
    // Removes a closing full stop with its line break, so that the location can follow on in the
    // same sentence.
    if (msg.size() >= 2 && msg.substr(msg.size() - 2) == ".\n") msg.remove_suffix(2);
    return ostrel::Error(std::string(msg) + " in GraphQL string at location " +
                         std::to_string(std::stoi(std::string(parts[1]))) + ":" +
                         std::to_string(std::stoi(std::string(parts[2]))));
  }
  return ostrel::Error("GraphQL parse error: " + text);
}

// The error of a failed parse: a bound of the parser stays one.
ostrel::Error ParseError(const gql::GqlError& e) {
  ostrel::Error err = FormatError(e.Text());
  // FormatError yields an ordinary error, so the bound kind has to be put back. IsValid and
  // ParseAndVerify rely on it to tell an exceeded limit from an invalid document.
  return e.bound ? NewBoundErr(err.message()) : err;
}

// ---- operands and the schema cache ----

TermPtr Key(const char* prefix, const std::string& hash) { return S(std::string(prefix) + hash); }

// The cache hash of a schema operand: SHA-256 of a string's bytes or of an object's text form;
// none for other kinds.
std::optional<std::string> SchemaHash(const ast::Value& v) {
  std::string text;
  if (const auto* s = v.As<ast::StringValue>()) {
    text = std::string(s->text());
  } else if (v.As<ast::Object>() != nullptr) {
    text = v.String();
  } else {
    return std::nullopt;
  }
  // The digest is 32 bytes, written as 64 hex digits, so keys have a fixed length however large
  // the schema is.
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  std::string hex;
  hex.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : md) ostrel::AppendHexByte(hex, b);
  return hex;
}

// The view of the "graphql" bucket for one schema operand. Without a cache or a hash, each Get is
// a miss and each Put does nothing, so callers need no separate path for running uncached.
struct SchemaCache {
  std::shared_ptr<cache::InterQueryValueCacheBucket> bucket;
  std::optional<std::string> hash;

  SchemaCache(const BuiltinContext& bctx, const ast::Value& operand) {
    if (bctx.InterQueryBuiltinValueCache != nullptr) bucket = bctx.InterQueryBuiltinValueCache->GetCache(kCacheName);
    // Hashing an object means printing it first, so this is done only when there is a bucket to
    // look in.
    if (bucket != nullptr) hash = SchemaHash(operand);
  }

  std::optional<TermPtr> Get(const char* prefix) const {
    if (bucket == nullptr || !hash) return std::nullopt;
    return bucket->Get(*Key(prefix, *hash)->get());
  }
  void Put(const char* prefix, TermPtr v) const {
    if (bucket != nullptr && hash) bucket->Insert(Key(prefix, *hash), std::move(v));
  }

  std::shared_ptr<const gql::Schema> GetSchema() const {
    auto t = Get(kSchemaPrefix);
    if (!t) return nullptr;
    // An entry holding another type is treated as a miss: the cast gives null, and the caller
    // builds the schema again.
    const auto* o = OpaqueCast<gql::Schema>(*(*t)->get());
    return o != nullptr ? o->get() : nullptr;
  }
  std::shared_ptr<const gql::SchemaDocument> GetDoc() const {
    auto t = Get(kSchemaDocPrefix);
    if (!t) return nullptr;
    const auto* o = OpaqueCast<gql::SchemaDocument>(*(*t)->get());
    return o != nullptr ? o->get() : nullptr;
  }
  TermPtr GetAST() const {
    auto t = Get(kSchemaASTPrefix);
    // Only an object is accepted as the value form; anything else found under the key counts as
    // absent and is rebuilt.
    if (!t || (*t)->get()->As<ast::Object>() == nullptr) return nullptr;
    return *t;
  }
};

// Text goes through the parser and an object through Reader, and both end in the same document
// type, so later steps need not know the origin. Other kinds give an error for operand 1.
Result<std::shared_ptr<const gql::QueryDocument>> ReadQuery(const ast::Value& v) {
  if (const auto* s = v.As<ast::StringValue>()) {
    gql::QueryParse p = gql::ParseQuery(s->text());
    if (p.err) return ostrel::Unexpected(ParseError(*p.err));
    return std::shared_ptr<const gql::QueryDocument>(std::move(p.doc));
  }
  if (const auto* o = v.As<ast::Object>()) {
    OSTREL_ASSIGN_OR_RETURN(auto doc, Reader().Query(*o));
    return std::shared_ptr<const gql::QueryDocument>(std::move(doc));
  }
  return ostrel::Unexpected(NewOperandTypeErr(1, v, {"string", "object"}));
}

// The position is passed in for the type error, because the schema is operand 1 of
// graphql.schema_is_valid and operand 2 of the built-ins that take a query as well.
Result<std::shared_ptr<const gql::SchemaDocument>> ReadSchema(const ast::Value& v, int pos) {
  if (const auto* s = v.As<ast::StringValue>()) {
    gql::SchemaParse p = gql::ParseSchema(s->text());
    if (p.err) return ostrel::Unexpected(ParseError(*p.err));
    return std::shared_ptr<const gql::SchemaDocument>(std::move(p.doc));
  }
  if (const auto* o = v.As<ast::Object>()) {
    OSTREL_ASSIGN_OR_RETURN(auto doc, Reader().Schema(*o));
    return std::shared_ptr<const gql::SchemaDocument>(std::move(doc));
  }
  return ostrel::Unexpected(NewOperandTypeErr(pos, v, {"string", "object"}));
}

Result<std::shared_ptr<const gql::Schema>> BuildValidSchema(const gql::SchemaDocument& doc) {
  // The prelude goes in with the document, so a schema can refer to its definitions without
  // declaring them.
  gql::SchemaBuild b = gql::BuildSchema({&gql::Prelude(), &doc});
  if (b.err) {
    return ostrel::Unexpected(ostrel::Error("schema document could not be converted to a schema: " + b.err->Text()));
  }
  return b.schema;
}

struct SchemaForms {
  std::shared_ptr<const gql::Schema> schema;
  TermPtr ast;  // when asked for
};

// The validated schema (and, with `want_ast`, the schema's value form) of a schema operand,
// from the cache where it holds them.
Result<SchemaForms> GetSchema(const BuiltinContext& bctx, const TermPtr& operand, int pos, bool want_ast) {
  SchemaCache c(bctx, *operand->get());
  SchemaForms out;
  out.schema = c.GetSchema();
  if (want_ast) out.ast = c.GetAST();
  // The operand is neither parsed nor read when everything asked for was cached. If only one form
  // is missing, the document is read once and only that form is made.
  if (out.schema != nullptr && (!want_ast || out.ast != nullptr)) return out;
  OSTREL_ASSIGN_OR_RETURN(auto doc, ReadSchema(*operand->get(), pos));
  if (want_ast && out.ast == nullptr) {
    out.ast = Prune(SchemaTerm(*doc));
    // Stored before the schema is validated, so the value form stays cached even if the build
    // below fails. ParseSchema, which does not validate, uses the same entry.
    c.Put(kSchemaASTPrefix, out.ast);
  }
  if (out.schema == nullptr) {
    OSTREL_ASSIGN_OR_RETURN(out.schema, BuildValidSchema(*doc));
    // Reached only for a schema that was built without error. Failures are not cached, so an
    // invalid schema is read and built again on each call.
    c.Put(kSchemaPrefix, NewOpaqueTerm<gql::Schema>(out.schema));
  }
  return out;
}

Status ValidateQuery(const gql::Schema& schema, const gql::QueryDocument& doc) {
  std::vector<gql::GqlError> errs = gql::Validate(schema, doc);
  if (errs.empty()) return ostrel::OkStatus();
  // A bound error anywhere in the list takes precedence. Inside the joined text it would lose its
  // kind, and IsValid would answer false instead of failing.
  for (const gql::GqlError& e : errs) {
    if (e.bound) return Fail(NewBoundErr(e.Text()));
  }
  return Fail(FormatError(gql::ListText(errs)));
}

// The [query value, schema value] of a valid query.
Result<TermPtr> ParseAndValidate(const BuiltinContext& bctx, Operands ops) {
  // The query is read first, so when both operands are bad the error is about the query, and no
  // work is done on the schema.
  OSTREL_ASSIGN_OR_RETURN(auto query, ReadQuery(*ops[0]->get()));
  OSTREL_ASSIGN_OR_RETURN(SchemaForms schema, GetSchema(bctx, ops[1], 2, true));
  TermPtr query_value = QueryTerm(*query);
  OSTREL_RETURN_IF_ERROR(ValidateQuery(*schema.schema, *query));
  // The schema value was pruned when GetSchema made it, so only the query still needs pruning.
  return ast::ArrayTerm({Prune(query_value), schema.ast});
}

Status Parse(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(TermPtr out, ParseAndValidate(bctx, ops));
  return iter(out);
}

Status ParseAndVerify(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  auto out = ParseAndValidate(bctx, ops);
  // An exceeded bound says nothing about validity, so it is returned as a failure. Other errors,
  // an operand of the wrong type included, become [false, {}, {}].
  if (!out && AsBoundErr(out.error()) != nullptr) return Fail(out.error());
  if (!out) return iter(ast::ArrayTerm({Bool(false), ast::ObjectTerm({}), ast::ObjectTerm({})}));
  // ParseAndValidate returns a pair on success, so elements 0 and 1 exist; they are passed on
  // behind the verdict as [true, query, schema].
  const auto* a = (*out)->get()->As<ast::Array>();
  return iter(ast::ArrayTerm({Bool(true), a->Elem(0), a->Elem(1)}));
}

// Takes only text, does not validate, and does not use the cache, so each call parses again.
Status ParseQuery(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view text, StringOperand(*ops[0]->get(), 1));
  gql::QueryParse p = gql::ParseQuery(text);
  if (p.err) return Fail(ParseError(*p.err));
  return iter(Prune(QueryTerm(*p.doc)));
}

// Parses without validating, so a document that BuildValidSchema would refuse still gives a value.
// The document and its value form are cached separately, and this is the only place that uses the
// document entry.
Status ParseSchema(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  SchemaCache c(bctx, *ops[0]->get());
  std::shared_ptr<const gql::SchemaDocument> doc = c.GetDoc();
  if (doc == nullptr) {
    OSTREL_ASSIGN_OR_RETURN(std::string_view text, StringOperand(*ops[0]->get(), 1));
    gql::SchemaParse p = gql::ParseSchema(text);
    if (p.err) return Fail(ParseError(*p.err));
    doc = std::move(p.doc);
    c.Put(kSchemaDocPrefix, NewOpaqueTerm<gql::SchemaDocument>(doc));
  }
  // Looked up on its own, because GetSchema may have stored the value form earlier, or it may be
  // gone from the cache while the document is still there.
  TermPtr value = c.GetAST();
  if (value == nullptr) {
    value = Prune(SchemaTerm(*doc));
    c.Put(kSchemaASTPrefix, value);
  }
  return iter(value);
}

Status IsValid(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  auto query = ReadQuery(*ops[0]->get());
  if (!query && AsBoundErr(query.error()) != nullptr) return Fail(query.error());
  // A query that cannot be read settles the answer, so the schema operand is not looked at and an
  // error in it goes unnoticed.
  if (!query) return iter(Bool(false));
  // Passing false skips making the value form, which is needed only by the built-ins that return
  // the schema.
  auto schema = GetSchema(bctx, ops[1], 2, false);
  if (!schema && AsBoundErr(schema.error()) != nullptr) return Fail(schema.error());
  if (!schema) return iter(Bool(false));
  Status valid = ValidateQuery(*schema->schema, **query);
  if (!valid && AsBoundErr(valid.error()) != nullptr) return valid;
  return iter(Bool(valid.has_value()));
}

Status SchemaIsValid(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  // Reading and building must both succeed; the schema stays in the cache, where a later
  // graphql.is_valid or graphql.parse with the same schema finds it.
  auto schema = GetSchema(bctx, ops[0], 1, false);
  if (!schema && AsBoundErr(schema.error()) != nullptr) return Fail(schema.error());
  return iter(Bool(schema.has_value()));
}

}  // namespace

void RegisterGraphQLBuiltins() {
  // Done at registration, so the keys are already in the table when the first value is built.
  ast::InternStringTerm(std::span<const std::string_view>(kInterned));
  // The name must be the one that SchemaCache passes to GetCache, or these settings would not
  // apply to its bucket.
  cache::RegisterDefaultInterQueryBuiltinValueCacheConfig(kCacheName, {10, std::nullopt});
  RegisterBuiltinFunc("graphql.parse", Parse);
  RegisterBuiltinFunc("graphql.parse_and_verify", ParseAndVerify);
  RegisterBuiltinFunc("graphql.parse_query", ParseQuery);
  RegisterBuiltinFunc("graphql.parse_schema", ParseSchema);
  RegisterBuiltinFunc("graphql.is_valid", IsValid);
  RegisterBuiltinFunc("graphql.schema_is_valid", SchemaIsValid);
}

}  // namespace pexo::topdown::builtins
