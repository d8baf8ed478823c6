// The writer core: line operations, comment placement, module layout, the package and import
// statements and the location helpers the element writers share.
#include "pexo/format/writer.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "internal/core/format.h"
#include "pexo/ast/metadata.h"
#include "pexo/ast/ref.h"
#include "pexo/ast/scalars.h"

namespace pexo::format::internal {

using ast::CommentPtr;
using ast::ImportPtr;
using ast::RulePtr;
using ostrel::OkStatus;
using ostrel::Status;

// Errors.

std::string UnexpectedCommentError::Message() const {
  return ostrel::Format(
      "unexpected new comment (%s) on line %d because there is already a comment (%s) registered for line %d",
      newComment, newCommentRow, existingComment, existingCommentRow);
}

bool IsUnexpectedComment(const ostrel::Error& e) { return ostrel::As<UnexpectedCommentError>(e) != nullptr; }

// The limit counts bytes with the leading "#" included. A text of 99 bytes makes exactly 100 and
// stays whole, while one of 100 bytes keeps its first 97 and gets "...".
std::string truncatedString(std::string_view s) {
  std::string out = "#";
  if (s.size() + 1 > 100) {
    out.append(s.substr(0, 97));
    out += "...";
  } else {
    out.append(s);
  }
  return out;
}

// Locations.

bool IsDefaultLoc(const Location* loc) { return loc != nullptr && loc->File() == kDefaultFile; }

// An absent location counts as row 0. locCmp sorts absent locations first, so comments sorted with
// it are also in row order for partitionComments.
int Row(const Location* loc) { return loc == nullptr ? 0 : loc->Row; }

int EndRow(const Location* loc) {
  if (loc == nullptr) return 0;
  return ast::EndOf(loc->Row, loc->Col, loc->Text.view()).first;
}

// The size of the result matters as well as its sign: writeComments takes a value above 1 as a gap
// between rows.
int locCmp(const Location* a, const Location* b) {
  if (a == b) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  if (a->Row != b->Row) return a->Row - b->Row;
  return a->Col - b->Col;
}

namespace {

// The object is shared by all failing calls and is never freed, so the returned reference stays
// valid for the life of the process. Callers must not change it.
const ast::LocationPtr& MissingLoc() {
  static const ast::LocationPtr* loc = [] {
    auto* p = new ast::LocationPtr(ast::NewLocation());
    (*p)->Row = -1;
    return p;
  }();
  return *loc;
}

}  // namespace

// Counts the newlines passed on the way to the matching bracket and adds them to the starting row.
// With open '{' and close '}', the text "{\n  1,\n}" at row 5 passes two newlines and gives row 7.
// Only Row is set on the result.
ast::LocationPtr closingLoc(char skipOpen, char skipClose, char open, char close, const Location* loc) {
  if (loc == nullptr) return MissingLoc();
  std::string_view text = loc->Text.view();
  size_t i = 0;
  int offset = 0;
  // A non-zero skipOpen first passes over one balanced pair. With '(' and ')' to skip, the text
  // "f({1}) {2}" is searched for '{' only after the call's closing parenthesis, so the brace
  // inside the arguments is not taken for the opening one.
  if (skipOpen != 0) {
    while (i < text.size() && text[i] != skipOpen) ++i;
    if (i >= text.size()) return MissingLoc();
    int depth = 1;
    while (depth > 0) {
      ++i;
      if (i >= text.size()) return MissingLoc();
      if (text[i] == skipOpen) {
        ++depth;
      } else if (text[i] == skipClose) {
        --depth;
      } else if (text[i] == '\n') {
        ++offset;
      }
    }
  }
  while (i < text.size() && text[i] != open) ++i;
  if (i >= text.size()) return MissingLoc();
  int depth = 1;
  while (depth > 0) {
    ++i;
    if (i >= text.size()) return MissingLoc();
    if (text[i] == open) {
      ++depth;
    } else if (text[i] == close) {
      --depth;
    } else if (text[i] == '\n') {
      ++offset;
    }
  }
  auto out = ast::NewLocation();
  out->Row = loc->Row + offset;
  return out;
}

// A key/value pair is located by its key; value is not consulted.
const Location* Elem::loc() const {
  if (term != nullptr) return (*term)->Loc().get();
  if (expr != nullptr) return (*expr)->Location.get();
  return nullptr;
}

// v2, set directly or by import, takes precedence over v1. futureKeywords extends the reserved
// words only below v2.
bool FmtOpts::isKeyword(std::string_view s) const {
  ast::LirraVersion v = ast::LirraVersion::kV0;
  if (lirraV2 || lirraV2Imported) {
    v = ast::LirraVersion::kV2;
  } else if (lirraV1) {
    v = ast::LirraVersion::kV1;
  }
  for (std::string_view k : ast::KeywordsForLirraVersion(v)) {
    if (k == s) return true;
  }
  if (v != ast::LirraVersion::kV2) {
    for (const std::string& k : futureKeywords) {
      if (k == s) return true;
    }
  }
  return false;
}

// Verification.

Status SrcChecker::check(std::string_view out, const ast::LocationPtr& loc) {
  // Trailing newlines are left out because the writer may already have added a blank line that the
  // source lacks. For "package a\n\n" only the first 9 bytes are compared.
  size_t n = out.size();
  while (n > 0 && out[n - 1] == '\n') --n;
  auto fail = [&]() -> Status {
    return ostrel::Unexpected(
        ostrel::Error(std::make_shared<UnformattedError>(IsDefaultLoc(loc.get()) ? nullptr : loc)));
  };
  // This test has to come before the comparison: together with matched <= n it keeps both substr
  // calls within range.
  if (src.size() < n) return fail();
  // Nothing but newlines was added since the last successful check.
  if (matched >= n) return OkStatus();
  // The output only grows, so bytes before matched need no second look and repeated checks stay
  // linear in the output size overall.
  if (std::string_view(out).substr(matched, n - matched) != std::string_view(src).substr(matched, n - matched)) {
    return fail();
  }
  matched = n;
  return OkStatus();
}

// Recursion bound.

namespace {

constexpr int kMaxDepth = 100000;

// The lowest stack address the writers may reach on this thread: its stack bottom plus a reserve;
// 0 where the bounds are unknown (the nesting bound alone then applies).
uintptr_t StackFloor() {
  // Each thread has its own stack, so the bound is worked out once per thread and then reused.
  thread_local const uintptr_t floor = [] {
    uintptr_t out = 0;
#if defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
        // The reserve is a quarter of the stack, at most 128 KiB: an 8 MiB stack keeps 128 KiB
        // free and a 256 KiB stack keeps 64 KiB. It leaves room for the calls made between two
        // enter checks and for unwinding with the error.
        const size_t reserve = std::min<size_t>(size / 4, size_t{128} << 10);
        out = reinterpret_cast<uintptr_t>(addr) + reserve;
      }
      pthread_attr_destroy(&attr);
    }
#endif
    return out;
  }();
  return floor;
}

}  // namespace

