/*
 * Runs JSON documents of assertions, each pairing a request with the boolean outcome it should
 * produce. A factory opens the directory channel, the authorizer channel or both, and the one left
 * null decides later which assertions can't be sent. Run feeds standard input or the listed files
 * one at a time to runDocument, which parses the text, picks a check kind by key, decodes the
 * request into a protobuf message, times one unary call and compares outcomes. The counters in
 * results_ belong to a single document. A document with failed or errored assertions returns an
 * error, which ends the run before later files.
 */
#include "ostrel/dsc/runner.h"

#include <glob.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "brevane/authorizer/v2/authorizer.pb.h"
#include "brevane/authzen/access/v1/access.pb.h"
#include "brevane/directory/reader/v3/reader.pb.h"
#include "errors/errors.h"
#include "errors/grpc_status.h"
#include "internal/core/format.h"
#include "ostrel/cc/context.h"
#include "ostrel/dsc/call.h"

namespace ostrel::dsc {

namespace gpb = google::protobuf;

namespace {

// Allocated once and never freed, so the reference stays valid even while other statics are
// destroyed at exit. runDocument recognises this error by the code text "T10001", so the two
// places must change together.
const errors::CodedError& ErrNoAuthorizerClient() {
  static const auto* e = new errors::CodedError(errors::NewBrevaneError("T10001", 13, 500, "no authorizer client"));
  return *e;
}
const errors::CodedError& ErrNoDirectoryClient() {
  static const auto* e = new errors::CodedError(errors::NewBrevaneError("T10002", 13, 500, "no directory client"));
  return *e;
}
// Both codes are in the process-wide table from start-up on.
[[maybe_unused]] const bool kRegistered = (ErrNoAuthorizerClient(), ErrNoDirectoryClient(), true);

// Starts at 1 because runDocument uses 0 for "no known key found".
enum CheckType { kCheck = 1, kCheckDecision = 2, kEvaluation = 3 };
// The names serve twice: as the JSON key that holds an assertion's request and as the type column
// of the output. Renaming one changes the accepted input format too.
const char* TypeName(int t) {
  switch (t) {
    case kCheck:
      return "check";
    case kCheckDecision:
      return "check_decision";
    case kEvaluation:
      return "evaluation";
  }
  return "";
}

// The defaults describe a call that never ran: outcome false, zero duration. Skipped assertions
// and undecodable requests keep them and are still compared with the expected outcome.
struct CheckResult {
  bool Outcome = false;
  std::chrono::nanoseconds Duration{0};
  std::optional<Error> Err;
  std::string Str;
};

// Converts by way of text, since the protobuf library parses JSON strings and not nlohmann values.
// Unknown members are ignored here, whereas UnmarshalRequest rejects them.
Status UnmarshalReq(const nlohmann::json& v, gpb::Message* msg) {
  gpb::util::JsonParseOptions o;
  o.ignore_unknown_fields = true;
  auto st = gpb::util::JsonStringToMessage(v.dump(), msg, o);
  if (!st.ok()) return Unexpected(Error(std::string(st.message())));
  return OkStatus();
}

// Hands f a fresh result to fill and returns it with the elapsed time. Assigning the return value
// replaces the caller's whole CheckResult, so fields such as Str have to be set afterwards.
// Requests are decoded before the call and do not count towards the duration.
template <class F>
CheckResult Timed(F&& f) {
  CheckResult r;
  const auto start = std::chrono::steady_clock::now();
  f(r);
  r.Duration = std::chrono::steady_clock::now() - start;
  return r;
}

// Picks the largest unit that keeps the value at 1 or more and rounds to three or four significant
// digits: 850 gives "850ns", 1500 gives "1.5µs" and 12345678 gives "12.35ms".
std::string ShortDuration(std::chrono::nanoseconds d) {
  const double ns = static_cast<double>(d.count());
  if (ns < 1e3) return Format("%dns", d.count());
  if (ns < 1e6) return Format("%.3gµs", ns / 1e3);
  if (ns < 1e9) return Format("%.4gms", ns / 1e6);
  return Format("%.4gs", ns / 1e9);
}

// Quotes a field only when it holds a comma, quote or line break, or starts with a space or tab.
// Inner quotes are doubled, so a"b becomes "a""b"; an empty field stays bare.
std::string CSVField(const std::string& s) {
  if (s.find_first_of(",\"\n\r") == std::string::npos && (s.empty() || (s.front() != ' ' && s.front() != '\t'))) {
    return s;
  }
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// The options are bound to this object's members by reference, so it must outlive the parsing. The
// IsMember checks let runDocument treat any format but "csv" as the table.
void TestExecCmd::AddFlags(CLI::App* app) {
  app->add_option("files", Files, "path to assertions file")->capture_default_str();
  app->add_flag("--stdin", Stdin, "read assertions from --stdin");
  app->add_flag("--summary", Summary, "display test summary");
  app->add_option("--format", Format, "output format (table|csv)")
      ->check(CLI::IsMember({"table", "csv"}))
      ->capture_default_str();
  app->add_option("--desc", Desc, "output descriptions (off|on|on-error)")
      ->check(CLI::IsMember({"off", "on", "on-error"}))
      ->capture_default_str();
}

// With no glob flags, matches are sorted within a pattern and an unmatched pattern is not returned
// as literal text. The order of the patterns is kept, and a file matched by two of them is listed
// twice. Zeroing g lets globfree run after a failed glob as well.
std::vector<std::string> ExpandFiles(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (const std::string& p : patterns) {
    glob_t g{};
    if (::glob(p.c_str(), 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
  }
  return out;
}

void TestResults::PrintSummary(std::ostream& out) const {
  out << "\nTest Execution Summary:\n" << std::string(23, '-') << "\n";
  out << "total:   " << total << "\n";
  out << "passed:  " << passed.load() << "\n";
  out << "failed:  " << failed.load() << "\n";
  out << "skipped: " << skipped.load() << "\n";
  out << "errored: " << errored.load() << "\n\n";
}

// Leaves az_ null, so check_decision assertions are marked "SKIPPED" instead of being sent.
Result<std::unique_ptr<TestRunner>> TestRunner::NewDirectoryTestRunner(const Context& ctx, TestExecCmd cmd,
                                                                       const ConfigSource& ds) {
  OSTREL_ASSIGN_OR_RETURN(auto ch, ConnectChecked(ctx, ds));
  auto r = std::unique_ptr<TestRunner>(new TestRunner());
  r->cmd_ = std::move(cmd);
  r->ds_ = std::move(ch);
  return r;
}

// Leaves ds_ null, which skips both check and evaluation assertions, as these two kinds share the
// directory channel.
Result<std::unique_ptr<TestRunner>> TestRunner::NewAuthorizerTestRunner(const Context& ctx, TestExecCmd cmd,
                                                                        const ConfigSource& az) {
  OSTREL_ASSIGN_OR_RETURN(auto ch, ConnectChecked(ctx, az));
  auto r = std::unique_ptr<TestRunner>(new TestRunner());
  r->cmd_ = std::move(cmd);
  r->az_ = std::move(ch);
  return r;
}

// Both connections must succeed or no runner is returned. The directory is tried first, although
// its configuration is the last parameter.
Result<std::unique_ptr<TestRunner>> TestRunner::NewTestRunner(const Context& ctx, TestExecCmd cmd,
                                                              const ConfigSource& az, const ConfigSource& ds) {
  OSTREL_ASSIGN_OR_RETURN(auto d, ConnectChecked(ctx, ds));
  OSTREL_ASSIGN_OR_RETURN(auto a, ConnectChecked(ctx, az));
  auto r = std::unique_ptr<TestRunner>(new TestRunner());
  r->cmd_ = std::move(cmd);
  r->ds_ = std::move(d);
  r->az_ = std::move(a);
  return r;
}

// Standard input takes precedence: with Stdin set, Files is not looked at. Paths are opened as
// they stand, so patterns have to go through ExpandFiles beforehand.
Status TestRunner::Run(const Context& ctx) {
  if (cmd_.Stdin) return runDocument(ctx, std::cin);
  for (const std::string& path : cmd_.Files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Unexpected(Errorf("open %s: %s", path, std::strerror(errno)));
    cc::ConMsg::Con().Info().Msg(path + "\n");
    OSTREL_RETURN_IF_ERROR(runDocument(ctx, in));
  }
  return OkStatus();
}

Status TestRunner::runDocument(const Context& ctx, std::istream& in) {
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With exceptions turned off, a syntax error or empty input yields a discarded value, tested
  // next.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Unexpected(Error("invalid character in the assertions document"));
  // A well-formed document without an "assertions" array counts as having no tests: "{}" gives a
  // total of 0 and an OK status.
  const nlohmann::json assertions = doc.is_object() && doc.contains("assertions") && doc["assertions"].is_array()
                                        ? doc["assertions"]
                                        : nlohmann::json::array();
  // A new object per document resets the counts; the atomic members make TestResults
  // non-assignable, so it can't simply be overwritten.
  results_ = std::make_unique<TestResults>();
  results_->total = static_cast<int32_t>(assertions.size());
  std::ostringstream csv;
  const bool color = cc::ColorOutput(STDOUT_FILENO);
  for (size_t i = 0; i < assertions.size(); ++i) {
    const nlohmann::json& a = assertions[i];
    // Malformed assertions end the document at once through the returns below: later assertions do
    // not run and no summary is printed.
    if (!a.is_object()) return Unexpected(Error("assertion is not an object"));
    if (!a.contains("expected")) return Unexpected(Error("no expected outcome of assertion defined"));
    // Only a JSON true expects a positive outcome; any other value, even the string "true", is
    // taken as false.
    const bool expected = a["expected"].is_boolean() && a["expected"].get<bool>();
    const std::string desc =
        a.contains("description") && a["description"].is_string() ? a["description"].get<std::string>() : "";
    int kind = 0;
    // The first key found in this order wins, so an assertion with both "check" and "evaluation"
    // runs as a check.
    for (int k : {kCheck, kCheckDecision, kEvaluation}) {
      if (a.contains(TypeName(k))) {
        kind = k;
        break;
      }
    }
    if (kind == 0) return Unexpected(Error("unknown check type"));
    // The constant operator[] requires an existing key, which the loop above has established.
    const nlohmann::json& req = a[TypeName(kind)];
    // The version is inferred from the members present and serves only as a gate. A check needs
    // "object_type" (3); the other kinds pass with any recognised member, such as
    // "identity_context" (2) or "action" (1).
    int version = 0;
    if (req.is_object()) {
      if (req.contains("object_type")) {
        version = 3;
      } else if (req.contains("object") || req.contains("identity_context")) {
        version = 2;
      } else if (req.contains("action")) {
        version = 1;
      }
    }
    if (version == 0 || (kind == kCheck && version != 3)) return Unexpected(Error("unknown request version"));
    CheckResult r;
    if (kind == kCheck) {
      if (!ds_) {
        r.Err = ErrNoDirectoryClient().error();
        r.Str = "SKIPPED";
      } else {
        brevane::directory::reader::v3::CheckRequest q;
        if (auto st = UnmarshalReq(req, &q); !st) {
          r.Err = st.error();
        } else {
          r = Timed([&](CheckResult& out) {
            brevane::directory::reader::v3::CheckResponse resp;
            Status c = UnaryCall(ds_, ctx, "/brevane.directory.reader.v3.Reader/Check", q, &resp);
            if (!c) out.Err = c.error();
            out.Outcome = c.has_value() && resp.check();
          });
          // Set after Timed, which replaced r. The text reads like "doc:1#viewer@user:u1".
          r.Str =
              Format("%s:%s#%s@%s:%s", q.object_type(), q.object_id(), q.relation(), q.subject_type(), q.subject_id());
        }
      }
    } else if (kind == kCheckDecision) {
      if (!az_) {
        r.Err = ErrNoAuthorizerClient().error();
        r.Str = "SKIPPED";
      } else {
        brevane::authorizer::v2::IsRequest q;
        if (auto st = UnmarshalReq(req, &q); !st) {
          r.Err = st.error();
        } else {
          r = Timed([&](CheckResult& out) {
            brevane::authorizer::v2::IsResponse resp;
            Status c = UnaryCall(az_, ctx, "/brevane.authorizer.v2.Authorizer/Is", q, &resp);
            if (!c) out.Err = c.error();
            // Only the first decision of the reply counts, and a reply without decisions is a
            // false outcome.
            out.Outcome = c.has_value() && resp.decisions_size() > 0 && resp.decisions(0).is();
          });
          r.Str = Format("%s/%s:%s", q.policy_context().path(),
                         q.policy_context().decisions_size() > 0 ? q.policy_context().decisions(0) : "",
                         q.identity_context().identity());
        }
      }
    } else {
      if (!ds_) {
        r.Err = ErrNoDirectoryClient().error();
        r.Str = "SKIPPED";
      } else {
        authzen::access::v1::EvaluationRequest q;
        if (auto st = UnmarshalReq(req, &q); !st) {
          r.Err = st.error();
        } else {
          r = Timed([&](CheckResult& out) {
            authzen::access::v1::EvaluationResponse resp;
            Status c = UnaryCall(ds_, ctx, "/authzen.access.v1.Access/Evaluation", q, &resp);
            if (!c) out.Err = c.error();
            out.Outcome = c.has_value() && resp.decision();
          });
          r.Str = Format("%s:%s#%s@%s:%s", q.resource().type(), q.resource().id(), q.action().name(),
                         q.subject().type(), q.subject().id());
        }
      }
    }
    // Every assertion that gets this far counts as passed or failed, whether or not an error
    // occurred; errored and skipped are counted on top. A failed call with expected false is thus
    // both passed and errored, and the errored count still fails the document.
    if (expected == r.Outcome) {
      results_->passed.fetch_add(1);
    } else {
      results_->failed.fetch_add(1);
    }
    if (r.Err) {
      auto coded = errors::UnwrapBrevaneError(*r.Err);
      if (coded && ((*coded)->Code() == "T10001" || (*coded)->Code() == "T10002")) {
        r.Err.reset();
        results_->skipped.fetch_add(1);
      } else {
        results_->errored.fetch_add(1);
      }
    }
    const bool pass = expected == r.Outcome;
    if (cmd_.Format == "csv") {
      // Rows are buffered and printed after the loop, so a document abandoned midway prints no
      // CSV. The header comes with the first row, so an empty document prints nothing. Durations
      // are whole microseconds, cut off: 1999 ns gives 1.
      if (i == 0) csv << "id,type,expected,result,outcome,duration,description\n";
      csv << (i + 1) << "," << TypeName(kind) << "," << (pass ? "PASS" : "FAIL") << "," << CSVField(r.Str) << ","
          << (r.Outcome ? "true" : "false") << ","
          << std::chrono::duration_cast<std::chrono::microseconds>(r.Duration).count() << "," << CSVField(desc) << "\n";
    } else {
      std::string verdict = pass ? "PASS" : "FAIL";
      std::string outcome = r.Outcome ? "true" : "false";
      if (color) {
        // The colour codes would count towards a printf field width, so verdict and outcome are
        // printed without one; PASS and FAIL are equally long and keep the columns aligned.
        verdict = (pass ? "\033[32m" : "\033[31m") + verdict + "\033[0m";
        outcome = (r.Outcome ? "\033[34m" : "\033[33m") + outcome + "\033[0m";
      }
      std::cout << Format("%04d %-16s %s  %s [%s] (%s)\n", i + 1, TypeName(kind), verdict, r.Str, outcome,
                          ShortDuration(r.Duration));
      if (!desc.empty() && cmd_.Desc == "on") std::cout << ">>>> " << desc << "\n";
      if (!desc.empty() && cmd_.Desc == "on-error" && !pass) std::cout << "!!!! " << desc << "\n";
    }
  }
  if (cmd_.Format == "csv") std::cout << csv.str();
  std::cout.flush();
  // Printed before the status is decided, so that a failing document shows its summary too.
  if (cmd_.Summary) results_->PrintSummary(std::cout);
  if (results_->failed.load() > 0 || results_->errored.load() > 0) {
    return Unexpected(Errorf("%d tests failed, %d tests errored", results_->failed.load(), results_->errored.load()));
  }
  return OkStatus();
}

}  // namespace ostrel::dsc
