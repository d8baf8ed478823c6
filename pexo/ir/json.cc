/*
 * Converts the IR to JSON text and back, with paired writer and reader functions for the node
 * types. Writers append to one shared string and cannot report failure; readers walk a parsed
 * Native tree and return the first error they meet. Statement fields go through each type's Fields
 * function, which calls MemberWriter or MemberReader once per field, so both directions follow the
 * same field list. MakeNumberRefStmt is handled apart in both directions. A reader that fails may
 * leave its target partly filled, as there is no rollback.
 */
#include "pexo/ir/json.h"

#include <charconv>
#include <limits>
#include <type_traits>

#include "internal/core/error.h"
#include "internal/core/text.h"
#include "pexo/types/types.h"
#include "pexo/util/helpers.h"
#include "pexo/util/json.h"
#include "pexo/util/json_string.h"
#include "pexo/util/native.h"

namespace pexo::ir {

namespace {

using ostrel::Status;
using util::Native;
using util::NativeMap;

// Writing.

void Str(std::string& out, std::string_view s) { util::AppendJSONString(out, s); }
void Int(std::string& out, int64_t v) { util::AppendInt(out, v); }

// Declared ahead because the calls are recursive: a block writes its statements, and a statement
// may hold further blocks, which MemberWriter hands back to WriteBlock.
void WriteBlock(std::string& out, const Block* b);
void WriteStmt(std::string& out, const Stmt& s);

// The type tag is what ReadOperand uses to pick the variant alternative, so it must match a name
// that NewVal accepts. Local(4) becomes {"type":"local","value":4}.
void WriteOperand(std::string& out, const Operand& o) {
  out += "{\"type\":";
  Str(out, typeHint(o.Value));
  out += ",\"value\":";
  if (const auto* b = std::get_if<Bool>(&o.Value)) {
    out += b->V ? "true" : "false";
  } else if (const auto* l = std::get_if<Local>(&o.Value)) {
    Int(out, l->V);
  } else {
    // The last branch takes for granted that the value is a StringIndex. A further alternative in
    // the variant would make std::get throw here until it gets its own branch.
    Int(out, std::get<StringIndex>(o.Value).V);
  }
  out += '}';
}

// Writes the members without braces, so that a statement can place them inside its own object. The
// five numbers are the whole of it: the text and the file name of the location are not written,
// and so do not survive a round trip. There is no comma at either end; the caller supplies what is
// needed.
void WriteLocationMembers(std::string& out, const Location& l) {
  out += "\"file\":";
  Int(out, l.File);
  out += ",\"col\":";
  Int(out, l.Col);
  out += ",\"row\":";
  Int(out, l.Row);
  out += ",\"end_col\":";
  Int(out, l.EndCol);
  out += ",\"end_row\":";
  Int(out, l.EndRow);
}

void WriteLocation(std::string& out, const Location& l) {
  out += '{';
  WriteLocationMembers(out, l);
  out += '}';
}

// Writes the members of a statement, field by field, as `"name":value,`.
struct MemberWriter {
  // The caller's output string, held by reference. Every member written to it ends in a comma,
  // which is valid JSON only because WriteStmt adds the location members afterwards.
  std::string& out;

