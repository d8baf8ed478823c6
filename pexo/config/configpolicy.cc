/*
 * Holds the configuration policy as embedded source text and runs such policies over an input
 * value. The source fills in defaults, collects errors for ill-typed values and warns about
 * unknown keys. Policy compiles its source on first use, together with the shared util module, and
 * keeps either the compiler or the error for later calls. Each Eval then builds its own query,
 * store and transaction, and reads errors, processed and warnings from the object bound to x.
 * Warnings and the processed configuration reach the caller only when there are no errors.
 */
#include "pexo/config/configpolicy.h"

#include <algorithm>

#include "internal/core/error.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/query_compiler.h"
#include "pexo/storage/inmem/inmem.h"
#include "pexo/topdown/builtins/families.h"
#include "pexo/topdown/topdown.h"

namespace pexo::configpolicy {
namespace {

// Serves as the parser's file name, as the key in the module map and as the prefix of util's parse
// errors. In the util source a path of more than four keys falls through to the last else and
// reads as null. Only null counts as absent, so false, 0 and "" are present values.
constexpr std::string_view kUtilFile = "pexo/config/util.lirra";

// Shared rules over input.config. Paths are lists of keys; the policy language has no recursion, so
// the lookups are spelled out per depth up to the deepest place a configuration check looks at.
constexpr std::string_view kUtilSource = R"lirra(package pexo.config.util

# The value at path in input.config, null when absent.
value(path) := v if {
	count(path) == 1
	v := input.config[path[0]]
} else := v if {
	count(path) == 2
	v := input.config[path[0]][path[1]]
} else := v if {
	count(path) == 3
	v := input.config[path[0]][path[1]][path[2]]
} else := v if {
	count(path) == 4
	v := input.config[path[0]][path[1]][path[2]][path[3]]
} else := null

absent(path) if value(path) == null

not_object(path) if {
	v := value(path)
	v != null
	not is_object(v)
}

not_positive_number(path) if {
	v := value(path)
	v != null
	not positive_number(v)
}

positive_number(v) if {
	is_number(v)
	v > 0
}
)lirra";

// Reads config, runtime and specs from the input. Merging goes two levels deep with the patch
// winning: labels {"id": "x", "team": "a"} keeps team and gets the runtime's id and version, while
// labels that are no object are replaced whole. Each spec is tested on its own, so a key passes
// only if every spec matching its place lists it; an entry in input.specs that repeats a core
// pattern has to list the core keys too. Patterns may have up to six segments, since places has no
// rule beyond that. A place holding no object is skipped.
constexpr std::string_view kValidateSource = R"lirra(package pexo.config

import data.pexo.config.util

# Defaults and enforced values, merged over the configuration.
patch["labels"] := {"id": input.runtime.id, "version": input.runtime.version}

patch["default_decision"] := "/system/main" if util.absent(["default_decision"])

patch["default_authorization_decision"] := "/system/authz/allow" if util.absent(["default_authorization_decision"])

config_object := input.config if is_object(input.config) else := {}

processed := merge(config_object, patch)

keys(o) := {k | some k, _ in o}

has(o, k) if _ = o[k]

# Member by member, the patch winning where both hold a value; nested objects merged the same way.
merge(a, b) := {k: v |
	all_keys := keys(a) | keys(b)
	some k in all_keys
	v := merge_member(a, b, k)
}

merge_member(a, b, k) := a[k] if {
	not has(b, k)
} else := b[k] if {
	not has(a, k)
} else := merge_flat(a[k], b[k]) if {
	is_object(a[k])
	is_object(b[k])
} else := b[k]

merge_flat(a, b) := {k: v |
	all_keys := keys(a) | keys(b)
	some k in all_keys
	v := flat_member(a, b, k)
}

flat_member(a, b, k) := b[k] if has(b, k) else := a[k]

errors contains sprintf("%s must be a string", [key]) if {
	some key in ["default_decision", "default_authorization_decision"]
	v := util.value([key])
	v != null
	not is_string(v)
}

# Keys known at each place; objects without a spec are open.
core_specs := [
	{"pattern": [], "keys": [
		"services", "labels", "discovery", "bundle", "bundles", "decision_logs", "status", "plugins", "keys",
		"default_decision", "default_authorization_decision", "caching", "nd_builtin_cache",
		"persistence_directory", "distributed_tracing", "metrics_export", "server", "storage",
	]},
	{"pattern": ["decision_logs"], "keys": [
		"plugin", "service", "partition_name", "reporting", "request_context", "mask_decision",
		"drop_decision", "console", "resource", "nd_builtin_cache",
	]},
	{"pattern": ["decision_logs", "reporting"], "keys": [
		"buffer_type", "buffer_size_limit_bytes", "buffer_size_limit_events", "upload_size_limit_bytes",
		"min_delay_seconds", "max_delay_seconds", "max_decisions_per_second", "trigger",
	]},
	{"pattern": ["decision_logs", "request_context"], "keys": ["http"]},
	{"pattern": ["decision_logs", "request_context", "http"], "keys": ["headers"]},
	{"pattern": ["status"], "keys": [
		"plugin", "service", "partition_name", "console", "prometheus", "prometheus_config", "trigger",
	]},
	{"pattern": ["status", "prometheus_config"], "keys": ["collectors"]},
	{"pattern": ["status", "prometheus_config", "collectors"], "keys": ["bundle_loading_duration_ns"]},
	{"pattern": ["status", "prometheus_config", "collectors", "bundle_loading_duration_ns"], "keys": ["buckets"]},
	{"pattern": ["discovery"], "keys": [
		"name", "prefix", "decision", "service", "resource", "signing", "persist", "trigger", "polling",
	]},
	{"pattern": ["bundle"], "keys": [
		"name", "prefix", "service", "resource", "signing", "persist", "size_limit_bytes", "trigger", "polling",
	]},
	{"pattern": ["bundles", "*"], "keys": [
		"service", "resource", "signing", "persist", "size_limit_bytes", "trigger", "polling",
	]},
	{"pattern": ["discovery", "polling"], "keys": polling_keys},
	{"pattern": ["bundle", "polling"], "keys": polling_keys},
	{"pattern": ["bundles", "*", "polling"], "keys": polling_keys},
	{"pattern": ["server"], "keys": ["metrics", "encoding", "decoding", "logger_plugin"]},
	{"pattern": ["storage"], "keys": ["disk"]},
	{"pattern": ["storage", "disk"], "keys": ["directory", "auto_create", "partitions", "badger"]},
	{"pattern": ["caching"], "keys": ["inter_query_builtin_cache", "inter_query_builtin_value_cache"]},
	{"pattern": ["caching", "inter_query_builtin_cache"], "keys": [
		"max_size_bytes", "forced_eviction_threshold_percentage", "stale_entry_eviction_period_seconds",
	]},
	{"pattern": ["caching", "inter_query_builtin_value_cache"], "keys": ["max_num_entries", "named"]},
	{"pattern": ["caching", "inter_query_builtin_value_cache", "named", "*"], "keys": ["max_num_entries", "disabled"]},
	{"pattern": ["distributed_tracing"], "keys": [
		"type", "address", "service_name", "sample_percentage", "encryption", "allow_insecure_tls",
		"tls_cert_file", "tls_private_key_file", "tls_ca_cert_file", "resource", "batch_span_processor_options",
	]},
	{"pattern": ["distributed_tracing", "resource"], "keys": [
		"service_version", "service_instance_id", "service_namespace", "deployment_environment",
	]},
	{"pattern": ["distributed_tracing", "batch_span_processor_options"], "keys": [
		"blocking", "batch_timeout_ms", "export_timeout_ms", "max_export_batch_size", "max_queue_size",
	]},
	{"pattern": ["services", "*"], "keys": [
		"name", "url", "headers", "allow_insecure_tls", "response_header_timeout_seconds", "tls",
		"credentials", "type",
	]},
	{"pattern": ["keys", "*"], "keys": ["key", "private_key", "algorithm", "scope"]},
]

polling_keys := ["min_delay_seconds", "max_delay_seconds", "long_polling_timeout_seconds"]

specs := array.concat(core_specs, input.specs)

segment_matches(seg, _) if seg == "*"

segment_matches(seg, k) if seg == k

# [path, value] for every place in input.config whose path matches the pattern.
places(p) := {[[], input.config]} if count(p) == 0

places(p) := s if {
	count(p) == 1
	s := {[[k0], v0] |
		some k0, v0 in input.config
		segment_matches(p[0], k0)
	}
}

places(p) := s if {
	count(p) == 2
	s := {[[k0, k1], v1] |
		some k0, v0 in input.config
		segment_matches(p[0], k0)
		some k1, v1 in v0
		segment_matches(p[1], k1)
	}
}

places(p) := s if {
	count(p) == 3
	s := {[[k0, k1, k2], v2] |
		some k0, v0 in input.config
		segment_matches(p[0], k0)
		some k1, v1 in v0
		segment_matches(p[1], k1)
		some k2, v2 in v1
		segment_matches(p[2], k2)
	}
}

places(p) := s if {
	count(p) == 4
	s := {[[k0, k1, k2, k3], v3] |
		some k0, v0 in input.config
		segment_matches(p[0], k0)
		some k1, v1 in v0
		segment_matches(p[1], k1)
		some k2, v2 in v1
		segment_matches(p[2], k2)
		some k3, v3 in v2
		segment_matches(p[3], k3)
	}
}

places(p) := s if {
	count(p) == 5
	s := {[[k0, k1, k2, k3, k4], v4] |
		some k0, v0 in input.config
		segment_matches(p[0], k0)
		some k1, v1 in v0
		segment_matches(p[1], k1)
		some k2, v2 in v1
		segment_matches(p[2], k2)
		some k3, v3 in v2
		segment_matches(p[3], k3)
		some k4, v4 in v3
		segment_matches(p[4], k4)
	}
}

places(p) := s if {
	count(p) == 6
	s := {[[k0, k1, k2, k3, k4, k5], v5] |
		some k0, v0 in input.config
		segment_matches(p[0], k0)
		some k1, v1 in v0
		segment_matches(p[1], k1)
		some k2, v2 in v1
		segment_matches(p[2], k2)
		some k3, v3 in v2
		segment_matches(p[3], k3)
		some k4, v4 in v3
		segment_matches(p[4], k4)
		some k5, v5 in v4
		segment_matches(p[5], k5)
	}
}

path_text(path) := concat(".", [sprintf("%v", [s]) | some s in path])

warnings contains sprintf("unknown configuration option %q encountered", [path_text(array.concat(path, [key]))]) if {
	some spec in specs
	some place in places(spec.pattern)
	path := place[0]
	is_object(place[1])
	some key, _ in place[1]
	not key in spec.keys
}
)lirra";

}  // namespace

