#include "internal/eds/ds.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <thread>

#include "brevane/directory/pkg/derr/derr.h"
#include "internal/azm/safe.h"
#include "internal/core/admission.h"
#include "internal/core/membudget.h"
#include "internal/core/mutex.h"

namespace ostrel::eds::ds {

namespace derr = ostrel::directory::derr;

// Keys.

namespace {

// The bytes a key field escapes, and the separators of a key.
struct ByteSet {
  bool on[256] = {};
  constexpr ByteSet(std::string_view bytes) {
    for (char c : bytes) on[static_cast<unsigned char>(c)] = true;
  }
  bool operator[](char c) const { return on[static_cast<unsigned char>(c)]; }
};
constexpr ByteSet kKeySpecial(":|\\");

// Word-at-a-time tests for the bytes keys escape or separate with (":", "|", "\\"): the fields and
// keys a check reads are short texts that mostly hold none of them.
constexpr uint64_t kOnes = 0x0101010101010101ULL, kLow7 = 0x7f7f7f7f7f7f7f7fULL;

// The high bit of each byte of x that is one of the three, and no other.
[[gnu::always_inline]] inline uint64_t SpecialBytes(uint64_t x) {
  const auto zero = [](uint64_t y) { return ~(((y & kLow7) + kLow7) | y | kLow7); };
  return zero(x ^ (kOnes * ':')) | zero(x ^ (kOnes * '|')) | zero(x ^ (kOnes * '\\'));
}

// Whether x holds one of the three: a byte equal to c makes (y - 1) borrow into its high bit, and
// the first such byte always does (a borrow may mark bytes above it too, which only repeats the yes).
[[gnu::always_inline]] inline bool HasSpecial(uint64_t x) {
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const auto zero = [](uint64_t y) { return (y - kOnes) & ~y & kHigh; };
  return (zero(x ^ (kOnes * ':')) | zero(x ^ (kOnes * '|')) | zero(x ^ (kOnes * '\\'))) != 0;
}

inline uint64_t Load8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}
inline uint32_t Load4(const char* p) {
  uint32_t x;
  std::memcpy(&x, p, 4);
  return x;
}
static_assert(std::endian::native == std::endian::little, "the word-wide tests read bytes in address order");

// The position of the first of them in p[0, n), or n.
[[gnu::always_inline]] inline size_t FirstKeySpecial(const char* p, size_t n) {
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) {
      if (kKeySpecial[p[i]]) return i;
    }
    return n;
  }
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (const uint64_t m = SpecialBytes(Load8(p + i)); m != 0) return i + static_cast<size_t>(__builtin_ctzll(m)) / 8;
  }
  if (i == n) return n;
  // The last bytes in the word that ends the text, less those tested already.
  const uint64_t m = SpecialBytes(Load8(p + n - 8)) >> (8 * (8 - (n - i)));
  return m != 0 ? i + static_cast<size_t>(__builtin_ctzll(m)) / 8 : n;
}

}  // namespace

void AppendKeyField(std::string& buf, std::string_view field) {
  size_t start = 0;
  for (size_t i = 0; i < field.size(); ++i) {
    if (kKeySpecial[field[i]]) [[unlikely]] {
      buf.append(field.data() + start, i - start);
      buf += '\\';
      start = i;  // the character itself follows the escape
    }
  }
  buf.append(field.data() + start, field.size() - start);
}

std::string ObjectKey(std::string_view type, std::string_view id) {
  std::string k;
  k.reserve(type.size() + id.size() + 1);
  AppendKeyField(k, type);
  k += ':';
  AppendKeyField(k, id);
  return k;
}

std::string ObjectIdentifierKey(std::string_view type, std::string_view id) {
  std::string k;
  k.reserve(type.size() + id.size() + 1);
  AppendKeyField(k, type);
  k += ':';
  if (!id.empty()) AppendKeyField(k, id);
  return k;
}

std::string ObjectRelationPrefix(std::string_view type, std::string_view id) {
  std::string k = ObjectKey(type, id);
  k += '|';
  return k;
}

// Relation keys and filters.

RelationKey::RelationKey(const RelationIdentifier* id, bool hasSubjectRelation)
    : id_(id), has_srel_(hasSubjectRelation) {
  if (id_ == nullptr) {
    owned_ = std::make_shared<RelationIdentifier>();
    id_ = owned_.get();
  }
}

