/*
 * Turns evaluation events into a readable text trace and emits the note events of the trace
 * built-in. An event's texts can be frozen by TakeNodeTexts while its node is alive; the printer
 * later prefers those texts and goes back to the node only when they are empty. Printing with
 * columns takes three passes: measure the locations, build all cells in one buffer while recording
 * the column widths, then pad the cells into the output. Long file names are shortened by cutting
 * out the longest text that their directories share, which is found by merging suffix arrays.
 * Query depths and cached rule texts live for one print call, and depths depend on events being
 * visited in arrival order.
 */
#include "pexo/topdown/trace.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "internal/core/text.h"
#include "pexo/ast/policy.h"
#include "pexo/ast/transform.h"
#include "pexo/ast/visitor.h"
#include "pexo/topdown/builtin.h"
#include "pexo/topdown/support/builtins.h"

namespace pexo::topdown {

std::string Event::NodeText() const {
  // Text taken earlier wins, so an event whose NodeString is set never has its node pointer
  // followed here.
  if (!NodeString.empty()) return NodeString;
  if (const auto* r = std::get_if<const ast::Rule*>(&Node)) return ast::String(**r);
  if (const auto* b = std::get_if<const ast::Body*>(&Node)) return (*b)->String();
  if (const auto* e = std::get_if<const ast::Expr*>(&Node)) return (*e)->String();
  return "<nil>";
}

std::string Event::String() const {
  return Op + " " + NodeText() + " " + Locals.String() + " (qid=" + std::to_string(QueryID) +
         ", pqid=" + std::to_string(ParentID) + ")";
}

namespace {

constexpr int kMaxIdealLocationWidth = 64;
constexpr size_t kColumnPadding = 4;
constexpr size_t kMaxValueLength = 32;

size_t Digits(int64_t n) {
  if (n < 0) n = -n;
  // Starts at one so that 0 counts as one digit; 120 goes to 12 and then 1, giving 3.
  size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// The number of UTF-8 characters of the text: the bytes that do not continue a character.
size_t CharCount(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The directory part of a path, cleaned: everything before the last separator, "." when there is
// none, runs of separators and "." elements removed and ".." elements resolved.
std::string CleanDir(std::string_view path) {
  const size_t slash = path.rfind('/');
  return ostrel::CleanPath(slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash));
}

// The directory of the path without its first element: "/a/b/c/f.lirra" gives "b/c".
std::string PathFromFirstSeparator(std::string_view path) {
  std::string dir = CleanDir(path);
  std::string_view rest = dir;
  if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  size_t sep = rest.find('/');
  // A directory of a single element has no further separator and is kept whole: "/a/f.lirra" gives
  // "a", not an empty text.
  if (sep != std::string_view::npos && sep > 0) return std::string(rest.substr(sep + 1));
  return std::string(rest);
}

void AppendValueText(std::string& out, const ast::ValuePtr& v) {
  std::string text = v->String();
  // The limit counts bytes and includes the dots: a text of 32 bytes stays whole, one of 33
  // becomes its first 29 bytes plus "...". Only values pass through here; FormatMap writes keys in
  // full.
  if (text.size() > kMaxValueLength) {
    text.resize(kMaxValueLength - 3);
    text += "...";
  }
  out += text;
}

// "{k: v, ...}" with the entries sorted by the text of their keys.
std::string FormatMap(const ast::ValueMap& m) {
  std::vector<std::pair<std::string, ast::ValuePtr>> entries;
  m.Iter([&](const ast::ValuePtr& k, const ast::ValuePtr& v) {
    entries.emplace_back(k->String(), v);
    return false;
  });
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += entries[i].first;
    out += ": ";
    AppendValueText(out, entries[i].second);
  }
  out += "}";
  return out;
}

// The values of the variables of the event's node (of a rule's head only), under their source names.
ast::ValueMap ExprLocalVars(const Event& e) {
  ast::ValueMap out = ast::ValueMap::New();
  auto visit = [&](const ast::Var& v) -> bool {
    auto meta = e.LocalMetadata.find(std::string(v.name()));
    // A variable without a source name is left out rather than shown under its compiled name. One
    // that has a name but no value yet is dropped by the null test below.
    if (meta == e.LocalMetadata.end() || meta->second.Name == nullptr || e.Locals.IsAbsent()) return false;
    ast::ValuePtr value = e.Locals.Get(ast::Var::New(v.name()));
    if (value != nullptr) out.Put(meta->second.Name->value(), value);
    return false;
  };
  // A rule returns before the cached rule values are added, so those appear only for the other
  // kinds of node.
  if (const auto* r = std::get_if<const ast::Rule*>(&e.Node); r != nullptr && *r != nullptr) {
    if ((*r)->Head) ast::WalkVars(ast::NodeRef(*(*r)->Head), visit);
    return out;
  }
  e.VirtualCacheSnapshot.Iter([&](const ast::ValuePtr& k, const ast::ValuePtr& v) {
    out.Put(k, v);
    return false;
  });
  if (const auto* b = std::get_if<const ast::Body*>(&e.Node); b != nullptr && *b != nullptr) {
    ast::WalkVars(ast::NodeRef(**b), visit);
  } else if (const auto* x = std::get_if<const ast::Expr*>(&e.Node); x != nullptr && *x != nullptr) {
    ast::WalkVars(ast::NodeRef(**x), visit);
  }
  return out;
}

// An every's key that the compiler generated is not shown.
bool HidesEveryKey(const Event& e, const ast::Expr& x) {
  const auto* every = std::get_if<std::shared_ptr<ast::Every>>(&x.Terms);
  if (every == nullptr || *every == nullptr || (*every)->Key == nullptr) return false;
  const auto* key = (*every)->Key->get()->As<ast::Var>();
  if (key == nullptr) return false;
  auto meta = e.LocalMetadata.find(std::string(key->name()));
  // Without metadata for the key there is no source name to show, so it counts as generated. This
  // holds even when the event captured no metadata at all, which is why callers test for hidden
  // keys separately from an empty LocalMetadata.
  if (meta == e.LocalMetadata.end() || meta->second.Name == nullptr) return true;
  const auto* name = meta->second.Name->get()->As<ast::Var>();
  return name == nullptr || name->name().starts_with("__local");
}

// A copy of the expression with each variable renamed as written in the policy.
ast::ExprPtr RewriteExpr(const Event& e, const ast::Expr& x) {
  // The edits below must not reach the compiled policy, so they go to a copy. The std::get on the
  // next line cannot throw as long as the copy holds the same kind of terms: HidesEveryKey returns
  // true only for a non-null Every.
  ast::ExprPtr copy = x.Copy();
  if (HidesEveryKey(e, x)) std::get<std::shared_ptr<ast::Every>>(copy->Terms)->Key = nullptr;
  if (e.LocalMetadata.empty()) return copy;
  auto rename = [&](const ast::Rc<ast::Var>& v) -> ostrel::Result<ast::ValuePtr> {
    auto meta = e.LocalMetadata.find(std::string(v->name()));
    if (meta == e.LocalMetadata.end() || meta->second.Name == nullptr) return ast::ValuePtr(v);
    return meta->second.Name->value();
  };
  // Renaming is best effort: if the transform fails or yields something other than an expression,
  // the copy is shown instead of reporting an error.
  ostrel::Result<ast::AnyNode> r = ast::TransformVars(ast::AnyNode(copy), rename);
  if (r) {
    if (const auto* px = std::get_if<ast::ExprPtr>(&*r)) return *px;
  }
  return copy;
}

// Appends the node as shown: the text of the node with the variables renamed, or "<nil>".
void AppendNodeText(std::string& out, const Event& e) {
  if (const auto* x = std::get_if<const ast::Expr*>(&e.Node); x != nullptr && *x != nullptr) {
    if (e.LocalMetadata.empty() && !HidesEveryKey(e, **x)) {
      if (!e.NodeString.empty()) {
        out += e.NodeString;
      } else {
        out += (*x)->String();
      }
      return;
    }
    out += RewriteExpr(e, **x)->String();
    return;
  }
  if (const auto* b = std::get_if<const ast::Body*>(&e.Node); b != nullptr && *b != nullptr) {
    if (e.LocalMetadata.empty()) {
      // One hidden key anywhere in the body forces the rewrite of every expression, since
      // NodeString holds the text of the whole body, key included.
      bool plain =
          std::none_of((*b)->begin(), (*b)->end(), [&](const ast::ExprPtr& x) { return HidesEveryKey(e, *x); });
      if (plain) {
        out += e.NodeString.empty() ? (*b)->String() : e.NodeString;
        return;
      }
    }
    ast::Body copy;
    for (const ast::ExprPtr& x : **b) copy.push_back(RewriteExpr(e, *x));
    out += copy.String();
    return;
  }
  if (std::holds_alternative<std::monostate>(e.Node) && !e.NodeString.empty()) {
    out += e.NodeString;
    return;
  }
  // A rule would also end up here, so both callers deal with non-null rules before calling.
  out += "<nil>";
}

// The rule's full reference up to its first part that is not constant.
std::string RuleText(const ast::Rule& r) {
  ostrel::Result<ast::TermPtr> ref = ast::RuleRef(r);
  if (!ref) return ast::String(r);
  const auto* rv = (*ref)->get()->As<ast::Ref>();
  // A negative value means that no part is dynamic and the whole reference is shown. Otherwise it
  // is the number of leading terms to keep: 3 keeps the terms 0 to 2.
  int d = rv != nullptr ? rv->Dynamic() : -1;
  if (d < 0) return (*ref)->String();
  ast::TermList terms(ast::TermSpan(rv->terms().begin(), static_cast<size_t>(d)));
  return ast::NewRef(std::move(terms))->String();
}

// Whether the node is shown other than by its text form.
bool NeedsRewrite(const Event& e) {
  // These conditions must match the ones under which AppendNodeText rewrites. If this returned
  // false where that one rewrites, DisplayText would stay empty and the trace would print the
  // compiled variable names.
  if (const auto* x = std::get_if<const ast::Expr*>(&e.Node); x != nullptr && *x != nullptr) {
    return !e.LocalMetadata.empty() || HidesEveryKey(e, **x);
  }
  if (const auto* b = std::get_if<const ast::Body*>(&e.Node); b != nullptr && *b != nullptr) {
    return !e.LocalMetadata.empty() ||
           std::any_of((*b)->begin(), (*b)->end(), [&](const ast::ExprPtr& x) { return HidesEveryKey(e, *x); });
  }
  return false;
}

// Formats event cells and keeps the text of each rule it had to build, keyed by the rule's
// address. The rules must therefore stay alive while one printer is in use, or a reused address
// would yield another rule's text.
class EventPrinter {
 public:
  // Appends the event cell: indentation, operation and node.
  void Append(std::string& out, const topdown::Event& e, int depth) {
    int bars = depth;
    // Entering a query, or redoing it as a whole, is drawn one level further out than the steps
    // inside it: at depth 1 an Enter has no bar and an Eval has one.
    if (e.Op == EnterOp || (e.Op == RedoOp && !e.HasExpr())) --bars;
    for (int i = 0; i < bars; ++i) out += "| ";
    out += e.Op;
    out += ' ';
    if (e.Op == NoteOp) {
      out += '"';
      out += e.Message;
      out += '"';
      return;
    }
    // For a rule the pointer is followed only if DisplayText is empty. For other nodes a Ref comes
    // before any frozen text, and the node itself is the last resort.
    if (const auto* r = std::get_if<const ast::Rule*>(&e.Node); r != nullptr && *r != nullptr) {
      out += !e.DisplayText.empty() ? e.DisplayText : CachedRuleText(**r);
    } else if (e.Ref != nullptr) {
      out += e.Ref->String();
    } else if (!e.DisplayText.empty()) {
      out += e.DisplayText;
    } else if (!e.NodeString.empty()) {
      out += e.NodeString;
    } else {
      AppendNodeText(out, e);
    }
    if (!e.Message.empty()) {
      out += ' ';
      out += e.Message;
    }
  }

