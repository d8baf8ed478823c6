// The shared pieces of the text form: string quoting, kind names, built-in names in references.
#include "pexo/ast/text.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "internal/core/format.h"
#include "internal/core/utf8.h"
#include "pexo/ast/builtins.h"
#include "pexo/ast/comprehension.h"
#include "pexo/ast/scalars.h"

namespace pexo::ast {
namespace {

// The reserved words of language version v1.
constexpr std::string_view kRefKeywords[] = {"not",  "package", "import", "as", "default",  "else", "with", "null",
                                             "true", "false",   "some",   "if", "contains", "in",   "every"};

// Dotted built-in names by (byte length, number of segments), each list in ascending byte order.
using NameIndex = std::map<std::pair<size_t, size_t>, std::vector<std::string>>;

// Quotes strings and measures their quoted length, names value kinds, maps references to built-in
// names and writes comprehension heads. A one-part reference is resolved through LookupBuiltin,
// while a dotted one goes through an index that is built on first use and only read afterwards.
// The head writer and its length function share InfixHead to choose between infix and ordinary
// form, so a change to the layout in one needs the same change in the other.
const NameIndex& BuiltinNameIndex() {
  // Initialised once, even with concurrent first calls. The map is never freed, so the views that
  // BuiltinNameFromRef returns into its strings stay valid until the process ends.
  static const NameIndex* index = [] {
    auto* idx = new NameIndex;
    for (const std::string& name : BuiltinMapKeys()) {
      // Names without a dot are left out because one-part references never consult the index.
      if (name.find('.') == std::string::npos) continue;
      const size_t segs = static_cast<size_t>(std::count(name.begin(), name.end(), '.')) + 1;
      (*idx)[{name.size(), segs}].push_back(name);
    }
    for (auto& [k, v] : *idx) std::sort(v.begin(), v.end());
    return idx;
  }();
  return *index;
}

}  // namespace

void AppendQuotedString(std::string& buf, std::string_view s) { ostrel::AppendQuoted(buf, s); }

void AppendQuotedStringNoQuote(std::string& buf, std::string_view s) { ostrel::AppendQuotedBody(buf, s); }

int64_t QuotedStringLength(std::string_view s) {
  // Starts with the two quotes. For example, a, a newline and é give 2 + 1 + 2 + 2 = 7, since é
  // takes two bytes in UTF-8 and counts unescaped.
  int64_t n = 2;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == '"' || b == '\\' || b == '\b' || b == '\t' || b == '\n' || b == '\f' || b == '\r') {
        n += 2;
      } else if (b < 0x20) {
        n += 6;
      } else {
        n += 1;
      }
      ++i;
      continue;
    }
    auto [r, len] = ostrel::DecodeRune(s, i);
    n += static_cast<int64_t>(r < 0 ? 1 : len);
    i += len;
  }
  return n;
}

bool IsRefKeyword(std::string_view s) {
  for (std::string_view k : kRefKeywords) {
    if (k == s) return true;
  }
  return false;
}

std::string_view ValueName(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kNull:
      return "null";
    case ValueKind::kBoolean:
      return "boolean";
    case ValueKind::kNumber:
      return "number";
    case ValueKind::kString:
      return "string";
    case ValueKind::kVar:
      return "var";
    case ValueKind::kRef:
      return "ref";
    case ValueKind::kArray:
      return "array";
    // A lazy object reports the same name as a plain one, so the name cannot tell them apart.
    case ValueKind::kObject:
    case ValueKind::kLazyObject:
      return "object";
    case ValueKind::kSet:
      return "set";
    case ValueKind::kCall:
      return "call";
    case ValueKind::kArrayComprehension:
      return "arraycomprehension";
    case ValueKind::kSetComprehension:
      return "setcomprehension";
    case ValueKind::kObjectComprehension:
      return "objectcomprehension";
    case ValueKind::kTemplateString:
      return "templatestring";
    case ValueKind::kNot:
      return "not";
    // Leaves the switch to ask the value for its own name. With no default label, a kind that
    // lacks a case would end up there too.
    case ValueKind::kForeign:
      break;
  }
  return v.ForeignTypeName();
}

