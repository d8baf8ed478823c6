// METADATA comment blocks: finding them among a file's comments, decoding their YAML and converting
// every key into an annotation record.
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <optional>

#include "internal/core/text.h"
#include "pexo/ast/annotations.h"
#include "pexo/ast/metadata.h"
#include "pexo/ast/parser_internal.h"

namespace pexo::ast {
namespace {

using util::Native;
using util::NativeList;
using util::NativeMap;

// Bounds on what one block may expand to: aliases are copied where they are used, and deep nesting
// would exhaust the stack of the YAML reader.
constexpr size_t kMaxYAMLNodes = 100000;
// Convert starts at depth 0, so a value 100 levels down is still accepted and one at 101 is
// refused. TooDeep applies the same number to open brackets and half of it to the indicators on
// one line.
constexpr int kMaxYAMLDepth = 100;
constexpr size_t kMaxBlockBytes = 1 << 20;

// A YAML value decoded into plain values. Mappings whose keys are not all text keep their pairs.
struct YValue {
  // Null is the starting kind, so a YValue nobody fills in reads as YAML null. Convert and
  // ResolvePlainScalar both return such a value for null input.
  enum Kind { kNull, kBool, kNumber, kFloat, kString, kList, kTextMap, kAnyMap } kind = kNull;
  bool b = false;
  // Numbers keep their spelling from the source, apart from a leading plus sign, so decoding loses
  // no digits.
  std::string text;  // number text or string
  std::vector<YValue> items;
  // For both map kinds: keys and values alternate, in document order.
  std::vector<YValue> kv;
  // Counted from 1 within the block's YAML text. ResolvePlainScalar leaves it at 0, and Convert
  // fills it in.
  int line = 0;

