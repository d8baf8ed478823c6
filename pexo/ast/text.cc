// The shared pieces of the text form: string quoting, kind names, built-in names in references.
#include "pexo/ast/text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "pexo/ast/builtins.h"
#include "pexo/ast/comprehension.h"
#include "pexo/ast/scalars.h"

namespace pexo::ast {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]: the character and its length, or -1 and 1 for a byte that begins
// no valid sequence.
inline std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n = 0;
  int32_t r = 0;
  int32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, n};
}

// Letters, marks, numbers, punctuation and symbols print as themselves (above U+007F).
bool IsPrintable(int32_t r) {
  constexpr uint32_t kMask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(r) & kMask) != 0;
}

bool PlainAscii(std::string_view s) {
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

void QuoteBody(std::string& out, std::string_view s) {
  if (PlainAscii(s)) {
    out.append(s);
    return;
  }
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      AppendHexByte(out, static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r >= 0x20 && r < 0x7F) {
      out += static_cast<char>(r);
    } else if (r >= 0x80 && IsPrintable(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            AppendHexByte(out, static_cast<unsigned char>(r));
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
          }
      }
    }
    i += n;
  }
}

// The reserved words of language version v1.
constexpr std::string_view kRefKeywords[] = {"not",  "package", "import", "as",       "default",
                                             "else", "with",    "null",   "true",     "false",
                                             "some", "if",      "contains", "in",     "every"};

// Dotted built-in names by (byte length, number of segments), each list in ascending byte order.
using NameIndex = std::map<std::pair<size_t, size_t>, std::vector<std::string>>;

const NameIndex& BuiltinNameIndex() {
  static const NameIndex* index = [] {
    auto* idx = new NameIndex;
    for (const std::string& name : BuiltinMapKeys()) {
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

void AppendQuotedString(std::string& buf, std::string_view s) {
  buf += '"';
  QuoteBody(buf, s);
  buf += '"';
}

void AppendQuotedStringNoQuote(std::string& buf, std::string_view s) { QuoteBody(buf, s); }

int64_t QuotedStringLength(std::string_view s) {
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
    auto [r, len] = DecodeRune(s, i);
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
    case ValueKind::kNull: return "null";
    case ValueKind::kBoolean: return "boolean";
    case ValueKind::kNumber: return "number";
    case ValueKind::kString: return "string";
    case ValueKind::kVar: return "var";
    case ValueKind::kRef: return "ref";
    case ValueKind::kArray: return "array";
    case ValueKind::kObject:
    case ValueKind::kLazyObject: return "object";
    case ValueKind::kSet: return "set";
    case ValueKind::kCall: return "call";
    case ValueKind::kArrayComprehension: return "arraycomprehension";
    case ValueKind::kSetComprehension: return "setcomprehension";
    case ValueKind::kObjectComprehension: return "objectcomprehension";
    case ValueKind::kTemplateString: return "templatestring";
    case ValueKind::kNot: return "not";
    case ValueKind::kForeign: break;
  }
  return v.ForeignTypeName();
}

std::string_view TypeName(const Value& v) { return ValueName(v); }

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
  size_t total = head->name().size();
  for (size_t i = 1; i < ref.size(); ++i) {
    const StringValue* s = ref[i]->get()->As<StringValue>();
    if (s == nullptr) return std::nullopt;
    total += s->text().size() + 1;
  }
  const NameIndex& idx = BuiltinNameIndex();
  auto it = idx.find({total, ref.size()});
  if (it == idx.end()) return std::nullopt;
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
  if (call == nullptr || call->size() != 3) return nullptr;
  const Builtin* b = LookupBuiltin(call->terms()[0]->String());
  if (b == nullptr || b->Infix.empty() || b->Infix == "in") return nullptr;
  return b;
}

}  // namespace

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
    return comprehensionTermStringLength(*call->terms()[1]) + static_cast<int64_t>(b->Infix.size()) +
           comprehensionTermStringLength(*call->terms()[2]) + 4;
  }
  return t.StringLength();
}

}  // namespace pexo::ast
