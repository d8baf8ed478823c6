/*
 * Reduces a query's results to one boolean, renders them as JSON, and wraps errors so that several
 * can travel as one. MarshalJSON builds a single string by passing each result to AppendJSON and
 * stops at the first value that fails to convert. Both error classes own what they wrap and also
 * list its reps in causes_, which their constructors fill.
 */
#include "pexo/lirra/result.h"

#include "pexo/util/json.h"
#include "pexo/util/json_string.h"

namespace pexo::lirra {

namespace {

// substr cuts the count to the length of s, so an s shorter than p compares unequal and nothing
// throws.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

Vars WithoutWildcards(const Vars& v) {
  Vars out;
  for (const auto& [k, val] : v) {
    if (StartsWith(k, "$") || StartsWith(k, "__local")) continue;
    out.emplace(k, val);
  }
  return out;
}

bool ResultSet::Allowed() const { return BoolValue(); }

bool ResultSet::BoolValue() const {
  // An undefined query has no results and reads as false; so do two results, even when both hold
  // true.
  if (size() != 1) return false;
  const Result& r = front();
  if (!r.Bindings.empty() || r.Expressions.size() != 1) return false;
  const util::Native& v = r.Expressions.front().Value;
  // The kind is tested first so that bool_value is reached only for a boolean; a number or string
  // gives false.
  return v.kind() == util::Native::Kind::kBool && v.bool_value();
}

ostrel::Status AppendJSON(std::string& out, const Result& r) {
  out += "{\"expressions\":[";
  for (size_t i = 0; i < r.Expressions.size(); ++i) {
    const ExpressionValue& e = r.Expressions[i];
    if (i > 0) out += ',';
    out += "{\"value\":";
    // An early return leaves half-written JSON in out, so a caller must drop the text on error, as
    // MarshalJSON does.
    OSTREL_RETURN_IF_ERROR(util::AppendJSON(out, e.Value));
    out += ",\"text\":";
    util::AppendJSONString(out, e.Text);
    if (e.Location) {
      out += ",\"location\":{\"row\":";
      out += std::to_string(e.Location->Row);
      out += ",\"col\":";
      out += std::to_string(e.Location->Col);
      out += '}';
    }
    out += '}';
  }
  out += ']';
  if (!r.Bindings.empty()) {
    out += ",\"bindings\":{";
    bool first = true;
    for (const auto& [k, v] : r.Bindings) {
      if (!first) out += ',';
      first = false;
      util::AppendJSONString(out, k);
      out += ':';
      OSTREL_RETURN_IF_ERROR(util::AppendJSON(out, v));
    }
    out += '}';
  }
  out += '}';
  return ostrel::OkStatus();
}

ostrel::Result<std::string> ResultSet::MarshalJSON() const {
  std::string out = "[";
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out += ',';
    OSTREL_RETURN_IF_ERROR(AppendJSON(out, (*this)[i]));
  }
  out += ']';
  return out;
}

Errors::Errors(std::vector<ostrel::Error> errs) : errs_(std::move(errs)) {
  // Reads the member, because the parameter errs has already been moved from.
  for (const auto& e : errs_) causes_.push_back(e.rep_ptr());
}

std::string Errors::Message() const {
  if (errs_.empty()) return "no error";
  if (errs_.size() == 1) return "1 error occurred: " + errs_.front().message();
  std::string s = std::to_string(errs_.size()) + " errors occurred";
  for (const auto& e : errs_) {
    s += '\n';
    s += e.message();
  }
  return s;
}

ostrel::Error NewErrors(std::vector<ostrel::Error> errs) {
  return ostrel::Error(std::make_shared<Errors>(std::move(errs)));
}

// Gives null when the error's own rep is of another type; the causes are not searched.
const Errors* AsErrors(const ostrel::Error& err) { return dynamic_cast<const Errors*>(&err.rep()); }

HaltError::HaltError(ostrel::Error err) : err_(std::move(err)) { causes_.push_back(err_.rep_ptr()); }

ostrel::Error NewHaltError(ostrel::Error err) { return ostrel::Error(std::make_shared<HaltError>(std::move(err))); }

}  // namespace pexo::lirra