  // Keys are the field names in lower case, so a field named "Target" becomes "target".
  // MemberReader::Find lowers the name the same way; the two must stay in step.
  void Name(std::string_view field) {
    Str(out, ostrel::ASCIILower(field));
    out += ':';
  }
  void operator()(std::string_view n, const Local& l) {
    Name(n);
    Int(out, l.V);
    out += ',';
  }
  void operator()(std::string_view n, const Operand& o) {
    Name(n);
    WriteOperand(out, o);
    out += ',';
  }
  void operator()(std::string_view n, const std::vector<Operand>& ops) {
    Name(n);
    out += '[';
    for (size_t i = 0; i < ops.size(); ++i) {
      if (i > 0) out += ',';
      WriteOperand(out, ops[i]);
    }
    out += "],";
  }
  // Locals are written as bare numbers, without the type tag that operands carry, since the field
  // itself fixes their type.
  void operator()(std::string_view n, const std::vector<Local>& locals) {
    Name(n);
    out += '[';
    for (size_t i = 0; i < locals.size(); ++i) {
      if (i > 0) out += ',';
      Int(out, locals[i].V);
    }
    out += "],";
  }
  void operator()(std::string_view n, const std::vector<int64_t>& ints) {
    Name(n);
    out += '[';
    for (size_t i = 0; i < ints.size(); ++i) {
      if (i > 0) out += ',';
      Int(out, ints[i]);
    }
    out += "],";
  }
  // A null pointer is written as null, which the reader turns back into a null pointer for a
  // single block.
  void operator()(std::string_view n, const BlockPtr& b) {
    Name(n);
    WriteBlock(out, b.get());
    out += ',';
  }
  void operator()(std::string_view n, const std::vector<BlockPtr>& blocks) {
    Name(n);
    out += '[';
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (i > 0) out += ',';
      WriteBlock(out, blocks[i].get());
    }
    out += "],";
  }
  void operator()(std::string_view n, const std::string& s) {
    Name(n);
    Str(out, s);
    out += ',';
  }
  // Takes the integer fields of any width, widened to int64_t for output. The reader has separate
  // overloads for int64_t, int32_t and uint32_t, so a field of another integer type needs a new
  // overload there as well.
  template <class I>
  requires std::is_integral_v<I>
  void operator()(std::string_view n, const I& v) {
    Name(n);
    Int(out, static_cast<int64_t>(v));
    out += ',';
  }
};

// The object holds no kind of its own; WriteBlock adds it in a wrapper around the statement.
// Ordinary statements put their fields first and the location last.
void WriteStmt(std::string& out, const Stmt& s) {
  out += '{';
  if (const auto* num = s.As<MakeNumberRefStmt>()) {
    // This kind carries its location first and its index under two names.
    WriteLocationMembers(out, s.GetLocation());
    out += ",\"index\":";
    Int(out, num->Index);
    out += ",\"Index\":";
    Int(out, num->Index);
    out += ",\"target\":";
    Int(out, num->Target.V);
    out += '}';
    return;
  }
  MemberWriter w{out};
  // VisitStmt recovers the concrete type, whose static Fields function then calls the writer with
  // the name and value of the fields. Overload resolution on the value picks the JSON form.
  VisitStmt(s, [&](const auto& st) { std::remove_cvref_t<decltype(st)>::Fields(st, w); });
  // No separator is needed. The last field has left a comma behind, and a statement without fields
  // has just opened its brace.
  WriteLocationMembers(out, s.GetLocation());
  out += '}';
}

// Each statement is wrapped as {"type":...,"stmt":...} because the reader must know the kind
// before it can create the object to fill. The block may be null, but the statement pointers
// inside it are dereferenced and must not be.
void WriteBlock(std::string& out, const Block* b) {
  if (b == nullptr) {
    out += "null";
    return;
  }
  out += "{\"stmts\":[";
  for (size_t i = 0; i < b->Stmts.size(); ++i) {
    if (i > 0) out += ',';
    const Stmt& s = *b->Stmts[i];
    out += "{\"type\":";
    Str(out, StmtKindName(s.kind()));
    out += ",\"stmt\":";
    WriteStmt(out, s);
    out += '}';
  }
  out += "]}";
}

void WriteBlocks(std::string& out, const std::vector<BlockPtr>& blocks) {
  out += '[';
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += ',';
    WriteBlock(out, blocks[i].get());
  }
  out += ']';
}

void WriteStringConsts(std::string& out, const std::vector<StringConst>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"value\":";
    Str(out, list[i].Value);
    out += '}';
  }
  out += ']';
}

// Empty lists are left out, so a Static with nothing in it becomes {}. On reading, an absent list
// leaves the field alone, which for a new Static gives the same empty list.
void WriteStatic(std::string& out, const Static& s) {
  out += '{';
  bool first = true;
  // Puts a comma before every member except the first one actually written. With only files
  // present the result is {"files":[...]}, with no leading comma, whichever members were skipped
  // before it.
  auto sep = [&] {
    if (!first) out += ',';
    first = false;
  };
  if (!s.Strings.empty()) {
    sep();
    out += "\"strings\":";
    WriteStringConsts(out, s.Strings);
  }
  if (!s.BuiltinFuncs.empty()) {
    sep();
    out += "\"builtin_funcs\":[";
    for (size_t i = 0; i < s.BuiltinFuncs.size(); ++i) {
      if (i > 0) out += ',';
      const BuiltinFunc& b = s.BuiltinFuncs[i];
      out += "{\"name\":";
      Str(out, b.Name);
      out += ",\"decl\":";
      // A declaration that is absent and one whose MarshalJSON fails both come out as null.
      // ReadStatic takes null to mean that there is no declaration.
      ostrel::Result<std::string> decl = b.Decl ? b.Decl->MarshalJSON() : ostrel::Result<std::string>("null");
      out += decl ? *decl : "null";
      out += '}';
    }
    out += ']';
  }
  if (!s.Files.empty()) {
    sep();
    out += "\"files\":";
    WriteStringConsts(out, s.Files);
  }
  out += '}';
}

void WritePlan(std::string& out, const Plan& p) {
  out += "{\"name\":";
  Str(out, p.Name);
  out += ",\"blocks\":";
  WriteBlocks(out, p.Blocks);
  out += '}';
}

// The list sits inside an object of its own, so within a policy the key appears twice:
// {"plans":{"plans":[...]}}. ReadPlans expects the same nesting, and functions follow the same
// pattern.
void WritePlans(std::string& out, const Plans& p) {
  out += "{\"plans\":[";
  for (size_t i = 0; i < p.size(); ++i) {
    if (i > 0) out += ',';
    WritePlan(out, *p[i]);
  }
  out += "]}";
}

// Parameters and the return local are bare numbers, for example "params":[0,1]. Name, params,
// return and blocks are always written, even when empty; the path is left out when it has no
// parts.
void WriteFunc(std::string& out, const Func& f) {
  out += "{\"name\":";
  Str(out, f.Name);
  out += ",\"params\":[";
  for (size_t i = 0; i < f.Params.size(); ++i) {
    if (i > 0) out += ',';
    Int(out, f.Params[i].V);
  }
  out += "],\"return\":";
  Int(out, f.Return.V);
  out += ",\"blocks\":";
  WriteBlocks(out, f.Blocks);
  if (!f.Path.empty()) {
    out += ",\"path\":[";
    for (size_t i = 0; i < f.Path.size(); ++i) {
      if (i > 0) out += ',';
      Str(out, f.Path[i]);
    }
    out += ']';
  }
  out += '}';
}

