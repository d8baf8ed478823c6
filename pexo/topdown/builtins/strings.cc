// String built-ins: joining, searching and cutting by character, splitting, trimming, case mapping,
// base conversion and reversal. Characters are Unicode code points; a byte outside valid UTF-8 is
// one character U+FFFD where text is decoded. Results equal to an operand reuse its term.
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>

#include "internal/core/text.h"
#include "pexo/topdown/builtins/bigint.h"
#include "pexo/topdown/builtins/sink.h"
#include "pexo/topdown/builtins/values.h"

namespace pexo::topdown::builtins {
namespace {

// Decode puts this in place of a negative rune from DecodeRune, so invalid input can still be
// compared and counted like other text.
constexpr char32_t kReplacement = 0xFFFD;

// The character at s[i] and its byte length; an invalid byte is U+FFFD of length 1.
std::pair<char32_t, size_t> Decode(std::string_view s, size_t i) {
  // The length n is passed on for invalid input too, because the loops over Decode advance by it
  // and would not end on a length of zero.
  const auto [r, n] = ostrel::DecodeRune(s, i);
  return {r < 0 ? kReplacement : static_cast<char32_t>(r), n};
}

// Gives one element per character, so an index into the result is a character index. The original
// invalid bytes can't be recovered from it; code that must keep them works on byte offsets
// instead, as Pieces and TrimWhile do.
std::u32string Chars(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = Decode(s, i);
    out += r;
    i += n;
  }
  return out;
}

// Undoes Chars for valid text. An invalid byte that went through Chars comes back as the encoded
// U+FFFD, which is three bytes long.
std::string Utf8(std::u32string_view cs) {
  std::string out;
  for (char32_t r : cs) ostrel::AppendRune(out, r);
  return out;
}

// True also for the empty string. When it holds, byte offsets equal character indexes, which lets
// callers skip decoding. The cast matters where char is signed: a byte such as 0xC3 would be
// negative there and pass the test.
bool Ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

TermPtr Str(std::string_view s) { return ast::InternedTerm(s); }

// pos counts from 1, as in error messages, while ops counts from 0. The view does not own its
// bytes, so it must not outlive the operand.
ostrel::Result<std::string_view> Text(Operands ops, int pos) { return StringOperand(*ops[pos - 1]->get(), pos); }

// Joins in two passes: the first checks each element and adds up the lengths, the second writes.
// No output is produced for a collection that holds a non-string.
Status Concat(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view delim, Text(ops, 1));
  const ast::Value& coll = *ops[1]->get();
  std::vector<TermPtr> elems;
  if (const auto* a = coll.As<ast::Array>()) {
    elems.assign(a->Elems().begin(), a->Elems().end());
  } else if (const auto* s = coll.As<ast::Set>()) {
    // A set is joined in the order Slice gives, an array in its own order.
    for (const ast::SetMember& m : s->Slice()) elems.push_back(m.term);
  } else {
    return Fail(NewOperandTypeErr(2, coll, {"set", "array"}));
  }
  // Also keeps elems.size() - 1 below from wrapping around at zero.
  if (elems.empty()) return iter(Str(""));
  // A lone string needs no delimiter, so its term is the result. A lone non-string falls through
  // to the loop and fails there.
  if (elems.size() == 1 && elems[0]->get()->As<ast::StringValue>()) return iter(elems[0]);
  size_t total = 0;
  for (const TermPtr& e : elems) {
    const auto* sv = e->get()->As<ast::StringValue>();
    if (sv == nullptr) return Fail(NewOperandElementErr(2, coll, *e->get(), {"string"}));
    total += sv->text().size();
  }
  Sink sink(bctx, "concat", 0);
  // With delimiter ", " and elements "a" and "bc" this asks for 3 + 2 * 1 = 5 bytes, the exact
  // final size, so a refusal comes before anything is written.
  OSTREL_RETURN_IF_ERROR(sink.Grow(total + delim.size() * (elems.size() - 1)));
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) OSTREL_RETURN_IF_ERROR(sink.WriteString(delim));
    // The cast result is used unchecked because the first loop has already refused non-strings.
    OSTREL_RETURN_IF_ERROR(sink.WriteString(elems[i]->get()->As<ast::StringValue>()->text()));
  }
  return iter(Str(sink.String()));
}