RelationKey RelationKey::FromRelation(const Relation* r) {
  auto owned = std::make_shared<RelationIdentifier>();
  if (r != nullptr) {
    owned->set_object_type(r->object_type());
    owned->set_object_id(r->object_id());
    owned->set_relation(r->relation());
    owned->set_subject_type(r->subject_type());
    owned->set_subject_id(r->subject_id());
    owned->set_subject_relation(r->subject_relation());
  }
  RelationKey k(owned.get(), true);
  k.owned_ = std::move(owned);
  return k;
}

RelationKey RelationKey::FromIdentifier(const RelationIdentifier* id) {
  return RelationKey(id, id != nullptr && !id->subject_relation().empty());
}

namespace {

void AppendRelationKey(std::string& k, std::string_view at, std::string_view aid, std::string_view rel,
                       std::string_view bt, std::string_view bid, std::string_view srel) {
  AppendKeyField(k, at);
  k += ':';
  AppendKeyField(k, aid);
  k += '|';
  AppendKeyField(k, rel);
  k += '|';
  AppendKeyField(k, bt);
  k += ':';
  AppendKeyField(k, bid);
  if (!srel.empty()) {
    k += '|';
    AppendKeyField(k, srel);
  }
}

// A relation filter's key prefix: the first side in full, then the relation, the other side's type and
// its id as far as they are set. The head is the part up to the relation; false when the relation is
// not set (nothing follows then).
bool AppendFilterHead(std::string& buf, std::string_view at, std::string_view aid, std::string_view rel) {
  AppendKeyField(buf, at);
  buf += ':';
  AppendKeyField(buf, aid);
  buf += '|';
  if (azm::safe::IsNotSet(rel)) return false;
  AppendKeyField(buf, rel);
  buf += '|';
  return true;
}

void AppendFilterTail(std::string& buf, std::string_view bt, std::string_view bid) {
  using azm::safe::IsNotSet;
  if (IsNotSet(bt)) return;
  AppendKeyField(buf, bt);
  buf += ':';
  if (IsNotSet(bid)) return;
  AppendKeyField(buf, bid);
}

void AppendFilter(std::string& buf, std::string_view at, std::string_view aid, std::string_view rel,
                  std::string_view bt, std::string_view bid) {
  if (AppendFilterHead(buf, at, aid, rel)) AppendFilterTail(buf, bt, bid);
}

}  // namespace

std::string RelationKey::ObjKey() const {
  std::string k;
  k.reserve(384);
  const auto& r = *id_;
  AppendRelationKey(k, r.object_type(), r.object_id(), r.relation(), r.subject_type(), r.subject_id(),
                    r.subject_relation());
  return k;
}

std::string RelationKey::SubKey() const {
  std::string k;
  k.reserve(384);
  const auto& r = *id_;
  AppendRelationKey(k, r.subject_type(), r.subject_id(), r.relation(), r.object_type(), r.object_id(),
                    r.subject_relation());
  return k;
}

void RelationKey::ObjFilter(std::string& buf) const {
  const auto& r = *id_;
  AppendFilter(buf, r.object_type(), r.object_id(), r.relation(), r.subject_type(), r.subject_id());
}

void RelationKey::SubFilter(std::string& buf) const {
  const auto& r = *id_;
  AppendFilter(buf, r.subject_type(), r.subject_id(), r.relation(), r.object_type(), r.object_id());
}

Result<bdb::Path> RelationKey::PathAndFilter(std::string& buf) const {
  using azm::safe::IsSet;
  const auto& r = *id_;
  if (IsSet(r.object_type()) && IsSet(r.object_id())) {
    ObjFilter(buf);
    return bdb::RelationsObjPath();
  }
  if (IsSet(r.subject_type()) && IsSet(r.subject_id())) {
    SubFilter(buf);
    return bdb::RelationsSubPath();
  }
  return Unexpected(ErrNoCompleteObjectIdentifier());
}

bool RelationKey::Matches(std::string_view ot, std::string_view oid, std::string_view rel, std::string_view st,
                          std::string_view sid, std::string_view srel) const {
  const auto& q = *id_;
  auto eq = [](const std::string& want, std::string_view have) { return want.empty() || want == have; };
  if (!eq(q.object_type(), ot) || !eq(q.object_id(), oid) || !eq(q.relation(), rel) || !eq(q.subject_type(), st) ||
      !eq(q.subject_id(), sid)) {
    return false;
  }
  return !has_srel_ || q.subject_relation() == srel;
}

namespace {

const bdb::Path& ChooseBucket(const RelationIdentifier& r, const RelationKey& k, std::string& buf) {
  if (!r.object_type().empty() && !r.object_id().empty()) {
    k.ObjFilter(buf);
    return bdb::RelationsObjPath();
  }
  if (!r.subject_type().empty() && !r.subject_id().empty()) {
    k.SubFilter(buf);
    return bdb::RelationsSubPath();
  }
  return bdb::RelationsObjPath();
}

}  // namespace