// depth_ grows only on success, so leave must not follow a failed enter. DepthGuard keeps the two
// paired.
Status Writer::enter() {
  const uintptr_t floor = StackFloor();
  if (depth_ >= kMaxDepth || (floor != 0 && reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < floor)) {
    return ostrel::Unexpected(ostrel::Error("max formatting recursion depth exceeded"));
  }
  ++depth_;
  return OkStatus();
}

// Line operations.

void Writer::startLine() {
  inline_ = true;
  // Indentation is fixed when the line starts; a later up or down affects the next line.
  buf.append(static_cast<size_t>(level), '\t');
}

void Writer::writeLine(std::string_view s) {
  if (!inline_) startLine();
  write(s);
  endLine();
}

// The waiting comment is written just before the newline. With delay set it stays waiting for the
// following line, and the flag is reset here, so it holds back one line end only.
void Writer::endLine() {
  inline_ = false;
  if (beforeEnd != nullptr && !delay) {
    buf += " #";
    buf += beforeEnd->Text;
    beforeEnd = nullptr;
  }
  delay = false;
  buf += '\n';
}

void Writer::blankLine() {
  // An open line is ended first, which also places its waiting comment. With no line open, a
  // single newline is added and a waiting comment keeps waiting.
  if (inline_) endLine();
  buf += '\n';
}