  // Convert appends a key and its value together, after both have converted, so kv has an even
  // length and this division is exact.
  size_t map_size() const { return kv.size() / 2; }
  const YValue& key(size_t i) const { return kv[2 * i]; }
  const YValue& val(size_t i) const { return kv[2 * i + 1]; }
};

// The tag shown in shape errors. Both map kinds fall to the default branch and read as "!!map".
std::string TagName(const YValue& v) {
  switch (v.kind) {
    case YValue::kNull:
      return "!!null";
    case YValue::kBool:
      return "!!bool";
    case YValue::kNumber:
      return "!!int";
    case YValue::kFloat:
      return "!!float";
    case YValue::kString:
      return "!!str";
    case YValue::kList:
      return "!!seq";
    default:
      return "!!map";
  }
}

// Advances *i past a run of digits and reports whether there was at least one. It doesn't check
// what follows, so callers compare the index with the size to demand a full match.
bool IsDigits(std::string_view s, size_t* i) {
  const size_t start = *i;
  while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9') ++*i;
  return *i > start;
}

// [-+]?[0-9]+
bool IsYAMLInt(std::string_view s) {
  // "+12" and "-3" match. "0x1F" stops at the x and "-" has no digit, so both end up as strings.
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  return IsDigits(s, &i) && i == s.size();
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsYAMLFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    // After a leading dot a digit is required: ".5" is a number, "." is not.
    if (!IsDigits(s, &i)) return false;
  } else {
    if (!IsDigits(s, &i)) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The result is ignored because digits after the dot are optional here: "5." is accepted.
      IsDigits(s, &i);
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    // An exponent mark needs digits, so "1e3" is a float and "1e" stays text.
    if (!IsDigits(s, &i)) return false;
  }
  return i == s.size();
}

// The line number of a reader error text "yaml: line N: ..." or "yaml: unmarshal errors:\n  line N: ...".
std::optional<size_t> YAMLErrorLine(std::string_view msg) {
  constexpr std::string_view kPrefix = "yaml:";
  if (msg.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  msg.remove_prefix(kPrefix.size());
  constexpr std::string_view kUnmarshal = " unmarshal errors:";
  // The unmarshal form puts a line break and indentation before "line", which the loop below
  // skips; the short form has exactly one space.
  if (msg.substr(0, kUnmarshal.size()) == kUnmarshal) {
    msg.remove_prefix(kUnmarshal.size());
    while (!msg.empty() && std::isspace(static_cast<unsigned char>(msg.front()))) msg.remove_prefix(1);
    if (msg.substr(0, 5) != "line ") return std::nullopt;
    msg.remove_prefix(5);
  } else {
    if (msg.substr(0, 6) != " line ") return std::nullopt;
    msg.remove_prefix(6);
  }
  size_t i = 0;
  size_t n = 0;
  while (i < msg.size() && msg[i] >= '0' && msg[i] <= '9') {
    // Checked before each multiplication, so n stays near one billion at most and cannot wrap
    // however many digits the message holds.
    if (n > 100000000) return std::nullopt;
    n = n * 10 + static_cast<size_t>(msg[i] - '0');
    ++i;
  }
  if (i == 0 || i >= msg.size() || msg[i] != ':') return std::nullopt;
  return n;
}

// Gives an unquoted scalar its type by its spelling alone. Just the listed spellings of null and
// the booleans count, so "yes" and "tRUE" stay strings.
YValue ResolvePlainScalar(const std::string& s) {
  YValue v;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return v;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    v.kind = YValue::kBool;
    v.b = s[0] == 't' || s[0] == 'T';
    return v;
  }
  // Must come before the float test, because IsYAMLFloat also matches plain integers; in the other
  // order "7" would be reported as a float.
  if (IsYAMLInt(s)) {
    v.kind = YValue::kNumber;
    v.text = s[0] == '+' ? s.substr(1) : s;
    return v;
  }
  if (IsYAMLFloat(s)) {
    v.kind = YValue::kFloat;
    v.text = s[0] == '+' ? s.substr(1) : s;
    return v;
  }
  v.kind = YValue::kString;
  v.text = s;
  return v;
}

// Turns the reader's node tree into YValues. The node count runs over the whole recursion, so one
// converter serves one document.
class YAMLConverter {
 public:
  ostrel::Result<YValue> Convert(const YAML::Node& n, int depth) {
    // Tested on entry to every node, before its children are visited. An alias is walked again at
    // each place it is used, so a small text that expands hugely runs into the count here.
    if (++count_ > kMaxYAMLNodes || depth > kMaxYAMLDepth) {
      return ostrel::Unexpected(
          ostrel::Errorf("yaml: line %d: document too large or too deeply nested", n.Mark().line + 1));
    }
    YValue v;
    // The reader's marks count lines from 0, the messages from 1.
    v.line = n.Mark().line + 1;
    switch (n.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        return v;
      case YAML::NodeType::Scalar: {
        // yaml-cpp gives quoted scalars the tag "!", so "12" in quotes, or 12 with an explicit
        // string tag, stays text instead of becoming a number.
        if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") {
          v.kind = YValue::kString;
          v.text = n.Scalar();
          return v;
        }
        YValue r = ResolvePlainScalar(n.Scalar());
        r.line = v.line;
        return r;
      }
      case YAML::NodeType::Sequence:
        v.kind = YValue::kList;
        for (const auto& item : n) {
          OSTREL_ASSIGN_OR_RETURN(auto x, Convert(item, depth + 1));
          v.items.push_back(std::move(x));
        }
        return v;
      case YAML::NodeType::Map: {
        // Stays true for an empty mapping, which therefore counts as a text map. A single key such
        // as 1 or true turns the whole mapping into kAnyMap.
        bool all_text = true;
        for (const auto& kv : n) {
          OSTREL_ASSIGN_OR_RETURN(auto k, Convert(kv.first, depth + 1));
          OSTREL_ASSIGN_OR_RETURN(auto x, Convert(kv.second, depth + 1));
          if (k.kind != YValue::kString) all_text = false;
          v.kv.push_back(std::move(k));
          v.kv.push_back(std::move(x));
        }
        v.kind = all_text ? YValue::kTextMap : YValue::kAnyMap;
        return v;
      }
    }
    return v;
  }

 private:
  size_t count_ = 0;
};

ostrel::Error ShapeError(const YValue& v, std::string_view into) {
  std::string shown =
      v.kind == YValue::kString || v.kind == YValue::kNumber || v.kind == YValue::kFloat || v.kind == YValue::kBool
          ? " `" + (v.kind == YValue::kBool ? std::string(v.b ? "true" : "false") : v.text) + "`"
          : "";
  return ostrel::Errorf("yaml: unmarshal errors:\n  line %d: cannot unmarshal %s%s into %s", v.line, TagName(v), shown,
                        into);
}

