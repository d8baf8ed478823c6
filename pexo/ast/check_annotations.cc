// Schema annotations on rules: the schemas that METADATA annotations attach to paths under input or
// data are converted into types and placed in the environment of the rule they apply to.
#include "pexo/ast/annotation_set.h"
#include "pexo/ast/annotations.h"
#include "pexo/ast/builtins_tables.h"
#include "pexo/ast/check.h"
#include "pexo/ast/check_internal.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/policy_module.h"
#include "pexo/ast/ref.h"
#include "pexo/ast/schema.h"
#include "pexo/ast/term.h"
#include "pexo/ast/type_env.h"

namespace pexo::ast {

using types::TypePtr;

namespace detail {

// The schema annotations that apply to a rule, outermost scope first: the subpackages scopes along the
// rule's package, the package scope, the document scope of the rule's path, then the rule's own.
std::vector<SchemaAnnotation> getRuleAnnotation(const AnnotationSet* as, const Rule& rule);

std::vector<SchemaAnnotation> getRuleAnnotation(const AnnotationSet* as, const Rule& rule) {
  std::vector<SchemaAnnotation> out;
  if (as == nullptr) return out;
  auto add = [&out](const AnnotationsPtr& a) {
    if (a != nullptr && a->Schemas.has_value()) out.insert(out.end(), a->Schemas->begin(), a->Schemas->end());
  };
  const Package* pkg = rule.Module != nullptr ? rule.Module->Package.get() : nullptr;
  if (pkg != nullptr && pkg->Path != nullptr) {
    if (const Ref* path = pkg->Path->get()->As<Ref>()) {
      for (const AnnotationsPtr& a : as->GetSubpackagesScope(path->terms().ToVector())) add(a);
    }
    add(as->GetPackageScope(*pkg));
  }
  if (auto ref = RuleRef(rule)) {
    if (const Ref* full = (*ref)->get()->As<Ref>()) add(as->GetDocumentScope(full->GroundPrefix()->terms().ToVector()));
  }
  for (const AnnotationsPtr& a : as->GetRuleScope(rule)) add(a);
  return out;
}

}  // namespace detail

namespace {

ErrorPtr AtRule(const Rule& rule, std::string message) {
  auto e = std::make_shared<Error>();
  e->Code = std::string(kTypeErr);
  e->Location = rule.Location;
  e->Message = std::move(message);
  return e;
}

// The shortest prefix of the path that has a type, and that type.
std::pair<size_t, TypePtr> getPrefix(const TypeEnv& env, std::span<const TermPtr> path) {
  if (path.size() == 1) {
    if (TypePtr t = env.GetByRef(*NewRef(TermList(path)))) return {1, t};
  }
  for (size_t i = 1; i < path.size(); ++i) {
    if (TypePtr t = env.GetByRef(*NewRef(TermList(path.subspan(0, i))))) return {i, t};
  }
  return {0, nullptr};
}

ostrel::Result<TypePtr> getObjectType(std::span<const TermPtr> path, const TypePtr& o,
                                      const types::DynamicPropertyPtr& dynamic) {
  std::vector<util::Native> keys;
  for (const TermPtr& t : path) {
    auto key = JSON(*t->get());
    if (!key)
      return ostrel::Unexpected(
          ostrel::Error(ostrel::Format("error getting key from value: %s", key.error().message())));
    keys.push_back(*std::move(key));
  }
  TypePtr inner = o;
  for (size_t i = keys.size(); i-- > 0;) {
    inner = types::NewObject({types::NewStaticProperty(std::move(keys[i]), inner)}, dynamic);
  }
  return inner;
}

// t with the type at `tail` replaced by o; the dynamic part of every object on the way is kept.
ostrel::Result<TypePtr> override(std::span<const TermPtr> tail, TypePtr t, const TypePtr& o) {
  t = detail::UnwrapRecursive(t);
  auto obj = detail::AsObject(t);
  if (obj == nullptr) return getObjectType(tail, o, AnyToAnyProperty());
  std::vector<types::StaticProperty> props;
  bool matched = false;
  for (const types::StaticProperty& p : obj->StaticProperties()) {
    types::StaticProperty copy = p;
    auto key = InterfaceToValue(p.Key);
    if (!key)
      return ostrel::Unexpected(
          ostrel::Error(ostrel::Format("unexpected error in override: %s", key.error().message())));
    if (ValueEqual(*tail[0]->get(), **key)) {
      matched = true;
      if (tail.size() == 1) {
        copy.Value = o;
      } else {
        OSTREL_ASSIGN_OR_RETURN(copy.Value, override(tail.subspan(1), p.Value, o));
      }
    }
    props.push_back(std::move(copy));
  }
  if (!matched) {
    OSTREL_ASSIGN_OR_RETURN(TypePtr added, getObjectType(tail, o, obj->DynamicProperties()));
    props.push_back(detail::AsObject(added)->StaticProperties()[0]);
  }
  return TypePtr(types::NewObject(std::move(props), obj->DynamicProperties()));
}

// The type an annotation's schema gives, none when it has no effect, or the error to report.
ostrel::Result<TypePtr> processAnnotation(const SchemaSet* ss, const SchemaAnnotation& a,
                                          const std::optional<std::vector<std::string>>& allowNet) {
  const util::Native* doc = nullptr;
  if (!a.Schema.empty()) {
    if (ss == nullptr) return TypePtr();
    Rc<Ref> ref = NewRef(TermList(a.Schema));
    doc = ss->Get(*ref);
    if (doc == nullptr) return ostrel::Unexpected(ostrel::Errorf("undefined schema: %s", ref->String()));
  } else if (a.Definition.has_value()) {
    doc = &*a.Definition;
  }
  return loadSchema(doc, allowNet);
}

}  // namespace

ostrel::Result<TypePtr> TypeChecker::getSchemaType(const SchemaAnnotation& annotation, const Rule& /*rule*/) {
  if (schemaTypes_ == nullptr) schemaTypes_ = std::make_shared<SchemaTypes>();
  std::string key;
  if (!annotation.Schema.empty()) {
    key = NewRef(TermList(annotation.Schema))->String();
    if (auto it = schemaTypes_->find(key); it != schemaTypes_->end()) return it->second;
  }
  OSTREL_ASSIGN_OR_RETURN(TypePtr t, processAnnotation(ss_.get(), annotation, allowNet_));
  if (!key.empty() && t != nullptr) schemaTypes_->emplace(std::move(key), t);
  return t;
}

void TypeChecker::placeAnnotations(TypeEnv& rule_env, TypeEnv& rules_env, const AnnotationSet* as, const Rule& rule) {
  for (const SchemaAnnotation& a : detail::getRuleAnnotation(as, rule)) {
    auto t = getSchemaType(a, rule);
    if (!t) {
      errs_.push_back(AtRule(rule, t.error().message()));
      continue;
    }
    if (a.Path.empty() || *t == nullptr) continue;
    rules_env.Retain(*t);
    std::span<const TermPtr> path(a.Path);
    auto [prefix, prefix_type] = getPrefix(rule_env, path);
    if (prefix_type == nullptr || prefix == path.size()) {
      rule_env.tree().Put(detail::ValuePath(path), *t);
      continue;
    }
    auto replaced = override(path.subspan(prefix), prefix_type, *t);
    if (!replaced) {
      errs_.push_back(AtRule(rule, replaced.error().message()));
      continue;
    }
    rule_env.tree().Put(detail::ValuePath(path.subspan(0, prefix)), *replaced);
  }
}

}  // namespace pexo::ast