void Writer::startMultilineSeq() {
  // The opening line ends before the level rises, so its comment stays beside the opening text.
  // The caller has to balance the up with a down.
  endLine();
  up();
  startLine();
}

Status Writer::down() {
  // startLine converts level to size_t, where a negative value would become a huge tab count.
  if (level == 0) return ostrel::Unexpected(ostrel::Error("negative indentation level"));
  --level;
  return OkStatus();
}

void Writer::formatError(const ostrel::Error& e) {
  // Errors gathered here do not stop the writing, but checkFormatted makes no more comparisons
  // once there is one.
  errs.push_back(ast::NewError(ast::kFormatErr, ast::NewLocation(), "%s", e.message()));
}

Comments Writer::keep(std::vector<CommentPtr> v) {
  // Comments is a non-owning span. The deque does not move its existing elements when it grows at
  // the end, so spans handed out earlier remain valid.
  kept_.push_back(std::move(v));
  return Comments(kept_.back());
}

// Comments.

Status Writer::beforeLineEnd(const CommentPtr& c) {
  // There is one slot. An empty slot takes c even when it is null, and a null c leaves a waiting
  // comment in place.
  if (beforeEnd == nullptr) {
    beforeEnd = c;
    return OkStatus();
  }
  if (c == nullptr) return OkStatus();
  auto e = std::make_shared<UnexpectedCommentError>();
  e->newComment = truncatedString(c->Text);
  e->newCommentRow = Row(c->Location.get());
  e->existingComment = truncatedString(beforeEnd->Text);
  e->existingCommentRow = Row(beforeEnd->Location.get());
  // The slot is emptied on a clash, so a caller that ignores the error starts afresh; the error
  // holds only shortened copies of both texts.
  beforeEnd = nullptr;
  return ostrel::Unexpected(ostrel::Error(std::move(e)));
}

// Needs cs sorted by row and copies nothing: the results point into the storage behind cs. With
// comments on rows 2, 3, 5 and 7 and an element on row 5, above holds 2 and 3, at is 5 and below
// holds 7.
void Writer::partitionComments(Comments cs, const Location* loc, Comments* above, const CommentPtr** at,
                               Comments* below) {
  *above = {};
  *at = nullptr;
  *below = {};
  if (cs.empty()) return;
  const int r = Row(loc);
  if (Row(cs.front()->Location.get()) > r) {
    *below = cs;
    return;
  }
  size_t i = 0;
  while (i < cs.size() && Row(cs[i]->Location.get()) < r) ++i;
  size_t j = i;
  while (j < cs.size() && Row(cs[j]->Location.get()) == r) ++j;
  *above = cs.subspan(0, i);
  if (j > i) *at = &cs[j - 1];
  *below = cs.subspan(j);
}

Status Writer::insertComments(Comments& cs, const Location* loc) {
  Comments above, below;
  const CommentPtr* at = nullptr;
  partitionComments(cs, loc, &above, &at, &below);
  if (Status s = writeComments(above); !s) {
    cs = {};
    return s;
  }
  // A gap in the source is kept as one blank line: a last comment on row 3 and an element on row 5
  // differ by 2 and get one, rows 4 and 5 do not.
  if (!above.empty() && Row(loc) - Row(above.back()->Location.get()) > 1) blankLine();
  // cs moves on before beforeLineEnd can fail, so a caller that carries on after the unexpected
  // comment error does not write the same comments again.
  cs = below;
  return beforeLineEnd(at == nullptr ? nullptr : *at);
}

