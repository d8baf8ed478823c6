// Editing documents by paths: json.remove and json.filter through one paths object, json.patch
// (the operations of JSON Patch) through an edit tree that shares every untouched part of the input.
#include "internal/core/format.h"
#include "pexo/topdown/builtins/edittree.h"
#include "pexo/topdown/builtins/values.h"

namespace pexo::topdown::builtins {
namespace {

using Path = std::vector<TermPtr>;

// Wraps a plain message. Complaints about an operand's type or a limit go through NewOperandErr,
// NewOperandTypeErr or NewBoundErr instead.
ostrel::Error Err(std::string text) { return ostrel::Error(std::move(text)); }

// A path operand: a string in pointer form (leading "/" optional, "~1" and "~0" unescaped), or an
// array of segments used as they are.
ostrel::Result<Path> ParsePath(const TermPtr& t) {
  // An empty string gives an empty path, while "/" gives one segment holding the empty string.
  // Segments cut from a string are always string terms, so "a/0" yields "a" and "0", never a
  // number.
  const ast::Value& v = *t->get();
  if (const auto* s = v.As<ast::StringValue>()) {
    std::string_view text = s->text();
    Path out;
    if (text.empty()) return out;
    // Every leading slash is dropped, so "/a/b" and "a/b" parse alike.
    size_t i = text.find_first_not_of('/');
    text = i == std::string_view::npos ? std::string_view() : text.substr(i);
    size_t start = 0;
    while (true) {
      size_t end = text.find('/', start);
      std::string piece(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      std::string un;
      // "~1" has to be decoded in a full pass before "~0". With "~01", this pass changes nothing
      // and the next yields "~1"; in the opposite order the text would become "~1" and then
      // wrongly "/".
      for (size_t j = 0; j < piece.size(); ++j) {
        if (piece[j] == '~' && j + 1 < piece.size() && piece[j + 1] == '1') {
          un += '/';
          ++j;
        } else {
          un += piece[j];
        }
      }
      std::string un2;
      for (size_t j = 0; j < un.size(); ++j) {
        if (un[j] == '~' && j + 1 < un.size() && un[j + 1] == '0') {
          un2 += '~';
          ++j;
        } else {
          un2 += un[j];
        }
      }
      out.push_back(ast::InternedTerm(std::string_view(un2)));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    return out;
  }
  if (const auto* a = v.As<ast::Array>()) return Path(a->Elems().begin(), a->Elems().end());
  // The operand number is fixed at 2 because the built-ins here take their paths or patches as the
  // second operand.
  return ostrel::Unexpected(
      NewOperandErr(2, "must be one of {set, array} containing string paths or array of path segments but got " +
                           std::string(ValueName(v))));
}

// No document the engine holds nests deeper than its JSON limit, so a longer path names nothing; it
// is refused so that the paths object stays within a bounded depth.
constexpr size_t kMaxPathSegments = 1000;

ostrel::Result<std::vector<Path>> JSONPaths(const TermPtr& t) {
  const ast::Value& v = *t->get();
  std::vector<TermPtr> elems;
  if (const auto* a = v.As<ast::Array>()) {
    elems.assign(a->Elems().begin(), a->Elems().end());
  } else if (const auto* s = v.As<ast::Set>()) {
    for (const ast::SetMember& m : s->Slice()) elems.push_back(m.term);
  } else {
    return ostrel::Unexpected(NewOperandTypeErr(2, v, {"set", "array"}));
  }
  std::vector<Path> out;
  out.reserve(elems.size());
  for (const TermPtr& e : elems) {
    OSTREL_ASSIGN_OR_RETURN(Path p, ParsePath(e));
    // A path of exactly 1000 segments passes and 1001 fails. PathNode::ToObject and RemoveFilter
    // recurse once per segment, so this bound also limits their stack use.
    if (p.size() > kMaxPathSegments) {
      return ostrel::Unexpected(NewBoundErr("path of " + std::to_string(p.size()) + " segments exceeds the limit of " +
                                            std::to_string(kMaxPathSegments)));
    }
    out.push_back(std::move(p));
  }
  return out;
}

// The working form of a paths object: a null leaf names a whole part, an inner node names parts of
// its children. The shortest of overlapping paths wins.
struct PathNode {
  struct Less {
    // Orders by term value rather than by pointer, so equal segments from separate paths land on
    // the same node.
    bool operator()(const TermPtr& a, const TermPtr& b) const { return ast::Compare(a.get(), b.get()) < 0; }
  };
  bool leaf = false;
  std::map<TermPtr, PathNode, Less> kids;

  void Add(const Path& p) {
    // An empty path would name the whole document; it is ignored, so the root never becomes a
    // leaf.
    if (p.empty()) return;
    PathNode* n = this;
    for (size_t i = 0; i + 1 < p.size(); ++i) {
      n = &n->kids[p[i]];
      // A shorter path already covers this one: after "a", adding "a/b" stops here and changes
      // nothing.
      if (n->leaf) return;
    }
    PathNode& last = n->kids[p.back()];
    last.leaf = true;
    // Handles the opposite order: after "a/b", adding "a" turns the node into a leaf and drops
    // "b". The outcome therefore doesn't depend on the order of the paths, and duplicates are
    // harmless.
    last.kids.clear();
  }

  // Paths "a/b" and "c" become {"a": {"b": null}, "c": null}. The result is an object even with no
  // paths, which Filter relies on when it dereferences the cast without a check.
  TermPtr ToObject() const {
    ast::Rc<ast::StrictObject> o = ast::NewObjectWithCapacity(kids.size());
    for (const auto& [k, n] : kids) o->Insert(k, n.leaf ? ast::InternedNullTerm() : n.ToObject());
    return ast::NewTerm(o);
  }
};

ostrel::Result<TermPtr> PathsObject(const TermPtr& t) {
  OSTREL_ASSIGN_OR_RETURN(std::vector<Path> paths, JSONPaths(t));
  PathNode root;
  for (const Path& p : paths) root.Add(p);
  return root.ToObject();
}

// The value without the parts that `filter` names; nullptr when the value itself is removed.
ostrel::Result<TermPtr> RemoveFilter(const TermPtr& value, const TermPtr& filter) {
  // Walks value and filter together. No filter entry means no path reaches this part, so the same
  // term is returned uncopied; a null entry removes it. With filter {"a": {"b": null}}, the value
  // {"a": {"b": 1, "c": 2}} becomes {"a": {"c": 2}}.
  if (!filter) return value;
  const ast::Value& f = *filter->get();
  if ((f.As<ast::Null>() != nullptr)) return TermPtr();
  const auto* g = f.As<ast::Object>();
  if (g == nullptr) return value;
  const ast::Value& v = *value->get();
  if (const auto* a = v.As<ast::Array>()) {
    std::vector<TermPtr> out;
    out.reserve(a->Len());
    for (size_t i = 0; i < a->Len(); ++i) {
      // Elements are looked up by their index in the input array, so removals don't shift later
      // ones: paths "0" and "1" on [7, 8, 9] leave [9].
      OSTREL_ASSIGN_OR_RETURN(TermPtr r, RemoveFilter(a->Elem(i), g->Get(*ast::InternedIntegerString(int64_t(i)))));
      if (r) out.push_back(r);
    }
    return ast::ArrayTerm(ast::TermList(ast::TermSpan(out.data(), out.size())));
  }
  if (const auto* o = v.As<ast::Object>()) {
    ast::Rc<ast::StrictObject> out = ast::NewObjectWithCapacity(o->Len());
    ostrel::Status st = o->Iter([&](const TermPtr& k, const TermPtr& x) -> Status {
      OSTREL_ASSIGN_OR_RETURN(TermPtr r, RemoveFilter(x, g->Get(*k)));
      if (r) out->Insert(k, r);
      return ostrel::OkStatus();
    });
    if (!st) return ostrel::Unexpected(st.error());
    return ast::NewTerm(out);
  }
  if (const auto* s = v.As<ast::Set>()) {
    std::vector<TermPtr> out;
    for (const ast::SetMember& m : s->Slice()) {
      // A set member is its own path segment. The set is built anew from the results, since a
      // member edited inside may now equal another.
      OSTREL_ASSIGN_OR_RETURN(TermPtr r, RemoveFilter(m.term, g->Get(*m.term)));
      if (r) out.push_back(r);
    }
    return ast::NewTerm(ast::Set::New(ast::TermSpan(out.data(), out.size())));
  }
  // Reached when a path continues below a scalar. It names nothing there, so "a/b" leaves {"a": 1}
  // unchanged.
  if ((v.As<ast::Null>() != nullptr) || (v.As<ast::Boolean>() != nullptr) || (v.As<ast::Number>() != nullptr) ||
      (v.As<ast::StringValue>() != nullptr))
    return value;
  return ostrel::Unexpected(Err("invalid value type " + std::string(ValueName(v))));
}

Status Remove(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_RETURN_IF_ERROR(ObjectOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(TermPtr filter, PathsObject(ops[1]));
  OSTREL_ASSIGN_OR_RETURN(TermPtr r, RemoveFilter(ops[0], filter));
  // Returning without calling iter means success with no result.
  if (!r) return ostrel::OkStatus();
  return iter(r);
}

Status Filter(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(const ast::Object* obj, ObjectOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(TermPtr filter, PathsObject(ops[1]));
  OSTREL_ASSIGN_OR_RETURN(ast::Rc<ast::Object> out, obj->Filter(*filter->get()->As<ast::Object>()));
  return iter(ast::NewTerm(out));
}

struct PatchKeys {
  TermPtr op = ast::InternedTerm("op");
  TermPtr path = ast::InternedTerm("path");
  TermPtr from = ast::InternedTerm("from");
  TermPtr value = ast::InternedTerm("value");
};

// Built once on first use, with thread-safe initialisation, then shared by all patches.
const PatchKeys& Keys() {
  static const PatchKeys k;
  return k;
}

ostrel::Status ApplyPatch(EditTree& tree, const ast::Object& op) {
  const PatchKeys& K = Keys();
  TermPtr pathT = op.Get(*K.path);
  if (!pathT) return ostrel::Unexpected(Err("missing required attribute 'path'"));
  TermPtr opT = op.Get(*K.op);
  if (!opT) return ostrel::Unexpected(Err("missing required attribute 'op'"));
  const auto* opS = opT->get()->As<ast::StringValue>();
  if (opS == nullptr) {
    return ostrel::Unexpected(Err("attribute 'op' must be a string but found: " + std::string(ValueName(*opT->get()))));
  }
  OSTREL_ASSIGN_OR_RETURN(Path path, ParsePath(pathT));
  std::string_view name = opS->text();
  // A null pointer here means the attribute is absent. An explicit JSON null is a real term, so it
  // passes the checks for a missing "value".
  TermPtr value = op.Get(*K.value);
  auto missing = [](std::string_view attr) {
    return ostrel::Unexpected(Err("missing required attribute '" + std::string(attr) + "'"));
  };
  if (name == "add") {
    if (!value) return missing("value");
    OSTREL_RETURN_IF_ERROR(tree.InsertAtPath(path, value));
    return ostrel::OkStatus();
  }
  if (name == "remove") {
    OSTREL_RETURN_IF_ERROR(tree.DeleteAtPath(path));
    return ostrel::OkStatus();
  }
  if (name == "replace") {
    // Deleting first lets the insert take the vacated place: replacing index 1 of [1, 2, 3] with 9
    // goes through [1, 3] to [1, 9, 3]. An error from the delete is reported ahead of a missing
    // "value".
    OSTREL_RETURN_IF_ERROR(tree.DeleteAtPath(path));
    if (!value) return missing("value");
    OSTREL_RETURN_IF_ERROR(tree.InsertAtPath(path, value));
    return ostrel::OkStatus();
  }
  if (name == "move" || name == "copy") {
    TermPtr fromT = op.Get(*K.from);
    if (!fromT) return missing("from");
    OSTREL_ASSIGN_OR_RETURN(Path from, ParsePath(fromT));
    // The source must be rendered before a move deletes it. The target path is then applied to the
    // tree after the deletion, so array indexes in it count without the moved element.
    OSTREL_ASSIGN_OR_RETURN(TermPtr v, tree.RenderAtPath(from));
    if (name == "move") OSTREL_RETURN_IF_ERROR(tree.DeleteAtPath(from));
    OSTREL_RETURN_IF_ERROR(tree.InsertAtPath(path, v));
    return ostrel::OkStatus();
  }
  if (name == "test") {
    OSTREL_ASSIGN_OR_RETURN(TermPtr c, tree.RenderAtPath(path));
    if (!value) return missing("value");
    // A path that renders to nothing fails the test just as an unequal value does, and the error
    // ends the whole patch.
    if (!c || !ast::ValueEqual(*c->get(), *value->get())) {
      return ostrel::Unexpected(Err(ostrel::Format("value from EditTree != patch value.\n\nExpected: %s\n\nFound: %s",
                                                   value->String(), c ? c->String() : "<undefined>")));
    }
    return ostrel::OkStatus();
  }
  return ostrel::Unexpected(Err("unrecognized op: '" + std::string(name) + "'"));
}

Status Patch(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(const ast::Array* patches, ArrayOperand(*ops[1]->get(), 2));
  // The handle must outlive the reference taken from it. All operations edit this one tree in
  // order, so each sees the effects of those before it; the first error returns before iter is
  // called, so no partly patched document is delivered.
  EditTreeHandle root = EditTreeFromPool(ops[0]);
  EditTree& tree = *root;
  for (const TermPtr& p : patches->Elems()) {
    const auto* op = p->get()->As<ast::Object>();
    if (op == nullptr) {
      return Fail(Err("must be an array of JSON-Patch objects, but at least one element is not an object"));
    }
    OSTREL_RETURN_IF_ERROR(ApplyPatch(tree, *op));
  }
  OSTREL_ASSIGN_OR_RETURN(TermPtr out, tree.Render());
  if (!out) return ostrel::OkStatus();
  return iter(out);
}

}  // namespace

void RegisterJSONEditBuiltins() {
  // Runs at registration, before any json.patch call can reach Keys().
  ast::InternStringTerm({"op", "path", "from", "value", "add", "remove", "replace", "move", "copy", "test"});
  RegisterBuiltinFunc("json.filter", Filter);
  RegisterBuiltinFunc("json.remove", Remove);
  RegisterBuiltinFunc("json.patch", Patch);
}

}  // namespace pexo::topdown::builtins
