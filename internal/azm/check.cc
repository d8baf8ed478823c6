#include "internal/azm/check.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "brevane/directory/pkg/derr/derr.h"
#include "internal/azm/deep.h"
#include "internal/azm/hash.h"
#include "internal/core/membudget.h"

namespace ostrel::azm::graph {

std::string CheckStatusName(CheckStatus s) {
  switch (s) {
    case CheckStatus::kNew:
      return "new";
    case CheckStatus::kPending:
      return "?";
    case CheckStatus::kTrue:
      return "true";
    case CheckStatus::kFalse:
      return "false";
  }
  return Format("invalid: %d", static_cast<int>(s));
}

namespace {

// An append-only hash index over entries that keep their place: Insert gives the entry's position,
// which stays valid while the index grows.
template <class K, class V>
class FlatMap {
 public:
  // Room for n entries before the first growth.
  explicit FlatMap(size_t n = 0) {
    if (n == 0) return;
    entries_.reserve(n);
    size_t t = 16;
    while (t < 2 * n) t *= 2;
    table_.assign(t, 0);
  }
  // The position of key, and whether it was added (with value v).
  std::pair<size_t, bool> Insert(const K& key, uint64_t hash, V v) {
    if ((entries_.size() + 1) * 2 > table_.size()) Grow();
    const size_t mask = table_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint32_t at = table_[i];
      if (at == 0) {
        entries_.push_back(Entry{key, hash, std::move(v)});
        table_[i] = static_cast<uint32_t>(entries_.size());
        return {entries_.size() - 1, true};
      }
      const Entry& e = entries_[at - 1];
      if (e.hash == hash && e.key == key) return {at - 1, false};
    }
  }
  // The value of key, or null.
  const V* Find(const K& key, uint64_t hash) const {
    if (table_.empty()) return nullptr;
    const size_t mask = table_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint32_t at = table_[i];
      if (at == 0) return nullptr;
      const Entry& e = entries_[at - 1];
      if (e.hash == hash && e.key == key) return &e.value;
    }
  }
  V& at(size_t i) { return entries_[i].value; }
  size_t size() const { return entries_.size(); }
  // The memory the map holds.
  size_t bytes() const { return entries_.capacity() * sizeof(Entry) + table_.capacity() * sizeof(uint32_t); }
  // Empties the index and keeps its memory. A large table that held few entries has just their
  // places emptied: a thread's next small check then costs no sweep of a big table.
  void clear() {
    if (entries_.size() * 16 < table_.size()) {
      const size_t mask = table_.size() - 1;
      for (size_t k = 0; k < entries_.size(); ++k) {
        size_t i = entries_[k].hash & mask;
        while (table_[i] != k + 1) i = (i + 1) & mask;
        table_[i] = 0;
      }
    } else {
      std::fill(table_.begin(), table_.end(), 0);
    }
    entries_.clear();
  }

 private:
  struct Entry {
    K key;
    uint64_t hash;
    V value;
  };
  void Grow() {
    std::vector<uint32_t> t(std::max<size_t>(16, table_.size() * 2), 0);
    const size_t mask = t.size() - 1;
    for (size_t k = 0; k < entries_.size(); ++k) {
      size_t i = entries_[k].hash & mask;
      while (t[i] != 0) i = (i + 1) & mask;
      t[i] = static_cast<uint32_t>(k + 1);
    }
    table_ = std::move(t);
  }
  std::vector<Entry> entries_;
  std::vector<uint32_t> table_;  // 0: empty; else the entry's position + 1
};

}  // namespace

class Checker::Memo : public FlatMap<Ref, Slot> {
 public:
  Memo() : FlatMap(32) {}
};
class CheckPlan::Index : public FlatMap<std::pair<std::string_view, std::string_view>, size_t> {};

// Copies of texts that live as long as the checker: what the reader's messages held (the messages are
// recycled) and the object ids of CheckObject.
class Checker::Texts {
 public:
  std::string_view Keep(std::string_view s) {
    if (s.empty()) return {};
    if (s.size() > left_) {
      const size_t n = std::max<size_t>(kBlock, s.size());
      bytes_ += n;
      blocks_.push_back(std::unique_ptr<char[]>(new char[n]));
      at_ = blocks_.back().get();
      left_ = n;
    }
    std::memcpy(at_, s.data(), s.size());
    std::string_view out(at_, s.size());
    at_ += s.size();
    left_ -= s.size();
    return out;
  }
  size_t bytes() const { return bytes_; }

 private:
  static constexpr size_t kBlock = 2048;
  size_t bytes_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* at_ = nullptr;
  size_t left_ = 0;
};

struct Checker::Scratch {
  Memo memo;
  std::vector<FoundRelation> found;
  std::vector<Ref> refs;
  std::vector<Range> ranges;
  std::vector<size_t> open;
};

struct Checker::TypeObjects {
  std::string_view type;
  std::vector<std::string_view> ids;
};

namespace {
// Scratch memory a thread keeps for its next check, while it stays this small: room for the walk of a
// large group tree, so that such walks do not grow the memo afresh each time. A larger one goes back
// when its check ends, as its charge to the memory budget does.
constexpr size_t kKeptMemo = 4096;
constexpr size_t kKeptFound = 16384;
}  // namespace

Checker::Scratch* Checker::TakeScratch() {
  Scratch* s = Spare().release();
  if (s != nullptr) return s;
  s = new Scratch();
  s->found.reserve(64);
  s->refs.reserve(32);
  s->ranges.reserve(16);
  return s;
}

void Checker::GiveBack::operator()(Scratch* s) const {
  if (s->memo.size() > kKeptMemo || s->found.capacity() > kKeptFound || Spare() != nullptr) {
    delete s;
    return;
  }
  s->memo.clear();
  s->found.clear();
  s->refs.clear();
  s->ranges.clear();
  s->open.clear();
  Spare().reset(s);
}