void WriteFuncs(std::string& out, const Funcs& f) {
  out += "{\"funcs\":[";
  for (size_t i = 0; i < f.size(); ++i) {
    if (i > 0) out += ',';
    WriteFunc(out, *f[i]);
  }
  out += "]}";
}

// Here a missing location is written as an explicit null instead of being left out, so both keys
// are always present.
void WriteUnplanned(std::string& out, const UnplannedRule& r) {
  out += "{\"path\":";
  Str(out, r.Path);
  out += ",\"location\":";
  if (r.Location) {
    WriteLocation(out, *r.Location);
  } else {
    out += "null";
  }
  out += '}';
}

// A section that is not set is omitted, while one that is set but empty still appears, for example
// as "static":{}. That keeps the two states apart on a round trip. The unplanned rules have no
// such distinction: an empty list is simply left out.
void WritePolicy(std::string& out, const Policy& p) {
  out += '{';
  bool first = true;
  auto sep = [&] {
    if (!first) out += ',';
    first = false;
  };
  if (p.Static) {
    sep();
    out += "\"static\":";
    WriteStatic(out, *p.Static);
  }
  if (p.Plans) {
    sep();
    out += "\"plans\":";
    WritePlans(out, *p.Plans);
  }
  if (p.Funcs) {
    sep();
    out += "\"funcs\":";
    WriteFuncs(out, *p.Funcs);
  }
  if (!p.UnplannedRules.empty()) {
    sep();
    out += "\"unplanned_rules\":[";
    for (size_t i = 0; i < p.UnplannedRules.size(); ++i) {
      if (i > 0) out += ',';
      WriteUnplanned(out, p.UnplannedRules[i]);
    }
    out += ']';
  }
  out += '}';
}

// Reading.

std::string_view JSONKind(const Native& v) {
  // These are JSON's own words, for use in error messages, so a list is called an array and a map
  // an object. Kinds outside the six listed fall back to "value".
  switch (v.kind()) {
    case Native::Kind::kNull:
      return "null";
    case Native::Kind::kBool:
      return "bool";
    case Native::Kind::kNumber:
      return "number";
    case Native::Kind::kString:
      return "string";
    case Native::Kind::kList:
      return "array";
    case Native::Kind::kMap:
      return "object";
    default:
      return "value";
  }
}

// A number is named together with its text, so that 1.5 given for an integer shows up as "number
// 1.5". For other kinds the name of the kind has to do.
ostrel::Error Mismatch(const Native& v, std::string_view member, std::string_view type) {
  std::string what(JSONKind(v));
  if (v.is_number()) what += " " + v.text();
  return ostrel::Errorf("json: cannot unmarshal %s into %q of type %s", what, member, type);
}

// The integer a JSON number holds, within [lo, hi]; a fraction, an exponent or a value out of range
// fails like a member of the wrong type.
template <class I>
Status ReadInt(const Native& v, std::string_view member, std::string_view type, I* out) {
  if (v.is_null()) return ostrel::OkStatus();  // null leaves the field as it is
  if (!v.is_number()) return ostrel::Unexpected(Mismatch(v, member, type));
  const std::string& t = v.text();
  // Parsed into a local first, so that a failure leaves *out untouched.
  I value{};
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // from_chars stops at the first character it cannot use, so a success alone proves little: "1.5"
  // yields 1 and leaves ".5", and "1e3" yields 1 and leaves "e3". The comparison with the end of
  // the text rejects both. The limits come from I: 2147483648 fails for int32_t, and -1 fails for
  // uint32_t, as from_chars takes no minus sign for unsigned types.
  if (ec != std::errc() || end != t.data() + t.size()) return ostrel::Unexpected(Mismatch(v, member, type));
  *out = value;
  return ostrel::OkStatus();
}

// Follows the same rule for null as ReadInt: it succeeds and keeps what the field already holds.
// Callers that want a default for null must therefore pass in a fresh string.
Status ReadString(const Native& v, std::string_view member, std::string* out) {
  if (v.is_null()) return ostrel::OkStatus();
  if (!v.is_string()) return ostrel::Unexpected(Mismatch(v, member, "string"));
  *out = v.text();
  return ostrel::OkStatus();
}

// The members of an object; nullptr for null. Anything else fails.
ostrel::Result<const NativeMap*> ReadObject(const Native& v, std::string_view member, std::string_view type) {
  // This is a success that carries a null pointer. Callers have to check for nullptr as well as
  // for an error before they use the map.
  if (v.is_null()) return static_cast<const NativeMap*>(nullptr);
  if (!v.is_map()) return ostrel::Unexpected(Mismatch(v, member, type));
  return v.map();
}

// The elements of an array; nullptr for null (an empty list). Anything else fails.
ostrel::Result<const util::NativeList*> ReadArray(const Native& v, std::string_view member, std::string_view type) {
  if (v.is_null()) return static_cast<const util::NativeList*>(nullptr);
  if (!v.is_list()) return ostrel::Unexpected(Mismatch(v, member, type));
  return v.list();
}

// Needed ahead of MemberReader, whose block overloads call back into ReadBlock, which in turn
// reads statements.
Status ReadBlock(const Native& v, Block* b);
Status ReadStmt(const Native& v, Stmt* s);

