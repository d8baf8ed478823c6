// JSON-or-YAML reading. YAML is parsed by yaml-cpp's event parser into a small node tree (aliases
// share their anchor's node), normalised once per node (merge entries gathered, repeated keys
// folded), then converted to native values with the core-schema scalar rules.

#include "pexo/util/unmarshal.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "internal/core/format.h"
#include "internal/core/text.h"
#include "pexo/util/json.h"
#include "pexo/util/json_string.h"
#include "pexo/util/numbers.h"
#include "pexo/util/util_internal.h"

namespace pexo::util {

namespace {

using ostrel::Error;
using ostrel::OkStatus;
using ostrel::Result;
using ostrel::Status;
using ostrel::Unexpected;

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// ---------------------------------------------------------------------------------------------------
// Node tree.

struct Ref {
  // An index into the node vector, not a pointer, because the vector reallocates as it grows.
  int id;
  bool alias;  // reached through an alias rather than at the anchor's own place
};

// One parsed value. Aliases refer to the same node by index, so a change made to a node shows at
// each place that refers to it.
struct YNode {
  enum class Kind : uint8_t { kNull, kScalar, kSeq, kMap };
  Kind kind = Kind::kNull;
  // Set on the first visit, so a collection reached through several aliases is rewritten once.
  bool normalised = false;
  bool open = false;  // a collection still being parsed
  // As yaml-cpp reports it: "?" for a plain scalar without a tag, "!" for a quoted one, otherwise
  // the full tag text.
  std::string tag;
  std::string value;
  std::vector<Ref> items;  // a sequence's items; a mapping's keys and values, alternating
  // Counted from one, unlike the marks of yaml-cpp, which count from zero.
  int line = 0;
};

// Thrown from the event handler to end parsing with an error of ours; caught in Unmarshal.
struct BuildFailure {
  Error error;
};

// Turns parser events into nodes. The stack holds the collections still open, innermost last, and
// each finished or opened value is appended to the top one. Keys and values of a mapping arrive as
// separate events in turn, which gives the alternating layout of its items.
class TreeBuilder final : public YAML::EventHandler {
 public:
  std::vector<YNode> nodes;
  int root = -1;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Add(New(YNode::Kind::kNull, mark, "", "", anchor), false);
  }
  // An anchor is known from the moment its collection starts, so "&a [*a]" finds the node while it
  // is still open and is refused. That keeps the node graph free of cycles, which the recursive
  // passes of Converter rely on to end.
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      throw BuildFailure{ostrel::Errorf("yaml: line %d: unknown anchor referenced", mark.line + 1)};
    }
    if (nodes[static_cast<size_t>(it->second)].open) {
      throw BuildFailure{ostrel::Errorf("yaml: line %d: anchor value contains itself", mark.line + 1)};
    }
    Add(it->second, true);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Add(New(YNode::Kind::kScalar, mark, tag, value, anchor), false);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(New(YNode::Kind::kSeq, mark, tag, "", anchor));
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(New(YNode::Kind::kMap, mark, tag, "", anchor));
  }
  void OnMapEnd() override { Close(); }

 private:
  int New(YNode::Kind kind, const YAML::Mark& mark, const std::string& tag, const std::string& value,
          YAML::anchor_t anchor) {
    YNode n;
    n.kind = kind;
    n.tag = tag;
    n.value = value;
    n.line = mark.line + 1;
    nodes.push_back(std::move(n));
    const int id = static_cast<int>(nodes.size() - 1);
    // A later anchor of the same id replaces the earlier entry; aliases already read keep the node
    // they were given.
    if (anchor != YAML::NullAnchor) anchors_[anchor] = id;
    return id;
  }
  void Add(int id, bool alias) {
    if (stack_.empty()) {
      // With no collection open this is a document's top value; the first one stays the root.
      if (root < 0) root = id;
      return;
    }
    nodes[static_cast<size_t>(stack_.back())].items.push_back(Ref{id, alias});
  }
  void Open(int id) {
    // Added to the parent before it goes on the stack, or it would become an item of itself.
    Add(id, false);
    nodes[static_cast<size_t>(id)].open = true;
    stack_.push_back(id);
  }
  void Close() {
    if (stack_.empty()) return;
    nodes[static_cast<size_t>(stack_.back())].open = false;
    stack_.pop_back();
  }

  std::unordered_map<YAML::anchor_t, int> anchors_;
  std::vector<int> stack_;
};