// Plain value of a YAML value; `path` names where it stands for the key-type error.
ostrel::Result<Native> ToNative(const YValue& v, std::vector<std::string>& path) {
  // path works as a stack: each recursive call is wrapped in a push and a pop, and the pop comes
  // before the error check, so it is balanced on failure too.
  switch (v.kind) {
    case YValue::kNull:
      return Native();
    case YValue::kBool:
      return Native::Bool(v.b);
    case YValue::kNumber:
    case YValue::kFloat:
      return Native::Number(v.text);
    case YValue::kString:
      return Native::String(v.text);
    case YValue::kList: {
      NativeList items;
      for (size_t i = 0; i < v.items.size(); ++i) {
        path.push_back(std::to_string(i));
        auto x = ToNative(v.items[i], path);
        path.pop_back();
        if (!x) return x;
        items.push_back(std::move(*x));
      }
      return Native::List(std::move(items));
    }
    case YValue::kTextMap: {
      NativeMap m;
      for (size_t i = 0; i < v.map_size(); ++i) {
        path.push_back(v.key(i).text);
        auto nx = ToNative(v.val(i), path);
        path.pop_back();
        if (!nx) return nx;
        m.Set(v.key(i).text, std::move(*nx));
      }
      return Native::Map(std::move(m));
    }
    case YValue::kAnyMap: {
      // A mapping with a non-text key cannot become a Native map. For {a: [{1: x}]} the path holds
      // "a" and "0", and the message ends in "a/0".
      std::string joined;
      for (size_t i = 0; i < path.size(); ++i) {
        if (i > 0) joined += "/";
        joined += path[i];
      }
      return ostrel::Unexpected(ostrel::Errorf("invalid map key type(s): %s", joined));
    }
  }
  return Native();
}

// Starts with an empty path, so an error names the place relative to v, not to the whole block.
ostrel::Result<Native> ToNativeTop(const YValue& v) {
  std::vector<std::string> path;
  return ToNative(v, path);
}

// Looks up a text key and returns a pointer into the map, valid as long as the map is. Returns
// null for a missing key and for a value that is no mapping, which lets Build run on a null
// document.
const YValue* Member(const YValue& map, std::string_view key) {
  if (map.kind != YValue::kTextMap && map.kind != YValue::kAnyMap) return nullptr;
  const YValue* found = nullptr;
  for (size_t i = 0; i < map.map_size(); ++i) {
    // The search goes on after a match, so of repeated keys the last one counts.
    if (map.key(i).kind == YValue::kString && map.key(i).text == key) found = &map.val(i);
  }
  return found;
}

// Accepts any scalar where text is wanted: "title: 2024" gives "2024", and null gives an empty
// string. Lists and mappings are shape errors.
ostrel::Result<std::string> TextOf(const YValue& v) {
  switch (v.kind) {
    case YValue::kNull:
      return std::string();
    case YValue::kBool:
      return std::string(v.b ? "true" : "false");
    case YValue::kNumber:
    case YValue::kFloat:
    case YValue::kString:
      return v.text;
    default:
      return ostrel::Unexpected(ShapeError(v, "string"));
  }
}

// The member as trimmed text when it is text; empty otherwise.
std::string TrimmedTextMember(const Native& m, std::string_view key) {
  // A missing member, one that is not text and one that is all whitespace give the same empty
  // result, so callers cannot tell them apart and treat each as absent.
  const NativeMap* map = m.map();
  if (map == nullptr) return "";
  const Native* x = map->Find(key);
  if (x == nullptr || !x->is_string()) return "";
  return std::string(ostrel::TrimSpace(x->text()));
}

// An item is either a bare URL string or a mapping with a required ref and an optional
// description.
ostrel::Result<RelatedResourceAnnotation> parseRelatedResource(const YValue& item) {
  OSTREL_ASSIGN_OR_RETURN(Native v, ToNativeTop(item));
  RelatedResourceAnnotation r;
  if (v.is_map()) {
    r.Description = TrimmedTextMember(v, "description");
    std::string ref = TrimmedTextMember(v, "ref");
    if (ref.empty()) return ostrel::Unexpected(ostrel::Error("'ref' value required in object"));
    OSTREL_ASSIGN_OR_RETURN(r.Ref, ParseURL(ref));
    return r;
  }
  if (v.is_string()) {
    // Unlike ref in the mapping form, this text is not trimmed; whitespace reaches ParseURL as it
    // stands.
    if (v.text().empty()) return ostrel::Unexpected(ostrel::Error("ref URL may not be empty string"));
    OSTREL_ASSIGN_OR_RETURN(r.Ref, ParseURL(v.text()));
    return r;
  }
  return ostrel::Unexpected(ostrel::Error("invalid value type, must be string or map"));
}

