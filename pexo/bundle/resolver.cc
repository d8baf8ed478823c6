/*
 * Turns the WebAssembly modules of bundles into resolvers and evaluates entry points through them.
 * LoadWasmResolversFromStore collects modules and entry points for the bundle names the store
 * lists, then hands each module that has at least one entry point to NewWithContext. That function
 * takes an engine instance from the installed factory and records which engine id belongs to which
 * ref. Eval later finds the id by the ref's text and unwraps the engine's answer. The factory is
 * process-wide and has no lock.
 */
#include "pexo/bundle/resolver.h"

#include "pexo/ast/parser.h"
#include "pexo/ast/ref.h"
#include "pexo/bundle/store.h"

namespace pexo::resolver::wasm {

namespace {

// Empty until SetEngineFactory is called; NewWithContext tests for that emptiness to report a
// missing engine. Being a local static, it is constructed on first use, whatever the
// initialization order of other files.
EngineFactory& factory() {
  static EngineFactory f;
  return f;
}

}  // namespace

void SetEngineFactory(EngineFactory f) { factory() = std::move(f); }

ostrel::Result<std::unique_ptr<Resolver>> NewWithContext(const ostrel::Context& ctx, std::vector<ast::TermPtr> refs,
                                                         std::string module, const util::Native& data) {
  if (!factory()) return ostrel::Unexpected(ostrel::Error("engine not found"));
  OSTREL_ASSIGN_OR_RETURN(std::unique_ptr<Instance> inst, factory()());
  OSTREL_RETURN_IF_ERROR(inst->Init(std::move(module), data));
  OSTREL_ASSIGN_OR_RETURN(auto eps, inst->Entrypoints(ctx));
  auto r = std::unique_ptr<Resolver>(new Resolver());
  // The engine's names are compared with a ref's Ptr form, but ids_ is keyed by its String form,
  // which is what Eval looks up. A ref the engine does not name gets no id: it stays in
  // entrypoints_, yet Eval answers "unknown entrypoint" for it.
  for (const auto& [name, id] : eps) {
    for (const auto& ref : refs) {
      const ast::Ref* rv = ref->get()->As<ast::Ref>();
      if (rv == nullptr) continue;
      OSTREL_ASSIGN_OR_RETURN(std::string p, rv->Ptr());
      if (p == name) r->ids_[ref->String()] = id;
    }
  }
  r->entrypoints_ = std::move(refs);
  r->o_ = std::move(inst);
  return r;
}

ostrel::Result<resolver::Result> Resolver::Eval(const ostrel::Context& ctx, const Input& in) {
  std::string key = in.Ref ? in.Ref->String() : "";
  auto it = ids_.find(key);
  if (it == ids_.end()) return ostrel::Unexpected(ostrel::Errorf("unknown entrypoint %s", key));
  // A null pointer tells the engine there is no input, which differs from an input that is
  // present. The text lives in this local, so the pointer holds just for the call.
  std::string input;
  if (in.Input) input = in.Input->String();
  OSTREL_ASSIGN_OR_RETURN(std::string out, o_->Eval(ctx, it->second, in.Input ? &input : nullptr, in.Metrics));
  auto t = ast::ParseTerm(out);
  if (!t) return ostrel::Unexpected(ostrel::Errorf("failed to parse wasm result: %s", t.error().message()));
  // The answer must be a set of at most one element. An empty set means undefined and gives a
  // Result without a value; {{"result": 7}} gives the value 7; two elements are an error.
  const ast::Set* set = (*t)->get()->As<ast::Set>();
  if (set == nullptr) return ostrel::Unexpected(ostrel::Error("illegal result type"));
  if (set->Len() == 0) return resolver::Result{};
  if (set->Len() > 1) return ostrel::Unexpected(ostrel::Error("illegal result type"));
  resolver::Result res;
  bool ok = false;
  // Returning from the callback merely skips the element, so ok carries the verdict out: it stays
  // false unless the element is an object whose single key is "result".
  set->Foreach([&](const ast::TermPtr& elem) {
    const ast::Object* obj = elem->get()->As<ast::Object>();
    if (obj == nullptr || obj->Len() != 1) return;
    ast::TermPtr v = obj->Get(*ast::StringTerm("result"));
    if (!v) return;
    res.Value = v->get()->Share();
    ok = true;
  });
  if (!ok) return ostrel::Unexpected(ostrel::Error("illegal result type"));
  return res;
}

ostrel::Status Resolver::SetData(const ostrel::Context& ctx, const util::Native& data) {
  return o_->SetData(ctx, data);
}
ostrel::Status Resolver::SetDataPath(const ostrel::Context& ctx, const std::vector<std::string>& path,
                                     const util::Native& value) {
  return o_->SetDataPath(ctx, path, value);
}
ostrel::Status Resolver::RemoveDataPath(const ostrel::Context& ctx, const std::vector<std::string>& path) {
  return o_->RemoveDataPath(ctx, path);
}
void Resolver::Close() {
  if (o_) o_->Close();
}

}  // namespace pexo::resolver::wasm