// Parses the remaining documents only to find syntax errors.
class NullHandler final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// ---------------------------------------------------------------------------------------------------
// Scalars.

struct Scalar {
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kFloat, kString, kMerge };
  // The readers below change the kind only on success, so a scalar that nothing matches stays a
  // string. Its text is then taken from YNode::value, not from here, unless it was binary.
  Kind kind = Kind::kString;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool binary = false;  // a !!binary string: `bytes` holds the decoded text
  std::string bytes;
};

std::string RemoveUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

// An integer in the notation of programming-language literals: optional sign, then 0x/0o/0b
// prefixed digits, a leading 0 for octal, or decimal digits.
bool ParseIntLiteral(std::string_view s, bool allow_sign, Scalar* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (!allow_sign) return false;
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting this bit lowers an ASCII letter and leaves digits as they are, so "0X1F" and "0x1F"
    // both read as 31.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      // A bare leading zero means octal: "010" is 8. "08" fails here on the digit 8, and
      // ResolvePlain then reads it as the float 8. A lone "0" is too short for this branch and is
      // read as decimal.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Nothing is left after a bare sign or a prefix such as "0x", so those are no integers.
  if (s.empty()) return false;
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  // Both overflow and trailing characters refuse the text; "12ab" stops after two digits and is
  // rejected.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  // The unsigned reading is meant for values past the signed range, such as 9223372036854775808.
  if (!allow_sign) {
    out->kind = Scalar::Kind::kUint;
    out->u = mag;
    return true;
  }
  if (neg) {
    // The negative range reaches one further than the positive: for -9223372036854775808 the
    // magnitude is 2^63, and subtracting it from zero in unsigned arithmetic gives the right bit
    // pattern without signed overflow.
    if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return false;
    out->i = static_cast<int64_t>(0 - mag);
  } else {
    if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out->i = static_cast<int64_t>(mag);
  }
  out->kind = Scalar::Kind::kInt;
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? read as a 64-bit float; an overflow does not read.
bool ParseFloatLiteral(std::string_view s, Scalar* out) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // The whole text must fit the pattern: "1.2.3" stops at the second dot, so it stays a string.
  if (i != s.size()) return false;
  std::string_view body = s;
  bool neg = false;
  // The sign is taken off by hand because std::from_chars does not accept a leading '+'. The
  // checks above guarantee at least one more character after it.
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string text;
  text.reserve(body.size() + 1);
  if (body[0] == '.') text += '0';  // the float reader needs a digit first
  text.append(body);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // std::from_chars reports overflow and underflow with the same code, so the decimal exponent
    // tells them apart: 1e400 is refused and ends up as a string, while 1e-400 becomes zero.
    if (const detail::DecimalShape shape = detail::ShapeOf(text); !shape.zero && shape.adjusted >= 0) {
      return false;  // too large to read
    }
    // too small: reads as zero
    v = 0;
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return false;
  }
  out->kind = Scalar::Kind::kFloat;
  out->f = neg ? -v : v;
  return true;
}

