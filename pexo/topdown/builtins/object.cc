// Object built-ins: recursive union of two or many objects, removing and keeping keys, lookup by key
// or path, and the key set. Operands are never changed; a result equal to an operand is its term.
#include <map>

#include "pexo/topdown/builtins/values.h"

namespace pexo::topdown::builtins {
namespace {

const ast::Object* ObjectOf(const TermPtr& t) { return t->get()->As<ast::Object>(); }

// The value rule of object.union for a key both sides hold: objects merge recursively, otherwise the
// right side wins.
std::pair<TermPtr, bool> MergeOverwrite(const TermPtr& x, const TermPtr& y) {
  const ast::Object* ox = ObjectOf(x);
  const ast::Object* oy = ObjectOf(y);
  if (ox == nullptr || oy == nullptr) return {y, false};
  return {ast::NewTerm(ox->MergeWith(*oy, [](const TermPtr& l, const TermPtr& r) { return MergeOverwrite(l, r); })),
          false};
}

Status Union(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(const ast::Object* a, ObjectOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(const ast::Object* b, ObjectOperand(*ops[1]->get(), 2));
  if (a->Len() == 0) return iter(ops[1]);
  if (b->Len() == 0 || ast::Compare(ops[0]->get(), ops[1]->get()) == 0) return iter(ops[0]);
  return iter(ast::NewTerm(a->MergeWith(*b, [](const TermPtr& l, const TermPtr& r) { return MergeOverwrite(l, r); })));
}

// The working tree of object.union_n: an object node holds its members by key, any other value is a
// leaf. Built by the call alone and turned into terms once at the end, so no shared term changes.
struct MergeNode {
  struct Less {
    bool operator()(const TermPtr& a, const TermPtr& b) const { return ast::Compare(a.get(), b.get()) < 0; }
  };
  TermPtr leaf;  // set for a non-object value
  bool frozen = false;
  std::map<TermPtr, MergeNode, Less> kids;

  static MergeNode From(const TermPtr& v) {
    MergeNode n;
    const ast::Object* o = ObjectOf(v);
    if (o == nullptr) {
      n.leaf = v;
      return n;
    }
    o->Foreach([&](const TermPtr& k, const TermPtr& x) { n.kids.emplace(k, From(x)); });
    return n;
  }

  // Merges an earlier operand's object into this node: keys present come from later operands and win;
  // a non-object on either side freezes the present value, so no earlier object merges into it.
  void MergeEarlier(const ast::Object& src) {
    src.Foreach([&](const TermPtr& k, const TermPtr& v) {
      auto it = kids.find(k);
      if (it == kids.end()) {
        kids.emplace(k, From(v));
        return;
      }
      MergeNode& e = it->second;
      if (e.leaf || ObjectOf(v) == nullptr) {
        e.frozen = true;
        return;
      }
      if (!e.frozen) e.MergeEarlier(*ObjectOf(v));
    });
  }

  TermPtr Render() const {
    if (leaf) return leaf;
    ast::Rc<ast::StrictObject> out = ast::NewObjectWithCapacity(kids.size());
    for (const auto& [k, n] : kids) out->Insert(k, n.Render());
    return ast::NewTerm(out);
  }
};

Status UnionN(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(const ast::Array* arr, ArrayOperand(*ops[0]->get(), 1));
  for (const TermPtr& e : arr->Elems()) {
    if (ObjectOf(e) == nullptr) return Fail(NewOperandElementErr(1, *arr, *e->get(), {"object"}));
  }
  if (arr->Len() == 0) return iter(ast::NewTerm(ast::InternedEmptyObject()));
  if (arr->Len() == 1) return iter(arr->Elem(0));
  MergeNode root;
  for (size_t i = arr->Len(); i-- > 0;) {
    const ast::Object* o = ObjectOf(arr->Elem(i));
    if (o->Len() > 0) root.MergeEarlier(*o);
  }
  return iter(root.Render());
}

// The key operand of object.remove and object.filter as a set of keys.
ostrel::Result<ast::Rc<ast::Set>> KeysParam(const TermPtr& t) {
  const ast::Value& v = *t->get();
  if (const auto* a = v.As<ast::Array>()) return ast::Set::New(a->span());
  if (const auto* s = v.As<ast::Set>()) return ast::Rc<ast::Set>::Share(const_cast<ast::Set*>(s));
  if (const auto* o = v.As<ast::Object>()) {
    std::vector<TermPtr> keys = o->Keys();
    return ast::Set::New(ast::TermSpan(keys.data(), keys.size()));
  }
  return ostrel::Unexpected(NewOperandTypeErr(2, v, {"object", "set", "array"}));
}

Status Remove(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(const ast::Object* obj, ObjectOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(ast::Rc<ast::Set> keys, KeysParam(ops[1]));
  ast::Rc<ast::StrictObject> out = ast::NewObjectWithCapacity(obj->Len());
  obj->Foreach([&](const TermPtr& k, const TermPtr& v) {
    if (!keys->Contains(*k)) out->Insert(k, v);
  });
  return iter(ast::NewTerm(out));
}

Status Filter(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(const ast::Object* obj, ObjectOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(ast::Rc<ast::Set> keys, KeysParam(ops[1]));
  ast::Rc<ast::StrictObject> filter = ast::NewObjectWithCapacity(keys->Len());
  for (const ast::SetMember& m : keys->Slice()) filter->Insert(m.term, ast::InternedNullTerm());
  OSTREL_ASSIGN_OR_RETURN(ast::Rc<ast::Object> out, obj->Filter(*filter));
  return iter(ast::NewTerm(out));
}

Status Get(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(const ast::Object* obj, ObjectOperand(*ops[0]->get(), 1));
  if (const auto* path = ops[1]->get()->As<ast::Array>()) {
    TermPtr cur = ops[0];
    for (const TermPtr& seg : path->Elems()) {
      cur = cur->Get(seg);
      if (!cur) return iter(ops[2]);
    }
    return iter(cur);
  }
  TermPtr v = obj->Get(*ops[1]);
  return iter(v ? v : ops[2]);
}

Status Keys(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(const ast::Object* obj, ObjectOperand(*ops[0]->get(), 1));
  if (obj->Len() == 0) return iter(ast::NewTerm(ast::EmptySet()));
  std::vector<TermPtr> keys = obj->Keys();
  return iter(ast::NewTerm(ast::Set::New(ast::TermSpan(keys.data(), keys.size()))));
}

}  // namespace

void RegisterObjectBuiltins() {
  RegisterBuiltinFunc("object.union", Union);
  RegisterBuiltinFunc("object.union_n", UnionN);
  RegisterBuiltinFunc("object.remove", Remove);
  RegisterBuiltinFunc("object.filter", Filter);
  RegisterBuiltinFunc("object.get", Get);
  RegisterBuiltinFunc("object.keys", Keys);
}

}  // namespace pexo::topdown::builtins
