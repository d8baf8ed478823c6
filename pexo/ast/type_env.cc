/*
 * Records static types in trees keyed by reference terms and answers type lookups through a chain
 * of scopes. Writes go through PutOne, Put or Insert on a tree's root node, which raises the
 * version that Stamp later collects along the chain. Lookups start at GetByValue, which builds
 * types for literals and collections, searches the chain for variables, and hands references to
 * GetByRef. GetByRef walks the tree of one scope as far as its nodes reach, then either selects
 * the remaining terms from the type found or restarts the whole reference in the enclosing scope.
 * Merging builds new types instead of editing recorded ones.
 */
#include "pexo/ast/type_env.h"

#include <algorithm>
#include <utility>

#include "pexo/ast/check.h"
#include "pexo/ast/check_internal.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/object.h"
#include "pexo/ast/ref.h"
#include "pexo/ast/scalars.h"
#include "pexo/ast/set.h"
#include "pexo/ast/template_string.h"
#include "pexo/ast/term.h"
#include "pexo/types/types.h"

namespace pexo::ast {

using detail::AsObject;
using detail::Cast;
using detail::IsKind;
using detail::UnwrapRecursive;
using types::TypeKind;
using types::TypePtr;

namespace {

// Children beyond this many are found through the hash index.
constexpr size_t kIndexThreshold = 8;

// The object `obj` with the type t recorded at `path` below it: only its dynamic part widens.
TypePtr insertIntoObject(const std::shared_ptr<const types::Object>& obj, std::span<const ValuePtr> path,
                         const TypePtr& t, const TypeEnv& env) {
  // With no steps left the object comes back unchanged and t is dropped, so callers pass a path of
  // at least one term for t to have an effect.
  if (path.empty()) return obj;
  TypePtr k = env.GetByValue(*path[0]);
  TypePtr v = t;
  // The remaining steps become nested objects grown from an empty one: two string keys and a
  // number give object[string: object[string: number]].
  if (path.size() > 1) v = insertIntoObject(types::NewObject({}, nullptr), path.subspan(1), t, env);
  types::DynamicPropertyPtr dyn;
  // An existing dynamic part is widened, not replaced: object[string: boolean] with a number added
  // under a string key becomes object[string: any<boolean, number>].
  if (const auto& old = obj->DynamicProperties()) {
    dyn = types::NewDynamicProperty(types::Or(old->Key, k), types::Or(old->Value, v));
  } else {
    dyn = types::NewDynamicProperty(k, v);
  }
  return types::NewObject(obj->StaticProperties(), std::move(dyn));
}

TypePtr mergeTypesDepth(TypePtr a, TypePtr b, int depth) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  a = UnwrapRecursive(a);
  b = UnwrapRecursive(b);
  // Unwrapping can itself leave nothing, so the null checks are repeated before the kinds are
  // inspected.
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  // Recursive types may be cyclic. Past this depth the merge settles for a plain union, which ends
  // the recursion.
  if (depth > detail::kMaxTypeDepth) return types::Or(a, b);
  if (auto ao = AsObject(a)) {
    if (auto bo = AsObject(b); bo != nullptr && ao->Len() == 0 && bo->Len() == 0) {
      // Without static properties or a dynamic part, an object type adds nothing to the merge, so
      // the other operand stands for both.
      if (ao->DynamicProperties() == nullptr) return b;
      if (bo->DynamicProperties() == nullptr) return a;
      return types::NewObject(
          {}, types::NewDynamicProperty(
                  types::Or(ao->DynamicProperties()->Key, bo->DynamicProperties()->Key),
                  mergeTypesDepth(ao->DynamicProperties()->Value, bo->DynamicProperties()->Value, depth + 1)));
    }
    if (auto bu = detail::AsAny(b); bu != nullptr && ao->Len() == 0 && ao->DynamicProperties() != nullptr) {
      // The first member object with only a dynamic part is widened by a's. The union is rebuilt
      // around a new member: the union and its members may be held elsewhere and read concurrently.
      const auto& members = bu->Members();
      for (size_t i = 0; i < members.size(); ++i) {
        auto m = AsObject(members[i]);
        // Members with static properties, or with no dynamic part, are passed over. If none
        // qualifies, control drops to the plain union at the end.
        if (m == nullptr || m->Len() != 0 || m->DynamicProperties() == nullptr) continue;
        std::vector<TypePtr> widened = members;
        widened[i] = types::NewObject(
            {}, types::NewDynamicProperty(types::Or(m->DynamicProperties()->Key, ao->DynamicProperties()->Key),
                                          types::Or(m->DynamicProperties()->Value, ao->DynamicProperties()->Value)));
        // Merging object[number: boolean] into any<object[string: number], number> gives
        // any<number, object[any<number, string>: any<boolean, number>]>.
        return types::NewAny(std::move(widened));
      }
    }
  } else if (auto as = detail::AsSet(a)) {
    if (auto bs = detail::AsSet(b)) return types::NewSet(types::Or(as->Of(), bs->Of()));
  } else if (IsKind(a, TypeKind::kAny) && !IsKind(b, TypeKind::kAny)) {
    // Swapping puts the union second, where the object case above looks for it. Since b is not a
    // union here, the swapped call cannot swap again.
    return mergeTypesDepth(b, a, depth + 1);
  }
  return types::Or(a, b);
}

void collectLeafs(const TypeTreeNode& n, std::vector<ValuePtr>& path,
                  std::vector<std::pair<std::vector<ValuePtr>, TypePtr>>& out) {
  // `path` is one stack shared by the whole walk. The pop at the end must match this push, or
  // later siblings would get wrong paths; each leaf stores its own copy.
  path.push_back(n.Key());
  if (n.Leaf()) {
    out.emplace_back(path, n.Value());
  } else {
    for (const auto& c : n.Children()) collectLeafs(*c, path, out);
  }
  path.pop_back();
}

}  // namespace

