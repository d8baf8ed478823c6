// The tables of shared values and terms.
#include "pexo/ast/interning.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <unordered_map>

#include "pexo/ast/term.h"

namespace pexo::ast {
namespace {

// Names with a shared Var. They live in a map apart from the strings, so "data", which is in both
// lists, has a shared Var and a shared string term.
constexpr std::string_view kVarNames[] = {"input", "data",     "args", "schema", "key", "value", "future", "lirra",
                                          "set",   "internal", "else", "a",      "b",   "c",     "i",      "j",
                                          "k",     "v",        "x",    "y",      "z",   "allow", "deny"};

// Texts that get a shared string term at start-up, next to the decimal texts of 0 to 100. The
// longest has 23 characters, which sets the first value of max_string_len.
constexpr std::string_view kWords[] = {"null",
                                       "boolean",
                                       "number",
                                       "string",
                                       "array",
                                       "object",
                                       "set",
                                       "var",
                                       "ref",
                                       "true",
                                       "false",
                                       "config",
                                       "env",
                                       "version",
                                       "commit",
                                       "authorization_enabled",
                                       "skip_known_schema_check",
                                       "annotations",
                                       "scope",
                                       "title",
                                       "entrypoint",
                                       "description",
                                       "organizations",
                                       "authors",
                                       "related_resources",
                                       "schemas",
                                       "custom",
                                       "name",
                                       "email",
                                       "schema",
                                       "definition",
                                       "document",
                                       "package",
                                       "rule",
                                       "subpackages",
                                       "text",
                                       "value",
                                       "bindings",
                                       "expressions",
                                       "data",
                                       "input",
                                       "result",
                                       "keywords",
                                       "path",
                                       "v1",
                                       "error",
                                       "partial",
                                       "code",
                                       "message",
                                       "status_code",
                                       "method",
                                       "url",
                                       "uri",
                                       "body",
                                       "raw_body",
                                       "headers",
                                       "query_params",
                                       "scheme",
                                       "hostname",
                                       "port",
                                       "raw_path",
                                       "raw_query",
                                       "fragment",
                                       "enc",
                                       "cty",
                                       "iss",
                                       "exp",
                                       "nbf",
                                       "aud",
                                       "secret",
                                       "cert",
                                       "revision",
                                       "labels",
                                       "decision_id",
                                       "bundles",
                                       "query",
                                       "mapped_result",
                                       "nd_builtin_cache",
                                       "erased",
                                       "masked",
                                       "requested_by",
                                       "timestamp",
                                       "metrics",
                                       "req_id",
                                       " ",
                                       "\n",
                                       "\t"};

// Inclusive: 0 to 512 are shared, which is why the arrays below have one element more. The value
// -1 is shared as well but is kept in fields of its own, since it cannot index an array.
constexpr int kMaxInterned = 512;

// Returns the pointer it was given, so that creating, marking and storing an object fit in one
// expression.
template <class T>
T Immortal(T p) {
  p->MakeImmortal();
  return p;
}

// Marks the term only. The value inside has to be marked by the caller first, as the Tables
// constructor and Intern do.
TermPtr ImmortalTerm(ValuePtr v) { return Immortal(MakeRc<Term>(std::move(v))); }

// 64 words of 64 bits make a filter of 4096 bits.
constexpr size_t kStringFilterWords = 64;

// Maps a text to its filter bit from length, first byte and last byte, without reading the rest.
// "value" and "vague" therefore share a bit, and the map has to tell them apart. Marking and
// testing must both use this function, or interned strings would be missed.
uint32_t StringFilterBit(std::string_view s) {
  // The check for an empty text comes first because front() and back() need at least one
  // character. Going through unsigned char keeps bytes from 0x80 up in the range 128 to 255
  // instead of sign-extending them.
  const auto first = s.empty() ? 0u : static_cast<uint32_t>(static_cast<unsigned char>(s.front()));
  const auto last = s.empty() ? 0u : static_cast<uint32_t>(static_cast<unsigned char>(s.back()));
  const uint32_t h = (static_cast<uint32_t>(s.size()) * 0x9E3779B1u) ^ (first * 0x85EBCA77u) ^ (last * 0xC2B2AE3Du);
  return (h ^ (h >> 15)) % (kStringFilterWords * 64);
}

// All shared objects, built together by the constructor. The map keys are views, so whatever they
// point into must live as long as the tables; this is why they are taken from the immortal objects
// and not from the caller's text.
struct Tables {
  Rc<Null> null_value;
  Rc<Boolean> true_value, false_value;
  Rc<StringValue> empty_string;
  Rc<Array> empty_array;
  Rc<StrictObject> empty_object;
  Rc<Number> minus_one;
  TermPtr null_term, true_term, false_term, minus_one_term;
  std::array<Rc<Number>, kMaxInterned + 1> int_values;
  std::array<TermPtr, kMaxInterned + 1> int_terms;
  std::unordered_map<std::string_view, Rc<Var>> vars;
  std::unordered_map<std::string_view, TermPtr> strings;  // keys view the terms' texts
  std::unordered_map<std::string_view, TermPtr> number_texts;
  // Upper bound on the length of the strings in the map, used to turn away longer texts before the
  // filter is computed.
  size_t max_string_len = 0;
  // One bit per (length, first byte, last byte) class of the interned strings: most texts a document
  // holds are in no class, so their lookup ends here without hashing them.
  std::array<uint64_t, kStringFilterWords> string_filter{};

