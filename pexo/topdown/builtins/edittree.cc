#include "pexo/topdown/builtins/edittree.h"

#include <algorithm>

#include "internal/core/format.h"
#include "pexo/ast/array.h"
#include "pexo/ast/object.h"
#include "pexo/ast/set.h"
#include "pexo/topdown/builtins/builtins.h"
#include "pexo/util/compare.h"

namespace pexo::topdown::builtins {
namespace {

using ast::TermPtr;

ostrel::Error Err(std::string text) { return ostrel::Error(std::move(text)); }

bool Composite(const ast::Value& v) {
  return (v.As<ast::Array>() != nullptr) || (v.As<ast::Object>() != nullptr) || (v.As<ast::Set>() != nullptr);
}

std::string Text(const TermPtr& t) { return t ? t->String() : "null"; }

// The representation type named in kind errors.
std::string TypeOf(const ast::Value& v) { return "ast." + std::string(ValueName(v)); }

}  // namespace

bool EditTree::Less::operator()(const TermPtr& a, const TermPtr& b) const { return ast::Compare(a.get(), b.get()) < 0; }

EditTree::EditTree(TermPtr value) { Reset(std::move(value)); }
EditTree::~EditTree() = default;

void EditTree::Reset(TermPtr value) {
  value_ = std::move(value);
  slots_.clear();
  positions_.clear();
  arrayEdited_ = false;
}

size_t EditTree::ArrayLen() const {
  if (arrayEdited_) return positions_.size();
  return value_->get()->As<ast::Array>()->Len();
}

void EditTree::MaterialiseArray() {
  if (arrayEdited_) return;
  size_t n = value_->get()->As<ast::Array>()->Len();
  positions_.resize(n);
  for (size_t i = 0; i < n; ++i) positions_[i].base = i;
  arrayEdited_ = true;
}

ostrel::Result<int64_t> EditTree::ToIndex(const ast::Term& seg) const {
  const ast::Value& v = *seg.get();
  if (const auto* s = v.As<ast::StringValue>()) {
    std::string_view t = s->text();
    if (t == "-") return static_cast<int64_t>(ArrayLen());
    auto i = util::Atoi64(t);
    if (!i) return ostrel::Unexpected(Err("invalid string for indexing"));
    if (t.size() > 1 && t[0] == '0') return ostrel::Unexpected(Err("leading zeros are not allowed in JSON paths"));
    return *i;
  }
  if (const auto* n = v.As<ast::Number>()) {
    if (auto i = util::Atoi64(n->text())) return *i;
    return ostrel::Unexpected(Err("invalid number type for indexing"));
  }
  return ostrel::Unexpected(Err("invalid type for indexing"));
}

void EditTree::Collapse() {
  auto r = Render();
  if (r && *r) value_ = *r;
  slots_.clear();
}

EditTree* EditTree::Fill(TermPtr& scalar, std::unique_ptr<EditTree>& child, const TermPtr& value,
                         std::unique_ptr<EditTree>& detached) {
  scalar = nullptr;
  child.reset();
  if (Composite(*value->get())) {
    child = std::make_unique<EditTree>(value);
    return child.get();
  }
  scalar = value;
  detached = std::make_unique<EditTree>(value);
  return detached.get();
}

ostrel::Result<EditTree*> EditTree::Insert(const TermPtr& key, const TermPtr& value) {
  if (!value_) return ostrel::Unexpected(Err("deleted node encountered during insert operation"));
  if (!key) return ostrel::Unexpected(Err("nil key provided for insert operation"));
  if (!value) return ostrel::Unexpected(Err("nil value provided for insert operation"));
  const ast::Value& v = *value_->get();
  std::unique_ptr<EditTree> detached;
  EditTree* out = nullptr;
  if ((v.As<ast::Array>() != nullptr)) {
    OSTREL_ASSIGN_OR_RETURN(int64_t idx, ToIndex(*key));
    if (idx < 0 || static_cast<size_t>(idx) > ArrayLen()) {
      return ostrel::Unexpected(Err("index for array insertion out of bounds"));
    }
    MaterialiseArray();
    Pos p;
    p.edited = true;
    out = Fill(p.scalar, p.child, value, detached);
    positions_.insert(positions_.begin() + idx, std::move(p));
  } else if ((v.As<ast::Object>() != nullptr) || (v.As<ast::Set>() != nullptr)) {
    if ((v.As<ast::Set>() != nullptr)) {
      if (key.get() != value.get() && !ast::ValueEqual(*key->get(), *value->get())) {
        return ostrel::Unexpected(
            Err(ostrel::Format("set key %s does not equal value to be inserted %s", Text(key), Text(value))));
      }
      if (Composite(*key->get())) Collapse();
    }
    Slot& s = slots_[key];
    out = Fill(s.scalar, s.child, value, detached);
    s.composite = s.child != nullptr;
  } else {
    return ostrel::Unexpected(
        Err(ostrel::Format("expected composite type, found value: %s (type: %s)", value_->String(), TypeOf(v))));
  }
  if (detached) detached_.push_back(std::move(detached));
  return out;
}

ostrel::Result<std::unique_ptr<EditTree>> EditTree::Delete(const TermPtr& key) {
  if (!value_) return ostrel::Unexpected(Err("deleted node encountered during delete operation"));
  if (!key) return ostrel::Unexpected(Err("nil key provided for delete operation"));
  const ast::Value& v = *value_->get();
  if ((v.As<ast::Array>() != nullptr)) {
    OSTREL_ASSIGN_OR_RETURN(int64_t idx, ToIndex(*key));
    if (idx < 0 || static_cast<size_t>(idx) >= ArrayLen()) {
      return ostrel::Unexpected(Err("index for array delete out of bounds"));
    }
    MaterialiseArray();
    std::unique_ptr<EditTree> child = std::move(positions_[idx].child);
    positions_.erase(positions_.begin() + idx);
    return child;
  }
  const bool isSet = (v.As<ast::Set>() != nullptr);
  if (!isSet && !(v.As<ast::Object>() != nullptr)) {
    return ostrel::Unexpected(
        Err(ostrel::Format("expected composite type, found value: %s (type: %s)", value_->String(), TypeOf(v))));
  }
  if (isSet && Composite(*key->get())) Collapse();
  auto it = slots_.find(key);
  if (it != slots_.end()) {
    Slot& s = it->second;
    if (s.deleted()) {
      return ostrel::Unexpected(Err(ostrel::Format("cannot delete the already deleted %s node for key %s",
                                                   isSet || !s.composite ? "scalar" : "composite", Text(key))));
    }
    std::unique_ptr<EditTree> child = std::move(s.child);
    s.scalar = nullptr;
    return child;
  }
  // Not touched yet: the key must be in the base value.
  TermPtr present;
  if (isSet) {
    if (const TermPtr* m = v.As<ast::Set>()->get(*key)) present = *m;
  } else {
    present = v.As<ast::Object>()->Get(*key);
  }
  if (!present) {
    return ostrel::Unexpected(Err(ostrel::Format("cannot delete child key %s that does not exist", Text(key))));
  }
  slots_[key].composite = Composite(*present->get());  // a slot with neither value: deleted
  return std::unique_ptr<EditTree>();
}

ostrel::Result<EditTree*> EditTree::Unfold(std::span<const TermPtr> path) {
  if (path.empty()) return this;
  if (!value_) return ostrel::Unexpected(Err("nil value encountered where composite value was expected"));
  const TermPtr& k = path[0];
  auto rest = path.subspan(1);
  const ast::Value& v = *value_->get();
  if ((v.As<ast::Array>() != nullptr)) {
    OSTREL_ASSIGN_OR_RETURN(int64_t idx, ToIndex(*k));
    if (idx < 0 || static_cast<size_t>(idx) >= ArrayLen()) {
      return ostrel::Unexpected(Err(ostrel::Format("path %d does not exist in array term %s", idx, value_->String())));
    }
    MaterialiseArray();
    Pos& p = positions_[idx];
    if (!p.edited) {
      p.edited = true;
      TermPtr base = v.As<ast::Array>()->Elem(p.base);
      std::unique_ptr<EditTree> detached;
      EditTree* n = Fill(p.scalar, p.child, base, detached);
      if (detached) detached_.push_back(std::move(detached));
      return n->Unfold(rest);
    }
    if (p.child) return p.child->Unfold(rest);
    detached_.push_back(std::make_unique<EditTree>(p.scalar));
    return detached_.back()->Unfold(rest);
  }
  const bool isSet = (v.As<ast::Set>() != nullptr);
  if (!isSet && !(v.As<ast::Object>() != nullptr)) {
    return ostrel::Unexpected(Err(ostrel::Format("expected composite type for path %s, found value: %s (type: %s)",
                                                 Text(k), value_->String(), TypeOf(v))));
  }
  if (isSet && Composite(*k->get())) Collapse();
  auto it = slots_.find(k);
  if (it != slots_.end()) {
    Slot& s = it->second;
    if (s.deleted()) {
      return ostrel::Unexpected(Err(ostrel::Format("cannot unfold the already deleted %s node for key %s",
                                                   isSet || !s.composite ? "scalar" : "composite", Text(k))));
    }
    if (s.child) return s.child->Unfold(rest);
    detached_.push_back(std::make_unique<EditTree>(s.scalar));
    return detached_.back()->Unfold(rest);
  }
  TermPtr found;
  if (isSet) {
    if (const TermPtr* m = v.As<ast::Set>()->get(*k)) found = *m;
  } else {
    found = v.As<ast::Object>()->Get(*k);
  }
  if (!found) {
    if (isSet) {
      return ostrel::Unexpected(
          Err(ostrel::Format("path %s does not exist in set term %s", ast::RefTerm({k})->String(), value_->String())));
    }
    return ostrel::Unexpected(
        Err(ostrel::Format("path %s does not exist in object term %s", Text(k), value_->String())));
  }
  OSTREL_ASSIGN_OR_RETURN(EditTree * n, Insert(k, found));
  return n->Unfold(rest);
}

ostrel::Result<TermPtr> EditTree::Render() const {
  if (!value_) return TermPtr();
  const ast::Value& v = *value_->get();
  if (const auto* a = v.As<ast::Array>()) {
    if (!arrayEdited_) return ast::ArrayTerm(ast::TermList(a->span()));
    std::vector<TermPtr> elems;
    elems.reserve(positions_.size());
    for (const Pos& p : positions_) {
      if (!p.edited) {
        elems.push_back(a->Elem(p.base));
      } else if (p.child) {
        OSTREL_ASSIGN_OR_RETURN(TermPtr r, p.child->Render());
        if (r) elems.push_back(r);
      } else {
        elems.push_back(p.scalar);
      }
    }
    return ast::ArrayTerm(ast::TermList(ast::TermSpan(elems.data(), elems.size())));
  }
  const bool isSet = (v.As<ast::Set>() != nullptr);
  if ((!isSet && !(v.As<ast::Object>() != nullptr)) || slots_.empty()) return value_;
  auto value = [&](const Slot& s) -> ostrel::Result<TermPtr> {
    if (s.child) return s.child->Render();
    return s.scalar;
  };
  if (isSet) {
    const ast::Set* base = v.As<ast::Set>();
    std::vector<TermPtr> members;
    members.reserve(base->Len() + slots_.size());
    for (const ast::SetMember& m : base->Slice()) {
      if (slots_.count(m.term) == 0) members.push_back(m.term);
    }
    for (const auto& [k, s] : slots_) {
      OSTREL_ASSIGN_OR_RETURN(TermPtr r, value(s));
      if (r) members.push_back(r);
    }
    return ast::NewTerm(ast::Set::New(ast::TermSpan(members.data(), members.size())));
  }
  // Every base pair is taken over but those of deleted keys; edited keys then replace their values
  // in place. Deleted keys are recognised by hash first, so untouched pairs cost no key comparison.
  const ast::Object* base = v.As<ast::Object>();
  std::vector<int64_t> deleted;
  for (const auto& [k, s] : slots_) {
    if (s.deleted()) deleted.push_back(k->Hash());
  }
  std::sort(deleted.begin(), deleted.end());
  ast::Rc<ast::StrictObject> out = ast::NewObjectWithCapacity(base->Len() + slots_.size());
  for (const ast::ObjectEntry& e : base->Strict().CurrentOrder()) {
    if (!deleted.empty() && std::binary_search(deleted.begin(), deleted.end(), e.key->Hash())) {
      auto it = slots_.find(e.key);
      if (it != slots_.end() && it->second.deleted()) continue;
    }
    out->Insert(e.key, e.value);
  }
  for (const auto& [k, s] : slots_) {
    OSTREL_ASSIGN_OR_RETURN(TermPtr r, value(s));
    if (r) out->Insert(k, r);
  }
  return ast::NewTerm(out);
}

ostrel::Result<EditTree*> EditTree::InsertAtPath(std::span<const TermPtr> path, const TermPtr& value) {
  if (!value) return ostrel::Unexpected(Err("cannot insert nil value into EditTree"));
  if (path.empty()) {
    Reset(value);
    return this;
  }
  OSTREL_ASSIGN_OR_RETURN(EditTree * n, Unfold(path.first(path.size() - 1)));
  return n->Insert(path.back(), value);
}

ostrel::Status EditTree::DeleteAtPath(std::span<const TermPtr> path) {
  if (path.empty()) {
    if (!value_) return ostrel::Unexpected(Err("deleted node encountered during delete operation"));
    Reset(nullptr);
    return ostrel::OkStatus();
  }
  OSTREL_ASSIGN_OR_RETURN(EditTree * n, Unfold(path.first(path.size() - 1)));
  OSTREL_ASSIGN_OR_RETURN(std::unique_ptr<EditTree> removed, n->Delete(path.back()));
  (void)removed;
  return ostrel::OkStatus();
}

ostrel::Result<TermPtr> EditTree::RenderAtPath(std::span<const TermPtr> path) {
  OSTREL_ASSIGN_OR_RETURN(EditTree * n, Unfold(path));
  return n->Render();
}

}  // namespace pexo::topdown::builtins