// TypeTreeNode.

const TypeTreeNode* TypeTreeNode::Child(const ast::Value& key) const {
  // The size must be tested before `index_` is touched: the index is null until the node outgrows
  // the threshold.
  if (children_.size() <= kIndexThreshold) {
    for (const auto& c : children_) {
      if (ValueEqual(*c->key_, key)) return c.get();
    }
    return nullptr;
  }
  auto [lo, hi] = index_->equal_range(key.Hash());
  for (auto it = lo; it != hi; ++it) {
    const auto& c = children_[it->second];
    // Different keys can share a hash, so equality is still checked for each candidate.
    if (ValueEqual(*c->key_, key)) return c.get();
  }
  return nullptr;
}

TypeTreeNode* TypeTreeNode::MutableChild(const ast::Value& key) {
  return const_cast<TypeTreeNode*>(std::as_const(*this).Child(key));
}

TypeTreeNode& TypeTreeNode::ChildOrNew(const ValuePtr& key) {
  if (TypeTreeNode* c = MutableChild(*key)) return *c;
  // Nodes are held by pointer, so references to existing children stay valid when this vector
  // grows.
  children_.push_back(std::make_unique<TypeTreeNode>(key));
  // The ninth child triggers an index over all nine; later ones add just their own entry. Stored
  // positions stay right because children are appended and not removed or reordered.
  if (children_.size() == kIndexThreshold + 1) {
    index_ = std::make_unique<std::unordered_multimap<int64_t, size_t>>();
    for (size_t i = 0; i < children_.size(); ++i) index_->emplace(children_[i]->key_->Hash(), i);
  } else if (children_.size() > kIndexThreshold + 1) {
    index_->emplace(key->Hash(), children_.size() - 1);
  }
  return *children_.back();
}

TypePtr TypeTreeNode::Get(std::span<const ValuePtr> path) const {
  const TypeTreeNode* cur = this;
  for (const ValuePtr& k : path) {
    cur = cur->Child(*k);
    if (cur == nullptr) return nullptr;
  }
  // Null here means the node exists but has no type, which a caller cannot tell from a missed
  // step.
  return cur->value_;
}