ostrel::Result<AuthorAnnotation> parseAuthor(const YValue& item) {
  OSTREL_ASSIGN_OR_RETURN(Native v, ToNativeTop(item));
  if (v.is_map()) {
    AuthorAnnotation a{TrimmedTextMember(v, "name"), TrimmedTextMember(v, "email")};
    // One of the two is enough. A number as name does not count, since TrimmedTextMember takes
    // text alone.
    if (a.Name.empty() && a.Email.empty()) {
      return ostrel::Unexpected(ostrel::Error("'name' and/or 'email' values required in object"));
    }
    return a;
  }
  if (v.is_string()) return parseAuthorString(v.text());
  return ostrel::Unexpected(ostrel::Error("invalid value type, must be string or map"));
}

std::string NativeText(const Native& v) {
  std::string out;
  util::AppendFormatValue(out, v);
  return out;
}

// Used to show the offending item inside an error message. The item may be the very value that
// failed to convert; the text is then empty and the first error is still reported.
std::string NativeTextOf(const YValue& v) {
  auto n = ToNativeTop(v);
  return n ? NativeText(*n) : std::string();
}

std::vector<TermPtr> RefTerms(const TermPtr& t) {
  auto e = detail::RefElems(t);
  return std::vector<TermPtr>(e.begin(), e.end());
}

// Hints for YAML errors caused by a missing space after a key/value separator.
ostrel::Error augmentYamlError(ostrel::Error err, const std::vector<const Comment*>& lines) {
  // Looks at each line of the block, not just the one the reader stopped at. Every suspicious line
  // wraps the error once more, so hints pile up in line order.
  for (const Comment* c : lines) {
    std::string_view text = c->Text;
    if (text.find(':') == std::string_view::npos) continue;
    // Splits the line at its colons; what follows each colon is then judged by its first
    // character. "title:foo" gives "title" and "foo", and the hint names 'f'.
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (;;) {
      size_t p = text.find(':', start);
      if (p == std::string_view::npos) {
        pieces.push_back(text.substr(start));
        break;
      }
      pieces.push_back(text.substr(start, p - start));
      start = p + 1;
    }
    std::vector<std::string> collected;
    for (size_t i = 1; i < pieces.size(); ++i) {
      std::string_view piece = pieces[i];
      if (piece.empty()) {
        if (i + 1 == pieces.size()) break;
        collected.push_back("'\\ufffd'");
        continue;
      }
      int width = 1;
      int32_t r = internal::DecodeRune(piece, &width);
      if (r == ' ' || r == '\t') break;
      if (r >= 0x20 && r < 0x7F) {
        collected.push_back(r == '\''   ? "'\\''"
                            : r == '\\' ? "'\\\\'"
                                        : "'" + std::string(1, static_cast<char>(r)) + "'");
      } else {
        collected.push_back(ostrel::Format("'\\u%04x'", static_cast<int>(r)));
      }
    }
    if (collected.empty()) continue;
    std::string list = "[";
    for (size_t i = 0; i < collected.size(); ++i) {
      if (i > 0) list += " ";
      list += collected[i];
    }
    list += "]";
    err = ostrel::Error(ostrel::Format(
        "%s\n  Hint: on line %d, symbol(s) %s immediately following a key/value separator ':' is not a legal yaml "
        "space character",
        err.message(), c->Location ? c->Location->Row : 0, list));
  }
  return err;
}

