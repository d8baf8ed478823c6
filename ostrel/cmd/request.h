#pragma once
// The shape shared by the service commands that send one request message to one gRPC method and
// print the one response: the request argument, the connection flags of the service, the template.

#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "ostrel/cc/context.h"
#include "ostrel/cmd/cmd.h"
#include "ostrel/dsc/dsc.h"
#include "ostrel/editor/editor.h"

namespace ostrel::cmd {

// A command that sends one request message and prints the one response.
template <class Req, class Resp, class Conn_ = dsc::Config>
struct RequestCmd {
  dsc::RequestArgs Args;
  Conn_ Conn;
  std::string Method;
  std::function<void(Req&)> Fill;  // the template's pre-filled fields
  // Says on the error stream what the printed response leaves to be read out of it (optional).
  std::function<void(const Resp&)> Report;

  std::unique_ptr<google::protobuf::Message> Template() const {
    auto r = std::make_unique<Req>();
    if (Fill) Fill(*r);
    return r;
  }

  Status Run() {
    if (Args.Template) return editor::OutputJSONPB(std::cout, *Template());
    Req req;
    OSTREL_RETURN_IF_ERROR(Args.Process(
        &req, [this] { return Template(); }, Enabled(FFlag::Editor)));
    Resp resp;
    OSTREL_RETURN_IF_ERROR(Conn.Invoke(cc::ProcessContext(), Method, req, &resp));
    OSTREL_RETURN_IF_ERROR(editor::OutputJSONPB(std::cout, resp));
    if (Report) Report(resp);
    return {};
  }
};

inline std::function<std::string(const std::string&)> Expander(const Tree& t) {
  return [&t](const std::string& s) { return t.D(s); };
}

template <class Req, class Resp, class Conn_ = dsc::Config>
RequestCmd<Req, Resp, Conn_>& AddRequest(Tree& t, CLI::App* parent, const std::string& name, const std::string& help,
                                         std::string method, std::function<void(Req&)> fill = nullptr,
                                         bool unhide_edit = false) {
  auto& c = t.Record<RequestCmd<Req, Resp, Conn_>>();
  c.Method = std::move(method);
  c.Fill = std::move(fill);
  auto* app = parent->add_subcommand(name, help);
  c.Args.AddFlags(app);
  if (unhide_edit && Enabled(FFlag::Editor)) app->get_option("--edit")->group("Options");
  c.Conn.AddFlags(app, Expander(t));
  t.runners[app] = [&c] { return c.Run(); };
  return c;
}

}  // namespace ostrel::cmd