std::unique_ptr<Checker::Scratch>& Checker::Spare() {
  thread_local std::unique_ptr<Scratch> spare;
  return spare;
}

CheckPlan& Checker::OwnPlan() {
  if (own_plan_ == nullptr) own_plan_ = std::make_unique<CheckPlan>();
  return *own_plan_;
}

Checker::Texts& Checker::texts() {
  if (texts_ == nullptr) texts_ = std::make_unique<Texts>();
  return *texts_;
}

// The plan.

namespace {

CheckPlan::Entry MakeEntry(const Model& m, std::string_view ot, std::string_view rel) {
  CheckPlan::Entry e;
  const Object* obj = m.FindObject(ot);
  if (obj == nullptr) return e;
  e.relation = obj->FindRelation(rel);
  if (e.relation == nullptr) e.permission = obj->FindPermission(rel);
  if (e.permission != nullptr) e.terms = e.permission->Terms();
  if (e.relation != nullptr) {
    for (const RelationRef* ref : m.StepRelation(*e.relation)) {
      const std::vector<ObjectName>* leads_to = nullptr;
      if (ref->IsSubject()) {
        if (const Object* o = m.FindObject(ref->object)) {
          if (const Relation* sub = o->FindRelation(ref->relation)) leads_to = &sub->subject_types;
        }
      }
      e.steps.push_back(CheckPlan::Step{ref, ref->Assignment(), leads_to});
    }
  }
  return e;
}

const CheckPlan::Entry& NoEntry() {
  static const CheckPlan::Entry* e = new CheckPlan::Entry();
  return *e;
}

}  // namespace

CheckPlan::CheckPlan() : index_(std::make_unique<Index>()) {}
CheckPlan::~CheckPlan() = default;
CheckPlan::CheckPlan(CheckPlan&&) noexcept = default;
CheckPlan& CheckPlan::operator=(CheckPlan&&) noexcept = default;

CheckPlan::CheckPlan(const Model& m) : CheckPlan() {
  for (const auto& [ot, obj] : m.objects) {
    for (const auto& [name, _] : obj.relations) Add(m, ot, name);
    for (const auto& [name, _] : obj.permissions) Add(m, ot, name);
  }
  complete_ = true;
}

const CheckPlan::Entry& CheckPlan::Find(const Model&, std::string_view ot, std::string_view rel) const {
  if (const size_t* at = index_->Find(std::pair{ot, rel}, hash::Of(ot, rel))) return *entries_[*at];
  return NoEntry();
}

const CheckPlan::Entry& CheckPlan::Add(const Model& m, std::string_view ot, std::string_view rel) {
  auto [at, inserted] = index_->Insert(std::pair{ot, rel}, hash::Of(ot, rel), entries_.size());
  if (!inserted) return *entries_[index_->at(at)];
  entries_.push_back(std::make_unique<Entry>(MakeEntry(m, ot, rel)));
  return *entries_.back();
}

namespace {

// Cuts a list back to the length it had when the guard was made.
template <class V>
struct CutBack {
  V& v;
  size_t mark;
  explicit CutBack(V& list) : v(list), mark(list.size()) {}
  ~CutBack() { v.resize(mark); }
};

}  // namespace

Checker::Checker(const Model& m, const CheckRequest* req, RelationReader reader, mempool::RelationsPool& pool,
                 RelationScanner* scanner, const CheckPlan* plan)
    : m_(m),
      reader_(std::move(reader)),
      pool_(pool),
      scanner_(scanner),
      scratch_(TakeScratch()),
      memo_(scratch_->memo),
      found_(scratch_->found),
      refs_(scratch_->refs),
      ranges_(scratch_->ranges),
      open_(scratch_->open),
      plan_(plan != nullptr && plan->complete() ? plan : nullptr) {
  if (req != nullptr) {
    params_ =
        Step{req->object_type(), req->object_id(), req->relation(), req->subject_type(), req->subject_id(), "", ""};
    tracing_ = req->trace();
  }
  // params_.oid changes with CheckObject, which then takes a copy that stays.
  root_ = Ref{params_.ot, params_.oid, params_.rel, {}};
}

Checker::~Checker() = default;

namespace {
// Ends a walk that met a cycle through an exclude side; the check is then settled by Solve. Never
// leaves the checker. Compared by identity.
const Error& ErrUnsettled() {
  static const Error* e = new Error("a cycle through an exclusion");
  return *e;
}
}  // namespace

Result<bool> Checker::Check() {
  const Object* obj = m_.FindObject(params_.ot);
  if (obj == nullptr) return Unexpected(directory::derr::ErrObjectTypeNotFound().Msg(params_.ot));
  if (!obj->HasRelOrPerm(params_.rel)) return Unexpected(directory::derr::ErrRelationTypeNotFound().Msg(params_.rel));
  settled_ = false;
  if (!settle_always_) {
    auto out = CheckStep(root_);
    if (!out.err) return out.status == CheckStatus::kTrue;
    if (!out.err->SameAs(ErrUnsettled())) return Unexpected(*out.err);
  }
  return Solve();
}

Result<bool> Checker::CheckObject(const std::string& oid) {
  params_.oid = oid;
  root_.oid = texts().Keep(oid);
  if (!cycles_.empty() || broken_) {
    memo_.clear();
    open_.clear();
    cycles_.clear();
    broken_ = false;
  }
  unwound_.clear();
  history_.clear();
  trace_bytes_ = 0;
  return Check();
}

Step Checker::Full(const Ref& r) const {
  return Step{std::string(r.ot),  std::string(r.oid), std::string(r.rel), params_.st, params_.sid, "",
              std::string(r.tail)};
}

