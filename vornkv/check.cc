// The consistency check: double frees, pages neither reachable nor free, pages reached twice or although
// free, references at or past the high-water mark, pages of the wrong kind, and keys out of order. A
// subtree already reached is reported and not walked again, so a damaged file with cycles ends.

#include <algorithm>
#include <unordered_set>

#include "internal/core/format.h"
#include "vornkv/bucket.h"
#include "vornkv/db.h"
#include "vornkv/db_impl.h"
#include "vornkv/errors.h"
#include "vornkv/freelist.h"
#include "vornkv/node.h"
#include "vornkv/tx.h"
#include "vornkv/tx_internal.h"

namespace vornkv {

using detail::Page;
using ostrel::Error;
using ostrel::Format;
using ostrel::Status;

namespace {

// Walks the page trees of one transaction and gathers every problem as an error in a list, instead
// of stopping at the first. Tx::Check fills the set of free pages and marks the meta and free list
// pages before any walk, because the walks and the final sweep compare against both. For each
// bucket, Checker first records the pages its tree reaches, then checks the keys, then goes into
// nested buckets. The record of reached pages is shared by all buckets, which is how a page used
// by two of them is noticed. Exceptions end a walk early, and both entry points catch them and
// return what was found so far.
class HexStringer final : public KVStringer {
 public:
  std::string KeyToString(std::string_view key) const override { return detail::HexString(key); }
  std::string ValueToString(std::string_view value) const override { return detail::HexString(value); }
};

// Formats the path from a root down to a page: the ids 3 and 7 give "[3 7]", and an empty path
// gives "[]".
std::string StackText(const std::vector<Pgid>& stack) {
  std::string out = "[";
  for (size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(stack[i]);
  }
  return out + "]";
}

}  // namespace

const KVStringer& HexKVStringer() {
  // Allocated once and never deleted, so the returned reference stays valid even while static
  // objects are destroyed at exit.
  static const HexStringer* s = new HexStringer();
  return *s;
}

namespace detail {

// A check stops after this many problems: a badly damaged file would otherwise report one per page of a
// high-water mark that may claim 2^63 pages.
inline constexpr size_t kMaxCheckErrors = 1000;

// Thrown by report when the limit is reached; ends the walk.
struct CheckLimitReached {};

// Holds references to containers the caller owns, so they must outlive it.
struct Checker {
  Tx* tx;
  const KVStringer& kv;
  std::unordered_map<Pgid, const Page*>& reachable;
  const std::unordered_set<Pgid>& freed;
  std::vector<Error>& errs;
  // Kept apart from reachable, which already holds a tree's pages by the time keyOrder starts;
  // sharing one set would make keyOrder skip them all.
  std::unordered_set<Pgid> keyOrderVisited;

  // The 1000th problem is stored, followed by the closing message, so a list that started empty
  // ends with 1001 entries. Code after a call to report may therefore not run.
  void report(std::string m) {
    errs.emplace_back(std::move(m));
    if (errs.size() >= kMaxCheckErrors) {
      errs.emplace_back(Format("check stopped after %d errors", errs.size()));
      throw CheckLimitReached{};
    }
  }

  // The pages the file really holds; no walk goes past them, whatever the meta claims.
  Pgid filePages() const { return tx->db_->readable_.load() / pageSize(); }

  uint64_t pageSize() const { return static_cast<uint64_t>(tx->pageSize_); }

  void checkBucket(Bucket* b, int depth) {
    // Page 0 is a meta page, so a root of 0 names no tree; walking it would report a false
    // problem.
    if (b->Root() == 0) return;
    if (depth > kMaxBucketDepth) {
      report(Format("bucket nesting deeper than %d levels", kMaxBucketDepth));
      return;
    }
    if (!checkInvariants(b->Root())) return;
    // The names are copied and the children visited only after the iteration has ended, so no key
    // view is used outside its callback.
    std::vector<std::string> names;
    Status st = b->ForEachBucket([&](std::string_view k) -> Status {
      names.emplace_back(k);
      return ostrel::OkStatus();
    });
    if (!st) {
      report(st.error().message());
      return;
    }
    for (const std::string& n : names) {
      if (Bucket* child = b->Nested(n)) checkBucket(child, depth + 1);
    }
  }