Status Writer::writeComments(Comments cs) {
  bool annotation = false;
  for (size_t i = 0; i < cs.size(); ++i) {
    const bool meta = ast::IsMetadataComment(*cs[i]);
    if (i > 0) {
      const int d = locCmp(cs[i]->Location.get(), cs[i - 1]->Location.get());
      // Comments on rows 3 and 6 are separated by one blank line, however wide the gap was. The
      // gap also ends the current annotation block.
      if (d > 1) {
        blankLine();
        annotation = false;
      } else if (d == 1 && annotation && meta) {
        blankLine();
      }
    }
    if (meta) annotation = true;
    std::string line = "#";
    line += cs[i]->Text;
    writeLine(line);
  }
  return OkStatus();
}

Status Writer::checkFormatted(const ast::LocationPtr& loc) {
  // A waiting comment is not yet in buf, so comparing now would report a difference that the next
  // line end may remove.
  if (check == nullptr || beforeEnd != nullptr || !errs.empty()) return OkStatus();
  return check->check(buf, IsDefaultLoc(loc.get()) ? nullptr : loc);
}

// Module layout.

namespace {

// Cuts trailing white space (Unicode) from a comment text.
std::string_view TrimTrailingSpace(std::string_view s) {
  // Removes one character per pass until the last one is not white space.
  for (;;) {
    const size_t n = s.size();
    if (n == 0) return s;
    const auto c = static_cast<unsigned char>(s[n - 1]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      s.remove_suffix(1);
      continue;
    }
    auto tail = [&](std::string_view t) { return n >= t.size() && s.substr(n - t.size()) == t; };
    // These are matched as whole sequences, since their last byte alone may also end some other
    // character.
    static const std::string_view kSpaces[] = {"\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\xa8",
                                               "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    bool cut = false;
    for (std::string_view t : kSpaces) {
      if (tail(t)) {
        s.remove_suffix(t.size());
        cut = true;
        break;
      }
    }
    if (cut) continue;
    // U+2000 to U+200A.
    if (n >= 3 && static_cast<unsigned char>(s[n - 3]) == 0xe2 && static_cast<unsigned char>(s[n - 2]) == 0x80 &&
        c >= 0x80 && c <= 0x8a) {
      s.remove_suffix(3);
      continue;
    }
    return s;
  }
}

// Exactly one of the two pointers is set; loc relies on rule being there when imp is not.
struct Stmt {
  ImportPtr imp;
  RulePtr rule;
  const Location* loc() const { return imp ? imp->Location.get() : rule->Location.get(); }
};

}  // namespace

Status Writer::writeModule(ast::Module& m) {
  std::vector<CommentPtr> comments = m.Comments;
  std::vector<Stmt> stmts;
  stmts.reserve(m.Imports.size() + m.Rules.size());
  for (const auto& i : m.Imports) stmts.push_back({i, nullptr});
  for (const auto& r : m.Rules) stmts.push_back({nullptr, r});
  std::stable_sort(comments.begin(), comments.end(), [](const CommentPtr& a, const CommentPtr& b) {
    return locCmp(a->Location.get(), b->Location.get()) < 0;
  });
  // Imports were pushed first, so the stable sort puts an import before a rule at an equal
  // location.
  std::stable_sort(stmts.begin(), stmts.end(),
                   [](const Stmt& a, const Stmt& b) { return locCmp(a.loc(), b.loc()) < 0; });
  for (auto& c : comments) {
    std::string_view t = TrimTrailingSpace(c->Text);
    if (t.size() != c->Text.size()) {
      // The comment objects are shared with the module, so the trimmed text goes into a copy and
      // the tree keeps its own.
      auto cp = std::make_shared<ast::Comment>(*c);
      cp->Text = std::string(t);
      c = std::move(cp);
    }
  }
  for (const auto& c : comments) {
    if (c->Location == nullptr) formatError(ostrel::Errorf("unable to get location for type %s", "comment"));
  }

  // Added imports (default locations) that would land at or below the first rule go after the package.
  std::vector<ImportPtr> added;
  {
    // Ends up as the smallest row of a located rule, or -1 when there is none.
    int firstRule = -1;
    for (const auto& s : stmts) {
      if (s.rule && s.rule->Location) {
        if (firstRule < 0 || s.rule->Location->Row < firstRule) firstRule = s.rule->Location->Row;
      }
    }
    bool follows = false;
    if (firstRule >= 0) {
      for (const auto& s : stmts) {
        if (s.imp && IsDefaultLoc(s.imp->Location.get()) && s.imp->Location->Row >= firstRule) follows = true;
      }
    }
    // One such import moves all the added ones. With the first rule on row 4 and added imports on
    // rows 2 and 6, both are written after the package.
    if (follows) {
      std::vector<Stmt> rest;
      for (auto& s : stmts) {
        if (s.imp && IsDefaultLoc(s.imp->Location.get())) {
          added.push_back(s.imp);
        } else {
          rest.push_back(std::move(s));
        }
      }
      stmts = std::move(rest);
    }
  }

  // The span views the local vector, so sorting and trimming must be finished by now and comments
  // must not change afterwards.
  Comments cs(comments);
  if (m.Package != nullptr) {
    OSTREL_RETURN_IF_ERROR(writePackage(*m.Package, cs));
    OSTREL_RETURN_IF_ERROR(checkFormatted(m.Package->Location));
  }
  OSTREL_RETURN_IF_ERROR(writeImports(added, cs));

  size_t i = 0;
  // Alternates between a run of imports and a run of rules. Each statement is one or the other, so
  // every pass moves i forward.
  while (i < stmts.size()) {
    std::vector<ImportPtr> imps;
    while (i < stmts.size() && stmts[i].imp) imps.push_back(stmts[i++].imp);
    OSTREL_RETURN_IF_ERROR(writeImports(imps, cs));
    std::vector<RulePtr> rules;
    while (i < stmts.size() && stmts[i].rule) rules.push_back(stmts[i++].rule);
    if (!rules.empty()) OSTREL_RETURN_IF_ERROR(writeRules(rules, cs));
  }

  // What is left in cs lies below the last statement.
  for (const auto& c : cs) {
    std::string line = "#";
    line += c->Text;
    writeLine(line);
  }
  return OkStatus();
}

Status Writer::writePackage(const ast::Package& p, Comments& cs) {
  OSTREL_RETURN_IF_ERROR(insertComments(cs, p.Location.get()));
  startLine();
  const ast::Ref* path = p.Path == nullptr ? nullptr : p.Path->get()->As<ast::Ref>();
  if (path == nullptr || path->size() <= 1) {
    // The error is recorded rather than returned, so the rest of the module is still written.
    errs.push_back(ast::NewError(ast::kFormatErr, p.Location, "invalid package path: %s",
                                 p.Path == nullptr ? std::string() : p.Path->String()));
    return OkStatus();
  }
  ast::TermList terms;
  const ast::TermPtr& second = (*path)[1];
  const auto* s = second->get()->As<ast::StringValue>();
  // The root of the path is not printed: root, a, b becomes "package a.b". The second element
  // therefore becomes the head, as a variable built from the bare string text.
  ast::TermPtr head = ast::VarTerm(s != nullptr ? s->text() : std::string_view(second->String()));
  head->SetLoc(second->Loc());
  terms.push_back(head);
  for (size_t i = 2; i < path->size(); ++i) terms.push_back((*path)[i]);
  write("package ");
  Comments none;
  OSTREL_RETURN_IF_ERROR(writeRef(*ast::NewRef(terms), none));
  // The package line is still open, so this ends it and adds the empty line below.
  blankLine();
  return OkStatus();
}

Status Writer::writeImports(const std::vector<ImportPtr>& imports, Comments& cs) {
  if (imports.empty()) return OkStatus();
  // End-of-line comments of the import rows.
  std::unordered_map<const ast::Import*, CommentPtr> eol;
  {
    // End-of-line comments are tied to their import before sorting, because a sorted import may
    // leave its row and a lookup by row would then give the comment to another import.
    std::unordered_map<int, const ast::Import*> byRow;
    // hi below lo marks an empty range, so no comment matches when no import has a location.
    int lo = 0, hi = -1;
    for (const auto& imp : imports) {
      if (imp->Location == nullptr) continue;
      const int r = imp->Location->Row;
      byRow.emplace(r, imp.get());
      if (hi < lo) {
        lo = hi = r;
      } else {
        lo = std::min(lo, r);
        hi = std::max(hi, r);
      }
    }
    bool any = false;
    for (const auto& c : cs) {
      const int r = Row(c->Location.get());
      if (r >= lo && r <= hi && byRow.count(r) != 0) {
        any = true;
        break;
      }
    }
    if (any) {
      std::vector<CommentPtr> rest;
      for (const auto& c : cs) {
        auto it = byRow.find(Row(c->Location.get()));
        if (it != byRow.end()) {
          eol[it->second] = c;
        } else {
          rest.push_back(c);
        }
      }
      // rest is local to this block, so the writer has to take it over before cs can view it.
      cs = keep(std::move(rest));
    }
  }

  // Groups: a new one starts after a gap of more than one row.
  std::vector<std::vector<ImportPtr>> groups;
  for (size_t i = 0; i < imports.size(); ++i) {
    if (i == 0) {
      groups.emplace_back();
    } else {
      const Location* prev = imports[i - 1]->Location.get();
      const Location* cur = imports[i]->Location.get();
      // Rows 3, 4 and 6 make the groups 3, 4 and 6 alone. A comment on its own row between two
      // imports thus also starts a new group, and sorting cannot carry imports across it. An
      // import without a location stays in the current group.
      if (prev != nullptr && cur != nullptr && cur->Row - prev->Row > 1) groups.emplace_back();
    }
    groups.back().push_back(imports[i]);
  }

  for (auto& group : groups) {
    // Must run before the sort, while the front import is still the topmost one in the source.
    OSTREL_RETURN_IF_ERROR(insertComments(cs, group.front()->Location.get()));
    std::stable_sort(group.begin(), group.end(),
                     [](const ImportPtr& a, const ImportPtr& b) { return ast::Compare(a.get(), b.get()) < 0; });
    for (const auto& imp : group) {
      startLine();
      OSTREL_RETURN_IF_ERROR(writeImport(*imp));
      if (auto it = eol.find(imp.get()); it != eol.end()) {
        write(" #");
        write(it->second->Text);
      }
      endLine();
      // Checked import by import, so that a difference is reported at the import where it first
      // shows.
      OSTREL_RETURN_IF_ERROR(checkFormatted(imp->Location));
    }
    blankLine();
  }
  return OkStatus();
}

Status Writer::writeImport(const ast::Import& imp) {
  write("import ");
  Comments none;
  const ast::Ref* ref = imp.Path == nullptr ? nullptr : imp.Path->get()->As<ast::Ref>();
  if (WhichFutureKeyword(imp).second && ref != nullptr) {
    // The keyword is a plain segment here, whatever keywords the module's options make reserved.
    Writer w2;
    // The other options keep their defaults, and only the text is taken over from this second
    // writer.
    w2.opts.allowKeywordsInRefs = opts.allowKeywordsInRefs;
    OSTREL_RETURN_IF_ERROR(w2.writeRef(*ref, none));
    write(w2.buf);
  } else if (ref != nullptr) {
    OSTREL_RETURN_IF_ERROR(writeRef(*ref, none));
  } else if (imp.Path != nullptr) {
    OSTREL_RETURN_IF_ERROR(writeTerm(imp.Path, none));
  }
  if (!imp.Alias.empty()) {
    write(" as ");
    // An alias such as "$x" is printed as "_".
    write(imp.Alias[0] == '$' ? std::string_view("_") : std::string_view(imp.Alias));
  }
  return OkStatus();
}

}  // namespace pexo::format::internal