// Both views point at string constants with static lifetime, so callers may keep them.
std::string_view ValidateSource() { return kValidateSource; }
std::string_view UtilSource() { return kUtilSource; }

// Only stores the three texts. Nothing is parsed here, so a policy that does not compile can be
// constructed and first fails in Eval. The query must bind a variable named x, which is where Eval
// looks for the result.
Policy::Policy(std::string file, std::string source, std::string query)
    : file_(std::move(file)), source_(std::move(source)), query_(std::move(query)) {}

// Parses and compiles on the first call and hands out the same shared compiler afterwards. Callers
// arriving at the same time wait in call_once for the one doing the work, and then see what it
// stored in err_ or compiler_.
ostrel::Result<std::shared_ptr<const ast::Compiler>> Policy::Compiler() const {
  // A failure is stored and the lambda returns normally, which marks the flag as done, so there is
  // no second attempt and each later call gets the same error. An exception would leave the flag
  // open and the next call would run the lambda again.
  std::call_once(once_, [this] {
    ast::ParserOptions opts;
    opts.lirraVersion = ast::LirraVersion::kV1;
    auto mod = ast::ParseModuleWithOpts(file_, source_, opts);
    if (!mod) {
      err_ = ostrel::Wrap(mod.error(), "%s", file_);
      return;
    }
    // Every policy gets the util module, whether it imports it or not, and both sources are parsed
    // under the same options.
    auto util = ast::ParseModuleWithOpts(kUtilFile, kUtilSource, opts);
    if (!util) {
      err_ = ostrel::Wrap(util.error(), "%s", kUtilFile);
      return;
    }
    std::shared_ptr<ast::Compiler> c = ast::NewCompiler();
    // The two modules are compiled as one set so that the policy's import of data.pexo.config.util
    // can be resolved.
    c->Compile({{file_, *mod}, {std::string(kUtilFile), *util}});
    // Compile leaves its findings in the Errors list, so Failed has to be asked before the
    // compiler is kept.
    if (c->Failed()) {
      err_ = ostrel::Wrap(ast::ToError(c->Errors), "%s", file_);
      return;
    }
    // Set only after the checks above have passed, so when the lambda ends either err_ or
    // compiler_ is filled, not both.
    compiler_ = std::move(c);
  });
  if (err_) return ostrel::Unexpected(*err_);
  return compiler_;
}