  // Returns false when the subtree's root was already reached (its walk would repeat).
  bool checkInvariants(Pgid root) {
    if (reachable.count(root) != 0) {
      report(Format("page %d: multiple references (stack: %v)", root, StackText({root})));
      return false;
    }
    std::vector<Pgid> stack;
    walkReachable(root, stack);
    std::vector<Pgid> kstack;
    // Runs even when the walk above reported problems, so keyOrder has bounds and cycle guards of
    // its own. A root has no ancestor keys, hence no limits on either side.
    keyOrder(root, std::nullopt, std::nullopt, kstack);
    return true;
  }

  // Goes depth first. The stack holds the path from the root to this page, so each normal return
  // must pop the id pushed here, or later messages would show a wrong path.
  void walkReachable(Pgid id, std::vector<Pgid>& stack) {
    stack.push_back(id);
    const Pgid hwm = tx->meta_.pgid;
    if (stack.size() > static_cast<size_t>(kMaxTreeDepth)) {
      report(Format("page %d: tree deeper than %d levels (stack: %v)", id, kMaxTreeDepth, StackText(stack)));
      stack.pop_back();
      return;
    }
    // A reference at or past the high-water mark points outside the used file; report it instead
    // of reading there.
    if (id >= hwm) {
      report(Format("page %d: out of bounds: %d (stack: %v)", id, hwm, StackText(stack)));
      stack.pop_back();
      return;
    }
    // So are overflow pages that run to or past it: they are reported, and the page is not read
    // beyond the mark.
    const uint64_t P = pageSize();
    if (id < tx->db_->readable_.load() / P) {
      const Page* head = tx->db_->page(id);
      // The overflow count is used only if the header carries the page's own id. With a mark of
      // 10, page 8 with overflow 2 covers 8 to 10 and is reported as page 10.
      if (head->hdr.id == id && id + head->hdr.overflow >= hwm) {
        report(Format("page %d: out of bounds: %d (stack: %v)", id + head->hdr.overflow, hwm, StackText(stack)));
        // Marks the part below the mark, so that the sweep in Tx::Check does not report those
        // pages again as unreachable. The file size bounds the loop when the mark is huge.
        for (Pgid i = id; i < std::min(hwm, filePages()); ++i) reachable[i] = head;
        stack.pop_back();
        return;
      }
    }
    uint64_t span = 0;
    const Page* p = tx->page(id, &span);
    bool seen = false;
    // The head counts too: page 5 with overflow 2 covers 5, 6 and 7, each recorded with the same
    // head page.
    for (Pgid i = id; i <= id + p->hdr.overflow; ++i) {
      if (reachable.count(i) != 0) {
        report(Format("page %d: multiple references (stack: %v)", i, StackText(stack)));
        // The rest of the span is still marked, but the children are not walked, which is what
        // ends a cycle.
        seen = true;
      }
      reachable[i] = p;
    }
    if (freed.count(id) != 0) {
      report(Format("page %d: reachable freed", id));
    } else if (!p->IsBranchPage() && !p->IsLeafPage()) {
      report(Format("page %d: invalid type: %s (stack: %v)", id, p->Typ(), StackText(stack)));
    }
    if (!seen && p->IsBranchPage()) {
      p->CheckCount(span);
      for (uint16_t i = 0; i < p->hdr.count; ++i) walkReachable(p->BranchElement(i)->pgid, stack);
    }
    stack.pop_back();
  }

