// The built-in prelude and the assembly of a schema from schema documents: type and directive
// definitions with their extensions applied, the checks a schema must pass (defined and suitable
// types, unique names, interface implementations, union members, root operation types), and the
// possible types of every composite type.
#include <set>
#include <string>

#include "pexo/topdown/builtins/graphql/graphql.h"

namespace pexo::graphql {
namespace {

// Joins parsed schema documents into one Schema and answers lookups on it. BuildSchema passes the
// documents to SchemaBuilder, which copies definitions, merges extensions, checks the result,
// settles the root types and lists possible types, in that order, as later steps read what earlier
// ones left. The first failure stops the build, and no schema is returned. The schema owns its
// definitions, while the root and possible-type tables point into them and are valid only as long
// as it lives. The built-in text below is parsed once by Prelude and takes part only if the caller
// lists it.
constexpr const char* kPreludeText = R"(
"The `Int` scalar type represents non-fractional signed whole numeric values."
scalar Int
"The `Float` scalar type represents signed double-precision fractional values."
scalar Float
"The `String` scalar type represents textual data, represented as UTF-8 character sequences."
scalar String
"The `Boolean` scalar type represents `true` or `false`."
scalar Boolean
"The `ID` scalar type represents a unique identifier."
scalar ID

"Directs the executor to include this field or fragment only when the `if` argument is true."
directive @include(if: Boolean!) on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT
"Directs the executor to skip this field or fragment when the `if` argument is true."
directive @skip(if: Boolean!) on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT
"Marks an element of a GraphQL schema as no longer supported."
directive @deprecated(reason: String = "No longer supported") on FIELD_DEFINITION | ARGUMENT_DEFINITION | INPUT_FIELD_DEFINITION | ENUM_VALUE
"Exposes a URL that specifies the behaviour of this scalar."
directive @specifiedBy(url: String!) on SCALAR

type __Schema {
  description: String
  types: [__Type!]!
  queryType: __Type!
  mutationType: __Type
  subscriptionType: __Type
  directives: [__Directive!]!
}

type __Type {
  kind: __TypeKind!
  name: String
  description: String
  fields(includeDeprecated: Boolean = false): [__Field!]
  interfaces: [__Type!]
  possibleTypes: [__Type!]
  enumValues(includeDeprecated: Boolean = false): [__EnumValue!]
  inputFields: [__InputValue!]
  ofType: __Type
  specifiedByURL: String
}

type __Field {
  name: String!
  description: String
  args: [__InputValue!]!
  type: __Type!
  isDeprecated: Boolean!
  deprecationReason: String
}

type __InputValue {
  name: String!
  description: String
  type: __Type!
  defaultValue: String
}

type __EnumValue {
  name: String!
  description: String
  isDeprecated: Boolean!
  deprecationReason: String
}

enum __TypeKind {
  SCALAR
  OBJECT
  INTERFACE
  UNION
  ENUM
  INPUT_OBJECT
  LIST
  NON_NULL
}

type __Directive {
  name: String!
  description: String
  locations: [__DirectiveLocation!]!
  args: [__InputValue!]!
  isRepeatable: Boolean!
}

enum __DirectiveLocation {
  QUERY
  MUTATION
  SUBSCRIPTION
  FIELD
  FRAGMENT_DEFINITION
  FRAGMENT_SPREAD
  INLINE_FRAGMENT
  VARIABLE_DEFINITION
  SCHEMA
  SCALAR
  OBJECT
  FIELD_DEFINITION
  ARGUMENT_DEFINITION
  INTERFACE
  UNION
  ENUM
  ENUM_VALUE
  INPUT_OBJECT
  INPUT_FIELD_DEFINITION
}
)";

// Turns "Query" into "query", the key used in the root table. The cast is needed because tolower
// is undefined for negative values of char.
std::string Lower(const char* s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Two underscores alone already count, while "_" and "_a" do not.
bool Reserved(const std::string& name) { return name.size() >= 2 && name[0] == '_' && name[1] == '_'; }

}  // namespace

const SchemaDocument& Prelude() {
  // Initialised on the first call, which C++ makes safe across threads. The object is never freed,
  // so references to it stay valid until the process ends.
  static const SchemaDocument* doc = [] {
    SchemaParse p = ParseSchema(kPreludeText);
    // Uses the document without looking at the error, so the text above must parse after every
    // edit.
    auto* d = new SchemaDocument(std::move(*p.doc));
    // The flag exempts these types and their fields from the ban on names that begin with two
    // underscores.
    for (Definition& def : d->definitions) def.built_in = true;
    return d;
  }();
  return *doc;
}

// Null means the name is not defined. The pointer belongs to the schema and must not outlive it.
const Definition* Schema::Type(const std::string& name) const {
  auto it = types_.find(name);
  return it == types_.end() ? nullptr : it->second.get();
}

const DirectiveDefinition* Schema::Directive(const std::string& name) const {
  auto it = directives_.find(name);
  return it == directives_.end() ? nullptr : it->second.get();
}

// Expects the operation in lower case, such as "query"; null means the schema has no such root.
const Definition* Schema::Root(const std::string& operation) const {
  auto it = roots_.find(operation);
  return it == roots_.end() ? nullptr : it->second;
}

const std::vector<const Definition*>& Schema::PossibleTypes(const Definition& t) const {
  // A shared empty list, so that a reference can be returned for types without an entry, such as
  // scalars or an interface that no object implements.
  static const std::vector<const Definition*> none;
  auto it = possible_.find(t.name);
  return it == possible_.end() ? none : it->second;
}

bool Schema::IsPossibleType(const Definition& abstract, const Definition& obj) const {
  for (const Definition* d : PossibleTypes(abstract)) {
    // Compares addresses, not names, so both definitions must come from this schema.
    if (d == &obj) return true;
  }
  return false;
}

// A type counts as its own subtype. Otherwise a union must list `sub` as a member, or `sub` must
// itself name the interface; interfaces reached only through another interface are not followed.
bool Schema::IsSubType(const Definition& super, const Definition& sub) const {
  if (&super == &sub) return true;
  if (super.kind == DefinitionKind::kUnion) {
    for (const std::string& m : super.types) {
      if (m == sub.name) return true;
    }
    return false;
  }
  if (super.kind == DefinitionKind::kInterface) {
    for (const std::string& i : sub.interfaces) {
      if (i == super.name) return true;
    }
  }
  return false;
}

// The checks share one convention: true means passed, false means that `err` is set, and callers
// return at once on false.
struct SchemaBuilder {
  std::shared_ptr<Schema> s = std::make_shared<Schema>();
  std::optional<GqlError> err;