  // The order matters: values are made before the terms that wrap them, and the integer values
  // before number_texts, whose keys view their texts.
  Tables() {
    null_value = Immortal(MakeRc<Null>());
    true_value = Immortal(MakeRc<Boolean>(true));
    false_value = Immortal(MakeRc<Boolean>(false));
    empty_string = Immortal(StringValue::New(""));
    empty_array = Immortal(Array::New(TermList(std::vector<TermPtr>(), true)));
    empty_object = Immortal(StrictObject::NewWithCapacity(0));
    minus_one = Immortal(Number::New("-1"));
    null_term = ImmortalTerm(null_value);
    true_term = ImmortalTerm(true_value);
    false_term = ImmortalTerm(false_value);
    minus_one_term = ImmortalTerm(minus_one);
    strings.emplace("", ImmortalTerm(empty_string));
    // This entry bypasses Intern, so its filter bit has to be set here; max_string_len already
    // covers it at 0.
    MarkString("");
    for (std::string_view name : kVarNames) {
      auto v = Immortal(Var::New(name));
      vars.emplace(v->name(), v);
    }
    for (int i = 0; i <= kMaxInterned; ++i) {
      int_values[i] = Immortal(NewInt64NumberValue(i));
      int_terms[i] = ImmortalTerm(int_values[i]);
    }
    number_texts.emplace("-1", minus_one_term);
    // Number texts lead to the very terms in int_terms, so looking up a number by text or by value
    // gives the same object.
    for (int i = 0; i <= kMaxInterned; ++i) number_texts.emplace(int_values[i]->text(), int_terms[i]);
    // Strings stop at 100 although numbers go on to 512: the number 200 has a shared term, the
    // string "200" does not unless it is added later.
    for (int i = 0; i <= 100; ++i) Intern(std::to_string(i));
    for (std::string_view w : kWords) Intern(w);
  }