void TypeTreeNode::PutOne(const ValuePtr& key, TypePtr t) {
  ++version_;
  ChildOrNew(key).value_ = std::move(t);
}

void TypeTreeNode::Put(std::span<const ValuePtr> path, TypePtr t) {
  // The count rises on the node the call is made on, not on the descendants it changes. Writing
  // through a lower node would therefore go unnoticed by a check that reads the root's version.
  ++version_;
  TypeTreeNode* cur = this;
  for (const ValuePtr& k : path) cur = &cur->ChildOrNew(k);
  cur->value_ = std::move(t);
}

void TypeTreeNode::Insert(std::span<const ValuePtr> path, TypePtr t, const TypeEnv& env) {
  ++version_;
  TypeTreeNode* cur = this;
  for (size_t i = 0; i < path.size(); ++i) {
    TypeTreeNode* child = cur->MutableChild(*path[i]);
    if (child == nullptr) {
      child = &cur->ChildOrNew(path[i]);
    } else if (child->value_ != nullptr && i + 1 < path.size()) {
      if (auto obj = AsObject(UnwrapRecursive(child->value_))) {
        child->value_ = insertIntoObject(obj, path.subspan(i + 1), t, env);
      }
    }
    cur = child;
  }
  cur->value_ = mergeTypes(cur->value_, t);
  // An object type placed above existing leaves must also cover them: object[string: boolean] over
  // a leaf q of type number becomes object[string: any<boolean, number>]. The leaf nodes stay, so
  // a lookup of q still gives number.
  if (AsObject(UnwrapRecursive(t)) != nullptr && !cur->children_.empty()) {
    if (auto obj = AsObject(UnwrapRecursive(cur->value_))) {
      TypePtr merged = obj;
      for (const auto& [leaf_path, leaf_type] : cur->Leafs()) {
        merged = insertIntoObject(AsObject(merged), leaf_path, leaf_type, env);
      }
      cur->value_ = std::move(merged);
    }
  }
}

std::vector<std::pair<std::vector<ValuePtr>, TypePtr>> TypeTreeNode::Leafs() const {
  std::vector<std::pair<std::vector<ValuePtr>, TypePtr>> out;
  std::vector<ValuePtr> path;
  for (const auto& c : children_) collectLeafs(*c, path, out);
  return out;
}

std::string TypeTreeNode::String() const {
  std::string out = key_ != nullptr ? key_->String() : "-";
  if (value_ != nullptr) out += ": " + value_->String();
  for (const auto& c : children_) {
    std::string child = c->String();
    out += "\n\t+ ";
    for (char ch : child) {
      out += ch;
      // Indenting after every newline of the child's text shifts its nested lines too, one tab per
      // level.
      if (ch == '\n') out += '\t';
    }
  }
  return out;
}

// TypeEnv.

std::shared_ptr<TypeEnv> TypeEnv::NewRoot(std::shared_ptr<const TypeChecker> prototype) {
  std::shared_ptr<TypeEnv> env(new TypeEnv);
  env->tree_ = std::make_shared<TypeTreeNode>();
  // References and variables share one tree here, so binding a variable also raises the version
  // that Stamp reads.
  env->vars_ = env->tree_;
  env->prototype_ = std::move(prototype);
  return env;
}

std::shared_ptr<TypeEnv> TypeEnv::Wrap(std::shared_ptr<const TypeEnv> next,
                                       std::shared_ptr<const TypeChecker> prototype) {
  std::shared_ptr<TypeEnv> env(new TypeEnv);
  env->tree_ = std::make_shared<TypeTreeNode>();
  env->vars_ = env->tree_;
  env->next_ = std::move(next);
  env->prototype_ = std::move(prototype);
  return env;
}