  bool Fail(Position p, std::string msg) {
    // Keeps the first error if Fail is called again. Returning false lets a check report and leave
    // in a single statement.
    if (!err) err = GqlError{std::move(msg), p};
    return false;
  }

  // Whether a type reference names a defined type of the wanted direction.
  bool CheckTypeRef(const Type& t, bool input, const std::string& what) {
    const Definition* d = s->Type(t.Name());
    // Must come before the two direction tests, which read the definition.
    if (d == nullptr) return Fail(t.pos, "Undefined type " + t.Name() + ".");
    if (input && !d->IsInputType()) {
      return Fail(t.pos,
                  what + " must be an input type but " + t.Name() + " is an " + DefinitionKindName(d->kind) + " type.");
    }
    // Input objects are the one kind of GraphQL type that cannot be output, so the message names
    // the kind outright.
    if (!input && !d->IsOutputType()) {
      return Fail(t.pos, what + " must be an output type but " + t.Name() + " is an INPUT_OBJECT type.");
    }
    return true;
  }

  // Requires each directive to be defined, allowed at `location` and, unless repeatable, used
  // once. Extensions are merged before this runs, so one use on a type and another on its
  // extension count as a repeat.
  bool CheckDirectives(const std::vector<graphql::Directive>& ds, const char* location) {
    std::set<std::string> seen;
    for (const graphql::Directive& d : ds) {
      const DirectiveDefinition* def = s->Directive(d.name);
      if (def == nullptr) return Fail(d.pos, "Undefined directive " + d.name + ".");
      bool ok = false;
      for (const std::string& l : def->locations) ok = ok || l == location;
      if (!ok) return Fail(d.pos, "Directive " + d.name + " is not applicable on " + location + ".");
      if (!def->is_repeatable && !seen.insert(d.name).second) {
        return Fail(d.pos, "Directive " + d.name + " can only be used once at this location.");
      }
    }
    return true;
  }

