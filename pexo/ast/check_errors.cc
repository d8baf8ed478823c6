// Type errors and their detail records, and the elided and diffed texts of types they show.
#include <algorithm>
#include <string>
#include <unordered_set>

#include "pexo/ast/check.h"
#include "pexo/ast/check_internal.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/json_writer.h"
#include "pexo/ast/ref.h"
#include "pexo/ast/term.h"
#include "pexo/ast/term_json.h"
#include "pexo/ast/type_env.h"
#include "pexo/util/json_string.h"

namespace pexo::ast {

using detail::IsKind;
using types::TypeKind;
using types::TypePtr;

namespace {

// Lines wider than this many code points are shown elided and diffed.
constexpr size_t kMaxLineWidth = 80;
// Types whose text is longer than this many code points are elided.
constexpr size_t kMaxTypeWidth = 32;

// Counts characters rather than bytes by skipping UTF-8 continuation bytes, those of the form
// 10xxxxxx. "é" is the two bytes C3 A9 and counts as 1, so the width limits don't penalise
// non-ASCII keys.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The limit itself still fits: a line of exactly 80 code points is shown in full, one of 81 is
// not. Callers pass the line with its label, so "have: " takes 6 of the 80.
bool tooWideForTypeErr(std::string_view line) { return CodePoints(line) > kMaxLineWidth; }

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string formatArgs(const std::vector<TypePtr>& types) {
  std::vector<std::string> texts;
  for (const TypePtr& t : types) texts.push_back(types::TypeString(t));
  return "(" + Join(texts, ", ") + ")";
}

// An absent type and one that fails to marshal both become null. The error is dropped on purpose
// of the output: the surrounding record is written piece by piece and must stay well-formed JSON.
void AppendTypeJSON(std::string& out, const TypePtr& t) {
  if (t == nullptr) {
    out += "null";
    return;
  }
  auto json = t->MarshalJSON();
  out += json ? *json : "null";
}

void AppendValueJSON(std::string& out, const Value& v) {
  auto json = MarshalValueJSON(v);
  out += json ? *json : "null";
}

// The text of the reference's first n terms.
std::string PrefixText(const Ref& ref, size_t n) {
  // A count beyond the end is clipped to the whole reference, so callers may pass a position that
  // lies outside it. Zero terms give an empty text without building an empty reference.
  if (n == 0) return "";
  std::vector<TermPtr> terms(ref.terms().begin(), ref.terms().begin() + std::min(n, ref.size()));
  return NewRef(TermList(std::move(terms)))->String();
}

// Equality here means equal text. The diffs exist to show readers a difference, and two types that
// print alike would show none.
bool typesEqual(const TypePtr& a, const TypePtr& b) { return types::TypeString(a) == types::TypeString(b); }

// Joins already rendered parts, leaving out the brackets of an empty part. Kind "array" with items
// "string" and "number" and dynamic "any" gives "array<string, number>[any]"; with neither items
// nor dynamic it is just "array".
std::string sprintComposite(std::string_view kind, const std::vector<std::string>& items, const std::string& dynamic) {
  std::string out(kind);
  if (!items.empty()) out += "<" + Join(items, ", ") + ">";
  if (!dynamic.empty()) out += "[" + dynamic + "]";
  return out;
}

// An operand that unifies with its declared argument is not the cause of the error, so it is
// merely shortened and the diff is kept for the operands that clash. Names are unwrapped for the
// test alone; the original types are passed on, so the names still appear in the text.
std::pair<std::string, std::string> diffArg(const TypePtr& have, const TypePtr& want) {
  if (have != nullptr && want != nullptr && detail::unifies(detail::UnwrapNamed(have), detail::UnwrapNamed(want))) {
    return {detail::elideType(have), detail::elideType(want)};
  }
  return detail::diffTypes(have, want, 0);
}

// An empty result means no hint line: a side is absent, the kinds differ, or the shared kind is
// not a composite. Names are unwrapped first so that a named object still counts as an object.
std::string sharedCompositeKind(const TypePtr& a, const TypePtr& b) {
  TypePtr x = detail::UnwrapNamed(a), y = detail::UnwrapNamed(b);
  if (x == nullptr || y == nullptr || x->kind() != y->kind()) return "";
  switch (x->kind()) {
    case TypeKind::kObject:
      return "objects";
    case TypeKind::kArray:
      return "arrays";
    case TypeKind::kSet:
      return "sets";
    default:
      return "";
  }
}

// Expects both types to be arrays, which diffTypes has established before the casts. It takes
// pointers rather than references because sprintElided needs them.
std::pair<std::string, std::string> diffArrays(const TypePtr& ta, const TypePtr& tb, int depth) {
  const auto& a = static_cast<const types::Array&>(*ta);
  const auto& b = static_cast<const types::Array&>(*tb);
  // Elements are paired by position, which needs equal lengths and a dynamic part on both sides or
  // on neither. Otherwise the shapes themselves are the difference, and both arrays are printed
  // one level deep instead.
  if (a.Len() != b.Len() || (a.Dynamic() == nullptr) != (b.Dynamic() == nullptr)) {
    return {detail::sprintElided(ta, 1), detail::sprintElided(tb, 1)};
  }
  std::vector<std::string> left, right;
  for (size_t i = 0; i < a.Len(); ++i) {
    auto [l, r] = detail::diffTypes(a.Static()[i], b.Static()[i], depth + 1);
    left.push_back(std::move(l));
    right.push_back(std::move(r));
  }
  std::string ld, rd;
  if (a.Dynamic() != nullptr) std::tie(ld, rd) = detail::diffTypes(a.Dynamic(), b.Dynamic(), depth + 1);
  return {sprintComposite("array", left, ld), sprintComposite("array", right, rd)};
}

// Merges the two static property lists in one pass, which relies on both being ordered by
// cmpSpKey. With keys a, b on the left and b, c on the right, a goes to the left text, c to the
// right text, and b is diffed, or hidden when its types are equal.
std::pair<std::string, std::string> diffObjects(const types::Object& a, const types::Object& b, int depth) {
  std::vector<std::string> left, right;
  bool hidden = false;
  const auto& as = a.StaticProperties();
  const auto& bs = b.StaticProperties();
  size_t i = 0, j = 0;
  while (i < as.size() || j < bs.size()) {
    // An exhausted list is treated as having the greater key, so the rest of the other list is
    // drained and neither index is read past its end.
    const int c = i == as.size() ? 1 : (j == bs.size() ? -1 : types::cmpSpKey(as[i], bs[j]));
    if (c < 0) {
      left.push_back(as[i].Key.String() + ": " + detail::elideType(as[i].Value));
      ++i;
    } else if (c > 0) {
      right.push_back(bs[j].Key.String() + ": " + detail::elideType(bs[j].Value));
      ++j;
    } else {
      // Properties that print alike on both sides are left out, and however many there are, one
      // "..." at the end of each text stands for them. Without that mark the shortened object
      // would look complete.
      if (typesEqual(as[i].Value, bs[j].Value)) {
        hidden = true;
      } else {
        auto [l, r] = detail::diffTypes(as[i].Value, bs[j].Value, depth + 1);
        left.push_back(as[i].Key.String() + ": " + l);
        right.push_back(bs[j].Key.String() + ": " + r);
      }
      ++i;
      ++j;
    }
  }
  std::string ld, rd;
  const auto& ad = a.DynamicProperties();
  const auto& bd = b.DynamicProperties();
  // With a dynamic part on both sides, key and value are diffed separately. When one side has
  // none, its text simply lacks the square brackets, which is the difference to show.
  if (ad != nullptr && bd != nullptr) {
    auto [lk, rk] = detail::diffTypes(ad->Key, bd->Key, depth + 1);
    auto [lv, rv] = detail::diffTypes(ad->Value, bd->Value, depth + 1);
    ld = lk + ": " + lv;
    rd = rk + ": " + rv;
  } else if (ad != nullptr) {
    ld = detail::elideType(ad->Key) + ": " + detail::elideType(ad->Value);
  } else if (bd != nullptr) {
    rd = detail::elideType(bd->Key) + ": " + detail::elideType(bd->Value);
  }
  if (hidden) {
    left.push_back("...");
    right.push_back("...");
  }
  return {sprintComposite("object", left, ld), sprintComposite("object", right, rd)};
}

// Compares members as sets, regardless of position. any<string, number> against any<number,
// boolean> gives "any<string, ...>" and "any<boolean, ...>". Members are shortened but not diffed
// further, since nothing says which member on one side corresponds to which on the other, so no
// depth is needed.
std::pair<std::string, std::string> diffAnys(const types::Any& a, const types::Any& b) {
  std::vector<std::string> left, right;
  bool shared = false;
  auto has_equal = [](const types::Any& u, const TypePtr& t) {
    return std::any_of(u.Members().begin(), u.Members().end(), [&](const TypePtr& m) { return typesEqual(m, t); });
  };
  for (const TypePtr& m : a.Members()) {
    if (has_equal(b, m)) {
      shared = true;
    } else {
      left.push_back(detail::elideType(m));
    }
  }
  for (const TypePtr& m : b.Members()) {
    if (!has_equal(a, m)) right.push_back(detail::elideType(m));
  }
  // The mark is added to both sides even if one has no member of its own left. That side then
  // reads "any<...>" and is not mistaken for the unrestricted "any", which is what a union without
  // members prints.
  if (shared) {
    left.push_back("...");
    right.push_back("...");
  }
  auto side = [](const std::vector<std::string>& items) {
    return items.empty() ? std::string("any") : "any<" + Join(items, ", ") + ">";
  };
  return {side(left), side(right)};
}

// The loop indexes both argument lists by the length of the first, so the functions must take the
// same number of arguments. diffTypes compares their arity before calling.
std::pair<std::string, std::string> diffFunctions(const types::Function& a, const types::Function& b, int depth) {
  types::FuncArgs fa = a.FuncArgs(), fb = b.FuncArgs();
  std::vector<std::string> left, right;
  for (size_t i = 0; i < fa.Args.size(); ++i) {
    auto [l, r] = detail::diffTypes(fa.Args[i], fb.Args[i], depth + 1);
    left.push_back(std::move(l));
    right.push_back(std::move(r));
  }
  if (fa.Variadic != nullptr && fb.Variadic != nullptr) {
    auto [l, r] = detail::diffTypes(fa.Variadic, fb.Variadic, depth + 1);
    left.push_back(l + "...");
    right.push_back(r + "...");
  } else if (fa.Variadic != nullptr) {
    left.push_back(detail::elideType(fa.Variadic) + "...");
  } else if (fb.Variadic != nullptr) {
    right.push_back(detail::elideType(fb.Variadic) + "...");
  }
  auto [lr, rr] = detail::diffTypes(a.Result(), b.Result(), depth + 1);
  return {"(" + Join(left, ", ") + ") => " + lr, "(" + Join(right, ", ") + ") => " + rr};
}

std::shared_ptr<Error> NewTypeError(LocationPtr loc, std::string message, std::shared_ptr<const ErrorDetails> details) {
  auto e = std::make_shared<Error>();
  e->Code = std::string(kTypeErr);
  e->Location = std::move(loc);
  e->Message = std::move(message);
  e->Details = std::move(details);
  return e;
}

// Whether the text holds a generated local variable name: "__local", digits, "__".
bool HasGeneratedName(std::string_view s) {
  for (size_t i = s.find("__local"); i != std::string_view::npos; i = s.find("__local", i + 1)) {
    // Skips the 7 characters of "__local" and then reads the digits. "__local12__" matches;
    // "__local__" has no digits and does not, and the search goes on one character further, so a
    // later occurrence in the same text is still found.
    size_t j = i + 7;
    size_t digits = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j, ++digits;
    if (digits > 0 && s.substr(j, 2) == "__") return true;
  }
  return false;
}

}  // namespace

// Detail records.

std::vector<std::string> ArgErrDetail::Lines() const {
  std::string have = "have: " + formatArgs(Have);
  std::string want = "want: " + Want.String();
  // If either line is too wide, both are rebuilt. Shortening one alone would leave the two texts
  // hard to compare.
  if (!tooWideForTypeErr(have) && !tooWideForTypeErr(want)) return {have, want};
  std::vector<std::string> haves, wants;
  for (const TypePtr& t : Have) haves.push_back(detail::elideType(t));
  for (const TypePtr& t : Want.Args) wants.push_back(detail::elideType(t));
  // Replaces the shortened texts with diffs where an operand has a declared counterpart. Given 3
  // operands and 2 declared arguments, the first two pairs are diffed and the third operand keeps
  // the shortened text from above, as do operands taken by the variadic argument.
  for (size_t i = 0; i < haves.size() && i < wants.size(); ++i) {
    std::tie(haves[i], wants[i]) = diffArg(Have[i], Want.Args[i]);
  }
  if (Want.Variadic != nullptr) wants.push_back(detail::elideType(Want.Variadic) + "...");
  return {"have: (" + Join(haves, ", ") + ")", "want: (" + Join(wants, ", ") + ")"};
}

void ArgErrDetail::MarshalJSONTo(std::string& out) const {
  out += "{\"have\":[";
  for (size_t i = 0; i < Have.size(); ++i) {
    if (i > 0) out += ',';
    AppendTypeJSON(out, Have[i]);
  }
  out += "],\"want\":";
  auto want = Want.MarshalJSON();
  out += want ? *want : "null";
  out += '}';
}

// One nil operand is enough; the declared arguments are not considered. causedByNilType uses this
// to recognise errors that stem from a type that could not be determined.
bool ArgErrDetail::nilType() const {
  return std::any_of(Have.begin(), Have.end(), [](const TypePtr& t) { return types::Nil(t); });
}

std::vector<std::string> UnificationErrDetail::Lines() const {
  // The labels are padded to the same width as "right : " and "hint  : " so that the types line up
  // under each other.
  std::string left = "left  : " + types::TypeString(Left);
  std::string right = "right : " + types::TypeString(Right);
  if (tooWideForTypeErr(left) || tooWideForTypeErr(right)) {
    auto [l, r] = detail::diffTypes(Left, Right, 0);
    left = "left  : " + l;
    right = "right : " + r;
  }
  std::vector<std::string> lines{left, right};
  std::string kind = sharedCompositeKind(Left, Right);
  if (!kind.empty()) {
    lines.push_back("hint  : both sides are " + kind + " but their types differ, so they can never be equal (see " +
                    std::string(kMatchErrorDocURL) + ")");
  }
  return lines;
}

void UnificationErrDetail::MarshalJSONTo(std::string& out) const {
  out += "{\"a\":";
  AppendTypeJSON(out, Left);
  out += ",\"b\":";
  AppendTypeJSON(out, Right);
  out += '}';
}

bool UnificationErrDetail::nilType() const { return types::Nil(Left) || types::Nil(Right); }

std::vector<std::string> RefErrInvalidDetail::Lines() const {
  // Indents to the start of the term at Pos: the text before it plus one column for the dot or
  // bracket in between. For input.foo.bar with Pos 2 the prefix "input.foo" has 9 characters, so
  // 10 spaces put the caret under the b of bar.
  const std::string pad(PrefixText(*Ref, static_cast<size_t>(Pos)).size() + 1, ' ');
  std::vector<std::string> lines{Ref->String(), pad + "^"};
  if (Have != nullptr) {
    lines.push_back(pad + "have (type): " + Have->String());
  } else {
    // Without a type, the offending term itself is shown. The range check keeps a position outside
    // the reference from being used as an index; the text is then empty.
    const bool in_range = Pos >= 0 && static_cast<size_t>(Pos) < Ref->size();
    lines.push_back(pad + "have: " + (in_range ? (*Ref)[Pos]->String() : std::string()));
  }
  // Concrete keys tell the user more than a type, so they take precedence over Want when both are
  // set. With neither, an empty list states that nothing could have been selected here.
  if (!OneOf.empty()) {
    std::vector<std::string> texts;
    for (const ValuePtr& v : OneOf) texts.push_back(v->String());
    lines.push_back(pad + "want (one of): [" + Join(texts, " ") + "]");
  } else if (Want != nullptr) {
    lines.push_back(pad + "want (type): " + Want->String());
  } else {
    lines.push_back(pad + "want (one of): []");
  }
  return lines;
}

void RefErrInvalidDetail::MarshalJSONTo(std::string& out) const {
  out += "{\"ref\":";
  AppendValueJSON(out, *Ref);
  out += ",\"pos\":" + std::to_string(Pos);
  // An absent "have" is omitted, whereas an absent "want" below is written as null. Readers of the
  // JSON may depend on this difference.
  if (Have != nullptr) {
    out += ",\"have\":";
    AppendTypeJSON(out, Have);
  }
  out += ",\"want\":";
  AppendTypeJSON(out, Want);
  out += ",\"oneOf\":";
  // An empty list is written as null, not as [].
  if (OneOf.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < OneOf.size(); ++i) {
      if (i > 0) out += ',';
      AppendValueJSON(out, *OneOf[i]);
    }
    out += ']';
  }
  out += '}';
}

