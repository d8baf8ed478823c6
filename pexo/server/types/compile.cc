#include "pexo/server/types/compile.h"

#include <cstdlib>
#include <mutex>

#include "internal/core/format.h"
#include "pexo/ast/json_read_internal.h"
#include "pexo/ast/json_writer.h"
#include "pexo/util/json.h"

namespace pexo::server {

namespace {

using util::Native;
using util::NativeMap;

ostrel::Error MemberType(std::string_view record, std::string_view member, const Native& got, std::string_view want) {
  return ostrel::Errorf("json: cannot unmarshal %s into %s.%s of type %s", util::FormatTypeName(got), record, member,
                        want);
}

void Member(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  ast::JsonWriter(&out).String(key);
  out += ':';
}

Native Texts(const std::vector<std::string>& list) {
  util::NativeList items;
  for (const auto& s : list) items.push_back(Native::String(s));
  return Native::List(std::move(items));
}

ostrel::Result<std::vector<std::string>> TextList(const Native& v, std::string_view record, std::string_view key) {
  std::vector<std::string> out;
  if (v.list() == nullptr) return ostrel::Unexpected(MemberType(record, key, v, "list of strings"));
  for (const Native& item : *v.list()) {
    if (!item.is_string()) return ostrel::Unexpected(MemberType(record, key, item, "string"));
    out.push_back(item.text());
  }
  return out;
}

ostrel::Result<Native> DecodeTop(std::string_view bytes, std::string_view record) {
  Native doc;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(bytes, &doc));
  if (doc.map() == nullptr) {
    return ostrel::Unexpected(ostrel::Errorf("json: cannot unmarshal %s into %s", util::FormatTypeName(doc), record));
  }
  return doc;
}

}  // namespace

void RegisterCompileRecords() {
  static std::once_flag once;
  std::call_once(once, [] {
    types::RegisterJSONFields<CompileFiltersRequestV1>({{"Input", "input"},
                                                        {"Query", "query"},
                                                        {"Unknowns", "unknowns"},
                                                        {"Options", "options,omitempty"},
                                                        {"Metadata", "-"}});
    types::RegisterJSONFields<CompileResponseV1>({{"Result", "result,omitempty"},
                                                  {"Explanation", "explanation,omitempty"},
                                                  {"Metrics", "metrics,omitempty"},
                                                  {"Hints", "hints,omitempty"},
                                                  {"Metadata", "-"}});
  });
}

ostrel::Result<std::string> CompileFiltersRequestV1::MarshalJSON() const {
  RegisterCompileRecords();
  std::string out = "{";
  bool first = true;
  Member(out, first, "input");
  if (Input) {
    OSTREL_RETURN_IF_ERROR(util::AppendJSON(out, *Input));
  } else {
    out += "null";
  }
  Member(out, first, "query");
  ast::JsonWriter(&out).String(Query);
  Member(out, first, "unknowns");
  if (Unknowns) {
    OSTREL_RETURN_IF_ERROR(util::AppendJSON(out, Texts(*Unknowns)));
  } else {
    out += "null";
  }
  Member(out, first, "options");
  out += '{';
  bool of = true;
  if (!Options.DisableInlining.empty()) {
    Member(out, of, "disableInlining");
    OSTREL_RETURN_IF_ERROR(util::AppendJSON(out, Texts(Options.DisableInlining)));
  }
  if (!Options.Mappings.empty()) {
    Member(out, of, "targetSQLTableMappings");
    OSTREL_RETURN_IF_ERROR(util::AppendJSON(out, Native::Map(Options.Mappings)));
  }
  if (!Options.TargetDialects.empty()) {
    Member(out, of, "targetDialects");
    OSTREL_RETURN_IF_ERROR(util::AppendJSON(out, Texts(Options.TargetDialects)));
  }
  if (!Options.MaskRule.empty()) {
    Member(out, of, "maskRule");
    ast::JsonWriter(&out).String(Options.MaskRule);
  }
  out += "}}";
  return types::MarshalExtras(std::move(out), Metadata, types::KnownJSONFields<CompileFiltersRequestV1>());
}