// The character indexes of the occurrences of sub in s (all of them, overlapping, or only the first).
ostrel::Result<std::vector<int64_t>> IndexesOf(std::string_view s, std::string_view sub, bool all) {
  // An empty sub would match at each position, so it is refused here for both IndexOf and
  // IndexOfN.
  if (sub.empty()) return ostrel::Unexpected(ostrel::Error("empty search character"));
  std::vector<int64_t> out;
  if (Ascii(s) && Ascii(sub)) {
    // Moving on by one byte, not by sub.size(), is what finds overlapping matches: "aa" in "aaa"
    // gives 0 and 1.
    for (size_t p = s.find(sub); p != std::string_view::npos; p = s.find(sub, p + 1)) {
      out.push_back(static_cast<int64_t>(p));
      if (!all) break;
    }
    return out;
  }
  // Byte offsets would be wrong here: in "éa" the "a" is at byte 2 but is character 1. Since
  // decoded text is compared, an invalid byte matches another invalid byte or a real U+FFFD.
  std::u32string cs = Chars(s);
  std::u32string csub = Chars(sub);
  // Written as a sum because cs.size() - csub.size() would wrap around when sub is the longer one.
  for (size_t j = 0; j + csub.size() <= cs.size(); ++j) {
    if (std::u32string_view(cs).substr(j, csub.size()) == csub) {
      out.push_back(static_cast<int64_t>(j));
      if (!all) break;
    }
  }
  return out;
}

Status IndexOf(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view s, Text(ops, 1));
  OSTREL_ASSIGN_OR_RETURN(std::string_view sub, Text(ops, 2));
  OSTREL_ASSIGN_OR_RETURN(std::vector<int64_t> idx, IndexesOf(s, sub, false));
  // No match is the number -1, not a failure.
  return iter(ast::InternedTerm(idx.empty() ? int64_t{-1} : idx[0]));
}

// Collects each match from IndexesOf, overlapping ones included; no match gives an empty array.
Status IndexOfN(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view s, Text(ops, 1));
  OSTREL_ASSIGN_OR_RETURN(std::string_view sub, Text(ops, 2));
  OSTREL_ASSIGN_OR_RETURN(std::vector<int64_t> idx, IndexesOf(s, sub, true));
  std::vector<TermPtr> out;
  for (int64_t i : idx) out.push_back(ast::InternedTerm(i));
  return iter(ast::ArrayTerm(ast::TermList(std::move(out))));
}

// Takes len characters from character off. A negative len means up to the end, and an offset at or
// past the end gives the empty string.
Status Substring(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view s, Text(ops, 1));
  OSTREL_ASSIGN_OR_RETURN(int64_t off, IntOperand(*ops[1]->get(), 2));
  OSTREL_ASSIGN_OR_RETURN(int64_t len, IntOperand(*ops[2]->get(), 3));
  // Tested before the empty-text shortcut, so a negative offset fails even for an empty s.
  if (off < 0) return Fail(ostrel::Error("negative offset"));
  if (s.empty()) return iter(Str(""));
  if (Ascii(s)) {
    auto n = static_cast<int64_t>(s.size());
    if (off >= n) return iter(Str(""));
    if (len < 0) return iter(Str(s.substr(static_cast<size_t>(off))));
    if (off == 0 && len >= n) return iter(ops[0]);
    // substr cuts the length at the end of the text, so off + len is never computed and can't
    // overflow. "hello" with 1 and 3 gives "ell"; with 1 and 99 it gives "ello".
    return iter(Str(s.substr(static_cast<size_t>(off), static_cast<size_t>(len))));
  }
  std::u32string cs = Chars(s);
  auto n = static_cast<int64_t>(cs.size());
  // Returning the operand keeps its bytes as they are, while a cut further down goes through Utf8
  // and turns invalid bytes into U+FFFD.
  if (off == 0 && len >= n) return iter(ops[0]);
  if (off >= n) return iter(Str(""));
  std::u32string_view v(cs);
  // off is below n here, as remove_prefix requires. "héllo" with 1 and 2 leaves "él".
  v.remove_prefix(static_cast<size_t>(off));
  if (len >= 0) v = v.substr(0, static_cast<size_t>(len));
  return iter(Str(Utf8(v)));
}