bdb::Path RelationKey::Filter(std::string& buf, bdb::ValueFilter* pred) const {
  const bdb::Path& p = ChooseBucket(*id_, *this, buf);
  RelationKey self = *this;
  *pred = [self](const RelationIdentifier& c) {
    return self.Matches(c.object_type(), c.object_id(), c.relation(), c.subject_type(), c.subject_id(),
                        c.subject_relation());
  };
  return p;
}

bdb::Path RelationKey::RelationValueFilter(std::string& buf, std::function<bool(const Relation&)>* pred) const {
  const bdb::Path& p = ChooseBucket(*id_, *this, buf);
  RelationKey self = *this;
  *pred = [self](const Relation& c) {
    return self.Matches(c.object_type(), c.object_id(), c.relation(), c.subject_type(), c.subject_id(),
                        c.subject_relation());
  };
  return p;
}

// Buffers.

namespace {
azm::mempool::Pool<std::string*>& Buffers() {
  static auto* pool = new azm::mempool::Pool<std::string*>([] {
    auto* s = new std::string();
    s->reserve(384);
    return s;
  });
  return *pool;
}
}  // namespace

std::string* RelationIdentifierBuffer() { return Buffers().Get(); }

void ReturnRelationIdentifierBuffer(std::string* buf) {
  if (buf == nullptr) return;
  buf->clear();
  Buffers().Put(buf);
}

// The relation reader over one transaction.

RelationBuckets RelationBuckets::Of(vornkv::Tx& tx) {
  RelationBuckets b;
  auto lookup = [&](const bdb::Path& p, vornkv::Bucket** out, std::optional<Error>* err) {
    auto found = bdb::SetBucket(tx, p);
    if (found) {
      *out = *found;
    } else {
      *err = Wrap(found.error(), "path [%s]", bdb::PathString(p));
    }
  };
  lookup(bdb::RelationsObjPath(), &b.obj, &b.objErr);
  lookup(bdb::RelationsSubPath(), &b.sub, &b.subErr);
  b.store = tx.DB();
  b.shared = !tx.Writable() && tx.ID() >= 0 && b.store != nullptr;
  b.sequence = b.shared ? static_cast<uint64_t>(tx.ID()) : 0;
  return b;
}

azm::graph::RelationReader GetRelations(const RelationBuckets& b) {
  return [&b](const RelationIdentifier& filter, azm::mempool::MessagePool& pool,
              azm::mempool::RelationList* out) -> Status {
    BufferGuard buf;
    const RelationKey k = RelationKey::FromIdentifier(&filter);
    bool sub = &ChooseBucket(filter, k, *buf) == &bdb::RelationsSubPath();
    if (!sub && (*buf).empty()) {
      // The relations of every object (or every subject) of one type lie under the type's name: the
      // objects a wildcard of the type stands for.
      if (!filter.object_type().empty()) {
        AppendKeyField(*buf, filter.object_type());
        *buf += ':';
      } else if (!filter.subject_type().empty()) {
        sub = true;
        AppendKeyField(*buf, filter.subject_type());
        *buf += ':';
      }
    }
    vornkv::Bucket* bucket = sub ? b.sub : b.obj;
    if (bucket == nullptr) return Unexpected(sub ? *b.subErr : *b.objErr);
    // The query's fields decide; a view of them avoids a copy of the filter per lookup.
    const bdb::ValueFilter pred = [&k](const RelationIdentifier& c) {
      return k.Matches(c.object_type(), c.object_id(), c.relation(), c.subject_type(), c.subject_id(),
                       c.subject_relation());
    };
    return bdb::ScanWithFilter(*bucket, *buf, pred, pool, out);
  };
}

// The store's scanner.

namespace {

// The six fields of a relation key read in place, in the key's order: "a:aid|rel|b:bid", then "|srel"
// when the relation has one. False when the key holds escapes or has another form: its stored value
// gives the fields then.
bool SplitRelationKey(std::string_view key, std::string_view (&f)[6]) {
  static constexpr char kSeps[] = {':', '|', '|', ':', '|'};
  size_t start = 0, n = 0;
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c == '\\') return false;
    if (c != ':' && c != '|') continue;
    if (n == 5 || c != kSeps[n]) return false;
    f[n++] = key.substr(start, i - start);
    start = i + 1;
  }
  if (n < 4) return false;
  f[n] = key.substr(start);
  if (n == 4) f[5] = {};
  for (size_t i = 0; i <= n; ++i) {
    if (f[i].empty()) return false;
  }
  return true;
}

}  // namespace