// Unlike most readers here, this one rejects null: with no object there is no value, so one of the
// two checks after the lookup fails. The type is settled before the value is looked at, because it
// decides how the value must be read.
Status ReadOperand(const Native& v, Operand* o) {
  OSTREL_ASSIGN_OR_RETURN(const NativeMap* m, ReadObject(v, "operand", "Operand"));
  std::string type;
  const Native* value = nullptr;
  if (m != nullptr) {
    if (const Native* t = m->FindField("type")) OSTREL_RETURN_IF_ERROR(ReadString(*t, "type", &type));
    value = m->FindField("value");
  }
  std::optional<Val> val = NewVal(type);
  if (!val) return ostrel::Unexpected(ostrel::Errorf("unrecognized value type %q", type));
  // A missing value is an error, but an explicit null is accepted and leaves the value that NewVal
  // created.
  if (value == nullptr) return ostrel::Unexpected(ostrel::Errorf("json: operand of type %q has no \"value\"", type));
  if (auto* b = std::get_if<Bool>(&*val)) {
    if (!value->is_null() && value->kind() != Native::Kind::kBool) {
      return ostrel::Unexpected(Mismatch(*value, "value", "bool"));
    }
    if (!value->is_null()) b->V = value->bool_value();
  } else if (auto* l = std::get_if<Local>(&*val)) {
    OSTREL_RETURN_IF_ERROR(ReadInt(*value, "value", "int64", &l->V));
  } else {
    OSTREL_RETURN_IF_ERROR(ReadInt(*value, "value", "int64", &std::get<StringIndex>(*val).V));
  }
  // Assigned last, so an operand that fails to read keeps its old value.
  o->Value = *val;
  return ostrel::OkStatus();
}

// Reads the members of a statement object into its fields.
struct MemberReader {
  // Borrowed from the caller's parsed tree, which has to outlive the reader.
  const NativeMap& m;
  // The first error stays here. The field callbacks return nothing and so cannot stop the visit
  // themselves; the caller must look at st once the visit is over.
  Status st;

  // Returns nullptr both for an absent member and after an earlier error, so the remaining fields
  // are passed over and the first error is not overwritten. The lowered name is handed back
  // through the second argument for use in error messages.
  const Native* Find(std::string_view field, std::string& name) {
    name = ostrel::ASCIILower(field);
    return st ? m.FindField(name) : nullptr;
  }
  void operator()(std::string_view n, Local& l) {
    std::string name;
    if (const Native* v = Find(n, name)) st = ReadInt(*v, name, "int64", &l.V);
  }
  void operator()(std::string_view n, Operand& o) {
    std::string name;
    if (const Native* v = Find(n, name)) st = ReadOperand(*v, &o);
  }
  // An absent member leaves the vector alone, null empties it, and an array replaces it. The type
  // check comes before clear(), so a value of the wrong kind does not cost the old contents.
  void operator()(std::string_view n, std::vector<Operand>& ops) {
    std::string name;
    const Native* v = Find(n, name);
    if (v == nullptr) return;
    auto list = ReadArray(*v, name, "[]Operand");
    if (!list) {
      st = ostrel::Unexpected(list.error());
      return;
    }
    ops.clear();
    if (*list == nullptr) return;
    ops.resize((*list)->size());
    // Stops at the first bad element. The vector already has its full size by then, so the
    // elements after the failure are left as defaults.
    for (size_t i = 0; i < ops.size() && st; ++i) st = ReadOperand((**list)[i], &ops[i]);
  }
  void operator()(std::string_view n, std::vector<Local>& locals) {
    std::string name;
    const Native* v = Find(n, name);
    if (v == nullptr) return;
    auto list = ReadArray(*v, name, "[]Local");
    if (!list) {
      st = ostrel::Unexpected(list.error());
      return;
    }
    locals.clear();
    if (*list == nullptr) return;
    locals.resize((*list)->size());
    // A null element succeeds and keeps the default that resize() created, so the positions of the
    // later elements do not shift.
    for (size_t i = 0; i < locals.size() && st; ++i) st = ReadInt((**list)[i], name, "int64", &locals[i].V);
  }
  void operator()(std::string_view n, std::vector<int64_t>& ints) {
    std::string name;
    const Native* v = Find(n, name);
    if (v == nullptr) return;
    auto list = ReadArray(*v, name, "[]int64");
    if (!list) {
      st = ostrel::Unexpected(list.error());
      return;
    }
    ints.clear();
    if (*list == nullptr) return;
    ints.resize((*list)->size());
    for (size_t i = 0; i < ints.size() && st; ++i) st = ReadInt((**list)[i], name, "int64", &ints[i]);
  }
  // Null clears the pointer. Otherwise the block is built on the side and moved in only if it was
  // read in full, so a failure keeps the old block.
  void operator()(std::string_view n, BlockPtr& b) {
    std::string name;
    const Native* v = Find(n, name);
    if (v == nullptr) return;
    if (v->is_null()) {
      b.reset();
      return;
    }
    auto block = std::make_unique<Block>();
    st = ReadBlock(*v, block.get());
    if (st) b = std::move(block);
  }
  // A null entry turns into an empty block, not a null pointer, because ReadBlock accepts null. On
  // a failure, the blocks read before the bad one stay in the vector.
  void operator()(std::string_view n, std::vector<BlockPtr>& blocks) {
    std::string name;
    const Native* v = Find(n, name);
    if (v == nullptr) return;
    auto list = ReadArray(*v, name, "[]Block");
    if (!list) {
      st = ostrel::Unexpected(list.error());
      return;
    }
    blocks.clear();
    if (*list == nullptr) return;
    for (const Native& e : **list) {
      auto block = std::make_unique<Block>();
      st = ReadBlock(e, block.get());
      if (!st) return;
      blocks.push_back(std::move(block));
    }
  }
  void operator()(std::string_view n, std::string& s) {
    std::string name;
    if (const Native* v = Find(n, name)) st = ReadString(*v, name, &s);
  }
  void operator()(std::string_view n, int64_t& i) {
    std::string name;
    if (const Native* v = Find(n, name)) st = ReadInt(*v, name, "int64", &i);
  }
  // ReadInt takes its range from the type of the field, so each width needs its own overload;
  // reading through int64_t and narrowing afterwards would let large values wrap.
  void operator()(std::string_view n, int32_t& i) {
    std::string name;
    if (const Native* v = Find(n, name)) st = ReadInt(*v, name, "int32", &i);
  }
  void operator()(std::string_view n, uint32_t& i) {
    std::string name;
    if (const Native* v = Find(n, name)) st = ReadInt(*v, name, "uint32", &i);
  }
};