std::shared_ptr<TypeEnv> TypeEnv::WrapWith(std::shared_ptr<const TypeEnv> next, std::shared_ptr<TypeTreeNode> tree) {
  std::shared_ptr<TypeEnv> env(new TypeEnv);
  env->tree_ = std::move(tree);
  env->vars_ = next->vars_;
  env->prototype_ = next->prototype_;
  // `next` is moved last because the two lines above still read through it.
  env->next_ = std::move(next);
  return env;
}

void TypeEnv::Retain(const TypePtr& t) {
  // The set filters repeats by address. Its raw pointers stay valid because `retained_` owns the
  // same types.
  if (t != nullptr && retained_set_.insert(t.get()).second) retained_.push_back(t);
}

std::vector<uint64_t> TypeEnv::Stamp() const {
  std::vector<uint64_t> out;
  // Innermost scope first. Variable bindings are covered as well, since `vars_` is the `tree_` of
  // this scope or of an enclosing one.
  for (const TypeEnv* e = this; e != nullptr; e = e->next_.get()) out.push_back(e->tree_->version());
  return out;
}

TypePtr TypeEnv::GetByValue(const ast::Value& v) const { return GetByValueDepth(v, 0); }

TypePtr TypeEnv::GetByValueDepth(const ast::Value& v, int depth) const {
  if (depth > detail::kMaxValueDepth) return nullptr;
  switch (v.kind()) {
    case ValueKind::kNull:
      return types::NullType();
    case ValueKind::kBoolean:
      return types::BooleanType();
    case ValueKind::kNumber:
      return types::NumberType();
    case ValueKind::kString:
    case ValueKind::kTemplateString:
      return types::StringType();
    case ValueKind::kVar:
      for (const TypeEnv* e = this; e != nullptr; e = e->next_.get()) {
        // The innermost scope that has a node for the variable decides, even if that node holds no
        // type; outer scopes are then not asked.
        if (const TypeTreeNode* c = e->tree_->Child(v)) return c->Value();
      }
      return nullptr;
    case ValueKind::kRef:
      return GetByRef(static_cast<const Ref&>(v));
    case ValueKind::kArray: {
      const auto& arr = static_cast<const Array&>(v);
      std::vector<TypePtr> elems;
      elems.reserve(arr.Len());
      // An element without a type still takes its slot as null, so positions in the tuple type
      // match the array.
      arr.Foreach([&](const TermPtr& t) { elems.push_back(GetByValueDepth(*t->get(), depth + 1)); });
      return types::NewArray(std::move(elems), nullptr);
    }
    case ValueKind::kObject:
    case ValueKind::kLazyObject: {
      const StrictObject& obj = static_cast<const Object&>(v).Strict();
      std::vector<types::StaticProperty> props;
      types::DynamicPropertyPtr dyn;
      for (const ObjectEntry& e : obj.sortedKeys()) {
        TypePtr value_type = GetByValueDepth(*e.value->get(), depth + 1);
        // Constant keys with a JSON form become static properties; others go to the dynamic part.
        // With x a string, {"a": 1, x: "s"} is object<a: number>[string: string].
        if (IsConstant(*e.key->get())) {
          if (auto json = JSON(*e.key->get())) {
            props.push_back(types::NewStaticProperty(*std::move(json), std::move(value_type)));
            continue;
          }
        }
        dyn = types::NewDynamicProperty(GetByValueDepth(*e.key->get(), depth + 1), std::move(value_type));
      }
      return types::NewObject(std::move(props), std::move(dyn));
    }
    case ValueKind::kSet: {
      // Stays null for an empty set, which yields a set type with no element type.
      TypePtr of;
      static_cast<const Set&>(v).Foreach(
          [&](const TermPtr& t) { of = types::Or(of, GetByValueDepth(*t->get(), depth + 1)); });
      return types::NewSet(std::move(of));
    }
    case ValueKind::kArrayComprehension:
    case ValueKind::kSetComprehension:
    case ValueKind::kObjectComprehension: {
      // The body is checked by a checker with this environment's settings; the check is remembered
      // here while the environment does not change.
      if (prototype_ == nullptr) return nullptr;
      // shared_from_this needs this environment to be owned by a shared_ptr, as those from
      // NewRoot, Wrap and WrapWith are.
      std::shared_ptr<const ComprehensionCheck> check = prototype_->CheckComprehension(shared_from_this(), v);
      return check != nullptr ? check->type : nullptr;
    }
    default:
      return nullptr;  // calls, negated bodies and foreign kinds have no static type
  }
}