void Checker::Record(const Ref& r, CheckStatus s) {
  // A trace past its bound ends there (the check then ends with an error).
  if (!tracing_ || trace_bytes_ > kMaxTraceBytes) return;
  // The line's indentation, its record and its status name.
  trace_bytes_ += 2 * static_cast<size_t>(depth_) + r.ot.size() + r.oid.size() + r.rel.size() + params_.st.size() +
                  params_.sid.size() + 16;
  history_.emplace_back(Full(r), s);
}

const Checker::Names& Checker::Lookup(std::string_view ot, std::string_view rel) {
  // The step just before usually names the same relation (a walk down nested sets).
  if (last_ != nullptr && hash::Equal(last_ot_, ot) && hash::Equal(last_rel_, rel)) return *last_;
  last_ = plan_ != nullptr ? &plan_->Find(m_, ot, rel) : &OwnPlan().Add(m_, ot, rel);
  last_ot_ = ot;
  last_rel_ = rel;
  return *last_;
}

void Checker::Ahead(std::string_view ot, std::string_view oid) {
  if (scanner_ != nullptr) scanner_->Prefetch(RelationFilter{ot, oid, {}, {}, {}, {}});
}

std::optional<Error> Checker::Read(const RelationFilter& f, size_t limit) {
  if (scanner_ != nullptr) {
    if (auto st = scanner_->Scan(f, limit, &found_); !st) return st.error();
    return std::nullopt;
  }
  RelationIdentifier filter;
  filter.set_object_type(std::string(f.ot));
  filter.set_object_id(std::string(f.oid));
  filter.set_relation(std::string(f.rel));
  filter.set_subject_type(std::string(f.st));
  filter.set_subject_id(std::string(f.sid));
  filter.set_subject_relation(std::string(f.srel));
  mempool::SliceGuard list(pool_);
  if (auto st = reader_(filter, pool_, list.get()); !st) return st.error();
  size_t n = 0;
  for (const auto* m : *list) {
    if (f.plain && !m->subject_relation().empty()) continue;
    found_.push_back(FoundRelation{texts().Keep(m->subject_type()), texts().Keep(m->subject_id()),
                                   texts().Keep(m->subject_relation()),
                                   f.rel.empty() ? texts().Keep(m->relation()) : f.rel});
    if (limit != 0 && ++n == limit) break;
  }
  return std::nullopt;
}

uint64_t Checker::Hash(const Ref& r) {
  // Most steps have no tail: their hash leaves it out (equal steps still hash alike).
  return r.tail.empty() ? hash::Of(r.ot, r.oid, r.rel) : hash::Of(r.ot, r.oid, r.rel, r.tail);
}

Checker::Outcome Checker::CheckStep(Ref r) {
  const uint64_t h = Hash(r);
  auto [at, inserted] = memo_.Insert(r, h, Slot{});
  if (!inserted) {
    Slot& s = memo_.at(at);
    switch (s.state) {
      case State::kFinal:
        Record(r, s.status);
        return Outcome{s.status, std::nullopt};
      case State::kActive:
        s.read_active = true;
        low_ = std::min(low_, s.index);
        cycles_.push_back(Full(r));
        Record(r, CheckStatus::kPending);
        if (s.index < exclude_from_) return Outcome{CheckStatus::kFalse, ErrUnsettled()};
        return Outcome{CheckStatus::kPending, std::nullopt};
      case State::kProvisional:
        low_ = std::min(low_, s.index);
        if (s.status == CheckStatus::kPending) cycles_.push_back(Full(r));
        Record(r, s.status);
        // A provisional answer may still change: an exclude side that reads one begun before it
        // closes a cycle through the exclusion.
        if (s.index < exclude_from_) return Outcome{CheckStatus::kFalse, ErrUnsettled()};
        return Outcome{s.status, std::nullopt};
      case State::kRedo:
        break;
    }
  }
  return Begin(r, at);
}

// A step in progress reads as pending to the steps below it that reach it again, and pending never
// grants. A step that read such a step further up is provisional until the first step of its
// component (the steps that reach one another) completes; that one then settles them all:
// - when none of them was read as pending and later proved true, every answer stands: each was
//   reached from what the others really are, and what only the component's cycles supported (still
//   pending) does not hold;
// - otherwise the ones proved true stand (truth read off pending steps is truth all the same), and
//   the others are evaluated afresh when next asked for: they may have missed what the true ones give.
//   When the first step itself was not proved true, it is evaluated again at once, with those
//   answers known. Each round settles at least one more step as true, so the rounds end.
// The answer is the least one the relations support: a cycle by itself grants nothing, and no answer
// depends on the order in which the steps are visited.
// This holds while every cycle reads its steps as they grant: a pending step read as false can only
// have hidden a grant. An exclude side reads the other way (a pending step read there hides a denial),
// so an exclude side that reads a step begun before it and not yet final ends the walk, and the check
// is settled over all the steps it reaches (Solve).
Checker::Outcome Checker::Begin(const Ref& r, size_t at) {
  for (;;) {
    const uint32_t index = next_index_++;
    memo_.at(at) = Slot{CheckStatus::kPending, State::kActive, false, index};
    Record(r, CheckStatus::kPending);
    const uint32_t outer = low_;
    low_ = kNoLow;
    const size_t mark = open_.size();
    open_.push_back(at);
    Outcome out = EvaluateBounded(r);
    if (out.err) out.status = CheckStatus::kFalse;
    const uint32_t low = low_;
    // The entry keeps its position while the memo grows.
    Slot& done = memo_.at(at);
    done.status = out.status;
    if (out.err && out.err->SameAs(ErrUnsettled())) {
      // The walk gives way to Solve: this step's answer is not known, and it is not kept.
      done.state = State::kRedo;
      open_.resize(mark);
      broken_ = true;
      low_ = outer;
      unwound_.push_back(r);
      return out;
    }
    if (out.err) {
      done.state = State::kFinal;
      open_.resize(mark);
      broken_ = true;
      low_ = outer;
      Record(r, out.status);
      return out;
    }
    if (low == kNoLow) {
      // No step in progress or provisional was read: the answer is the step's own, and nothing
      // began after it is left to settle.
      done.state = State::kFinal;
      if (done.status == CheckStatus::kPending) done.status = out.status = CheckStatus::kFalse;
      open_.resize(mark);
      low_ = outer;
      Record(r, out.status);
      return out;
    }
    if (low < index) {
      done.state = State::kProvisional;
      low_ = std::min(outer, low);
      Record(r, out.status);
      return out;
    }
    low_ = outer;
    bool stale = false;
    for (size_t k = mark; k < open_.size() && !stale; ++k) {
      const Slot& m = memo_.at(open_[k]);
      stale = m.read_active && m.status == CheckStatus::kTrue;
    }
    for (size_t k = mark; k < open_.size(); ++k) {
      Slot& m = memo_.at(open_[k]);
      m.state = !stale || m.status == CheckStatus::kTrue ? State::kFinal : State::kRedo;
      // What only cycles of the settled component supported does not hold.
      if (m.status == CheckStatus::kPending) m.status = CheckStatus::kFalse;
    }
    open_.resize(mark);
    if (out.status == CheckStatus::kPending) out.status = CheckStatus::kFalse;
    Record(r, out.status);
    if (!stale || out.status == CheckStatus::kTrue) return out;
  }
}