  void verifyKeyOrder(Pgid pgid, const char* kind, int i, std::string_view k,
                      const std::optional<std::string_view>& prev, const std::optional<std::string_view>& upper,
                      const std::vector<Pgid>& stack) {
    // Here prev is the lower bound from the ancestor. Equality is allowed, since a branch key may
    // be the same as the first key of its child.
    if (i == 0 && prev && *prev > k) {
      report(Format("the first key[%d]=(hex)%s on %s page(%d) needs to be >= the key in the ancestor (%s). Stack: %v",
                    i, kv.KeyToString(k), kind, pgid, kv.KeyToString(*prev), StackText(stack)));
    }
    // Within a page keys must rise strictly. An empty prev, left by a child that yielded no key,
    // skips the comparison.
    if (i > 0 && prev) {
      if (*prev > k) {
        report(Format("key[%d]=(hex)%s on %s page(%d) needs to be > (found <) than previous element (hex)%s. Stack: %v",
                      i, kv.KeyToString(k), kind, pgid, kv.KeyToString(*prev), StackText(stack)));
      } else if (*prev == k) {
        report(Format("key[%d]=(hex)%s on %s page(%d) needs to be > (found =) than previous element (hex)%s. Stack: %v",
                      i, kv.KeyToString(k), kind, pgid, kv.KeyToString(*prev), StackText(stack)));
      }
    }
    // The upper bound is exclusive: between ancestor keys c and f, a key c passes as the first one
    // and f is reported.
    if (upper && k >= *upper) {
      report(
          Format("key[%d]=(hex)%s on %s page(%d) needs to be < than key of the next element in ancestor (hex)%s. Pages "
                 "stack: %v",
                 i, kv.KeyToString(k), kind, pgid, kv.KeyToString(*upper), StackText(stack)));
    }
  }

  // Returns the last key of the subtree, or nothing if it yields none. The caller compares its
  // next branch key with that result, so order is checked across sibling pages as well as inside
  // each one.
  std::optional<std::string_view> keyOrder(Pgid id, std::optional<std::string_view> lower,
                                           std::optional<std::string_view> upper, std::vector<Pgid>& stack) {
    // Returns without a message because walkReachable has already reported such pages. The stack
    // does not hold this id yet, so >= here allows the same depth as > there.
    if (id >= tx->meta_.pgid || stack.size() >= static_cast<size_t>(kMaxTreeDepth) ||
        !keyOrderVisited.insert(id).second) {
      return std::nullopt;
    }
    stack.push_back(id);
    uint64_t span = 0;
    const Page* p = tx->page(id, &span);
    std::optional<std::string_view> result;
    if (p->IsBranchPage()) {
      p->CheckCount(span);
      std::optional<std::string_view> running = lower;
      for (uint16_t i = 0; i < p->hdr.count; ++i) {
        std::string_view k = p->BranchKey(i, span);
        const Pgid child = p->BranchElement(i)->pgid;
        verifyKeyOrder(child, "branch", i, k, running, upper, stack);
        std::optional<std::string_view> childUpper = upper;
        // A child's keys must stay below the next key in this page; the last child inherits the
        // page's own bound. With keys a and m, the first child ranges from a up to but not
        // including m.
        if (i + 1 < p->hdr.count) childUpper = p->BranchKey(static_cast<uint16_t>(i + 1), span);
        running = keyOrder(child, k, childUpper, stack);
      }
      result = running;
      if (p->hdr.count == 0) result = std::nullopt;
    } else if (p->IsLeafPage()) {
      p->CheckCount(span);
      std::optional<std::string_view> running = lower;
      for (uint16_t i = 0; i < p->hdr.count; ++i) {
        std::string_view k = p->LeafKey(i, span);
        verifyKeyOrder(id, "leaf", i, k, running, upper, stack);
        // Moves on even after a misplaced key, so a, z, b, c gives one report, for b.
        running = k;
      }
      result = p->hdr.count > 0 ? running : std::nullopt;
    } else {
      report(Format("unexpected page type (flags: %x) for pgId:%d", p->hdr.flags, id));
    }
    stack.pop_back();
    return result;
  }