  void Intern(std::string_view s) {
    // Keeps the first term for a text, so terms handed out earlier remain the shared ones and
    // repeated calls add nothing.
    if (strings.count(s) != 0) return;
    auto v = Immortal(StringValue::New(s));
    // The key views the new value's own text. A view of `s` would dangle, for instance after the
    // temporary from std::to_string is gone. Moving `v` below hands over the pointer, not the
    // object, so the view stays valid.
    std::string_view key = v->text();
    max_string_len = std::max(max_string_len, key.size());
    MarkString(key);
    strings.emplace(key, ImmortalTerm(std::move(v)));
  }
  // Bit 70, for example, is bit 6 of word 1. Bits are set and not cleared, which fits a table that
  // only grows.
  void MarkString(std::string_view s) {
    const uint32_t bit = StringFilterBit(s);
    string_filter[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  // False means the text is certainly not interned; true means the map has to be asked.
  bool MayHoldString(std::string_view s) const {
    const uint32_t bit = StringFilterBit(s);
    return (string_filter[bit / 64] >> (bit % 64)) & 1;
  }
};

// Built on the first call, with the thread-safe initialization of local statics, and not
// destroyed, so the references handed out below stay valid during program exit too.
Tables& T() {
  static Tables* t = new Tables();
  return *t;
}

}  // namespace

const Rc<Null>& InternedNullValue() { return T().null_value; }
const TermPtr& InternedNullTerm() { return T().null_term; }
const Rc<Boolean>& internedBooleanValue(bool b) { return b ? T().true_value : T().false_value; }
const TermPtr& internedBooleanTerm(bool b) { return b ? T().true_term : T().false_term; }
const Rc<StringValue>& InternedEmptyString() { return T().empty_string; }
const Rc<Array>& InternedEmptyArray() { return T().empty_array; }
const Rc<StrictObject>& InternedEmptyObject() { return T().empty_object; }

// The same range for which InternedTerm(int64_t) returns a shared term, both ends included.
bool HasInternedIntNumberTerm(int64_t i) { return i >= -1 && i <= kMaxInterned; }

ValuePtr internedIntNumberValue(int64_t i) {
  // The range is tested before the cast, since a negative number would turn into a huge index.
  if (i >= 0 && i <= kMaxInterned) return T().int_values[static_cast<size_t>(i)];
  if (i == -1) return T().minus_one;
  return NewInt64NumberValue(i);
}

// Gives a term of its own around a value that may still be shared: for 5 the term is new but wraps
// the value in int_values[5]. The exception is -1, which gets the shared term;
// InternedTerm(int64_t) relies on that, as it sends -1 here.
TermPtr uninternedIntNumberTerm(int64_t i) {
  if (i == -1) return T().minus_one_term;
  return NewTerm(internedIntNumberValue(i));
}

ValuePtr InternedValueOr(int64_t i) { return internedIntNumberValue(i); }

ValuePtr InternedValueOr(uint64_t u) {
  // Compared as unsigned, so the largest uint64_t is not mistaken for -1.
  if (u <= kMaxInterned) return T().int_values[static_cast<size_t>(u)];
  return NewUint64NumberValue(u);
}

// From -1 to 512 the decimal text is borrowed from the shared number instead of being formatted.
// The string term itself is shared only if that text is interned: 42 finds one, 200 gets a new
// term.
TermPtr InternedIntegerString(int64_t i) {
  if (i >= -1 && i <= kMaxInterned) {
    std::string_view text = i == -1 ? T().minus_one->text() : T().int_values[static_cast<size_t>(i)]->text();
    return InternedTerm(text);
  }
  // The longest int64_t text has 20 characters with its sign, so the conversion cannot run out of
  // room and `ec` needs no check.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), i);
  return StringTerm(std::string_view(buf, static_cast<size_t>(p - buf)));
}

// Matches the exact text and parses nothing, so "007" is not found although 7 is shared. Returns
// null on a miss, leaving it to the caller to build the term.
TermPtr InternedIntNumberTermFromString(std::string_view s) {
  auto it = T().number_texts.find(s);
  return it == T().number_texts.end() ? nullptr : it->second;
}

// Asks about strings, not numbers.
bool HasInternedValue(std::string_view s) { return T().strings.count(s) != 0; }

Rc<StringValue> internedStringValue(std::string_view s) {
  auto it = T().strings.find(s);
  // The cast holds because every term put into this map wraps a StringValue.
  if (it != T().strings.end()) return StaticRcCast<StringValue>(it->second->value());
  return StringValue::New(s);
}

TermPtr internedStringTerm(std::string_view s) { return InternedTerm(s); }

// Unlike InternedTerm, creates nothing and returns null on a miss. The checks run from cheapest to
// dearest: length, filter bit, then the hash lookup, which alone decides a hit.
TermPtr LookupInternedStringTerm(std::string_view s) {
  const Tables& t = T();
  if (s.size() > t.max_string_len || !t.MayHoldString(s)) return nullptr;
  auto it = t.strings.find(s);
  return it == t.strings.end() ? nullptr : it->second;
}

size_t MaxInternedStringLength() { return T().max_string_len; }

// Adds to the tables that the lookups read, and neither side takes a lock, so these calls have to
// be finished before other threads start looking up. It can raise the result of
// MaxInternedStringLength, so a length read earlier may be too small afterwards.
void InternStringTerm(std::span<const std::string_view> texts) {
  for (std::string_view s : texts) T().Intern(s);
}

// A miss returns a new Var without storing it, so the table keeps its fixed set of names.
Rc<Var> InternedVarValue(std::string_view name) {
  auto it = T().vars.find(name);
  if (it != T().vars.end()) return it->second;
  return Var::New(name);
}

TermPtr InternedTerm(int64_t i) {
  // Values outside the array, including -1, go on to uninternedIntNumberTerm.
  if (i >= 0 && i <= kMaxInterned) return T().int_terms[static_cast<size_t>(i)];
  return uninternedIntNumberTerm(i);
}

TermPtr InternedTerm(bool b) { return internedBooleanTerm(b); }

// A miss gives a new term and leaves the table unchanged; strings become shared through Intern
// alone. The filter is not consulted here.
TermPtr InternedTerm(std::string_view s) {
  auto it = T().strings.find(s);
  if (it != T().strings.end()) return it->second;
  return StringTerm(s);
}

}  // namespace pexo::ast