// Gives an untagged plain scalar its type: first the fixed words, then by the first character
// whether a number is possible at all, then signed integer, unsigned integer and float in that
// order. What fits none is a string.
Scalar ResolvePlain(const std::string& in) {
  Scalar s;
  // Built on first use, with other threads waiting for the one that builds it, and never freed, so
  // no destructor runs at exit.
  static const auto* fixed = new std::unordered_map<std::string, Scalar>([] {
    std::unordered_map<std::string, Scalar> m;
    Scalar t{Scalar::Kind::kBool, true}, f{Scalar::Kind::kBool, false}, n{Scalar::Kind::kNull};
    for (const char* w : {"true", "True", "TRUE"}) m[w] = t;
    for (const char* w : {"false", "False", "FALSE"}) m[w] = f;
    for (const char* w : {"", "~", "null", "Null", "NULL"}) m[w] = n;
    Scalar nan{Scalar::Kind::kFloat};
    nan.f = std::numeric_limits<double>::quiet_NaN();
    for (const char* w : {".nan", ".NaN", ".NAN"}) m[w] = nan;
    Scalar inf{Scalar::Kind::kFloat};
    inf.f = std::numeric_limits<double>::infinity();
    for (const char* w : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) m[w] = inf;
    Scalar ninf{Scalar::Kind::kFloat};
    ninf.f = -std::numeric_limits<double>::infinity();
    for (const char* w : {"-.inf", "-.Inf", "-.INF"}) m[w] = ninf;
    m["<<"] = Scalar{Scalar::Kind::kMerge};
    return m;
  }());
  if (auto it = fixed->find(in); it != fixed->end()) return it->second;
  if (in.empty()) return s;
  const char c = in[0];
  // A text starting with a dot can only be a float, and its underscores are not removed: ".5" is
  // 0.5 but ".5_0" is a string.
  if (c == '.') {
    ParseFloatLiteral(in, &s);
    return s;
  }
  if (!((c >= '0' && c <= '9') || c == '+' || c == '-')) return s;
  // Underscores are dropped only for the number readers: "1_000" becomes 1000, while "1_a" fails
  // them all and keeps its underscore, since strings use the node's own text.
  const std::string plain = RemoveUnderscores(in);
  // The order matters: 18446744073709551615 does not fit the signed reading but fits the unsigned
  // one, and 18446744073709551616 fits neither and loses digits as a float.
  if (ParseIntLiteral(plain, true, &s)) return s;
  if (ParseIntLiteral(plain, false, &s)) return s;
  if (ParseFloatLiteral(plain, &s)) return s;
  s.kind = Scalar::Kind::kString;
  return s;
}

// Base64 as YAML writes binary values: white space between the characters is ignored.
bool DecodeBase64(std::string_view in, std::string* out) {
  std::string clean;
  for (char c : in) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') clean += c;
  }
  return ostrel::DecodeBase64(clean, out);
}

// ---------------------------------------------------------------------------------------------------
// Normalisation and conversion.

class Converter {
 public:
  explicit Converter(std::vector<YNode>& nodes) : nodes_(nodes) {}

  // Rewrites the mappings below a node in place. It must finish before Convert starts, because
  // GatherMerges may append nodes and Convert holds references into the vector while it recurses.
  Status Normalise(int id, int depth) {
    YNode& n = node(id);
    // A shared node is skipped on later visits even if it is reached at a greater depth; Convert
    // checks the depth again along its own path.
    if (n.normalised || n.kind == YNode::Kind::kNull || n.kind == YNode::Kind::kScalar) return OkStatus();
    if (depth >= kMaxNestingDepth) return TooDeep();
    // Marked before GatherMerges, which can leave n dangling; from there on the node is fetched
    // again by its index.
    n.normalised = true;
    if (n.kind == YNode::Kind::kMap) {
      // Merges come first, so that folding sees a mapping whose merge entries are already
      // gathered.
      GatherMerges(id);
      FoldRepeatedKeys(id);
    }
    // Children by index: the list of a node is not changed below this point.
    const size_t count = node(id).items.size();
    for (size_t i = 0; i < count; ++i) OSTREL_RETURN_IF_ERROR(Normalise(node(id).items[i].id, depth + 1));
    return OkStatus();
  }