// Reads the same five numbers that WriteLocationMembers writes. The end position is taken as
// given, not worked out from the text, which the JSON does not contain. Absent members keep their
// value.
Status ReadLocationMembers(const NativeMap& m, Location* l) {
  const struct {
    std::string_view name;
    int64_t* field;
  } members[] = {
      {"file", &l->File}, {"col", &l->Col}, {"row", &l->Row}, {"end_col", &l->EndCol}, {"end_row", &l->EndRow}};
  for (const auto& mem : members) {
    if (const Native* v = m.FindField(mem.name)) OSTREL_RETURN_IF_ERROR(ReadInt(*v, mem.name, "int64", mem.field));
  }
  return ostrel::OkStatus();
}

// The statement must already have the right kind, since the object itself does not name one.
// Fields and location are looked up in the same JSON object, and unknown members are ignored.
Status ReadStmt(const Native& v, Stmt* s) {
  OSTREL_ASSIGN_OR_RETURN(const NativeMap* m, ReadObject(v, "stmt", StmtKindName(s->kind())));
  if (m == nullptr) return ostrel::OkStatus();  // null: the empty statement
  if (auto* num = s->As<MakeNumberRefStmt>()) {
    // "index" wins over "Index"; the case-insensitive fallback of the other members does not apply.
    const Native* index = m->Find("index");
    if (index == nullptr) index = m->Find("Index");
    if (index != nullptr) OSTREL_RETURN_IF_ERROR(ReadInt(*index, "index", "int64", &num->Index));
    if (const Native* t = m->FindField("target"))
      OSTREL_RETURN_IF_ERROR(ReadInt(*t, "target", "int64", &num->Target.V));
  } else {
    MemberReader r{*m, ostrel::OkStatus()};
    VisitStmt(*s, [&](auto& st) { std::remove_cvref_t<decltype(st)>::Fields(st, r); });
    // Has to come after the visit and before the location: this is where an error kept by the
    // reader becomes a return value.
    OSTREL_RETURN_IF_ERROR(r.st);
  }
  return ReadLocationMembers(*m, &s->GetLocation());
}

// Old statements are dropped once the value is known to be an object or null. Null, an object
// without "stmts" and "stmts":null all give an empty block. If a later statement fails, those
// before it remain in the block.
Status ReadBlock(const Native& v, Block* b) {
  OSTREL_ASSIGN_OR_RETURN(const NativeMap* m, ReadObject(v, "block", "Block"));
  b->Stmts.clear();
  if (m == nullptr) return ostrel::OkStatus();
  const Native* stmts = m->FindField("stmts");
  if (stmts == nullptr) return ostrel::OkStatus();
  OSTREL_ASSIGN_OR_RETURN(const util::NativeList* list, ReadArray(*stmts, "stmts", "[]Stmt"));
  if (list == nullptr) return ostrel::OkStatus();
  b->Stmts.reserve(list->size());
  for (const Native& e : *list) {
    OSTREL_ASSIGN_OR_RETURN(const NativeMap* typed, ReadObject(e, "stmts", "typed statement"));
    std::string type;
    const Native* stmt = nullptr;
    if (typed != nullptr) {
      if (const Native* t = typed->FindField("type")) OSTREL_RETURN_IF_ERROR(ReadString(*t, "type", &type));
      stmt = typed->FindField("stmt");
    }
    // The kind has to be known before the body is read. As both come from a parsed map, "stmt" may
    // stand before "type" in the text.
    StmtPtr s = NewStmt(type);
    if (!s) return ostrel::Unexpected(ostrel::Errorf("unrecognized statement type %q", type));
    // Leaving "stmt" out is an error, while "stmt":null is accepted and gives a statement with its
    // default fields.
    if (stmt == nullptr) {
      return ostrel::Unexpected(ostrel::Errorf("json: statement of type %q has no \"stmt\"", type));
    }
    OSTREL_RETURN_IF_ERROR(ReadStmt(*stmt, s.get()));
    b->Stmts.push_back(std::move(s));
  }
  return ostrel::OkStatus();
}

