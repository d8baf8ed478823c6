// Policy values: number hashing and order by tier, set and object building and lookup, JSON text to
// values and back next to simdjson's own DOM parse and minify of the same document, native data to
// values, lazy objects against full conversion, and the memory a large array of small objects takes.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <simdjson.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <string_view>

#include "pexo/ast/convert.h"
#include "pexo/ast/lazy_object.h"
#include "pexo/ast/term.h"
#include "pexo/ast/term_json.h"
#include "pexo/ast/value_json.h"
#include "pexo/util/doc.h"
#include "pexo/util/json.h"

// The counting operator new below hands out malloc memory, which its operator delete frees.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Every heap allocation of the process is counted, so that a benchmark can report how many its
// operation makes (the cheap number tiers and lookups are meant to make none).
std::atomic<uint64_t> g_allocations{0};

}  // namespace

void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace pexo::ast;

// Reports the heap allocations per iteration of the timed loop that ran since `before`.
void ReportAllocations(benchmark::State& state, uint64_t before) {
  const uint64_t n = g_allocations.load(std::memory_order_relaxed) - before;
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(n) / static_cast<double>(std::max<int64_t>(1, state.iterations())));
}

constexpr const char* kTiers[][2] = {
    {"7", "8"},                                 // small integers
    {"1.0", "1"},                               // integer texts with a zero fraction
    {"12345.6789012345", "12345.6789012346"},   // 15-digit decimals
    {"1.5e10", "15000000000.5"},                // exponents
    {"1e400", "1.0000000000000000000001e400"},  // beyond the double range
};

void BM_NumberHash(benchmark::State& state) {
  auto n = Number::New(kTiers[state.range(0)][0]);
  const uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(n->Hash());
  ReportAllocations(state, before);
  state.SetLabel(kTiers[state.range(0)][0]);
}
BENCHMARK(BM_NumberHash)->DenseRange(0, 4)->ArgNames({"tier"});

void BM_NumberCompare(benchmark::State& state) {
  auto a = Number::New(kTiers[state.range(0)][0]);
  auto b = Number::New(kTiers[state.range(0)][1]);
  const uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(a->Compare(*b));
  ReportAllocations(state, before);
  state.SetLabel(std::string(kTiers[state.range(0)][0]) + " vs " + kTiers[state.range(0)][1]);
}
BENCHMARK(BM_NumberCompare)->DenseRange(0, 4)->ArgNames({"tier"});

void BM_NumberEqual(benchmark::State& state) {
  auto a = Number::New(kTiers[state.range(0)][0]);
  auto b = Number::New(kTiers[state.range(0)][1]);
  const uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(ValueEqual(*a, *b));
  ReportAllocations(state, before);
}
BENCHMARK(BM_NumberEqual)->DenseRange(0, 4)->ArgNames({"tier"});

std::vector<TermPtr> Keys(int64_t n) {
  std::vector<TermPtr> v;
  v.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v.push_back(StringTerm("key" + std::to_string(i * 7919 % (n * 10 + 1))));
  return v;
}