  // Writes the native form of one node to out. A shared node is converted anew for each reference,
  // so the result can be far larger than the text; Count keeps watch over that.
  Status Convert(Ref ref, int depth, bool in_alias, Native* out) {
    // Passed down, so everything beneath an alias counts as aliased, even nodes reached directly
    // from their parent.
    in_alias = in_alias || ref.alias;
    OSTREL_RETURN_IF_ERROR(Count(in_alias));
    const YNode& n = node(ref.id);
    switch (n.kind) {
      case YNode::Kind::kNull:
        *out = Native();
        return OkStatus();
      case YNode::Kind::kScalar:
        return ConvertScalar(n, out);
      case YNode::Kind::kSeq: {
        if (depth >= kMaxNestingDepth) return TooDeep();
        NativeList list;
        list.reserve(n.items.size());
        for (const Ref& item : n.items) {
          list.emplace_back();
          // The pointer into the list stays good because nothing is appended to this list until
          // the call returns.
          OSTREL_RETURN_IF_ERROR(Convert(item, depth + 1, in_alias, &list.back()));
        }
        *out = Native::List(std::move(list));
        return OkStatus();
      }
      case YNode::Kind::kMap: {
        if (depth >= kMaxNestingDepth) return TooDeep();
        NativeMap map;
        // The mapping is first filled in the order that decides which key wins, and only then
        // sorted.
        OSTREL_RETURN_IF_ERROR(ConvertMapping(ref.id, depth, in_alias, &map));
        // Members in key order, as they come out of a JSON text.
        NativeMap sorted;
        sorted.Reserve(map.size());
        for (std::string_view k : map.SortedKeys()) *sorted.TryInsert(std::string(k)) = std::move(*map.Find(k));
        *out = Native::Map(std::move(sorted));
        return OkStatus();
      }
    }
    return OkStatus();
  }

 private:
  YNode& node(int id) { return nodes_[static_cast<size_t>(id)]; }

  Status TooDeep() {
    return Unexpected(NewLimitError(ostrel::Format("yaml: exceeded max depth of %d", kMaxNestingDepth)));
  }

  // Guards against alias expansion blowing a small text up into a huge value: once a value is large,
  // nearly all of it may not come from aliases.
  Status Count(bool in_alias) {
    ++decoded_;
    if (in_alias) ++aliased_;
    // Small documents are exempt. With 1001 values decoded, 990 aliased ones pass (about 0.989)
    // and 991 fail (about 0.99001).
    if (aliased_ > 100 && decoded_ > 1000) {
      double allowed = 0.99;
      if (decoded_ >= 4000000) {
        allowed = 0.10;
      } else if (decoded_ > 400000) {
        // Falls in a straight line from 0.99 at 400000 values to 0.10 at 4000000; halfway, at
        // 2200000, it is 0.99 - 0.445 = 0.545.
        allowed = 0.99 - 0.89 * (static_cast<double>(decoded_ - 400000) / 3600000.0);
      }
      if (static_cast<double>(aliased_) / static_cast<double>(decoded_) > allowed) {
        return Unexpected(NewLimitError("yaml: document contains excessive aliasing"));
      }
    }
    return OkStatus();
  }

  // Only a plain << or an explicit merge tag counts. A quoted "<<" carries the tag "!" and is an
  // ordinary key.
  bool IsMergeKey(const YNode& k) const {
    if (k.kind != YNode::Kind::kScalar) return false;
    if (k.tag == "?") return k.value == "<<";
    return k.tag.size() > kTagPrefix.size() && k.tag.starts_with(kTagPrefix) &&
           k.tag.substr(kTagPrefix.size()) == "merge";
  }

