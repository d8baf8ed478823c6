/*
 * Builds the explanation text of an evaluation from its recorded events, and decodes the raw form
 * back into event records. NewTraceV1 picks one of two builders: one gives a JSON array of event
 * objects, the other an array of text lines. While building, nodes are borrowed from the evaluated
 * policy and needed only until the text is finished; decoded events own their nodes. The event
 * writer and reader must agree on the members, because the reader refuses an event that lacks one
 * it requires.
 */
#include "pexo/server/types/trace.h"

#include <algorithm>
#include <unordered_map>

#include "internal/core/format.h"
#include "internal/core/text.h"
#include "pexo/ast/json_read_internal.h"
#include "pexo/ast/module_json.h"
#include "pexo/util/json.h"

namespace pexo::server::types {

namespace {

using util::Native;

// Uses the aliasing constructor with an empty owner: the result points at p but counts and frees
// nothing, so p must outlive it.
template <class T>
std::shared_ptr<const T> Borrow(const T* p) {
  return std::shared_ptr<const T>(std::shared_ptr<const T>(), p);
}

std::string Lower(std::string s) { return ostrel::ASCIILower(s); }

ostrel::Result<std::string> newRawTraceV1(const std::vector<topdown::Event>& events) {
  std::string out;
  ast::JsonWriter w(&out);
  w.BeginArray();
  for (const topdown::Event& e : events) {
    TraceEventV1 t;
    t.Op = Lower(e.Op);
    t.QueryID = e.QueryID;
    t.ParentID = e.ParentID;
    t.Message = e.Message;
    // An event whose node pointer is null matches no branch, so its type stays empty and its node
    // is written as null.
    if (const auto* r = std::get_if<const ast::Rule*>(&e.Node); r != nullptr && *r != nullptr) {
      t.Type = "rule";
      t.Node = Borrow(*r);
    } else if (const auto* b = std::get_if<const ast::Body*>(&e.Node); b != nullptr && *b != nullptr) {
      t.Type = "body";
      t.Node = Borrow(*b);
    } else if (const auto* x = std::get_if<const ast::Expr*>(&e.Node); x != nullptr && *x != nullptr) {
      t.Type = "expr";
      t.Node = Borrow(*x);
    }
    // The evaluator's events carry no local-variable table, so the bindings stay empty.
    t.Locals = NewBindingsV1(ast::ValueMap());
    OSTREL_RETURN_IF_ERROR(t.MarshalJSONTo(w));
  }
  w.EndArray();
  return out;
}

// Newlines at both ends are trimmed before splitting, or the final line break would add an empty
// last line. Blank lines in between are kept: "a\n\nb\n" becomes ["a","","b"]. A trace without
// text gives [""], not an empty array.
ostrel::Result<std::string> newPrettyTraceV1(const std::vector<topdown::Event>& events) {
  std::string text = PrettyTraceWithLocations(events);
  size_t b = 0, e = text.size();
  while (b < e && text[b] == '\n') ++b;
  while (e > b && text[e - 1] == '\n') --e;
  std::string_view body(text.data() + b, e - b);
  std::string out;
  ast::JsonWriter w(&out);
  w.BeginArray();
  size_t pos = 0;
  while (true) {
    size_t nl = body.find('\n', pos);
    w.String(body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  w.EndArray();
  return out;
}

ostrel::Error TypeError(std::string_view member, const Native& got, std::string_view want) {
  return ostrel::Errorf("json: cannot unmarshal %s into TraceEventV1.%s of type %s", util::FormatTypeName(got), member,
                        want);
}

// A member of the decoded object; a missing one reads as empty input.
ostrel::Result<const Native*> Required(const util::NativeMap& m, std::string_view key) {
  const Native* v = m.Find(key);
  if (v == nullptr) return ostrel::Unexpected(util::ErrEOF());
  return v;
}

// A missing member is an error, but null succeeds and leaves *out as it was, so an event that is
// reused keeps its earlier value.
ostrel::Status Text(const util::NativeMap& m, std::string_view key, std::string* out) {
  OSTREL_ASSIGN_OR_RETURN(const Native* v, Required(m, key));
  if (v->is_null()) return ostrel::OkStatus();
  if (!v->is_string()) return ostrel::Unexpected(TypeError(key, *v, "string"));
  *out = v->text();
  return ostrel::OkStatus();
}

ostrel::Status Unsigned(const util::NativeMap& m, std::string_view key, uint64_t* out) {
  OSTREL_ASSIGN_OR_RETURN(const Native* v, Required(m, key));
  if (v->is_null()) return ostrel::OkStatus();
  // Digits are checked first because stoull alone would accept a sign and stop quietly at a dot or
  // exponent: "-1" would wrap round and "1.5" would read as 1.
  const bool digits = v->is_number() && !v->text().empty() &&
                      std::all_of(v->text().begin(), v->text().end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return ostrel::Unexpected(TypeError(key, *v, "uint64"));
  try {
    size_t used = 0;
    *out = std::stoull(v->text(), &used);
    if (used != v->text().size()) throw std::out_of_range("");
  } catch (...) {
    // Reached when the value does not fit; 18446744073709551616, one above the largest 64-bit
    // value, ends here as a type error.
    return ostrel::Unexpected(TypeError(key, *v, "uint64"));
  }
  return ostrel::OkStatus();
}

ostrel::Result<std::shared_ptr<const ast::Rule>> DecodeRule(const Native& node) {
  // The module reader is the one reader of rules: read the rule as the only rule of a module, which
  // then stays alive with it.
  std::string text = "{\"rules\":[";
  OSTREL_RETURN_IF_ERROR(util::AppendJSON(text, node));
  text += "]}";
  auto m = std::make_shared<ast::Module>();
  OSTREL_RETURN_IF_ERROR(ast::UnmarshalJSON(text, *m));
  if (m->Rules.empty()) return ostrel::Unexpected(ostrel::Error("ast: unable to unmarshal rule"));
  const ast::Rule* r = m->Rules.front().get();
  // Shares ownership of the whole module while pointing at the rule inside it, so the module is
  // freed when the last copy of this pointer goes.
  return std::shared_ptr<const ast::Rule>(m, r);
}

}  // namespace

BindingsV1 NewBindingsV1(const ast::ValueMap& locals) {
  BindingsV1 out;
  locals.Iter([&](const ast::ValuePtr& k, const ast::ValuePtr& v) {
    out.push_back(BindingV1{ast::NewTerm(k), ast::NewTerm(v)});
    // Returning false lets the iteration go on to the next entry.
    return false;
  });
  return out;
}

// An error part of the way through leaves an unfinished object in w, so the caller should drop the
// text. The type is written as stored and is not checked against the node.
ostrel::Status TraceEventV1::MarshalJSONTo(ast::JsonWriter& w) const {
  w.BeginObject();
  w.Key("op");
  w.String(Op);
  w.Key("query_id");
  OSTREL_RETURN_IF_ERROR(w.Number(std::to_string(QueryID)));
  w.Key("parent_id");
  OSTREL_RETURN_IF_ERROR(w.Number(std::to_string(ParentID)));
  w.Key("type");
  w.String(Type);
  w.Key("node");
  if (const auto* r = std::get_if<std::shared_ptr<const ast::Rule>>(&Node); r != nullptr && *r != nullptr) {
    OSTREL_RETURN_IF_ERROR(ast::MarshalJSONTo(w, **r));
  } else if (const auto* b = std::get_if<std::shared_ptr<const ast::Body>>(&Node); b != nullptr && *b != nullptr) {
    OSTREL_RETURN_IF_ERROR((*b)->MarshalJSONTo(w));
  } else if (const auto* x = std::get_if<std::shared_ptr<const ast::Expr>>(&Node); x != nullptr && *x != nullptr) {
    OSTREL_RETURN_IF_ERROR((*x)->MarshalJSONTo(w));
  } else {
    w.Null();
  }
  w.Key("locals");
  // The array is written even without bindings, since UnmarshalJSON requires the member.
  w.BeginArray();
  for (const BindingV1& b : Locals) {
    w.BeginObject();
    w.Key("key");
    if (b.Key) {
      OSTREL_RETURN_IF_ERROR(b.Key->MarshalJSONTo(w));
    } else {
      w.Null();
    }
    w.Key("value");
    if (b.Value) {
      OSTREL_RETURN_IF_ERROR(b.Value->MarshalJSONTo(w));
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndArray();
  if (!Message.empty()) {
    w.Key("message");
    w.String(Message);
  }
  w.EndObject();
  return ostrel::OkStatus();
}

// The type is read first because it decides how the node is decoded. Members are filled in place,
// so after an error the event holds a mix of new and old values.
ostrel::Status TraceEventV1::UnmarshalJSON(std::string_view bytes) {
  OSTREL_ASSIGN_OR_RETURN(Native doc, ast::detail::DecodeObject(bytes));
  const util::NativeMap& m = *doc.map();
  OSTREL_RETURN_IF_ERROR(Text(m, "type", &Type));
  OSTREL_RETURN_IF_ERROR(Text(m, "op", &Op));
  OSTREL_RETURN_IF_ERROR(Unsigned(m, "query_id", &QueryID));
  OSTREL_RETURN_IF_ERROR(Unsigned(m, "parent_id", &ParentID));
  // Clears a node left from an earlier use, since a type other than the three below assigns none.
  Node = std::monostate();
  ast::detail::JsonTermReader terms(ast::detail::JsonTermReader::Dialect::kTerm);
  if (Type == "body" || Type == "expr" || Type == "rule") {
    // The node is required only for these three types; an event without a node may leave the
    // member out.
    OSTREL_ASSIGN_OR_RETURN(const Native* node, Required(m, "node"));
    if (Type == "body") {
      if (node->list() == nullptr) return ostrel::Unexpected(ast::detail::BodyError());
      OSTREL_ASSIGN_OR_RETURN(ast::Body body, terms.unmarshalBody(*node->list()));
      Node = std::shared_ptr<const ast::Body>(std::make_shared<ast::Body>(std::move(body)));
    } else if (Type == "expr") {
      if (node->map() == nullptr) return ostrel::Unexpected(TypeError("node", *node, "expression"));
      auto e = std::make_shared<ast::Expr>();
      OSTREL_RETURN_IF_ERROR(terms.unmarshalExpr(*e, *node->map()));
      Node = std::shared_ptr<const ast::Expr>(std::move(e));
    } else {
      OSTREL_ASSIGN_OR_RETURN(Node, DecodeRule(*node));
    }
  }
  OSTREL_ASSIGN_OR_RETURN(const Native* locals, Required(m, "locals"));
  Locals.clear();
  if (!locals->is_null()) {
    if (locals->list() == nullptr) return ostrel::Unexpected(TypeError("locals", *locals, "list"));
    for (const Native& item : *locals->list()) {
      if (item.map() == nullptr) return ostrel::Unexpected(TypeError("locals", item, "binding"));
      BindingV1 b;
      // Handles both halves of the binding alike. A missing or null half leaves a null term, which
      // MarshalJSONTo writes as null again.
      for (auto [key, dst] : {std::pair{"key", &b.Key}, std::pair{"value", &b.Value}}) {
        const Native* t = item.map()->Find(key);
        if (t == nullptr || t->is_null()) continue;
        OSTREL_ASSIGN_OR_RETURN(*dst, terms.TermAt(t));
      }
      Locals.push_back(std::move(b));
    }
  }
  Message.clear();
  if (const Native* msg = m.Find("message"); msg != nullptr && !msg->is_null()) {
    if (!msg->is_string()) return ostrel::Unexpected(TypeError("message", *msg, "string"));
    Message = msg->text();
  }
  return ostrel::OkStatus();
}

// The list is cleared only once the text has decoded, and null counts as an empty trace. If an
// event is refused, the ones before it stay in *out.
ostrel::Status UnmarshalTraceV1Raw(std::string_view bytes, TraceV1Raw* out) {
  Native doc;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(bytes, &doc));
  out->clear();
  if (doc.is_null()) return ostrel::OkStatus();
  if (doc.list() == nullptr) {
    return ostrel::Unexpected(
        ostrel::Errorf("json: cannot unmarshal %s into TraceV1Raw of type list", util::FormatTypeName(doc)));
  }
  for (const Native& item : *doc.list()) {
    // The event reader takes text, so each decoded item is encoded again before it is passed on.
    // The fresh event per item keeps null members from picking up values of the one before.
    OSTREL_ASSIGN_OR_RETURN(std::string text, util::MarshalJSON(item));
    TraceEventV1 e;
    OSTREL_RETURN_IF_ERROR(e.UnmarshalJSON(text));
    out->push_back(std::move(e));
  }
  return ostrel::OkStatus();
}

// The finished text holds no pointers into the events or the policy, so both may go once this
// returns.
ostrel::Result<TraceV1> NewTraceV1(const std::vector<topdown::Event>& events, bool pretty) {
  OSTREL_ASSIGN_OR_RETURN(std::string json, pretty ? newPrettyTraceV1(events) : newRawTraceV1(events));
  return TraceV1{std::move(json)};
}

std::string PrettyTraceWithLocations(const std::vector<topdown::Event>& events) {
  std::string out;
  topdown::PrettyTraceWithLocation(out, events);
  return out;
}

}  // namespace pexo::server::types
