// json.verify_schema and json.match_schema: a JSON Schema validator for drafts 04, 06 and 07 over
// native JSON data. Numbers compare by exact decimal value, "pattern" and "patternProperties" use
// RE2, references resolve within the document (JSON pointers and "$id"/"id" anchors) and to remote
// http(s) documents only on hosts the allow list names; every other scheme ("file:" included) is
// refused. Compiled schemas are kept in the inter-query value store.
#include <re2/re2.h>

#include <gmpxx.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/core/text.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/schema.h"
#include "pexo/topdown/builtins/families.h"
#include "pexo/topdown/builtins/jose.h"
#include "pexo/topdown/builtins/opaque.h"
#include "pexo/util/json.h"

namespace pexo::topdown::builtins {
namespace {

using ostrel::Errorf;
using ostrel::Result;
using util::Native;
using util::NativeMap;

constexpr int kMaxDepth = 200;
constexpr size_t kMaxRemote = 16;

bool IsMetaSchema(std::string_view uri) {
  return uri.find("json-schema.org/draft-04/schema") != std::string_view::npos ||
         uri.find("json-schema.org/draft-06/schema") != std::string_view::npos ||
         uri.find("json-schema.org/draft-07/schema") != std::string_view::npos;
}

mpq_class Rational(std::string_view text) {
  bool neg = !text.empty() && text[0] == '-';
  if (neg) text.remove_prefix(1);
  std::string digits;
  long exp10 = 0;
  size_t i = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) digits.push_back(text[i]);
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, --exp10)
      digits.push_back(text[i]);
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E'))
    exp10 += std::strtol(std::string(text.substr(i + 1)).c_str(), nullptr, 10);
  if (digits.empty()) digits = "0";
  mpq_class q{mpz_class(digits, 10)};
  mpz_class p;
  mpz_ui_pow_ui(p.get_mpz_t(), 10, static_cast<unsigned long>(std::labs(std::clamp(exp10, -4000L, 4000L))));
  if (exp10 > 0) q *= p;
  if (exp10 < 0) q /= p;
  return neg ? mpq_class(-q) : q;
}

std::string TypeName(const Native& v) {
  switch (v.kind()) {
    case Native::Kind::kNull:
      return "null";
    case Native::Kind::kBool:
      return "boolean";
    case Native::Kind::kNumber: {
      mpq_class q = Rational(v.text());
      return q.get_den() == 1 ? "integer" : "number";
    }
    case Native::Kind::kString:
      return "string";
    case Native::Kind::kList:
      return "array";
    case Native::Kind::kMap:
      return "object";
    default:
      return "unknown";
  }
}

