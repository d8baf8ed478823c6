// The authorizer commands: decisions, queries and decision trees, the loaded policy modules, and the
// assertion template.
#include <iostream>

#include <nlohmann/json.hpp>

#include "brevane/authorizer/v2/authorizer.pb.h"
#include "ostrel/cmd/cmd.h"
#include "ostrel/cmd/request.h"
#include "ostrel/dsc/runner.h"
#include "ostrel/table/table.h"

namespace ostrel::cmd {

namespace az = brevane::authorizer::v2;
namespace api = brevane::authorizer::v2::api;

namespace {

// The connection flags of the authorizer.
struct AuthorizerConfig : dsc::Config {
  AuthorizerConfig() { Kind = Service::kAuthorizer; }
};

template <class Req>
void Contexts(Req& r) {
  r.mutable_policy_context()->add_decisions("allowed");
  r.mutable_policy_context()->set_path("");
  r.mutable_identity_context()->set_type(api::IDENTITY_TYPE_NONE);
  r.mutable_identity_context()->set_identity("");
  r.mutable_resource_context();
}

// "get policy" and "list policies": the source text or a table unless the raw response is asked for.
template <class Req, class Resp>
struct PolicyCmd : RequestCmd<Req, Resp, AuthorizerConfig> {
  bool Raw = false;
  std::function<Status(const Resp&)> Show;
  Status Run() {
    if (this->Args.Template) return editor::OutputJSONPB(std::cout, *this->Template());
    Req req;
    OSTREL_RETURN_IF_ERROR(this->Args.Process(
        &req, [this] { return this->Template(); }, Enabled(FFlag::Editor)));
    Resp resp;
    OSTREL_RETURN_IF_ERROR(this->Conn.Invoke(cc::ProcessContext(), this->Method, req, &resp));
    if (Raw) return editor::OutputJSONPB(std::cout, resp);
    return Show(resp);
  }
};

template <class Req, class Resp>
void AddPolicyCmd(Tree& t, CLI::App* parent, const std::string& name, const std::string& help, std::string method,
                  std::function<Status(const Resp&)> show) {
  auto& c = t.Record<PolicyCmd<Req, Resp>>();
  c.Method = std::move(method);
  c.Fill = [](Req& r) { r.mutable_field_mask(); };
  c.Show = std::move(show);
  auto* app = parent->add_subcommand(name, help);
  c.Args.AddFlags(app);
  c.Conn.AddFlags(app, Expander(t));
  app->add_flag("--raw", c.Raw, "return raw request output");
  t.runners[app] = [&c] { return c.Run(); };
}

constexpr const char* kAssertionTemplate =
    "{\n  \"assertions\": [\n\t{\"check_decision\": {\"identity_context\": {\"identity\": \"\", \"type\": \"\"}, "
    "\"resource_context\": {}, \"policy_context\": {\"path\": \"\", \"decisions\": [\"\"]}}, \"expected\":true, "
    "\"description\": \"\"}\n  ]\n}";

struct ExecCmd {
  dsc::TestExecCmd Settings;
  AuthorizerConfig Conn;
  Status Run() {
    dsc::TestExecCmd s = Settings;
    s.Files = dsc::ExpandFiles(Settings.Files);
    const Context& ctx = cc::ProcessContext();
    OSTREL_ASSIGN_OR_RETURN(auto runner, dsc::TestRunner::NewAuthorizerTestRunner(ctx, std::move(s), Conn));
    return runner->Run(ctx);
  }
};

struct TemplateCmd {
  bool Pretty = false;
  Status Run() {
    if (!Pretty) {
      std::cout << kAssertionTemplate << "\n";
      return OkStatus();
    }
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(kAssertionTemplate, nullptr, false);
    if (doc.is_discarded()) return Unexpected(Error("assertion template: unreadable JSON"));
    std::cout << doc.dump(2) << "\n";
    return OkStatus();
  }
};

}  // namespace

void AddAuthorizer(Tree& t) {
  auto* app = t.root->add_subcommand("authorizer", "authorizer service commands");
  app->alias("az");
  app->require_subcommand(1);
  AddRequest<az::IsRequest, az::IsResponse, AuthorizerConfig>(
      t, app, "eval", "evaluate policy decision", "/brevane.authorizer.v2.Authorizer/Is", Contexts<az::IsRequest>);
  AddRequest<az::QueryRequest, az::QueryResponse, AuthorizerConfig>(
      t, app, "query", "execute query", "/brevane.authorizer.v2.Authorizer/Query", [](az::QueryRequest& r) {
        r.mutable_options()->set_trace(az::TRACE_LEVEL_OFF);
        r.mutable_options()->set_trace_summary(false);
        Contexts(r);
      });
  AddRequest<az::DecisionTreeRequest, az::DecisionTreeResponse, AuthorizerConfig>(
      t, app, "decisiontree", "get decision tree", "/brevane.authorizer.v2.Authorizer/DecisionTree",
      [](az::DecisionTreeRequest& r) {
        Contexts(r);
        r.mutable_options()->set_path_separator(az::PATH_SEPARATOR_DOT);
      });
  auto* get = app->add_subcommand("get", "get policy");
  get->require_subcommand(1);
  AddPolicyCmd<az::GetPolicyRequest, az::GetPolicyResponse>(
      t, get, "policy", "get policy", "/brevane.authorizer.v2.Authorizer/GetPolicy",
      [](const az::GetPolicyResponse& resp) {
        std::string raw = resp.has_result() && resp.result().has_raw() ? resp.result().raw() : "";
        if (raw.empty() || raw.back() != '\n') raw += '\n';
        std::cout << raw;
        return OkStatus();
      });
  auto* list = app->add_subcommand("list", "list policy");
  list->require_subcommand(1);
  AddPolicyCmd<az::ListPoliciesRequest, az::ListPoliciesResponse>(
      t, list, "policies", "list policies", "/brevane.authorizer.v2.Authorizer/ListPolicies",
      [](const az::ListPoliciesResponse& resp) {
        auto tab = table::New(std::cout);
        tab.Header({"package path", "id"});
        for (const api::Module& m : resp.result()) {
          std::string path = m.has_package_path() ? m.package_path() : "";
          if (path.rfind("data.", 0) == 0) path = path.substr(5);
          tab.Append({path, m.has_id() ? m.id() : ""});
        }
        tab.Render();
        return OkStatus();
      });
  auto* test = app->add_subcommand("test", "execute authorizer assertions");
  test->require_subcommand(1);
  auto& exec = t.Record<ExecCmd>();
  auto* eapp = test->add_subcommand("exec", "execute assertions");
  exec.Settings.AddFlags(eapp);
  exec.Conn.AddFlags(eapp, Expander(t));
  t.runners[eapp] = [&exec] { return exec.Run(); };
  auto& tmpl = t.Record<TemplateCmd>();
  auto* tapp = test->add_subcommand("template", "output assertions template");
  tapp->add_flag("--pretty", tmpl.Pretty, "pretty print JSON");
  t.runners[tapp] = [&tmpl] { return tmpl.Run(); };
}

}  // namespace ostrel::cmd