int64_t Checker::HeldBytes() const {
  size_t held = memo_.bytes() + found_.capacity() * sizeof(FoundRelation) + refs_.capacity() * sizeof(Ref) +
                ranges_.capacity() * sizeof(Range) + open_.capacity() * sizeof(size_t) + object_bytes_;
  if (texts_ != nullptr) held += texts_->bytes();
  return static_cast<int64_t>(held);
}

std::optional<Error> Checker::ChargeHeld() {
  const int64_t held = HeldBytes();
  if (held < kUnchargedCheckBytes || held <= charge_.used() || charge_.Grow(held - charge_.used())) return std::nullopt;
  return directory::derr::ErrServerBusy()
      .Msgf("the server's memory for checks (%s for all calls at once) is spent; try again later",
            ByteSizeText(charge_.budget()->limit()))
      .Err(ErrMemoryBudget());
}

std::optional<Error> Checker::Poll() {
  if (interrupt_ == nullptr) return std::nullopt;
  if (!interrupted_) {
    if (--until_poll_ > 0) return std::nullopt;
    until_poll_ = kInterruptSteps;
    if (auto st = (*interrupt_)(); !st) interrupted_ = st.error();
  }
  return interrupted_;
}

Checker::Outcome Checker::EvaluateBounded(const Ref& r) {
  Outcome out;
  if (auto stop = Poll()) {
    out.err = std::move(stop);
  } else if (auto busy = ChargeHeld()) {
    out.err = std::move(busy);
  } else if (depth_ >= max_depth_) {
    out.err = directory::derr::ErrGraphDepthExceeded().Msgf("check of %s exceeds the depth limit of %d steps",
                                                            params_.String(), max_depth_);
  } else if (trace_bytes_ > kMaxTraceBytes) {
    out.err = directory::derr::ErrGraphDepthExceeded().Msgf("the trace of check %s exceeds %d bytes", params_.String(),
                                                            kMaxTraceBytes);
  } else {
    ++depth_;
    if (!deep::Descend([&] { out = Evaluate(r); })) {
      out.err = directory::derr::ErrGraphDepthExceeded().Msgf("check of %s: no stack left for step %d",
                                                              params_.String(), depth_);
    }
    --depth_;
  }
  return out;
}

Checker::Outcome Checker::Evaluate(const Ref& r) {
  const Names& n = Lookup(r.ot, r.rel);
  return n.relation != nullptr ? CheckRelation(r, n) : CheckPermission(r, n);
}

bool Checker::Leads(const Ref& r, const CheckPlan::Step& s) const {
  // When the tail is empty, only the references that can lead to the request's subject type.
  const std::string_view st = params_.st;
  if (!r.tail.empty() || hash::Equal(s.ref->object, st)) return s.kind != RelationAssignment::kUnknown;
  return s.kind == RelationAssignment::kSubject && s.leads_to != nullptr &&
         std::any_of(s.leads_to->begin(), s.leads_to->end(), [&](const ObjectName& t) { return hash::Equal(t, st); });
}

RelationFilter Checker::StepFilter(const Ref& r, const RelationRef& s, RelationAssignment kind, size_t* limit) const {
  const std::string_view sid = params_.sid;
  const bool direct = kind == RelationAssignment::kDirect, wildcard = kind == RelationAssignment::kWildcard;
  // A direct step reads the objects themselves, never subject sets of their type: a stored set
  // t2#banned names the members of t2's banned, not t2. Below a tail every object the relation names
  // is a way on (the tail is applied to it), whatever the subject asked about.
  RelationFilter f{r.ot, r.oid, r.rel, s.object, {}, {}};
  if (direct) {
    f.plain = true;
    if (r.tail.empty()) f.sid = sid;
  } else if (wildcard) {
    f.sid = "*";
    f.plain = true;
  } else if (kind == RelationAssignment::kSubject) {
    f.srel = s.relation;
  }
  // Without a tail one match decides a direct or wildcard step.
  *limit = r.tail.empty() && ((direct && !sid.empty()) || wildcard) ? 1 : 0;
  return f;
}

Checker::Outcome Checker::CheckRelation(const Ref& r, const Names& n) {
  const bool all = !r.tail.empty();
  // The answer does not depend on the order of the steps (the first true one ends the relation), only
  // the trace does: without one, the subject's own relations are tested (one exact lookup each) before
  // subject sets are expanded, so a direct member of a set with deep nested sets is found at once.
  const bool own_first = !tracing_ && !all;
  for (int pass = 0; pass < (own_first ? 2 : 1); ++pass) {
    for (const CheckPlan::Step& s : n.steps) {
      if (own_first && (s.kind == RelationAssignment::kSubject) != (pass == 1)) continue;
      if (!Leads(r, s)) continue;
      if (auto o = RelationStep(r, *s.ref, s.kind)) return *o;
    }
  }
  return Outcome{CheckStatus::kFalse, std::nullopt};
}