 private:
  const std::string& CachedRuleText(const ast::Rule& r) {
    auto [it, added] = rules_.try_emplace(&r);
    if (added) it->second = RuleText(r);
    return it->second;
  }

  std::unordered_map<const ast::Rule*, std::string> rules_;
};

}  // namespace

void TakeNodeTexts(Event& e) {
  // NodeText returns NodeString when it is set, so a stale text has to be cleared first or it
  // would simply be taken again.
  e.NodeString.clear();
  e.NodeString = e.NodeText();
  e.DisplayText.clear();
  if (const auto* r = std::get_if<const ast::Rule*>(&e.Node); r != nullptr && *r != nullptr) {
    e.DisplayText = RuleText(**r);
  } else if (NeedsRewrite(e)) {
    std::string shown;
    AppendNodeText(shown, e);
    // An empty DisplayText means that the shown form equals NodeString, which the printer uses
    // next.
    if (shown != e.NodeString) e.DisplayText = std::move(shown);
  }
}

void PrettyTraceWithOpts(std::string& out, const std::vector<Event>& events, const PrettyTraceLayout& layout) {
  // The file names as shown, and the width of the location column.
  std::vector<std::string> files;
  std::map<std::string, std::string> shown;
  int width = 0;
  for (const Event& e : events) {
    if (e.Location == nullptr) continue;
    int w;
    if (e.Location->File().empty()) {
      // The 6 is the length of "query:", so row 12 needs 8 bytes.
      w = static_cast<int>(6 + Digits(e.Location->Row));
    } else {
      w = static_cast<int>(e.Location->File().size() + 1 + Digits(e.Location->Row));
      // The emplace succeeds only the first time a name is met, so files holds each path once.
      if (shown.emplace(e.Location->File(), e.Location->File()).second) files.push_back(e.Location->File());
    }
    width = std::max(width, w);
  }
  if (!files.empty() && width > kMaxIdealLocationWidth) {
    // Only the names are used; the returned width is dropped because the real column widths are
    // measured from the finished cells.
    shown = TruncateFilePaths(kMaxIdealLocationWidth, width, files).first;
  }

  std::unordered_map<uint64_t, int> depths;
  auto depthOf = [&](const Event& e) {
    if (auto it = depths.find(e.QueryID); it != depths.end()) return it->second;
    // A query whose parent has not been seen gets depth 1, a child one more than its parent. The
    // depth is fixed at the query's first event, so a parent that turns up later does not change
    // it.
    auto p = depths.find(e.ParentID);
    int depth = (p == depths.end() ? 0 : p->second) + 1;
    depths.emplace(e.QueryID, depth);
    return depth;
  };
  EventPrinter printer;
  const bool table = layout.ShowLocation || layout.ShowExprVars || layout.ShowLocalVars;
  if (!table) {
    // The event is the only and so the last cell: nothing to align.
    for (const Event& e : events) {
      printer.Append(out, e, depthOf(e));
      out += '\n';
    }
    return;
  }

  // The cells of all rows in one text, each as its end offset, row after row.
  const size_t columns =
      1 + (layout.ShowLocation ? 1 : 0) + (layout.ShowExprVars ? 1 : 0) + (layout.ShowLocalVars ? 1 : 0);
  std::string cells;
  // Offsets are kept instead of views because cells may reallocate while it grows.
  std::vector<size_t> ends;
  ends.reserve(events.size() * columns);
  std::vector<size_t> widths(columns, 0);
  for (const Event& e : events) {
    size_t column = 0;
    auto endCell = [&]() {
      size_t begin = ends.empty() ? 0 : ends.back();
      widths[column] = std::max(widths[column], cells.size() - begin);
      ends.push_back(cells.size());
      ++column;
    };
    if (layout.ShowLocation) {
      if (e.Location != nullptr) {
        cells += e.Location->File().empty() ? std::string_view("query") : std::string_view(shown[e.Location->File()]);
        cells += ':';
        cells += std::to_string(e.Location->Row);
      }
      // Also runs for an event without a location, leaving an empty cell. Each row must end
      // exactly as many cells as there are columns, since the padding loop derives the column from
      // k % columns.
      endCell();
    }
    printer.Append(cells, e, depthOf(e));
    endCell();
    if (layout.ShowExprVars) {
      cells += FormatMap(ExprLocalVars(e));
      endCell();
    }
    if (layout.ShowLocalVars) {
      cells += e.Locals.IsAbsent() ? std::string("{}") : FormatMap(e.Locals);
      endCell();
    }
  }

  size_t begin = 0;
  for (size_t k = 0; k < ends.size(); ++k) {
    std::string_view cell(cells.data() + begin, ends[k] - begin);
    begin = ends[k];
    out += cell;
    size_t column = k % columns;
    if (column + 1 == columns) {
      out += '\n';
      continue;
    }
    // The widths count bytes, the padding characters.
    size_t chars = CharCount(cell);
    // With a widest cell of 10 bytes, a cell of 6 characters gets 14 - 6 + 1 = 9 spaces, so the
    // next column starts after 15 characters in every row. Characters never outnumber bytes, so
    // multi-byte text keeps this alignment.
    size_t to = widths[column] + kColumnPadding;
    out.append((to > chars ? to - chars : 0) + 1, ' ');
  }
}

void PrettyTraceWithLocation(std::string& out, const std::vector<Event>& events) {
  PrettyTraceWithOpts(out, events, PrettyTraceLayout{.ShowLocation = true});
}

std::string PrettyTrace(const std::vector<Event>& events) {
  std::string out;
  PrettyTraceWithOpts(out, events, PrettyTraceLayout{});
  return out;
}

std::pair<std::map<std::string, std::string>, int> TruncateFilePaths(int maxIdealWidth, int maxWidth,
                                                                     const std::vector<std::string>& paths) {
  std::vector<std::string> dirs;
  dirs.reserve(paths.size());
  for (const std::string& p : paths) dirs.push_back(PathFromFirstSeparator(p));
  std::string common = dirs.size() == 1 ? dirs[0] : LongestCommonSubstring(dirs);
  // The part of the shared text that need not be removed to reach the ideal width, allowing 3
  // bytes for the dots. With ideal 64, width 80 and 30 shared bytes it is 11: 19 bytes are cut and
  // the result is 80 - 19 + 3 = 64. Zero or less means that all of the shared text goes.
  int excess = maxIdealWidth + static_cast<int>(common.size()) - maxWidth - 3;
  if (excess > 0) {
    if (static_cast<size_t>(excess) > common.size()) {
      common.clear();
    } else {
      common.resize(common.size() - static_cast<size_t>(excess));
    }
  }
  std::map<std::string, std::string> out;
  for (const std::string& p : paths) out[p] = p;
  if (common.size() < 4) return {std::move(out), maxWidth};
  for (const std::string& p : paths) {
    std::string s = p;
    // The shared text comes from cleaned directories, so a path spelled differently, say with a
    // doubled separator, may not contain it and then stays whole.
    if (size_t at = s.find(common); at != std::string::npos) s.replace(at, common.size(), "...");
    out[p] = std::move(s);
  }
  return {std::move(out), maxWidth - static_cast<int>(common.size()) + 3};
}

namespace {

// The start positions of all suffixes of s in byte order, by prefix doubling: suffixes are ranked by
// their first h bytes, then by pairs of ranks h apart, doubling h until every rank is distinct.
std::vector<size_t> SuffixArray(std::string_view s) {
  size_t n = s.size();
  std::vector<size_t> sa(n);
  std::iota(sa.begin(), sa.end(), 0);
  std::vector<int64_t> rank(n), next(n);
  // The cast makes bytes above 127 sort last, the order in which string_view compares; the merge
  // in LongestCommonSubstring needs both to agree.
  for (size_t i = 0; i < n; ++i) rank[i] = static_cast<unsigned char>(s[i]);
  for (size_t h = 1;; h <<= 1) {
    // A suffix that ends within h bytes ranks below all others, so a prefix sorts before its
    // extensions. For "aba" the pairs are (97,98), (98,97) and (97,-1), giving the order 2, 0, 1
    // after one round.
    auto second = [&](size_t i) { return i + h < n ? rank[i + h] : -1; };
    auto less = [&](size_t a, size_t b) {
      if (rank[a] != rank[b]) return rank[a] < rank[b];
      return second(a) < second(b);
    };
    std::sort(sa.begin(), sa.end(), less);
    if (n == 0) break;
    next[sa[0]] = 0;
    // The comparison still reads the old ranks, so the new ones go to a separate array and are
    // swapped in afterwards.
    for (size_t i = 1; i < n; ++i) next[sa[i]] = next[sa[i - 1]] + (less(sa[i - 1], sa[i]) ? 1 : 0);
    rank.swap(next);
    if (static_cast<size_t>(rank[sa[n - 1]]) == n - 1) break;
  }
  return sa;
}

}  // namespace

std::string LongestCommonSubstring(const std::vector<std::string>& inputs) {
  if (inputs.empty()) return "";
  if (inputs.size() == 1) return inputs[0];
  size_t shortest = inputs[0].size();
  for (const std::string& s : inputs) shortest = std::min(shortest, s.size());
  if (shortest == 0) return "";
  const size_t k = inputs.size();
  std::vector<std::vector<size_t>> arrays;
  arrays.reserve(k);
  for (const std::string& s : inputs) arrays.push_back(SuffixArray(s));
  // Merge the suffix arrays in byte order, keeping the latest suffix of every input; once each input
  // has one, their common prefix is a substring common to all inputs.
  std::vector<size_t> cursor(k, 0);
  std::vector<std::string_view> latest(k);
  std::vector<bool> seen(k, false);
  size_t missing = k;
  std::string_view best;
  while (true) {
    size_t pick = k;
    std::string_view pickSuffix;
    for (size_t i = 0; i < k; ++i) {
      if (cursor[i] == arrays[i].size()) continue;
      std::string_view suffix = std::string_view(inputs[i]).substr(arrays[i][cursor[i]]);
      if (pick == k || suffix < pickSuffix) {
        pick = i;
        pickSuffix = suffix;
      }
    }
    if (pick == k) break;
    ++cursor[pick];
    latest[pick] = pickSuffix;
    if (!seen[pick]) {
      seen[pick] = true;
      --missing;
    }
    if (missing > 0) continue;
    // Suffixes that start with the same text are adjacent in the merged order. When the last of
    // such a group arrives, the latest suffix of every input lies in it, so comparing only the
    // latest ones misses no common text.
    size_t len = latest[0].size();
    for (size_t i = 1; i < k && len > 0; ++i) {
      size_t j = 0;
      size_t m = std::min(len, latest[i].size());
      while (j < m && latest[i][j] == latest[0][j]) ++j;
      len = j;
    }
    // The strict comparison keeps the first text found among equally long ones, which is the
    // smallest in byte order. Nothing can exceed the shortest input, so reaching that length ends
    // the search.
    if (len > best.size()) {
      best = latest[0].substr(0, len);
      if (best.size() == shortest) break;
    }
  }
  return std::string(best);
}

ostrel::Status TraceNote(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  // The operand is checked before the tracing test, so a note that is rejected returns its error
  // even when tracing is off.
  OSTREL_ASSIGN_OR_RETURN(std::string_view note, builtins::StringOperand(*ops[0]->get(), 1));
  if (bctx.TraceEnabled && bctx.QueryTracers != nullptr) {
    Event e;
    e.Op = std::string(NoteOp);
    e.Location = bctx.Location;
    e.QueryID = bctx.QueryID;
    e.ParentID = bctx.ParentID;
    e.Message = std::string(note);
    // TraceEvent takes its event by value, so each tracer receives its own copy.
    for (QueryTracer* t : *bctx.QueryTracers) t->TraceEvent(e);
  }
  return iter(ast::BooleanTerm(true));
}

}  // namespace pexo::topdown
