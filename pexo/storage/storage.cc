/*
 * Implements store paths, store errors, the read cache's insertion, and helpers that work through
 * the Store interface alone. Text or a reference becomes a Path, and the helpers pass it to the
 * store within a transaction the caller holds; Txn alone opens one and ends it. The helpers steer
 * by error code: a not-found error means "look further up the tree", while other errors go back to
 * the caller unchanged.
 */
#include "pexo/storage/storage.h"

#include "internal/core/fatal.h"
#include "internal/core/mutex.h"
#include "pexo/metrics/metrics.h"
#include "pexo/util/compare.h"
#include "pexo/util/doc.h"
#include "pexo/util/path_segment.h"

namespace pexo::storage {

// `message` is moved from before the body runs, so the text is built from the members, after both
// are set.
StoreError::StoreError(std::string code, std::string message) : message_(std::move(message)) {
  code_ = std::move(code);
  text_ = message_.empty() ? code_ : code_ + ": " + message_;
}

std::string StoreError::Message() const { return text_; }

ostrel::Error NewError(std::string_view code, std::string message) {
  return ostrel::Error(std::make_shared<StoreError>(std::string(code), std::move(message)));
}

const StoreError* AsStoreError(const ostrel::Error& err) { return dynamic_cast<const StoreError*>(&err.rep()); }

bool IsNotFound(const ostrel::Error& err) {
  const StoreError* e = AsStoreError(err);
  return e != nullptr && e->Code() == kNotFoundErr;
}

ast::TermPtr ReadCache::Add(std::string_view key, ast::TermPtr value) {
  ostrel::MutexLock lock(mu_);
  // Looked up again under the lock, since another thread may have added the key after the caller's
  // own lock-free Find. Whoever comes second gets the first value, so all readers share one.
  if (const ast::TermPtr* kept = Find(key)) return *kept;
  // Relaxed is enough: `n_` is written only under `mu_`, which is held here.
  const size_t n = n_.load(std::memory_order_relaxed);
  if (n == kMax) return value;
  entries_[n].key.assign(key);
  entries_[n].value = value;
  // Publishes the entry last; the release pairs with the acquire load in Find, so a reader that
  // sees the new count also sees the finished key and value.
  n_.store(n + 1, std::memory_order_release);
  return value;
}

// Orders by segment, not by text: /a/b sorts before /a-b because "a" is less than "a-b", although
// '/' is greater than '-'. A path sorts after its own proper prefixes.
int Path::Compare(const Path& other) const {
  size_t n = std::min(segs_.size(), other.segs_.size());
  for (size_t i = 0; i < n; ++i) {
    int c = segs_[i].compare(other.segs_[i]);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (segs_.size() == other.segs_.size()) return 0;
  return segs_.size() < other.segs_.size() ? -1 : 1;
}

// Whole segments are compared, so /ab does not have the prefix /a. A path is a prefix of itself,
// and the root is a prefix of every path.
bool Path::HasPrefix(const Path& other) const {
  if (other.segs_.size() > segs_.size()) return false;
  for (size_t i = 0; i < other.segs_.size(); ++i) {
    if (segs_[i] != other.segs_[i]) return false;
  }
  return true;
}

ast::TermPtr Path::Ref(const ast::TermPtr& head) const {
  ast::TermList terms = ast::TermList::WithCapacity(segs_.size() + 1);
  terms.push_back(head);
  for (const std::string& s : segs_) {
    // A leading sign keeps the segment a string, so "+5" and "-0" do not turn into the numbers 5
    // and 0.
    bool neg = !s.empty() && (s[0] == '-' || s[0] == '+');
    std::optional<int64_t> i = neg ? std::nullopt : util::Atoi64(s);
    if (i && *i >= 0) {
      terms.push_back(ast::IntNumberTerm(*i));
    } else {
      ast::TermPtr t = ast::LookupInternedStringTerm(s);
      terms.push_back(t ? t : ast::StringTerm(s));
    }
  }
  return ast::RefTerm(std::move(terms));
}

std::string EscapeSegment(std::string_view s) { return util::PathSegmentEscape(s); }

std::optional<std::string> UnescapeSegment(std::string_view s) {
  auto out = util::PathSegmentUnescape(s);
  if (!out) return std::nullopt;
  return std::move(*out);
}

std::string Path::String() const {
  // Without this the root would give an empty text, which ParsePath rejects.
  if (segs_.empty()) return "/";
  std::string out;
  for (const std::string& s : segs_) {
    out.push_back('/');
    out += EscapeSegment(s);
  }
  return out;
}

std::string Path::PolicyID() const {
  std::string out;
  for (size_t i = 0; i < segs_.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += segs_[i];
  }
  return out;
}

// The root is handled apart because size() - 1 would wrap around for it.
Path Path::Parent() const { return segs_.empty() ? Path() : Sub(0, segs_.size() - 1); }

// Takes the half-open range [from, to); the caller must ensure from <= to <= size(), as nothing is
// checked here.
Path Path::Sub(size_t from, size_t to) const {
  return Path(std::vector<std::string>(segs_.begin() + static_cast<ptrdiff_t>(from),
                                       segs_.begin() + static_cast<ptrdiff_t>(to)));
}

Path Path::Append(std::string seg) const {
  Path p = *this;
  p.segs_.push_back(std::move(seg));
  return p;
}

std::optional<Path> ParsePath(std::string_view text) {
  if (text.empty() || text[0] != '/') return std::nullopt;
  // Splitting "/" would otherwise give one empty segment instead of the root. Elsewhere empty
  // segments are kept: "/a//b" gives "a", "", "b", and "/a/" gives "a", "".
  if (text.size() == 1) return Path();
  std::vector<std::string> segs;
  std::string_view rest = text.substr(1);
  while (true) {
    size_t k = rest.find('/');
    segs.emplace_back(rest.substr(0, k));
    if (k == std::string_view::npos) break;
    rest = rest.substr(k + 1);
  }
  return Path(std::move(segs));
}

std::optional<Path> ParsePathEscaped(std::string_view text) {
  std::optional<Path> p = ParsePath(text);
  if (!p) return std::nullopt;
  std::vector<std::string> segs;
  // Unescaping comes after the split, so an escaped slash stays inside its segment: "/a%2Fb" is
  // the single segment "a/b". One bad escape rejects the whole path.
  for (const std::string& s : p->segments()) {
    std::optional<std::string> u = UnescapeSegment(s);
    if (!u) return std::nullopt;
    segs.push_back(std::move(*u));
  }
  return Path(std::move(segs));
}

Path MustParsePath(std::string_view text) {
  std::optional<Path> p = ParsePath(text);
  if (!p) ostrel::Fatal(text);
  return *p;
}

ostrel::Result<Path> NewPathForRef(const ast::Ref& ref) {
  if (ref.empty()) return ostrel::Unexpected(ostrel::Error("empty reference (indicates error in caller)"));
  std::vector<std::string> segs;
  segs.reserve(ref.size() - 1);
  // Starts past the head. Strings and numbers both become text, so data.a[1] gives {"a", "1"}.
  for (size_t i = 1; i < ref.size(); ++i) {
    const ast::Value* v = ref[i]->get();
    switch (v->kind()) {
      case ast::ValueKind::kString:
        segs.emplace_back(v->As<ast::StringValue>()->text());
        break;
      case ast::ValueKind::kNumber:
        segs.emplace_back(v->As<ast::Number>()->text());
        break;
      case ast::ValueKind::kNull:
      case ast::ValueKind::kBoolean:
        // Carries the not-found code, so callers treat such a key as a missing document; the
        // composite and unresolved cases below are plain errors for which IsNotFound is false.
        return ostrel::Unexpected(NewError(kNotFoundErr, ostrel::Format("%v: does not exist", ref.String())));
      case ast::ValueKind::kArray:
      case ast::ValueKind::kObject:
      case ast::ValueKind::kLazyObject:
      case ast::ValueKind::kSet:
        return ostrel::Unexpected(ostrel::Errorf("composites cannot be base document keys: %v", ref.String()));
      default:
        return ostrel::Unexpected(ostrel::Errorf("unresolved reference (indicates error in caller): %v", ref.String()));
    }
  }
  return Path(std::move(segs));
}

const std::any* Context::Get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

namespace {
const std::string kMetricsKey = "\x01storage.metrics";
}

Context& Context::WithMetrics(std::shared_ptr<metrics::Metrics> m) {
  values_[kMetricsKey] = std::move(m);
  return *this;
}

std::shared_ptr<metrics::Metrics> Context::Metrics() const {
  const std::any* v = Get(kMetricsKey);
  if (v == nullptr) return nullptr;
  // The cast names the exact type WithMetrics stores; any other type under this key would make it
  // throw.
  return std::any_cast<std::shared_ptr<metrics::Metrics>>(*v);
}

const TransactionParams& WriteTransactionParams() {
  // Built once, on first use, and never destroyed, so the reference stays valid even during
  // process exit.
  static const TransactionParams* p = [] {
    auto* t = new TransactionParams();
    t->Write = true;
    return t;
  }();
  return *p;
}

namespace {
bool IsObjectDoc(const Document& d) {
  if (d.ast) return d.ast->As<ast::Object>() != nullptr;
  return util::IsObject(d.native);
}
}  // namespace

ostrel::Status MakeDir(const ostrel::Context& ctx, Store& store, Transaction& txn, const Path& path) {
  // The base class MakeDir succeeds without doing anything, so it is called only when the store
  // says it has its own.
  if (store.HasMakeDir()) return store.MakeDir(ctx, txn, path);
  if (path.empty()) return ostrel::OkStatus();
  ostrel::Result<Document> d = store.ReadCompact(ctx, txn, path);
  if (!d) {
    if (!IsNotFound(d.error())) return ostrel::Unexpected(d.error());
    // Parents come first, so each Write finds its parent in place. With only /a present, /a/b/c
    // recurses up to /a, then adds /a/b and /a/b/c as empty objects.
    OSTREL_RETURN_IF_ERROR(MakeDir(ctx, store, txn, path.Parent()));
    return store.Write(ctx, txn, PatchOp::PatchAdd, path, util::Native::EmptyMap());
  }
  if (IsObjectDoc(*d)) return ostrel::OkStatus();
  // In a recursive call `path` is the prefix that holds the non-object, so the error names that
  // prefix and not the full path asked for.
  return ostrel::Unexpected(NewError(kWriteConflictErr, path.String()));
}

ostrel::Status Txn(const ostrel::Context& ctx, Store& store, const TransactionParams& params,
                   const std::function<ostrel::Status(Transaction&)>& fn) {
  OSTREL_ASSIGN_OR_RETURN(std::unique_ptr<Transaction> txn, store.NewTransaction(ctx, params));
  ostrel::Status st = fn(*txn);
  if (!st) {
    store.Abort(ctx, *txn);
    return st;
  }
  return store.Commit(ctx, *txn);
}

std::function<ostrel::Result<bool>(const std::vector<std::string>&)> NonEmpty(const ostrel::Context& ctx, Store& store,
                                                                              Transaction& txn) {
  // Holds `store` and `txn` by reference; the returned function must not outlive either.
  return [ctx, &store, &txn](const std::vector<std::string>& segs) -> ostrel::Result<bool> {
    Path full(segs);
    ostrel::Result<Document> d = store.ReadCompact(ctx, txn, full);
    if (d) return true;
    if (!IsNotFound(d.error())) return ostrel::Unexpected(d.error());
    // Walks from the longest proper prefix upwards, and the nearest existing ancestor decides. For
    // /a/b/c with nothing at /a/b, a number at /a gives true and an object there gives false. The
    // root is not read, and stopping at 1 keeps the unsigned `n` from wrapping.
    for (size_t n = segs.size() - (segs.empty() ? 0 : 1); n >= 1; --n) {
      ostrel::Result<Document> p = store.ReadCompact(ctx, txn, full.Sub(0, n));
      if (!p) {
        if (IsNotFound(p.error())) continue;
        return ostrel::Unexpected(p.error());
      }
      return !IsObjectDoc(*p);
    }
    return false;
  };
}

}  // namespace pexo::storage