std::vector<std::string> RefErrUnsupportedDetail::Lines() const {
  // Unlike the caret of RefErrInvalidDetail, the underline includes the term at Pos, hence the +
  // 1. For input.foo.bar with Pos 1 it covers the 9 characters of "input.foo". A negative Pos is
  // raised to -1, which gives zero terms and an empty line instead of wrapping around to a huge
  // count.
  std::string carets(PrefixText(*Ref, static_cast<size_t>(std::max(Pos, -1) + 1)).size(), '^');
  return {Ref->String(), carets, "have: " + (Have != nullptr ? Have->String() : std::string("<nil>"))};
}

void RefErrUnsupportedDetail::MarshalJSONTo(std::string& out) const {
  out += "{\"ref\":";
  AppendValueJSON(out, *Ref);
  // Here "have" is present even when the type is absent, and is then null.
  out += ",\"pos\":" + std::to_string(Pos) + ",\"have\":";
  AppendTypeJSON(out, Have);
  out += '}';
}

namespace detail {

// Constructors.

ErrorPtr newArgError(LocationPtr loc, const Ref& ref, std::string_view msg, std::vector<TypePtr> have,
                     types::FuncArgs want) {
  return NewTypeError(std::move(loc), ref.String() + ": " + std::string(msg),
                      std::make_shared<ArgErrDetail>(std::move(have), std::move(want)));
}

ErrorPtr newRefErrInvalid(LocationPtr loc, const Rc<Ref>& ref, int pos, TypePtr have, TypePtr want,
                          std::vector<ValuePtr> oneOf) {
  return NewTypeError(
      std::move(loc), "undefined ref: " + ref->String(),
      std::make_shared<RefErrInvalidDetail>(ref, pos, std::move(have), std::move(want), std::move(oneOf)));
}

ErrorPtr newRefErrUnsupported(LocationPtr loc, const Rc<Ref>& ref, int pos, TypePtr have) {
  std::string message;
  // The kind must be examined before have is moved into the details below.
  if (IsKind(have, TypeKind::kFunction)) {
    std::string name = ref->String();
    // A last term with a generated name means nothing to the user and is dropped from the message:
    // data.p.f[__local7__] is reported as "function data.p.f used as reference, not called". The
    // details keep the full reference, so pos still fits it.
    if (ref->size() > 1 && HasGeneratedName(ref->terms().back()->String())) name = PrefixText(*ref, ref->size() - 1);
    message = "function " + name + " used as reference, not called";
  } else {
    message = "undefined ref: " + ref->String();
  }
  return NewTypeError(std::move(loc), std::move(message),
                      std::make_shared<RefErrUnsupportedDetail>(ref, pos, std::move(have)));
}

ErrorPtr newUnificationError(LocationPtr loc, TypePtr left, TypePtr right) {
  return NewTypeError(std::move(loc), "match error",
                      std::make_shared<UnificationErrDetail>(std::move(left), std::move(right)));
}

// Looks at argument and unification errors; reference errors, and errors without details, give
// false because both casts then yield null.
bool causedByNilType(const Error& err) {
  if (const auto* a = dynamic_cast<const ArgErrDetail*>(err.Details.get())) return a->nilType();
  if (const auto* u = dynamic_cast<const UnificationErrDetail*>(err.Details.get())) return u->nilType();
  return false;
}

// Elision and diffs.

std::string elideType(const TypePtr& t) {
  std::string text = types::TypeString(t);
  if (CodePoints(text) <= kMaxTypeWidth) return text;
  return sprintElided(t, 0);
}

// The depth is the number of levels still spelled out below this one; at 0 the contents become
// "...". An array of one set of strings prints as "array<...>" at depth 0 and as "array<set[...]>"
// at depth 1.
std::string sprintElided(const TypePtr& t, int depth) {
  if (t == nullptr) return "???";
  if (depth < 0) return t->String();
  switch (t->kind()) {
    // A name is a label and not a level of nesting, so the depth is passed on unchanged.
    case TypeKind::kNamed: {
      const auto& n = static_cast<const types::NamedType&>(*t);
      return n.Name + ": " + sprintElided(n.type(), depth);
    }
    case TypeKind::kSet: {
      const auto& of = static_cast<const types::Set&>(*t).Of();
      if (of == nullptr) return t->String();
      return depth == 0 ? std::string("set[...]") : "set[" + sprintElided(of, depth - 1) + "]";
    }
    case TypeKind::kFunction: {
      const auto& f = static_cast<const types::Function&>(*t);
      types::FuncArgs args = f.FuncArgs();
      TypePtr result = f.Result();
      std::vector<std::string> items;
      if (depth > 0) {
        for (const TypePtr& a : args.Args) items.push_back(sprintElided(a, depth - 1));
        if (args.Variadic != nullptr) items.push_back(sprintElided(args.Variadic, depth - 1) + "...");
        return "(" + Join(items, ", ") + ") => " + (result != nullptr ? sprintElided(result, depth - 1) : "???");
      }
      if (!args.Args.empty() || args.Variadic != nullptr) items.push_back("...");
      return "(" + Join(items, ", ") + ") => " + (result != nullptr ? "..." : "???");
    }
    case TypeKind::kAny: {
      const auto& members = static_cast<const types::Any&>(*t).Members();
      if (members.empty()) return t->String();
      if (depth == 0) return "any<...>";
      std::vector<std::string> items;
      for (const TypePtr& m : members) items.push_back(sprintElided(m, depth - 1));
      return "any<" + Join(items, ", ") + ">";
    }
    case TypeKind::kArray: {
      const auto& a = static_cast<const types::Array&>(*t);
      std::vector<std::string> items;
      // An array without static elements takes the first branch at depth 0 too, where the loop
      // adds nothing. It prints as "array[...]", while "array<...>[...]" would claim elements it
      // doesn't have.
      if (depth > 0 || a.Len() == 0) {
        for (const TypePtr& s : a.Static()) items.push_back(sprintElided(s, depth - 1));
      } else {
        items.push_back("...");
      }
      std::string dynamic;
      if (a.Dynamic() != nullptr) dynamic = depth == 0 ? "..." : sprintElided(a.Dynamic(), depth - 1);
      return sprintComposite("array", items, dynamic);
    }
    case TypeKind::kObject: {
      const auto& o = static_cast<const types::Object&>(*t);
      std::vector<std::string> items;
      // While depth remains, keys are printed in full and just their values lose a level, because
      // the keys are usually what tells two objects apart.
      if (depth > 0 || o.Len() == 0) {
        for (const auto& p : o.StaticProperties())
          items.push_back(p.Key.String() + ": " + sprintElided(p.Value, depth - 1));
      } else {
        items.push_back("...");
      }
      std::string dynamic;
      if (const auto& d = o.DynamicProperties()) {
        dynamic = depth == 0 ? "..." : sprintElided(d->Key, depth - 1) + ": " + sprintElided(d->Value, depth - 1);
      }
      return sprintComposite("object", items, dynamic);
    }
    default:
      return t->String();
  }
}

// Walks both types in parallel and returns a text for each side, spelling out the parts that
// differ. It recurses through the diff helpers, which come back here with depth + 1. A name is
// peeled off without using up depth and put back on its own side: a named x of type string against
// number gives "x: string" and "number".
std::pair<std::string, std::string> diffTypes(const TypePtr& a, const TypePtr& b, int depth) {
  if (IsKind(a, TypeKind::kNamed)) {
    const auto& n = static_cast<const types::NamedType&>(*a);
    auto [l, r] = diffTypes(n.type(), b, depth);
    return {n.Name + ": " + l, r};
  }
  if (IsKind(b, TypeKind::kNamed)) {
    const auto& n = static_cast<const types::NamedType&>(*b);
    auto [l, r] = diffTypes(a, n.type(), depth);
    return {l, n.Name + ": " + r};
  }
  // Ends the descent after eight levels, and where there is nothing to tell apart. The null checks
  // must precede the kind() calls below.
  if (depth >= 8 || a == nullptr || b == nullptr || typesEqual(a, b)) return {elideType(a), elideType(b)};
  if (a->kind() == b->kind()) {
    switch (a->kind()) {
      case TypeKind::kSet: {
        const auto& sa = static_cast<const types::Set&>(*a);
        const auto& sb = static_cast<const types::Set&>(*b);
        // A break in this switch leads to the shortened texts at the end, the fallback for types
        // of one kind that can't be compared part by part.
        if (sa.Of() == nullptr || sb.Of() == nullptr) break;
        auto [l, r] = diffTypes(sa.Of(), sb.Of(), depth + 1);
        return {"set[" + l + "]", "set[" + r + "]"};
      }
      case TypeKind::kFunction: {
        const auto& fa = static_cast<const types::Function&>(*a);
        const auto& fb = static_cast<const types::Function&>(*b);
        if (fa.Arity() != fb.Arity()) break;
        return diffFunctions(fa, fb, depth);
      }
      case TypeKind::kAny:
        return diffAnys(static_cast<const types::Any&>(*a), static_cast<const types::Any&>(*b));
      case TypeKind::kArray:
        return diffArrays(a, b, depth);
      case TypeKind::kObject:
        return diffObjects(static_cast<const types::Object&>(*a), static_cast<const types::Object&>(*b), depth);
      default:
        break;
    }
  }
  // Types of different kinds also end here: the kinds already show the difference, so a shortened
  // text of each is enough.
  return {elideType(a), elideType(b)};
}

// Key lists.

std::vector<ValuePtr> getOneOfForNode(const TypeTreeNode& node) {
  // Takes the keys of the direct children, not of deeper nodes, since the error concerns a single
  // step of a reference. Sorting them by value makes the message independent of the order in which
  // the tree yields its children.
  std::vector<ValuePtr> keys;
  for (const auto& c : node.Children()) keys.push_back(c->Key());
  std::stable_sort(keys.begin(), keys.end(),
                   [](const ValuePtr& a, const ValuePtr& b) { return Compare(a.get(), b.get()) < 0; });
  return keys;
}

namespace {

// Gathers the keys that could follow at this step, without descending into property values. A
// union contributes the keys of all its members, so the result can hold duplicates, which
// getOneOfForType removes.
void collectOneOf(const TypePtr& t, std::vector<ValuePtr>& out, std::unordered_set<const types::Type*>& seen) {
  // Types are remembered by address. A recursive type can lead back to itself through a union, and
  // without this check the walk would not end.
  if (t == nullptr || !seen.insert(t.get()).second) return;
  switch (t->kind()) {
    case TypeKind::kObject:
      for (const auto& p : static_cast<const types::Object&>(*t).StaticProperties()) {
        // A key that can't be converted to a value is left out: a shorter list of suggestions is
        // better than losing the error being reported.
        if (auto v = InterfaceToValue(p.Key)) out.push_back(*std::move(v));
      }
      return;
    case TypeKind::kAny:
      for (const TypePtr& m : static_cast<const types::Any&>(*t).Members()) collectOneOf(m, out, seen);
      return;
    case TypeKind::kRecursive:
      collectOneOf(static_cast<const types::Recursive&>(*t).Unwrap(), out, seen);
      return;
    default:
      return;
  }
}

}  // namespace

std::vector<ValuePtr> getOneOfForType(const TypePtr& t) {
  std::vector<ValuePtr> all;
  std::unordered_set<const types::Type*> seen;
  collectOneOf(t, all, seen);
  std::vector<ValuePtr> out;
  for (const ValuePtr& v : all) {
    // Members of a union often share keys. Objects with keys a, c and a, b are collected as a, c,
    // a, b, reduced here to a, c, b and sorted below to a, b, c. The pairwise search is quadratic
    // in the number of keys.
    if (std::none_of(out.begin(), out.end(), [&](const ValuePtr& o) { return ValueEqual(*o, *v); })) out.push_back(v);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ValuePtr& a, const ValuePtr& b) { return Compare(a.get(), b.get()) < 0; });
  return out;
}

}  // namespace detail

}  // namespace pexo::ast