  // Joins several merge entries of one mapping into a single one at the first one's place. Items
  // [<<, A, x, 1, <<, B] give merge positions 0 and 4 and sources A and B, and become [<<, [A, B],
  // x, 1].
  void GatherMerges(int id) {
    std::vector<size_t> merge_at;  // positions of merge keys in items
    std::vector<Ref> sources;
    YNode& n = node(id);
    for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
      if (!IsMergeKey(node(n.items[i].id))) continue;
      merge_at.push_back(i);
      const Ref v = n.items[i + 1];
      if (node(v.id).kind == YNode::Kind::kSeq) {
        // The list itself is about to be replaced, so an alias to the list is recorded on each of
        // its items.
        for (const Ref& s : node(v.id).items) sources.push_back(Ref{s.id, s.alias || v.alias});
      } else {
        sources.push_back(v);
      }
    }
    // With fewer than two sources there is nothing to join, and ConvertMapping handles the entries
    // as they stand.
    if (sources.size() < 2 || merge_at.empty()) return;
    const int line = n.line;
    nodes_.emplace_back();  // invalidates references into nodes_
    YNode& seq = nodes_.back();
    seq.kind = YNode::Kind::kSeq;
    seq.tag.assign(1, '?');
    seq.line = line;
    // A new node is used even for a single merge key with a list value, so a list shared through
    // an anchor is not altered.
    seq.items = std::move(sources);
    const int seq_id = static_cast<int>(nodes_.size() - 1);
    YNode& m = node(id);
    m.items[merge_at[0] + 1] = Ref{seq_id, false};
    std::vector<Ref> kept;
    kept.reserve(m.items.size());
    for (size_t i = 0; i < m.items.size(); i += 2) {
      const bool drop = i != merge_at[0] && std::find(merge_at.begin(), merge_at.end(), i) != merge_at.end();
      if (drop) continue;
      kept.push_back(m.items[i]);
      if (i + 1 < m.items.size()) kept.push_back(m.items[i + 1]);
    }
    m.items = std::move(kept);
  }

  // The text a scalar key takes in the converted map, if it has one.
  std::optional<std::string> KeyText(const YNode& k) {
    // Collections have no text as keys; the empty result makes ConvertMapping report the key as
    // unsupported.
    if (k.kind != YNode::Kind::kScalar) return std::nullopt;
    Result<Scalar> s = ResolveNode(k);
    if (!s.has_value()) return std::nullopt;
    switch (s->kind) {
      case Scalar::Kind::kNull:
        return std::nullopt;
      case Scalar::Kind::kBool:
        return std::string(s->b ? "true" : "false");
      case Scalar::Kind::kInt:
        // Keys take their canonical text, so 0x10 and 16 both become "16" and count as the same
        // key.
        return std::to_string(s->i);
      case Scalar::Kind::kUint:
        return std::to_string(s->u);
      case Scalar::Kind::kFloat:
        if (std::isnan(s->f)) return std::string(".nan");
        if (std::isinf(s->f)) return std::string(s->f > 0 ? ".inf" : "-.inf");
        return FormatFloatGeneral(s->f, 64);
      case Scalar::Kind::kString:
      case Scalar::Kind::kMerge:
        return k.value;
    }
    return std::nullopt;
  }

  // Keeps one entry per key text. For {a: 1, b: 2, a: 3} the second a finds position 0 and
  // overwrites the value at position 1, leaving {a: 3, b: 2}. Merge keys and keys without a text
  // form are kept as they are.
  void FoldRepeatedKeys(int id) {
    YNode& n = node(id);
    std::unordered_map<std::string, size_t> first;  // key text -> position of its key in items
    std::vector<Ref> kept;
    kept.reserve(n.items.size());
    for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
      const YNode& k = node(n.items[i].id);
      if (!IsMergeKey(k)) {
        if (std::optional<std::string> text = KeyText(k)) {
          auto [it, fresh] = first.emplace(std::move(*text), kept.size());
          if (!fresh) {
            kept[it->second + 1] = n.items[i + 1];  // the last value wins, at the first key's place
            continue;
          }
        }
      }
      kept.push_back(n.items[i]);
      kept.push_back(n.items[i + 1]);
    }
    n.items = std::move(kept);
  }

  // Settles a scalar's type from its tag, or from its text when it has none. A returned string has
  // no text of its own unless it is binary, so the caller takes it from the node.
  Result<Scalar> ResolveNode(const YNode& n) {
    const std::string& tag = n.tag;
    if (tag == "?" || tag.empty()) return ResolvePlain(n.value);
    Scalar str;
    if (tag == "!" || !tag.starts_with(kTagPrefix)) return str;  // quoted, or a tag of the application's own
    const std::string_view kind = std::string_view(tag).substr(kTagPrefix.size());
    // Without this, "!!str 12" would be resolved by its text and come out as a number.
    if (kind == "str" || kind == "timestamp" || kind == "merge") return str;
    if (kind == "binary") {
      std::string bytes;
      if (!DecodeBase64(n.value, &bytes)) {
        return Unexpected(ostrel::Errorf("yaml: line %d: !!binary value contains invalid base64 data", n.line));
      }
      str.binary = true;
      str.bytes = std::move(bytes);
      return str;
    }
    // An explicit tag checks the type the text has by itself: "!!int 0x1F" is 31, while "!!int
    // abc" resolves to a string and is an error.
    Scalar r = ResolvePlain(n.value);
    const bool ok = (kind == "null" && r.kind == Scalar::Kind::kNull) ||
                    (kind == "bool" && r.kind == Scalar::Kind::kBool) ||
                    (kind == "int" && (r.kind == Scalar::Kind::kInt || r.kind == Scalar::Kind::kUint)) ||
                    (kind == "float" &&
                     (r.kind == Scalar::Kind::kFloat || r.kind == Scalar::Kind::kInt || r.kind == Scalar::Kind::kUint));
    // Other tags of the standard prefix on a scalar leave it a string, so this comes before the
    // error below.
    if (kind != "null" && kind != "bool" && kind != "int" && kind != "float") return str;
    if (!ok) {
      return Unexpected(ostrel::Errorf("yaml: line %d: cannot decode %q as !!%s", n.line, n.value, kind));
    }
    // Integers are accepted as floats and converted, which rounds those beyond 53 bits of
    // precision.
    if (kind == "float" && r.kind == Scalar::Kind::kInt) {
      r.kind = Scalar::Kind::kFloat;
      r.f = static_cast<double>(r.i);
    } else if (kind == "float" && r.kind == Scalar::Kind::kUint) {
      r.kind = Scalar::Kind::kFloat;
      r.f = static_cast<double>(r.u);
    }
    return r;
  }

  Status CheckText(const std::string& s, int line) {
    if (!IsValidUTF8(s)) return Unexpected(ostrel::Errorf("yaml: line %d: invalid UTF-8 in string", line));
    return OkStatus();
  }

  Status ConvertScalar(const YNode& n, Native* out) {
    OSTREL_ASSIGN_OR_RETURN(Scalar s, ResolveNode(n));
    switch (s.kind) {
      case Scalar::Kind::kNull:
        *out = Native();
        return OkStatus();
      case Scalar::Kind::kBool:
        *out = Native::Bool(s.b);
        return OkStatus();
      case Scalar::Kind::kInt:
        *out = Native::Number(std::to_string(s.i));
        return OkStatus();
      case Scalar::Kind::kUint:
        *out = Native::Number(std::to_string(s.u));
        return OkStatus();
      case Scalar::Kind::kFloat:
        // JSON has no form for these, so they fail as values; KeyText still accepts them as
        // mapping keys.
        if (std::isnan(s.f) || std::isinf(s.f)) {
          return Unexpected(ostrel::Errorf("json: unsupported value: %s", FormatFloatGeneral(s.f, 64)));
        }
        *out = Native::Number(FormatFloatJSON(s.f, 64));
        return OkStatus();
      case Scalar::Kind::kString:
      case Scalar::Kind::kMerge: {
        std::string text = s.binary ? std::move(s.bytes) : n.value;
        // Checked after base64 decoding, so a !!binary value whose bytes are not UTF-8 is an error
        // too.
        OSTREL_RETURN_IF_ERROR(CheckText(text, n.line));
        *out = Native::String(std::move(text));
        return OkStatus();
      }
    }
    return OkStatus();
  }

  // The literal form of a node in error messages (bounded in depth and length).
  void Describe(const Ref& ref, int depth, std::string& out) {
    // Tested on entry only: one long scalar can still pass the limit, and the brackets already
    // open are closed after it.
    if (out.size() > 200) return;
    const YNode& n = node(ref.id);
    switch (n.kind) {
      case YNode::Kind::kNull:
        out += "<nil>";
        return;
      case YNode::Kind::kScalar: {
        Result<Scalar> s = ResolveNode(n);
        if (s.has_value() && s->kind == Scalar::Kind::kNull) {
          out += "<nil>";
        } else if (s.has_value() && s->kind != Scalar::Kind::kString && s->kind != Scalar::Kind::kMerge) {
          out += n.value;
        } else {
          ostrel::AppendQuoted(out, n.value);
        }
        return;
      }
      case YNode::Kind::kSeq:
      case YNode::Kind::kMap: {
        const bool map = n.kind == YNode::Kind::kMap;
        out += map ? "map{" : "list{";
        if (depth > 8) {
          out += "...}";
          return;
        }
        for (size_t i = 0; i < n.items.size(); ++i) {
          // Odd positions in a mapping are values: {a: [1, x]} is written as map{"a":list{1,
          // "x"}}.
          if (i > 0) out += map && i % 2 == 1 ? ":" : ", ";
          Describe(n.items[i], depth + 1, out);
        }
        out += '}';
        return;
      }
    }
  }

  std::string_view KindName(const YNode& n) {
    switch (n.kind) {
      case YNode::Kind::kNull:
        return "null";
      case YNode::Kind::kSeq:
        return "list";
      case YNode::Kind::kMap:
        return "map";
      case YNode::Kind::kScalar:
        break;
    }
    Result<Scalar> s = ResolveNode(n);
    // A scalar that fails to resolve is named "scalar" too, so reporting one error does not raise
    // another.
    return s.has_value() && s->kind == Scalar::Kind::kNull ? "null" : "scalar";
  }

  // Fills map in two passes, the mapping's own keys and then its merges. As TryInsert refuses a
  // key already present, own keys win even when they stand after the merge: {<<: [{a: 2, b: 3},
  // {b: 4}], a: 1} gives a = 1 and b = 3.
  Status ConvertMapping(int id, int depth, bool in_alias, NativeMap* map) {
    const YNode& n = node(id);
    std::vector<Ref> merges;
    for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
      const Ref key = n.items[i];
      const Ref value = n.items[i + 1];
      const YNode& k = node(key.id);
      if (IsMergeKey(k)) {
        // Put off until all of the mapping's own keys are in.
        merges.push_back(value);
        continue;
      }
      std::optional<std::string> text = KeyText(k);
      if (!text.has_value()) {
        std::string key_text, value_text;
        Describe(key, 0, key_text);
        Describe(value, 0, value_text);
        return Unexpected(
            ostrel::Errorf("unsupported map key of type: %s, key: %s, value: %s", KindName(k), key_text, value_text));
      }
      OSTREL_RETURN_IF_ERROR(CheckText(*text, k.line));
      // The slot is filled at once, before the next insertion into this map could move it.
      Native* slot = map->TryInsert(std::move(*text));
      if (slot == nullptr) continue;  // two keys with one text form that folding left apart
      OSTREL_RETURN_IF_ERROR(Convert(value, depth + 1, in_alias, slot));
    }
    for (const Ref& merge : merges) {
      std::vector<Ref> sources;
      if (node(merge.id).kind == YNode::Kind::kSeq) {
        for (const Ref& s : node(merge.id).items) sources.push_back(Ref{s.id, s.alias || merge.alias});
      } else {
        sources.push_back(merge);
      }
      // Keys already present win: the mapping's own keys, then earlier sources over later ones.
      for (const Ref& source : sources) {
        // The list of sources is opened one level deep only, so a list within it is an error, as
        // is a null.
        if (node(source.id).kind != YNode::Kind::kMap) {
          return Unexpected(ostrel::Errorf("yaml: line %d: map merge requires map or sequence of maps as the value",
                                           node(source.id).line));
        }
        // Convert counts each value it is called for, but sources reach ConvertMapping directly
        // and must be counted here.
        OSTREL_RETURN_IF_ERROR(Count(in_alias || source.alias));
        if (depth + 1 >= kMaxNestingDepth) return TooDeep();
        NativeMap from;
        // The source goes into a map of its own, where its own keys and merges are settled by the
        // same rules before any of them meets this mapping's keys.
        OSTREL_RETURN_IF_ERROR(ConvertMapping(source.id, depth + 1, in_alias || source.alias, &from));
        for (size_t i = 0; i < from.size(); ++i) {
          if (Native* slot = map->TryInsert(std::string(from.entry(i).key))) *slot = std::move(from.value_at(i));
        }
      }
    }
    return OkStatus();
  }

  std::vector<YNode>& nodes_;
  int64_t decoded_ = 0;
  int64_t aliased_ = 0;
};