StoreScanner::StoreScanner(const RelationBuckets& buckets) : b_(buckets) {}
StoreScanner::~StoreScanner() = default;

vornkv::Cursor& StoreScanner::CursorOf(bool sub) {
  std::optional<vornkv::Cursor>& c = sub ? sub_ : obj_;
  if (!c) c.emplace((sub ? b_.sub : b_.obj)->Cursor());
  return *c;
}

bool StoreScanner::PrefixExists(bool sub, std::string_view prefix) {
  if ((sub ? b_.sub : b_.obj) == nullptr) return false;
  auto kv = CursorOf(sub).Seek(prefix);
  return kv.ok() && kv.key.substr(0, prefix.size()) == prefix;
}

[[gnu::always_inline]] inline void StoreScanner::Prefix::Field(std::string_view f) {
  const size_t n = f.size();
  if (n == 0) return;
  // Room for the field escaped throughout, and for the word-wide stores below.
  if (n_ + 2 * n + 16 > cap_) Grow(n_ + 2 * n + 16);
  char* out = buf_ + n_;
  const char* in = f.data();
  // Pieces that may overlap cover a short field: tested in one or two words, and copied as they are
  // when it needs no escape (a zero byte a short piece leaves is no special one).
  if (n >= 8 && n <= 16) {
    const uint64_t a = Load8(in), b = Load8(in + n - 8);
    if (!HasSpecial(a) && !HasSpecial(b)) {
      std::memcpy(out, &a, 8);
      std::memcpy(out + n - 8, &b, 8);
      n_ += n;
      return;
    }
  } else if (n >= 4 && n < 8) {
    const uint32_t a = Load4(in), b = Load4(in + n - 4);
    if (!HasSpecial(a | uint64_t{b} << 32)) {
      std::memcpy(out, &a, 4);
      std::memcpy(out + n - 4, &b, 4);
      n_ += n;
      return;
    }
  } else if (n < 4) {
    const char c0 = in[0], c1 = in[n / 2], c2 = in[n - 1];
    if (!kKeySpecial[c0] && !kKeySpecial[c1] && !kKeySpecial[c2]) {
      out[0] = c0, out[n / 2] = c1, out[n - 1] = c2;
      n_ += n;
      return;
    }
  }
  Escaped(f);
}

void StoreScanner::Prefix::Escaped(std::string_view f) {
  const size_t n = f.size();
  const char* in = f.data();
  char* out = buf_ + n_;
  size_t start = 0;
  for (size_t i = FirstKeySpecial(in, n); i < n; i = i + 1 + FirstKeySpecial(in + i + 1, n - i - 1)) {
    std::memcpy(out, in + start, i - start);
    out += i - start;
    *out++ = '\\';
    start = i;
    plain_ = false;
  }
  std::memcpy(out, in + start, n - start);
  n_ = static_cast<size_t>(out - buf_) + n - start;
}

void StoreScanner::Prefix::Grow(size_t need) {
  const size_t cap = std::max(need, 2 * cap_);
  std::unique_ptr<char[]> b(new char[cap]);
  if (n_ > 0) std::memcpy(b.get(), buf_, n_);
  heap_ = std::move(b);
  buf_ = heap_.get();
  cap_ = cap;
}

void StoreScanner::MakePrefix(const azm::graph::RelationFilter& f) {
  // The bucket and the key prefix as the relation reader chooses them (AppendFilter).
  using azm::safe::IsNotSet;
  bool sub = false;
  std::string_view at, aid, bt, bid;
  if (!f.ot.empty() && !f.oid.empty()) {
    at = f.ot, aid = f.oid, bt = f.st, bid = f.sid;
  } else if (!f.st.empty() && !f.sid.empty()) {
    sub = true;
    at = f.st, aid = f.sid, bt = f.ot, bid = f.oid;
  }
  sub_side_ = sub;
  Prefix& p = prefix_;
  p.clear();
  p.Field(at);
  p.Sep(':');
  p.Field(aid);
  p.Sep('|');
  whole_ = !IsNotSet(f.rel);
  if (!whole_) return;
  p.Field(f.rel);
  p.Sep('|');
  head_len_ = p.size();
  if (IsNotSet(bt)) return;
  p.Field(bt);
  p.Sep(':');
  if (IsNotSet(bid)) return;
  p.Field(bid);
}