void BM_SetBuild(benchmark::State& state) {
  auto keys = Keys(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(NewSet(TermSpan(keys)));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SetBuild)->Arg(10)->Arg(1000)->Arg(100000)->ArgNames({"members"});

void BM_SetContains(benchmark::State& state) {
  auto keys = Keys(state.range(0));
  auto s = NewSet(TermSpan(keys));
  // Probes are equal to the members but distinct terms, so that every lookup compares values.
  std::vector<TermPtr> probes;
  for (const TermPtr& k : keys) probes.push_back(StringTerm(k->get()->As<StringValue>()->text()));
  size_t i = 0;
  const uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(s->Contains(*probes[i++ % probes.size()]));
  ReportAllocations(state, before);
}
BENCHMARK(BM_SetContains)->Arg(10)->Arg(1000)->Arg(100000)->ArgNames({"members"});

void BM_SetAdd(benchmark::State& state) {
  auto keys = Keys(state.range(0));
  for (auto _ : state) {
    auto s = NewSetWithCapacity(0);
    for (const TermPtr& k : keys) s->Add(k);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SetAdd)->Arg(10)->Arg(1000)->Arg(100000)->ArgNames({"members"});

// The first ordered read sorts; the reads after it reuse the view.
void BM_SetFirstSortedRead(benchmark::State& state) {
  auto keys = Keys(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto s = NewSet(TermSpan(keys));
    state.ResumeTiming();
    benchmark::DoNotOptimize(s->sortedKeys().size());
  }
}
BENCHMARK(BM_SetFirstSortedRead)->Arg(10)->Arg(1000)->Arg(100000)->ArgNames({"members"});

void BM_SetLaterSortedRead(benchmark::State& state) {
  auto keys = Keys(state.range(0));
  auto s = NewSet(TermSpan(keys));
  benchmark::DoNotOptimize(s->sortedKeys().size());
  const uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(s->sortedKeys()[0].term.get());
  ReportAllocations(state, before);
}
BENCHMARK(BM_SetLaterSortedRead)->Arg(10)->Arg(1000)->Arg(100000)->ArgNames({"members"});

void BM_ObjectBuild(benchmark::State& state) {
  auto keys = Keys(state.range(0));
  std::vector<TermPair> pairs;
  for (const TermPtr& k : keys) pairs.push_back(Item(k, IntNumberTerm(1)));
  for (auto _ : state) benchmark::DoNotOptimize(NewObject(std::span<const TermPair>(pairs)));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ObjectBuild)->Arg(10)->Arg(1000)->Arg(100000)->ArgNames({"entries"});

void BM_ObjectInsert(benchmark::State& state) {
  auto keys = Keys(state.range(0));
  TermPtr v = IntNumberTerm(1);
  for (auto _ : state) {
    auto o = NewObjectWithCapacity(0);
    for (const TermPtr& k : keys) o->Insert(k, v);
    benchmark::DoNotOptimize(o);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ObjectInsert)->Arg(10)->Arg(1000)->Arg(100000)->ArgNames({"entries"});

void BM_ObjectGet(benchmark::State& state) {
  auto keys = Keys(state.range(0));
  auto o = NewObjectWithCapacity(0);
  for (const TermPtr& k : keys) o->Insert(k, IntNumberTerm(1));
  std::vector<TermPtr> probes;
  for (const TermPtr& k : keys) probes.push_back(StringTerm(k->get()->As<StringValue>()->text()));
  size_t i = 0;
  const uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(o->Get(*probes[i++ % probes.size()]));
  ReportAllocations(state, before);
}
BENCHMARK(BM_ObjectGet)->Arg(10)->Arg(1000)->Arg(100000)->ArgNames({"entries"});

void BM_ObjectFirstSortedRead(benchmark::State& state) {
  auto keys = Keys(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto o = NewObjectWithCapacity(0);
    for (const TermPtr& k : keys) o->Insert(k, IntNumberTerm(1));
    state.ResumeTiming();
    benchmark::DoNotOptimize(o->sortedKeys().size());
  }
}
BENCHMARK(BM_ObjectFirstSortedRead)->Arg(10)->Arg(1000)->Arg(100000)->ArgNames({"entries"});

// A document of about `bytes` bytes: an array of small records as a service's data holds them.
std::string MakeDocument(size_t bytes) {
  std::mt19937 rng(42);
  std::string s = "[";
  for (int i = 0; s.size() < bytes; ++i) {
    if (i > 0) s += ',';
    s += R"({"id":)" + std::to_string(rng() % 1000000) + R"(,"name":"user)" + std::to_string(i) + R"(","active":)" +
         (rng() % 2 ? "true" : "false") + R"(,"score":)" + std::to_string(rng() % 1000) + "." +
         std::to_string(rng() % 100) + R"(,"roles":["admin","viewer"],"meta":{"team":"t)" + std::to_string(rng() % 50) +
         R"(","level":)" + std::to_string(rng() % 10) + "}}";
  }
  s += ']';
  return s;
}

const std::string& Doc() {
  static const std::string* d = new std::string(MakeDocument(10 << 20));
  return *d;
}

[[maybe_unused]] const bool kContext = [] {
  benchmark::AddCustomContext("json_document", "10 MiB array of small records");
  benchmark::AddCustomContext("simdjson_kernel", simdjson::get_active_implementation()->name());
  return true;
}();