std::optional<Checker::Outcome> Checker::RelationStep(const Ref& r, const RelationRef& s, RelationAssignment kind) {
  const std::string_view sid = params_.sid;
  const bool direct = kind == RelationAssignment::kDirect, wildcard = kind == RelationAssignment::kWildcard,
             subject = kind == RelationAssignment::kSubject;
  size_t limit = 0;
  const RelationFilter f = StepFilter(r, s, kind, &limit);
  CutBack<std::vector<FoundRelation>> cut(found_);
  if (auto err = Read(f, limit)) return Outcome{CheckStatus::kFalse, err};
  // Nested steps read past the end of this list and cut the list back to it when they end.
  const size_t end = found_.size();
  for (size_t i = cut.mark; i < end; ++i) {
    const FoundRelation fr = found_[i];
    Outcome o;
    if (wildcard) {
      if (r.tail.empty()) return Outcome{CheckStatus::kTrue, std::nullopt};
      // Below an arrow the wildcard stands for every object of its type, and the arrow's right side
      // must hold on one of them.
      if (auto every = EveryObject(r, fr.st)) return every;
      continue;
    } else if (subject) {
      // The next set's relations start loading while this one is followed.
      if (i + 1 < end) Ahead(s.object, found_[i + 1].sid);
      o = CheckStep(Ref{s.object, fr.sid, s.relation, r.tail});
    } else if (direct) {
      if (r.tail.empty()) {
        if (fr.sid == sid) return Outcome{CheckStatus::kTrue, std::nullopt};
        continue;
      }
      // A stored wildcard is the wildcard step's.
      if (IsWildcardID(fr.sid)) continue;
      o = CheckStep(Ref{fr.st, fr.sid, r.tail, {}});
    } else {
      continue;
    }
    if (o.err) return Outcome{CheckStatus::kFalse, o.err};
    if (o.status == CheckStatus::kTrue) return o;
  }
  return std::nullopt;
}

std::optional<Checker::Outcome> Checker::EveryObject(const Ref& r, std::string_view type) {
  auto ids = ObjectsOf(type);
  if (!ids) return Outcome{CheckStatus::kFalse, ids.error()};
  // The list stays as it is while nested steps run (they only add lists of other types).
  const std::vector<std::string_view>& list = **ids;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i + 1 < list.size()) Ahead(type, list[i + 1]);
    auto o = CheckStep(Ref{type, list[i], r.tail, {}});
    if (o.err) return Outcome{CheckStatus::kFalse, o.err};
    if (o.status == CheckStatus::kTrue) return o;
  }
  return std::nullopt;
}

Result<const std::vector<std::string_view>*> Checker::ObjectsOf(std::string_view type) {
  for (const auto& t : objects_) {
    if (t->type == type) return &t->ids;
  }
  auto t = std::make_unique<TypeObjects>();
  t->type = texts().Keep(type);
  const size_t limit = max_wildcard_ + 1;
  if (scanner_ != nullptr) {
    std::vector<std::string_view> ids;
    if (auto st = scanner_->Objects(type, limit, &ids); !st) return Unexpected(st.error());
    for (auto id : ids) t->ids.push_back(texts().Keep(id));
  } else {
    RelationIdentifier filter;
    filter.set_object_type(std::string(type));
    mempool::SliceGuard list(pool_);
    if (auto st = reader_(filter, pool_, list.get()); !st) return Unexpected(st.error());
    std::unordered_set<std::string_view> seen;
    for (const auto* m : *list) {
      if (m->object_type() != type || m->object_id().empty()) continue;
      const std::string_view id = texts().Keep(m->object_id());
      if (seen.insert(id).second) t->ids.push_back(id);
      if (t->ids.size() == limit) break;
    }
  }
  if (t->ids.size() > max_wildcard_) {
    return Unexpected(directory::derr::ErrGraphDepthExceeded().Msgf(
        "check of %s: the wildcard %s:* below an arrow stands for more than %d objects", params_.String(), type,
        max_wildcard_));
  }
  object_bytes_ += t->ids.capacity() * sizeof(std::string_view);
  objects_.push_back(std::move(t));
  return &objects_.back()->ids;
}

std::optional<Error> Checker::Expand(const Ref& r, const PermissionTerm& t) {
  if (!t.IsArrow()) {
    refs_.push_back(Ref{r.ot, r.oid, t.rel_or_perm, {}});
    return std::nullopt;
  }
  CutBack<std::vector<FoundRelation>> cut(found_);
  if (auto err = Read(RelationFilter{r.ot, r.oid, t.base, {}, {}, {}}, 0)) return err;
  for (size_t i = cut.mark; i < found_.size(); ++i) {
    const FoundRelation& f = found_[i];
    if (!f.srel.empty()) {
      refs_.push_back(Ref{f.st, f.sid, f.srel, t.rel_or_perm});
    } else {
      refs_.push_back(Ref{f.st, f.sid, t.rel_or_perm, {}});
    }
  }
  return std::nullopt;
}

Checker::Outcome Checker::AnyOf(Range list) {
  if (list.first == list.second) return Outcome{CheckStatus::kFalse, std::nullopt};
  CheckStatus result = CheckStatus::kPending;
  for (size_t i = list.first; i < list.second; ++i) {
    // The next step's object starts loading, unless it is this one's.
    if (i + 1 < list.second && (refs_[i + 1].oid != refs_[i].oid || refs_[i + 1].ot != refs_[i].ot)) {
      Ahead(refs_[i + 1].ot, refs_[i + 1].oid);
    }
    auto o = CheckStep(refs_[i]);
    if (o.err) return Outcome{CheckStatus::kFalse, o.err};
    if (o.status == CheckStatus::kTrue) return o;
    if (o.status == CheckStatus::kFalse) result = CheckStatus::kFalse;
  }
  return Outcome{result, std::nullopt};
}