void StoreScanner::Prefetch(const azm::graph::RelationFilter& f) {
  MakePrefix(f);
  if ((sub_side_ ? b_.sub : b_.obj) == nullptr) return;
  CursorOf(sub_side_).Prefetch(prefix_.view());
}

Status StoreScanner::Scan(const azm::graph::RelationFilter& f, size_t limit,
                          std::vector<azm::graph::FoundRelation>* out) {
  MakePrefix(f);
  const bool sub = sub_side_;
  if ((sub ? b_.sub : b_.obj) == nullptr) return Unexpected(sub ? *b_.subErr : *b_.objErr);
  auto eq = [](std::string_view want, std::string_view have) { return want.empty() || want == have; };
  // The fields after the relation read straight from an object-first key: its head is the filter's
  // own object and relation.
  const bool quick = !sub && whole_ && prefix_.plain();
  const size_t head = head_len_;
  const std::string_view prefix = prefix_.view();
  vornkv::Cursor& c = CursorOf(sub);
  size_t n = 0;
  for (auto kv = c.Seek(prefix);
       kv.ok() && kv.key.size() >= prefix.size() && std::memcmp(kv.key.data(), prefix.data(), prefix.size()) == 0;
       kv = c.Next()) {
    if (quick) {
      // "st:sid" or "st:sid|srel" after the head, without escapes.
      const char* k = kv.key.data() + head;
      const size_t len = kv.key.size() - head;
      const size_t colon = FirstKeySpecial(k, len);
      size_t bar = len, seps = 0;
      bool ok = colon < len && k[colon] == ':';
      if (ok) {
        seps = 1;
        bar = colon + 1 + FirstKeySpecial(k + colon + 1, len - colon - 1);
        if (bar < len) {
          seps = 2;
          ok = k[bar] == '|' && FirstKeySpecial(k + bar + 1, len - bar - 1) == len - bar - 1;
        }
      }
      if (ok && colon > 0 && (seps == 1 ? colon + 1 < len : colon + 1 < bar && bar + 1 < len)) {
        const std::string_view st(k, colon);
        const std::string_view sid(k + colon + 1, (seps == 1 ? len : bar) - colon - 1);
        const std::string_view srel = seps == 1 ? std::string_view() : std::string_view(k + bar + 1, len - bar - 1);
        if (!eq(f.st, st) || !eq(f.sid, sid) || (!f.srel.empty() && f.srel != srel) || (f.plain && !srel.empty())) {
          continue;
        }
        out->push_back(azm::graph::FoundRelation{st, sid, srel, f.rel});
        if (limit != 0 && ++n == limit) break;
        continue;
      }
    }
    // ot, oid, rel, st, sid, srel.
    std::string_view r[6];
    std::string_view k[6];
    if (SplitRelationKey(kv.key, k)) {
      if (sub) {
        r[0] = k[3], r[1] = k[4], r[2] = k[2], r[3] = k[0], r[4] = k[1], r[5] = k[5];
      } else {
        for (int i = 0; i < 6; ++i) r[i] = k[i];
      }
    } else {
      RelationIdentifier m;
      OSTREL_RETURN_IF_ERROR(bdb::DecodeRelationIdentifier(kv.value.value_or(std::string_view()), &m));
      const std::string* fields[6] = {&m.object_type(),  &m.object_id(),  &m.relation(),
                                      &m.subject_type(), &m.subject_id(), &m.subject_relation()};
      for (int i = 0; i < 6; ++i) r[i] = fields[i]->empty() ? std::string_view() : texts_.emplace_back(*fields[i]);
    }
    if (!eq(f.ot, r[0]) || !eq(f.oid, r[1]) || !eq(f.rel, r[2]) || !eq(f.st, r[3]) || !eq(f.sid, r[4]) ||
        (!f.srel.empty() && f.srel != r[5]) || (f.plain && !r[5].empty())) {
      continue;
    }
    out->push_back(azm::graph::FoundRelation{r[3], r[4], r[5], r[2]});
    if (limit != 0 && ++n == limit) break;
  }
  return OkStatus();
}