// Reading a document into values, each time afresh.
void ReadValues(benchmark::State& state, std::string_view doc) {
  for (auto _ : state) {
    auto v = ValueFromJSON(doc);
    if (!v) {
      state.SkipWithError(v.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(*v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_JSONToValues(benchmark::State& state) { ReadValues(state, Doc()); }
BENCHMARK(BM_JSONToValues)->Unit(benchmark::kMillisecond);

void BM_SimdjsonDOMParse(benchmark::State& state) {
  const std::string& doc = Doc();
  simdjson::dom::parser parser;
  simdjson::padded_string padded(doc);
  for (auto _ : state) {
    simdjson::dom::element e;
    if (parser.parse(padded).get(e)) {
      state.SkipWithError("parse");
      return;
    }
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_SimdjsonDOMParse)->Unit(benchmark::kMillisecond);

// The input document of one authorizer call of the to-do workload (about 1 KiB): identity, the user
// record the directory returns for it, the policy context and the resource. This is the per-call case.
constexpr std::string_view kCallInput =
    R"({"identity":{"identity":"user-7","type":"IDENTITY_TYPE_MANUAL"},)"
    R"("user":{"id":"user-7","type":"user","display_name":"Seventh User","created_at":"2024-03-01T09:30:00Z",)"
    R"("updated_at":"2024-06-12T17:45:10Z","etag":"17203419847390215","properties":{"email":"user7@example.com",)"
    R"("department":"engineering","location":"Lisbon","manager":"user-2","employee_id":10007,"level":4,)"
    R"("active":true,"roles":["viewer","editor","reviewer"],"teams":["team-1","team-3","team-12"],)"
    R"("quota":{"lists":25,"tasks":500,"shared":true},"tags":["beta","mobile","emea"],"score":97.25}},)"
    R"("policy":{"path":"tinytodo","decisions":["allowed"]},)"
    R"("resource":{"action":"UpdateList","type":"List","id":"list-42","owner":"user-7",)"
    R"("editors":["team-3","user-9"],"readers":["team-1","team-12","user-11"],"name":"Release checklist",)"
    R"("tasks":[{"id":1,"name":"freeze","done":true},{"id":2,"name":"notes","done":false},)"
    R"({"id":3,"name":"tag","done":false}],"labels":{"priority":"high","due":"2024-07-01"}}})";

[[maybe_unused]] const bool kInputContext = [] {
  benchmark::AddCustomContext("call_input_bytes", std::to_string(kCallInput.size()));
  return true;
}();

void BM_JSONToValuesCallInput(benchmark::State& state) { ReadValues(state, kCallInput); }
BENCHMARK(BM_JSONToValuesCallInput);

// The reference for the per-call case: one parser kept across calls, as a server thread would keep it.
void BM_SimdjsonDOMParseCallInput(benchmark::State& state) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element e;
    if (parser.parse(kCallInput.data(), kCallInput.size()).get(e)) {
      state.SkipWithError("parse");
      return;
    }
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCallInput.size()));
}
BENCHMARK(BM_SimdjsonDOMParseCallInput);

void BM_ValuesToJSON(benchmark::State& state) {
  auto v = ValueFromJSON(Doc());
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = MarshalValueJSON(**v);
    bytes = out->size();
    benchmark::DoNotOptimize(*out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ValuesToJSON)->Unit(benchmark::kMillisecond);

void BM_ValuesToPlainJSONText(benchmark::State& state) {
  // The same values written as plain JSON (their text form is JSON for this document).
  auto v = ValueFromJSON(Doc());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = (*v)->String();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ValuesToPlainJSONText)->Unit(benchmark::kMillisecond);

// The plain JSON text of the values the way the engine produces it for callers: the native form, then
// the engine's JSON writer (sorted keys, compact).
void BM_ValuesToNativeThenJSON(benchmark::State& state) {
  auto v = ValueFromJSON(Doc());
  size_t bytes = 0;
  for (auto _ : state) {
    auto native = JSON(**v);
    auto out = pexo::util::MarshalJSON(*native);
    bytes = out->size();
    benchmark::DoNotOptimize(*out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ValuesToNativeThenJSON)->Unit(benchmark::kMillisecond);

void BM_SimdjsonMinify(benchmark::State& state) {
  const std::string& doc = Doc();
  simdjson::dom::parser parser;
  simdjson::padded_string padded(doc);
  simdjson::dom::element e;
  if (parser.parse(padded).get(e)) return;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = simdjson::minify(e);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SimdjsonMinify)->Unit(benchmark::kMillisecond);

// Native data (as the engine's JSON reader gives it) to values.
void BM_InterfaceToValue(benchmark::State& state) {
  const std::string& doc = Doc();
  pexo::util::Native native;
  if (auto st = pexo::util::UnmarshalJSON(doc, &native); !st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto v = InterfaceToValue(native);
    benchmark::DoNotOptimize(*v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_InterfaceToValue)->Unit(benchmark::kMillisecond);

// One lookup in a store document of `keys` records: a lazy object converts only what is asked for,
// the full conversion converts everything first.
pexo::util::Native StoreDocument(int64_t keys) {
  std::string doc = "{";
  for (int64_t i = 0; i < keys; ++i) {
    if (i > 0) doc += ',';
    doc += R"("user)" + std::to_string(i) + R"(":{"roles":["admin","viewer"],"team":"t1","level":3})";
  }
  doc += '}';
  pexo::util::Native native;
  std::ignore = pexo::util::UnmarshalJSON(doc, &native);
  return native;
}

void BM_LazyObjectGet(benchmark::State& state) {
  const pexo::util::Native native = StoreDocument(state.range(0));
  TermPtr key = StringTerm("user7");
  for (auto _ : state) {
    auto lazy = LazyObject(native.map_storage());
    benchmark::DoNotOptimize(lazy->Get(*key));
  }
}
BENCHMARK(BM_LazyObjectGet)->Arg(10)->Arg(10000)->ArgNames({"keys"});

void BM_ConvertThenGet(benchmark::State& state) {
  const pexo::util::Native native = StoreDocument(state.range(0));
  TermPtr key = StringTerm("user7");
  for (auto _ : state) {
    auto v = InterfaceToValue(native);
    benchmark::DoNotOptimize((*v)->As<Object>()->Get(*key));
  }
}
BENCHMARK(BM_ConvertThenGet)->Arg(10)->Arg(10000)->ArgNames({"keys"});

// The heap in use: small blocks and the large ones the allocator maps on their own.
size_t HeapInUse() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Reads every member of the value, so that a value over a document makes all its records.
int64_t Walk(const Value& v) {
  int64_t n = 1;
  if (const auto* a = v.As<Array>()) {
    for (const TermPtr& t : a->Elems()) n += Walk(*t->get());
  } else if (const auto* o = v.As<Object>()) {
    o->Foreach([&](const TermPtr& k, const TermPtr& x) { n += Walk(*k->get()) + Walk(*x->get()); });
  }
  return n;
}

// Reads every member the way the evaluator reads a document: array elements by position, object
// members by key from the key list. The members read are let go of once looked at.
int64_t WalkByKey(const Value& v) {
  int64_t n = 1;
  if (const auto* a = v.As<Array>()) {
    for (size_t i = 0; i < a->Len(); ++i) n += WalkByKey(*a->Elem(i)->get());
  } else if (const auto* o = v.As<Object>()) {
    for (const TermPtr& k : o->Keys()) n += WalkByKey(*k->get()) + WalkByKey(*o->Get(*k)->get());
  }
  return n;
}

// Bytes per value and per JSON byte for an array of 100 000 small objects, as read, once every
// member has been read by key and position, and once every member has been read by iteration.
void BM_MemoryOfSmallObjects(benchmark::State& state) {
  std::string doc = "[";
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) doc += ',';
    doc += R"({"id":)" + std::to_string(1000 + i) + R"(,"name":"user)" + std::to_string(i) + R"(","active":true})";
  }
  doc += ']';
  double per_object = 0;
  double ratio = 0;
  double walked_ratio = 0;
  double walked_per_object = 0;
  double by_key_ratio = 0;
  double by_key_per_object = 0;
  for (auto _ : state) {
    // The buffers kept from the last round's document would otherwise be counted before, not after.
    pexo::util::ReleasePooledDocBuffers();
    const size_t before = HeapInUse();
    auto v = ValueFromJSON(doc);
    const size_t after = HeapInUse();
    per_object = static_cast<double>(after - before) / 100000.0;
    ratio = static_cast<double>(after - before) / static_cast<double>(doc.size());
    benchmark::DoNotOptimize(Walk(**v));
    const size_t walked = HeapInUse() - before;
    walked_ratio = static_cast<double>(walked) / static_cast<double>(doc.size());
    walked_per_object = static_cast<double>(walked) / 100000.0;
    benchmark::DoNotOptimize(*v);
    v = ValueFromJSON("0");
    // A document of its own for the reads by key, so that neither way of reading leaves anything
    // for the other.
    pexo::util::ReleasePooledDocBuffers();
    const size_t before_by_key = HeapInUse();
    auto w = ValueFromJSON(doc);
    benchmark::DoNotOptimize(WalkByKey(**w));
    const size_t by_key = HeapInUse() - before_by_key;
    by_key_ratio = static_cast<double>(by_key) / static_cast<double>(doc.size());
    by_key_per_object = static_cast<double>(by_key) / 100000.0;
    benchmark::DoNotOptimize(*w);
  }
  state.counters["bytes_per_object"] = per_object;
  // Each record is seven values: the object, its three keys and its three values.
  state.counters["bytes_per_value"] = per_object / 7;
  state.counters["json_bytes_per_object"] = static_cast<double>(doc.size()) / 100000.0;
  state.counters["bytes_per_json_byte"] = ratio;
  state.counters["bytes_per_json_byte_all_read_by_key"] = by_key_ratio;
  state.counters["bytes_per_object_all_read_by_key"] = by_key_per_object;
  state.counters["bytes_per_json_byte_all_read"] = walked_ratio;
  state.counters["bytes_per_object_all_read"] = walked_per_object;
}

// Reading the document and then every member of it: what a caller pays that reads it all.
template <int64_t (*walk)(const Value&)>
void ReadAll(benchmark::State& state, std::string_view doc) {
  for (auto _ : state) {
    auto v = ValueFromJSON(doc);
    benchmark::DoNotOptimize(walk(**v));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_JSONToValuesReadAll(benchmark::State& state) { ReadAll<Walk>(state, Doc()); }
BENCHMARK(BM_JSONToValuesReadAll)->Unit(benchmark::kMillisecond);

void BM_JSONToValuesCallInputReadAll(benchmark::State& state) { ReadAll<Walk>(state, kCallInput); }
BENCHMARK(BM_JSONToValuesCallInputReadAll);

// The same, every member read by key from the key list (arrays by position).
void BM_JSONToValuesCallInputReadAllByKey(benchmark::State& state) { ReadAll<WalkByKey>(state, kCallInput); }
BENCHMARK(BM_JSONToValuesCallInputReadAllByKey);

// Every member of a parsed DOM, keys and scalars looked at as the walks above look at them.
int64_t WalkDOM(simdjson::dom::element e) {
  int64_t n = 1;
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: {
      const simdjson::dom::array a = e.get_array().value_unsafe();
      for (simdjson::dom::element x : a) n += WalkDOM(x);
      break;
    }
    case simdjson::dom::element_type::OBJECT: {
      const simdjson::dom::object o = e.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair kv : o) n += 1 + static_cast<int64_t>(kv.key.size()) + WalkDOM(kv.value);
      break;
    }
    case simdjson::dom::element_type::STRING:
      n += static_cast<int64_t>(e.get_string().value_unsafe().size());
      break;
    default:
      break;
  }
  return n;
}

// The reference for reading every member: simdjson's DOM parse of the call input and a walk of it.
void BM_SimdjsonDOMCallInputReadAll(benchmark::State& state) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element e;
    if (parser.parse(kCallInput.data(), kCallInput.size()).get(e)) {
      state.SkipWithError("parse");
      return;
    }
    benchmark::DoNotOptimize(WalkDOM(e));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCallInput.size()));
}
BENCHMARK(BM_SimdjsonDOMCallInputReadAll);
BENCHMARK(BM_MemoryOfSmallObjects)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