TypePtr TypeEnv::GetByRef(const Ref& ref) const {
  if (ref.empty()) return nullptr;
  // The first term alone picks the scope: once this tree has a node for it, the walk begins here,
  // at term 1.
  const TypeTreeNode* child = tree_->Child(*ref[0]->get());
  if (child == nullptr) return getRefFallback(ref);
  return getRefRec(*child, ref, 1);
}

TypePtr TypeEnv::getRefFallback(const Ref& ref) const {
  // The enclosing scope gets the whole reference again, not the unmatched rest. At the end of the
  // chain data.a.b is any, while foo.bar has no type.
  if (next_ != nullptr) return next_->GetByRef(ref);
  return detail::IsRootDocument(*ref[0]->get()) ? types::AnyType() : nullptr;
}

TypePtr TypeEnv::getRefRec(const TypeTreeNode& node, const Ref& ref, size_t tail) const {
  if (tail == ref.size()) return getRefRecExtent(node);
  const Value& key = *ref[tail]->get();
  if (node.Leaf()) {
    // A child recorded below a leaf is more precise than the leaf's own type, so it is tried
    // first. Otherwise the remaining terms are selected from that type, without asking outer
    // scopes.
    if (const TypeTreeNode* c = node.Child(key)) return getRefRec(*c, ref, tail + 1);
    return selectRef(node.Value(), ref.span().subspan(tail));
  }
  // A non-constant key may match several children, so the subtree is turned into an object type
  // first. With a number at data.p.q, data.p[x] selects from object<q: number>[string: any] and
  // gives any.
  if (!IsConstant(key)) return selectRef(getRefRecExtent(node), ref.span().subspan(tail));
  if (const TypeTreeNode* c = node.Child(key)) return getRefRec(*c, ref, tail + 1);
  return getRefFallback(ref);
}

// Free operations.

TypePtr getRefRecExtent(const TypeTreeNode& node) {
  if (node.Leaf()) return node.Value();
  std::vector<types::StaticProperty> props;
  for (const auto& c : node.Children()) {
    switch (c->Key()->kind()) {
      case ValueKind::kString:
      case ValueKind::kNumber:
      case ValueKind::kBoolean:
        if (auto json = JSON(*c->Key()))
          props.push_back(types::NewStaticProperty(*std::move(json), getRefRecExtent(*c)));
        break;
      // Children under other kinds of key get no property of their own and so do not show in the
      // extent.
      default:
        break;
    }
  }
  return types::NewObject(std::move(props), types::NewDynamicProperty(types::StringType(), types::AnyType()));
}

TypePtr selectRef(TypePtr t, std::span<const TermPtr> path) {
  while (t != nullptr && !path.empty()) {
    const Value& key = *path[0]->get();
    switch (key.kind()) {
      case ValueKind::kVar:
      case ValueKind::kRef:
      case ValueKind::kArray:
      case ValueKind::kObject:
      case ValueKind::kLazyObject:
      case ValueKind::kSet:
        // Checked before taking the value type, since an empty collection has none to continue
        // with: data.empty[i].x.y gives any at [i] and skips the rest.
        if (detail::isEmptyCollectionType(t)) return types::AnyType();
        t = types::Values(t);
        break;
      default:
        t = selectConstant(t, key);
        break;
    }
    path = path.subspan(1);
  }
  return t;
}

TypePtr selectConstant(const TypePtr& t, const ast::Value& term) {
  auto json = JSON(term);
  if (!json) return nullptr;
  return types::Select(t, *json);
}

TypePtr mergeTypes(const TypePtr& a, const TypePtr& b) { return mergeTypesDepth(a, b, 0); }

}  // namespace pexo::ast