// The counterpart of MemberReader's overload for lists of blocks, for plans and functions, which
// are read without a field visitor. A null entry gives an empty block here too.
Status ReadBlocks(const Native& v, std::string_view member, std::vector<BlockPtr>* out) {
  OSTREL_ASSIGN_OR_RETURN(const util::NativeList* list, ReadArray(v, member, "[]Block"));
  out->clear();
  if (list == nullptr) return ostrel::OkStatus();
  for (const Native& e : *list) {
    auto b = std::make_unique<Block>();
    OSTREL_RETURN_IF_ERROR(ReadBlock(e, b.get()));
    out->push_back(std::move(b));
  }
  return ostrel::OkStatus();
}

// A null entry, or one without "value", still adds an empty constant. Dropping it would move every
// later string down by one, and constants are referred to by index.
Status ReadStringConsts(const Native& v, std::string_view member, std::vector<StringConst>* out) {
  OSTREL_ASSIGN_OR_RETURN(const util::NativeList* list, ReadArray(v, member, "[]StringConst"));
  out->clear();
  if (list == nullptr) return ostrel::OkStatus();
  for (const Native& e : *list) {
    OSTREL_ASSIGN_OR_RETURN(const NativeMap* m, ReadObject(e, member, "StringConst"));
    StringConst c;
    if (m != nullptr) {
      if (const Native* val = m->FindField("value")) OSTREL_RETURN_IF_ERROR(ReadString(*val, "value", &c.Value));
    }
    out->push_back(std::move(c));
  }
  return ostrel::OkStatus();
}

// The type with the name and description the JSON object gives it, as the declarations of the
// catalogue name their arguments and results; the type reader itself reads bare types.
types::TypePtr Named(const Native& json, types::TypePtr t) {
  const NativeMap* m = json.map();
  const Native* name = m != nullptr ? m->Find("name") : nullptr;
  // Without a type to wrap, or without a name that is a string, the type goes back unchanged. A
  // description on its own is therefore ignored.
  if (t == nullptr || name == nullptr || name->kind() != Native::Kind::kString) return t;
  auto named = std::make_shared<types::NamedType>(name->text(), std::move(t));
  if (const Native* d = m->Find("description"); d != nullptr && d->kind() == Native::Kind::kString) {
    named->Description(d->text());
  }
  return named;
}

// A function declaration, with the names of its arguments and result kept.
ostrel::Result<std::shared_ptr<const types::Function>> ReadDecl(const Native& d) {
  // The function type reads itself from text, so the parsed tree is turned back into JSON first.
  // The names are then taken from the tree, and a second Function is built from the named types.
  OSTREL_ASSIGN_OR_RETURN(std::string text, util::MarshalJSON(d));
  auto bare = std::make_shared<types::Function>(std::vector<types::TypePtr>{}, nullptr, nullptr);
  OSTREL_RETURN_IF_ERROR(bare->UnmarshalJSON(text));
  const NativeMap* m = d.map();
  const Native* args = m != nullptr ? m->Find("args") : nullptr;
  std::vector<types::TypePtr> list = bare->NamedFuncArgs().Args;
  // Names are matched to types by position, which only makes sense when both lists have the same
  // length. Otherwise the arguments keep their bare types.
  if (args != nullptr && args->list() != nullptr && args->list()->size() == list.size()) {
    for (size_t i = 0; i < list.size(); ++i) list[i] = Named((*args->list())[i], list[i]);
  }
  types::TypePtr result = bare->NamedResult();
  // Named passes a null type through, so a declaration without a result or a variadic part needs
  // no extra check.
  if (const Native* r = m != nullptr ? m->Find("result") : nullptr) result = Named(*r, result);
  types::TypePtr variadic = bare->Variadic();
  if (const Native* v = m != nullptr ? m->Find("variadic") : nullptr) variadic = Named(*v, variadic);
  return std::make_shared<const types::Function>(std::move(list), std::move(result), std::move(variadic));
}

// Absent members keep what the target already holds, while a null list empties it. Read into a new
// Static when nothing old should remain.
Status ReadStatic(const Native& v, Static* s) {
  OSTREL_ASSIGN_OR_RETURN(const NativeMap* m, ReadObject(v, "static", "Static"));
  if (m == nullptr) return ostrel::OkStatus();
  if (const Native* e = m->FindField("strings")) OSTREL_RETURN_IF_ERROR(ReadStringConsts(*e, "strings", &s->Strings));
  if (const Native* e = m->FindField("builtin_funcs")) {
    OSTREL_ASSIGN_OR_RETURN(const util::NativeList* list, ReadArray(*e, "builtin_funcs", "[]BuiltinFunc"));
    s->BuiltinFuncs.clear();
    if (list != nullptr) {
      for (const Native& f : *list) {
        OSTREL_ASSIGN_OR_RETURN(const NativeMap* fm, ReadObject(f, "builtin_funcs", "BuiltinFunc"));
        BuiltinFunc b;
        if (fm != nullptr) {
          if (const Native* n = fm->FindField("name")) OSTREL_RETURN_IF_ERROR(ReadString(*n, "name", &b.Name));
          // A null declaration is skipped before ReadDecl, so the pointer stays unset, which
          // mirrors how WriteStatic writes a missing one.
          if (const Native* d = fm->FindField("decl"); d != nullptr && !d->is_null()) {
            OSTREL_ASSIGN_OR_RETURN(b.Decl, ReadDecl(*d));
          }
        }
        s->BuiltinFuncs.push_back(std::move(b));
      }
    }
  }
  if (const Native* e = m->FindField("files")) OSTREL_RETURN_IF_ERROR(ReadStringConsts(*e, "files", &s->Files));
  return ostrel::OkStatus();
}