bool JSONEqual(const Native& a, const Native& b) {
  if (a.is_number() && b.is_number()) return jose::CompareNumberTexts(a.text(), b.text()) == 0;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Native::Kind::kNull:
      return true;
    case Native::Kind::kBool:
      return a.bool_value() == b.bool_value();
    case Native::Kind::kString:
      return a.text() == b.text();
    case Native::Kind::kList: {
      if (a.list()->size() != b.list()->size()) return false;
      for (size_t i = 0; i < a.list()->size(); ++i) {
        if (!JSONEqual((*a.list())[i], (*b.list())[i])) return false;
      }
      return true;
    }
    case Native::Kind::kMap: {
      if (a.map()->size() != b.map()->size()) return false;
      for (const auto& e : *a.map()) {
        const Native* o = b.map()->Find(e.key);
        if (o == nullptr || !JSONEqual(e.value, *o)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

std::string Compact(const Native& v) {
  auto t = util::MarshalJSON(v);
  return t ? *t : "?";
}

size_t Runes(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

struct Violation {
  std::string type, field, desc;
};

// One compiled schema: the documents (the root and fetched remote ones) and the compiled patterns.
struct CompiledSchema {
  Native root;
  int draft = 0;  // 4, 6, 7 or 0 for any
  std::map<std::string, Native> remote;
  std::map<std::string, const Native*> anchors;  // "$id"/"id" values -> schema
  std::map<std::string, std::unique_ptr<RE2>> patterns;
};

class Compiler {
 public:
  Compiler(CompiledSchema& c, const BuiltinContext& bctx) : c_(c), bctx_(bctx) {}

  ostrel::Status Compile(const Native& s, int depth) {
    if (depth > kMaxDepth) return ostrel::Unexpected(ostrel::Error("schema nested too deeply"));
    if (s.is_list()) {
      for (const Native& e : *s.list()) OSTREL_RETURN_IF_ERROR(Compile(e, depth + 1));
      return ostrel::OkStatus();
    }
    if (!s.is_map()) return ostrel::OkStatus();
    for (const char* idk : {"$id", "id"}) {
      if (const Native* id = s.map()->Find(idk); id != nullptr && id->is_string()) c_.anchors[id->text()] = &s;
    }
    for (const auto& e : *s.map()) {
      if (e.key == "enum" || e.key == "const" || e.key == "default" || e.key == "examples") continue;
      if (e.key == "pattern" && e.value.is_string()) OSTREL_RETURN_IF_ERROR(Pattern(e.value.text()));
      if (e.key == "patternProperties" && e.value.is_map()) {
        for (const auto& p : *e.value.map()) OSTREL_RETURN_IF_ERROR(Pattern(p.key));
      }
      if (e.key == "$ref" && e.value.is_string()) OSTREL_RETURN_IF_ERROR(Ref(e.value.text(), depth));
      if (e.key == "properties" || e.key == "patternProperties" || e.key == "definitions" || e.key == "dependencies") {
        if (e.value.is_map()) {
          for (const auto& p : *e.value.map()) OSTREL_RETURN_IF_ERROR(Compile(p.value, depth + 1));
        }
        continue;
      }
      OSTREL_RETURN_IF_ERROR(Compile(e.value, depth + 1));
    }
    return ostrel::OkStatus();
  }

 private:
  ostrel::Status Pattern(const std::string& p) {
    if (c_.patterns.count(p)) return ostrel::OkStatus();
    auto re = std::make_unique<RE2>(p, RE2::Quiet);
    if (!re->ok()) return ostrel::Unexpected(Errorf("invalid regular expression %q: %s", p, re->error()));
    c_.patterns[p] = std::move(re);
    return ostrel::OkStatus();
  }

  ostrel::Status Ref(const std::string& ref, int depth) {
    if (ref.empty() || ref[0] == '#' || IsMetaSchema(ref)) return ostrel::OkStatus();
    std::string doc = ref.substr(0, ref.find('#'));
    if (c_.anchors.count(doc) || c_.remote.count(doc)) return ostrel::OkStatus();
    std::string lower = ostrel::ASCIILower(doc);
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
      // A relative reference names an "$id" of this document, resolved when validating.
      if (lower.find(':') == std::string::npos) return ostrel::OkStatus();
      return ostrel::Unexpected(
          Errorf("remote reference loading disabled: %s (only http and https references are loaded)", ref));
    }
    std::string host = doc.substr(doc.find("//") + 2);
    host = host.substr(0, host.find_first_of("/?#"));
    host = host.substr(host.rfind('@') == std::string::npos ? 0 : host.rfind('@') + 1);
    host = host.substr(0, host.find(':'));
    if (bctx_.Capabilities != nullptr && bctx_.Capabilities->AllowNet) {
      const auto& allow = *bctx_.Capabilities->AllowNet;
      if (std::find(allow.begin(), allow.end(), host) == allow.end()) {
        return ostrel::Unexpected(Errorf("remote reference loading disabled: %s", ref));
      }
    }
    if (c_.remote.size() >= kMaxRemote) return ostrel::Unexpected(ostrel::Error("too many remote schema documents"));
    OSTREL_ASSIGN_OR_RETURN(std::string text, ast::FetchSchemaHTTP(doc));
    Native n;
    OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(text, &n));
    auto [it, _] = c_.remote.emplace(doc, std::move(n));
    return Compile(it->second, depth + 1);
  }

  CompiledSchema& c_;
  const BuiltinContext& bctx_;
};

const Native* Pointer(const Native* doc, std::string_view ptr) {
  if (ptr.empty()) return doc;
  if (ptr[0] != '/') return nullptr;
  while (doc != nullptr && !ptr.empty()) {
    ptr.remove_prefix(1);
    size_t slash = ptr.find('/');
    std::string tok(ptr.substr(0, slash));
    ptr = slash == std::string_view::npos ? std::string_view() : ptr.substr(slash);
    std::string t;
    for (size_t i = 0; i < tok.size(); ++i) {
      if (tok[i] == '~' && i + 1 < tok.size()) {
        t.push_back(tok[i + 1] == '1' ? '/' : '~');
        ++i;
      } else if (tok[i] == '%' && i + 2 < tok.size() && ostrel::IsHexDigit(tok[i + 1]) &&
                 ostrel::IsHexDigit(tok[i + 2])) {
        t.push_back(static_cast<char>(ostrel::HexDigitValue(tok[i + 1]) * 16 + ostrel::HexDigitValue(tok[i + 2])));
        i += 2;
      } else {
        t.push_back(tok[i]);
      }
    }
    if (doc->is_map()) {
      doc = doc->map()->Find(t);
    } else if (doc->is_list()) {
      char* end = nullptr;
      unsigned long i = std::strtoul(t.c_str(), &end, 10);
      doc = (end != nullptr && *end == '\0' && !t.empty() && i < doc->list()->size()) ? &(*doc->list())[i] : nullptr;
    } else {
      doc = nullptr;
    }
  }
  return doc;
}

class Validator {
 public:
  Validator(const CompiledSchema& c, std::vector<Violation>& out) : c_(c), out_(out) {}

  // Whether doc satisfies s; violations are recorded when `record`.
  bool Check(const Native& s, const Native& doc, const std::string& field, bool record, const Native* base, int depth) {
    if (depth > kMaxDepth) return Fail(record, "depth", field, "Schema nesting is too deep");
    if (s.kind() == Native::Kind::kBool)
      return s.bool_value() || Fail(record, "false", field, "False always fails validation");
    if (!s.is_map()) return true;
    const NativeMap& m = *s.map();
    if (const Native* ref = m.Find("$ref"); ref != nullptr && ref->is_string()) {
      const Native* target = Resolve(ref->text(), base);
      if (target == nullptr) return Fail(record, "ref", field, "Reference " + ref->text() + " cannot be resolved");
      if (target == &meta_) return true;
      return Check(*target, doc, field, record, BaseOf(ref->text(), base), depth + 1);
    }
    bool ok = true;
    auto fail = [&](const std::string& type, const std::string& desc) { ok = Fail(record, type, field, desc) && ok; };
    std::string got = TypeName(doc);
    if (const Native* t = m.Find("type")) {
      std::vector<std::string> types;
      if (t->is_string()) types.push_back(t->text());
      if (t->is_list()) {
        for (const Native& e : *t->list()) {
          if (e.is_string()) types.push_back(e.text());
        }
      }
      bool match = false;
      for (const auto& want : types) match = match || want == got || (want == "number" && got == "integer");
      if (!match) {
        std::string list;
        for (size_t i = 0; i < types.size(); ++i) list += (i ? "," : "") + types[i];
        fail("invalid_type", "Invalid type. Expected: " + list + ", given: " + got);
        return ok;
      }
    }
    if (const Native* e = m.Find("enum"); e != nullptr && e->is_list()) {
      bool any = false;
      for (const Native& v : *e->list()) any = any || JSONEqual(v, doc);
      if (!any) {
        std::string list;
        for (const Native& v : *e->list()) list += (list.empty() ? "" : ",") + Compact(v);
        fail("enum", field + " must be one of the following: " + list);
      }
    }
    if (const Native* cst = m.Find("const"); cst != nullptr && c_.draft != 4 && !JSONEqual(*cst, doc)) {
      fail("const", field + " does not match: " + Compact(*cst));
    }
    if (doc.is_number()) Numbers(m, doc, fail);
    if (doc.is_string()) Strings(m, doc, fail);
    if (doc.is_list()) Arrays(m, doc, field, record, base, depth, fail, ok);
    if (doc.is_map()) Objects(m, doc, field, record, base, depth, fail, ok);
    Combinators(m, doc, field, record, base, depth, fail);
    return ok;
  }

 private:
  bool Fail(bool record, const std::string& type, const std::string& field, const std::string& desc) {
    if (record) out_.push_back({type, field, desc});
    return false;
  }

  template <class F>
  void Numbers(const NativeMap& m, const Native& doc, F& fail) {
    mpq_class v = Rational(doc.text());
    auto num = [&](const char* k) -> const Native* {
      const Native* n = m.Find(k);
      return n != nullptr && n->is_number() ? n : nullptr;
    };
    const Native* ex_max = m.Find("exclusiveMaximum");
    const Native* ex_min = m.Find("exclusiveMinimum");
    if (const Native* mx = num("maximum")) {
      bool excl = ex_max != nullptr && ex_max->kind() == Native::Kind::kBool && ex_max->bool_value();
      mpq_class b = Rational(mx->text());
      if (excl ? !(v < b) : v > b)
        fail(excl ? "number_lt" : "number_lte",
             std::string("Must be less than ") + (excl ? "" : "or equal to ") + mx->text());
    }
    if (const Native* mn = num("minimum")) {
      bool excl = ex_min != nullptr && ex_min->kind() == Native::Kind::kBool && ex_min->bool_value();
      mpq_class b = Rational(mn->text());
      if (excl ? !(v > b) : v < b)
        fail(excl ? "number_gt" : "number_gte",
             std::string("Must be greater than ") + (excl ? "" : "or equal to ") + mn->text());
    }
    if (ex_max != nullptr && ex_max->is_number() && !(v < Rational(ex_max->text())))
      fail("number_lt", "Must be less than " + ex_max->text());
    if (ex_min != nullptr && ex_min->is_number() && !(v > Rational(ex_min->text())))
      fail("number_gt", "Must be greater than " + ex_min->text());
    if (const Native* mo = num("multipleOf")) {
      mpq_class d = Rational(mo->text());
      if (d > 0) {
        mpq_class q = v / d;
        q.canonicalize();
        if (q.get_den() != 1) fail("multiple_of", "Must be a multiple of " + mo->text());
      }
    }
  }

  template <class F>
  void Strings(const NativeMap& m, const Native& doc, F& fail) {
    size_t n = Runes(doc.text());
    if (const Native* v = m.Find("maxLength"); v != nullptr && v->is_number() && Rational(v->text()) < n) {
      fail("string_lte", "String length must be less than or equal to " + v->text());
    }
    if (const Native* v = m.Find("minLength"); v != nullptr && v->is_number() && Rational(v->text()) > n) {
      fail("string_gte", "String length must be greater than or equal to " + v->text());
    }
    if (const Native* p = m.Find("pattern"); p != nullptr && p->is_string()) {
      auto it = c_.patterns.find(p->text());
      if (it != c_.patterns.end() && !RE2::PartialMatch(doc.text(), *it->second)) {
        fail("pattern", "Does not match pattern '" + p->text() + "'");
      }
    }
  }

  template <class F>
  void Arrays(const NativeMap& m, const Native& doc, const std::string& field, bool record, const Native* base,
              int depth, F& fail, bool& ok) {
    const auto& items = *doc.list();
    if (const Native* v = m.Find("maxItems"); v != nullptr && v->is_number() && Rational(v->text()) < items.size()) {
      fail("array_max_items", "Array must have at most " + v->text() + " items");
    }
    if (const Native* v = m.Find("minItems"); v != nullptr && v->is_number() && Rational(v->text()) > items.size()) {
      fail("array_min_items", "Array must have at least " + v->text() + " items");
    }
    if (const Native* u = m.Find("uniqueItems"); u != nullptr && u->kind() == Native::Kind::kBool && u->bool_value()) {
      for (size_t i = 0; i < items.size(); ++i) {
        for (size_t j = i + 1; j < items.size(); ++j) {
          if (JSONEqual(items[i], items[j])) {
            fail("unique", "array items[" + std::to_string(i) + "," + std::to_string(j) + "] must be unique");
            i = items.size();
            break;
          }
        }
      }
    }
    if (const Native* it = m.Find("items")) {
      if (it->is_list()) {
        const auto& tuple = *it->list();
        for (size_t i = 0; i < items.size() && i < tuple.size(); ++i) {
          ok = Check(tuple[i], items[i], Sub(field, std::to_string(i)), record, base, depth + 1) && ok;
        }
        if (const Native* add = m.Find("additionalItems"); add != nullptr && items.size() > tuple.size()) {
          if (add->kind() == Native::Kind::kBool && !add->bool_value()) {
            fail("array_no_additional_items", "No additional items allowed on array");
          } else if (add->is_map()) {
            for (size_t i = tuple.size(); i < items.size(); ++i) {
              ok = Check(*add, items[i], Sub(field, std::to_string(i)), record, base, depth + 1) && ok;
            }
          }
        }
      } else {
        for (size_t i = 0; i < items.size(); ++i)
          ok = Check(*it, items[i], Sub(field, std::to_string(i)), record, base, depth + 1) && ok;
      }
    }
    if (const Native* c = m.Find("contains"); c != nullptr && c_.draft != 4) {
      bool any = false;
      for (const Native& e : items) any = any || Check(*c, e, field, false, base, depth + 1);
      if (!any) fail("contains", "At least one of the items must match");
    }
  }

  template <class F>
  void Objects(const NativeMap& m, const Native& doc, const std::string& field, bool record, const Native* base,
               int depth, F& fail, bool& ok) {
    const NativeMap& obj = *doc.map();
    if (const Native* v = m.Find("maxProperties"); v != nullptr && v->is_number() && Rational(v->text()) < obj.size()) {
      fail("array_max_properties", "Must have at most " + v->text() + " properties");
    }
    if (const Native* v = m.Find("minProperties"); v != nullptr && v->is_number() && Rational(v->text()) > obj.size()) {
      fail("array_min_properties", "Must have at least " + v->text() + " properties");
    }
    if (const Native* req = m.Find("required"); req != nullptr && req->is_list()) {
      for (const Native& r : *req->list()) {
        if (r.is_string() && obj.Find(r.text()) == nullptr) fail("required", r.text() + " is required");
      }
    }
    const Native* props = m.Find("properties");
    const Native* pprops = m.Find("patternProperties");
    const Native* add = m.Find("additionalProperties");
    for (const auto& e : obj) {
      bool matched = false;
      if (props != nullptr && props->is_map()) {
        if (const Native* ps = props->map()->Find(e.key)) {
          matched = true;
          ok = Check(*ps, e.value, Sub(field, e.key), record, base, depth + 1) && ok;
        }
      }
      if (pprops != nullptr && pprops->is_map()) {
        for (const auto& p : *pprops->map()) {
          auto re = c_.patterns.find(p.key);
          if (re != c_.patterns.end() && RE2::PartialMatch(e.key, *re->second)) {
            matched = true;
            ok = Check(p.value, e.value, Sub(field, e.key), record, base, depth + 1) && ok;
          }
        }
      }
      if (!matched && add != nullptr) {
        if (add->kind() == Native::Kind::kBool && !add->bool_value()) {
          fail("additional_property_not_allowed", "Additional property " + e.key + " is not allowed");
        } else if (add->is_map()) {
          ok = Check(*add, e.value, Sub(field, e.key), record, base, depth + 1) && ok;
        }
      }
      if (const Native* pn = m.Find("propertyNames"); pn != nullptr && c_.draft != 4) {
        if (!Check(*pn, Native::String(e.key), field, false, base, depth + 1)) {
          fail("invalid_property_name", "Property \"" + e.key + "\" does not match the schema");
        }
      }
    }
    if (const Native* deps = m.Find("dependencies"); deps != nullptr && deps->is_map()) {
      for (const auto& d : *deps->map()) {
        if (obj.Find(d.key) == nullptr) continue;
        if (d.value.is_list()) {
          for (const Native& r : *d.value.list()) {
            if (r.is_string() && obj.Find(r.text()) == nullptr)
              fail("missing_dependency", "Has a dependency on " + r.text());
          }
        } else {
          ok = Check(d.value, doc, field, record, base, depth + 1) && ok;
        }
      }
    }
  }

  template <class F>
  void Combinators(const NativeMap& m, const Native& doc, const std::string& field, bool record, const Native* base,
                   int depth, F& fail) {
    if (const Native* all = m.Find("allOf"); all != nullptr && all->is_list()) {
      bool each = true;
      for (const Native& s : *all->list()) each = Check(s, doc, field, record, base, depth + 1) && each;
      if (!each) fail("number_all_of", "Must validate all the schemas (allOf)");
    }
    if (const Native* any = m.Find("anyOf"); any != nullptr && any->is_list()) {
      bool one = false;
      for (const Native& s : *any->list()) one = one || Check(s, doc, field, false, base, depth + 1);
      if (!one) fail("number_any_of", "Must validate at least one schema (anyOf)");
    }
    if (const Native* oneof = m.Find("oneOf"); oneof != nullptr && oneof->is_list()) {
      int n = 0;
      for (const Native& s : *oneof->list()) n += Check(s, doc, field, false, base, depth + 1) ? 1 : 0;
      if (n != 1) fail("number_one_of", "Must validate one and only one schema (oneOf)");
    }
    if (const Native* no = m.Find("not"); no != nullptr && Check(*no, doc, field, false, base, depth + 1)) {
      fail("number_not", "Must not validate the schema (not)");
    }
    if (const Native* cond = m.Find("if"); cond != nullptr && c_.draft != 4 && c_.draft != 6) {
      if (Check(*cond, doc, field, false, base, depth + 1)) {
        if (const Native* then = m.Find("then");
            then != nullptr && !Check(*then, doc, field, record, base, depth + 1)) {
          fail("condition_then", "Must validate \"then\" as \"if\" was valid");
        }
      } else if (const Native* els = m.Find("else");
                 els != nullptr && !Check(*els, doc, field, record, base, depth + 1)) {
        fail("condition_else", "Must validate \"else\" as \"if\" was not valid");
      }
    }
  }

  static std::string Sub(const std::string& field, const std::string& k) {
    return field == "(Root)" ? k : field + "." + k;
  }

  const Native* BaseOf(const std::string& ref, const Native* base) const {
    std::string doc = ref.substr(0, ref.find('#'));
    if (doc.empty()) return base;
    if (auto it = c_.remote.find(doc); it != c_.remote.end()) return &it->second;
    return base;
  }

  const Native* Resolve(const std::string& ref, const Native* base) {
    if (IsMetaSchema(ref)) return &meta_;
    size_t hash = ref.find('#');
    std::string doc = ref.substr(0, hash);
    std::string frag = hash == std::string::npos ? "" : ref.substr(hash + 1);
    const Native* d = base;
    if (!doc.empty()) {
      if (auto a = c_.anchors.find(doc); a != c_.anchors.end()) {
        d = a->second;
      } else if (auto r = c_.remote.find(doc); r != c_.remote.end()) {
        d = &r->second;
      } else {
        return nullptr;
      }
    }
    if (!frag.empty() && frag[0] != '/') {
      auto a = c_.anchors.find("#" + frag);
      return a != c_.anchors.end() ? a->second : nullptr;
    }
    return Pointer(d, frag);
  }

  const CompiledSchema& c_;
  std::vector<Violation>& out_;
  Native meta_ = Native::Bool(true);
};

// The operand as JSON data: a string holding JSON text, an object or an array.
Result<Native> Operand(const ast::Value& v) {
  if (const auto* s = v.As<ast::StringValue>()) {
    Native n;
    if (!util::UnmarshalJSON(s->text(), &n)) return ostrel::Unexpected(ostrel::Error("invalid JSON string"));
    return n;
  }
  if (v.As<ast::Object>() == nullptr && v.As<ast::Array>() == nullptr) {
    return ostrel::Unexpected(ostrel::Error("wrong type, expected string or object"));
  }
  return ast::JSON(v);
}

Result<std::shared_ptr<const CompiledSchema>> CompileSchema(const BuiltinContext& bctx, const ast::Value& v) {
  OSTREL_ASSIGN_OR_RETURN(Native doc, Operand(v));
  auto c = std::make_shared<CompiledSchema>();
  c->root = std::move(doc);
  if (c->root.is_map()) {
    if (const Native* s = c->root.map()->Find("$schema"); s != nullptr && s->is_string()) {
      if (s->text().find("draft-04") != std::string::npos) c->draft = 4;
      if (s->text().find("draft-06") != std::string::npos) c->draft = 6;
      if (s->text().find("draft-07") != std::string::npos) c->draft = 7;
    }
  }
  Compiler comp(*c, bctx);
  OSTREL_RETURN_IF_ERROR(comp.Compile(c->root, 0));
  return std::shared_ptr<const CompiledSchema>(std::move(c));
}

Status VerifySchema(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  auto c = CompileSchema(bctx, *ops[0]->get());
  if (!c) return iter(ast::ArrayTerm({ast::BooleanTerm(false), ast::StringTerm("jsonschema: " + c.error().message())}));
  return iter(ast::ArrayTerm({ast::BooleanTerm(true), ast::NullTerm()}));
}

Status MatchSchema(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  std::shared_ptr<const CompiledSchema> compiled;
  if (bctx.InterQueryBuiltinValueCache != nullptr) {
    if (auto hit = bctx.InterQueryBuiltinValueCache->Get(*ops[1]->get())) {
      if (const auto* o = OpaqueCast<CompiledSchema>(*(*hit)->get())) compiled = o->get();
    }
  }
  OSTREL_ASSIGN_OR_RETURN(Native doc, Operand(*ops[0]->get()));
  if (compiled == nullptr) {
    OSTREL_ASSIGN_OR_RETURN(compiled, CompileSchema(bctx, *ops[1]->get()));
    if (bctx.InterQueryBuiltinValueCache != nullptr) {
      bctx.InterQueryBuiltinValueCache->Insert(ops[1], NewOpaqueTerm<CompiledSchema>(compiled));
    }
  }
  std::vector<Violation> out;
  Validator v(*compiled, out);
  v.Check(compiled->root, doc, "(Root)", true, &compiled->root, 0);
  ast::TermList errs;
  for (const Violation& x : out) {
    errs.push_back(ast::ObjectTerm({{ast::StringTerm("error"), ast::StringTerm(x.field + ": " + x.desc)},
                                    {ast::StringTerm("type"), ast::StringTerm(x.type)},
                                    {ast::StringTerm("field"), ast::StringTerm(x.field)},
                                    {ast::StringTerm("desc"), ast::StringTerm(x.desc)}}));
  }
  bool valid = out.empty();
  return iter(ast::ArrayTerm({ast::BooleanTerm(valid), ast::ArrayTerm(std::move(errs))}));
}

}  // namespace

void RegisterJSONSchemaBuiltins() {
  RegisterBuiltinFunc("json.verify_schema", VerifySchema);
  RegisterBuiltinFunc("json.match_schema", MatchSchema);
}

}  // namespace pexo::topdown::builtins
