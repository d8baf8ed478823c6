// Writing the JSON form of terms, values and the syntax-tree records values hold.
#include "pexo/ast/term_json.h"

#include <algorithm>
#include <vector>

#include "pexo/ast/engine_stack.h"
#include "pexo/ast/json/options.h"
#include "pexo/ast/location/location.h"
#include "pexo/ast/term.h"
#include "pexo/ast/text.h"
#include "pexo/util/doc.h"

namespace pexo::ast {
namespace {

// Writes terms, values and syntax-tree nodes as JSON tokens, straight into a JsonWriter.
// Term::MarshalJSONTo and marshalValueTo call each other: the term writes the wrapper with the
// kind name, the value writes its members, and those are terms again. Arrays and objects that are
// backed by a compact document take a second path, which walks the document's nodes and gives the
// same shape. An error ends the walk at once and leaves the written text incomplete, so the
// methods that return a string return the error in its place. Locations appear where the node has
// one and the option for that kind of node is on.
void WriteLocation(JsonWriter& w, const json::JsonNodeOptions& opts, const Location& loc) {
  w.Key("location");
  std::string text;
  loc.MarshalJSONTo(text, LocationJSONOptions{opts.ExcludeLocationFile, opts.IncludeLocationText});
  w.Raw(text);
}

// A null pointer in the list is written as JSON null, so the terms after it keep their positions.
ostrel::Status WriteTerms(JsonWriter& w, TermSpan terms) {
  w.BeginArray();
  for (const TermPtr& t : terms) {
    if (!t) {
      w.Null();
      continue;
    }
    OSTREL_RETURN_IF_ERROR(t->MarshalJSONTo(w));
  }
  w.EndArray();
  return ostrel::OkStatus();
}

// For members that may be unset, such as the key of an Every. The caller has already written the
// member name, so some value has to follow it.
ostrel::Status WriteTermOrNull(JsonWriter& w, const TermPtr& t) {
  if (!t) {
    w.Null();
    return ostrel::OkStatus();
  }
  return t->MarshalJSONTo(w);
}

// Shared by the "and" and "or" nodes, which have the same members. The explicit flags are written
// only when true; a reader finding none leaves its flag alone. The caller passes `loc_opt` because
// each of the two nodes has its own location option.
template <class Logical>
ostrel::Status WriteLogical(JsonWriter& w, const Logical& n, std::string_view type, bool loc_opt) {
  w.BeginObject();
  w.Key("type");
  w.String(type);
  w.Key("lhs");
  OSTREL_RETURN_IF_ERROR(n.Lhs.MarshalJSONTo(w));
  w.Key("rhs");
  OSTREL_RETURN_IF_ERROR(n.Rhs.MarshalJSONTo(w));
  if (n.ExplicitLhs) {
    w.Key("explicit_lhs");
    w.Bool(true);
  }
  if (n.ExplicitRhs) {
    w.Key("explicit_rhs");
    w.Bool(true);
  }
  if (n.Location && loc_opt) WriteLocation(w, json::GetOptions(), *n.Location);
  w.EndObject();
  return ostrel::OkStatus();
}

ostrel::Status WriteComprehension(JsonWriter& w, const TermPtr& term, const Body& body) {
  w.BeginObject();
  w.Key("term");
  OSTREL_RETURN_IF_ERROR(WriteTermOrNull(w, term));
  w.Key("body");
  OSTREL_RETURN_IF_ERROR(body.MarshalJSONTo(w));
  w.EndObject();
  return ostrel::OkStatus();
}

// Declared ahead because WriteNodeValue and WriteNodeTerm call each other, one level of nesting at
// a time.
ostrel::Status WriteNodeTerm(JsonWriter& w, const util::DocNode& n);

// A node of a compact document as the value it stands for is written: read from the document, so
// that writing a bundle's data does not make the members of its arrays and objects (which the values
// keep once made). Objects in key order, as their values list them.
ostrel::Status WriteNodeValue(JsonWriter& w, const util::DocNode& n) {
  switch (n.kind()) {
    // Null is written as an empty object, the same form marshalValueTo gives the null value. The
    // term reader goes by the type "null" and does not look at this member.
    case util::DocNode::Kind::kNull:
      w.BeginObject();
      w.EndObject();
      return ostrel::OkStatus();
    case util::DocNode::Kind::kBool:
      w.Bool(n.bool_value());
      return ostrel::OkStatus();
    case util::DocNode::Kind::kNumber:
      // The number goes out as its own text, without a detour through a floating-point type that
      // could lose digits.
      return w.Number(n.number_text());
    case util::DocNode::Kind::kString:
      w.String(n.string_value());
      return ostrel::OkStatus();
    case util::DocNode::Kind::kArray: {
      w.BeginArray();
      const uint32_t count = n.size();
      for (uint32_t i = 0; i < count; ++i) OSTREL_RETURN_IF_ERROR(WriteNodeTerm(w, n.element(i)));
      w.EndArray();
      return ostrel::OkStatus();
    }
    case util::DocNode::Kind::kObject: {
      const uint32_t count = n.size();
      // Sorts positions instead of entries, so the document stays as it is. With the keys "b", "a"
      // at positions 0 and 1, `order` becomes 1, 0.
      std::vector<uint32_t> order(count);
      for (uint32_t i = 0; i < count; ++i) order[i] = i;
      std::sort(order.begin(), order.end(), [&n](uint32_t a, uint32_t b) { return n.key(a) < n.key(b); });
      // An object is a list of [key term, value term] pairs. {"b":1,"a":true} becomes
      // [[{"type":"string","value":"a"},{"type":"boolean","value":true}],[{"type":"string","value":"b"},{"type":"number","value":1}]].
      // Keys of a document are plain strings, so their term wrapper is written out right here.
      w.BeginArray();
      for (uint32_t i : order) {
        w.BeginArray();
        w.BeginObject();
        w.Key("type");
        w.String("string");
        w.Key("value");
        w.String(n.key(i));
        w.EndObject();
        OSTREL_RETURN_IF_ERROR(WriteNodeTerm(w, n.value(i)));
        w.EndArray();
      }
      w.EndArray();
      return ostrel::OkStatus();
    }
  }
  return ostrel::OkStatus();
}

// Gives a node the same wrapper a term has, without a location. The names are picked by the
// numeric value of the node's kind, so their order must match the order of DocNode::Kind.
ostrel::Status WriteNodeTerm(JsonWriter& w, const util::DocNode& n) {
  static constexpr std::string_view kNames[] = {"null", "boolean", "number", "string", "array", "object"};
  w.BeginObject();
  w.Key("type");
  w.String(kNames[static_cast<size_t>(n.kind())]);
  w.Key("value");
  OSTREL_RETURN_IF_ERROR(WriteNodeValue(w, n));
  w.EndObject();
  return ostrel::OkStatus();
}

}  // namespace

ostrel::Status marshalValueTo(JsonWriter& w, const Value& v) {
  // This test comes before the switch: asking for the members of a document-backed array or object
  // would create them. The cases for both kinds below serve values that have no document behind
  // them.
  if (v.kind() == ValueKind::kArray || v.kind() == ValueKind::kObject) {
    if (util::DocNode node; DocNodeOf(v, &node)) return WriteNodeValue(w, node);
  }
  switch (v.kind()) {
    case ValueKind::kNull:
      w.BeginObject();
      w.EndObject();
      return ostrel::OkStatus();
    case ValueKind::kBoolean:
      w.Bool(static_cast<const Boolean&>(v).value());
      return ostrel::OkStatus();
    case ValueKind::kNumber:
      return w.Number(static_cast<const Number&>(v).text());
    case ValueKind::kString:
      w.String(static_cast<const StringValue&>(v).text());
      return ostrel::OkStatus();
    // A variable is written as its bare name. The variable x and the string "x" have the same
    // "value" member, and the "type" that the enclosing term writes tells them apart.
    case ValueKind::kVar:
      w.String(static_cast<const Var&>(v).name());
      return ostrel::OkStatus();
    case ValueKind::kRef:
      return WriteTerms(w, static_cast<const Ref&>(v).span());
    case ValueKind::kArray:
      return WriteTerms(w, static_cast<const Array&>(v).span());
    case ValueKind::kCall:
      return WriteTerms(w, static_cast<const Call&>(v).terms().span());
    // Members go out in sorted order, not in the order they were added.
    case ValueKind::kSet: {
      w.BeginArray();
      for (const SetMember& m : static_cast<const Set&>(v).sortedKeys())
        OSTREL_RETURN_IF_ERROR(m.term->MarshalJSONTo(w));
      w.EndArray();
      return ostrel::OkStatus();
    }
    case ValueKind::kObject:
    // A lazy object is turned into its strict form first, since the sorted entries are taken from
    // there. Pairs are used instead of a JSON object because a key can be any term: {1: "a"}
    // becomes [[{"type":"number","value":1},{"type":"string","value":"a"}]].
    case ValueKind::kLazyObject: {
      w.BeginArray();
      for (const ObjectEntry& e : static_cast<const Object&>(v).Strict().sortedKeys()) {
        w.BeginArray();
        OSTREL_RETURN_IF_ERROR(e.key->MarshalJSONTo(w));
        OSTREL_RETURN_IF_ERROR(e.value->MarshalJSONTo(w));
        w.EndArray();
      }
      w.EndArray();
      return ostrel::OkStatus();
    }
    case ValueKind::kArrayComprehension:
      return static_cast<const ArrayComprehension&>(v).MarshalJSONTo(w);
    case ValueKind::kSetComprehension:
      return static_cast<const SetComprehension&>(v).MarshalJSONTo(w);
    case ValueKind::kObjectComprehension:
      return static_cast<const ObjectComprehension&>(v).MarshalJSONTo(w);
    case ValueKind::kTemplateString:
      return static_cast<const TemplateString&>(v).MarshalJSONTo(w);
    case ValueKind::kNot:
      return static_cast<const Not&>(v).MarshalJSONTo(w);
    // A foreign value has no JSON structure of its own here, so its text form is written as one
    // JSON string.
    case ValueKind::kForeign: {
      std::string text;
      OSTREL_RETURN_IF_ERROR(v.AppendText(text));
      w.String(text);
      return ostrel::OkStatus();
    }
  }
  return ostrel::OkStatus();
}

// WithEngineRoom is entered once, at the start, and the recursive writers below run inside it. The
// writer holds a pointer to `out`, so the string has to live as long as the writer does.
ostrel::Result<std::string> MarshalValueJSON(const Value& v) {
  return WithEngineRoom([&]() -> ostrel::Result<std::string> {
    std::string out;
    JsonWriter w(&out);
    OSTREL_RETURN_IF_ERROR(marshalValueTo(w, v));
    return out;
  });
}

ostrel::Status Term::MarshalJSONTo(JsonWriter& w) const {
  w.BeginObject();
  if (location_ && json::GetOptions().TermLocation) WriteLocation(w, json::GetOptions(), *location_);
  w.Key("type");
  w.String(ValueName(*value_));
  w.Key("value");
  // Each level adds its own kind name to the error. A failure inside an array therefore reads
  // "failed to marshal term of array: ", followed by the message of the inner term.
  if (auto st = marshalValueTo(w, *value_); !st) {
    return ostrel::Unexpected(ostrel::Errorf("failed to marshal term of %s: %w", ValueName(*value_), st.error()));
  }
  w.EndObject();
  return ostrel::OkStatus();
}

ostrel::Result<std::string> Term::MarshalJSON() const {
  return WithEngineRoom([&]() -> ostrel::Result<std::string> {
    std::string out;
    JsonWriter w(&out);
    OSTREL_RETURN_IF_ERROR(MarshalJSONTo(w));
    return out;
  });
}

// The pointers are followed without a test, so a body must hold no null expression.
ostrel::Status Body::MarshalJSONTo(JsonWriter& w) const {
  w.BeginArray();
  for (const ExprPtr& e : *this) OSTREL_RETURN_IF_ERROR(e->MarshalJSONTo(w));
  w.EndArray();
  return ostrel::OkStatus();
}

// "index" and "terms" are always written in a complete result, while "negated", "generated" and
// "with" appear only when they are set. There is no "type" member, and the template-string reader
// relies on that to tell an expression from a term.
ostrel::Status Expr::MarshalJSONTo(JsonWriter& w) const {
  const json::JsonNodeOptions opts = json::GetOptions();
  w.BeginObject();
  w.Key("index");
  w.Int(Index);
  if (Location && opts.ExprLocation) WriteLocation(w, opts, *Location);
  if (Negated) {
    w.Key("negated");
    w.Bool(true);
  }
  if (Generated) {
    w.Key("generated");
    w.Bool(true);
  }
  w.Key("terms");
  ostrel::Status st = ostrel::OkStatus();
  // The case numbers are positions in the ExprTerms variant: reordering its alternatives changes
  // which node a case writes. Position 1 is a list of terms and becomes a JSON array; the others
  // become an object. An expression with no terms set ends in the default branch and is an error.
  switch (Terms.index()) {
    case 1:
      st = WriteTerms(w, std::get<1>(Terms));
      break;
    case 2:
      st = std::get<2>(Terms)->MarshalJSONTo(w);
      break;
    case 3:
      st = std::get<3>(Terms)->MarshalJSONTo(w);
      break;
    case 4:
      st = std::get<4>(Terms)->MarshalJSONTo(w);
      break;
    case 5:
      st = std::get<5>(Terms)->MarshalJSONTo(w);
      break;
    case 6:
      st = std::get<6>(Terms)->MarshalJSONTo(w);
      break;
    case 7:
      st = std::get<7>(Terms)->MarshalJSONTo(w);
      break;
    default:
      return ostrel::Unexpected(ostrel::Errorf("unsupported expr terms type: %s", "<nil>"));
  }
  if (!st) return ostrel::Unexpected(ostrel::Errorf("failed to marshal expr terms: %w", st.error()));
  if (!With.empty()) {
    w.Key("with");
    w.BeginArray();
    for (const WithPtr& m : With) OSTREL_RETURN_IF_ERROR(m->MarshalJSONTo(w));
    w.EndArray();
  }
  w.EndObject();
  return ostrel::OkStatus();
}

ostrel::Status With::MarshalJSONTo(JsonWriter& w) const {
  w.BeginObject();
  w.Key("target");
  OSTREL_RETURN_IF_ERROR(WriteTermOrNull(w, Target));
  w.Key("value");
  OSTREL_RETURN_IF_ERROR(WriteTermOrNull(w, Value));
  if (Location && json::GetOptions().WithLocation) WriteLocation(w, json::GetOptions(), *Location);
  w.EndObject();
  return ostrel::OkStatus();
}

// Has no "type" member; the reader recognizes this node by "symbols".
ostrel::Status SomeDecl::MarshalJSONTo(JsonWriter& w) const {
  w.BeginObject();
  w.Key("symbols");
  OSTREL_RETURN_IF_ERROR(WriteTerms(w, Symbols));
  if (Location && json::GetOptions().SomeDeclLocation) WriteLocation(w, json::GetOptions(), *Location);
  w.EndObject();
  return ostrel::OkStatus();
}

// Has no "type" member; the reader recognizes this node by "domain", "value" and "body" together.
// An unset key is written as null, which the reader takes as no key.
ostrel::Status Every::MarshalJSONTo(JsonWriter& w) const {
  w.BeginObject();
  w.Key("key");
  OSTREL_RETURN_IF_ERROR(WriteTermOrNull(w, Key));
  w.Key("value");
  OSTREL_RETURN_IF_ERROR(WriteTermOrNull(w, Value));
  w.Key("domain");
  OSTREL_RETURN_IF_ERROR(WriteTermOrNull(w, Domain));
  w.Key("body");
  OSTREL_RETURN_IF_ERROR(Body.MarshalJSONTo(w));
  if (Location && json::GetOptions().EveryLocation) WriteLocation(w, json::GetOptions(), *Location);
  w.EndObject();
  return ostrel::OkStatus();
}

// The names "and" here and "or" below are the ones ReadExprTerms compares with, so writer and
// reader must change together.
ostrel::Status LogicalAnd::MarshalJSONTo(JsonWriter& w) const {
  return WriteLogical(w, *this, "and", json::GetOptions().LogicalAndLocation);
}

ostrel::Status LogicalOr::MarshalJSONTo(JsonWriter& w) const {
  return WriteLogical(w, *this, "or", json::GetOptions().LogicalOrLocation);
}

// Unlike the flags of the logical nodes, "explicit_body" is written when false as well. If the
// node is the value of a term, this whole object, with its own "type", sits inside the term's
// "value".
ostrel::Status Not::MarshalJSONTo(JsonWriter& w) const {
  w.BeginObject();
  w.Key("type");
  w.String("not");
  w.Key("body");
  OSTREL_RETURN_IF_ERROR(Body.MarshalJSONTo(w));
  w.Key("explicit_body");
  w.Bool(ExplicitBody);
  if (Location && json::GetOptions().NotLocation) WriteLocation(w, json::GetOptions(), *Location);
  w.EndObject();
  return ostrel::OkStatus();
}

ostrel::Result<std::string> Not::MarshalJSON() const {
  std::string out;
  JsonWriter w(&out);
  OSTREL_RETURN_IF_ERROR(MarshalJSONTo(w));
  return out;
}

template <ValueKind K>
ostrel::Status CollectionComprehension<K>::MarshalJSONTo(JsonWriter& w) const {
  return WriteComprehension(w, Term, Body);
}
// The template is defined in this source file, so these two instantiations supply the code that
// other source files link against.
template ostrel::Status ArrayComprehension::MarshalJSONTo(JsonWriter& w) const;
template ostrel::Status SetComprehension::MarshalJSONTo(JsonWriter& w) const;

ostrel::Status ObjectComprehension::MarshalJSONTo(JsonWriter& w) const {
  w.BeginObject();
  w.Key("key");
  OSTREL_RETURN_IF_ERROR(WriteTermOrNull(w, Key));
  w.Key("value");
  OSTREL_RETURN_IF_ERROR(WriteTermOrNull(w, Value));
  w.Key("body");
  OSTREL_RETURN_IF_ERROR(Body.MarshalJSONTo(w));
  w.EndObject();
  return ostrel::OkStatus();
}

ostrel::Status Call::MarshalJSONTo(JsonWriter& w) const { return WriteTerms(w, terms_.span()); }

ostrel::Status TemplateString::MarshalJSONTo(JsonWriter& w) const {
  w.BeginObject();
  w.Key("parts");
  w.BeginArray();
  // A part that is empty or holds a null pointer is skipped, so the written list can be shorter
  // than Parts. An expression and a term need no extra mark: the term's object has a "type" member
  // and the expression's does not.
  for (const TemplatePart& p : Parts) {
    if (const ExprPtr* e = std::get_if<ExprPtr>(&p); e != nullptr && *e) {
      OSTREL_RETURN_IF_ERROR((*e)->MarshalJSONTo(w));
    } else if (const TermPtr* t = std::get_if<TermPtr>(&p); t != nullptr && *t) {
      OSTREL_RETURN_IF_ERROR((*t)->MarshalJSONTo(w));
    }
  }
  w.EndArray();
  w.Key("multi_line");
  w.Bool(MultiLine);
  w.EndObject();
  return ostrel::OkStatus();
}

}  // namespace pexo::ast