Status StoreScanner::Objects(std::string_view ot, size_t limit, std::vector<std::string_view>* out) {
  if (b_.obj == nullptr) return Unexpected(*b_.objErr);
  // Keys of the object-first bucket begin "type:id|"; after one object's keys the walk seeks past
  // them all, to the first key above "type:id|" ('}' follows '|').
  std::string prefix;
  AppendKeyField(prefix, ot);
  prefix += ':';
  vornkv::Cursor& c = CursorOf(false);
  std::string next;
  size_t n = 0;
  for (auto kv = c.Seek(prefix); kv.ok() && kv.key.substr(0, prefix.size()) == prefix;) {
    const std::string_view rest = kv.key.substr(prefix.size());
    size_t end = 0;
    bool escaped = false;
    while (end < rest.size() && rest[end] != '|') {
      if (rest[end] == '\\' && end + 1 < rest.size()) {
        escaped = true;
        ++end;
      }
      ++end;
    }
    const std::string_view raw = rest.substr(0, end);
    if (!raw.empty()) {
      if (!escaped) {
        out->push_back(raw);
      } else {
        std::string id;
        for (size_t i = 0; i < raw.size(); ++i) {
          if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
          id += raw[i];
        }
        out->push_back(texts_.emplace_back(std::move(id)));
      }
      if (limit != 0 && ++n == limit) break;
    }
    next.assign(kv.key.substr(0, prefix.size() + end));
    next += '}';
    kv = c.Seek(next);
  }
  return OkStatus();
}

azm::graph::RelationReader GetRelations(const Context&, vornkv::Tx& tx) {
  auto buckets = std::make_shared<RelationBuckets>(RelationBuckets::Of(tx));
  return
      [buckets, reader = GetRelations(*buckets)](const RelationIdentifier& filter, azm::mempool::MessagePool& pool,
                                                 azm::mempool::RelationList* out) { return reader(filter, pool, out); };
}

// Checks.

void SetContextWithReason(CheckResponse* resp, const std::string& reason) {
  resp->clear_context();
  (*resp->mutable_context()->mutable_fields())["reason"].set_string_value(reason);
}

CheckResponse CheckError(const Error& err) {
  CheckResponse r;
  r.set_check(false);
  SetContextWithReason(&r, err.message());
  return r;
}

namespace {

// The existence test; what an earlier check of the snapshot learnt answers through cached, when given.
Status IdentifiersExist(StoreScanner& scan, azm::graph::CachedScanner* cached, const CheckRequest& req) {
  // Whole identifiers: the prefix ends with the separator after the id.
  auto subject = [&](const std::string& prefix) {
    std::optional<bool> known = cached != nullptr ? cached->SubjectKnown(prefix) : std::nullopt;
    if (known) return *known;
    const bool found = scan.PrefixExists(true, prefix);
    if (cached != nullptr) cached->SubjectLearnt(prefix, found);
    return found;
  };
  bool found = subject(ObjectRelationPrefix(req.subject_type(), req.subject_id()));
  if (!found) {
    // A subject without relations of its own may still be granted through the wildcard of its type.
    found = subject(ObjectRelationPrefix(req.subject_type(), "*"));
  }
  if (!found) {
    return Unexpected(derr::ErrObjectNotFound().Msgf("subject %s:%s", req.subject_type(), req.subject_id()));
  }
  std::optional<bool> object =
      cached != nullptr ? cached->ObjectHasRelations(req.object_type(), req.object_id()) : std::nullopt;
  if (!object) object = scan.PrefixExists(false, ObjectRelationPrefix(req.object_type(), req.object_id()));
  if (!*object) {
    return Unexpected(derr::ErrObjectNotFound().Msgf("object %s:%s", req.object_type(), req.object_id()));
  }
  return OkStatus();
}

}  // namespace

Status RelationIdentifiersExist(const RelationBuckets& b, const CheckRequest& req) {
  StoreScanner scan(b);
  return IdentifiersExist(scan, nullptr, req);
}

Status RelationIdentifiersExist(const Context&, vornkv::Tx& tx, const CheckRequest& req) {
  return RelationIdentifiersExist(RelationBuckets::Of(tx), req);
}

bool IsStoppedWork(const Error& err) {
  return Is(err, ErrCanceled()) || Is(err, ErrDeadlineExceeded()) || Is(err, ErrSlowAdmission());
}