// Makes a built-in out of a yes/no test on two strings. The parameter is a plain function pointer,
// so a lambda passed in can't capture anything. The tests compare bytes without decoding.
BuiltinFunc Pair(bool (*f)(std::string_view, std::string_view)) {
  return [f](const BuiltinContext&, Operands ops, BuiltinIter iter) -> Status {
    OSTREL_ASSIGN_OR_RETURN(std::string_view a, Text(ops, 1));
    OSTREL_ASSIGN_OR_RETURN(std::string_view b, Text(ops, 2));
    return iter(ast::InternedTerm(f(a, b)));
  };
}

Status StringCount(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view s, Text(ops, 1));
  OSTREL_ASSIGN_OR_RETURN(std::string_view sub, Text(ops, 2));
  int64_t n = 0;
  if (sub.empty()) {
    // An empty sub counts the places between and around characters: "abc" gives 4 and the empty
    // string gives 1.
    n = static_cast<int64_t>(ostrel::RuneCount(s)) + 1;
  } else {
    // Skips the whole match, so matches don't overlap: "aa" occurs twice in "aaaa", whereas
    // IndexesOf reports 0, 1 and 2.
    for (size_t p = s.find(sub); p != std::string_view::npos; p = s.find(sub, p + sub.size())) ++n;
  }
  return iter(ast::InternedTerm(n));
}

// The pieces of s split by sep: between non-overlapping occurrences, or one per character (each
// UTF-8 sequence or invalid byte unchanged) for an empty sep.
std::vector<std::string_view> Pieces(std::string_view s, std::string_view sep) {
  // The pieces are views into s and stay valid only while its text does.
  std::vector<std::string_view> out;
  // An empty s gives no pieces here, but one empty piece with a non-empty sep.
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      size_t n = Decode(s, i).second;
      out.push_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  size_t start = 0;
  // Starts at 1 because k separators make k + 1 pieces; this pass only counts, so that the vector
  // is allocated once.
  size_t n = 1;
  for (size_t p = s.find(sep); p != std::string_view::npos; p = s.find(sep, p + sep.size())) ++n;
  out.reserve(n);
  for (size_t p = s.find(sep); p != std::string_view::npos; p = s.find(sep, start)) {
    out.push_back(s.substr(start, p - start));
    start = p + sep.size();
  }
  // The rest after the last separator is added even if empty: "a,,b," with "," gives "a", "", "b"
  // and "".
  out.push_back(s.substr(start));
  return out;
}

// Builds an array of the pieces in the half-open range [from, to). Callers must keep from <= to <=
// pieces.size(), since to - from is unsigned and would wrap.
TermPtr PieceArray(const std::vector<std::string_view>& pieces, size_t from, size_t to) {
  std::vector<TermPtr> out;
  out.reserve(to - from);
  for (size_t i = from; i < to; ++i) out.push_back(Str(pieces[i]));
  return ast::ArrayTerm(ast::TermList(std::move(out)));
}

Status Split(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view s, Text(ops, 1));
  OSTREL_ASSIGN_OR_RETURN(std::string_view sep, Text(ops, 2));
  // Without a separator in it the text is its own single piece, so the operand's term goes into
  // the array and nothing is cut.
  if (!sep.empty() && s.find(sep) == std::string_view::npos) return iter(ast::ArrayTerm({ops[0]}));
  auto pieces = Pieces(s, sep);
  return iter(PieceArray(pieces, 0, pieces.size()));
}

Status SplitN(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view s, Text(ops, 1));
  OSTREL_ASSIGN_OR_RETURN(std::string_view sep, Text(ops, 2));
  OSTREL_ASSIGN_OR_RETURN(int64_t n, IntOperand(*ops[2]->get(), 3));
  auto pieces = Pieces(s, sep);
  size_t total = pieces.size();
  // Keeps the first n pieces and drops the others without joining them: "a,b,c" with n = 2 gives
  // "a" and "b", and n = 0 gives an empty array.
  if (n >= 0) return iter(PieceArray(pieces, 0, std::min(total, static_cast<size_t>(n))));
  // A negative n asks for the last pieces. Negating in unsigned arithmetic also works for the
  // smallest int64_t, whose positive value does not fit the signed type.
  uint64_t back = uint64_t{0} - static_cast<uint64_t>(n);
  // For "a,b,c" and n = -2, back is 2 and the range is [1, 3): "b" and "c". The comparison stops
  // total - back from wrapping when more pieces are asked for than exist.
  return iter(PieceArray(pieces, back >= total ? 0 : total - back, total));
}