// Null succeeds without touching the plan. ReadPlans always passes in a new one, so a null entry
// in its list becomes a plan with default fields.
Status ReadPlan(const Native& v, Plan* p) {
  OSTREL_ASSIGN_OR_RETURN(const NativeMap* m, ReadObject(v, "plans", "Plan"));
  if (m == nullptr) return ostrel::OkStatus();
  if (const Native* n = m->FindField("name")) OSTREL_RETURN_IF_ERROR(ReadString(*n, "name", &p->Name));
  if (const Native* b = m->FindField("blocks")) OSTREL_RETURN_IF_ERROR(ReadBlocks(*b, "blocks", &p->Blocks));
  return ostrel::OkStatus();
}

// Unwraps the object around the list, as WritePlans nests it. The old plans are cleared even when
// the inner list is absent or null.
Status ReadPlans(const Native& v, Plans* p) {
  OSTREL_ASSIGN_OR_RETURN(const NativeMap* m, ReadObject(v, "plans", "Plans"));
  p->clear();
  if (m == nullptr) return ostrel::OkStatus();
  const Native* e = m->FindField("plans");
  if (e == nullptr) return ostrel::OkStatus();
  OSTREL_ASSIGN_OR_RETURN(const util::NativeList* list, ReadArray(*e, "plans", "[]Plan"));
  if (list == nullptr) return ostrel::OkStatus();
  for (const Native& x : *list) {
    auto plan = std::make_unique<Plan>();
    OSTREL_RETURN_IF_ERROR(ReadPlan(x, plan.get()));
    p->push_back(std::move(plan));
  }
  return ostrel::OkStatus();
}

// Members that are absent leave the function's fields alone, whereas null for params, blocks or
// path empties that list. A null name or return keeps the old value.
Status ReadFunc(const Native& v, Func* f) {
  OSTREL_ASSIGN_OR_RETURN(const NativeMap* m, ReadObject(v, "funcs", "Func"));
  if (m == nullptr) return ostrel::OkStatus();
  if (const Native* n = m->FindField("name")) OSTREL_RETURN_IF_ERROR(ReadString(*n, "name", &f->Name));
  if (const Native* e = m->FindField("params")) {
    OSTREL_ASSIGN_OR_RETURN(const util::NativeList* list, ReadArray(*e, "params", "[]Local"));
    f->Params.clear();
    if (list != nullptr) {
      for (const Native& x : *list) {
        // Created anew for each element, so that a null, which ReadInt skips, gives a default
        // local and not the number of the one before it.
        Local l;
        OSTREL_RETURN_IF_ERROR(ReadInt(x, "params", "int64", &l.V));
        f->Params.push_back(l);
      }
    }
  }
  if (const Native* r = m->FindField("return")) OSTREL_RETURN_IF_ERROR(ReadInt(*r, "return", "int64", &f->Return.V));
  if (const Native* b = m->FindField("blocks")) OSTREL_RETURN_IF_ERROR(ReadBlocks(*b, "blocks", &f->Blocks));
  if (const Native* e = m->FindField("path")) {
    OSTREL_ASSIGN_OR_RETURN(const util::NativeList* list, ReadArray(*e, "path", "[]string"));
    f->Path.clear();
    if (list != nullptr) {
      for (const Native& x : *list) {
        std::string s;
        OSTREL_RETURN_IF_ERROR(ReadString(x, "path", &s));
        f->Path.push_back(std::move(s));
      }
    }
  }
  return ostrel::OkStatus();
}

Status ReadFuncs(const Native& v, Funcs* f) {
  OSTREL_ASSIGN_OR_RETURN(const NativeMap* m, ReadObject(v, "funcs", "Funcs"));
  f->clear();
  if (m == nullptr) return ostrel::OkStatus();
  const Native* e = m->FindField("funcs");
  if (e == nullptr) return ostrel::OkStatus();
  OSTREL_ASSIGN_OR_RETURN(const util::NativeList* list, ReadArray(*e, "funcs", "[]Func"));
  if (list == nullptr) return ostrel::OkStatus();
  for (const Native& x : *list) {
    auto fn = std::make_unique<Func>();
    OSTREL_RETURN_IF_ERROR(ReadFunc(x, fn.get()));
    f->push_back(std::move(fn));
  }
  return ostrel::OkStatus();
}

Status ReadUnplanned(const Native& v, UnplannedRule* r) {
  OSTREL_ASSIGN_OR_RETURN(const NativeMap* m, ReadObject(v, "unplanned_rules", "UnplannedRule"));
  if (m == nullptr) return ostrel::OkStatus();
  if (const Native* p = m->FindField("path")) OSTREL_RETURN_IF_ERROR(ReadString(*p, "path", &r->Path));
  // Null is ruled out here, so ReadObject can only yield a real map or an error, and lm needs no
  // null check below.
  if (const Native* l = m->FindField("location"); l != nullptr && !l->is_null()) {
    OSTREL_ASSIGN_OR_RETURN(const NativeMap* lm, ReadObject(*l, "location", "Location"));
    // Filled on the side, so that the rule gets a location only when all its members were read. A
    // null or absent location leaves the rule's present one in place.
    Location loc;
    OSTREL_RETURN_IF_ERROR(ReadLocationMembers(*lm, &loc));
    r->Location = std::move(loc);
  }
  return ostrel::OkStatus();
}

