// Build step: reads the runtime module, writes its call-graph table (one "caller,callee" line per
// distinct direct call, callers in function order, names escaped) and a C++ source that carries the
// module bytes and the table as constants. The carried module's name section names the module
// "pexo.wasm", which the linker does not write.
//
//   pexo_wasm_embed <runtime.wasm> <callgraph.csv> <out.cc>
//   pexo_wasm_embed --none <out.cc>        (no runtime: empty constants)
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pexo/compiler/wasm/module.h"

namespace {

using pexo::compiler::wasm::Module;

// Characters that would break a field of the table, written as a backslash and two hex digits.
std::string EscapeName(const std::string& name) {
  std::string out;
  for (char c : name) {
    switch (c) {
      case ' ':
      case ',':
      case '(':
      case ')':
      case '[':
      case ']':
      case '"':
      case '\\': {
        char tmp[4];
        // The four-byte buffer holds exactly the backslash, two digits and the terminator, so a
        // space becomes \20 and a comma \2c. The backslash is itself in the escaped set, so one in
        // the output always starts an escape.
        std::snprintf(tmp, sizeof tmp, "\\%02x", static_cast<unsigned char>(c));
        out += tmp;
        break;
      }
      default:
        out += c;
    }
  }
  return out;
}

// Appends the bytes as one or more adjacent string literals, which the compiler joins. Empty input
// still yields a valid empty literal, and a length that is a multiple of 40 ends with an empty
// one.
void AppendLiteral(std::string& out, const std::string& bytes) {
  out += "\"";
  size_t col = 0;
  for (unsigned char c : bytes) {
    char tmp[8];
    // An octal escape ends after three digits, so a following byte can never be absorbed into it,
    // as could happen with a hex escape. Byte 10 becomes \012.
    std::snprintf(tmp, sizeof tmp, "\\%03o", c);
    out += tmp;
    if (++col == 40) {
      out += "\"\n    \"";
      col = 0;
    }
  }
  out += "\"";
}

bool WriteFile(const std::string& path, const std::string& text) {
  // Binary mode stops newline translation, so the table on disk has the same bytes as the copy
  // embedded in the source.
  std::ofstream f(path, std::ios::binary);
  f << text;
  return static_cast<bool>(f);
}

std::string Source(bool available, const std::string& wasm, const std::string& csv) {
  std::string out =
      "// Generated at build time from the runtime module; not to be edited or committed.\n"
      "#include <cstddef>\n\n"
      "namespace pexo::compiler::wasm::detail {\n";
  // A namespace-scope const has internal linkage by default; extern on each definition lets other
  // translation units link to it.
  out += "extern const bool kRuntimeAvailable = ";
  out += available ? "true;\n" : "false;\n";
  out += "extern const unsigned char kRuntimeModule[] =\n    ";
  AppendLiteral(out, wasm);
  // The size is emitted separately because the literal adds a terminating zero to the array, and
  // the module may contain zero bytes of its own.
  out += ";\nextern const std::size_t kRuntimeModuleSize = " + std::to_string(wasm.size()) + ";\n";
  out += "extern const char kRuntimeCallGraph[] =\n    ";
  AppendLiteral(out, csv);
  out += ";\nextern const std::size_t kRuntimeCallGraphSize = " + std::to_string(csv.size()) + ";\n";
  out += "}  // namespace pexo::compiler::wasm::detail\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--none") {
    return WriteFile(argv[2], Source(false, "", "")) ? 0 : 1;
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: pexo_wasm_embed <runtime.wasm> <callgraph.csv> <out.cc>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string wasm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The buffer iterators bypass the stream's state flags, so this condition catches a file that
  // failed to open.
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "pexo_wasm_embed: cannot read %s\n", argv[1]);
    return 1;
  }
  auto m = pexo::compiler::wasm::DecodeModule(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(wasm.data()), wasm.size()));
  if (!m) {
    std::fprintf(stderr, "pexo_wasm_embed: %s\n", m.error().message().c_str());
    return 1;
  }
  std::map<uint32_t, std::string> names;
  if (m->names) {
    // emplace keeps the first name if an index occurs twice.
    for (const auto& e : m->names->functions) names.emplace(e.index, e.name);
  }
  // Imported functions take the lowest indices, so code entry i is function imports + i: with 3
  // imports, entry 0 is function 3.
  const uint32_t imports = m->FunctionImportCount();
  std::string csv;
  for (uint32_t i = 0; i < m->code.size(); ++i) {
    auto callees = pexo::compiler::wasm::CodeEntryCallees(m->code[i]);
    if (!callees) {
      std::fprintf(stderr, "pexo_wasm_embed: function %u: %s\n", imports + i, callees.error().message().c_str());
      return 1;
    }
    auto caller = names.find(imports + i);
    // A defined function must have a name even if it calls nothing.
    if (caller == names.end()) {
      std::fprintf(stderr, "pexo_wasm_embed: function %u has no name\n", imports + i);
      return 1;
    }
    std::set<uint32_t> seen;
    for (uint32_t c : *callees) {
      // Duplicates are dropped per caller by index, keeping first-seen order: callees 5, 7, 5 give
      // two lines.
      if (!seen.insert(c).second) continue;
      auto callee = names.find(c);
      if (callee == names.end()) {
        std::fprintf(stderr, "pexo_wasm_embed: function %u has no name\n", c);
        return 1;
      }
      csv += EscapeName(caller->second) + "," + EscapeName(callee->second) + "\n";
    }
  }
  // The name section can be absent here only if the module has no code entries, since the loop
  // rejects unnamed functions.
  if (!m->names) m->names.emplace();
  m->names->module = "pexo.wasm";
  auto named = pexo::compiler::wasm::EncodeModule(*m);
  if (!named) {
    std::fprintf(stderr, "pexo_wasm_embed: %s\n", named.error().message().c_str());
    return 1;
  }
  const std::string carried(named->begin(), named->end());
  // The table is written first, and if that fails the source is not written.
  if (!WriteFile(argv[2], csv) || !WriteFile(argv[3], Source(true, carried, csv))) {
    std::fprintf(stderr, "pexo_wasm_embed: cannot write the outputs\n");
    return 1;
  }
  return 0;
}