  // The buckets found in the subtree of a start page.
  void bucketsInPage(Pgid id, int depth) {
    if (depth > kMaxTreeDepth || id >= tx->meta_.pgid) return;
    uint64_t span = 0;
    const Page* p = tx->page(id, &span);
    if (p->IsBranchPage()) {
      p->CheckCount(span);
      for (uint16_t i = 0; i < p->hdr.count; ++i) bucketsInPage(p->BranchElement(i)->pgid, depth + 1);
    } else if (p->IsLeafPage()) {
      p->CheckCount(span);
      for (uint16_t i = 0; i < p->hdr.count; ++i) {
        if ((p->LeafElement(i)->flags & kBucketLeafFlag) == 0) continue;
        Bucket* tmp = tx->NewBucket(0);
        // Makes this leaf the root of a temporary bucket, so that Nested can find the key without
        // the bucket that really holds the page.
        tmp->header_.root = id;
        if (Bucket* child = tmp->Nested(p->LeafKey(i, span))) checkBucket(child, 1);
      }
    } else {
      report(Format("unexpected page type (flags: %x) for pgId:%d", p->hdr.flags, id));
    }
  }
};

// The free set stays empty here, so free pages are not considered. If the walk ends early, the map
// holds just the pages reached until then.
std::vector<Error> TxInternal::CollectReachable(Tx* tx, std::unordered_map<Pgid, const Page*>& reachable) {
  std::vector<Error> errs;
  std::unordered_set<Pgid> freed;
  Checker c{tx, HexKVStringer(), reachable, freed, errs, {}};
  try {
    c.checkBucket(tx->root_.get(), 0);
  } catch (const Fatal& f) {
    errs.push_back(f.error);
  } catch (const CheckLimitReached&) {
  }
  return errs;
}

}  // namespace detail

std::vector<Error> Tx::Check(const CheckOptions& options) {
  std::vector<Error> errs;
  if (db_ == nullptr) {
    errs.push_back(ErrTxClosed());
    return errs;
  }
  const KVStringer& kv = options.kvStringer != nullptr ? *options.kvStringer : HexKVStringer();
  std::unordered_map<Pgid, const detail::Page*> reachable;
  std::unordered_set<Pgid> freed;
  detail::Checker c{this, kv, reachable, freed, errs, {}};
  try {
    // Inside the try block, so a Fatal raised while loading becomes an entry in the result.
    db_->loadFreelist();
    const int n = db_->freelist_->Count();
    std::vector<Pgid> all(static_cast<size_t>(n));
    db_->freelist_->Copyall(all.data(), all.size());
    for (Pgid id : all) {
      // An id listed three times is reported twice, once for each repeat.
      if (!freed.insert(id).second) c.report(Format("page %d: already freed", id));
    }
    // No bucket tree refers to the meta pages. Unmarked, they would be reported as unreachable by
    // the sweep, and a stray reference to one would not count as a second.
    reachable[0] = db_->page(0);
    reachable[1] = db_->page(1);
    if (meta_.freelist != detail::kPgidNoFreelist) {
      uint64_t span = 0;
      const detail::Page* fl = page(meta_.freelist, &span);
      for (Pgid i = 0; i <= fl->hdr.overflow; ++i) reachable[meta_.freelist + i] = fl;
    }
    if (options.pageId == 0) {
      c.checkBucket(root_.get(), 0);
      // Pages past the end of the file cannot be reached; one message says so instead of one per page.
      const Pgid end = std::min(meta_.pgid, c.filePages());
      if (end < meta_.pgid) {
        c.report(Format("high water mark %d lies past the end of the file (%d pages)", meta_.pgid, end));
      }
      for (Pgid i = 0; i < end; ++i) {
        // Needs the complete walk, so it runs only for a check of the whole file. With pages 0 to
        // 3 reached, 4 free and a mark of 6, page 5 is reported.
        if (reachable.count(i) == 0 && freed.count(i) == 0) c.report(Format("page %d: unreachable unfreed", i));
      }
    } else if (options.pageId < 2 || options.pageId >= meta_.pgid) {
      // Pages 0 and 1 are metas and the mark is exclusive, so a mark of 10 admits 2 to 9.
      c.report(Format("page ID (%d) out of range [%d, %d)", options.pageId, 2, meta_.pgid));
    } else {
      if (c.checkInvariants(options.pageId)) c.bucketsInPage(options.pageId, 0);
    }
  } catch (const detail::Fatal& f) {
    errs.push_back(f.error);
  } catch (const detail::CheckLimitReached&) {
  }
  return errs;
}

}  // namespace vornkv