namespace {

// What one piece of a call's work asks now and then: whether its call has ended, whether the
// gate lets it go on (the ticket given, else one of its own from the work's start), and whether
// other work of its call stopped.
class WorkInterrupt {
 public:
  WorkInterrupt(const Context& ctx, const WorkGate& gate, SlowAdmission::Ticket* given = nullptr,
                const std::atomic<bool>* stopped = nullptr)
      : ctx_(ctx), gate_(gate), stopped_(stopped), start_(Clock::now()) {
    poll_ = [this, given]() -> Status {
      if (ctx_.Done()) return ctx_.Err();
      if (stopped_ != nullptr && stopped_->load(std::memory_order_relaxed)) return Unexpected(ErrCanceled());
      if (given != nullptr) return given->AdmitIfSlow(ctx_);
      if (gate_.gate == nullptr) return OkStatus();
      // The ticket is made once the work has run long enough to be asked for one: most never do.
      if (!ticket_) {
        if (Clock::now() - start_ < SlowAdmission::kSlowAfter) return OkStatus();
        ticket_.emplace(gate_.gate, start_, std::string(gate_.caller));
      }
      return ticket_->AdmitIfSlow(ctx_);
    };
  }
  WorkInterrupt(const WorkInterrupt&) = delete;
  WorkInterrupt& operator=(const WorkInterrupt&) = delete;
  const azm::graph::Interrupt* get() const { return &poll_; }

 private:
  const Context& ctx_;
  const WorkGate& gate_;
  const std::atomic<bool>* stopped_;
  const Clock::time_point start_;
  std::optional<SlowAdmission::Ticket> ticket_;
  azm::graph::Interrupt poll_;
};

}  // namespace

Result<CheckResponse> ExecCheck(const RelationBuckets& b, azm::Cache& mc, const CheckRequest& req,
                                std::optional<Error>* bound, const azm::graph::Interrupt* interrupt) {
  // The existence test follows the evaluation, and only one that does not grant: a check that holds
  // read a stored relation of its object that names its subject, or the wildcard of the subject's
  // type (every way to true ends in one), and each stored relation lies in both buckets, so both
  // tests could only pass. After any other answer a failed test gives its error, as it would have
  // before the evaluation. A granted check so never seeks the subject in the subject-first bucket, a
  // lookup from that bucket's root (the pages a commit changed are new to every reader).
  // One scanner for both: the object's own relations lie beside the key the test seeks.
  StoreScanner scan(b);
  // Checks of one snapshot share the relations of the objects they visit.
  std::optional<azm::graph::CachedScanner> cached;
  if (b.shared) cached.emplace(mc.relations(), b.store, b.sequence, scan);
  azm::graph::RelationScanner* scanner = cached ? &*cached : static_cast<azm::graph::RelationScanner*>(&scan);
  OSTREL_ASSIGN_OR_RETURN(CheckResponse resp, mc.Check(req, GetRelations(b), scanner, bound, interrupt));
  if (resp.check()) return resp;
  if (auto st = IdentifiersExist(scan, cached ? &*cached : nullptr, req); !st) {
    if (bound != nullptr) bound->reset();
    return Unexpected(st.error());
  }
  return resp;
}

Result<CheckResponse> ExecCheck(const Context& ctx, vornkv::Tx& tx, azm::Cache& mc, const CheckRequest& req,
                                std::optional<Error>* bound, const WorkGate& gate) {
  WorkInterrupt interrupt(ctx, gate);
  return ExecCheck(RelationBuckets::Of(tx), mc, req, bound, interrupt.get());
}

namespace {

// One entry of a batch as a task answers it: the answer and the bound it ended at (if it did).
struct BatchAnswer {
  CheckResponse resp;
  std::optional<Error> bound;
};

}  // namespace

namespace {
// How long a task of a batch keeps its slot at the gate before it gives it back to a waiting call.
constexpr auto kBatchTurn = std::chrono::milliseconds(100);
}  // namespace

