#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>

#include "internal/core/format.h"
#include "internal/core/utf8.h"

namespace ostrel {
namespace {

// Quoted text keeps a code point as itself exactly when ICU puts it among the letters, marks, numbers,
// punctuation or symbols, as the table generated at build time says; every other one is escaped.
TEST(QuotedText, PrintsAsItselfWhatICUCountsPrintable) {
  constexpr uint32_t kMask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  int mismatches = 0;
  for (UChar32 r = 0x80; r <= 0x10FFFF; ++r) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;  // surrogates are not UTF-8
    std::string text;
    AppendRune(text, static_cast<uint32_t>(r));
    const bool kept = Format("%q", text) == "\"" + text + "\"";
    const bool printable = (U_GET_GC_MASK(r) & kMask) != 0;
    if (kept != printable && ++mismatches <= 10) {
      ADD_FAILURE() << Format("U+%04X: printed as itself %t, ICU printable %t", static_cast<int>(r), kept, printable);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace ostrel