Checker::Outcome Checker::Any(size_t first, size_t n) {
  CheckStatus result = CheckStatus::kPending;
  for (size_t k = first; k < first + n; ++k) {
    auto o = AnyOf(ranges_[k]);
    if (o.err) return Outcome{CheckStatus::kFalse, o.err};
    if (o.status == CheckStatus::kTrue) return o;
    if (o.status == CheckStatus::kFalse) result = CheckStatus::kFalse;
  }
  return Outcome{result, std::nullopt};
}

// An intersection holds only when every member holds. A member that is still pending (a cycle) is
// not evidence: the intersection is then pending too, so cyclic data never makes it true.
Checker::Outcome Checker::All(size_t first, size_t n) {
  CheckStatus result = CheckStatus::kPending;
  bool pending = false;
  for (size_t k = first; k < first + n; ++k) {
    auto o = AnyOf(ranges_[k]);
    if (o.err) return Outcome{CheckStatus::kFalse, o.err};
    if (o.status == CheckStatus::kFalse) return o;
    if (o.status == CheckStatus::kTrue) result = CheckStatus::kTrue;
    if (o.status == CheckStatus::kPending) pending = true;
  }
  if (pending) result = CheckStatus::kPending;
  return Outcome{result, std::nullopt};
}

Checker::Outcome Checker::CheckPermission(const Ref& r, const Names& n) {
  const Permission* p = n.permission;
  if (p == nullptr) return Outcome{CheckStatus::kFalse, std::nullopt};
  if (std::find(p->subject_types.begin(), p->subject_types.end(), params_.st) == p->subject_types.end()) {
    return Outcome{CheckStatus::kFalse, std::nullopt};
  }
  // The terms' lists of steps, one range of refs_ each; nested steps add theirs past the end.
  CutBack<std::vector<Ref>> refs(refs_);
  CutBack<std::vector<Range>> ranges(ranges_);
  for (const auto* t : n.terms) {
    const size_t start = refs_.size();
    if (t != nullptr) {
      if (auto err = Expand(r, *t)) return Outcome{CheckStatus::kFalse, err};
    }
    ranges_.emplace_back(start, refs_.size());
  }
  const size_t first = ranges.mark, count = n.terms.size();
  if (p->IsUnion()) return Any(first, count);
  if (p->IsIntersection()) return All(first, count);
  if (!p->IsExclusion()) {
    return Outcome{CheckStatus::kFalse, directory::derr::ErrUnknown().Msg("unknown permission operator").error()};
  }
  auto include = Any(first, std::min<size_t>(count, 1));
  if (include.err) return include;
  // Only an include side that holds grants: a pending (cyclic) include is no evidence.
  if (include.status != CheckStatus::kTrue) return Outcome{CheckStatus::kFalse, std::nullopt};
  // The exclude side holds against this step: a step begun before it, still unsettled, that it reads
  // ends the walk (see exclude_from_).
  const uint32_t outer = exclude_from_;
  exclude_from_ = next_index_;
  auto exclude = Any(first + 1, count - 1);
  exclude_from_ = outer;
  if (exclude.err) return exclude;
  return Outcome{exclude.status == CheckStatus::kFalse ? CheckStatus::kTrue : CheckStatus::kFalse, std::nullopt};
}

// Settling a check over every step it reaches. Each step (for the check's subject) is a node whose
// value combines other nodes: any (the ways of a relation, a union), all (an intersection), except (an
// exclusion: its include side and not its exclude side), or true (a stored relation that decides the
// step); a step the memo holds as final is a constant. The value is the well-founded one, by
// alternating least fixpoints: the exclude sides read the last estimate, from below and from above
// in turn, until the estimate from below stays. What it holds is granted; what no estimate settles
// (the steps of "p unless p") is denied, as a cycle by itself grants nothing.
class Checker::Solver {
 public:
  explicit Solver(Checker& c) : c_(c), ids_(64) {
    nodes_.push_back(Node{Kind::kAny, 0, 0});   // false
    nodes_.push_back(Node{Kind::kTrue, 0, 0});  // true
  }

  // Every step root reaches, with its combination.
  std::optional<Error> Build(const Ref& root) {
    root_ = StepNode(root);
    while (!work_.empty()) {
      const auto [id, r] = work_.back();
      work_.pop_back();
      if (auto stop = c_.Poll()) return stop;
      const Names& n = c_.Lookup(r.ot, r.rel);
      if (auto err = n.relation != nullptr ? Relation(id, r, n) : Permission(id, r, n)) return err;
    }
    return std::nullopt;
  }

  // The well-founded value of every node (1: it holds). The nodes are settled a component (nodes
  // that read one another) at a time, each after the components it reads: one least fixpoint from
  // below and one from above settle a component without a cycle through an exclude side; one with
  // such a cycle alternates them until the estimate from below stays. Each round thus costs the
  // edges of its component, and a node outside cycles one pass.
  std::vector<uint8_t> Solve() {
    const size_t n = nodes_.size();
    // What reads each node without negation: every member of an any or an all, the include side of
    // an except.
    from_.assign(n + 1, 0);
    ForEachEdge([&](uint32_t kid, uint32_t) { ++from_[kid + 1]; });
    for (size_t i = 0; i < n; ++i) from_[i + 1] += from_[i];
    up_.resize(from_[n]);
    std::vector<uint32_t> at(from_.begin(), from_.end() - 1);
    ForEachEdge([&](uint32_t kid, uint32_t parent) { up_[at[kid]++] = parent; });
    lower_.assign(n, 0);
    upper_.assign(n, 0);
    held_.assign(n, 0);
    Components();
    return lower_;
  }