// Sections are read in a fixed order whatever their order in the text, and each is stored as soon
// as it is complete. An error in "funcs" therefore leaves a new "static" and "plans" already in
// the policy.
Status ReadPolicy(const Native& v, Policy* p) {
  OSTREL_ASSIGN_OR_RETURN(const NativeMap* m, ReadObject(v, "policy", "Policy"));
  if (m == nullptr) return ostrel::OkStatus();
  // Null counts as absent and keeps the section the policy has. A present section is built from
  // scratch and replaces the old one whole, with no merging. "unplanned_rules" differs: null there
  // empties the list.
  if (const Native* e = m->FindField("static"); e != nullptr && !e->is_null()) {
    auto s = std::make_unique<Static>();
    OSTREL_RETURN_IF_ERROR(ReadStatic(*e, s.get()));
    p->Static = std::move(s);
  }
  if (const Native* e = m->FindField("plans"); e != nullptr && !e->is_null()) {
    auto s = std::make_unique<Plans>();
    OSTREL_RETURN_IF_ERROR(ReadPlans(*e, s.get()));
    p->Plans = std::move(s);
  }
  if (const Native* e = m->FindField("funcs"); e != nullptr && !e->is_null()) {
    auto s = std::make_unique<Funcs>();
    OSTREL_RETURN_IF_ERROR(ReadFuncs(*e, s.get()));
    p->Funcs = std::move(s);
  }
  if (const Native* e = m->FindField("unplanned_rules")) {
    OSTREL_ASSIGN_OR_RETURN(const util::NativeList* list, ReadArray(*e, "unplanned_rules", "[]UnplannedRule"));
    p->UnplannedRules.clear();
    if (list != nullptr) {
      for (const Native& x : *list) {
        UnplannedRule r;
        OSTREL_RETURN_IF_ERROR(ReadUnplanned(x, &r));
        p->UnplannedRules.push_back(std::move(r));
      }
    }
  }
  return ostrel::OkStatus();
}

// The whole text is parsed before the reader runs, so malformed JSON fails without touching *out.
// The tree dies when this function returns, so readers must copy what they keep and not store
// pointers into it.
template <class T, class F>
Status Read(std::string_view text, T* out, F&& read) {
  Native v;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(text, &v));
  return read(v, out);
}

// The writers take the output string first and the node second, the reverse of this function's own
// order.
template <class T, class F>
std::string Write(const T& node, F&& write) {
  std::string out;
  write(out, node);
  return out;
}

}  // namespace

std::string MarshalJSON(const Policy& p) { return Write(p, WritePolicy); }
std::string MarshalJSON(const Static& s) { return Write(s, WriteStatic); }
std::string MarshalJSON(const Plans& p) { return Write(p, WritePlans); }
std::string MarshalJSON(const Plan& p) { return Write(p, WritePlan); }
std::string MarshalJSON(const Funcs& f) { return Write(f, WriteFuncs); }
std::string MarshalJSON(const Func& f) { return Write(f, WriteFunc); }
// WriteBlock takes a pointer, to allow for null, so it does not fit the reference that Write
// passes on.
std::string MarshalJSON(const Block& b) {
  std::string out;
  WriteBlock(out, &b);
  return out;
}
// Gives the bare statement object without its kind. To read it back, the caller must create a
// statement of the same kind first and pass that to UnmarshalJSON.
std::string MarshalJSON(const Stmt& s) { return Write(s, WriteStmt); }
std::string MarshalJSON(const Operand& o) { return Write(o, WriteOperand); }
std::string MarshalJSON(const UnplannedRule& r) { return Write(r, WriteUnplanned); }

// The text "null" succeeds and leaves the policy as it was. The same text empties a Plans, Funcs
// or Block target, because their readers clear first.
Status UnmarshalJSON(std::string_view text, Policy* p) { return Read(text, p, ReadPolicy); }
Status UnmarshalJSON(std::string_view text, Static* s) { return Read(text, s, ReadStatic); }
Status UnmarshalJSON(std::string_view text, Plans* p) { return Read(text, p, ReadPlans); }
Status UnmarshalJSON(std::string_view text, Plan* p) { return Read(text, p, ReadPlan); }
Status UnmarshalJSON(std::string_view text, Funcs* f) { return Read(text, f, ReadFuncs); }
Status UnmarshalJSON(std::string_view text, Func* f) { return Read(text, f, ReadFunc); }
Status UnmarshalJSON(std::string_view text, Block* b) { return Read(text, b, ReadBlock); }
Status UnmarshalJSON(std::string_view text, Stmt* s) { return Read(text, s, ReadStmt); }
Status UnmarshalJSON(std::string_view text, Operand* o) { return Read(text, o, ReadOperand); }
Status UnmarshalJSON(std::string_view text, UnplannedRule* r) { return Read(text, r, ReadUnplanned); }

}  // namespace pexo::ir