Error ParserError(const YAML::Exception& e) {
  // Errors without a position carry a null mark, whose line and column would mean nothing.
  if (!e.mark.is_null()) {
    return ostrel::Errorf("yaml: line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg);
  }
  return ostrel::Errorf("yaml: %s", e.msg);
}

// Lines that start or end a document: "---" or "..." at the start of a line, alone or followed by
// white space.
size_t CountDocumentMarkers(std::string_view data) {
  size_t count = 0;
  size_t i = 0;
  while (i < data.size()) {
    const std::string_view line = data.substr(i, data.find('\n', i) - i);
    // The fourth character is read only when the line is longer than three, and "----" does not
    // count. Accepting '\r' covers files with CRLF line ends.
    if ((line.starts_with("---") || line.starts_with("...")) &&
        (line.size() == 3 || line[3] == ' ' || line[3] == '\t' || line[3] == '\r')) {
      ++count;
    }
    const size_t nl = data.find('\n', i);
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return count;
}

// Converts the first document and only checks the syntax of the others. The output is set to null
// at the start and replaced at the end, so it stays null on failure or when there is no document.
Status DecodeYAML(std::string_view data, Native* out) {
  *out = Native();
  std::istringstream in{std::string(data)};
  TreeBuilder tree;
  try {
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(tree)) return OkStatus();  // no document: null
    // Every later document must still parse, so a syntax error anywhere in the text fails the
    // whole call.
    NullHandler rest;
    size_t documents = 1;
    while (parser.HandleNextDocument(rest)) ++documents;
    // The parser also starts a new document where one value simply follows another ("{}{}"); a
    // document after the first needs a marker line before it.
    if (documents > 1 + CountDocumentMarkers(data)) {
      // For "{}{}" there are two documents and no marker, so 2 > 1 fails; "a", "---", "b" on three
      // lines has one marker and passes.
      return Unexpected(Error("yaml: did not find expected <document start>"));
    }
  } catch (const BuildFailure& f) {
    return Unexpected(f.error);
  } catch (const YAML::DeepRecursion& e) {
    // DeepRecursion derives from YAML::Exception, so its handler has to stand before the general
    // one, or the limit error would turn into a plain parser error.
    return Unexpected(NewLimitError(
        ostrel::Format("yaml: line %d, column %d: exceeded max depth", e.mark.line + 1, e.mark.column + 1)));
  } catch (const YAML::Exception& e) {
    return Unexpected(ParserError(e));
  } catch (const std::exception& e) {
    return Unexpected(ostrel::Errorf("yaml: %s", e.what()));
  }
  if (tree.root < 0) return OkStatus();
  Converter conv(tree.nodes);
  OSTREL_RETURN_IF_ERROR(conv.Normalise(tree.root, 0));
  Native value;
  OSTREL_RETURN_IF_ERROR(conv.Convert(Ref{tree.root, false}, 0, false, &value));
  *out = std::move(value);
  return OkStatus();
}

// Tells text that is not JSON, or that ends too early, from errors that a second reading as YAML
// should not hide.
bool IsSyntaxFailure(const Error& err) {
  return ostrel::As<JSONSyntaxError>(err) != nullptr || ostrel::Is(err, ErrEOF()) ||
         ostrel::Is(err, ErrUnexpectedEOF());
}

}  // namespace

// JSON is tried first. A non-syntax failure is returned as it is, and only a syntax failure starts
// the YAML reading, from the beginning of the text.
Status Unmarshal(std::string_view data, Native* out) {
  // A UTF-8 byte order mark is dropped here, so neither reader sees it.
  if (data.size() >= 3 && std::memcmp(data.data(), "\xEF\xBB\xBF", 3) == 0) data.remove_prefix(3);
  Status st = UnmarshalJSON(data, out);
  if (st.has_value() || !IsSyntaxFailure(st.error())) return st;
  return DecodeYAML(data, out);
}

}  // namespace pexo::util