// A rough bound on the nesting of the YAML text, checked before the reader sees it.
bool TooDeep(std::string_view buf) {
  // Brackets inside quoted text count as well, which is why the bound is rough. Unmatched closers
  // don't take the count below zero. The 101st open bracket is refused.
  int depth = 0;
  for (char c : buf) {
    if (c == '[' || c == '{') {
      if (++depth > kMaxYAMLDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  size_t line_start = 0;
  while (line_start < buf.size()) {
    size_t end = buf.find('\n', line_start);
    if (end == std::string_view::npos) end = buf.size();
    // Counts nesting opened within a single line: "- - - x" has three indicators. A dash without a
    // space after it, as in "-5" or "---", ends the count.
    int indicators = 0;
    for (size_t i = line_start; i < end; ++i) {
      char c = buf[i];
      if (c == ' ' || c == '\t') continue;
      if ((c == '-' || c == '?') && i + 1 < end && buf[i + 1] == ' ') {
        ++indicators;
        continue;
      }
      break;
    }
    if (indicators > kMaxYAMLDepth / 2) return true;
    line_start = end + 1;
  }
  return false;
}

// Collects one block at a time and is reused for the next. Call Reset with the opener, Append for
// each following comment, then Parse; loc() gives the place for an error after Parse has failed.
class MetadataParser {
 public:
  // Must run before each block: the lines of the previous one are still held, and a failed Parse
  // may have moved loc_.
  void Reset(const Comment* opener) {
    comments_.clear();
    buf_.clear();
    opener_ = opener;
    loc_ = opener->Location;
  }
  void Append(const Comment* c) {
    std::string_view text = c->Text;
    // Drops just the one space that normally follows the comment mark, so top-level keys start at
    // column 0. Further indentation is kept, since YAML nesting depends on it.
    if (!text.empty() && text[0] == ' ') text.remove_prefix(1);
    buf_ += text;
    buf_ += '\n';
    comments_.push_back(c);
  }
  const LocationPtr& loc() const { return loc_; }

  ostrel::Result<AnnotationsPtr> Parse() {
    // Also guards Build, which takes the last comment: a buffer with text in it means at least one
    // comment was appended.
    if (ostrel::TrimSpace(buf_).empty())
      return ostrel::Unexpected(ostrel::Error("expected METADATA block, found whitespace"));
    auto doc = Decode();
    if (!doc) {
      const std::string msg = doc.error().message();
      // The position travels inside the message text and is read back from it. When the message
      // names no line, the block's first comment stands in.
      if (auto n = YAMLErrorLine(msg)) {
        if (!comments_.empty()) loc_ = comments_[std::min(*n, comments_.size() - 1)]->Location;
      } else if (!comments_.empty()) {
        loc_ = comments_[0]->Location;
      }
      return ostrel::Unexpected(augmentYamlError(doc.error(), comments_));
    }
    // Errors from here on leave loc_ alone, so they are reported at the opener comment.
    return Build(*doc);
  }

 private:
  ostrel::Result<YValue> Decode() {
    // Has to come before YAML::Load, because the reader itself recurses on nested input; the
    // converter's own limits apply only once the tree exists.
    if (buf_.size() > kMaxBlockBytes || TooDeep(buf_)) {
      return ostrel::Unexpected(ostrel::Error("yaml: document too large or too deeply nested"));
    }
    YAML::Node node;
    // The reader reports failures by throwing. They become error values here, with YAML::Exception
    // caught first because it derives from std::exception and carries the position.
    try {
      node = YAML::Load(buf_);
    } catch (const YAML::Exception& e) {
      return ostrel::Unexpected(ostrel::Errorf("yaml: line %d: %s", e.mark.line + 1, e.msg));
    } catch (const std::exception& e) {
      return ostrel::Unexpected(ostrel::Errorf("yaml: %s", e.what()));
    }
    YAMLConverter conv;
    OSTREL_ASSIGN_OR_RETURN(YValue v, conv.Convert(node, 0));
    // A block holding just "~" is accepted and yields an annotation with no keys set.
    if (v.kind == YValue::kNull) return v;
    if (v.kind != YValue::kTextMap && v.kind != YValue::kAnyMap) return ostrel::Unexpected(ShapeError(v, "annotation"));
    return v;
  }

  // Fills the record in two passes: first the shape of every known key is checked, then the
  // contents of the lists and mappings are parsed. A wrong type under "labels" is thus reported
  // before a bad URL under "related_resources". Unknown keys are ignored.
  ostrel::Result<AnnotationsPtr> Build(const YValue& doc) {
    auto a = std::make_shared<Annotations>();
    a->endLoc = comments_.back()->Location;
    auto text_of = [&](std::string_view key, std::string* out) -> ostrel::Status {
      if (const YValue* v = Member(doc, key)) {
        OSTREL_ASSIGN_OR_RETURN(*out, TextOf(*v));
      }
      return ostrel::OkStatus();
    };
    OSTREL_RETURN_IF_ERROR(text_of("scope", &a->Scope));
    OSTREL_RETURN_IF_ERROR(text_of("title", &a->Title));
    OSTREL_RETURN_IF_ERROR(text_of("description", &a->Description));
    if (const YValue* v = Member(doc, "entrypoint"); v && v->kind != YValue::kNull) {
      if (v->kind != YValue::kBool) return ostrel::Unexpected(ShapeError(*v, "bool"));
      a->Entrypoint = v->b;
    }
    // A missing key and a null value both give a null pointer, and the member stays unset. An
    // empty list gives a non-null pointer, so the member is set but empty.
    auto list_of = [&](std::string_view key) -> ostrel::Result<const YValue*> {
      const YValue* v = Member(doc, key);
      if (v == nullptr || v->kind == YValue::kNull) return static_cast<const YValue*>(nullptr);
      if (v->kind != YValue::kList) return ostrel::Unexpected(ShapeError(*v, "[]interface {}"));
      return v;
    };
    OSTREL_ASSIGN_OR_RETURN(const YValue* orgs, list_of("organizations"));
    if (orgs != nullptr) {
      a->Organizations.emplace();
      for (const auto& o : orgs->items) {
        OSTREL_ASSIGN_OR_RETURN(auto t, TextOf(o));
        a->Organizations->push_back(std::move(t));
      }
    }
    OSTREL_ASSIGN_OR_RETURN(const YValue* related, list_of("related_resources"));
    OSTREL_ASSIGN_OR_RETURN(const YValue* authors, list_of("authors"));
    OSTREL_ASSIGN_OR_RETURN(const YValue* schemas, list_of("schemas"));
    if (schemas != nullptr) {
      for (const auto& s : schemas->items) {
        if (s.kind != YValue::kTextMap && s.kind != YValue::kNull) {
          return ostrel::Unexpected(ShapeError(s, "map[string]interface {}"));
        }
      }
    }
    const YValue* compile = Member(doc, "compile");
    if (compile && compile->kind != YValue::kNull && compile->kind != YValue::kTextMap) {
      return ostrel::Unexpected(ShapeError(*compile, "map[string]interface {}"));
    }
    // Shape check alone; the values of these two keys are converted in the loop near the end.
    for (std::string_view key : {"custom", "labels"}) {
      const YValue* v = Member(doc, key);
      if (v && v->kind != YValue::kNull && v->kind != YValue::kTextMap) {
        return ostrel::Unexpected(ShapeError(*v, "map[string]interface {}"));
      }
    }

    if (related != nullptr) {
      a->RelatedResources.emplace();
      for (const auto& item : related->items) {
        auto r = parseRelatedResource(item);
        if (!r) {
          return ostrel::Unexpected(
              ostrel::Errorf("invalid related-resource definition %s: %w", NativeTextOf(item), r.error()));
        }
        a->RelatedResources->push_back(std::move(*r));
      }
    }

    if (compile && compile->kind == YValue::kTextMap) {
      a->Compile = std::make_shared<CompileAnnotation>();
      if (const YValue* u = Member(*compile, "unknowns"); u && u->kind == YValue::kList) {
        for (const auto& el : u->items) {
          // An element that is not text still takes up a place, as an empty reference, so the
          // other entries keep their positions.
          if (el.kind != YValue::kString) {
            a->Compile->Unknowns.emplace_back();
            continue;
          }
          auto ref = ParseRef(el.text);
          if (!ref) return ostrel::Unexpected(ostrel::Errorf("invalid unknowns element %q: %w", el.text, ref.error()));
          a->Compile->Unknowns.push_back(RefTerms(*ref));
        }
      }
      if (const YValue* mr = Member(*compile, "mask_rule"); mr && mr->kind == YValue::kString) {
        auto t = ParseTerm(mr->text);
        if (!t) return ostrel::Unexpected(ostrel::Errorf("invalid mask_rule annotation %q: %w", mr->text, t.error()));
        // A reference is stored with all its elements; a lone variable or string becomes a list of
        // one.
        if (detail::IsRef(*t)) {
          a->Compile->MaskRule = RefTerms(*t);
        } else if (detail::IsVar(*t) || detail::IsString(*t)) {
          a->Compile->MaskRule = {*t};
        } else {
          return ostrel::Unexpected(ostrel::Errorf("invalid mask_rule annotation type %q: %T", mr->text, mr->text));
        }
      }
    }

    if (schemas != nullptr) {
      a->Schemas.emplace();
      for (const auto& item : schemas->items) {
        // A null or empty item leaves the key empty and value null. It is refused in any case, by
        // ParseRef or by the last branch below.
        std::string key;
        const YValue* value = nullptr;
        if (item.map_size() > 0) {
          // The first pair is the one used: "input.x: schema.y" gives the path input.x and the
          // text schema.y.
          key = item.key(0).text;
          value = &item.val(0);
        }
        SchemaAnnotation s;
        auto path = ParseRef(key);
        if (!path) return ostrel::Unexpected(ostrel::Error("invalid document reference"));
        s.Path = RefTerms(*path);
        // A mapping is an inline definition, and text must be a reference into schema. Anything
        // else, null included, is an error.
        if (value != nullptr && value->kind == YValue::kTextMap) {
          auto def = ToNativeTop(*value);
          if (!def) return ostrel::Unexpected(ostrel::Errorf("invalid schema definition: %w", def.error()));
          s.Definition = std::move(*def);
        } else if (value != nullptr && value->kind == YValue::kString) {
          OSTREL_ASSIGN_OR_RETURN(auto ref, ParseSchemaRef(value->text));
          s.Schema = std::move(ref);
        } else {
          return ostrel::Unexpected(ostrel::Errorf("invalid schema declaration for path %q", key));
        }
        a->Schemas->push_back(std::move(s));
      }
    }

    if (authors != nullptr) {
      a->Authors.emplace();
      for (const auto& item : authors->items) {
        auto au = parseAuthor(item);
        if (!au) {
          return ostrel::Unexpected(ostrel::Errorf("invalid author definition %s: %w", NativeTextOf(item), au.error()));
        }
        a->Authors->push_back(std::move(*au));
      }
    }

    for (std::string_view key : {"custom", "labels"}) {
      const YValue* v = Member(doc, key);
      if (v == nullptr || v->kind == YValue::kNull) continue;
      NativeMap m;
      for (size_t i = 0; i < v->map_size(); ++i) {
        // Each value is converted separately, so a key-type error names the path below the member
        // and not the member itself.
        OSTREL_ASSIGN_OR_RETURN(Native n, ToNativeTop(v->val(i)));
        m.Set(v->key(i).text, std::move(n));
      }
      (key == "custom" ? a->Custom : a->Labels) = Native::Map(std::move(m));
    }

    // The block gets its own location record carrying the rebuilt block text; the opener comment's
    // record is shared with copies of the tree and stays as it is.
    auto loc = NewLocation(*loc_);
    std::string text = "# METADATA";
    std::string_view rest = buf_;
    // Without this the final line break would add an empty "# " line to the text.
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    size_t start = 0;
    // The bound is inclusive so that an empty last line is kept: "a\n" gives "# a" and "# ". After
    // the last line, start is size + 1 and the loop ends.
    while (start <= rest.size()) {
      size_t end = rest.find('\n', start);
      if (end == std::string_view::npos) end = rest.size();
      text += "\n# ";
      text += rest.substr(start, end - start);
      start = end + 1;
    }
    loc->Text = std::move(text);
    a->Location = std::move(loc);
    return a;
  }

  // Borrowed from the list given to ParseAnnotationBlocks, which must outlive the parse.
  std::vector<const Comment*> comments_;
  std::string buf_;
  const Comment* opener_ = nullptr;
  LocationPtr loc_;
};

}  // namespace

bool IsMetadataComment(const Comment& c) {
  if (!c.Location) return false;
  // A byte-order mark takes a column before the first character of row 1 but is no text of its own.
  const bool first_column =
      c.Location->Col == 1 || (c.Location->Row == 1 && c.Location->Col == 2 && c.Location->Offset() == 3);
  if (!first_column) return false;
  // Tests a prefix, so "METADATA" followed by more text on the same line opens a block too.
  return ostrel::TrimSpace(c.Text).substr(0, 8) == "METADATA";
}

// Splits at whitespace and takes a last field in angle brackets as the email: "first  last <mail>"
// gives the name "first last" and the email "mail". Runs of whitespace in the name shrink to one
// space.
ostrel::Result<AuthorAnnotation> parseAuthorString(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) fields.push_back(s.substr(i, j - i));
    i = j;
  }
  if (fields.empty()) return ostrel::Unexpected(ostrel::Error("author is an empty string"));
  AuthorAnnotation a;
  std::string_view last = fields.back();
  size_t name_fields = fields.size();
  // "<mail>" alone gives an email and an empty name. "<>" passes as well, with an empty email, and
  // is left out of the name.
  if (last.size() >= 2 && last.front() == '<' && last.back() == '>') {
    a.Email = std::string(last.substr(1, last.size() - 2));
    name_fields--;
  }
  for (size_t k = 0; k < name_fields; ++k) {
    if (k > 0) a.Name += " ";
    a.Name += fields[k];
  }
  return a;
}