Result<ChecksResponse> ExecChecks(const Context& ctx, vornkv::Tx& tx, azm::Cache& mc, const ChecksRequest& req,
                                  std::optional<Error>* bound, const WorkGate& gate) {
  if (bound != nullptr) bound->reset();
  ChecksResponse resp;
  std::vector<CheckRequest> checks = azm::safe::CheckRequests(req);
  const int n = static_cast<int>(checks.size());
  if (n == 0) return resp;
  // Looked up here, once: the tasks below only scan them.
  const RelationBuckets buckets = RelationBuckets::Of(tx);
  std::vector<BatchAnswer> answers(static_cast<size_t>(n));
  // The tasks take the entries in order. Once one entry has stopped (its call ended, or it was
  // refused a processor) or was refused for the memory budget, the others stop too, and no entry is
  // begun after: the batch has no answer then.
  std::atomic<int> next{0};
  std::atomic<bool> stopped{false};
  Mutex mu;
  std::optional<Error> failed;  // guarded by mu: the first such error
  auto fail = [&](const Error& err) {
    MutexLock lock(mu);
    if (!failed || (Is(*failed, ErrCanceled()) && !IsStoppedWork(err))) failed = err;
    stopped.store(true, std::memory_order_relaxed);
  };
  // Each task's place at the gate counts from the batch's start, so that a batch that has run
  // kSlowAfter is slow work however quick each entry; a task that has held its slot for a turn gives
  // it back between entries while other calls wait, so that a long batch lets them in.
  const Clock::time_point start = Clock::now();
  auto work = [&] {
    std::optional<SlowAdmission::Ticket> ticket;
    auto renew = [&] {
      ticket.reset();
      if (gate.gate != nullptr) ticket.emplace(gate.gate, start, std::string(gate.caller));
    };
    renew();
    for (;;) {
      if (stopped.load(std::memory_order_relaxed)) return;
      if (ctx.Done()) {
        fail(ctx.Err().error());
        return;
      }
      if (ticket && ticket->admitted() && ticket->held() >= kBatchTurn && gate.gate->waiting() > 0) renew();
      if (ticket) {
        if (auto st = ticket->AdmitIfSlow(ctx); !st) {
          fail(st.error());
          return;
        }
      }
      const int i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      const CheckRequest& c = checks[static_cast<size_t>(i)];
      BatchAnswer& a = answers[static_cast<size_t>(i)];
      if (auto st = azm::safe::ValidateCheck(&c, &mc); !st) {
        a.resp = CheckError(st.error());
        continue;
      }
      WorkInterrupt interrupt(ctx, gate, ticket ? &*ticket : nullptr, &stopped);
      auto r = ExecCheck(buckets, mc, c, &a.bound, interrupt.get());
      if (r) {
        a.resp = *std::move(r);
      } else if (Is(r.error(), ErrMemoryBudget()) || IsStoppedWork(r.error())) {
        fail(r.error());
        return;
      } else {
        a.resp = CheckError(r.error());
      }
    }
  };
  const int tasks = std::min(n, UsableProcessors());
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(tasks - 1));
  for (int t = 1; t < tasks; ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  if (failed) return Unexpected(*failed);
  for (auto& a : answers) {
    if (a.bound && bound != nullptr && !*bound) *bound = std::move(a.bound);
    *resp.add_checks() = std::move(a.resp);
  }
  return resp;
}

namespace {
// What a search holds for one relation it read, beside the relation's texts: the pooled message, its
// place in the lists and maps of the walk.
constexpr int64_t kSearchRelationBytes = 256;
}  // namespace

Result<GetGraphResponse> ExecGetGraph(const Context& ctx, vornkv::Tx& tx, azm::Cache& mc, const GetGraphRequest& req,
                                      const WorkGate& gate) {
  // Every read of the search asks whether it may go on.
  auto interrupt = std::make_shared<WorkInterrupt>(ctx, gate);
  // A search keeps what it reads (the relations it follows, the subjects it finds) until it answers:
  // each relation read is charged to the process's memory budget, shared with every other search and
  // evaluation, so that many searches at once are refused as busy rather than exhausting memory. The
  // charge goes back when the search ends.
  auto charge = std::make_shared<MemoryCharge>(&ProcessMemoryBudget());
  azm::graph::RelationReader read = [charge, interrupt, reader = GetRelations(ctx, tx)](
                                        const RelationIdentifier& filter, azm::mempool::MessagePool& pool,
                                        azm::mempool::RelationList* out) -> Status {
    OSTREL_RETURN_IF_ERROR((*interrupt->get())());
    const size_t before = out->size();
    OSTREL_RETURN_IF_ERROR(reader(filter, pool, out));
    int64_t bytes = 0;
    for (size_t i = before; i < out->size(); ++i) {
      const RelationIdentifier& r = *(*out)[i];
      bytes += kSearchRelationBytes +
               static_cast<int64_t>(r.object_type().size() + r.object_id().size() + r.relation().size() +
                                    r.subject_type().size() + r.subject_id().size() + r.subject_relation().size());
    }
    if (charge->Grow(bytes)) return OkStatus();
    return Unexpected(derr::ErrServerBusy()
                          .Msgf("the server's memory for searches (%s for all calls at once) is spent; try again later",
                                ByteSizeText(ProcessMemoryBudget().limit()))
                          .Err(ErrMemoryBudget()));
  };
  return mc.GetGraph(req, read);
}

void PatchObjectRead(Object* obj) {
  if (obj == nullptr || !obj->has_properties()) return;
  const auto& fields = obj->properties().fields();
  auto it = fields.find("display_name");
  if (it == fields.end()) return;
  obj->set_display_name(it->second.kind_case() == google::protobuf::Value::kStringValue ? it->second.string_value()
                                                                                        : std::string());
}

}  // namespace ostrel::eds::ds