// The operand itself when the text is unchanged, else the interned term of the new text.
TermPtr SameOr(Operands ops, std::string_view in, std::string_view out) { return in == out ? ops[0] : Str(out); }

// Bit flags: kBoth is kLeft | kRight, so TrimWhile can test each side with &.
enum Side { kLeft = 1, kRight = 2, kBoth = 3 };

// A decoded character with its byte offset and byte length, so a decision made on characters can
// be turned back into a cut of the original bytes.
struct CharAt {
  char32_t r;
  size_t off;
  size_t len;
};

std::vector<CharAt> CharPositions(std::string_view s) {
  std::vector<CharAt> out;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = Decode(s, i);
    out.push_back({r, i, n});
    i += n;
  }
  return out;
}

// s without the leading and/or trailing characters for which `drop` holds; the kept bytes unchanged.
template <class Pred>
std::string_view TrimWhile(std::string_view s, int side, Pred drop) {
  std::vector<CharAt> cs = CharPositions(s);
  // b and e bound the kept characters as a half-open range. If everything is dropped from the
  // left, b reaches e and the right-hand loop has nothing to do.
  size_t b = 0;
  size_t e = cs.size();
  if (side & kLeft) {
    while (b < e && drop(cs[b].r)) ++b;
  }
  if (side & kRight) {
    while (e > b && drop(cs[e - 1].r)) --e;
  }
  // With no character kept, cs[b] and cs[e - 1] would not name kept characters, or might not
  // exist.
  if (b == e) return s.substr(0, 0);
  // Runs from the start of the first kept character to the end of the last. Trimming spaces from "
  // é " keeps the character at offset 1 of length 2, so the cut is substr(1, 2).
  return s.substr(cs[b].off, cs[e - 1].off + cs[e - 1].len - cs[b].off);
}

// The second operand is a set of characters, not a string to match: trimming "abcba" with "ab" on
// both sides leaves "c".
BuiltinFunc TrimChars(int side) {
  return [side](const BuiltinContext&, Operands ops, BuiltinIter iter) -> Status {
    OSTREL_ASSIGN_OR_RETURN(std::string_view s, Text(ops, 1));
    OSTREL_ASSIGN_OR_RETURN(std::string_view cut, Text(ops, 2));
    if (s.empty() || cut.empty()) return iter(ops[0]);
    std::u32string set = Chars(cut);
    std::string_view out = TrimWhile(s, side, [&](char32_t r) { return set.find(r) != std::u32string::npos; });
    return iter(SameOr(ops, s, out));
  };
}

// Removes one occurrence at most: "aab" without the prefix "a" is "ab". If the affix is absent or
// empty, out stays equal to s and SameOr returns the operand.
BuiltinFunc TrimAffix(bool prefix) {
  return [prefix](const BuiltinContext&, Operands ops, BuiltinIter iter) -> Status {
    OSTREL_ASSIGN_OR_RETURN(std::string_view s, Text(ops, 1));
    OSTREL_ASSIGN_OR_RETURN(std::string_view a, Text(ops, 2));
    std::string_view out = s;
    if (prefix && s.starts_with(a)) out.remove_prefix(a.size());
    if (!prefix && s.ends_with(a)) out.remove_suffix(a.size());
    return iter(SameOr(ops, s, out));
  };
}

// Works on decoded characters. A stray byte 0x85 or 0xA0 arrives as U+FFFD and is kept, while the
// code points U+0085 and U+00A0 are trimmed.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Covers the run of spaces U+2000 to U+200A; the zero-width space U+200B lies just outside
      // and is kept.
      return r >= 0x2000 && r <= 0x200A;
  }
}

Status TrimSpace(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view s, Text(ops, 1));
  return iter(SameOr(ops, s, TrimWhile(s, kBoth, IsSpace)));
}

