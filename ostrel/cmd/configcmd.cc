// The "config" commands: named server configurations in the configuration directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>

extern "C" {
#include <jq.h>
}
#include <nlohmann/json.hpp>

#include "internal/core/format.h"
#include "internal/xdg/xdg.h"
#include "ostrel/cmd/cmd.h"
#include "ostrel/configgen/configgen.h"
#include "ostrel/docker/docker.h"
#include "ostrel/editor/editor.h"
#include "ostrel/table/table.h"

namespace ostrel::cmd {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// The name comes without an extension, since ".yaml" is added here: "dev" in /cfg gives
// /cfg/dev.yaml, while "dev.yaml" would give /cfg/dev.yaml.yaml.
std::string ConfigPath(const std::string& dir, const std::string& name) { return xdg::JoinPath({dir, name + ".yaml"}); }

// Takes what follows the last slash: "/cfg/dev.yaml" gives "dev.yaml". A path without a slash
// comes back whole, and one that ends in a slash gives an empty string.
std::string LastElement(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads errno, so it must be called directly after the failed stat(); a system or library call in
// between could replace the reason.
Status StatError(const std::string& path) { return Unexpected(Errorf("stat %s: %s", path, std::strerror(errno))); }

struct ListConfigCmd {
  std::string ConfigDir;
  Status Run() {
    OSTREL_ASSIGN_OR_RETURN(cc::Config * c, cc::GetConfig());
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(ConfigDir, ec);
    // A configuration directory that does not exist yet counts as an empty list, and the table is
    // printed with its header alone. Other failures, such as a denied permission, end the command.
    if (ec && ec != std::errc::no_such_file_or_directory)
      return Unexpected(Errorf("open %s: %s", ConfigDir, ec.message()));
    if (!ec) {
      for (const auto& e : it) names.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order; sorting keeps the output the same from run to run.
    std::sort(names.begin(), names.end());
    auto tab = table::New(std::cout);
    tab.Header({"", "Name", "Config File"});
    // The context stores the path of the active file while the directory scan yields bare file
    // names, so the path is cut to its last element before the two are compared.
    std::string active = LastElement(c->Active.ConfigFile);
    // The displayed name is the part before the first dot, "dev" for "dev.yaml". Without a dot,
    // find() returns npos and substr() takes the whole name.
    for (const auto& n : names) tab.Append({n == active ? "*" : "", n.substr(0, n.find('.')), n});
    tab.Render();
    return {};
  }
};

// Deletes in a fixed order: name check, running check, context, file. The refusals come before the
// first change, and a context that cannot be saved leaves the file in place.
struct DeleteConfigCmd {
  std::string Name, ConfigDir;
  Status Run() {
    OSTREL_RETURN_IF_ERROR(CheckConfigName(Name));
    OSTREL_ASSIGN_OR_RETURN(cc::Config * c, cc::GetConfig());
    // The container name is derived from the file name, not from the bare configuration name,
    // hence the ".yaml" added before the lookup.
    if (c->CheckRunStatus(cc::ContainerName(Name + ".yaml"), cc::RunState::kRunning)) {
      return Unexpected(Errorf("configuration %q is running, use 'ostrel stop' to stop, before deleting", Name));
    }
    cc::ConMsg::Con().Info().Msg("Removing configuration %q", Name);
    if (c->Active.Config == Name) {
      // Name and file are reset together, so that the context does not go on naming a file that is
      // about to disappear.
      c->Active = {};
      if (Status st = c->SaveContextConfig("ostrel.json"); !st)
        return Unexpected(Wrap(st.error(), "failed to update active context"));
    }
    std::string path = ConfigPath(ConfigDir, Name);
    // A missing file is an error too: unlink() then fails with ENOENT, and the message carries
    // that reason.
    if (::unlink(path.c_str()) != 0) return Unexpected(Errorf("remove %s: %s", path, std::strerror(errno)));
    return {};
  }
};

// Moves a configuration file to a new name and, when it is the active one, makes the context
// follow. Both names are checked because both become file names.
struct RenameConfigCmd {
  std::string Name, NewName, ConfigDir;
  Status Run() {
    OSTREL_RETURN_IF_ERROR(CheckConfigName(Name));
    OSTREL_RETURN_IF_ERROR(CheckConfigName(NewName));
    OSTREL_ASSIGN_OR_RETURN(cc::Config * c, cc::GetConfig());
    if (c->CheckRunStatus(cc::ContainerName(Name + ".yaml"), cc::RunState::kRunning)) {
      return Unexpected(Errorf("configuration %q is running, use 'ostrel stop' to stop, before renaming", Name));
    }
    cc::ConMsg::Con().Info().Msg("Renaming configuration %q to %q", Name, NewName);
    std::string from = ConfigPath(ConfigDir, Name), to = ConfigPath(ConfigDir, NewName);
    // A rename never replaces another configuration.
    struct stat st {};
    // rename() would silently replace an existing target, so the test has to come first. It also
    // precedes the context update, so a refusal changes nothing. Renaming an existing
    // configuration to its own name ends here as well.
    if (::stat(to.c_str(), &st) == 0) return Unexpected(Errorf("configuration %q already exists", NewName));
    // The context holds both the name and the full path, and other commands read one or the other
    // ("list" compares the file, "delete" the name), so the two have to change together.
    if (c->Active.Config == Name) {
      c->Active.Config = NewName;
      c->Active.ConfigFile = to;
      if (Status s = c->SaveContextConfig("ostrel.json"); !s)
        return Unexpected(Wrap(s.error(), "failed to update active context"));
    }
    if (::rename(from.c_str(), to.c_str()) != 0)
      return Unexpected(Errorf("rename %s %s: %s", from, to, std::strerror(errno)));
    return {};
  }
};

// GetInfo() collects the settings into one JSON document; Run() prints it whole or passes it to
// Query() with a path into it. AccessWellKnownURL() calls GetInfo() directly and takes single
// values from the result, so renaming a key affects that function as well as users' queries.
struct InfoConfigCmd {
  std::string Var;
  // Applies to string results of Query(); numbers, objects and the full document are printed as
  // JSON regardless.
  bool Raw = false;

  static std::string HTTPEndpoint(const config::GatewayConfig& g) {
    std::string host = g.FQDN.empty() ? g.ListenAddress : g.FQDN;
    if (size_t p = host.find("0.0.0.0"); p != std::string::npos) host.replace(p, 7, "localhost");
    if (host.empty()) return "";
    std::string url = std::string(g.HTTP ? "http" : "https") + "://" + host;
    // A host that does not read as one (blanks, a second scheme) gives no endpoint.
    if (host.find_first_of(" \t\"<>\\^`{|}") != std::string::npos || host.find("://") != std::string::npos) return "";
    return url;
  }

  ojson GetInfo() {
    // When the configuration cannot be loaded, this empty one stands in for it, so the document
    // keeps the same sections and keys with blank names. A caller that needs a real configuration
    // has to check for it beforehand, as AccessWellKnownURL() does.
    cc::Config empty;
    cc::Config* c = &empty;
    if (auto got = cc::GetConfig()) c = *got;
    ojson doc;
    doc["environment"] = {
        {"home", xdg::Home()}, {"xdg_config_home", xdg::ConfigHome()}, {"xdg_data_home", xdg::DataHome()}};
    doc["config"] = {
        {"ostrel_cfg_dir", xdg::GetOstrelCfgDir()},      {"ostrel_certs_dir", xdg::GetOstrelCertsDir()},
        {"ostrel_db_dir", xdg::GetOstrelDataDir()},      {"ostrel_decisions_dir", xdg::GetOstrelDecisionsDir()},
        {"ostrel_tmpl_dir", cc::GetOstrelTemplateDir()}, {"ostrel_dir", cc::GetOstrelDir()}};
    doc["runtime"] = {{"active_configuration_name", c->Active.Config},
                      {"active_configuration_file", c->Active.ConfigFile},
                      {"running_configuration_name", c->Running.Config},
                      {"running_configuration_file", c->Running.ConfigFile},
                      {"running_container_name", c->Running.ContainerName},
                      {"ostrel_json", xdg::JoinPath({cc::GetOstrelDir(), "ostrel.json"})}};
    doc["default"] = {{"container_registry", cc::ContainerRegistry()},
                      {"container_image", cc::ContainerImage()},
                      {"container_tag", cc::ContainerTag()},
                      {"container_platform", cc::ContainerPlatform()},
                      {"ostrel_no_check", cc::NoCheck()},
                      {"ostrel_no_color", cc::NoColor()}};
    // The configuration of a running server goes before the selected one, because its addresses
    // are the ones in use. With neither set, no file is read.
    std::string file = !c->Running.ConfigFile.empty() ? c->Running.ConfigFile : c->Active.ConfigFile;
    std::optional<config::Loader> svc;
    if (!file.empty()) {
      auto cur = configgen::GetConfig(file);
      // A file that cannot be loaded is not reported; svc stays empty and the endpoints come from
      // the environment or the defaults.
      if (cur.ok()) svc = std::move(cur.loader);
    }
    // Settles the gRPC and HTTP address of one service, the strongest source last: built-in
    // default, then environment variable, then the service's entry in the loaded configuration.
    // Without a configuration and with OSTREL_DIRECTORY_SVC set to "ds:1", "reader" gives "ds:1"
    // for gRPC and, if the HTTP variable is unset, "localhost:9393".
    auto endpoints = [&](const char* service, const char* env_grpc, const char* def_grpc, const char* env_http,
                         const char* def_http) {
      std::string grpc = cc::Env(env_grpc).value_or(def_grpc), http = cc::Env(env_http).value_or(def_http);
      if (svc) {
        auto& services = svc->Configuration.APIConfig.Services;
        if (auto it = services.find(service); it != services.end()) {
          grpc = it->second.GRPC.FQDN.empty() ? it->second.GRPC.ListenAddress : it->second.GRPC.FQDN;
          http = HTTPEndpoint(it->second.Gateway);
        }
      }
      return std::pair(grpc, http);
    };
    auto [ds, ds_http] =
        endpoints("reader", "OSTREL_DIRECTORY_SVC", "localhost:9292", "OSTREL_DIRECTORY_SVC_HTTP", "localhost:9393");
    auto [az, az_http] = endpoints("authorizer", "OSTREL_AUTHORIZER_SVC", "localhost:8282",
                                   "OSTREL_AUTHORIZER_SVC_HTTP", "localhost:8383");
    std::string timeout = cc::FormatDuration(cc::Timeout());
    doc["directory"] = {{"ostrel_directory_svc", ds},
                        {"ostrel_directory_svc_http", ds_http},
                        {"ostrel_directory_key", Mask(cc::DirectoryKey())},
                        {"ostrel_directory_token", Mask(cc::DirectoryToken())},
                        {"ostrel_insecure", cc::Insecure()},
                        {"ostrel_plaintext", cc::Plaintext()},
                        {"timeout", timeout}};
    doc["authorizer"] = {{"ostrel_authorizer_svc", az},
                         {"ostrel_authorizer_svc_http", az_http},
                         {"ostrel_authorizer_key", Mask(cc::AuthorizerKey())},
                         {"ostrel_authorizer_token", Mask(cc::AuthorizerToken())},
                         {"ostrel_insecure", cc::Insecure()},
                         {"ostrel_plaintext", cc::Plaintext()},
                         {"timeout", timeout}};
    doc["open_api_endpoints"] = {{"directory_svc", ds_http + "/directory/openapi.json"},
                                 {"access_svc", ds_http + "/access/openapi.json"},
                                 {"authorizer_svc", az_http + "/authorizer/openapi.json"}};
    doc["access"] = {{"wellknown_config_url", ds_http + "/.well-known/authzen-configuration"}};
    return doc;
  }

  Status Run() {
    ojson doc = GetInfo();
    if (Var.empty()) {
      std::cout << doc.dump(2) << "\n";
      return {};
    }
    // The leading dot turns the argument into a jq path: "config.ostrel_dir" becomes
    // ".config.ostrel_dir". What follows is ordinary jq syntax, so pipes and filters work too.
    return Query(doc.dump(), "." + Var);
  }

  // Runs a jq program over the input and prints its results one after another. Most jv_ calls take
  // ownership of the value they are given, while jv_get_kind(), jv_is_valid() and
  // jv_string_value() just look at it; the frees and the copy below follow from that.
  Status Query(const std::string& input, const std::string& query) {
    jq_state* jq = jq_init();
    if (jq == nullptr) return Unexpected(Error("failed to initialise the query engine"));
    // Releases the engine on each way out of the function, including the returns inside the loop.
    struct Closer {
      jq_state* jq;
      ~Closer() { jq_teardown(&jq); }
    } closer{jq};
    std::string compile_errors;
    // jq reports compile errors through this callback rather than through the return value of
    // jq_compile(). The messages are gathered and joined with "; ". The lambda captures nothing,
    // as a C function pointer requires, and gets the string through the data argument; it owns msg
    // and must free it.
    jq_set_error_cb(
        jq,
        [](void* data, jv msg) {
          auto* out = static_cast<std::string*>(data);
          if (jv_get_kind(msg) == JV_KIND_STRING) {
            if (!out->empty()) *out += "; ";
            *out += jv_string_value(msg);
          }
          jv_free(msg);
        },
        &compile_errors);
    if (!jq_compile(jq, query.c_str())) {
      return Unexpected(Error(compile_errors.empty() ? "invalid query: " + query : compile_errors));
    }
    jq_start(jq, jv_parse(input.c_str()), 0);
    // A jq program may yield no result, one or many, so jq_next() is called until it returns an
    // invalid value. That value stands for the normal end, a halt or an error, told apart below.
    while (true) {
      jv result = jq_next(jq);
      if (!jv_is_valid(result)) {
        // jv_invalid_get_msg() consumes its argument, so it gets a copy and the original is freed
        // separately.
        jv msg = jv_invalid_get_msg(jv_copy(result));
        jv_free(result);
        if (jq_halted(jq)) {
          jv_free(msg);
          return {};
        }
        // An invalid value without a message is the regular end of the results. With a message it
        // is a runtime error, such as indexing a number; results printed before it stay printed.
        if (jv_get_kind(msg) == JV_KIND_NULL) {
          jv_free(msg);
          return {};
        }
        // The text is copied into a std::string before msg is freed, because jv_string_value()
        // points into the value itself.
        std::string text = jv_get_kind(msg) == JV_KIND_STRING ? jv_string_value(msg) : "query failed";
        jv_free(msg);
        return Unexpected(Error(text));
      }
      if (Raw && jv_get_kind(result) == JV_KIND_STRING) {
        std::cout << jv_string_value(result) << "\n";
        jv_free(result);
        continue;
      }
      // jv_dump_string() consumes result, so there is no jv_free(result) on this path, unlike in
      // the raw branch above.
      jv dumped = jv_dump_string(result, JV_PRINT_PRETTY | JV_PRINT_INDENT_FLAGS(2));
      std::cout << jv_string_value(dumped) << "\n";
      jv_free(dumped);
    }
  }
};

struct EditConfigCmd {
  std::string Name, ConfigDir;
  Status Run() {
    // "defaults" is a reserved word here: it opens the client's own ostrel.json instead of a file
    // in the configuration directory.
    std::string path =
        Name == "defaults" ? xdg::JoinPath({cc::GetOstrelDir(), "ostrel.json"}) : ConfigPath(ConfigDir, Name);
    struct stat st {};
    // Tested before the editor starts, since many editors would open an empty buffer for a
    // mistyped name and create the file on saving.
    if (::stat(path.c_str(), &st) != 0) return StatError(path);
    OSTREL_ASSIGN_OR_RETURN(editor::Editor ed, editor::defaultEnvEditor({"OSTREL_EDITOR", "EDITOR"}));
    return ed.Launch(path);
  }
};

}  // namespace

// The mask has a fixed length, so it does not give away how long the secret is. An empty value
// stays empty, which lets "config info" show whether a key or token is set.
std::string Mask(const std::string& value) { return value.empty() ? "" : "********"; }

// Called by NameHook() while the command line is parsed and again by the Run() methods that use
// names for files, because a command record can also be filled in by code without the parser. The
// empty name is tested apart to give a clearer message.
Status CheckConfigName(const std::string& name) {
  if (name.empty()) return Unexpected(Error("no configuration name value provided"));
  if (!cc::ValidConfigName(name))
    return Unexpected(Errorf("configuration name is invalid, must match pattern %q", cc::kConfigNamePattern));
  return {};
}

Status NewConfigCmd::Run() {
  OSTREL_RETURN_IF_ERROR(CheckConfigName(Name));
  if (Resource.empty())
    return Unexpected(Error("no policy specified. Please provide a policy URI with the --resource (-r) option"));
  OSTREL_ASSIGN_OR_RETURN(cc::Config * c, cc::GetConfig());
  // Must be read before the context is changed below; afterwards the comparison would hold even
  // for a configuration that was not active.
  const bool was_active = c->Active.Config == Name;
  if (c->Active.ConfigFile != Name + ".yaml") {
    // This changes the context in memory. Nothing in this method saves it, so the selection in
    // ostrel.json stays as it was, and the hint at the end tells the user how to activate the new
    // configuration.
    c->Active.Config = Name;
    c->Active.ConfigFile = xdg::JoinPath({xdg::GetOstrelCfgDir(), Name + ".yaml"});
  }
  if (!Stdout) cc::ConMsg::Con().Info().Msg(">>> configure policy\n");
  configgen::Generator gen;
  gen.WithVersion(2).WithConfigName(Name).WithPolicyName(Policy).WithResource(Resource);
  OSTREL_RETURN_IF_ERROR(gen.CreateConfigDir());
  OSTREL_ASSIGN_OR_RETURN(std::string certs_dir, gen.CreateCertsDir());
  OSTREL_RETURN_IF_ERROR(GenerateCerts(certs_dir, false, {}));
  OSTREL_RETURN_IF_ERROR(gen.CreateDataDir());
  // Returns ahead of the test for an existing file, so printing to standard output asks no
  // question and leaves the configuration file alone.
  if (Stdout) return gen.GenerateConfig(std::cout, configgen::RemoteBundleTemplate());
  std::string path = xdg::JoinPath({xdg::GetOstrelCfgDir(), Name + ".yaml"});
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !Force) {
    cc::ConMsg::Con().Warn().Msg("Configuration file %q already exists.", path);
    // PromptYesNo() returns false both for a "no" and when nobody answers; this flag tells them
    // apart. An explicit "no" is a success that changes nothing, whereas an interruption or a
    // missing answer is an error, so that a script notices it.
    bool answered = true;
    if (!cc::PromptYesNo("Do you want to continue?", false, &answered)) {
      // A run that was interrupted or never answered must not pass for one that did its work.
      if (cc::ProcessContext().Done()) return Unexpected(Errorf("interrupted: nothing was written to %s", path));
      if (!answered) {
        return Unexpected(Errorf("nothing was written to %s: no answer given, use --force to overwrite it", path));
      }
      cc::ConMsg::Con().Msg("Nothing was written: %s is unchanged.", path);
      return {};
    }
  }
  // Rendered into memory first, so that a failure leaves an existing file as it was.
  std::ostringstream text;
  if (From == "local") {
    cc::ConMsg::Con().Info().Msg("using local policy image: %s", Resource);
    OSTREL_RETURN_IF_ERROR(gen.GenerateConfig(text, configgen::LocalImageTemplate()));
  } else {
    cc::ConMsg::Con().Info().Msg("config name: %s", Name);
    if (!Policy.empty()) cc::ConMsg::Con().Info().Msg("policy name: %s", Policy);
    OSTREL_RETURN_IF_ERROR(gen.GenerateConfig(text, configgen::RemoteBundleTemplate()));
  }
  // Opening with trunc empties the file at once, which is why rendering has to be finished by this
  // point.
  std::ofstream out(path, std::ios::trunc);
  if (!out) return Unexpected(Errorf("open %s: %s", path, std::strerror(errno)));
  out << text.str();
  // Closing flushes the stream's buffer, so a full disk may show up just here; the stream is
  // therefore tested after close(), not before.
  out.close();
  if (!out) return Unexpected(Errorf("write %s: %s", path, std::strerror(errno)));
  // The new configuration is not active yet: "start" would run the one the context names.
  if (ActivationHint && !was_active) {
    cc::ConMsg::Con().Info().Msg("configuration %q written to %s; activate it with 'ostrel config use %s'", Name, path,
                                 Name);
  }
  return {};
}

Status UseConfigCmd::Run() {
  OSTREL_RETURN_IF_ERROR(CheckConfigName(Name));
  std::string path = ConfigPath(ConfigDir, Name);
  struct stat st {};
  // A configuration without a file is refused before the engine is asked or the context touched.
  if (::stat(path.c_str(), &st) != 0) return StatError(path);
  OSTREL_ASSIGN_OR_RETURN(cc::Config * c, cc::GetConfig());
  // Without an engine no server of this client can be running, so the configuration is activated and
  // the user told how to get one; any other answer of the engine decides.
  std::optional<Error> unreachable;
  if (!c->Defaults.NoCheck && !cc::NoCheckFlag()) {
    // Four outcomes: an unreachable engine is remembered for the warning below, another error ends
    // the command, a running container blocks the switch, and an empty list lets it go on.
    auto running = c->GetRunningContainers();
    if (!running && docker::EngineUnreachable(running.error())) {
      unreachable = running.error();
    } else if (!running) {
      return Unexpected(running.error());
    } else if (!running->empty()) {
      return Unexpected(cc::ErrIsRunning());
    }
  }
  c->Active.Config = Name;
  c->Active.ConfigFile = path;
  cc::ConMsg::Con().Info().Msg("Using configuration %q", Name);
  OSTREL_RETURN_IF_ERROR(c->SaveContextConfig("ostrel.json"));
  // Given after the context has been saved, so the warning does not appear for an activation that
  // failed.
  if (unreachable) {
    cc::ConMsg::Con().Warn().Msg("The container engine is not reachable, so no server can be started yet: %s",
                                 unreachable->message());
  }
  return {};
}

// Finds the URL of the AuthZEN metadata and the TLS settings for fetching it. A given host
// replaces the URL alone; the CA file and the plaintext and insecure flags still come from the
// local configuration.
Result<WellKnownLocation> AccessWellKnownURL(const std::string& host) {
  // Needed because GetInfo() hides a configuration that cannot be loaded and would answer with
  // default addresses.
  if (Status st = cc::RequireConfig(); !st) return Unexpected(st.error());
  ojson doc = InfoConfigCmd().GetInfo();
  WellKnownLocation loc;
  loc.url = doc["access"]["wellknown_config_url"].get<std::string>();
  if (!host.empty()) {
    std::string base = host;
    while (!base.empty() && base.back() == '/') base.pop_back();
    loc.url = base + "/.well-known/authzen-configuration";
  }
  {
    std::string ca;
    if (auto c = cc::GetConfig(); c && !(*c)->Active.ConfigFile.empty()) {
      if (auto cur = configgen::GetConfig((*c)->Active.ConfigFile); cur.ok()) {
        const auto& services = cur.loader->Configuration.APIConfig.Services;
        if (auto it = services.find("reader"); it != services.end() && it->second.Gateway.Certs.HasCA()) {
          ca = it->second.Gateway.Certs.CA;
        }
      }
    }
    // The CA named for the reader's gateway in the active configuration wins; the generated one is
    // the fallback when none is named. A named CA that is not a regular file does not lead back to
    // it: dev_ca is then left unset.
    if (ca.empty()) ca = xdg::JoinPath({xdg::GetOstrelCertsDir(), "gateway-ca.crt"});
    std::error_code ec;
    if (std::filesystem::is_regular_file(ca, ec)) loc.dev_ca = ca;
  }
  loc.plaintext = doc["directory"]["ostrel_plaintext"].get<bool>();
  loc.insecure = doc["directory"]["ostrel_insecure"].get<bool>();
  // An address given without a scheme (the defaults, the endpoint variables) is served over TLS when
  // the gateway's certificate has been generated, else over plain HTTP.
  if (loc.url.find("://") == std::string::npos) {
    std::error_code ec;
    const bool tls = std::filesystem::exists(xdg::JoinPath({xdg::GetOstrelCertsDir(), "gateway.crt"}), ec);
    loc.url = (tls ? "https://" : "http://") + loc.url;
  }
  return loc;
}

// The name check of every configuration name given on the command line, run as the value is parsed.
CLI::Option* NameHook(CLI::Option* opt) {
  // The callback has no return value, so a bad name is reported by throwing, which stops the parse
  // before a command runs.
  return opt->each([](const std::string& v) {
    if (Status st = CheckConfigName(v); !st) throw HookError(st.error().message());
  });
}

// Each block follows one pattern: take a record from the tree, bind the options to its fields, and
// register a runner for the subcommand. Options and runner hold references to the record, so it
// must stay at the same address until the command has run.
void AddConfig(Tree& t) {
  auto* group = t.root->add_subcommand("config", "configure ostrel instance");
  group->require_subcommand(1);
  std::string cfg_dir = t.D("${ostrel_cfg_dir}");
  {
    auto& s = t.Record<UseConfigCmd>();
    auto* app = group->add_subcommand("use", "set active configuration");
    NameHook(app->add_option("name", s.Name, "ostrel config name"))->required();
    // The default has to be assigned before capture_default_str(), which copies the field's
    // current value into the help text.
    s.ConfigDir = cfg_dir;
    app->add_option("--config-dir", s.ConfigDir, "path to config folder")->capture_default_str();
    t.runners[app] = [&s] { return s.Run(); };
  }
  {
    auto& s = t.Record<NewConfigCmd>();
    auto* app = group->add_subcommand("new", "create new configuration");
    NameHook(app->add_option("-n,--name", s.Name, "config name"))->required();
    app->add_option("-r,--resource", s.Resource, "resource url (example: ghcr.io/example/policy-todo:1.0.0)")
        ->required();
    // IsMember rejects other words during the parse, so the else branch of NewConfigCmd::Run()
    // stands for "remote" when the command line is used.
    app->add_option("-F,--from", s.From, "load policy from remote or local image")
        ->check(CLI::IsMember({"remote", "local"}))
        ->capture_default_str();
    app->add_option("-P,--policy", s.Policy, "policy name");
    app->add_flag("-p,--stdout", s.Stdout, "print to stdout");
    app->add_flag("-d,--edge-directory", s.EdgeDirectory, "enable edge directory")->group("");
    app->add_flag("-f,--force", s.Force, "skip confirmation prompt");
    t.runners[app] = [&s] { return s.Run(); };
  }
  {
    auto& s = t.Record<ListConfigCmd>();
    auto* app = group->add_subcommand("list", "list configurations");
    s.ConfigDir = cfg_dir;
    app->add_option("--config-dir", s.ConfigDir, "path to config folder")->capture_default_str();
    t.runners[app] = [&s] { return s.Run(); };
  }
  {
    auto& s = t.Record<RenameConfigCmd>();
    auto* app = group->add_subcommand("rename", "rename configuration");
    NameHook(app->add_option("name", s.Name, "ostrel config name"))->required();
    NameHook(app->add_option("new-name", s.NewName, "ostrel new config name"))->required();
    s.ConfigDir = cfg_dir;
    app->add_option("--config-dir", s.ConfigDir, "path to config folder")->capture_default_str();
    t.runners[app] = [&s] { return s.Run(); };
  }
  {
    auto& s = t.Record<DeleteConfigCmd>();
    auto* app = group->add_subcommand("delete", "delete configuration");
    NameHook(app->add_option("name", s.Name, "ostrel config name"))->required();
    s.ConfigDir = cfg_dir;
    app->add_option("--config-dir", s.ConfigDir, "path to config folder")->capture_default_str();
    t.runners[app] = [&s] { return s.Run(); };
  }
  {
    auto& s = t.Record<InfoConfigCmd>();
    auto* app = group->add_subcommand("info", "display configuration information");
    app->add_option("var", s.Var, "configuration variable");
    app->add_flag("-r,--raw", s.Raw, "output raw strings");
    t.runners[app] = [&s] { return s.Run(); };
  }
  // The editor is a feature still switched off by default: its command exists only with the flag.
  if (Enabled(FFlag::Editor)) {
    auto& s = t.Record<EditConfigCmd>();
    auto* app = group->add_subcommand("edit", "edit config file (defaults to active)");
    // Preset to the active configuration, which makes the argument optional. NameHook() checks a
    // name that is typed, not this default.
    s.Name = t.D("${active_config}");
    NameHook(app->add_option("name", s.Name, "ostrel config name"))->capture_default_str();
    s.ConfigDir = cfg_dir;
    app->add_option("--config-dir", s.ConfigDir, "path to config folder")->capture_default_str();
    t.runners[app] = [&s] { return s.Run(); };
  }
}

}  // namespace ostrel::cmd