  uint32_t root() const { return root_; }
  // The node of a step the solver defined, or none.
  std::optional<uint32_t> Find(const Ref& r) const {
    if (const uint32_t* id = ids_.Find(r, Hash(r))) return *id;
    return std::nullopt;
  }

 private:
  enum class Kind : uint8_t { kAny, kAll, kExcept, kTrue };
  struct Node {
    Kind kind;
    uint32_t first, count;  // members in kids_ (an except: include, exclude)
  };
  static constexpr uint32_t kFalse = 0, kTrue = 1;

  uint32_t StepNode(const Ref& r) {
    const uint64_t h = Hash(r);
    if (const Slot* s = c_.memo_.Find(r, h); s != nullptr && s->state == State::kFinal) {
      return s->status == CheckStatus::kTrue ? kTrue : kFalse;
    }
    const auto id = static_cast<uint32_t>(nodes_.size());
    auto [at, inserted] = ids_.Insert(r, h, id);
    if (!inserted) return ids_.at(at);
    nodes_.push_back(Node{Kind::kAny, 0, 0});
    work_.emplace_back(id, r);
    return id;
  }
  void Define(uint32_t id, Kind kind, const std::vector<uint32_t>& kids) {
    nodes_[id] = Node{kind, static_cast<uint32_t>(kids_.size()), static_cast<uint32_t>(kids.size())};
    kids_.insert(kids_.end(), kids.begin(), kids.end());
  }
  // A node for one term: any over its steps.
  uint32_t Term(std::vector<uint32_t>&& kids) {
    if (kids.size() == 1) return kids[0];
    const auto id = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(Node{});
    Define(id, Kind::kAny, kids);
    return id;
  }

  // The ways of a relation, read as the walk reads them.
  std::optional<Error> Relation(uint32_t id, const Ref& r, const Names& n) {
    std::vector<uint32_t> kids;
    for (const CheckPlan::Step& s : n.steps) {
      if (!c_.Leads(r, s)) continue;
      size_t limit = 0;
      const RelationFilter f = c_.StepFilter(r, *s.ref, s.kind, &limit);
      CutBack<std::vector<FoundRelation>> cut(c_.found_);
      if (auto err = c_.Read(f, limit)) return err;
      for (size_t i = cut.mark; i < c_.found_.size(); ++i) {
        const FoundRelation fr = c_.found_[i];
        switch (s.kind) {
          case RelationAssignment::kWildcard: {
            if (r.tail.empty()) {
              Define(id, Kind::kTrue, {});
              return std::nullopt;
            }
            auto ids = c_.ObjectsOf(fr.st);
            if (!ids) return ids.error();
            for (std::string_view oid : **ids) kids.push_back(StepNode(Ref{fr.st, oid, r.tail, {}}));
            break;
          }
          case RelationAssignment::kSubject:
            kids.push_back(StepNode(Ref{s.ref->object, fr.sid, s.ref->relation, r.tail}));
            break;
          case RelationAssignment::kDirect:
            if (r.tail.empty()) {
              if (fr.sid != c_.params_.sid) break;
              Define(id, Kind::kTrue, {});
              return std::nullopt;
            }
            if (!IsWildcardID(fr.sid)) kids.push_back(StepNode(Ref{fr.st, fr.sid, r.tail, {}}));
            break;
          default:
            break;
        }
      }
    }
    Define(id, Kind::kAny, kids);
    return std::nullopt;
  }

  // The terms of a permission, expanded as the walk expands them.
  std::optional<Error> Permission(uint32_t id, const Ref& r, const Names& n) {
    const azm::Permission* p = n.permission;
    if (p == nullptr ||
        std::find(p->subject_types.begin(), p->subject_types.end(), c_.params_.st) == p->subject_types.end()) {
      return std::nullopt;  // false
    }
    CutBack<std::vector<Ref>> refs(c_.refs_);
    CutBack<std::vector<Range>> ranges(c_.ranges_);
    for (const auto* t : n.terms) {
      const size_t start = c_.refs_.size();
      if (t != nullptr) {
        if (auto err = c_.Expand(r, *t)) return err;
      }
      c_.ranges_.emplace_back(start, c_.refs_.size());
    }
    // The steps of the terms [from, to).
    auto steps = [&](size_t from, size_t to) {
      std::vector<uint32_t> out;
      for (size_t k = ranges.mark + from; k < ranges.mark + to; ++k) {
        for (size_t i = c_.ranges_[k].first; i < c_.ranges_[k].second; ++i) out.push_back(StepNode(c_.refs_[i]));
      }
      return out;
    };
    const size_t count = n.terms.size();
    if (p->IsUnion()) {
      Define(id, Kind::kAny, steps(0, count));
    } else if (p->IsIntersection()) {
      std::vector<uint32_t> kids;
      for (size_t k = 0; k < count; ++k) kids.push_back(Term(steps(k, k + 1)));
      Define(id, Kind::kAll, kids);
    } else if (!p->IsExclusion()) {
      return directory::derr::ErrUnknown().Msg("unknown permission operator").error();
    } else if (count >= 2) {
      Define(id, Kind::kExcept, {Term(steps(0, 1)), Term(steps(1, count))});
    }
    return std::nullopt;
  }

  // f(member, node) for every member a node reads without negation.
  template <class F>
  void ForEachEdge(F f) const {
    for (uint32_t p = 0; p < nodes_.size(); ++p) {
      const Node& node = nodes_[p];
      const uint32_t count = node.kind == Kind::kExcept ? 1 : Count(node);
      for (uint32_t k = 0; k < count; ++k) f(kids_[node.first + k], p);
    }
  }

  uint32_t Count(const Node& node) const { return node.kind == Kind::kTrue ? 0 : node.count; }