BuiltinFunc CaseMap(bool upper) {
  return [upper](const BuiltinContext&, Operands ops, BuiltinIter iter) -> Status {
    OSTREL_ASSIGN_OR_RETURN(std::string_view s, Text(ops, 1));
    std::string out;
    // Only an estimate for non-ASCII text, as a mapped character may take a different number of
    // bytes.
    out.reserve(s.size());
    if (Ascii(s)) {
      for (char c : s) {
        out += upper ? ostrel::ASCIIToUpper(c) : ostrel::ASCIIToLower(c);
      }
    } else {
      // ICU's simple mapping turns one code point into one code point, so "ß" stays "ß" in upper
      // case. Invalid bytes become U+FFFD on this path.
      for (char32_t r : Chars(s)) {
        ostrel::AppendRune(out, static_cast<uint32_t>(upper ? u_toupper(static_cast<UChar32>(r))
                                                            : u_tolower(static_cast<UChar32>(r))));
      }
    }
    return iter(SameOr(ops, s, out));
  };
}

// Writes a number in base 2, 8, 10 or 16, dropping any fraction. Integers written as plain digits
// are converted exactly; other forms pass through a float.
Status FormatInt(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(const ast::Number* x, NumberOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(const ast::Number* b, NumberOperand(*ops[1]->get(), 2));
  std::string_view bt = b->text();
  // The base is matched by its text, so another spelling of the same number, such as 10.0, is
  // refused.
  int base = bt == "2" ? 2 : bt == "8" ? 8 : bt == "10" ? 10 : bt == "16" ? 16 : 0;
  if (base == 0) return Fail(NewOperandEnumErr(2, {"2", "8", "10", "16"}));
  std::string_view t = x->text();
  // d is where the digits start, after an optional sign. Requiring d < t.size() below rules out an
  // empty text and a sign alone.
  size_t d = !t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0;
  bool plain = d < t.size() && std::all_of(t.begin() + static_cast<std::ptrdiff_t>(d), t.end(),
                                           [](char c) { return c >= '0' && c <= '9'; });
  mpz_class z;
  if (plain) {
    // Reading the digits as text keeps large values exact, such as 9007199254740993, which a
    // double can't hold. GMP does not accept a leading plus, so it is cut off.
    z.set_str(std::string(t[0] == '+' ? t.substr(1) : t), 10);
  } else {
    OSTREL_ASSIGN_OR_RETURN(Float64m f, NumberToFloat(*x));
    // Truncation is toward zero, so -3.7 becomes -3.
    z = mpz_class(IntegralFloatText(std::trunc(f)), 10);
  }
  // GMP writes the sign before the digits and uses lower-case letters: -255 in base 16 is "-ff".
  return iter(Str(z.get_str(base)));
}

// Fills the output from its end, copying each character's bytes in their own order. For "aé" the
// "a" goes to byte 2 and the two bytes of "é" to bytes 0 and 1. Invalid bytes are moved unchanged.
Status Reverse(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view s, Text(ops, 1));
  std::string out(s.size(), '\0');
  size_t end = s.size();
  for (size_t i = 0; i < s.size();) {
    size_t n = Decode(s, i).second;
    end -= n;
    out.replace(end, n, s.substr(i, n));
    i += n;
  }
  return iter(Str(out));
}

// Both views point into operand text, so the operands must outlive the pattern list.
struct Pattern {
  std::string_view old;
  std::string_view repl;
};

// Replaces, scanning left to right, the first pattern (in list order) that begins at each position;
// replaced text is not scanned again. An empty pattern matches at character boundaries only (so
// valid UTF-8 stays valid), at most once per position, after which the other patterns are tried
// there.
ostrel::Result<std::string> ReplaceAll(const BuiltinContext& bctx, std::string_view name, std::string_view s,
                                       const std::vector<Pattern>& pats) {
  // One entry per byte offset plus one for the end, where an empty pattern may match too.
  std::vector<bool> boundary(s.size() + 1, false);
  for (size_t i = 0; i < s.size(); i += Decode(s, i).second) boundary[i] = true;
  boundary[s.size()] = true;
  Sink sink(bctx, name, s.size());
  // last is the start of the text not yet written, i the scan position, and emptyAt the position
  // where an empty pattern last matched.
  size_t last = 0;
  size_t i = 0;
  size_t emptyAt = std::string_view::npos;
  // The end position is included for empty patterns. Each round ends the scan, moves i forward or
  // sets emptyAt to i, which blocks a second empty match there, so the loop finishes.
  while (i <= s.size()) {
    const Pattern* hit = nullptr;
    for (const Pattern& p : pats) {
      // The first pattern in the list wins, not the longest: with "a" before "ab", the text "ab"
      // matches "a".
      if (p.old.empty() ? (boundary[i] && emptyAt != i) : s.substr(i).starts_with(p.old)) {
        hit = &p;
        break;
      }
    }
    if (hit == nullptr) {
      // The byte is not written yet; it goes out with the next match or with the final tail.
      ++i;
      continue;
    }
    OSTREL_RETURN_IF_ERROR(sink.WriteString(s.substr(last, i - last)));
    OSTREL_RETURN_IF_ERROR(sink.WriteString(hit->repl));
    if (hit->old.empty()) {
      // i stays put so that the other patterns get their turn at this position. Replacing the
      // empty pattern by "-" in "ab" gives "-a-b-".
      emptyAt = i;
    } else {
      i += hit->old.size();
    }
    last = i;
  }
  OSTREL_RETURN_IF_ERROR(sink.WriteString(s.substr(last)));
  return sink.String();
}