  // `owner` goes into the messages: field b of type A gives "Argument A.b.c", the directive @skip
  // gives "Argument @skip.if". Names must be unique within one list only.
  bool CheckArgDefs(const std::vector<ArgumentDefinition>& args, const std::string& owner) {
    std::set<std::string> seen;
    for (const ArgumentDefinition& a : args) {
      if (!seen.insert(a.name).second)
        return Fail(a.pos, "Argument " + owner + "." + a.name + " can only be defined once.");
      if (!CheckTypeRef(a.type, true, "Argument " + owner + "." + a.name)) return false;
      if (!CheckDirectives(a.directives, "ARGUMENT_DEFINITION")) return false;
    }
    return true;
  }

  // Whether field type `sub` may implement interface field type `super`.
  bool CovariantType(const Type& super, const Type& sub) {
    // The implementing field may promise more but not less. For `super` [Int] and `sub` [Int!]!
    // the outer mark is dropped, both are lists, the inner mark is dropped in turn, and Int
    // against Int passes. The other way round this line refuses at once.
    if (super.non_null && !sub.non_null) return false;
    if (sub.non_null && !super.non_null) {
      // Works on a copy, as `sub` belongs to the schema. Afterwards neither side is non-null, so
      // the repeated call goes on to the list test.
      graphql::Type relaxed = sub;
      relaxed.non_null = false;
      return CovariantType(super, relaxed);
    }
    if (super.IsList() || sub.IsList()) {
      if (!super.IsList() || !sub.IsList()) return false;
      return CovariantType(*super.elem, *sub.elem);
    }
    // The interface may not have been checked itself yet, depending on the order of the map, so
    // its field types can still be undefined here.
    const Definition* a = s->Type(super.named_type);
    const Definition* b = s->Type(sub.named_type);
    return a != nullptr && b != nullptr && s->IsSubType(*a, *b);
  }

  bool CheckDefinition(const Definition& d) {
    const std::string kind = DefinitionKindName(d.kind);
    // Indexed by the numeric value of the kind, so the order must match the declaration of
    // DefinitionKind; a new kind needs its entry at the same place.
    static const char* kLocation[] = {"SCALAR", "OBJECT", "INTERFACE", "UNION", "ENUM", "INPUT_OBJECT"};
    if (!CheckDirectives(d.directives, kLocation[static_cast<int>(d.kind)])) return false;
    switch (d.kind) {
      case DefinitionKind::kScalar:
        return true;
      case DefinitionKind::kObject:
      case DefinitionKind::kInterface:
      case DefinitionKind::kInputObject: {
        // Counts fields after merging, so "type A" passes when an extension supplies its fields.
        if (d.fields.empty()) return Fail(d.pos, kind + " " + d.name + ": must define one or more fields.");
        // Decides both the direction that field types must have and the directive location that
        // applies.
        bool input = d.kind == DefinitionKind::kInputObject;
        std::set<std::string> seen;
        for (const FieldDefinition& f : d.fields) {
          if (!d.built_in && Reserved(f.name)) {
            return Fail(f.pos, "Name \"" + f.name +
                                   "\" must not begin with \"__\", which is reserved by GraphQL introspection.");
          }
          if (!seen.insert(f.name).second)
            return Fail(f.pos, "Field " + d.name + "." + f.name + " can only be defined once.");
          if (!CheckTypeRef(f.type, input, "Field " + d.name + "." + f.name)) return false;
          if (!CheckArgDefs(f.arguments, d.name + "." + f.name)) return false;
          if (!CheckDirectives(f.directives, input ? "INPUT_FIELD_DEFINITION" : "FIELD_DEFINITION")) return false;
        }
        std::set<std::string> ifaces;
        for (const std::string& iname : d.interfaces) {
          if (!ifaces.insert(iname).second)
            return Fail(d.pos, "Type " + d.name + " can only implement " + iname + " once.");
          const Definition* iface = s->Type(iname);
          if (iface == nullptr) return Fail(d.pos, "Undefined type " + iname + ".");
          if (iface->kind != DefinitionKind::kInterface) {
            return Fail(d.pos, d.name + " is a non interface type " + iname + ".");
          }
          // The type must repeat each field of the interface itself; nothing is inherited. Fields
          // beyond those are allowed.
          for (const FieldDefinition& want : iface->fields) {
            const FieldDefinition* have = d.Field(want.name);
            if (have == nullptr) {
              return Fail(d.pos, "For " + d.name + " to implement " + iname + " it must have a field called " +
                                     want.name + ".");
            }
            // The order of arguments matters: if User implements Node, an interface field of type
            // Node may be implemented as User, but not the reverse.
            if (!CovariantType(want.type, have->type)) {
              return Fail(have->pos, "For " + d.name + " to implement " + iname + " the field " + want.name +
                                         " must have type " + want.type.String() + ".");
            }
            for (const ArgumentDefinition& wa : want.arguments) {
              bool found = false;
              for (const ArgumentDefinition& ha : have->arguments) found = found || ha.name == wa.name;
              if (!found) {
                return Fail(have->pos, "For " + d.name + " to implement " + iname + " the field " + want.name +
                                           " must have the argument " + wa.name + ".");
              }
            }
          }
        }
        return true;
      }
      case DefinitionKind::kUnion: {
        if (d.types.empty()) return Fail(d.pos, "UNION " + d.name + ": must define one or more member types.");
        std::set<std::string> seen;
        // Members are stored as bare names without positions, so errors about them point at the
        // union.
        for (const std::string& m : d.types) {
          const Definition* md = s->Type(m);
          if (md == nullptr) return Fail(d.pos, "Undefined type " + m + ".");
          // An interface or another union cannot be a member.
          if (md->kind != DefinitionKind::kObject) {
            return Fail(d.pos, "UNION type \"" + d.name + "\" must only contain OBJECT types, it cannot contain \"" +
                                   m + "\".");
          }
          if (!seen.insert(m).second) return Fail(d.pos, "Union " + d.name + " can only include type " + m + " once.");
        }
        return true;
      }
      case DefinitionKind::kEnum: {
        if (d.enum_values.empty())
          return Fail(d.pos, "ENUM " + d.name + ": must define one or more unique enum values.");
        std::set<std::string> seen;
        for (const EnumValueDefinition& v : d.enum_values) {
          if (!seen.insert(v.name).second)
            return Fail(v.pos, "Enum value " + d.name + "." + v.name + " can only be defined once.");
          if (!CheckDirectives(v.directives, "ENUM_VALUE")) return false;
        }
        return true;
      }
    }
    return true;
  }