namespace pexo::bundle {

ostrel::Result<std::vector<std::unique_ptr<resolver::wasm::Resolver>>> LoadWasmResolversFromStore(
    const ostrel::Context& ctx, storage::Store& s, storage::Transaction& txn,
    const std::map<std::string, Bundle*>* bundles) {
  std::vector<std::unique_ptr<resolver::wasm::Resolver>> out;
  // A store without bundle names is a normal state and gives an empty list; other read errors end
  // the load.
  auto names = ReadBundleNamesFromStore(ctx, s, txn);
  if (!names) {
    if (storage::IsNotFound(names.error())) return out;
    return ostrel::Unexpected(names.error());
  }
  // Modules are gathered first and started later, so that the data is read once, and not at all
  // when no module has an entry point.
  struct Kept {
    std::vector<ast::TermPtr> refs;
    std::string raw;
  };
  std::vector<Kept> kept;
  for (const auto& name : *names) {
    std::vector<WasmResolver> entries;
    std::map<std::string, std::string> modules;
    const Bundle* b = nullptr;
    if (bundles) {
      auto it = bundles->find(name);
      if (it != bundles->end()) b = it->second;
    }
    // A bundle handed in by the caller wins over the store's entries. A name missing from the map,
    // or mapped to null, falls back to the store.
    if (b != nullptr) {
      entries = b->Manifest.WasmResolvers;
      for (const auto& w : b->WasmModules) modules[w.Path] = w.Raw;
    } else {
      auto e = ReadWasmMetadataFromStore(ctx, s, txn, name);
      if (e) {
        entries = std::move(*e);
      } else if (!storage::IsNotFound(e.error())) {
        return ostrel::Unexpected(
            ostrel::Errorf("failed to read wasm module manifest from store: %s", e.error().message()));
      }
      auto m = ReadWasmModulesFromStore(ctx, s, txn, name);
      if (m) {
        modules = std::move(*m);
      } else if (!storage::IsNotFound(m.error())) {
        return ostrel::Unexpected(ostrel::Errorf("failed to read wasm modules from store: %s", m.error().message()));
      }
    }
    // Paths are compared as exact text. Entries naming the same module share one resolver: entry
    // points a/b and a/c of one module give one Kept with two refs.
    for (auto& [path, raw] : modules) {
      Kept k;
      for (const auto& e : entries) {
        if (e.Module != path) continue;
        auto ref = ast::PtrRef(ast::VarTerm("data"), e.Entrypoint);
        if (!ref) {
          return ostrel::Unexpected(
              ostrel::Errorf("failed to parse wasm module entrypoint '%s': %s", e.Entrypoint, ref.error().message()));
        }
        k.refs.push_back(ast::NewTerm(*ref));
      }
      if (k.refs.empty()) continue;
      // Moving is fine here because modules holds copies; the caller's bundle keeps its bytes.
      k.raw = std::move(raw);
      kept.push_back(std::move(k));
    }
  }
  if (kept.empty()) return out;
  auto data = readPlain(ctx, s, txn, storage::Path());
  if (!data) return ostrel::Unexpected(ostrel::Errorf("failed to initialize wasm runtime: %s", data.error().message()));
  for (auto& k : kept) {
    // Text for the error message below, such as "[data.a data.b]". NewWithContext gets a copy of
    // the refs but takes over the module's bytes. One failing module fails the whole load, and the
    // resolvers already built are dropped.
    std::string refs = "[";
    for (size_t i = 0; i < k.refs.size(); ++i) refs += (i ? " " : "") + k.refs[i]->String();
    refs += "]";
    auto r = resolver::wasm::NewWithContext(ctx, k.refs, std::move(k.raw), *data);
    if (!r) {
      return ostrel::Unexpected(
          ostrel::Errorf("failed to initialize wasm module for entrypoints '%s': %s", refs, r.error().message()));
    }
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace pexo::bundle