std::string_view TypeName(const Value& v) { return ValueName(v); }

// The views returned point into the built-in or the index, not into ref, so they may outlive it.
std::optional<std::string_view> BuiltinNameFromRef(const Ref& ref) {
  if (ref.empty()) return std::nullopt;
  const Var* head = ref[0]->get()->As<Var>();
  if (head == nullptr) return std::nullopt;
  if (ref.size() == 1) {
    if (const Builtin* b = LookupBuiltin(head->name())) {
      if (b->Name == head->name()) return std::string_view(b->Name);
      if (b->Infix == head->name()) return std::string_view(b->Infix);
    }
    return std::nullopt;
  }
  // Adds up the length of the dotted name without building it: a["bc"] gives 1 + 2 + 1 = 4, the
  // length of "a.bc".
  size_t total = head->name().size();
  for (size_t i = 1; i < ref.size(); ++i) {
    const StringValue* s = ref[i]->get()->As<StringValue>();
    if (s == nullptr) return std::nullopt;
    total += s->text().size() + 1;
  }
  const NameIndex& idx = BuiltinNameIndex();
  // The segment count matters as well as the length: a["b.c"] is as long as "a.b.c" but has two
  // parts rather than three, so it does not match that name.
  auto it = idx.find({total, ref.size()});
  if (it == idx.end()) return std::nullopt;
  // Names under one key can still split differently, as "a.bcd" and "ab.cd" do, so each segment is
  // compared.
  for (const std::string& name : it->second) {
    std::string_view rest = name;
    size_t dot = rest.find('.');
    if (rest.substr(0, dot) != head->name()) continue;
    rest.remove_prefix(dot + 1);
    bool match = true;
    for (size_t i = 1; i < ref.size(); ++i) {
      std::string_view key = ref[i]->get()->As<StringValue>()->text();
      if (i + 1 == ref.size()) {
        match = rest == key;
        break;
      }
      dot = rest.find('.');
      if (dot == std::string_view::npos || rest.substr(0, dot) != key) {
        match = false;
        break;
      }
      rest.remove_prefix(dot + 1);
    }
    if (match) return std::string_view(name);
  }
  return std::nullopt;
}

namespace {

// The infix operator of a comprehension head written in infix form, or nullptr.
const Builtin* InfixHead(const Term& t) {
  const Call* call = t.get() != nullptr ? t.get()->As<Call>() : nullptr;
  // An infix head is the operator plus exactly two operands.
  if (call == nullptr || call->size() != 3) return nullptr;
  const Builtin* b = LookupBuiltin(call->terms()[0]->String());
  // The in operator is left to the term's own text form.
  if (b == nullptr || b->Infix.empty() || b->Infix == "in") return nullptr;
  return b;
}

}  // namespace

// Operands go through this function again, so nested infix calls get their own parentheses, as in
// (x + (y + z)). On an error, buf keeps what was already appended.
ostrel::Status appendComprehensionTerm(std::string& buf, const Term& t) {
  if (const Builtin* b = InfixHead(t)) {
    const Call* call = t.get()->As<Call>();
    buf += '(';
    OSTREL_RETURN_IF_ERROR(appendComprehensionTerm(buf, *call->terms()[1]));
    buf += ' ';
    buf += b->Infix;
    buf += ' ';
    OSTREL_RETURN_IF_ERROR(appendComprehensionTerm(buf, *call->terms()[2]));
    buf += ')';
    return ostrel::OkStatus();
  }
  return t.AppendText(buf);
}

int64_t comprehensionTermStringLength(const Term& t) {
  if (const Builtin* b = InfixHead(t)) {
    const Call* call = t.get()->As<Call>();
    // The 4 covers two parentheses and two spaces: (x + y) is 1 + 1 + 1 + 4 = 7.
    return comprehensionTermStringLength(*call->terms()[1]) + static_cast<int64_t>(b->Infix.size()) +
           comprehensionTermStringLength(*call->terms()[2]) + 4;
  }
  return t.StringLength();
}

}  // namespace pexo::ast