  // The order of `docs` matters in one respect: the front document alone may define directives
  // with reserved names, so the prelude belongs there. A duplicate is reported on the later
  // definition.
  bool Build(const std::vector<const SchemaDocument*>& docs) {
    // Definitions first, so that references may point forward and into later documents.
    for (const SchemaDocument* doc : docs) {
      for (const Definition& d : doc->definitions) {
        if (!d.built_in && Reserved(d.name)) {
          return Fail(
              d.pos, "Name \"" + d.name + "\" must not begin with \"__\", which is reserved by GraphQL introspection.");
        }
        if (s->types_.count(d.name) != 0) return Fail(d.pos, "Cannot redeclare type " + d.name + ".");
        // A copy, because extensions are merged into it below while the documents are const and
        // may serve other builds, as the prelude does.
        s->types_[d.name] = std::make_shared<Definition>(d);
      }
      for (const DirectiveDefinition& d : doc->directives) {
        if (Reserved(d.name) && docs.size() > 0 && doc != docs.front()) {
          return Fail(
              d.pos, "Name \"" + d.name + "\" must not begin with \"__\", which is reserved by GraphQL introspection.");
        }
        if (s->directives_.count(d.name) != 0) return Fail(d.pos, "Cannot redeclare directive " + d.name + ".");
        s->directives_[d.name] = std::make_shared<DirectiveDefinition>(d);
      }
    }
    // Runs after all definitions are stored, so an extension may stand before its type or in an
    // earlier document.
    for (const SchemaDocument* doc : docs) {
      for (const Definition& e : doc->extensions) {
        auto it = s->types_.find(e.name);
        if (it == s->types_.end()) return Fail(e.pos, "Cannot extend type " + e.name + " because it does not exist.");
        Definition& base = *it->second;
        // Without this test members could be added to a kind that does not use them, such as
        // fields to an enum.
        if (base.kind != e.kind) {
          return Fail(e.pos, "Cannot extend type " + e.name + " because the base type is a " +
                                 DefinitionKindName(base.kind) + ", not " + DefinitionKindName(e.kind) + ".");
        }
        // Appends without looking for repeats. If base and extension both define field a,
        // CheckDefinition finds the pair afterwards and reports the later one.
        base.directives.insert(base.directives.end(), e.directives.begin(), e.directives.end());
        base.interfaces.insert(base.interfaces.end(), e.interfaces.begin(), e.interfaces.end());
        base.fields.insert(base.fields.end(), e.fields.begin(), e.fields.end());
        base.types.insert(base.types.end(), e.types.begin(), e.types.end());
        base.enum_values.insert(base.enum_values.end(), e.enum_values.begin(), e.enum_values.end());
      }
    }
    // Only now is each type complete, so the checks see base and extensions as one.
    for (const auto& [name, d] : s->types_) {
      if (!CheckDefinition(*d)) return false;
    }
    for (const auto& [name, d] : s->directives_) {
      if (!CheckArgDefs(d->arguments, "@" + d->name)) return false;
    }
    // Root operation types: from the schema definition and its extensions, else by their usual names.
    const SchemaDefinition* def = nullptr;
    std::vector<const SchemaDefinition*> exts;
    // Gathers from all documents before deciding, since an extension may come ahead of the schema
    // definition it belongs to.
    for (const SchemaDocument* doc : docs) {
      for (const SchemaDefinition& sd : doc->schema) {
        if (def != nullptr) {
          return Fail(sd.pos, "Cannot have multiple schema entry points, consider schema extensions instead.");
        }
        def = &sd;
      }
      for (const SchemaDefinition& sd : doc->schema_extension) exts.push_back(&sd);
    }
    // An extension needs an explicit schema definition, even when a type named Query would serve
    // as the default root.
    if (def == nullptr && !exts.empty())
      return Fail(exts.front()->pos, "Cannot extend schema because it does not exist.");
    if (def != nullptr) {
      // The definition goes first, so a root that an extension repeats is reported at the
      // extension.
      std::vector<const SchemaDefinition*> all{def};
      all.insert(all.end(), exts.begin(), exts.end());
      for (const SchemaDefinition* sd : all) {
        if (!CheckDirectives(sd->directives, "SCHEMA")) return false;
        for (const OperationTypeDefinition& o : sd->operation_types) {
          const Definition* t = s->Type(o.type);
          if (t == nullptr) {
            return Fail(o.pos, "Schema root " + o.operation + " refers to a type " + o.type + " that does not exist.");
          }
          if (t->kind != DefinitionKind::kObject) {
            return Fail(o.pos, "Schema root " + o.operation + " type " + o.type + " must be an OBJECT type.");
          }
          if (s->roots_.count(o.operation) != 0) {
            return Fail(o.pos, "Schema root " + o.operation + " can only be defined once.");
          }
          s->roots_[o.operation] = t;
        }
      }
    } else {
      // Applies only without a schema definition: with schema { query: Q }, a type named Mutation
      // does not become a root. A type of another kind with one of these names is passed over
      // without an error.
      for (const char* op : {"Query", "Mutation", "Subscription"}) {
        const Definition* t = s->Type(op);
        if (t != nullptr && t->kind == DefinitionKind::kObject) s->roots_[Lower(op)] = t;
      }
    }
    for (const auto& [name, d] : s->types_) {
      if (d->kind == DefinitionKind::kObject) {
        // An object is its own possible type and one of each interface it names. If U implements N
        // and union S holds U, then U, N and S each list U.
        s->possible_[name].push_back(d.get());
        // CheckDefinition has already ensured that these names are interfaces and occur once per
        // type, so no stray or double entries arise.
        for (const std::string& i : d->interfaces) s->possible_[i].push_back(d.get());
      } else if (d->kind == DefinitionKind::kUnion) {
        for (const std::string& m : d->types) {
          if (const Definition* md = s->Type(m)) s->possible_[name].push_back(md);
        }
      }
    }
    return true;
  }
};

// The caller gets a schema or an error, never both; after a failure the partly filled schema is
// released with the builder.
SchemaBuild BuildSchema(const std::vector<const SchemaDocument*>& docs) {
  SchemaBuilder b;
  SchemaBuild out;
  if (b.Build(docs)) {
    out.schema = b.s;
  } else {
    out.err = b.err;
  }
  return out;
}

}  // namespace pexo::graphql