  // The components of the nodes, each settled as it is found (Tarjan's order: a component after every
  // one it reads), without recursion.
  void Components() {
    constexpr uint32_t kNone = ~uint32_t{0};
    const auto n = static_cast<uint32_t>(nodes_.size());
    std::vector<uint32_t> index(n, kNone), low(n, 0), stack, members;
    comp_.assign(n, kNone);
    std::vector<std::pair<uint32_t, uint32_t>> calls;  // a node and its next member
    uint32_t next = 0, comps = 0;
    auto open = [&](uint32_t v) {
      index[v] = low[v] = next++;
      stack.push_back(v);
      calls.emplace_back(v, 0);
    };
    for (uint32_t s = 0; s < n; ++s) {
      if (index[s] != kNone) continue;
      open(s);
      while (!calls.empty()) {
        const uint32_t v = calls.back().first;
        const Node& node = nodes_[v];
        if (calls.back().second < Count(node)) {
          const uint32_t w = kids_[node.first + calls.back().second++];
          if (index[w] == kNone) {
            open(w);
          } else if (comp_[w] == kNone) {
            low[v] = std::min(low[v], index[w]);  // still on the stack
          }
          continue;
        }
        calls.pop_back();
        if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[v]);
        if (low[v] != index[v]) continue;
        members.clear();
        for (uint32_t w = kNone; w != v;) {
          w = stack.back();
          stack.pop_back();
          comp_[w] = comps;
          members.push_back(w);
        }
        Settle(members, comps++);
      }
    }
  }

  void Settle(const std::vector<uint32_t>& members, uint32_t comp) {
    bool negative = false;
    for (uint32_t v : members) {
      const Node& node = nodes_[v];
      negative = negative || (node.kind == Kind::kExcept && comp_[kids_[node.first + 1]] == comp);
      lower_[v] = 0;
    }
    for (;;) {
      // From above, the exclude sides reading the estimate from below, then from below, reading the
      // estimate from above.
      Least(members, comp, upper_, lower_);
      before_.clear();
      for (uint32_t v : members) before_.push_back(lower_[v]);
      Least(members, comp, lower_, upper_);
      if (!negative) return;
      bool same = true;
      for (size_t i = 0; i < members.size() && same; ++i) same = before_[i] == lower_[members[i]];
      if (same) return;
    }
  }

  // The least values of one component's nodes in `value`, where every node outside it holds its
  // settled value there and every exclude side reads `excluded`: each node becomes true at most once,
  // when the members it needs are, so the work is linear in the component's edges.
  void Least(const std::vector<uint32_t>& members, uint32_t comp, std::vector<uint8_t>& value,
             const std::vector<uint8_t>& excluded) {
    for (uint32_t v : members) {
      value[v] = 0;
      held_[v] = 0;
    }
    queue_.clear();
    // A member that reads it without negation, now true, may make p hold.
    auto read = [&](uint32_t p) {
      const Node& node = nodes_[p];
      const bool holds = node.kind == Kind::kAny || (node.kind == Kind::kAll && ++held_[p] == node.count) ||
                         (node.kind == Kind::kExcept && excluded[kids_[node.first + 1]] == 0);
      if (!holds) return;
      value[p] = 1;
      queue_.push_back(p);
    };
    for (uint32_t v : members) {
      const Node& node = nodes_[v];
      if (node.kind == Kind::kTrue) {
        value[v] = 1;
        queue_.push_back(v);
        continue;
      }
      const uint32_t count = node.kind == Kind::kExcept ? 1 : node.count;
      for (uint32_t k = 0; k < count && value[v] == 0; ++k) {
        const uint32_t kid = kids_[node.first + k];
        if (comp_[kid] != comp && value[kid] != 0) read(v);
      }
    }
    while (!queue_.empty()) {
      const uint32_t v = queue_.back();
      queue_.pop_back();
      for (uint32_t e = from_[v]; e < from_[v + 1]; ++e) {
        const uint32_t p = up_[e];
        if (comp_[p] == comp && value[p] == 0) read(p);
      }
    }
  }

  Checker& c_;
  FlatMap<Ref, uint32_t> ids_;
  std::vector<Node> nodes_;
  std::vector<uint32_t> kids_;
  std::vector<std::pair<uint32_t, Ref>> work_;
  uint32_t root_ = kFalse;
  std::vector<uint32_t> from_, up_, held_, queue_, comp_;
  std::vector<uint8_t> lower_, upper_, before_;
};

Result<bool> Checker::Solve() {
  settled_ = true;
  // The memo keeps the walk's unsettled steps as they were left.
  broken_ = true;
  if (unwound_.empty()) {
    Record(root_, CheckStatus::kPending);
    unwound_.push_back(root_);
  }
  Solver s(*this);
  if (auto err = s.Build(root_)) return Unexpected(*err);
  const std::vector<uint8_t> value = s.Solve();
  // The steps the walk left in progress end in the trace with their answers.
  for (const Ref& r : unwound_) {
    if (auto id = s.Find(r)) Record(r, value[*id] != 0 ? CheckStatus::kTrue : CheckStatus::kFalse);
  }
  return value[s.root()] != 0;
}

std::vector<std::string> Checker::Trace() const {
  std::vector<std::string> lines;
  if (!tracing_) return lines;
  std::vector<std::string> stack;
  for (const auto& [r, s] : history_) {
    const std::string t = r.String();
    if (s != CheckStatus::kPending && !stack.empty() && stack.back() == t) stack.pop_back();
    lines.push_back(std::string(2 * stack.size(), ' ') + t + " = " + CheckStatusName(s));
    if (s == CheckStatus::kPending) stack.push_back(t);
  }
  return lines;
}

std::string Checker::Reason() const {
  if (cycles_.empty()) return "";
  std::string s = "cycles detected: [";
  for (size_t i = 0; i < cycles_.size(); ++i) s += (i ? " " : "") + cycles_[i].String();
  return s + "]";
}

}  // namespace ostrel::azm::graph
