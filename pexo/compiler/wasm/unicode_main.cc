// Build step: writes the runtime's Unicode tables as C: the simple case mappings (the ones the
// evaluator's upper and lower use) as runs, where code points start, start+stride, ... up to end map
// to cp + delta; and, for regular expressions, the code point ranges of every two-letter general
// category and of every script.
//
//   pexo_wasm_unicode <out.c>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// Both ends are inclusive. A run of one code point has start equal to end and a provisional stride
// of 1.
struct Run {
  int32_t start, end, delta, stride;
};

// Walks all code points in ascending order and only ever extends the last run, so runs come out
// sorted by start. Code points that map to themselves appear in none.
std::vector<Run> Runs(UChar32 (*map)(UChar32)) {
  std::vector<Run> out;
  for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp) {
    int32_t d = map(cp) - cp;
    if (d == 0) continue;
    if (!out.empty()) {
      Run& r = out.back();
      if (r.delta == d) {
        // The second member fixes the stride. For u_toupper, a to z give {0x61, 0x7a, -32, 1},
        // while 0x101, 0x103 and so on, each one above its capital, form a run with delta -1 and
        // stride 2.
        if (r.start == r.end && (cp - r.end == 1 || cp - r.end == 2)) {
          r.stride = cp - r.end;
          r.end = cp;
          continue;
        }
        // Later members must keep that exact stride; otherwise the run would cover code points
        // that do not map this way, or miss one that does.
        if (r.start != r.end && cp - r.end == r.stride) {
          r.end = cp;
          continue;
        }
      }
    }
    out.push_back(Run{cp, cp, d, 1});
  }
  return out;
}

// Appends the array and its length constant, named after the array with _len added.
void Write(std::string& out, const char* name, const std::vector<Run>& runs) {
  out += "const case_run " + std::string(name) + "[] = {\n";
  for (const Run& r : runs) {
    // The longest possible line is 56 characters: 8 hex digits for each end and 11 characters for
    // each decimal.
    char line[96];
    std::snprintf(line, sizeof line, "    {0x%x, 0x%x, %d, %d},\n", r.start, r.end, r.delta, r.stride);
    out += line;
  }
  out += "};\nconst unsigned " + std::string(name) + "_len = " + std::to_string(runs.size()) + ";\n";
}

// Inclusive ranges of the code points `in` accepts.
std::vector<std::pair<UChar32, UChar32>> Ranges(const std::function<bool(UChar32)>& in) {
  std::vector<std::pair<UChar32, UChar32>> out;
  for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp) {
    if (!in(cp)) continue;
    // Accepting 5, 6, 7 and 9 gives (5,7) and (9,9). The ranges are therefore sorted, disjoint and
    // never adjacent.
    if (!out.empty() && out.back().second == cp - 1) {
      out.back().second = cp;
    } else {
      out.emplace_back(cp, cp);
    }
  }
  return out;
}

// A named set of code points: a two-letter category or a script, both written to the same table.
struct Class {
  std::string name;
  std::vector<std::pair<UChar32, UChar32>> ranges;
};

std::vector<Class> Classes() {
  static const std::pair<const char*, UCharCategory> categories[] = {
      {"Cc", U_CONTROL_CHAR},         {"Cf", U_FORMAT_CHAR},
      {"Co", U_PRIVATE_USE_CHAR},     {"Cs", U_SURROGATE},
      {"Ll", U_LOWERCASE_LETTER},     {"Lm", U_MODIFIER_LETTER},
      {"Lo", U_OTHER_LETTER},         {"Lt", U_TITLECASE_LETTER},
      {"Lu", U_UPPERCASE_LETTER},     {"Mc", U_COMBINING_SPACING_MARK},
      {"Me", U_ENCLOSING_MARK},       {"Mn", U_NON_SPACING_MARK},
      {"Nd", U_DECIMAL_DIGIT_NUMBER}, {"Nl", U_LETTER_NUMBER},
      {"No", U_OTHER_NUMBER},         {"Pc", U_CONNECTOR_PUNCTUATION},
      {"Pd", U_DASH_PUNCTUATION},     {"Pe", U_END_PUNCTUATION},
      {"Pf", U_FINAL_PUNCTUATION},    {"Pi", U_INITIAL_PUNCTUATION},
      {"Po", U_OTHER_PUNCTUATION},    {"Ps", U_START_PUNCTUATION},
      {"Sc", U_CURRENCY_SYMBOL},      {"Sk", U_MODIFIER_SYMBOL},
      {"Sm", U_MATH_SYMBOL},          {"So", U_OTHER_SYMBOL},
      {"Zl", U_LINE_SEPARATOR},       {"Zp", U_PARAGRAPH_SEPARATOR},
      {"Zs", U_SPACE_SEPARATOR},
  };
  std::vector<Class> out;
  for (const auto& [name, cat] : categories) {
    // The init capture copies the value under its own name, because C++17 lambdas cannot capture a
    // structured binding directly.
    out.push_back({name, Ranges([cat = cat](UChar32 cp) { return u_charType(cp) == cat; })});
  }
  for (int code = 0; code < USCRIPT_CODE_LIMIT; ++code) {
    const char* name = uscript_getName(static_cast<UScriptCode>(code));
    // Codes without a name cannot be looked up, and the Unknown script is left out on purpose of
    // this test.
    if (name == nullptr || code == USCRIPT_UNKNOWN) continue;
    auto ranges = Ranges([code](UChar32 cp) {
      UErrorCode err = U_ZERO_ERROR;
      return uscript_getScript(cp, &err) == code && U_SUCCESS(err);
    });
    // Drops script codes to which ICU's data assigns no code point.
    if (!ranges.empty()) out.push_back({name, std::move(ranges)});
  }
  // Byte order by name, so the output does not depend on the order of the table above or of ICU's
  // script codes.
  std::sort(out.begin(), out.end(), [](const Class& a, const Class& b) { return a.name < b.name; });
  return out;
}

// The arrays go straight to the output while the table is collected aside, since C needs class0,
// class1 and so on declared before the table refers to them.
void WriteClasses(std::string& out, const std::vector<Class>& classes) {
  std::string table = "const unicode_class unicode_classes[] = {\n";
  for (size_t i = 0; i < classes.size(); ++i) {
    out += "static const unsigned class" + std::to_string(i) + "[] = {";
    for (const auto& [lo, hi] : classes[i].ranges) out += std::to_string(lo) + "," + std::to_string(hi) + ",";
    out += "};\n";
    // The count is of ranges, not numbers: (65,90) and (97,122) print four numbers and a count of
    // 2.
    table += "    {\"" + classes[i].name + "\", class" + std::to_string(i) + ", " +
             std::to_string(classes[i].ranges.size()) + "},\n";
  }
  out += table + "};\nconst unsigned unicode_classes_len = " + std::to_string(classes.size()) + ";\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pexo_wasm_unicode <out.c>\n");
    return 2;
  }
  std::string out = "// Generated at build time from the platform's Unicode data; not to be edited or committed.\n";
  out += "#include \"unicode.h\"\n\n";
  Write(out, "case_upper", Runs(u_toupper));
  Write(out, "case_lower", Runs(u_tolower));
  WriteClasses(out, Classes());
  FILE* f = std::fopen(argv[1], "w");
  // fclose is checked too, because a buffered write error such as a full disk may show only there.
  if (f == nullptr || std::fputs(out.c_str(), f) < 0 || std::fclose(f) != 0) {
    std::fprintf(stderr, "pexo_wasm_unicode: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
