// The engine's JSON and YAML readers against a reference parser, and the conversions to plain JSON.

#include <simdjson.h>

#include <string>

#include <benchmark/benchmark.h>

#include "pexo/util/json.h"
#include "pexo/util/native.h"
#include "pexo/util/roundtrip.h"
#include "pexo/util/unmarshal.h"

namespace {

using pexo::util::Native;

// A deterministic document of about `bytes` bytes: records with integers, exact decimals, exponent
// forms, ASCII and non-ASCII strings with escapes, booleans, nulls and nested lists.
std::string MakeJSON(size_t bytes) {
  // Size is tested before a record is added, so the text overshoots `bytes` by at most one record
  // plus the closing bracket; with `bytes` 0 the result is "[]".
  std::string out = "[";
  uint64_t x = 88172645463325252ULL;
  // Xorshift step: the state must start nonzero, since zero would map to zero forever. The fixed
  // seed is what makes the values repeat from run to run.
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    out += "{\"id\":" + std::to_string(i);
    // The fraction is printed without zero padding, so draws of 42 and 7 give 42.7, not a fixed
    // number of digits; it can reach twelve digits.
    out += ",\"price\":" + std::to_string(next() % 100000) + "." + std::to_string(next() % 1000000000000ULL);
    out += ",\"ratio\":" + std::to_string(next() % 10) + "." + std::to_string(next() % 1000) + "e-" +
           std::to_string(next() % 30);
    // The two hex escapes are the UTF-8 bytes of one accented letter. The space after them also
    // ends the second escape, which would otherwise absorb any following hex digit.
    out += ",\"name\":\"user-" + std::to_string(next() % 1000000) + " caf\xc3\xa9 \\\"quoted\\\"\"";
    out += ",\"active\":" + std::string(next() % 2 ? "true" : "false");
    out += ",\"manager\":null";
    out += ",\"tags\":[\"a\",\"bb\",\"ccc\"," + std::to_string(next() % 1000) + "]";
    out += ",\"address\":{\"street\":\"Main Street " + std::to_string(i) + "\",\"zip\":\"" +
           std::to_string(10000 + next() % 90000) + "\"}}";
  }
  out += "]";
  return out;
}

std::string MakeYAML(size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    out += "- id: " + std::to_string(i) + "\n";
    out += "  price: " + std::to_string(i * 7 % 1000) + ".25\n";
    out += "  name: user-" + std::to_string(i) + "\n";
    out += "  active: " + std::string(i % 2 ? "true" : "false") + "\n";
    out += "  tags: [a, bb, ccc]\n";
    // The quotes keep the leading zero: record 0 gets "01000", a string rather than a number.
    out += "  address:\n    street: Main Street " + std::to_string(i) + "\n    zip: \"0" +
           std::to_string(1000 + i % 9000) + "\"\n";
  }
  return out;
}

const std::string& Doc10MB() {
  // Built on the first call and then shared by the JSON benchmarks, so they measure identical
  // text. The string is deliberately never freed, which avoids any destruction order at exit.
  static const auto* doc = new std::string(MakeJSON(10 << 20));
  return *doc;
}

void BM_UnmarshalJSON_10MB(benchmark::State& state) {
  const std::string& doc = Doc10MB();
  for (auto _ : state) {
    // Declared inside the loop, so destroying the decoded tree is timed along with building it.
    Native v;
    if (!pexo::util::UnmarshalJSON(doc, &v).has_value()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_UnmarshalJSON_10MB)->Unit(benchmark::kMillisecond);

void BM_SimdjsonDOM_10MB(benchmark::State& state) {
  const std::string& doc = Doc10MB();
  // Kept outside the loop so its buffers are reused between iterations; `root` points into them
  // and is valid only until the next parse.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::padded_string padded(doc);  // the copy into padded storage is part of parsing a text
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_SimdjsonDOM_10MB)->Unit(benchmark::kMillisecond);

void BM_MarshalJSON_10MB(benchmark::State& state) {
  Native v;
  // Decoding happens once, before timing starts.
  if (!pexo::util::UnmarshalJSON(Doc10MB(), &v).has_value()) state.SkipWithError("decode failed");
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = pexo::util::MarshalJSON(v);
    // Throughput here counts the bytes written, not the length of the source document.
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MarshalJSON_10MB)->Unit(benchmark::kMillisecond);

void BM_UnmarshalYAML_1MB(benchmark::State& state) {
  // Static because the library may call this function several times while choosing an iteration
  // count.
  static const auto* doc = new std::string(MakeYAML(1 << 20));
  for (auto _ : state) {
    Native v;
    if (!pexo::util::Unmarshal(*doc, &v).has_value()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc->size()));
}
BENCHMARK(BM_UnmarshalYAML_1MB)->Unit(benchmark::kMillisecond);

void RoundTripBench(benchmark::State& state, bool fast) {
  static const auto* doc = new std::string(MakeJSON(1 << 20));
  Native input;
  if (!pexo::util::UnmarshalJSON(*doc, &input).has_value()) state.SkipWithError("decode failed");
  for (auto _ : state) {
    // The conversion works through a mutable pointer, so each pass starts from a fresh copy. Both
    // variants pay for that copy inside the timed loop.
    Native v = input;
    auto st = fast ? pexo::util::RoundTripFast(&v) : pexo::util::RoundTrip(&v);
    if (!st.has_value()) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(v);
  }
  // The rate is relative to the JSON text's size, although that text is decoded only before the
  // loop.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc->size()));
}
void BM_RoundTrip_1MB(benchmark::State& state) { RoundTripBench(state, false); }
void BM_RoundTripFast_1MB(benchmark::State& state) { RoundTripBench(state, true); }
BENCHMARK(BM_RoundTrip_1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTripFast_1MB)->Unit(benchmark::kMillisecond);

}  // namespace