Status Replace(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view s, Text(ops, 1));
  OSTREL_ASSIGN_OR_RETURN(std::string_view old, Text(ops, 2));
  OSTREL_ASSIGN_OR_RETURN(std::string_view repl, Text(ops, 3));
  OSTREL_ASSIGN_OR_RETURN(std::string out, ReplaceAll(bctx, "replace", s, {{old, repl}}));
  return iter(SameOr(ops, s, out));
}

Status ReplaceN(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(const ast::Object* obj, ObjectOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(std::string_view s, Text(ops, 2));
  std::vector<Pattern> pats;
  // The order in which Iter yields the keys becomes the list order, and so decides which key wins
  // when several match at one position.
  OSTREL_RETURN_IF_ERROR(obj->Iter([&](const TermPtr& k, const TermPtr& v) -> Status {
    const auto* ks = k->get()->As<ast::StringValue>();
    if (ks == nullptr) return Fail(NewOperandErr(1, "non-string key found in pattern object"));
    const auto* vs = v->get()->As<ast::StringValue>();
    if (vs == nullptr) return Fail(NewOperandErr(1, "non-string value found in pattern object"));
    pats.push_back({ks->text(), vs->text()});
    return ostrel::OkStatus();
  }));
  OSTREL_ASSIGN_OR_RETURN(std::string out, ReplaceAll(bctx, "strings.replace_n", s, pats));
  // SameOr can't be used here: it returns ops[0], which is the pattern object in this built-in,
  // not the text.
  return iter(Str(out));
}

}  // namespace

// Pair, CaseMap, TrimChars and TrimAffix are factories: the test or flag is fixed here and the
// function they return is what gets registered.
void RegisterStrings() {
  RegisterBuiltinFunc("format_int", FormatInt);
  RegisterBuiltinFunc("concat", Concat);
  RegisterBuiltinFunc("indexof", IndexOf);
  RegisterBuiltinFunc("indexof_n", IndexOfN);
  RegisterBuiltinFunc("substring", Substring);
  // An empty second string is found in, starts and ends any text, so this test and the two for
  // prefix and suffix are true for it.
  RegisterBuiltinFunc("contains", Pair([](std::string_view a, std::string_view b) { return a.find(b) != a.npos; }));
  RegisterBuiltinFunc("strings.count", StringCount);
  RegisterBuiltinFunc("startswith", Pair([](std::string_view a, std::string_view b) { return a.starts_with(b); }));
  RegisterBuiltinFunc("endswith", Pair([](std::string_view a, std::string_view b) { return a.ends_with(b); }));
  RegisterBuiltinFunc("upper", CaseMap(true));
  RegisterBuiltinFunc("lower", CaseMap(false));
  RegisterBuiltinFunc("split", Split);
  RegisterBuiltinFunc("strings.split_n", SplitN);
  RegisterBuiltinFunc("replace", Replace);
  RegisterBuiltinFunc("strings.replace_n", ReplaceN);
  RegisterBuiltinFunc("trim", TrimChars(kBoth));
  RegisterBuiltinFunc("trim_left", TrimChars(kLeft));
  RegisterBuiltinFunc("trim_prefix", TrimAffix(true));
  RegisterBuiltinFunc("trim_right", TrimChars(kRight));
  RegisterBuiltinFunc("trim_suffix", TrimAffix(false));
  RegisterBuiltinFunc("trim_space", TrimSpace);
  RegisterBuiltinFunc("strings.reverse", Reverse);
}

}  // namespace pexo::topdown::builtins
