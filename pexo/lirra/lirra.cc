// The query object, its options and the evaluation options.
#include "pexo/lirra/lirra.h"

#include <ostream>

#include "pexo/storage/inmem/inmem.h"
#include "pexo/topdown/builtins/families.h"

namespace pexo::lirra {

// Applies the options first and fills defaults afterwards, so that a compiler, store or metrics
// object from an option is kept and not built twice. Built-in families are registered before
// anything else, ahead of the compiler made here.
std::shared_ptr<Lirra> New(const std::vector<Option>& opts) {
  topdown::builtins::RegisterFamilies();
  // The constructor is private and open to this friend only, which std::make_shared could not
  // call.
  std::shared_ptr<Lirra> r(new Lirra());
  LirraState& s = r->s_;
  for (const auto& o : opts) o(*r);
  // Settings such as strictness, capabilities, unsafe built-ins and the language version are
  // handed over here only to a compiler made on the spot; a compiler from the caller is left as
  // the caller configured it.
  if (!s.compiler) {
    std::shared_ptr<ast::Compiler> c(ast::NewCompiler().release());
    if (s.unsafeBuiltins) c->WithUnsafeBuiltins(*s.unsafeBuiltins);
    c->WithBuiltins(s.builtinDecls);
    if (s.capabilities) c->WithCapabilities(s.capabilities);
    c->WithEnablePrintStatements(s.enablePrintStatements);
    c->WithStrict(s.strict);
    c->WithUseTypeCheckAnnotations(true);
    // An undefined version is not passed on, which leaves the compiler's own default in force.
    if (s.lirraVersion != ast::LirraVersion::kUndefined) c->WithDefaultLirraVersion(s.lirraVersion);
    // The callback keeps the bare stream pointer, so the stream must still exist whenever the
    // compiler writes a debug line.
    if (s.dump != nullptr) c->WithDebug([w = s.dump](std::string_view line) { *w << line << '\n'; });
    s.compiler = std::move(c);
  }
  // Records whether the store came from the caller or was made here, since later steps cannot tell
  // that from the pointer.
  if (s.store) {
    s.ownStore = false;
  } else {
    s.store = std::shared_ptr<storage::Store>(storage::inmem::New().release());
    s.ownStore = true;
  }
  if (!s.metrics) s.metrics = metrics::New();
  // The tracer list holds bare pointers, so the shared pointer in the state is what keeps this
  // buffer alive. It is added after the options ran and therefore follows the caller's tracers.
  if (s.trace) {
    s.tracebuf = std::make_shared<topdown::BufferTracer>();
    s.queryTracers.push_back(s.tracebuf.get());
  }
  if (s.partialNamespace.empty()) s.partialNamespace = "partial";
  return r;
}

// As in the other options, the closure owns its value and copies it into the state instead of
// moving it, so one option can be applied to several query objects.
Option Query(std::string q) {
  return [q = std::move(q)](Lirra& r) { r.mutable_state().query = q; };
}
Option ParsedQuery(ast::Body body) {
  return [body = std::move(body)](Lirra& r) { r.mutable_state().parsedQuery = body; };
}
// Repeated uses add up: {"a"} followed by {"b"} leaves "a", "b" in that order.
Option Imports(std::vector<std::string> imports) {
  return [imports = std::move(imports)](Lirra& r) {
    auto& v = r.mutable_state().imports;
    v.insert(v.end(), imports.begin(), imports.end());
  };
}
Option Input(util::Native input) {
  return [input = std::move(input)](Lirra& r) { r.mutable_state().rawInput = input; };
}
// Replaces the whole list, unlike the imports: a second use discards the first one's references.
Option Unknowns(std::vector<std::string> refs) {
  return [refs = std::move(refs)](Lirra& r) { r.mutable_state().unknowns = refs; };
}
Option DisableInlining(std::vector<std::string> refs) {
  return [refs = std::move(refs)](Lirra& r) { r.mutable_state().disableInlining = refs; };
}
Option Compiler(std::shared_ptr<ast::Compiler> c) {
  return [c = std::move(c)](Lirra& r) { r.mutable_state().compiler = c; };
}
Option Store(std::shared_ptr<storage::Store> s) {
  return [s = std::move(s)](Lirra& r) { r.mutable_state().store = s; };
}
// Only the pointer is stored, so the caller keeps ownership and must keep the transaction alive
// while the query object uses it.
Option Transaction(storage::Transaction* txn) {
  return [txn](Lirra& r) { r.mutable_state().txn = txn; };
}
Option Metrics(std::shared_ptr<metrics::Metrics> m) {
  return [m = std::move(m)](Lirra& r) { r.mutable_state().metrics = m; };
}
Option Instrument(bool yes) {
  return [yes](Lirra& r) { r.mutable_state().instrument = yes; };
}
Option Trace(bool yes) {
  return [yes](Lirra& r) { r.mutable_state().trace = yes; };
}
// The null check happens when the option is applied, so callers can pass an optional tracer
// without testing it and the list never gains a null entry from here.
Option QueryTracer(topdown::QueryTracer* t) {
  return [t](Lirra& r) {
    if (t != nullptr) r.mutable_state().queryTracers.push_back(t);
  };
}
Option Runtime(ast::TermPtr rt) {
  return [rt = std::move(rt)](Lirra& r) { r.mutable_state().runtime = rt; };
}
Option Time(std::chrono::system_clock::time_point t) {
  return [t](Lirra& r) { r.mutable_state().time = t; };
}
// An empty set still counts as given, because the field is an optional: New then passes the empty
// set to the compiler it makes.
Option UnsafeBuiltins(std::set<std::string> names) {
  return [names = std::move(names)](Lirra& r) { r.mutable_state().unsafeBuiltins = names; };
}
Option InterQueryBuiltinCache(topdown::cache::InterQueryCache* c) {
  return [c](Lirra& r) { r.mutable_state().interQueryBuiltinCache = c; };
}
Option PrintHook(lirra::Hook* h) {
  return [h](Lirra& r) { r.mutable_state().printHook = h; };
}
Option EnablePrintStatements(bool yes) {
  return [yes](Lirra& r) { r.mutable_state().enablePrintStatements = yes; };
}
Option StrictBuiltinErrors(bool yes) {
  return [yes](Lirra& r) { r.mutable_state().strictBuiltinErrors = yes; };
}
// The parameter of the closure is named `l` because `r` is already the captured resolver.
Option Resolver(ast::TermPtr ref, std::shared_ptr<resolver::Resolver> r) {
  return [ref = std::move(ref), r = std::move(r)](Lirra& l) { l.mutable_state().resolvers.push_back({ref, r}); };
}
Option EvaluatedRuleTracker(topdown::EvaluatedRuleTracker* t) {
  return [t](Lirra& l) { l.mutable_state().evaluated = t; };
}
Option LirraVersionOption(ast::LirraVersion v) {
  return [v](Lirra& r) { r.mutable_state().lirraVersion = v; };
}
Option Capabilities(std::shared_ptr<const ast::Capabilities> caps) {
  return [caps = std::move(caps)](Lirra& r) { r.mutable_state().capabilities = caps; };
}
Option Target(std::string target) {
  return [target = std::move(target)](Lirra& r) { r.mutable_state().target = target; };
}
Option Dump(std::ostream* w) {
  return [w](Lirra& r) { r.mutable_state().dump = w; };
}

PrepareOption WithPartialEval() {
  return [](PrepareConfig& c) { c.doPartialEval = true; };
}

// Merges into what earlier options set, name by name: {a: f1, b: f2} followed by {b: f3} gives {a:
// f1, b: f3}.
PrepareOption WithBuiltinFuncs(std::map<std::string, topdown::Builtin> fns) {
  return [fns = std::move(fns)](PrepareConfig& c) {
    // The first use creates the map; until then the optional is empty and BuiltinFuncs() returns
    // nullptr.
    if (!c.builtinFuncs) {
      c.builtinFuncs = fns;
      return;
    }
    for (const auto& [k, v] : fns) (*c.builtinFuncs)[k] = v;
  };
}

// Sets the flag along with the value, so that an input given for this evaluation can be told from
// none, even when its value is null.
EvalOption EvalInput(util::Native input) {
  return [input = std::move(input)](EvalContext& e) {
    e.rawInput = input;
    e.hasInput = true;
  };
}
// Fills a different field from the raw input and clears neither, so using both options leaves both
// values in the context. The flag is set even for a null pointer.
EvalOption EvalParsedInput(ast::ValuePtr input) {
  return [input = std::move(input)](EvalContext& e) {
    e.parsedInput = input;
    e.hasInput = true;
  };
}
EvalOption EvalTransaction(storage::Transaction* txn) {
  return [txn](EvalContext& e) { e.txn = txn; };
}
EvalOption EvalMetrics(std::shared_ptr<metrics::Metrics> m) {
  return [m = std::move(m)](EvalContext& e) { e.metrics = m; };
}
// The caller owns the result set and must keep it alive until the evaluation ends, since only its
// address is stored.
EvalOption EvalTermResults(TermResultSet* out) {
  return [out](EvalContext& e) { e.termResults = out; };
}
EvalOption EvalInstrument(bool yes) {
  return [yes](EvalContext& e) { e.instrument = yes; };
}
EvalOption EvalQueryTracer(topdown::QueryTracer* t) {
  return [t](EvalContext& e) {
    if (t != nullptr) e.queryTracers.push_back(t);
  };
}
EvalOption EvalTime(std::chrono::system_clock::time_point t) {
  return [t](EvalContext& e) { e.time = t; };
}
EvalOption EvalInterQueryBuiltinCache(topdown::cache::InterQueryCache* c) {
  return [c](EvalContext& e) { e.interQueryBuiltinCache = c; };
}
EvalOption EvalInterQueryBuiltinValueCache(topdown::cache::InterQueryValueCache* c) {
  return [c](EvalContext& e) { e.interQueryBuiltinValueCache = c; };
}
EvalOption EvalNDBuiltinCache(topdown::builtins::NDBCache* c) {
  return [c](EvalContext& e) { e.ndBuiltinCache = c; };
}
EvalOption EvalSeed(std::shared_ptr<topdown::ByteReader> r) {
  return [r = std::move(r)](EvalContext& e) { e.seed = r; };
}
// Appends, so several resolvers can be mounted by repeating the option, and they keep the order of
// the options.
EvalOption EvalResolver(ast::TermPtr ref, std::shared_ptr<resolver::Resolver> r) {
  return [ref = std::move(ref), r = std::move(r)](EvalContext& e) { e.resolvers.push_back({ref, r}); };
}
EvalOption EvalHTTPRoundTripper(topdown::CustomizeRoundTripper f) {
  return [f = std::move(f)](EvalContext& e) { e.httpRoundTripper = f; };
}
// Shares ownership of the handle, so it stays valid for the evaluation even if the caller drops
// its own copy meanwhile.
EvalOption EvalCancel(std::shared_ptr<topdown::Cancel> c) {
  return [c = std::move(c)](EvalContext& e) { e.externalCancel = c; };
}

}  // namespace pexo::lirra