ostrel::Status CompileFiltersRequestV1::UnmarshalJSON(std::string_view bytes) {
  RegisterCompileRecords();
  constexpr std::string_view kRecord = "CompileFiltersRequestV1";
  OSTREL_ASSIGN_OR_RETURN(Native doc, DecodeTop(bytes, kRecord));
  const NativeMap& m = *doc.map();
  *this = CompileFiltersRequestV1();
  if (const Native* v = m.Find("input"); v != nullptr && !v->is_null()) Input = *v;
  if (const Native* v = m.Find("query"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return ostrel::Unexpected(MemberType(kRecord, "query", *v, "string"));
    Query = v->text();
  }
  if (const Native* v = m.Find("unknowns"); v != nullptr && !v->is_null()) {
    OSTREL_ASSIGN_OR_RETURN(Unknowns, TextList(*v, kRecord, "unknowns"));
  }
  if (const Native* v = m.Find("options"); v != nullptr && !v->is_null()) {
    if (v->map() == nullptr) return ostrel::Unexpected(MemberType(kRecord, "options", *v, "object"));
    const NativeMap& o = *v->map();
    constexpr std::string_view kOptions = "CompileFiltersOptions";
    if (const Native* x = o.Find("disableInlining"); x != nullptr && !x->is_null()) {
      OSTREL_ASSIGN_OR_RETURN(Options.DisableInlining, TextList(*x, kOptions, "disableInlining"));
    }
    if (const Native* x = o.Find("targetSQLTableMappings"); x != nullptr && !x->is_null()) {
      if (x->map() == nullptr) return ostrel::Unexpected(MemberType(kOptions, "targetSQLTableMappings", *x, "object"));
      Options.Mappings = *x->map();
    }
    if (const Native* x = o.Find("targetDialects"); x != nullptr && !x->is_null()) {
      OSTREL_ASSIGN_OR_RETURN(Options.TargetDialects, TextList(*x, kOptions, "targetDialects"));
    }
    if (const Native* x = o.Find("maskRule"); x != nullptr && !x->is_null()) {
      if (!x->is_string()) return ostrel::Unexpected(MemberType(kOptions, "maskRule", *x, "string"));
      Options.MaskRule = x->text();
    }
  }
  auto extras = types::UnmarshalExtras(bytes, types::KnownJSONFields<CompileFiltersRequestV1>());
  if (!extras) return ostrel::Unexpected(extras.error());
  Metadata = std::move(*extras);
  return ostrel::OkStatus();
}

ostrel::Result<std::string> CompileResponseV1::MarshalJSON() const {
  RegisterCompileRecords();
  std::string out = "{";
  bool first = true;
  if (Result) {
    Member(out, first, "result");
    OSTREL_RETURN_IF_ERROR(util::AppendJSON(out, *Result));
  }
  if (!Explanation.empty()) {
    Member(out, first, "explanation");
    out += Explanation.JSON;
  }
  if (!Metrics.empty()) {
    Member(out, first, "metrics");
    OSTREL_RETURN_IF_ERROR(util::AppendJSON(out, Native::Map(Metrics)));
  }
  if (!Hints.empty()) {
    Member(out, first, "hints");
    out += '[';
    for (size_t i = 0; i < Hints.size(); ++i) {
      if (i > 0) out += ',';
      bool hf = true;
      out += '{';
      Member(out, hf, "message");
      ast::JsonWriter(&out).String(Hints[i].Message);
      if (Hints[i].Location != nullptr) {
        Member(out, hf, "location");
        Hints[i].Location->MarshalJSONTo(out);
      }
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return types::MarshalExtras(std::move(out), Metadata, types::KnownJSONFields<CompileResponseV1>());
}

ostrel::Status CompileResponseV1::UnmarshalJSON(std::string_view bytes) {
  RegisterCompileRecords();
  constexpr std::string_view kRecord = "CompileResponseV1";
  OSTREL_ASSIGN_OR_RETURN(Native doc, DecodeTop(bytes, kRecord));
  const NativeMap& m = *doc.map();
  *this = CompileResponseV1();
  if (const Native* v = m.Find("result"); v != nullptr && !v->is_null()) Result = *v;
  if (const Native* v = m.Find("explanation"); v != nullptr && !v->is_null()) {
    Explanation.UnmarshalJSON(types::detail::RawMember(bytes, "explanation"));
  }
  if (const Native* v = m.Find("metrics"); v != nullptr && !v->is_null()) {
    if (v->map() == nullptr) return ostrel::Unexpected(MemberType(kRecord, "metrics", *v, "object"));
    Metrics = *v->map();
  }
  if (const Native* v = m.Find("hints"); v != nullptr && !v->is_null()) {
    if (v->list() == nullptr) return ostrel::Unexpected(MemberType(kRecord, "hints", *v, "list"));
    for (const Native& item : *v->list()) {
      if (item.map() == nullptr) return ostrel::Unexpected(MemberType(kRecord, "hints", item, "object"));
      Hint h;
      if (const Native* msg = item.map()->Find("message"); msg != nullptr && !msg->is_null()) {
        if (!msg->is_string()) return ostrel::Unexpected(MemberType("Hint", "message", *msg, "string"));
        h.Message = msg->text();
      }
      OSTREL_ASSIGN_OR_RETURN(h.Location, ast::detail::LocationAt(item.map()->Find("location")));
      Hints.push_back(std::move(h));
    }
  }
  auto extras = types::UnmarshalExtras(bytes, types::KnownJSONFields<CompileResponseV1>());
  if (!extras) return ostrel::Unexpected(extras.error());
  Metadata = std::move(*extras);
  return ostrel::OkStatus();
}

bool DecisionsIntermediateResults() {
  static const bool set = [] {
    const char* v = std::getenv(std::string(kDecisionsIntermediateResultsEnv).c_str());
    return v != nullptr && *v != '\0';
  }();
  return set;
}

}  // namespace pexo::server