// Makes the given value the policy's input document, runs the query and turns the object bound to
// x into an Outcome. The modules are compiled once, but the query text is parsed and compiled
// again on each call. Failures of parsing, compiling or running carry the policy's file name;
// errors that the policy itself raises are passed on bare.
ostrel::Result<Policy::Outcome> Policy::Eval(const ostrel::Context& ctx, const util::Native& input) const {
  OSTREL_ASSIGN_OR_RETURN(auto compiler, Compiler());
  auto in = ast::InterfaceToValue(input);
  if (!in) return ostrel::Unexpected(ostrel::Wrap(in.error(), "%s", file_));
  auto body = ast::ParseBody(query_);
  if (!body) return ostrel::Unexpected(ostrel::Wrap(body.error(), "%s", file_));
  // The query compiler comes from the compiler that holds the modules, so the query can refer to
  // their rules under data.
  auto qc = const_cast<ast::Compiler&>(*compiler).QueryCompiler();
  auto compiled = qc->Compile(**body);
  if (!compiled) return ostrel::Unexpected(ostrel::Wrap(compiled.error(), "%s", file_));

  // A new, empty store for each call: what the query finds under data comes from the compiled
  // rules, and nothing stored carries over between calls.
  auto store = storage::inmem::New();
  auto txn = store->NewTransaction(ctx);
  if (!txn) return ostrel::Unexpected(ostrel::Wrap(txn.error(), "%s", file_));
  // Ends the transaction on every way out below, including the early error returns. It holds
  // references, so it is declared after store and txn: locals are destroyed in reverse order, and
  // this one runs while both still exist.
  struct AbortOnExit {
    storage::Store& s;
    storage::Transaction& t;
    const ostrel::Context& c;
    // Abort serves the successful path too, since the evaluation only needs to read and there is
    // nothing to commit.
    ~AbortOnExit() { s.Abort(c, t); }
  } abort_on_exit{*store, **txn, ctx};

  // The policy calls built-ins such as sprintf, count and concat, so the families are registered
  // before the query runs.
  topdown::builtins::RegisterFamilies();
  topdown::Query q(*compiled);
  // The query is given plain pointers, so compiler, qc, store and txn, all declared above, have to
  // stay alive until Run has finished.
  q.WithCompiler(compiler.get())
      .WithQueryCompiler(qc.get())
      .WithStore(store.get())
      .WithTransaction(txn->get())
      .WithInput(ast::NewTerm(*in))
      .WithIndexing(true)
      .WithEarlyExit(true);
  auto rs = q.Run(ctx);
  if (!rs) return ostrel::Unexpected(ostrel::Wrap(rs.error(), "%s", file_));
  // No result means the query was undefined, and more than one would leave open which x to take.
  // Both are refused with the same text.
  if (rs->size() != 1) return ostrel::Unexpected(ostrel::Errorf("%s: policy produced no result", file_));
  auto it = rs->front().find("x");
  if (it == rs->front().end()) return ostrel::Unexpected(ostrel::Errorf("%s: policy produced no result", file_));
  auto x = ast::JSON(*it->second->value());
  if (!x) return ostrel::Unexpected(ostrel::Wrap(x.error(), "%s", file_));
  // Both the type and the pointer are tested because the map is dereferenced right below. A policy
  // with x := 1 ends here as "unexpected result type number".
  if (!x->is_map() || x->map() == nullptr) {
    return ostrel::Unexpected(ostrel::Errorf("%s: unexpected result type %s", file_, util::FormatTypeName(*x)));
  }
  const util::NativeMap& result = *x->map();

  // Collects the strings of a list in sorted order, which keeps messages the same whatever order
  // the policy yields them in. A missing member, a non-list and an empty list all give an empty
  // result, and elements that are not strings are dropped: ["b", 1, "a"] gives a, b.
  auto texts = [](const util::Native* v) {
    std::vector<std::string> out;
    if (v == nullptr || !v->is_list() || v->list() == nullptr) return out;
    for (const util::Native& e : *v->list()) {
      if (e.is_string()) out.push_back(e.text());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // Errors are looked at before processed, so a policy may report errors without producing a
  // configuration. Several are joined into one message with "; " between them. A list of errors
  // that holds no string counts as no errors.
  if (auto errs = texts(result.Find("errors")); !errs.empty()) {
    std::string msg;
    for (size_t i = 0; i < errs.size(); ++i) {
      if (i > 0) msg += "; ";
      msg += errs[i];
    }
    return ostrel::Unexpected(ostrel::Errorf("%s", msg));
  }
  // Reached only without errors, so a missing or ill-typed processed is a failure of the policy
  // rather than of the configuration, and the message names the policy's file.
  const util::Native* processed = result.Find("processed");
  if (processed == nullptr || !processed->is_map() || processed->map() == nullptr) {
    return ostrel::Unexpected(ostrel::Errorf("%s: policy did not produce a processed configuration", file_));
  }
  // Warnings do not fail the evaluation; they travel beside the processed configuration, sorted
  // like the errors.
  return Outcome{*processed, texts(result.Find("warnings"))};
}

// The local static makes concurrent first callers share one construction, and as the object is
// never deleted the reference stays valid until the program ends. Construction is cheap, since
// compiling waits for the first Eval. The query binds x to the whole package, so helper rules such
// as patch and specs are in the object as well, and Eval passes over them.
const Policy& ConfigPolicy() {
  static const Policy* p =
      new Policy("pexo/config/validate.lirra", std::string(kValidateSource), "data.pexo.config = x");
  return *p;
}

}  // namespace pexo::configpolicy