ostrel::Result<std::vector<TermPtr>> ParseSchemaRef(std::string_view text) {
  // Created once and kept for the life of the process. Each failure returns this same text,
  // whether the input didn't parse or names something else.
  static const ostrel::Error* kErr = new ostrel::Error("invalid schema reference");
  auto t = ParseTerm(text);
  if (!t) return ostrel::Unexpected(*kErr);
  if (detail::IsVar(*t) && detail::VarName(*t) == "schema")
    return std::vector<TermPtr>{detail::VarT("schema", nullptr)};
  if (detail::IsRef(*t)) {
    auto e = detail::RefElems(*t);
    // The head must be the variable schema: "schema.input" is accepted, "data.input" is refused.
    if (!e.empty() && detail::IsVar(e[0]) && detail::VarName(e[0]) == "schema") return RefTerms(*t);
  }
  return ostrel::Unexpected(*kErr);
}

// Expects the comments in source order, since a block is recognised by consecutive rows. A bad
// block adds an error and the search goes on, so one call can return both blocks and errors.
MetadataResult ParseAnnotationBlocks(const std::vector<CommentPtr>& comments) {
  MetadataResult out;
  size_t openers = 0;
  for (const auto& c : comments) openers += IsMetadataComment(*c) ? 1 : 0;
  // Files without metadata leave here, before any parser is set up.
  if (openers == 0) return out;
  out.blocks.reserve(openers);
  MetadataParser p;
  for (size_t i = 0; i < comments.size(); ++i) {
    if (!IsMetadataComment(*comments[i])) continue;
    p.Reset(comments[i].get());
    // Takes the unbroken run of first-column comments below the opener: with the opener on row 3
    // and comments on rows 4, 5 and 7, the block holds 4 and 5. A further opener also ends it. The
    // outer loop passes over the collected lines again, but none of them is an opener.
    for (size_t j = i + 1; j < comments.size(); ++j) {
      const Comment& prev = *comments[j - 1];
      const Comment& c = *comments[j];
      if (!c.Location || !prev.Location || c.Location->Col != 1 || c.Location->Row != prev.Location->Row + 1 ||
          IsMetadataComment(c)) {
        break;
      }
      p.Append(&c);
    }
    auto a = p.Parse();
    if (a) {
      out.blocks.push_back(std::move(*a));
    } else {
      // loc() is read after Parse, which may have moved it. The message goes through "%s" because
      // it can quote source text containing percent signs.
      out.errors.push_back(NewError(kParseErr, p.loc(), "%s", a.error().message()));
    }
  }
  return out;
}

void ParserImpl::parseAnnotations(std::vector<Statement>* stmts) {
  // ToVector returns the oldest comment first, the order the row check relies on.
  MetadataResult res = ParseAnnotationBlocks(st().comments.ToVector());
  for (const auto& e : res.errors) error(e->Location, e->Message);
  // Blocks that parsed are added even when others failed; the recorded errors are what marks the
  // parse as failed.
  for (auto& a : res.blocks) stmts->emplace_back(std::move(a));
}

}  // namespace pexo::ast
